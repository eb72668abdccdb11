// Argument checks whose sums of position and extent must not wrap around
// 32 bits: a position or count near the top of the range is refused, never
// read or written through.
#include "rapvis_cv.h"
#include "rapvis_patch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t kW = 40, kH = 30;

// One shared constant image without row padding, so the stride equals kW and expected sums are
// simple multiples of 90.
const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> px(size_t(kW) * kH, 90);
    return px;
}

// Both entries get the same positions. The tables are sized for the larger one, 19 x 19 entries,
// which also covers the 13 x 13 of the smaller.
TEST(RvsBounds, AreaIntegralsRefuseAreasPastTheImageHowEverFar) {
    std::vector<int32_t> s(19 * 19, -1), q(19 * 19, -1);
    // rc18 and rc12 are the codes expected from the 18 x 18 and the 12 x 12 entry.
    const struct {
        uint32_t x, y;
        int32_t rc18, rc12;
    } cases[] = {
        {0, 0, 0, 0},
        {kW - 18, kH - 18, 0, 0},
        {kW - 12, kH - 12, RVS_ERR_ARGS, 0},
        {kW - 17, 0, RVS_ERR_ARGS, 0},
        {kW - 11, 0, RVS_ERR_ARGS, RVS_ERR_ARGS},
        {UINT32_MAX - 5, 0, RVS_ERR_ARGS, RVS_ERR_ARGS}, // x + 18 wraps to 12
        {0, UINT32_MAX - 10, RVS_ERR_ARGS, RVS_ERR_ARGS},
        {UINT32_MAX, UINT32_MAX, RVS_ERR_ARGS, RVS_ERR_ARGS},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rvsIntegratePatch18x18u8_v2(image().data(), kW, kH, kW, c.x, c.y, s.data(), q.data()), c.rc18)
            << c.x << "," << c.y;
        EXPECT_EQ(rvsIntegratePatch12x12u8_v2(image().data(), kW, kH, kW, c.x, c.y, s.data(), q.data()), c.rc12)
            << c.x << "," << c.y;
    }
    // An image smaller than the area.
    EXPECT_EQ(rvsIntegratePatch18x18u8_v2(image().data(), 17, kH, kW, 0, 0, s.data(), q.data()), RVS_ERR_ARGS);
    // Eleven rows are one too few for the 12 x 12 area even at the origin.
    EXPECT_EQ(rvsIntegratePatch12x12u8_v2(image().data(), kW, 11, kW, 0, 0, s.data(), q.data()), RVS_ERR_ARGS);
}

// Windows reach 3 columns past their position. From x = 10 the last of 27 sits at 36 and ends at
// column 39, the last one of the image; a count of 28 is refused. For UINT32_MAX - 12 the sum 10 +
// count + 3 would wrap to 0.
TEST(RvsBounds, RowOfDotProductsRefusesACountThatRunsPastTheStride) {
    const std::vector<uint8_t> patch(64, 1);
    std::vector<int32_t> out(4, -1);
    const struct {
        uint32_t count;
        int32_t rc;
    } cases[] = {{1, 0}, {4, 0}, {kW - 10 - 3, 0}, {kW - 10 - 2, RVS_ERR_ARGS}, {UINT32_MAX, RVS_ERR_ARGS},
                 {UINT32_MAX - 12, RVS_ERR_ARGS}};
    for (const auto& c : cases) {
        // Accepted counts get exactly that many entries; refused ones need no room, as nothing may
        // be written.
        std::vector<int32_t> big(c.rc == 0 ? c.count : 1, -1);
        EXPECT_EQ(rvsDotProduct8x8u8(patch.data(), image().data(), kW, kH, 10, 10, c.count, big.data()), c.rc)
            << c.count;
        if (c.rc == 0) {
            // A patch of ones over a constant 90 gives 64 * 90, and checking the last entry shows
            // that the whole row was filled.
            EXPECT_EQ(big.back(), 64 * 90);
        }
    }
}

// A border of 20 already uses up the width of 40. Doubling 0x80000000 or 0x80000001 in 32 bits
// gives 0 or 2, so these borders would look tiny if the sum wrapped.
TEST(RvsBounds, FastBorderBeyondHalfTheRangeFindsNothing) {
    std::vector<uint32_t> xy(2 * 16, 0);
    std::vector<int32_t> scores(16, 0);
    // Mask rows take whole bytes, here 5 for 40 pixels; zero bits exclude nothing.
    std::vector<uint8_t> mask(((kW + 7) / 8) * kH, 0);
    for (const uint32_t border : {kW / 2, 0x80000000u, 0x80000001u, UINT32_MAX}) {
        uint32_t n = 7;
        EXPECT_EQ(rvsCornerFast10Scoreu8(image().data(), kW, kH, kW, 10, border, xy.data(), scores.data(), 16, &n, 1,
                                         nullptr),
                  0)
            << border;
        EXPECT_EQ(n, 0u);
        // Set again to a nonzero value so that a count left unwritten would show.
        n = 7;
        EXPECT_EQ(rvsCornerFast9InMaskScoreu8_v2(image().data(), kW, kH, kW, 10, border, xy.data(), scores.data(), 16,
                                                 &n, mask.data(), kW, kH, 1, nullptr),
                  0)
            << border;
        EXPECT_EQ(n, 0u);
    }
}

} // namespace
