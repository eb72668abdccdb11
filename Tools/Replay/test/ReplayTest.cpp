// The replay driver through run(): recordings written by the generator, the
// synthetic back-end for closed-form answers, the filter back-end for the
// real thing.
#include "AR/Replay/Replay.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Replay/TrajectoryPlot.h"
#include "AR/SceneGen/Sequence.h"
#include "CalibrationText.h"
#include "FMapTestDocument.h"
#include "ReplayFixtures.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::Testing::TempDir;
using AR::Replay::Options;

using AR::Replay::Testing::contentOf;
using AR::Replay::Testing::linesOf;

// 6 s of 64x48 at 20 Hz.
const std::string& smallRecording() { return AR::Replay::Testing::smallRecording(6.0); }

// 4 s of 640x480 at 30 Hz (2 s still, then motion) of the given variant.
AR::SceneGen::SequenceConfig fullSizeSequence(AR::SceneGen::Variant variant) {
    AR::SceneGen::SequenceConfig config;
    config.durationSeconds = 4.0;
    config.supersample = 1;
    config.variant = variant;
    return config;
}

// Noise free: the image noise of the other variants takes the generator
// seconds per second of video. The still start runs the stationary frames.
const std::string& fullSizeRecording() {
    static TempDir* dir = new TempDir;
    static std::string root;
    if (root.empty()) {
        root = dir->path() + "/full";
        EXPECT_TRUE(AR::SceneGen::writeAslSequence(fullSizeSequence(AR::SceneGen::Variant::NoiseFree), root));
    }
    return root;
}

std::string writeFile(const TempDir& dir, const std::string& name, const std::string& text) {
    const std::string path = dir.file(name);
    std::ofstream(path) << text;
    return path;
}

struct Result {
    int code = -1;
    std::vector<std::string> lines; // stdout
    std::string err;
    AR::Replay::Summary summary;
};

// quiet unless the options say verbose or normal is asked for; capture takes
// the library's lines too.
Result replay(Options o, bool capture = false, bool normal = false) {
    o.library = AR_TRACKER_LIBRARY;
    o.quiet = !o.verbose && !normal;
    o.captureLibraryOutput = capture;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    Result r;
    r.code = AR::Replay::run(o, out, err, &r.summary);
    r.lines = linesOf(contentOf(out));
    r.err = contentOf(err);
    std::fclose(out);
    std::fclose(err);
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

// Keeps the rows of a table for which keep(k) is true (k counts data rows).
void keepRows(const std::string& path, bool (*keep)(size_t)) {
    std::ifstream in(path);
    std::vector<std::string> rows;
    for (std::string l; std::getline(in, l);)
        rows.push_back(l);
    std::ofstream out(path);
    size_t k = 0;
    for (const std::string& row : rows) {
        const bool data = !row.empty() && row[0] != '#';
        if (!data || keep(k))
            out << row << "\n";
        k += data;
    }
}

std::string copyRecording(const TempDir& dir, const std::string& from) {
    const std::string to = dir.path() + "/copy";
    std::error_code error;
    std::filesystem::copy(from, to, std::filesystem::copy_options::recursive, error);
    EXPECT_FALSE(error) << error.message();
    return to;
}

const char* kMappingOff = "<Config><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>"
                          "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";

const char* kConstant = "<Config><SyntheticTracker enabled=\"true\" x=\"1\" y=\"2\" z=\"3\"/></Config>";

TEST(Replay, SyntheticTrackerGivesTheClosedFormTrajectory) {
    TempDir dir;
    Options o;
    o.folder = smallRecording();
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
    EXPECT_EQ(header, "t,successful,pose_valid,tracker_status,pose_quality,error_bitset");
    EXPECT_NE(first.find(",1,1,3,1,0x0"), std::string::npos) << first;
}

// The library stays loaded after its handle is closed: a second replay in the
// same process still shows what the library prints, though the first turned
// its echo off at the end.
TEST(Replay, ASecondReplayInTheSameProcessShowsTheLibrarysLines) {
    Options o;
    o.folder = smallRecording();
    Result first = replay(o, true, true);
    ASSERT_NE(first.code, AR::Replay::EXIT_LIBRARY) << first.err;
    ASSERT_GT(first.summary.libraryWarnings + first.summary.libraryErrors, 0u) << first.err;
    const Result second = replay(o, true, true);
    EXPECT_EQ(second.summary.libraryWarnings, first.summary.libraryWarnings) << second.err;
    EXPECT_EQ(second.summary.libraryErrors, first.summary.libraryErrors) << second.err;
}

// The filter back-end with the mapper (the built-in configuration) on a short
// recording, every output asked for, the library's lines captured: no check
// may fail in a valid run (the still start runs the stationary frames) but the
// mapping bridge's once-a-run marker that the mapper's IMU path is unused, the
// costs are measured, and the outputs hold what they should. One test, as the
// replay takes seconds.
TEST(Replay, FilterBackEndTracksWithoutAFailedCheckAndReportsItsCost) {
    TempDir dir;
    Options o;
    o.folder = fullSizeRecording();
    o.outFile = dir.file("poses.txt");
    o.imuRateFile = dir.file("imu.txt");
    o.plotFile = dir.file("plot.png");
    o.logFile = dir.file("log.csv");
    // Not quiet: the library's errors are shown, each kind once.
    const Result r = replay(o, true, true);
    const AR::Replay::Summary& s = r.summary;
    EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    // The marker comes from the post-track handler's thread, which a quick
    // replay may end before: at most that one line, and no other.
    EXPECT_LE(s.assertionLines, 1u) << r.err;
    const size_t marker = r.err.find("AR_ASSERT !configVesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask."
                                     "Inertial.enabled && in.mIMUMeasurements.size()==0");
    EXPECT_EQ(r.err.find("AR_ASSERT"), marker) << r.err;
    if (marker != std::string::npos) {
        EXPECT_EQ(r.err.find("AR_ASSERT", marker + 1), std::string::npos) << r.err;
    }
    EXPECT_TRUE(s.map.mapperRan) << r.err;
    EXPECT_EQ(s.frames, 120u);
    EXPECT_GT(s.tracked, 110u) << r.err;
    EXPECT_EQ(s.lostAfterStart, 0u);
    ASSERT_TRUE(s.hasTruth);
    EXPECT_LT(s.ateRmse, 0.01);
    EXPECT_GT(s.endPointError, 0.0);
    EXPECT_LT(s.endPointError, 0.03);
    EXPECT_EQ(s.atePairs + s.ateBefore + s.ateAfter + s.ateInGap, s.tracked);
    EXPECT_EQ(s.ateLimitNs, 7500000) << "one and a half of the truth's 5 ms step";

    // The cost of the work.
    EXPECT_GT(s.cameraMsMedian, 0.0);
    EXPECT_GE(s.cameraMsP95, s.cameraMsMedian);
    EXPECT_GE(s.cameraMsMax, s.cameraMsP95);
    EXPECT_GT(s.imuMsMedian, 0.0);
    EXPECT_GT(s.framesPerSecond, 0.0);
    EXPECT_NEAR(s.realTimeFactor, 4.0 / s.seconds, 0.05 * 4.0 / s.seconds) << "4 s recorded";
    EXPECT_GT(s.peakMegabytes, 1.0);
    // The summary says so too.
    for (const char* text : {"ms median", "p95", "frames per second", "x real time", "peak memory", "ATE RMSE",
                             "end-point error", "exit 0: every frame after start-up got a valid pose"})
        EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;

    // Outputs: valid poses only in --out, every frame in --log, IMU-rate poses
    // in time order, a picture of the expected size.
    EXPECT_TRUE(r.lines.empty()) << "--out takes the poses off stdout";
    EXPECT_EQ(linesOf(AR::Common::Testing::readFile(o.outFile)).size(), s.tracked);
    EXPECT_EQ(linesOf(AR::Common::Testing::readFile(o.logFile)).size(), 1 + s.frames);
    const std::vector<std::string> imu = linesOf(AR::Common::Testing::readFile(o.imuRateFile));
    EXPECT_EQ(imu.size(), s.imuRatePoses);
    EXPECT_GT(imu.size(), 3000u) << "1 kHz over most of 4 s";
    double previous = 0.0;
    for (const std::string& line : imu) {
        double v[8];
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %lf %lf %lf %lf %lf", v, v + 1, v + 2, v + 3, v + 4, v + 5,
                              v + 6, v + 7),
                  8)
            << line;
        EXPECT_GT(v[0], previous);
        previous = v[0];
    }
    AR::CV::Image<AR::CV::Pixel24> picture;
    ASSERT_TRUE(AR::CV::ImageIO::readRGB24Image(AR::Common::Path(o.plotFile), picture, 1));
    EXPECT_EQ(picture.width(), AR::Replay::TrajectoryPlot::kWidth);
    EXPECT_EQ(picture.height(), AR::Replay::TrajectoryPlot::kHeight);
}

