/*
 * Checks that parseKeyframeDistanceCheckMode turns each of four words, in any mix of case, into
 * its value from 0 to 3 without logging, and that it refuses other text, including null, with one
 * log message and the output left unchanged.
 */
#include "SLAM/Config.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using AR::Common::Testing::LogCapture;
using Mode = SLAM::KEYFRAME_DISTANCE_CHECK_MODE;

TEST(KeyframeDistanceCheckMode, WordsInAnyCaseGiveTheirValues) {
    struct Case {
        const char* text;
        int value;
    } const cases[] = {
        {"All", 0},        {"all", 0},        {"ALL", 0},        {"LastOnly", 1}, {"lastonly", 1},
        {"OnlineOnly", 2}, {"ONLINEONLY", 2}, {"GroupOnly", 3},  {"groupONLY", 3},
    };
    for (const Case& c : cases) {
        // 200 matches none of the expected values, so the check fails if the parser returns true
        // without writing the mode.
        Mode mode = static_cast<Mode>(200);
        LogCapture log;
        EXPECT_TRUE(SLAM::parseKeyframeDistanceCheckMode(c.text, mode)) << c.text;
        EXPECT_EQ(static_cast<int>(mode), c.value) << c.text;
        EXPECT_TRUE(log.lines().empty()) << c.text;
    }
}

TEST(KeyframeDistanceCheckMode, OtherTextIsRefusedAndLogged) {
    // Prefixes, surrounding blanks and the numeric value are refused too: the whole word has to
    // match.
    const char* const texts[] = {"", "Last", "LastOnlyX", " All", "All ", "Online Only", "2", nullptr};
    for (const char* text : texts) {
        Mode mode = Mode::GroupOnly;
        LogCapture log;
        EXPECT_FALSE(SLAM::parseKeyframeDistanceCheckMode(text, mode)) << (text ? text : "null");
        EXPECT_EQ(mode, Mode::GroupOnly) << (text ? text : "null");
        EXPECT_EQ(log.count("unknown keyframe distance mode"), 1u) << (text ? text : "null");
    }
}

} // namespace
