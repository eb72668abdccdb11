#include "dsp_sdk_test.h"
#include "jqa_debug.h"
#include "jqa_sys.h"
#include "wrap_malloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

TEST(JqaDebug, PlainPathKeepsLinesAndV2IsAbsent) {
    EXPECT_EQ(&JQA_debug_v2, nullptr) << "this program does not link the v2 object";
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    JQA_debug("hello", 2, "f.c", 40);
    dsp_sdk_test::setMinLevel(3);
    JQA_debug("dropped", 2, "f.c", 41);
    dsp_sdk_test::setMinLevel(0);
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "hello");
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].file, "f.c");
    EXPECT_EQ(lines[0].line, 40);
    EXPECT_FALSE(lines[0].viaV2);
    EXPECT_EQ(JQA_get_dsp_domain(), 0);
}

TEST(JqaDebug, KeepsTheNewestLinesAndEchoesFromHighUp) {
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::clearLog();
    const int kept = 65536;
    for (int i = 0; i < kept + 10; ++i)
        JQA_debug(std::to_string(i).c_str(), JQA_LEVEL_MEDIUM, "f.c", i);
    auto lines = dsp_sdk_test::logLines();
    ASSERT_EQ(lines.size(), size_t(kept));
    EXPECT_EQ(lines.front().text, "10");
    EXPECT_EQ(lines.back().text, std::to_string(kept + 9));

    dsp_sdk_test::clearLog();
    dsp_sdk_test::setEcho(true);
    testing::internal::CaptureStderr();
    JQA_debug("trace ", JQA_LEVEL_MEDIUM, "f.c", 1);
    JQA_debug("runtime trace ", JQA_LEVEL_RUNTIME | JQA_LEVEL_MEDIUM, "f.c", 1);
    JQA_debug("high ", JQA_LEVEL_HIGH, "f.c", 2);
    JQA_debug("error", JQA_LEVEL_ERROR, "f.c", 3);
    const std::string echoed = testing::internal::GetCapturedStderr();
    dsp_sdk_test::setEcho(false);
    EXPECT_EQ(echoed, "high error");
    EXPECT_EQ(dsp_sdk_test::logLines().size(), 4u);
}

TEST(WrapMalloc, ForwardsAndFailsOnRequest) {
    void* p = __wrap_malloc(10);
    ASSERT_NE(p, nullptr);
    p = __wrap_realloc(p, 100);
    ASSERT_NE(p, nullptr);
    __wrap_free(p);
    void* a = __wrap_memalign(128, 33);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 128, 0u);
    __wrap_free(a);

    dsp_sdk_test::failAllocationsAfter(1);
    void* ok = __wrap_malloc(8);
    EXPECT_NE(ok, nullptr);
    EXPECT_EQ(__wrap_malloc(8), nullptr);
    EXPECT_EQ(__wrap_memalign(16, 8), nullptr);
    dsp_sdk_test::failAllocationsAfter(-1);
    void* again = __wrap_malloc(8);
    EXPECT_NE(again, nullptr);
    __wrap_free(ok);
    __wrap_free(again);
    __wrap_free(nullptr);
}

} // namespace