// A Kalibr camera chain written from the generated rig gives the poses that
// the same rig gives through the sensor.yaml files.
TEST(Replay, KalibrCamchainGivesTheSamePosesAsTheSensorFiles) {
    TempDir dir;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    std::array<AR::SceneGen::AslCamera, 2> cams;
    AR::SceneGen::AslImu imu;
    ASSERT_TRUE(AR::SceneGen::sequenceSensors(fullSizeSequence(AR::SceneGen::Variant::NoiseFree), rig, cams, imu));
    ASSERT_TRUE(imu.bodyToSensor.translation()[0] == 0.0) << "imu0 is the body of generated recordings";
    std::string chain;
    for (int c = 0; c < 2; ++c) {
        // T_cam_imu maps IMU points into camera points.
        const AR::Math::SE3<double> camFromImu = cams[size_t(c)].bodyToSensor.inverse() * imu.bodyToSensor;
        const AR::Math::SE3<double> camFromPrevious = cams[1].bodyToSensor.inverse() * cams[0].bodyToSensor;
        const AR::SceneGen::AslCamera& a = cams[size_t(c)];
        char text[512];
        std::snprintf(text, sizeof text,
                      "cam%d:\n  camera_model: pinhole\n  intrinsics: [%.17g, %.17g, %.17g, %.17g]\n"
                      "  distortion_model: radtan\n  distortion_coeffs: [%.17g, %.17g, %.17g, %.17g]\n"
                      "  resolution: [%d, %d]\n  rostopic: /cam%d/image_raw\n  timeshift_cam_imu: 0.0\n",
                      c, a.fu, a.fv, a.cu, a.cv, a.distortion[0], a.distortion[1], a.distortion[2], a.distortion[3],
                      a.width, a.height, c);
        chain += text + std::string("  T_cam_imu:\n") + AR::SceneGen::Testing::kalibrRows(camFromImu);
        if (c == 1)
            chain += "  T_cn_cnm1:\n" + AR::SceneGen::Testing::kalibrRows(camFromPrevious);
    }
    // 2.5 s of the same rig.
    AR::SceneGen::SequenceConfig config = fullSizeSequence(AR::SceneGen::Variant::NoiseFree);
    config.durationSeconds = 2.5;
    Options o;
    o.folder = dir.path() + "/seq";
    ASSERT_TRUE(AR::SceneGen::writeAslSequence(config, o.folder));
    // Equal to the bit: without the mapper, whose threads make poses vary.
    o.configFile = writeFile(dir, "mapping-off.xml", kMappingOff);
    const Result viaSensors = replay(o);
    o.calibFile = writeFile(dir, "camchain-imucam.yaml", chain);
    const Result viaKalibr = replay(o);
    EXPECT_EQ(viaSensors.code, AR::Replay::EXIT_TRACKED) << viaSensors.err;
    ASSERT_EQ(viaKalibr.code, viaSensors.code) << viaKalibr.err;
    EXPECT_GT(viaSensors.lines.size(), 60u);
    EXPECT_EQ(viaKalibr.lines, viaSensors.lines);
}

TEST(Replay, RepeatedStampCostsThatFramesPose) {
    TempDir dir;
    const std::string root = copyRecording(dir, smallRecording());
    // Frame 40 of both cameras repeats frame 39's stamp.
    for (int c = 0; c < 2; ++c)
        editStamps(root, c, [](size_t k, int64_t old) { return k == 40 ? old - 50000000 : old; });
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_FRAMES_FAILED) << "a frame after start-up got no valid pose";
    EXPECT_EQ(r.summary.timestampErrors, 1u);
    EXPECT_EQ(r.summary.tracked, 119u);
    EXPECT_EQ(r.summary.lostAfterStart, 1u);
    EXPECT_EQ(r.lines.size(), 119u) << "stdout carries valid poses only";
}

TEST(Replay, JumpBackIsFatalAndLatched) {
    TempDir dir;
    const std::string root = copyRecording(dir, smallRecording());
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
    EXPECT_EQ(r.summary.lostAfterStart, 60u);
}

// The ATE pairs within one and a half of the truth's own step and says what
// it left out: the 20 Hz truth below loses rows 30 to 39 and ends at row 100.
TEST(Replay, AtePairingLimitFollowsTheTruthAndCountsWhatItLeavesOut) {
    TempDir dir;
    const std::string root = copyRecording(dir, smallRecording());
    // The small recording's truth is at 200 Hz; keep every 10th row: 20 Hz.
    keepRows(root + "/mav0/state_groundtruth_estimate0/data.csv",
             [](size_t k) { return k % 10 == 0 && (k < 300 || k >= 400) && k <= 1000; });
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    const Result r = replay(o);
    ASSERT_TRUE(r.summary.hasTruth) << r.err;
    EXPECT_EQ(r.summary.ateLimitNs, 75000000);
    EXPECT_EQ(r.summary.ateBefore, 0u);
    // Rows 290 and 400 (1.45 s and 2.0 s) bracket a gap: frames at 1.5 .. 1.95 s fall in it.
    EXPECT_EQ(r.summary.ateInGap, 10u);
    // Truth ends at row 1000 (5 s): frames after it are left out.
    EXPECT_EQ(r.summary.ateAfter, 19u);
    EXPECT_EQ(r.summary.atePairs, 120u - 10u - 19u);
    EXPECT_NE(r.err.find("10 in its gaps over 75.0 ms"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("19 after it ends"), std::string::npos) << r.err;
}

// Truth that covers a single pose gives no ATE, and the summary counts that one pose.
TEST(Replay, NoAteCountsThePosesThatHaveGroundTruth) {
    TempDir dir;
    const std::string root = copyRecording(dir, smallRecording());
    // 200 Hz truth from the first frame's stamp: rows 0 to 2 span 10 ms, so only the first frame pairs.
    keepRows(root + "/mav0/state_groundtruth_estimate0/data.csv", [](size_t k) { return k <= 2; });
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    EXPECT_FALSE(r.summary.hasTruth);
    EXPECT_EQ(r.summary.ateAfter, 119u);
    EXPECT_EQ(r.summary.atePairs, 1u);
    EXPECT_NE(r.err.find("replay: no ATE: 1 of 120 valid poses have ground truth within 7.5 ms, 2 needed"),
              std::string::npos)
        << r.err;
}

TEST(Replay, RecordingIsCheckedBeforeTheFirstFrame) {
    struct Case {
        const char* name;
        void (*damage)(const std::string& root);
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"image missing",
         [](const std::string& root) {
             std::ifstream in(root + "/mav0/cam1/data.csv");
             std::string header, row;
             std::getline(in, header);
             for (int k = 0; k < 50; ++k)
                 std::getline(in, row);
             std::filesystem::remove(root + "/mav0/cam1/data/" + row.substr(row.find(',') + 1));
         },
         AR::Replay::EXIT_RECORDING, " does not exist"},
        {"imu header only",
         [](const std::string& root) { keepRows(root + "/mav0/imu0/data.csv", [](size_t) { return false; }); },
         AR::Replay::EXIT_RECORDING, "imu0/data.csv has no samples"},
        {"imu empty",
         [](const std::string& root) { std::ofstream(root + "/mav0/imu0/data.csv", std::ios::trunc); },
         AR::Replay::EXIT_RECORDING, "imu0/data.csv has no samples"},
        {"imu out of order",
         [](const std::string& root) {
             keepRows(root + "/mav0/imu0/data.csv", [](size_t k) { return k != 100; });
             std::ofstream(root + "/mav0/imu0/data.csv", std::ios::app) << "1000000000000,0,0,0,0,0,9.81\n";
         },
         AR::Replay::EXIT_RECORDING, "is not after sample"},
        {"cam1 row deleted",
         [](const std::string& root) { keepRows(root + "/mav0/cam1/data.csv", [](size_t k) { return k != 30; }); },
         AR::Replay::EXIT_TRACKED, "1 row of cam0 without a cam1 row at its time stamp"},
        {"no stamp pairs",
         [](const std::string& root) {
             editStamps(root, 1, [](size_t, int64_t old) { return old + 5000000; });
         },
         AR::Replay::EXIT_RECORDING, "cannot be paired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string root = copyRecording(dir, smallRecording());
        c.damage(root);
        Options o;
        o.folder = root;
        o.configFile = writeFile(dir, "c.xml", kConstant);
        o.verbose = true; // notes too
        const Result r = replay(o);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.code == AR::Replay::EXIT_RECORDING) {
            EXPECT_TRUE(r.lines.empty()) << "refused before the first frame";
            EXPECT_EQ(r.summary.frames, 0u);
        }
    }
}

