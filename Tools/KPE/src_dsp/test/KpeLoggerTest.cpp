/*
 * Tests the text log through the C entries and through KpeLogger1M directly, which share one
 * buffer. Text is appended, then dumped, and a dump empties the log even when it copies only part
 * of it. Because that buffer outlives a test, the fixture empties it before and after each one.
 */
#include "KPE/KpeLogger1M.h"
#include "KPE/kpeProfiling.h"

#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class KpeLogger : public ::testing::Test {
protected:
    void SetUp() override {
        dsp_sdk_test::setEcho(false);
        // A null buffer of size 0 copies nothing but still empties the log. The dump writes an SDK
        // log line of its own, so clearLog has to follow it.
        dumpLog(nullptr, 0);
        dsp_sdk_test::clearLog();
    }
    void TearDown() override { dumpLog(nullptr, 0); }
};

TEST_F(KpeLogger, LogsAppendAndDumpCopiesAndEmpties) {
    kpeLoggerLog("a=%d", 1);
    kpeLoggerLogAddNewLineIfNeeded();
    kpeLoggerLogAddNewLineIfNeeded(); // already ends with a newline
    KpeLogger1M::log("%s\n", "bc");
    char buffer[16] = {};
    // The log holds "a=1\nbc\n", 7 characters. Four are copied and the other three are dropped, as
    // the second dump shows.
    EXPECT_EQ(kpeMath_dumpLog(buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "a=1\n");
    EXPECT_EQ(dumpLog(buffer, sizeof buffer), 0) << "the first dump emptied the log";
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "dump:size 4 curr 7\n");
    EXPECT_EQ(lines[0].line, 1007);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[1].text, "dump:size 16 curr 0\n");
}

TEST_F(KpeLogger, NewLineOnlyAfterText) {
    // On an empty log the call must add nothing, so the dump returns 0.
    kpeLoggerLogAddNewLineIfNeeded();
    char buffer[8];
    EXPECT_EQ(dumpLog(buffer, sizeof buffer), 0);
    kpeLoggerLog("x");
    kpeLoggerLogAddNewLineIfNeeded();
    EXPECT_EQ(dumpLog(buffer, sizeof buffer), 2);
    EXPECT_EQ(std::string(buffer, 2), "x\n");
}

TEST_F(KpeLogger, FullLogStopsAndDumpNeverReadsPastTheBuffer) {
    const std::string line(1000, 'q');
    // 1100 lines of 1001 characters make 1101100, enough to run past kSize.
    for (int i = 0; i < 1100; ++i)
        kpeLoggerLog("%s\n", line.c_str());
    EXPECT_GT(KpeLogger1M::statsBufferCurr, KpeLogger1M::kSize) << "the cut line advanced past the end";
    // Neither this text nor the newline may be stored once the log is full.
    kpeLoggerLog("after");
    kpeLoggerLogAddNewLineIfNeeded();
    // Twice the log's size and filled with '#', so the mark still standing at kSize proves that
    // the copy stopped there.
    std::vector<char> out(2 * KpeLogger1M::kSize, '#');
    const int n = dumpLog(out.data(), static_cast<int>(out.size()));
    ASSERT_EQ(n, static_cast<int>(KpeLogger1M::kSize));
    EXPECT_EQ(std::string(out.data(), 1001), line + "\n");
    EXPECT_EQ(out[KpeLogger1M::kSize], '#');
    EXPECT_EQ(std::string(out.data(), n).find("after"), std::string::npos);
    EXPECT_EQ(dumpLog(out.data(), static_cast<int>(out.size())), 0);
    kpeLoggerLog("again");
    EXPECT_EQ(dumpLog(out.data(), 5), 5) << "writable once emptied";
}

} // namespace
