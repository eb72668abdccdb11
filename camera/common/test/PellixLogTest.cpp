/*
 * Drives both log functions against a test double of the Android log, which keeps the entries in
 * memory. The log is shared by the tests, so each test clears it before it counts or reads
 * entries.
 */
#include "pellix/PellixLog.h"

#include <android/log.h>
#include "android_test.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives an empty string when nothing was logged, so a missing line fails the comparison instead of
// reading past the log.
std::string lastLine() {
    auto log = android_test::logEntries();
    return log.empty() ? std::string() : log.back().text;
}

TEST(PellixLog, LevelsMapToAndroidPriorities) {
    const struct {
        int level;
        int priority;
    } cases[] = {
        {0, ANDROID_LOG_ERROR}, {1, ANDROID_LOG_ERROR}, {2, ANDROID_LOG_WARN},
        {3, ANDROID_LOG_INFO},  {4, ANDROID_LOG_DEBUG}, {5, ANDROID_LOG_VERBOSE},
    };
    for (const auto& c : cases) {
        android_test::clearLog();
        // A threshold of 5 lets all six levels through, so only the mapping is tested.
        err_logcat_cb(5, c.level, "x");
        auto log = android_test::logEntries();
        ASSERT_EQ(log.size(), 1u) << c.level;
        EXPECT_EQ(log[0].priority, c.priority) << c.level;
        EXPECT_EQ(log[0].tag, "PELLIX_DEBUG");
    }
}

TEST(PellixLog, LevelsAboveTheThresholdAreDropped) {
    android_test::clearLog();
    itg_err_msg(1, 2, "a/b.cpp", "f", 1, "dropped");
    err_logcat_cb(1, 2, "dropped");
    itg_err_msg(0, 1, "a/b.cpp", "f", 1, "dropped");
    EXPECT_TRUE(android_test::logEntries().empty());
    itg_err_msg(1, 1, "a/b.cpp", "f", 1, "kept");
    itg_err_msg(1, 0, "a/b.cpp", "f", 1, "kept");
    EXPECT_EQ(android_test::logEntries().size(), 2u);
}

TEST(PellixLog, PrefixNeedsFileAndFunction) {
    android_test::clearLog();
    itg_err_msg(5, 1, "/src/camera/Node.cpp", "Create", 42L, "[QYX_DCC] value %d", 7);
    EXPECT_EQ(lastLine(), "Node.cpp:42 /Create/: [QYX_DCC] value 7");
    itg_err_msg(5, 1, "Plain.cpp", "Init", 3L, "m");
    EXPECT_EQ(lastLine(), "Plain.cpp:3 /Init/: m");
    // The "%d" argument must come out unchanged, which shows that the message is not formatted a
    // second time.
    itg_err_msg(5, 1, nullptr, "Create", 42L, "no file %s", "%d");
    EXPECT_EQ(lastLine(), "no file %d");
    itg_err_msg(5, 1, "Node.cpp", nullptr, 42L, "no function");
    EXPECT_EQ(lastLine(), "no function");
}

TEST(PellixLog, LongMessagesAreCut) {
    android_test::clearLog();
    // Of 2000 characters 1023 remain: the 1024-byte buffer less its terminator.
    std::string longText(2000, 'q');
    itg_err_msg(1, 1, nullptr, nullptr, 0, "%s", longText.c_str());
    EXPECT_EQ(lastLine(), std::string(1023, 'q'));
}

} // namespace