// An image whose size differs from its camera's is an unusable recording,
// not a frame for the tracker to refuse.
TEST(Replay, AnImageOfAnotherSizeEndsTheReplayNamingTheFile) {
    TempDir dir;
    const std::string root = copyRecording(dir, smallRecording());
    std::ifstream in(root + "/mav0/cam1/data.csv");
    std::string row;
    for (int k = 0; k < 11; ++k)
        std::getline(in, row); // the header, then ten frames
    const std::string file = row.substr(row.find(',') + 1);
    ASSERT_TRUE(AR::CV::ImageIO::writePNG(AR::Common::Path(root + "/mav0/cam1/data/" + file),
                                          AR::CV::Image8(AR::Math::Vec2I(32, 48), 0)));
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_RECORDING) << r.err;
    EXPECT_NE(r.err.find("frame 9: cam1/data/" + file + ": 32 x 48 pixels where the camera's resolution is 64 x 48"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.summary.frames, 9u);
}

// One cam1 row missing: the later frames still pair images of one instant.
TEST(Replay, UnpairedFrameIsSkippedNotPairedWithAnotherInstant) {
    TempDir dir;
    const std::string root = copyRecording(dir, smallRecording());
    keepRows(root + "/mav0/cam1/data.csv", [](size_t k) { return k != 30; });
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    EXPECT_EQ(r.summary.frames, 119u);
    EXPECT_EQ(r.summary.skipped, 1u);
    EXPECT_EQ(r.summary.timestampErrors, 0u);
    EXPECT_EQ(r.lines.size(), 119u);
}

// Colour and 16-bit recordings are converted to 8-bit grey with one note.
TEST(Replay, ColourAndWideImagesAreConvertedWithOneNote) {
    TempDir dir;
    const std::string root = copyRecording(dir, smallRecording());
    for (const auto& e : std::filesystem::directory_iterator(root + "/mav0/cam0/data")) {
        AR::CV::Image8 grey;
        ASSERT_TRUE(AR::CV::ImageIO::readPNG(AR::Common::Path(e.path().string()), grey, 1));
        AR::CV::Image<AR::CV::Pixel24> rgb(grey.size(), AR::CV::Pixel24{{0, 0, 0}});
        for (int y = 0; y < grey.height(); ++y)
            for (int x = 0; x < grey.width(); ++x) {
                const unsigned char g = grey.pixels()[size_t(y) * grey.bufferSize()(0) + x];
                rgb.pixels()[size_t(y) * rgb.bufferSize()(0) + x] = AR::CV::Pixel24{{g, g, g}};
            }
        ASSERT_TRUE(AR::CV::ImageIO::writePNG(AR::Common::Path(e.path().string()), rgb));
    }
    Options o;
    o.folder = root;
    o.configFile = writeFile(dir, "c.xml", kConstant);
    o.verbose = true;
    const Result r = replay(o);
    EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << r.err;
    EXPECT_EQ(r.lines.size(), 120u);
    const std::string note = "the images are 8-bit RGB PNG files: converted to 8-bit grey";
    const size_t first = r.err.find(note);
    EXPECT_NE(first, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << "one note, not one per frame";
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
        o.folder = smallRecording();
        o.configFile = writeFile(dir, "c.xml", c.config);
        if (!c.device.empty())
            o.deviceFile = writeFile(dir, "d.xml", c.device);
        Result r;
        if (c.library.empty()) {
            r = replay(o);
        } else {
            o.library = c.library;
            o.quiet = true;
            FILE* err = std::tmpfile();
            r.code = AR::Replay::run(o, stdout, err, nullptr);
            std::fclose(err);
        }
        EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    }
    Options missing;
    missing.folder = dir.file("absent");
    const Result r = replay(missing);
    EXPECT_EQ(r.code, AR::Replay::EXIT_RECORDING);
    EXPECT_NE(r.err.find("cam0/sensor.yaml: cannot be read"), std::string::npos) << r.err;
    Options unwritable;
    unwritable.folder = smallRecording();
    unwritable.outFile = dir.file("no-such-folder/poses.txt");
    EXPECT_EQ(replay(unwritable).code, AR::Replay::EXIT_RECORDING);
}

// A folder opens like a file but reads nothing: it is unreadable, not an empty
// configuration, device or map for the library to refuse.
TEST(Replay, AFolderGivenAsAnInputFileIsUnreadable) {
    TempDir dir;
    const std::string folder = dir.path();
    struct Case {
        std::string Options::*file;
        std::string message;
    };
    const Case cases[] = {
        {&Options::configFile, "replay: cannot read the configuration " + folder},
        {&Options::deviceFile, "replay: cannot read the device file " + folder},
        {&Options::loadMapFile, "replay: --load-map " + folder + ": cannot read the file"},
    };
    for (const Case& c : cases) {
        Options o;
        o.folder = smallRecording();
        o.*c.file = folder;
        const Result r = replay(o);
        EXPECT_EQ(r.code, AR::Replay::EXIT_RECORDING) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.summary.frames, 0u) << c.message;
    }
}

