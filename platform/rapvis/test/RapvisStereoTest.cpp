/*
 * Tests affine patch sampling and a 16 x 16 sum of absolute differences. The sampling tests use a
 * linear grey ramp, whose value at a fractional position is known in closed form, so the output
 * can be compared with ramp() at the mapped coordinates. Positions just inside and just outside
 * the image then show where sampling is refused. The difference sum is compared with a direct loop
 * over random bytes.
 */
#include "rapvis_stereo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr uint32_t W = 40, H = 30, STRIDE = 48;

// A plane of grey levels: bilinear sampling reproduces it exactly.
std::vector<uint8_t> rampImage() {
    // The eight padding bytes per row hold 7, below the ramp's minimum of 10. The ramp peaks at 10
    // + 3 * 39 + 2 * 29 = 185, so no value wraps in a uint8_t.
    std::vector<uint8_t> px(STRIDE * H, 7);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) px[y * STRIDE + x] = uint8_t(10 + 3 * x + 2 * y);
    return px;
}
float ramp(float x, float y) { return 10.0f + 3.0f * x + 2.0f * y; }

} // namespace

TEST(RvsTransformAffine, SamplesThePlaneThroughTheAffineMap) {
    const auto img = rampImage();
    struct Case {
        float cx, cy, a[4];
    } cases[] = {
        {20.0f, 15.0f, {1.0f, 0.0f, 0.0f, 1.0f}},        // plain copy
        {20.3f, 14.6f, {0.9f, -0.2f, 0.15f, 1.1f}},       // sub-pixel centre, shear
        {18.0f, 16.0f, {0.70710678f, -0.70710678f, 0.70710678f, 0.70710678f}}, // 45 degrees
    };
    for (const Case& c : cases) {
        uint8_t dst[10 * 12];
        ASSERT_EQ(rvsTransformAffineu8_v2(img.data(), W, H, STRIDE, c.cx, c.cy, c.a, dst, 10, 12, 10), 0);
        for (int j = 0; j < 12; ++j)
            for (int i = 0; i < 10; ++i) {
                // Offsets are taken from pixel (5, 6), half the 10 x 12 patch size, which is the
                // pixel that lands on the given centre.
                const float u = float(i - 5), v = float(j - 6);
                const float want = ramp(c.cx + c.a[0] * u + c.a[1] * v, c.cy + c.a[2] * u + c.a[3] * v);
                EXPECT_NEAR(dst[j * 10 + i], want, 0.51f) << i << "," << j;
            }
    }
}

TEST(RvsTransformAffine, RefusesSamplesOutsideAndLeavesTheDestination) {
    const auto img = rampImage();
    const float id[4] = {1, 0, 0, 1};
    // A 8x8 patch reaches -4..+3 around its centre; x must stay below W - 1.
    struct Case {
        float cx, cy;
        // With centre x = 3.9 the patch starts at -0.1. At W - 4.01 it ends at 38.99, and at W - 4
        // it ends at 39, where bilinear sampling would need column 40. NAN must be refused too.
        bool ok;
    } cases[] = {{4.0f, 4.0f, true}, {3.9f, 4.0f, false}, {W - 4.01f, 10.0f, true}, {W - 4.0f, 10.0f, false},
                 {10.0f, H - 4.0f, false}, {NAN, 10.0f, false}};
    for (const Case& c : cases) {
        uint8_t dst[64];
        // The marker lies outside the ramp's 10 to 185, so a partly written patch cannot pass for
        // an untouched one.
        for (auto& d : dst) d = 0xEE;
        const int32_t rc = rvsTransformAffineu8_v2(img.data(), W, H, STRIDE, c.cx, c.cy, id, dst, 8, 8, 8);
        EXPECT_EQ(rc == 0, c.ok) << c.cx << "," << c.cy;
        if (!c.ok) {
            for (uint8_t d : dst) EXPECT_EQ(d, 0xEE);
        }
    }
    uint8_t dst[64];
    EXPECT_NE(rvsTransformAffineu8_v2(nullptr, W, H, STRIDE, 10, 10, id, dst, 8, 8, 8), 0);
    // A stride shorter than the width would make rows overlap.
    EXPECT_NE(rvsTransformAffineu8_v2(img.data(), W, H, W - 1, 10, 10, id, dst, 8, 8, 8), 0);
}

TEST(Sad16x16, SumsWithBothStrides) {
    std::mt19937 rng(3);
    std::vector<uint8_t> block(256), image(40 * 20);
    for (auto& b : block) b = uint8_t(rng());
    for (auto& p : image) p = uint8_t(rng());
    uint32_t want = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) want += uint32_t(std::abs(int(block[r * 16 + c]) - int(image[(r + 2) * 40 + c + 3])));
    // The block is packed at 16 bytes per row, while the image advances by 40 from row 2, column
    // 3, so swapped strides would change the sum.
    EXPECT_EQ(sad_16x16(block.data(), image.data() + 2 * 40 + 3, 40), want);
    std::vector<uint8_t> zeros(256, 0), full(256, 255);
    // The largest possible total is 256 * 255 = 65280.
    EXPECT_EQ(sad_16x16(zeros.data(), full.data(), 16), 256u * 255u);
    EXPECT_EQ(sad_16x16(full.data(), full.data(), 16), 0u);
}
