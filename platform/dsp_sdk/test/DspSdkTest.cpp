#include "dsp_sdk_test.h"
#include "jqa_debug.h"
#include "jqa_sys.h"
#include "wrap_malloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using dsp_sdk_test::residentKilobytes;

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

TEST(WrapMalloc, BlocksKeepTheirContentsAndAlignmentAcrossSizes) {
    // Small and large blocks, and reallocations across the size where large
    // ones get mappings of their own, in both directions.
    const size_t sizes[] = {1, 100, 128 * 1024 - 1, 128 * 1024, 300 * 1024, 3 << 20};
    for (size_t from : sizes)
        for (size_t to : sizes) {
            SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
            auto* p = static_cast<unsigned char*>(__wrap_malloc(from));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            for (size_t i = 0; i < from; ++i)
                p[i] = static_cast<unsigned char>(i * 7 + 3);
            auto* q = static_cast<unsigned char*>(__wrap_realloc(p, to));
            ASSERT_NE(q, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 16, 0u);
            size_t wrong = 0;
            for (size_t i = 0; i < std::min(from, to); ++i)
                wrong += q[i] != static_cast<unsigned char>(i * 7 + 3);
            EXPECT_EQ(wrong, 0u);
            std::memset(q, 0xA5, to);
            __wrap_free(q);
        }
    for (size_t alignment : {16, 64, 128, 4096, 8192})
        for (size_t size : {size_t(33), size_t(1) << 20}) {
            void* a = __wrap_memalign(alignment, size);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % alignment, 0u) << alignment << " " << size;
            std::memset(a, 1, size);
            __wrap_free(a);
        }
    EXPECT_EQ(__wrap_memalign(48, 16), nullptr) << "not a power of two";
    // A failed reallocation leaves the old block as it was.
    auto* keep = static_cast<unsigned char*>(__wrap_malloc(64));
    ASSERT_NE(keep, nullptr);
    keep[63] = 42;
    dsp_sdk_test::failAllocationsAfter(0);
    EXPECT_EQ(__wrap_realloc(keep, 1 << 20), nullptr);
    dsp_sdk_test::failAllocationsAfter(-1);
    EXPECT_EQ(keep[63], 42);
    __wrap_free(keep);
}

TEST(WrapMalloc, OwnMappedBytesAndLargeBlocksCountTheLiveLargeBlocksByGeneration) {
    const size_t before = dsp_sdk_test::ownMappedBytes(), blocksBefore = dsp_sdk_test::largeBlocks();
    void* small = __wrap_malloc(1000);
    void* large = __wrap_malloc(size_t(1) << 20);
    const int next = dsp_sdk_test::startMappingGeneration();
    ASSERT_GT(next, 0);
    void* aligned = __wrap_memalign(64, size_t(300) << 10);
    void* edge = __wrap_malloc(size_t(128) << 10);
    ASSERT_TRUE(small && large && aligned && edge);
    const bool own = dsp_sdk_test::largeBlocksHaveOwnMappings();
    // Each rounded up to whole pages with its header.
    EXPECT_EQ(dsp_sdk_test::ownMappedBytes(next), own ? (size_t(300) << 10) + 4096 + (size_t(128) << 10) + 4096 : 0u);
    EXPECT_EQ(dsp_sdk_test::ownMappedBytes() - before,
              own ? (size_t(1) << 20) + 4096 + (size_t(300) << 10) + 4096 + (size_t(128) << 10) + 4096 : 0u);
    // The block counts are the same in every build; 1000 bytes are not large.
    EXPECT_EQ(dsp_sdk_test::largeBlocks(next), 2u);
    EXPECT_EQ(dsp_sdk_test::largeBlocks() - blocksBefore, 3u);
    void* grown = __wrap_realloc(large, size_t(2) << 20);
    ASSERT_NE(grown, nullptr);
    // The grown block is a new one, of the generation now current.
    EXPECT_EQ(dsp_sdk_test::ownMappedBytes(next),
              own ? (size_t(300) << 10) + 4096 + (size_t(128) << 10) + 4096 + (size_t(2) << 20) + 4096 : 0u);
    EXPECT_EQ(dsp_sdk_test::largeBlocks(next), 3u);
    // A small block grown past the threshold becomes a large one of this
    // generation; a large one shrunk below it is large no more (whether the
    // C library resized it in place or not).
    small = __wrap_realloc(small, size_t(200) << 10);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(dsp_sdk_test::largeBlocks(next), 4u);
    edge = __wrap_realloc(edge, 4096);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(dsp_sdk_test::largeBlocks(next), 3u);
    EXPECT_EQ(dsp_sdk_test::largeBlocks() - blocksBefore, 3u);
    __wrap_free(grown);
    __wrap_free(aligned);
    __wrap_free(small);
    __wrap_free(edge);
    EXPECT_EQ(dsp_sdk_test::ownMappedBytes(next), 0u);
    EXPECT_EQ(dsp_sdk_test::ownMappedBytes(), before);
    EXPECT_EQ(dsp_sdk_test::largeBlocks(next), 0u);
    EXPECT_EQ(dsp_sdk_test::largeBlocks(), blocksBefore);
}

TEST(WrapMalloc, FreedLargeBlocksGoBackToTheSystem) {
    if (!dsp_sdk_test::largeBlocksHaveOwnMappings())
        GTEST_SKIP() << "the sanitizers' allocator serves every block, and keeps freed ones in quarantine";
    // What a tracker run does: someone frees a large block of the C library
    // (which then serves blocks up to that size from its heap), image-sized
    // blocks come and go between small ones that stay.
    std::free(std::malloc(size_t(8) << 20));
    const long before = residentKilobytes();
    ASSERT_GT(before, 0);
    std::vector<void*> large, small;
    for (int i = 0; i < 64; ++i) {
        void* block = __wrap_malloc(size_t(1) << 20);
        ASSERT_NE(block, nullptr);
        std::memset(block, i, size_t(1) << 20);
        large.push_back(block);
        small.push_back(__wrap_malloc(16 * 1024)); // past the C library's per-thread caches: it sits after the block
    }
    const long held = residentKilobytes();
    EXPECT_GT(held - before, 48 * 1024) << "the blocks were written, so they are resident";
    for (void* block : large)
        __wrap_free(block);
    const long after = residentKilobytes();
    EXPECT_LT(after - before, 16 * 1024) << "64 MB freed, resident memory " << before << " kB before, " << held
                                         << " kB with the blocks, " << after << " kB after";
    for (void* block : small)
        __wrap_free(block);
}

} // namespace