// A library that loads but has no tracker dispatcher is named with the symbol
// it lacks, whatever else was looked up in it afterwards.
TEST(Replay, ALibraryWithoutTheDispatcherIsNamedWithTheMissingSymbol) {
    Options o;
    o.folder = smallRecording();
    o.library = "libm.so.6";
    o.quiet = true;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    EXPECT_EQ(AR::Replay::run(o, out, err, nullptr), AR::Replay::EXIT_LIBRARY);
    const std::string text = contentOf(err);
    std::fclose(out);
    std::fclose(err);
    EXPECT_NE(text.find("replay: cannot load the tracker library libm.so.6: "), std::string::npos) << text;
    EXPECT_NE(text.find("tracker_6dof_skel_handle_invoke"), std::string::npos) << text;
}

// Map files through the map service, with the default back-end, which saves
// and loads no maps: every refusal is exit 2 with the reason, a file that is
// no map or one of other cameras sends no frame, a refused save leaves an
// older file whole.
// Files that are no map go back before the library starts; a map whose
// cameras are not the device's before any frame (Tracker 3.5, which takes
// maps); the built-in back-end, which takes none, is named as such before any
// frame for either option, and FILE of --save-map is left as it was.
TEST(Replay, MapFilesTheBackEndRefuses) {
    TempDir dir;
    const std::vector<uint8_t> document = FileMap::Testing::roundTripBytes();
    ASSERT_TRUE(FileMap::FMapData(document.data(), document.size()).isValid());
    const std::string map(document.begin(), document.end());
    const std::string tracker35 = writeFile(dir, "tracker35.xml",
                                            "<Config><Tracker3_5 enabled=\"true\"/><SFConfig><DebugConfig "
                                            "isSimulatedDataset=\"true\"/></SFConfig></Config>");
    struct Case {
        const char* name;
        std::string load;    // bytes of --load-map; "-" for a missing file
        std::string config;  // empty: the built-in one
        const char* message; // the driver's
    };
    const Case cases[] = {
        {"missing file", "-", "", "cannot read the file"},
        {"empty file", "", "", "not a map file (0 bytes)"},
        {"not a map", "<Config/>", "", "not a map file (9 bytes that do not verify as one)"},
        {"truncated map", map.substr(0, map.size() / 2), "", "not a map file ("},
        {"a back-end that loads no maps", map, "",
         "back-end 3.2 loads no maps (Tools/Replay/configs/tracker35.xml selects one that does); no frame was sent"},
        // Its cameras are not the recording's.
        {"map of another calibration", map, tracker35, "the map was made with another device calibration: its camera ("},
    };
    for (const Case& c : cases) {
        Options o;
        o.folder = smallRecording();
        o.configFile = c.config;
        o.loadMapFile = c.load == "-" ? dir.file("absent.fmap") : writeFile(dir, "in.fmap", c.load);
        const Result r = replay(o, true);
        EXPECT_EQ(r.code, AR::Replay::EXIT_RECORDING) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("replay: --load-map " + o.loadMapFile + ": " + c.message), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.summary.frames, 0u) << c.name;
        EXPECT_TRUE(r.lines.empty()) << c.name;
    }

    Options o;
    o.folder = smallRecording();
    o.saveMapFile = writeFile(dir, "older.fmap", "an older map");
    const Result r = replay(o, true);
    EXPECT_EQ(r.code, AR::Replay::EXIT_RECORDING) << r.err;
    EXPECT_EQ(r.summary.frames, 0u) << "refused before the first frame";
    EXPECT_NE(r.err.find("replay: --save-map " + o.saveMapFile + ": back-end 3.2 saves no maps"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.summary.savedMapBytes, 0u);
    std::ifstream kept(o.saveMapFile);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "an older map");
    EXPECT_FALSE(std::filesystem::exists(o.saveMapFile + ".part"));
}

// Every table and field of a map record may be missing on the wire; the
// driver reads no record's field before the library's content check passed
// it. A record without one is refused with one line naming the record and the
// field, exit code 2, no frame sent (a camera record without its intrinsics
// ended the replay with a segmentation fault); a document without a table the
// container needs is no map file; one without a field that may be left out
// goes on to the cameras' comparison (the round-trip map's are not the
// recording's). Tracker 3.5, which takes maps, so that every check is made.
TEST(Replay, MapFilesWithoutATableOrFieldAreRefusedNamingIt) {
    TempDir dir;
    const std::string tracker35 = writeFile(dir, "tracker35.xml",
                                            "<Config><Tracker3_5 enabled=\"true\"/><SFConfig><DebugConfig "
                                            "isSimulatedDataset=\"true\"/></SFConfig></Config>");
    using FileMap::Testing::Missing;
    for (const Missing& missing : FileMap::Testing::everyMissingField()) {
        const std::string name = FileMap::Testing::nameOf(missing);
        const std::vector<uint8_t> document = FileMap::Testing::roundTripBytes(&missing);
        Options o;
        o.folder = smallRecording();
        o.configFile = tracker35;
        o.loadMapFile = writeFile(dir, "in.fmap", std::string(document.begin(), document.end()));
        const Result r = replay(o, true);
        EXPECT_EQ(r.code, AR::Replay::EXIT_RECORDING) << name << ": " << r.err;
        EXPECT_EQ(r.summary.frames, 0u) << name;
        const std::string prefix = "replay: --load-map " + o.loadMapFile + ": ";
        std::vector<std::string> lines;
        for (const std::string& line : linesOf(r.err))
            if (line.find(prefix) == 0)
                lines.push_back(line.substr(prefix.size()));
        ASSERT_EQ(lines.size(), 1u) << name << ": " << r.err;
        const std::string& said = lines[0];
        switch (missing.outcome) {
        case Missing::ContentRefused:
            EXPECT_EQ(said.find(std::string("the map cannot be loaded: ") + missing.named), 0u) << name << ": " << said;
            EXPECT_NE(said.find(missing.reason), std::string::npos) << name << ": " << said;
            break;
        case Missing::ContainerRefused:
            EXPECT_EQ(said.find("not a map file (" + std::to_string(document.size()) + " bytes"), 0u)
                << name << ": " << said;
            break;
        case Missing::Whole:
            EXPECT_EQ(said.find("the map was made with another device calibration"), 0u) << name << ": " << said;
            break;
        }
    }
}

// A --load-map file is looked at before it is read: one longer than the wire
// can carry is refused by its size without being read (the replay's peak
// memory does not grow by it), and a FIFO, which would block a reader until a
// writer came, is refused as no regular file. No frame is sent.
TEST(Replay, LoadMapFilesAreCheckedBeforeTheyAreRead) {
    TempDir dir;
    const std::string huge = dir.file("huge.fmap");
    {
        std::ofstream create(huge, std::ios::binary);
    }
    // Sparse: no disk and no memory until someone reads it.
    const uint64_t length = uint64_t(INT32_MAX) + 1;
    ASSERT_EQ(truncate(huge.c_str(), off_t(length)), 0);
    const std::string fifo = dir.file("fifo.fmap");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {"longer than the wire carries", huge, "not a map file (" + std::to_string(length) + " bytes)"},
        {"a FIFO", fifo, "cannot read the file: not a regular file"},
        {"a folder", dir.path(), "cannot read the file: not a regular file"},
    };
    for (const Case& c : cases) {
        struct rusage before;
        getrusage(RUSAGE_SELF, &before);
        Options o;
        o.folder = smallRecording();
        o.loadMapFile = c.file;
        const Result r = replay(o, true);
        struct rusage after;
        getrusage(RUSAGE_SELF, &after);
        EXPECT_EQ(r.code, AR::Replay::EXIT_RECORDING) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("replay: --load-map " + c.file + ": " + c.message), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_EQ(r.summary.frames, 0u) << c.name;
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << c.name << ": peak memory grew by "
                                                                   << (after.ru_maxrss - before.ru_maxrss) << " kB";
    }
}

