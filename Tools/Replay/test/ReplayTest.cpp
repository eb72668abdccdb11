#include "AR/Replay/Replay.h"

#include "AR/Common/ConfigNode.h"

#include "AR/SceneGen/Sequence.h"
#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::TempDir;
using AR::Replay::Options;

// A 6 s, 64x48, 20 Hz noise-free recording with ground truth, written once.
const std::string& recording() {
    static TempDir* dir = new TempDir;
    static std::string root;
    if (root.empty()) {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
        AR::SceneGen::SequenceConfig config;
        config.durationSeconds = 6.0;
        config.rig.width = 64;
        config.rig.height = 48;
        config.rig.rateHz = 20.0;
        config.supersample = 1;
        root = dir->path() + "/seq";
        EXPECT_TRUE(AR::SceneGen::writeAslSequence(config, root));
    }
    return root;
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path) << text;
    return path;
}

struct Result {
    int code;
    std::vector<std::string> lines;
    std::string err;
    AR::Replay::Summary summary;
};

Result replay(Options o) {
    o.library = AR_TRACKER_LIBRARY;
    o.quiet = true;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Result r;
    r.code = AR::Replay::run(o, out, err, &r.summary);
    for (FILE* f : {out, err}) {
        std::rewind(f);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        std::fclose(f);
        if (f == out) {
            std::istringstream lines(text);
            for (std::string l; std::getline(lines, l);)
                r.lines.push_back(l);
        } else {
            r.err = text;
        }
    }
    return r;
}

// Rewrites the stamps of a camera table: row k gets stamp(k, old).
void editStamps(const std::string& root, int camera, int64_t (*stamp)(size_t, int64_t)) {
    const std::string path = root + "/mav0/cam" + std::to_string(camera) + "/data.csv";
    std::ifstream in(path);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);)
        rows.push_back(l);
    std::ofstream outFile(path);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i == 0 || rows[i].empty() || rows[i][0] == '#') {
            outFile << rows[i] << "\n";
            continue;
        }
        const size_t comma = rows[i].find(',');
        const int64_t old = std::stoll(rows[i].substr(0, comma));
        outFile << stamp(i - 1, old) << rows[i].substr(comma) << "\n";
    }
}

std::string copyRecording(const TempDir& dir) {
    const std::string to = dir.path() + "/copy";
    std::error_code error;
    std::filesystem::copy(recording(), to, std::filesystem::copy_options::recursive, error);
    EXPECT_FALSE(error) << error.message();
    return to;
}

const char* kConstant = "<Config><SyntheticTracker enabled=\"true\" x=\"1\" y=\"2\" z=\"3\"/></Config>";

TEST(Replay, SyntheticTrackerGivesTheClosedFormTrajectory) {
    TempDir dir;
    Options o;
    o.folder = recording();
    o.configFile = writeFile(dir, "c.xml", kConstant);
    o.logFile = dir.file("log.csv");
    const Result r = replay(o);
    ASSERT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    ASSERT_EQ(r.lines.size(), 120u) << "6 s at 20 Hz";
    double t0 = 0;
    for (size_t k = 0; k < r.lines.size(); ++k) {
        double t, x, y, z, qx, qy, qz, qw;
        ASSERT_EQ(std::sscanf(r.lines[k].c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", &t, &x, &y, &z, &qx, &qy, &qz,
                              &qw),
                  8)
            << r.lines[k];
        if (k == 0)
            t0 = t;
        EXPECT_NEAR(t - t0, 0.05 * double(k), 1e-6);
        // The synthetic tracker sits at the origin for 5 s after its first stamp, then at (1, 2, 3).
        const bool moved = t - t0 > 5.0 + 1e-9;
        EXPECT_EQ(x, moved ? 1.0 : 0.0) << r.lines[k];
        EXPECT_EQ(y, moved ? 2.0 : 0.0);
        EXPECT_EQ(z, moved ? 3.0 : 0.0);
        EXPECT_NEAR(qx * qx + qy * qy + qz * qz + qw * qw, 1.0, 1e-6);
    }
    EXPECT_EQ(r.summary.tracked, 120u);
    EXPECT_TRUE(r.summary.hasTruth);
    EXPECT_NE(r.err.find("ATE RMSE"), std::string::npos) << r.err;
    std::ifstream log(o.logFile);
    std::string header, first;
    std::getline(log, header);
    std::getline(log, first);
    EXPECT_EQ(header, "t,successful,tracker_status,pose_quality,error_bitset");
    EXPECT_NE(first.find(",1,3,1,0x0"), std::string::npos) << first;
}

