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
    const std::string noisy = dir.file("noisy.xml");
    std::ofstream(noisy) << "<Config><SyntheticTracker enabled=\"true\"/><SFConfig><Processnoise "
                            "varAccelNoise=\"1 1 1\" varGyroNoise=\"2 2 2\" stdABias=\"3\" stdWBias=\"4\"/>"
                            "</SFConfig></Config>";
    const std::string goodImu = dir.file("imu-good.yaml");
    std::ofstream(goodImu) << "accelerometer_noise_density: 2.0e-3\naccelerometer_random_walk: 3.0e-3\n"
                              "gyroscope_noise_density: 1.7e-4\ngyroscope_random_walk: 2.0e-5\nupdate_rate: 200.0\n";
    const std::string scenegen = AR_SCENEGEN_PROGRAM;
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
        // --config: the recording's IMU noise (here --imu-calib's) where the file sets none, and a note
        // saying whose is used.
        {program + " " + recording() + " --config " + syntheticConfig() + library, 0, "1000.",
         "replay: the recording gives no IMU noise figures: the configuration's or the library's are used\n"},
        {program + " " + recording() + " --config " + syntheticConfig() + library + " --imu-calib " + goodImu, 0,
         "1000.",
         "replay: IMU noise: the recording's varAccelNoise, varGyroNoise, stdABias and stdWBias into "
         "SFConfig.Processnoise\n"},
        {program + " " + recording() + " --config " + noisy + library + " --imu-calib " + goodImu, 0, "1000.",
         "replay: IMU noise: the configuration's own varAccelNoise, varGyroNoise, stdABias and stdWBias "
         "(SFConfig.Processnoise), not the recording's\n"},
        // Map options with a back-end that takes no maps: refused before the first frame.
        {program + " " + recording() + library + " --save-map " + dir.file("m.fmap"), 2, "",
         "replay: --save-map " + dir.file("m.fmap") + ": back-end 3.2 saves no maps (Tools/Replay/configs/"
         "tracker35.xml selects one that does); no frame was sent"},
        {program + " " + recording() + " --config " + syntheticConfig() + library + " --save-map " +
             dir.file("m.fmap"),
         2, "", "back-end SyntheticTracker saves no maps"},
        {scenegen + " --help", 0, "usage: scenegen FOLDER", ""},
        {scenegen + " -h", 0, "Exit codes: 0 written", ""},
        {scenegen + " out --frobnicate 1", 1, "", "scenegen: unknown option --frobnicate"},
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
            EXPECT_NE(o.err.find(c.command.rfind(scenegen, 0) == 0 ? "usage: scenegen" : "Exit codes:"),
                      std::string::npos)
                << "the usage follows a refusal";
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
        const char* env = "";
    };
    const Case cases[] = {
        {"--help", 0, "Exit codes:", ""},
        {"some/folder --out x.txt --help", 0, "--plot FILE.png", ""},
        {"--frobnicate", 1, "", "unknown option --frobnicate"},
        {"--plot", 1, "", "--plot needs a value"},
        {"a b", 1, "", "more than one folder given"},
        {"", 1, "", "replay.sh: JOBS is a number of parallel jobs (1 or more), not '0'", "JOBS=0"},
        {"", 1, "", "not 'all'", "JOBS=all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // No build folder: a build would have to make one.
        const Outcome o = shell(dir, std::string(c.env) + " BUILD_DIR=" + dir.file("no-build") + " " + script + " " +
                                         c.args);
        EXPECT_EQ(o.code, c.code) << o.err;
        if (*c.inOut) {
            EXPECT_NE(o.out.find(c.inOut), std::string::npos) << o.out;
        }
        EXPECT_NE(o.err.find(c.inErr), std::string::npos) << o.err;
        EXPECT_FALSE(std::filesystem::exists(dir.file("no-build"))) << "nothing configured or built";
    }
}

// The installer's quick check, which scripts/replay.sh runs before deciding
// to install: no package tool started, the missing packages named.
TEST(ReplayProgram, DependencyCheckNamesWhatIsMissingWithoutInstalling) {
    TempDir dir;
    const std::string installer = std::string(AR_REPLAY_SCRIPT).replace(std::string(AR_REPLAY_SCRIPT).rfind('/'),
                                                                         std::string::npos, "/install-deps.sh");
    const Outcome missing = shell(dir, installer + " --check no-such-package-of-this-tree");
    EXPECT_EQ(missing.code, 1) << missing.err;
    EXPECT_NE(missing.out.find("install-deps: missing no-such-package-of-this-tree"), std::string::npos)
        << missing.out;
    // What built this test is installed.
    const Outcome present = shell(dir, installer + " --check");
    EXPECT_EQ(present.code, 0) << present.out << present.err;
    EXPECT_TRUE(present.out.empty()) << present.out;
}

} // namespace