// A back-end that gives maps (the entry functions' double: every call
// successful, a map of 5 bytes 'M'): the map is written whole; those 5 bytes
// are no map, and loading them is refused before any frame.
TEST(Replay, MapFilesTheBackEndTakesAndGives) {
    TempDir dir;
    Options save;
    save.folder = smallRecording();
    save.saveMapFile = writeFile(dir, "map.fmap", "an older, longer map");
    save.library = AR_ENTRY_DOUBLE_LIBRARY;
    save.quiet = true;
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    AR::Replay::Summary summary;
    // The double's poses have quality 0.25: no valid pose, but every frame is sent and the map saved.
    EXPECT_EQ(AR::Replay::run(save, out, err, &summary), AR::Replay::EXIT_NO_POSE) << contentOf(err);
    EXPECT_EQ(summary.frames, 120u);
    EXPECT_EQ(summary.savedMapBytes, 5u);
    std::ifstream in(save.saveMapFile, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "MMMMM");
    EXPECT_FALSE(std::filesystem::exists(save.saveMapFile + ".part"));

    Options load = save;
    load.saveMapFile.clear();
    load.loadMapFile = save.saveMapFile;
    std::rewind(err);
    EXPECT_EQ(AR::Replay::run(load, out, err, &summary), AR::Replay::EXIT_RECORDING) << contentOf(err);
    EXPECT_NE(contentOf(err).find("replay: --load-map " + load.loadMapFile + ": not a map file (5 bytes"),
              std::string::npos);
    EXPECT_EQ(summary.frames, 0u);

    Options unwritable = save;
    unwritable.saveMapFile = dir.file("no-such-folder/map.fmap");
    EXPECT_EQ(AR::Replay::run(unwritable, out, err, &summary), AR::Replay::EXIT_RECORDING);
    EXPECT_NE(contentOf(err).find("cannot write " + unwritable.saveMapFile), std::string::npos);
    std::fclose(out);
    std::fclose(err);
}

// The map service's save_map over a map that may grow between calls, as the
// Tracker 3.5 back-end's mapper threads grow it: each call serialises the map
// as it is then (its size the call's reply, the last reply holding after) and
// answers a buffer too short for it with successful 0 and the size it needs;
// a map that fits is written as bytes holding the call's number.
struct GrowingMap {
    struct Reply {
        int32_t size = 0;        // the map's size at this call
        int result = 0;          // not 0: the call failed (the outputs as a short buffer's)
        bool refused = false;    // the back-end saved no map
        bool overstated = false; // successful 1 with a size past the buffer
    };
    std::vector<Reply> replies;
    std::vector<uint32_t> capacities; // of each call

    int operator()(int32_t* successful, void* buffer, uint32_t capacity, int32_t* size) {
        const Reply& r = replies[std::min(capacities.size(), replies.size() - 1)];
        capacities.push_back(capacity);
        *successful = 0;
        *size = 0;
        if (r.refused)
            return 0;
        if (r.overstated) {
            *successful = 1;
            *size = int32_t(capacity) + 1;
            return 0;
        }
        *size = r.size;
        if (r.result != 0 || uint32_t(r.size) > capacity)
            return r.result;
        std::memset(buffer, int(capacities.size()), size_t(r.size));
        *successful = 1;
        return 0;
    }
};

// --save-map asks again while the buffer is too short, with room for what the
// map gains before the next call (a quarter more than it needed), four calls in
// all; any other failure is not asked again. A map saved is the last call's.
TEST(Replay, ASavedMapIsAskedForAgainWhileItOutgrowsTheBuffer) {
    using Reply = GrowingMap::Reply;
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::vector<uint32_t> capacities; // expected, of each call
        size_t saved;                     // bytes; 0: none
        bool tooShort;                    // the last answer
    };
    const Case cases[] = {
        {"fits at once", {{80}}, {100}, 80, false},
        {"fits exactly", {{100}}, {100}, 100, false},
        {"too short once", {{120}}, {100, 150}, 120, false},
        {"grows between the calls", {{120}, {140}}, {100, 150}, 140, false},
        {"grows on every call, then fits", {{120}, {160}, {210}, {250}}, {100, 150, 200, 262}, 250, false},
        {"grows past the tries", {{120}, {160}, {210}, {270}, {300}}, {100, 150, 200, 262}, 0, true},
        {"the back-end saves no map", {{0, 0, true}}, {100}, 0, false},
        {"saves none on the second call", {{120}, {0, 0, true}}, {100, 150}, 0, false},
        {"the call fails", {{120, 14}}, {100}, 0, false},
        {"successful with a size past the buffer", {{0, 0, false, true}}, {100}, 0, false},
    };
    for (const Case& c : cases) {
        GrowingMap service{c.replies, {}};
        const AR::Replay::AskedMap map = AR::Replay::askForMap(std::ref(service), 100);
        EXPECT_EQ(service.capacities, c.capacities) << c.name;
        EXPECT_EQ(map.calls, int(c.capacities.size())) << c.name;
        EXPECT_EQ(map.bytes.size(), c.saved) << c.name;
        EXPECT_EQ(map.tooShort, c.tooShort) << c.name;
        const uint8_t lastCall = uint8_t(c.capacities.size());
        EXPECT_EQ(size_t(std::count(map.bytes.begin(), map.bytes.end(), lastCall)), c.saved) << c.name;
    }
}

// Poses, rows or IMU-rate poses that a full disk swallows are lost: the run is
// not a success, whichever output it was.
TEST(Replay, AnOutputThatCannotBeWrittenIsNotASuccess) {
    const std::string full = "/dev/full";
    if (!std::filesystem::exists(full))
        GTEST_SKIP() << "no " << full << " on this host";
    TempDir dir;
    struct Case {
        std::string Options::*file; // null: stdout is the full device
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "replay: cannot write the poses to stdout"},
        {&Options::outFile, "replay: cannot write " + full},
        {&Options::logFile, "replay: cannot write " + full},
        {&Options::imuRateFile, "replay: cannot write " + full},
    };
    for (const Case& c : cases) {
        Options o;
        o.folder = smallRecording();
        o.configFile = writeFile(dir, "constant.xml", kConstant);
        o.library = AR_TRACKER_LIBRARY;
        o.quiet = true;
        if (c.file)
            o.*c.file = full;
        FILE* out = c.file ? std::tmpfile() : std::fopen(full.c_str(), "w");
        FILE* err = std::tmpfile();
        ASSERT_TRUE(out && err);
        AR::Replay::Summary summary;
        const int code = AR::Replay::run(o, out, err, &summary);
        const std::string text = contentOf(err);
        EXPECT_EQ(code, AR::Replay::EXIT_RECORDING) << c.message << ": " << text;
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
        EXPECT_EQ(summary.frames, 120u) << "every frame ran: " << c.message;
        std::fclose(out);
        std::fclose(err);
    }
}

// The filter back-end gets nothing to track out of a 64 x 48 picture: no
// pose at all is not a success.
TEST(Replay, NoPoseAtAllIsNotASuccess) {
    Options o;
    o.folder = smallRecording();
    const Result r = replay(o);
    EXPECT_EQ(r.summary.tracked, 0u) << r.err;
    EXPECT_EQ(r.code, AR::Replay::EXIT_NO_POSE);
    EXPECT_TRUE(r.lines.empty());
}

