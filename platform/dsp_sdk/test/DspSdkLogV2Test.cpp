#include "dsp_sdk_test.h"
#include "jqa_debug.h"

#include <gtest/gtest.h>

namespace {

TEST(JqaDebugV2, LinkedObjectProvidesTheFormattedPath) {
    ASSERT_NE(&JQA_debug_v2, nullptr);
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    JQA_debug_v2(2, "g.c", 7, "%s=%d", "x", 5);
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "x=5");
    EXPECT_TRUE(lines[0].viaV2);
}

TEST(JqaDebugV2, RuntimeEntryComesWithTheLinkedObject) {
    ASSERT_NE(&JQA_debug_runtime, nullptr);
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    JQA_debug_runtime(1, "h.c", 9, "%d-%s", 3, "y");
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "3-y");
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].line, 9);
    EXPECT_TRUE(lines[0].viaV2);
}

} // namespace
