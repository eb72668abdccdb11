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

} // namespace
