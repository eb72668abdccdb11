#include "dsp_sdk_test.h"
#include "jqa_debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// Run-time traces keep their arguments and are formatted when read: the text
// read back equals what printf makes of the same call, for every conversion the
// store keeps and for those it formats at once (long strings, '*' widths).
TEST(JqaDebugV2, RuntimeTracesReadBackAsPrintfWouldWriteThem) {
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    char name[32];
    std::strcpy(name, "___kpeRvsLocalHarrisMaxu8");
    int x = 0;
    const std::string longText(100, 'q');
    std::vector<std::string> want;
    // The formats are this test's own literals, handed through to both printers.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-security"
#endif
    auto both = [&](auto... args) {
        char text[4096];
        std::snprintf(text, sizeof text, args...);
        want.push_back(text);
        JQA_debug_runtime(1, "rapvisCornerHarrisQ", 1671, args...);
    };
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    both("%s:src=%p, srcWidth=%d, srcHeight=%d, srcStride=%d, posX=%d, posY=%d, maxX=%p, maxY=%p", name,
         static_cast<void*>(&x), 640, 480, 0, -5, 7, static_cast<void*>(nullptr), static_cast<void*>(name));
    both("%5d|%-4s|%x|%#o|%lu|%lld|%c|%.2f|%e|%%|%zu|%hd", -42, "ab", 255u, 8u, 123456789ul, -9000000000ll, 'z',
         3.14159, 1e-7, size_t(77), 12);
    both("%s and %s", "", longText.c_str());
    both("%*d|%s", 6, 3, "star");
    both("no arguments, 100%% literal");
    // The same formats again (their parse remembered, or parsed anew once
    // more than a few others came between), with other arguments.
    for (int again = 0; again < 2; ++again) {
        both("%s:src=%p, srcWidth=%d, srcHeight=%d, srcStride=%d, posX=%d, posY=%d, maxX=%p, maxY=%p", "again",
             static_cast<void*>(name), -1, again, 7, 8, 9, static_cast<void*>(&x), static_cast<void*>(nullptr));
        both("%*d|%s", 2, again, "twice");
    }
    std::strcpy(name, "overwritten");
    const auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(lines[i].text, want[i]);
        EXPECT_EQ(lines[i].file, "rapvisCornerHarrisQ");
        EXPECT_EQ(lines[i].line, 1671);
        EXPECT_EQ(lines[i].level, 1);
        EXPECT_TRUE(lines[i].viaV2);
    }
}

// The store keeps the newest 65536 lines of either kind, oldest first.
TEST(JqaDebugV2, OnlyTheNewestLinesAreKept) {
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    for (int i = 0; i < 65536 + 10; ++i) {
        if (i % 2)
            JQA_debug_runtime(1, "r.c", i, "n=%d", i);
        else
            JQA_debug("plain", 1, "p.c", i);
    }
    const auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 65536u);
    EXPECT_EQ(lines.front().line, 10);
    EXPECT_EQ(lines.front().text, "plain");
    EXPECT_EQ(lines.back().line, 65545);
    EXPECT_EQ(lines.back().text, "n=65545");
    dsp_sdk_test::clearLog();
}

} // namespace
