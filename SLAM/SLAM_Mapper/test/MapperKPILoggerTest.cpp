/*
 * Checks the lines MapperKPILogger writes for backend statistics and where they end up. The
 * fixture points the logger at a file in a temporary directory; the tests set the enabled flag and
 * target in the config, log records and compare the file text or the captured process log. The
 * logger opens its file at the first line and truncates it, so a test reads the text after the
 * logger was destroyed, closed or shut down. Lines with a time stamp are compared under a frozen
 * clock.
 */
#include "SLAM/Mapper/MapperKPILogger.h"

#include "SLAM/ConfigDefault.h"

#include "AR/Common/Time.h"

#include "LogCapture.h"
#include "TempDir.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace SLAM::Mapper;
using AR::Common::Testing::LogCapture;

// Binary mode keeps line ends as they were written, so sizes can be compared byte for byte. A file
// that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kHeader =
    "taskName, startTime, executionTime, wasInterrupted, numKeyframes, numMappoints, numApproxObservations\n";

// 3725.25 s after start-up on a frozen clock.
struct FrozenClock {
    FrozenClock() {
        const AR::Common::TimeStamp start = AR::Common::Time::getStartupTimeStamp();
        // At 19200 ticks per millisecond a microsecond is 19.2 ticks, computed as 192 / 10 with
        // the multiplication first to stay in integers. 3725250 ms is 62 min 5.250 s. The extra 96
        // ticks are 5 us and outweigh what the divisions round off, so the time cannot fall back
        // to 5.249.
        nubo_test_set_ticks(start.getAsNanoSeconds() / 1000ull * 192ull / 10ull + 3725250ull * 19200ull + 96ull);
    }
    // Runs on an early return too, so a failed ASSERT cannot leave later tests on the frozen
    // clock.
    ~FrozenClock() { nubo_test_release_ticks(); }
};

// path is built from dir, so dir has to be declared first. The log file is set after the defaults
// so that they cannot replace it.
struct LoggerTest : ::testing::Test {
    AR::Common::Testing::TempDir dir;
    SLAM::Config_Vesk config;
    std::string path = dir.file("backend.txt");
    LoggerTest() {
        SLAM::ConfigDefault().set(config);
        config.SLAM.KPILogger.kpiBackEndLogFile = AR::Common::Path(path);
    }
};

// Where a line goes: bit 1 the file, bit 2 the process log (above DEBUG).
TEST_F(LoggerTest, RoutingFollowsTargetAndEnabled) {
    const struct {
        bool enabled;
        uint32_t target;
        bool file, console;
    } cases[] = {{false, 3, false, false}, {true, 2, false, true}, {true, 1, true, false}, {true, 3, true, true},
                 {true, 0, false, false}};
    for (const auto& c : cases) {
        // A file left by the previous case would upset the existence check below.
        std::remove(path.c_str());
        config.SLAM.KPILogger.enabled = c.enabled;
        config.SLAM.KPILogger.target = c.target;
        LogCapture log(AR::Common::Logger::INFO);
        {
            MapperKPILogger::Ptr logger(new MapperKPILogger(config));
            // The first time, 1.0, does not appear in the line; the other two do, with eight
            // decimals.
            logger->logCommand(MapCommandStats{"MapCommandEmpty", 1.0, 2.0, 0.5, 1});
        }
        const std::string line = "MapCommandEmpty,2.00000000,0.50000000,1";
        EXPECT_EQ(std::ifstream(path).good(), c.file) << c.target;
        if (c.file) {
            EXPECT_EQ(readFile(path), kHeader + line + "\n");
            // The literal 102 is the header with its newline, which pins its length independently
            // of kHeader.
            EXPECT_EQ(readFile(path).size(), 102u + line.size() + 1u);
        }
        EXPECT_EQ(log.count("SLAM_KPI_BE " + line), c.console ? 1u : 0u) << c.target;
    }
    // The console at DEBUG gets nothing.
    config.SLAM.KPILogger.enabled = true;
    config.SLAM.KPILogger.target = 2;
    LogCapture quiet(AR::Common::Logger::DEBUG);
    MapperKPILogger logger(config);
    logger.logCommand(MapCommandStats{"X", 0, 0, 0, 0});
    EXPECT_EQ(quiet.count("SLAM_KPI_BE"), 0u);
}

