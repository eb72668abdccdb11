/*
 * These tests feed small XML texts through ConfigNode into the process-wide Logger and check its
 * level, its flags, its per-method filter and its log file. The path is the same in each test:
 * apply() parses the text, hands it to the logger, and the test reads the result back from the
 * singleton. Because that logger outlives a single test, TearDown has to restore it. The last test
 * applies settings while two other threads log, and counts the lines afterwards.
 */
#include "AR/Common/ConfigNode.h"
#include "AR/Common/LogFilter.h"
#include "AR/Common/Logger.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Logger;

class LoggingConfiguration : public ::testing::Test {
protected:
    // The filter is replaced as well as the logger reset, so a name configured by one test cannot
    // match a lookup in the next.
    void TearDown() override {
        Logger::getInstance().getLogFilter() = AR::Common::LogFilter();
        AR::Common::Testing::resetLogger();
    }
    // The ASSERT inside returns from this helper only. With malformed XML the failure is recorded,
    // the logger stays unconfigured and the calling test carries on.
    static void apply(const std::string& xml) {
        ConfigNode config;
        ASSERT_TRUE(config.setFromXMLString(xml.c_str()));
        Logger::getInstance().initializeLogSettingsFromConfiguration(config);
    }
};

TEST_F(LoggingConfiguration, LevelWordsAnyCase) {
    // Words match in any case but must match whole: "informative" begins like "info" yet gives 0,
    // not 4.
    const struct {
        const char* word;
        int level;
    } cases[] = {{"Info", 4}, {"VERBOSE", 5}, {"error", 1}, {"informative", 0}};
    for (const auto& c : cases) {
        apply(std::string("<C><Vesk><Logging defaultLevel=\"") + c.word + "\"/></Vesk></C>");
        EXPECT_EQ(Logger::getInstance().getLevel(), c.level) << c.word;
        // The default level has to reach two places, the logger itself and the root of the filter.
        EXPECT_EQ(Logger::getInstance().getLogFilter().getRoot().level, c.level) << c.word;
    }
}

TEST_F(LoggingConfiguration, FlagsFromBooleans) {
    Logger& logger = Logger::getInstance();
    // Switched on first, so that console="false" below has something to clear.
    logger.setFlag(Logger::FLAG_CONSOLE, true);
    apply("<C><Vesk><Logging timedate=\"true\" function=\"TRUE\" filename=\"false\" console=\"false\" "
          "filter=\"true\"/></Vesk></C>");
    EXPECT_TRUE(logger.getFlag(Logger::FLAG_TIMEDATE));
    EXPECT_TRUE(logger.getFlag(Logger::FLAG_FUNCTION));
    EXPECT_FALSE(logger.getFlag(Logger::FLAG_FILENAME));
    EXPECT_FALSE(logger.getFlag(Logger::FLAG_CONSOLE));
    EXPECT_TRUE(logger.getFlag(Logger::FLAG_FILTER));
    // A word that is no boolean leaves its flag alone.
    apply("<C><Vesk><Logging timedate=\"maybe\"/></Vesk></C>");
    EXPECT_TRUE(logger.getFlag(Logger::FLAG_TIMEDATE));
}

TEST_F(LoggingConfiguration, MissingElementChangesNothing) {
    Logger& logger = Logger::getInstance();
    logger.setLevel(Logger::WARNING);
    logger.setFlag(Logger::FLAG_FUNCTION, true);
    // The same attributes sit on Other instead of Logging, so neither the level nor the flag may
    // move.
    apply("<C><Vesk><Other defaultLevel=\"verbose\" function=\"false\"/></Vesk></C>");
    EXPECT_EQ(logger.getLevel(), Logger::WARNING);
    EXPECT_TRUE(logger.getFlag(Logger::FLAG_FUNCTION));
}

TEST_F(LoggingConfiguration, PerMethodLevelsFirstEntryWins) {
    apply("<C><Vesk><Logging defaultLevel=\"warning\" filter=\"true\">"
          "<LogLevel name=\"SLAM::Mapper\" level=\"verbose\"/>"
          "<LogLevel name=\"VIO\" level=\"error\"/>"
          "<LogLevel name=\"VIO\" level=\"verbose\"/>"
          "<LogLevel name=\"NoLevel\"/><Other name=\"X\" level=\"info\"/>"
          "</Logging></Vesk></C>");
    const AR::Common::LogFilter& filter = Logger::getInstance().getLogFilter();
    EXPECT_EQ(filter.getRoot().level, 2);
    // An entry covers the names below it. "VIO::Foo::bar" gets 1 from the first VIO entry, not 5
    // from the second, while "X::f" falls back to the root's 2 because its entry is not a LogLevel
    // element.
    EXPECT_EQ(filter.getLevel("SLAM::Mapper::Mapper::work", -1), 5);
    EXPECT_EQ(filter.getLevel("VIO::Foo::bar", -1), 1);
    EXPECT_EQ(filter.getLevel("Other::f", -1), 2);
    EXPECT_EQ(filter.getLevel("X::f", -1), 2);
}

TEST_F(LoggingConfiguration, LogFileIsTakenNotCreated) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/arlog_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/tracker.log";
    apply("<C><Vesk><Logging logfile=\"" + path + "\"/></Vesk></C>");
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_TRUE(Logger::getInstance().openLogFile());
    Logger::getInstance().closeFile();
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    AR::Common::Testing::resetLogger();
    // The file has to go first, since rmdir removes only an empty directory.
    unlink(path.c_str());
    rmdir(dir);
}

// A back-end reads its logging settings while its threads already log: the
// per-method levels grow under lines that look them up.
TEST_F(LoggingConfiguration, PerMethodLevelsChangeWhileOtherThreadsLog) {
    Logger& logger = Logger::getInstance();
    AR::Common::Testing::LogCapture capture;
    logger.setFlag(Logger::FLAG_CONSOLE, false);
    logger.setFlag(Logger::FLAG_FILTER, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 3000; ++i)
                AR_LOG_WARNING("line %d", i);
        });
    // Each round adds one new name and must keep the earlier ones, so N0::M to N99::M all answer 5
    // at the end.
    for (int i = 0; i < 100; ++i)
        apply("<C><Vesk><Logging><LogLevel name=\"N" + std::to_string(i) + "::M\" level=\"verbose\"/>"
              "</Logging></Vesk></C>");
    for (std::thread& t : threads)
        t.join();
    const AR::Common::LogFilter& filter = logger.getLogFilter();
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(filter.getLevel(("N" + std::to_string(i) + "::M::f").c_str(), -1), 5) << i;
    // Two threads write 3000 lines each. The comparison adds 1 for a line with the whole prefix
    // and 0 otherwise, so a damaged prefix lowers the sum below 6000.
    size_t lines = 0;
    for (const std::string& line : capture.lines())
        lines += line.find("AR WARNING: line ") != std::string::npos;
    EXPECT_EQ(lines, 6000u); // none lost or torn while the filter changed
}

} // namespace
