#include "rapvis_cv.h"
#include "rapvis_warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

int32_t fx16(double v) { return int32_t(std::lround(v * 65536.0)); }

// A 30 x 21 image with rows 37 bytes apart: p(x, y) = 5x + 3y, a plane, so
// bilinear sampling is exact up to the 8-bit weights.
struct Plane {
    static constexpr int W = 30, H = 21, S = 37;
    std::vector<uint8_t> px = std::vector<uint8_t>(S * H, 0xEE);
    Plane() {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) px[y * S + x] = uint8_t(5 * x + 3 * y);
    }
};

TEST(RvsTransformAffine8x8, SamplesAWholeLevelThroughItsStride) {
    const Plane p;
    // Centre (12.25, 9.5), matrix rotating by about 30 degrees and scaling by 1.2.
    const double m[4] = {1.039, -0.6, 0.6, 1.039};
    const int32_t ref[2] = {fx16(12.25), fx16(9.5)};
    const int32_t mat[4] = {fx16(m[0]), fx16(m[1]), fx16(m[2]), fx16(m[3])};
    uint8_t out[64];
    ASSERT_EQ(rvsTransformAffine8x8u8(p.px.data(), Plane::W, Plane::H, Plane::S, ref, mat, out), 0);
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            const double x = 12.25 + m[0] * (u - 4) + m[1] * (v - 4), y = 9.5 + m[2] * (u - 4) + m[3] * (v - 4);
            // The plane's value, truncated by the fixed-point weights (within two grey levels).
            EXPECT_NEAR(out[v * 8 + u], 5 * x + 3 * y, 2.0) << u << "," << v;
        }
}

TEST(RvsTransformAffine8x8, CornerRuleUsesTheSourceSize) {
    const Plane p;
    const int32_t mat[4] = {fx16(1), 0, 0, fx16(1)};
    uint8_t out[64];
    struct Case {
        double cx, cy;
        int32_t result;
    };
    // Corners at c - 4 and c + 3; the integer part must stay within 0 .. size - 2.
    const Case cases[] = {{4, 4, 0}, {3.99, 4, RVS_ERR_ARGS}, {Plane::W - 5 + 0.99, 4, 0}, {Plane::W - 4, 4, RVS_ERR_ARGS},
                          {4, Plane::H - 4, RVS_ERR_ARGS}, {4, Plane::H - 5, 0}};
    for (const Case& c : cases) {
        const int32_t ref[2] = {fx16(c.cx), fx16(c.cy)};
        EXPECT_EQ(rvsTransformAffine8x8u8(p.px.data(), Plane::W, Plane::H, Plane::S, ref, mat, out), c.result)
            << c.cx << "," << c.cy;
    }
    const int32_t ref[2] = {fx16(10), fx16(10)};
    EXPECT_EQ(rvsTransformAffine8x8u8(nullptr, Plane::W, Plane::H, Plane::S, ref, mat, out), RVS_ERR_ARGS);
    EXPECT_EQ(rvsTransformAffine8x8u8(p.px.data(), Plane::W, Plane::H, Plane::W - 1, ref, mat, out), RVS_ERR_ARGS);
}

} // namespace