TEST_F(LoggerTest, EveryRecordHasItsLine) {
    config.SLAM.KPILogger.enabled = true;
    config.SLAM.KPILogger.target = 1;
    // Declared before the logger's block, so the stamps in it all read 62:05.250.
    FrozenClock clock;
    {
        MapperKPILogger logger(config);
        TaskStats task;
        task.taskName = "OutlierDetector";
        task.startTime = 12.5;
        task.executionTime = 0.25;
        task.wasInterrupted = true;
        task.numKeyframes = 7;
        // Above 2147483647, so printing it as a signed 32-bit number would show a negative value.
        task.numMappoints = 4000000000u;
        task.numApproxObservations = 9;
        logger.logTask(task);
        logger.logCommand(MapCommandStats{"MapCommandAddKeyframe", 1.0, 3.0, 0.125, -6});
        ICPBundlerStats icp;
        // Stage times go in as seconds and come out as milliseconds: 0.001 becomes 1.000000 and
        // 0.008 becomes 8.000000.
        for (int i = 0; i < 8; ++i)
            icp.stageTimes[i] = 0.001f * float(i + 1);
        icp.values[0] = 0.5f;
        icp.values[1] = 1.5f;
        icp.counts[0] = 3;
        icp.counts[1] = 4;
        icp.counts[2] = 5;
        icp.flag = true;
        logger.logICPBAStats(icp);
        KeyframeCreationBGStats bg;
        // Set first but printed last, after the four stages.
        bg.time0 = 0.004f;
        for (int i = 0; i < 4; ++i)
            bg.stageTimes[i] = 0.001f * float(i + 1);
        logger.logKeyframeCreationBGStats(bg);
        logger.logKFremoveStats(KeyframeRemoverStats{0.0025f});
        logger.logMapExtensionQueueChanges(4.5, 3, -1);
        MapDensifierStats densifier;
        densifier.executionTime = 0.002f;
        // The line has countB before countA, hence 22,11.
        densifier.countA = 11;
        densifier.countB = 22;
        logger.logMapDensifierStats(densifier);
    }
    const std::string expected = kHeader +
                                 "62:05.250,OutlierDetector,12.50000000,0.25000000,1,7,4000000000,9\n"
                                 "MapCommandAddKeyframe,3.00000000,0.12500000,-6\n"
                                 "TaskStats:ICPBundleAdjustment,62:05.250,0.50000000,1.50000000,3,4,5,1.000000,"
                                 "2.000000,3.000000,4.000000,5.000000,6.000000,7.000000,8.000000,Y\n"
                                 "TaskStats:KeyframeCreationBG,62:05.250,1.000000,2.000000,3.000000,4.000000,"
                                 "4.000000\n"
                                 "TaskStats:KeyframeRemover,62:05.250,2.500000\n"
                                 "62:05.250,MapExtensionQueueSize,4.50000000,3,-1\n"
                                 "TaskStats:MapDensifier,62:05.250,2.000000,22,11,0\n";
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(LoggerTest, LongLinesAreCutAt4095) {
    config.SLAM.KPILogger.enabled = true;
    config.SLAM.KPILogger.target = 1;
    const std::string name(5000, 'n');
    {
        MapperKPILogger logger(config);
        // The cut comes before the newline is added: 5000 characters shrink to 4095, the numbers
        // after the name are lost, and the newline still follows.
        logger.logCommand(MapCommandStats{name.c_str(), 0, 0, 0, 0});
    }
    const std::string text = readFile(path);
    // Fatal, because substr() below throws when the text is shorter than the header.
    ASSERT_EQ(text.size(), kHeader.size() + 4095 + 1);
    EXPECT_EQ(text.substr(kHeader.size()), std::string(4095, 'n') + "\n");
}

TEST_F(LoggerTest, TheFileOpensAtItsFirstLineAndAgainAfterClosing) {
    config.SLAM.KPILogger.enabled = true;
    config.SLAM.KPILogger.target = 3;
    MapperKPILogger logger(config);
    EXPECT_FALSE(std::ifstream(path).good()) << "nothing opened by the constructor";
    logger.logCommand(MapCommandStats{"A", 0, 0, 0, 1});
    logger.logCommand(MapCommandStats{"B", 0, 0, 0, 1});
    logger.closeLogFiles();
    EXPECT_EQ(readFile(path), kHeader + "A,0.00000000,0.00000000,1\nB,0.00000000,0.00000000,1\n");
    // Logging after a close opens the file anew, which writes the header again and drops A and B.
    logger.logCommand(MapCommandStats{"C", 0, 0, 0, 1});
    logger.shutDown();
    EXPECT_EQ(readFile(path), kHeader + "C,0.00000000,0.00000000,1\n") << "opened again, truncated";
    config.SLAM.KPILogger.enabled = false;
    EXPECT_FALSE(logger.openLogFiles());
}

TEST_F(LoggerTest, AnUnopenablePathIsReportedOnceUntilItOpens) {
    config.SLAM.KPILogger.enabled = true;
    config.SLAM.KPILogger.target = 3;
    // The test does not create the directory, so opening the file fails.
    config.SLAM.KPILogger.kpiBackEndLogFile = AR::Common::Path(dir.file("missing/backend.txt"));
    LogCapture log(AR::Common::Logger::INFO);
    MapperKPILogger logger(config);
    for (int i = 0; i < 3; ++i)
        logger.logCommand(MapCommandStats{"A", 0, 0, 0, 1});
    EXPECT_EQ(log.count("Open SLAM backEndKPILogFilePath log file: [" + dir.file("missing/backend.txt") +
                        "], success 0"),
              1u);
    EXPECT_EQ(log.count("SLAM_KPI_BE A,"), 3u) << "the console still gets every line";
    // The path is taken from the config at the next attempt, so a corrected one works without a
    // new logger.
    config.SLAM.KPILogger.kpiBackEndLogFile = AR::Common::Path(path);
    logger.logCommand(MapCommandStats{"B", 0, 0, 0, 1});
    EXPECT_EQ(log.count("success 1"), 1u);
    // The file is already open from logging B, and the call still returns true.
    EXPECT_TRUE(logger.openLogFiles());
}

// 3725.25 s is 62 x 60 + 5.25, so the minutes run past 59 and there is no hour field.
TEST_F(LoggerTest, TimeStampCountsWholeMinutes) {
    FrozenClock clock;
    MapperKPILogger logger(config);
    char buffer[32];
    logger.getTimeStamp(buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "62:05.250");
}

} // namespace