TEST(Replay, DeviceXmlFromTheSensorFiles) {
    AR::SceneGen::AslRecording rec;
    ASSERT_TRUE(AR::SceneGen::readAsl(smallRecording(), rec));
    const std::string xml = AR::Replay::deviceXmlFromSensors(rec);
    AR::Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(xml.c_str())) << xml;
    EXPECT_NE(xml.find("model=\"RADIAL_2_PARAMETERS\""), std::string::npos);
    // cam1 sits one baseline (0.1 m) along cam0's +x: points in cam1 = points in cam0 - (0.1, 0, 0).
    EXPECT_NE(xml.find("<Rig translation=\"-0.1 0 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>"), std::string::npos)
        << xml;
    // imu0 is the body; tbc is cam0's position in it: 5 cm to the left.
    EXPECT_NE(xml.find("tbc=\"-0.05 0 0\" ombc=\"0 0 0\"/>"), std::string::npos) << xml;

    // Equidistant cameras and a time shift.
    rec.cameras[0].distortionModel = rec.cameras[1].distortionModel = AR::SceneGen::AslDistortion::Equidistant;
    rec.cameras[0].distortion = {0.1, -0.02, 0.003, -0.0004};
    const std::string fisheye = AR::Replay::deviceXmlFromSensors(rec, 0.0025);
    EXPECT_NE(fisheye.find("model=\"FISHEYE_4_PARAMETERS\" radial_distortion=\"0.1 -0.02 0.003 -0.0004 0 0\"/>"),
              std::string::npos)
        << fisheye;
    EXPECT_EQ(fisheye.find("tangential_distortion"), std::string::npos);
    EXPECT_NE(fisheye.find("delta=\"0.0025\""), std::string::npos) << fisheye;
}

TEST(Replay, ConfigurationCarriesTheLogLevelAndTheImuNoise) {
    AR::SceneGen::AslImu imu;
    imu.rateHz = 200.0;
    imu.accelerometerNoiseDensity = 2.0e-3;
    imu.gyroscopeNoiseDensity = 1.6968e-4;
    imu.accelerometerRandomWalk = 3.0e-3;
    imu.gyroscopeRandomWalk = 0.0; // not given: the filter's default stays
    AR::Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(AR::Replay::configuration(nullptr, imu, false).c_str()));
    EXPECT_EQ(node.getDescendentAttribute("SFConfig.Logging.level"), "2");
    // Slice mapping and the relocaliser as the device runs them: the library's defaults.
    EXPECT_FALSE(node.existsDescendentAttribute("SFConfig.SliceMapping.enabled"));
    EXPECT_FALSE(node.existsDescendentAttribute("SFConfig.Relocator.enabled"));
    EXPECT_EQ(node.getDescendentAttribute("SFConfig.Stateinit.outputGravityDirection"), "0 0 -1");
    // Per-sample variances: density^2 * rate.
    EXPECT_EQ(node.getDescendentAttribute("SFConfig.Processnoise.varAccelNoise"), "0.0008 0.0008 0.0008");
    EXPECT_EQ(node.getDescendentAttribute("SFConfig.Processnoise.varGyroNoise"),
              "5.75826048e-06 5.75826048e-06 5.75826048e-06");
    EXPECT_EQ(node.getDescendentAttribute("SFConfig.Processnoise.stdABias"), "0.003");
    EXPECT_FALSE(node.existsDescendentAttribute("SFConfig.Processnoise.stdWBias"));

    AR::Common::ConfigNode verbose;
    ASSERT_TRUE(verbose.setFromXMLString(AR::Replay::configuration(nullptr, imu, true).c_str()));
    EXPECT_FALSE(verbose.existsDescendentAttribute("SFConfig.Logging.level"));

    // A file's own noise keys win; the rest come from the recording, as in
    // the built-in configuration; the log level only where the file has the
    // filter's section; verbose leaves the level alone, not the noise.
    const std::string all = "<Config><SFConfig><Processnoise varAccelNoise=\"1 1 1\" varGyroNoise=\"2 2 2\" "
                            "stdABias=\"3\" stdWBias=\"4\"/><Logging level=\"4\"/></SFConfig></Config>";
    struct Case {
        std::string text;
        bool changed;
        const char* level;
        const char* accel; // varAccelNoise afterwards ("" for none)
        const char* note;
    } cases[] = {
        {"<Config><SFConfig><Logging JSONfilename=\"a.json\"/></SFConfig></Config>", true, "2", "0.0008 0.0008 0.0008",
         "IMU noise: the recording's varAccelNoise, varGyroNoise and stdABias into SFConfig.Processnoise"},
        {"<Config><SFConfig><Processnoise stdABias=\"0.5\"/><Logging level=\"4\"/></SFConfig></Config>", true, "4",
         "0.0008 0.0008 0.0008",
         "IMU noise: the recording's varAccelNoise and varGyroNoise into SFConfig.Processnoise; the configuration's "
         "own stdABias"},
        {all, false, "4", "1 1 1",
         "IMU noise: the configuration's own varAccelNoise, varGyroNoise and stdABias (SFConfig.Processnoise), not "
         "the recording's"},
        {"<Config><SyntheticTracker enabled=\"true\"/></Config>", true, "", "0.0008 0.0008 0.0008",
         "IMU noise: the recording's varAccelNoise, varGyroNoise and stdABias into SFConfig.Processnoise"},
        {"<Config", false, "", "", ""},
    };
    for (const Case& c : cases) {
        std::string note;
        const std::string made = AR::Replay::configuration(&c.text, imu, false, &note);
        EXPECT_EQ(made != c.text, c.changed) << c.text;
        EXPECT_EQ(note, c.note) << c.text;
        AR::Common::ConfigNode n;
        if (n.setFromXMLString(made.c_str())) {
            EXPECT_EQ(n.getDescendentAttribute("SFConfig.Logging.level"), c.level) << c.text;
            EXPECT_EQ(n.getDescendentAttribute("SFConfig.Processnoise.varAccelNoise"), c.accel) << c.text;
            if (c.text.find("a.json") != std::string::npos) {
                EXPECT_EQ(n.getDescendentAttribute("SFConfig.Logging.JSONfilename"), "a.json");
            }
        }
        AR::Common::ConfigNode loud;
        if (loud.setFromXMLString(AR::Replay::configuration(&c.text, imu, true).c_str())) {
            EXPECT_EQ(loud.getDescendentAttribute("SFConfig.Processnoise.varAccelNoise"), c.accel) << c.text;
            EXPECT_EQ(loud.existsDescendentAttribute("SFConfig.Logging.level"),
                      c.text.find("level=") != std::string::npos)
                << "verbose leaves the level alone: " << c.text;
        }
    }
    AR::SceneGen::AslImu silent;
    std::string note;
    const std::string text = "<Config><SFConfig/></Config>";
    AR::Replay::configuration(&text, silent, false, &note);
    EXPECT_EQ(note, "the recording gives no IMU noise figures: the configuration's or the library's are used");
}

