// With the SDK's formatted entries linked, the kernel library logs through them.
#include "KPE/kpeProfiling.h"
#include "KPE/kpeRvs.h"

#include "dsp_sdk_test.h"
#include "jqa_debug.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(KpeLogV2, HarrisUsesTheRuntimeEntryAtLevelOne) {
    // Comparing the address tests whether the entry was linked at all.
    ASSERT_NE(&JQA_debug_runtime, nullptr);
    dsp_sdk_test::setEcho(false);
    // Lines logged earlier would upset the exact count below, so the log is emptied just before
    // the call.
    dsp_sdk_test::clearLog();
    std::vector<uint8_t> image(20 * 20, 0);
    int x = 0, y = 0, s = 0;
    kpeRvsLocalHarrisMaxu8(image.data(), 20, 20, 0, 10, 10, &x, &y, &s);
    auto lines = dsp_sdk_test::logLines();
    // Stops the test on a wrong count, since lines[0] is read further down.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
        EXPECT_TRUE(l.viaV2);
        EXPECT_EQ(l.level, 1);
        EXPECT_EQ(l.file, "rapvisCornerHarrisQ");
    }
    EXPECT_NE(lines[0].text.find("srcWidth=20, srcHeight=20, srcStride=0, posX=10, posY=10"), std::string::npos);
}

TEST(KpeLogV2, KernelLinesUseTheFormattedEntry) {
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    // A null buffer of size 0 must still log its one line, with both numbers zero.
    dumpLog(nullptr, 0);
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].viaV2);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].line, 1007);
    EXPECT_EQ(lines[0].text, "dump:size 0 curr 0\n");
}

} // namespace
