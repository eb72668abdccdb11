// The replay program and scripts/replay.sh as a user calls them: command
// lines, exit codes and which stream gets what. The script's answers tested
// here come before it builds or generates anything.
#include "ReplayFixtures.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

using AR::Common::Testing::TempDir;

struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs a shell command line with stdout and stderr kept apart.
Outcome shell(const TempDir& dir, const std::string& command) {
    const std::string out = dir.file("stdout.txt"), err = dir.file("stderr.txt");
    const int status = std::system((command + " >" + out + " 2>" + err + " </dev/null").c_str());
    Outcome o;
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = AR::Common::Testing::readFile(out);
    o.err = AR::Common::Testing::readFile(err);
    return o;
}

// 2 s of 64x48 at 20 Hz, and the synthetic back-end's configuration.
const std::string& recording() { return AR::Replay::Testing::smallRecording(2.0); }

std::string syntheticConfig() {
    static const std::string path = recording() + "/synthetic.xml";
    std::ofstream(path) << "<Config><SyntheticTracker enabled=\"true\"/></Config>";
    return path;
}

TEST(ReplayProgram, CommandLinesAndExitCodes) {
    TempDir dir;
    const std::string program = AR_REPLAY_PROGRAM;
    const std::string library = std::string(" --library ") + AR_TRACKER_LIBRARY;
    const std::string poses = dir.file("poses.txt");
    const std::string badChain = dir.file("camchain.yaml"), badImu = dir.file("imu.yaml");
    std::ofstream(badChain) << "cam0:\n  camera_model: omni\n";
    std::ofstream(badImu) << "accelerometer_noise_density: [1, 2]\n";
    struct Case {
        std::string command;
        int code;
        std::string inOut;  // text stdout must hold ("" for empty)
        std::string inErr;  // text stderr must hold
    };
    const Case cases[] = {
        {program + " --help", 0, "Exit codes:", ""},
        {program + " " + recording() + " --help", 0, "--imu-calib FILE", ""},
        {program + " --frobnicate", 1, "", "unknown option --frobnicate"},
        {program, 1, "", "no recording folder given"},
        {program + " " + recording() + " --out", 1, "", "--out needs a value"},
        {program + " " + recording() + " --config " + syntheticConfig() + library + " --out " + poses, 0, "",
         "exit 0"},
        {program + " " + recording() + " --config " + syntheticConfig() + library + " --quiet", 0, "1000.", "exit 0"},
        {program + " " + dir.file("absent") + library, 2, "", "cam0/sensor.yaml: cannot be read"},
        {program + " " + recording() + library + " --calib " + badChain, 2, "", badChain + ": cam0: T_cam_imu: missing"},
        {program + " " + recording() + library + " --imu-calib " + badImu, 2, "",
         badImu + ": accelerometer_noise_density: expected a number, got a sequence of 2"},
        {program + " " + recording() + library + " --calib " + badChain + " --device d.xml", 1, "",
         "--calib changes the device XML the driver makes: not with --device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome o = shell(dir, c.command);
        EXPECT_EQ(o.code, c.code) << o.err;
        if (!c.inOut.empty()) {
            EXPECT_NE(o.out.find(c.inOut), std::string::npos) << o.out;
        } else {
            EXPECT_TRUE(o.out.empty()) << o.out;
        }
        EXPECT_NE(o.err.find(c.inErr), std::string::npos) << o.err;
        if (c.code == 1) {
            EXPECT_NE(o.err.find("Exit codes:"), std::string::npos) << "the usage follows a refusal";
        }
    }
    // --out: the poses in the file, 2 s at 20 Hz, and nothing else on stdout.
    std::ifstream in(poses);
    size_t lines = 0;
    for (std::string l; std::getline(in, l);)
        lines += std::count(l.begin(), l.end(), ' ') == 7;
    EXPECT_EQ(lines, 40u);
}

// --help and refusals of the script come at once: nothing is installed,
// built or generated for them.
// The summary is the last thing on stderr: a back-end whose pools live to the
// end of the process (New6DOF's detection pool) prints nothing after it.
TEST(ReplayProgram, NothingFollowsTheSummary) {
    TempDir dir;
    const std::string config = dir.file("new6dof.xml");
    std::ofstream(config) << "<Config><New6dof enabled=\"true\"><IMU gravityDirection_s=\"0 0 1\"/>"
                             "<KeypointDetector kpDetector=\"0\"/><Descriptor useNewRelocatorDescriptor=\"false\"/>"
                             "</New6dof></Config>";
    const Outcome o = shell(dir, "cd " + dir.path() + " && " + AR_REPLAY_PROGRAM + " " + recording() + " --config " +
                                     config + " --library " + AR_TRACKER_LIBRARY);
    ASSERT_FALSE(o.err.empty());
    const size_t lastLine = o.err.rfind('\n', o.err.size() - 2);
    const std::string last = o.err.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    EXPECT_EQ(last.compare(0, 13, "replay: exit "), 0) << o.err;
    EXPECT_EQ(o.err.back(), '\n');
    EXPECT_EQ(o.err.find("THREAD_PRIORITY_"), std::string::npos) << o.err;
}

TEST(ReplayProgram, ScriptAnswersHelpAndBadOptionsBeforeBuilding) {
    TempDir dir;
    const std::string script = AR_REPLAY_SCRIPT;
    struct Case {
        std::string args;
        int code;
        const char* inOut;
        const char* inErr;
    };
    const Case cases[] = {
        {"--help", 0, "Exit codes:", ""},
        {"some/folder --out x.txt --help", 0, "--plot FILE.png", ""},
        {"--frobnicate", 1, "", "unknown option --frobnicate"},
        {"--plot", 1, "", "--plot needs a value"},
        {"a b", 1, "", "more than one folder given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // No build folder: a build would have to make one.
        const Outcome o = shell(dir, "BUILD_DIR=" + dir.file("no-build") + " " + script + " " + c.args);
        EXPECT_EQ(o.code, c.code) << o.err;
        if (*c.inOut) {
            EXPECT_NE(o.out.find(c.inOut), std::string::npos) << o.out;
        }
        EXPECT_NE(o.err.find(c.inErr), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("no-build"))) << "nothing configured or built";
    }
}

} // namespace