// The map line says what the run produced and leaves out what it cannot know.
TEST(Replay, MapSummaryLine) {
    using AR::Replay::MapCounts;
    auto counts = [](bool ran, bool size, size_t kf, size_t mp, bool closer, size_t closed, bool reloc, bool flags,
                     size_t relocs) {
        MapCounts c;
        c.mapperRan = ran;
        c.hasMapSize = size;
        c.keyframes = kf;
        c.mapPoints = mp;
        c.loopCloserOn = closer;
        c.loopClosures = closed;
        c.relocaliserOn = reloc;
        c.hasRelocalisations = flags;
        c.relocalisations = relocs;
        return c;
    };
    struct Case {
        MapCounts counts;
        size_t saved;
        const char* line;
    } cases[] = {
        {counts(false, true, 3, 4, true, 1, true, true, 1), 100, ""},
        {counts(true, true, 32, 450, false, 0, true, true, 0), 0,
         "replay: map: 32 keyframes, 450 map points, loop closer off, 0 relocalisations"},
        {counts(true, true, 1, 1, true, 1, true, true, 1), 123456,
         "replay: map: 1 keyframe, 1 map point, 1 loop closure, 1 relocalisation; saved map 123456 bytes"},
        {counts(true, true, 5, 60, true, 0, false, false, 0), 1,
         "replay: map: 5 keyframes, 60 map points, 0 loop closures, relocaliser off; saved map 1 byte"},
        {counts(true, false, 0, 0, false, 0, true, false, 0), 0, "replay: map: loop closer off"},
        {counts(true, true, 0, 0, true, 2, true, true, 3), 0,
         "replay: map: 0 keyframes, 0 map points, 2 loop closures, 3 relocalisations"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AR::Replay::mapSummaryLine(c.counts, c.saved), c.line);
}

// The statistics logs are switched on where the configuration is silent, the
// configuration's own choice is kept, and what the logs cannot tell (loop
// closer, relocaliser) is read from the configuration with the library's defaults.
TEST(Replay, StatisticsLogsFollowTheConfiguration) {
    struct Case {
        const char* text;
        bool owned;
        const char* tracker;
        const char* mapper;
        bool relocaliser, loopCloser;
    } cases[] = {
        {"<Config><SFConfig/></Config>", true, "/tmp/x/replay.json", "/tmp/x/replayMapper.json", true, false},
        {"<Config><SFConfig><Relocator enabled=\"false\"/></SFConfig><Vesk><SLAM><Mapper><AsynchronousMapperTaskManager>"
         "<LoopCloser enabled=\"true\"/></AsynchronousMapperTaskManager></Mapper></SLAM></Vesk></Config>",
         true, "/tmp/x/replay.json", "/tmp/x/replayMapper.json", false, true},
        {"<Config><SFConfig><Logging logToJSON=\"true\" JSONfilename=\"run.json\"/></SFConfig></Config>", false,
         "run.json", "runMapper.json", true, false},
        {"<Config><SFConfig><Logging logToJSON=\"true\"/></SFConfig></Config>", false, "vio.json", "vioMapper.json",
         true, false},
        {"<Config><SFConfig><Logging logToJSON=\"false\"/></SFConfig></Config>", false, "", "", true, false},
        {"<Config><SFConfig><Logging JSONfilename=\"run.json\"/></SFConfig></Config>", false, "", "", true, false},
        {"<Config><Tracker3_5 enabled=\"true\"/><SFConfig/></Config>", true, "/tmp/x/replay.json",
         "/tmp/x/replayMapper.json", true, true},
        {"<Config><Tracker3_5 enabled=\"true\" mapCache=\"true\"/><SFConfig/></Config>", true, "/tmp/x/replay.json",
         "/tmp/x/replayMapper.json", true, false},
        {"<Config><Tracker3_5 enabled=\"true\"/><SFConfig/><Vesk><SLAM><Mapper><AsynchronousMapperTaskManager>"
         "<LoopCloser enabled=\"false\"/></AsynchronousMapperTaskManager></Mapper></SLAM></Vesk></Config>",
         true, "/tmp/x/replay.json", "/tmp/x/replayMapper.json", true, false},
        {"<Config><SyntheticTracker enabled=\"true\"/></Config>", false, "", "", false, false},
        {"<Config", false, "", "", false, false},
    };
    for (const Case& c : cases) {
        AR::Replay::StatisticsLogs logs;
        const std::string made = AR::Replay::withStatisticsLogs(c.text, "/tmp/x/replay.json", logs);
        EXPECT_EQ(logs.driverOwned, c.owned) << c.text;
        EXPECT_EQ(made != c.text, c.owned) << c.text << ": only the driver's own logs change the text";
        EXPECT_EQ(logs.tracker, c.tracker) << c.text;
        EXPECT_EQ(logs.mapper, c.mapper) << c.text;
        if (!logs.tracker.empty()) {
            EXPECT_EQ(logs.relocaliserOn, c.relocaliser) << c.text;
            EXPECT_EQ(logs.loopCloserOn, c.loopCloser) << c.text;
        }
        AR::Common::ConfigNode n;
        if (c.owned && n.setFromXMLString(made.c_str())) {
            EXPECT_EQ(n.getDescendentAttribute("SFConfig.Logging.logToJSON"), "true");
            EXPECT_EQ(n.getDescendentAttribute("SFConfig.Logging.logReloState"), "true");
            EXPECT_EQ(n.getDescendentAttribute("SFConfig.Logging.JSONfilename"), "/tmp/x/replay.json");
        }
    }
    AR::Replay::StatisticsLogs none;
    EXPECT_EQ(AR::Replay::withStatisticsLogs("<Config><SFConfig/></Config>", "", none), "<Config><SFConfig/></Config>");
    EXPECT_TRUE(none.tracker.empty()) << "no folder for the driver's logs: none";
}

// The bridge's camera records: the first is the device's, the last what the
// mapper's online calibration left; the summary names them only when they
// differ. A record that is not whole is passed over.
TEST(Replay, CameraRecordsGiveTheLineOfTheChangedCameras) {
    TempDir dir;
    auto record = [](double f0, double cx0, double tz1) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "{ \"t\" : 2, \"Cameras\" : [{\"name\" : \"cam0\", \"focal\" : [ %g,%g ], \"principal\" : "
                      "[ %g,240 ], \"translation\" : [ 0,0,0 ]},{\"name\" : \"cam1\", \"focal\" : [ 448,448 ], "
                      "\"principal\" : [ 320,240 ], \"translation\" : [ -0.1,0,%g ]}]}\n",
                      f0, f0, cx0, tz1);
        return std::string(text);
    };
    const std::string broken = "{ \"t\" : 3, \"Cameras\" : [{\"name\" : \"cam0\", \"focal\" : [ 1 ]}]}\n";
    struct Case {
        const char* name;
        std::string log;
        std::string line;
    };
    const Case cases[] = {
        {"refined", record(456.96, 324, 0) + record(450, 321.5, 0) + broken + record(448.5, 320.25, 0.002),
         "replay: cameras changed by the mapper: cam0 f 456.96 456.96 c 324.00 240.00 t 0.0000 0.0000 0.0000 -> f "
         "448.50 448.50 c 320.25 240.00 t 0.0000 0.0000 0.0000; cam1 f 448.00 448.00 c 320.00 240.00 t -0.1000 "
         "0.0000 0.0000 -> f 448.00 448.00 c 320.00 240.00 t -0.1000 0.0000 0.0020"},
        {"the device's only", record(448, 320, 0), ""},
        {"no camera records", "{ \"t\" : 2}\n", ""},
    };
    for (const Case& c : cases) {
        AR::Replay::MapCounts counts;
        AR::Replay::readMapperLog(writeFile(dir, "c.json", c.log), counts);
        EXPECT_EQ(AR::Replay::cameraSummaryLine(counts), c.line) << c.name;
    }
    // The rotation vector where the record holds one (the library's do), none where not.
    AR::Replay::MapCounts counts;
    std::string turned = record(448, 320, 0);
    turned.insert(turned.rfind("]}]}"), "], \"rotation\" : [ 0,0.005,-0.001 ");
    AR::Replay::readMapperLog(writeFile(dir, "r.json", turned), counts);
    ASSERT_EQ(counts.camerasAfter.size(), 2u);
    EXPECT_EQ(counts.camerasAfter[0].r[1], 0.0);
    EXPECT_EQ(counts.camerasAfter[1].r[0], 0.0);
    EXPECT_EQ(counts.camerasAfter[1].r[1], 0.005);
    EXPECT_EQ(counts.camerasAfter[1].r[2], -0.001);
}