// Without --config the filter back-end answers: a 4 s 640x480 recording (2 s
// still, then motion) gives a pose per frame, most of them tracked, and the ATE line.
TEST(Replay, DefaultConfigurationRunsTheFilterBackEnd) {
    TempDir dir;
    AR::SceneGen::SequenceConfig config;
    config.durationSeconds = 4.0;
    config.supersample = 1;
    const std::string root = dir.path() + "/seq";
    ASSERT_TRUE(AR::SceneGen::writeAslSequence(config, root));
    Options o;
    o.folder = root;
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    EXPECT_EQ(r.lines.size(), 120u);
    EXPECT_GT(r.summary.tracked, 100u) << r.err;
    EXPECT_TRUE(r.summary.hasTruth);
    EXPECT_NE(r.err.find("ATE RMSE"), std::string::npos) << r.err;
    // First good run: 1.5 mm.
    EXPECT_LT(r.summary.ateRmse, 0.005);
}

TEST(Replay, RepeatedStampWarnsOnThatFrame) {
    TempDir dir;
    const std::string root = copyRecording(dir);
    // Frame 40 of both cameras repeats frame 39's stamp.
    for (int c = 0; c < 2; ++c)
        editStamps(root, c, [](size_t k, int64_t old) { return k == 40 ? old - 50000000 : old; });
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    o.logFile = dir.file("log.csv");
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    EXPECT_EQ(r.summary.timestampErrors, 1u);
    EXPECT_EQ(r.summary.tracked, 119u);
}

TEST(Replay, JumpBackIsFatalAndLatched) {
    TempDir dir;
    const std::string root = copyRecording(dir);
    // From frame 60 on, every stamp is 600 ms earlier than recorded.
    for (int c = 0; c < 2; ++c)
        editStamps(root, c, [](size_t k, int64_t old) { return k >= 60 ? old - 600000000 : old; });
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_FRAMES_FAILED);
    EXPECT_EQ(r.lines.size(), 60u) << "no pose after the fatal frame";
    EXPECT_EQ(r.summary.failed, 60u);
}

TEST(Replay, RefusedSetUps) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string config, device;
        std::string library;
        int code;
    };
    const std::string unknownCameras =
        "<DeviceConfiguration deviceUID=\"d\"><Camera cam_name=\"left\"><Calibration size=\"64 48\" "
        "focal_length=\"40 40\" principal_point=\"32 24\" model=\"RADIAL_2_PARAMETERS\" radial_distortion=\"0 0 0 0 0 0\"/>"
        "</Camera><SFConfig><Stateinit tbc=\"0 0 0\" ombc=\"0 0 0\"/></SFConfig></DeviceConfiguration>";
    const Case cases[] = {
        {"unknown camera", kConstant, unknownCameras, "", AR::Replay::EXIT_INIT},
        {"malformed device XML", kConstant, "<DeviceConfiguration", "", AR::Replay::EXIT_INIT},
        {"malformed config XML", "<Config", "", "", AR::Replay::EXIT_INIT},
        {"no such library", kConstant, "", "libnothing-here.so", AR::Replay::EXIT_LIBRARY},
    };
    for (const Case& c : cases) {
        Options o;
        o.folder = recording();
        o.configFile = writeFile(dir, "c.xml", c.config);
        if (!c.device.empty())
            o.deviceFile = writeFile(dir, "d.xml", c.device);
        Result r;
        if (c.library.empty()) {
            r = replay(o);
        } else {
            o.library = c.library;
            o.quiet = true;
            r.code = AR::Replay::run(o, stdout, stderr, nullptr);
        }
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    }
    Options missing;
    missing.folder = dir.file("absent");
    EXPECT_EQ(replay(missing).code, AR::Replay::EXIT_RECORDING);
}

TEST(Replay, DeviceXmlFromTheSensorFiles) {
    AR::SceneGen::AslRecording rec;
    ASSERT_TRUE(AR::SceneGen::readAsl(recording(), rec));
    const std::string xml = AR::Replay::deviceXmlFromSensors(rec);
    AR::Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(xml.c_str())) << xml;
    EXPECT_NE(xml.find("model=\"RADIAL_2_PARAMETERS\""), std::string::npos);
    // cam1 sits one baseline (0.1 m) along cam0's +x: points in cam1 = points in cam0 - (0.1, 0, 0).
    EXPECT_NE(xml.find("<Rig translation=\"-0.1 0 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>"), std::string::npos)
        << xml;
    // imu0 is the body; tbc is cam0's position in it: 5 cm to the left.
    EXPECT_NE(xml.find("tbc=\"-0.05 0 0\" ombc=\"0 0 0\""), std::string::npos) << xml;
}

TEST(Replay, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
    };
    const Case cases[] = {
        {{"folder"}, true},
        {{"folder", "--log", "l.csv", "--quiet"}, true},
        {{}, false},
        {{"folder", "--log"}, false},
        {{"folder", "--frobnicate"}, false},
        {{"a", "b"}, false},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_EQ(AR::Replay::parseCommandLine(c.args, o, error), c.ok) << error;
    }
}

} // namespace
