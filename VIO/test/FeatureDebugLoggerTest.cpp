/*
 * Checks where log entries go and how they are laid out. An entry for a feature is written to the
 * log in its own directory and, with the directory name added, to the combined log under
 * feature_logging. Directories must exist beforehand, as logging does not create them.
 */
#include "Common/VIO/FeatureDebugLogger.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Common::Testing::readFile;
using AR::Common::Testing::TempDir;
using VIO::FeatureDebugLogger;
namespace fs = std::filesystem;

// The logger works relative to the working directory: each test runs in a
// scratch folder of its own.
class FeatureDebugLoggerTest : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so the old one is saved before the
    // change. TearDown runs before the members are destroyed, so the process has left the folder
    // by the time mTmp goes.
    void SetUp() override {
        mOld = fs::current_path();
        fs::current_path(mTmp.path());
    }
    void TearDown() override { fs::current_path(mOld); }

    TempDir mTmp;
    fs::path mOld;
};

// Offers the two methods that the logging call for features needs, which spares the test a real
// feature.
struct FakeFeature {
    std::string dir;
    std::string to_string() const { return "Feature 7\nline two\n"; }
    const std::string& getDebugLogDir() const { return dir; }
};

TEST_F(FeatureDebugLoggerTest, InitRemovesTheLoggingDirectory) {
    fs::create_directories("feature_logging/f1");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // directory is removed.
    std::ofstream("feature_logging/f1/Feature.log") << "old";
    FeatureDebugLogger::initLoggingDir();
    EXPECT_FALSE(fs::exists("feature_logging"));
    FeatureDebugLogger::initLoggingDir();  // a second init finds nothing to do
    EXPECT_FALSE(fs::exists("feature_logging"));
}

TEST_F(FeatureDebugLoggerTest, LogPaths) {
    // The file name is appended with a slash of its own, so a trailing slash in the directory is
    // doubled.
    EXPECT_EQ(FeatureDebugLogger::getLogfilePath("feature_logging/"), "feature_logging//Feature.log");
    EXPECT_EQ(FeatureDebugLogger::getLogfilePath("f12"), "f12/Feature.log");
}

TEST_F(FeatureDebugLoggerTest, EntriesGoToTheFeatureAndTheCombinedLog) {
    fs::create_directories("feature_logging");
    fs::create_directories("f3");
    FeatureDebugLogger::logMessage("f3", "tracked", 1500000000LL);
    FeatureDebugLogger::logMessage("f3", "lost", AR::Common::UNINIT_TIMESTAMP);
    EXPECT_EQ(readFile("f3/Feature.log"), "Time=1.500s: tracked\nlost\n");
    // The directory name goes between time and message. An unset time stamp drops the "Time="
    // prefix.
    EXPECT_EQ(readFile("feature_logging/Feature.log"), "Time=1.500s: f3: tracked\nf3: lost\n");
}

TEST_F(FeatureDebugLoggerTest, FeatureTextFollowsTheMessage) {
    fs::create_directories("feature_logging");
    fs::create_directories("f7");
    const FakeFeature feature{"f7"};
    FeatureDebugLogger::logMessage(feature, "new", AR::Common::UNINIT_TIMESTAMP, true);
    FeatureDebugLogger::logMessage(feature, "plain", AR::Common::UNINIT_TIMESTAMP, false);
    // The feature text follows the message, then one more line break. Without the text that break
    // remains, hence the empty line after "plain".
    EXPECT_EQ(readFile("f7/Feature.log"), "new\nFeature 7\nline two\n\nplain\n\n");
}

TEST_F(FeatureDebugLoggerTest, MissingDirectoryDropsTheEntry) {
    LogCapture log(AR::Common::Logger::INFO);
    FeatureDebugLogger::logMessage_int("nowhere", "x", 5);
    EXPECT_TRUE(log.contains("Error opening feature log file in: nowhere"));
    EXPECT_FALSE(fs::exists("nowhere"));
    fs::create_directories("here");
    FeatureDebugLogger::logMessage_int("here", "abc", AR::Common::UNINIT_TIMESTAMP);
    // The size is 4 because the line break is counted along with "abc".
    EXPECT_TRUE(log.contains("Log abc to here size 4"));
}

} // namespace