// The logs as the library writes them: the bridge's header line names its
// counters, every record the source map's size, a record per synchronous
// event; the tracker's a "relocated" flag per frame. A line that is not JSON
// is passed over.
TEST(Replay, StatisticsLogsGiveTheMapsCounts) {
    TempDir dir;
    const std::string header =
        "{ \"t\" : 1, \"TimingKPIsVIOMappingnames\" : [ \"a\",\"b\",\"c\" ], \"CountingKPIsVIOMappingnames\" : [ "
        "\"Keyframes in Map Slice\",\"Map Points in Map Slice\",\"keyframes in Source Map\",\"Map Points in Source "
        "Map\" ], \"CountingKPISyncEventsnames\" : [ \"kfCreator_frameUniqueId\",\"LoopCloser_loopDetected\","
        "\"LoopCloser_IsMapConnectorOrLoopCloser\",\"LoopCloser_LCsucceeded\" ]}\n";
    auto record = [](int keyframes, int points, const char* event, int closed) {
        std::string r = "{ \"t\" : 2, \"TimingKPIsVIOMapping\" : [ 0.65,0.01,0.01 ], \"CountingKPIsVIOMapping\" : [ 9,99," +
                        std::to_string(keyframes) + "," + std::to_string(points) + " ]";
        if (event)
            r += std::string(", \"TimingKPISyncEvents\" : [ \"") + event +
                 "\",1.0,2.0 ], \"CountingKPISyncEvents\" : [ 7,1,1," + std::to_string(closed) + " ]";
        return r + "}\n";
    };
    const std::string mapper = header + record(2, 30, "BundleAdjusterSyncTask_Local", 1) +
                               record(4, 61, "LoopCloser", 1) + record(4, 61, "LoopCloser", 0) +
                               "{ \"t\" : 3, \"TimingKPIsVIOMapping\" : [ nan,0,0 ]}\n" + record(5, 70, nullptr, 0);
    AR::Replay::MapCounts c;
    ASSERT_TRUE(AR::Replay::readMapperLog(writeFile(dir, "m.json", mapper), c));
    EXPECT_TRUE(c.mapperRan);
    EXPECT_TRUE(c.hasMapSize);
    EXPECT_EQ(c.keyframes, 5u) << "the last record's";
    EXPECT_EQ(c.mapPoints, 70u);
    EXPECT_EQ(c.loopClosures, 1u) << "closings found, of the loop closer's events only";

    AR::Replay::MapCounts headerOnly;
    ASSERT_TRUE(AR::Replay::readMapperLog(writeFile(dir, "h.json", header), headerOnly));
    EXPECT_FALSE(headerOnly.hasMapSize);
    AR::Replay::MapCounts nothing;
    EXPECT_FALSE(AR::Replay::readMapperLog(writeFile(dir, "e.json", ""), nothing));
    EXPECT_FALSE(AR::Replay::readMapperLog(dir.file("missing.json"), nothing));
    EXPECT_FALSE(nothing.mapperRan);

    const std::string tracker = "{ \"t\" : 1, \"relocatorActive\" : 1, \"relocated\" : 0}\n"
                                "{ \"t\" : 2, \"relocatorActive\" : 0, \"relocated\" : 1}\n"
                                "{ \"t\" : 3, \"relocated\" : 0}\n"
                                "{ \"t\" : 4, \"relocated\" : 1}\n";
    AR::Replay::MapCounts r;
    ASSERT_TRUE(AR::Replay::readTrackerLog(writeFile(dir, "t.json", tracker), r));
    EXPECT_TRUE(r.hasRelocalisations);
    EXPECT_EQ(r.relocalisations, 2u);
    AR::Replay::MapCounts noFlags;
    EXPECT_FALSE(AR::Replay::readTrackerLog(writeFile(dir, "n.json", "{ \"t\" : 1}\n"), noFlags));
    EXPECT_FALSE(noFlags.hasRelocalisations);
}

// Through the real library: with the mapper running the summary gives the map
// it built; with mapping off there is no map line. The driver's logs leave
// nothing behind in the temporary folder.
TEST(Replay, MapLineOfARunThatMapped) {
    TempDir dir, tmp;
    const char* const saved = std::getenv("TMPDIR");
    const std::string before = saved ? saved : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    struct Case {
        const char* name;
        const char* sf;
        bool line;
    } cases[] = {
        {"mapping on", "<SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>", true},
        {"mapping off", "<SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>", false},
    };
    for (const Case& c : cases) {
        Options o;
        o.folder = fullSizeRecording();
        o.configFile = writeFile(dir, "c.xml", std::string("<Config><SFConfig>") + c.sf +
                                                   "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>");
        const Result r = replay(o);
        EXPECT_EQ(r.code, AR::Replay::EXIT_TRACKED) << c.name << r.err;
        const AR::Replay::MapCounts& m = r.summary.map;
        EXPECT_EQ(m.mapperRan, c.line) << c.name;
        EXPECT_EQ(r.err.find("replay: map: ") != std::string::npos, c.line) << c.name << "\n" << r.err;
        if (c.line) {
            EXPECT_TRUE(m.hasMapSize);
            // 10 keyframes and 110 map points on this recording: the map grows past its first stereo pair.
            EXPECT_GE(m.keyframes, 6u);
            EXPECT_GT(m.mapPoints, 60u);
            EXPECT_FALSE(m.loopCloserOn);
            EXPECT_TRUE(m.relocaliserOn);
            EXPECT_TRUE(m.hasRelocalisations);
            EXPECT_EQ(m.relocalisations, 0u) << "tracking never lost";
        }
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << c.name << ": the driver's logs are removed";
    }
    if (saved)
        setenv("TMPDIR", before.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(Replay, CommandLine) {
    using AR::Replay::CommandLine;
    struct Case {
        std::vector<std::string> args;
        CommandLine result;
    };
    const Case cases[] = {
        {{"folder"}, CommandLine::Run},
        {{"folder", "--log", "l.csv", "--quiet"}, CommandLine::Run},
        {{"--out", "p.txt", "folder", "--imu-rate", "i.txt", "--plot", "p.png", "--verbose"}, CommandLine::Run},
        {{"folder", "--calib", "c.yaml", "--imu-calib", "i.yaml"}, CommandLine::Run},
        {{"--help"}, CommandLine::Help},
        {{"folder", "--frobnicate", "--help"}, CommandLine::Error},
        {{"folder", "-h"}, CommandLine::Help},
        {{}, CommandLine::Error},
        {{"folder", "--log"}, CommandLine::Error},
        {{"folder", "--out", ""}, CommandLine::Error},
        {{"folder", "--frobnicate"}, CommandLine::Error},
        {{"a", "b"}, CommandLine::Error},
        {{"folder", "--quiet", "--verbose"}, CommandLine::Error},
        {{"folder", "--calib", "c.yaml", "--device", "d.xml"}, CommandLine::Error},
        {{"folder", "--imu-calib", "i.yaml", "--config", "c.xml"}, CommandLine::Run},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        const CommandLine got = AR::Replay::parseCommandLine(c.args, o, error);
        EXPECT_EQ(int(got), int(c.result)) << (c.args.empty() ? "" : c.args.back()) << ": " << error;
        EXPECT_EQ(got == CommandLine::Error, !error.empty()) << error;
    }
    Options o;
    std::string error;
    ASSERT_EQ(AR::Replay::parseCommandLine({"--out", "p.txt", "f", "--imu-rate", "i.txt"}, o, error),
              CommandLine::Run);
    EXPECT_EQ(o.folder, "f");
    EXPECT_EQ(o.outFile, "p.txt");
    EXPECT_EQ(o.imuRateFile, "i.txt");
}

} // namespace
