/*
 * Checks a Harris corner detector and its sub-pixel variant on synthetic grey images. A slow
 * reference computes the measure at each pixel from its definition and picks strict local maxima,
 * and the detector must return the same corners in the same order. A noisy checkerboard then tests
 * position, raster order, the output limit and argument checks, while a single corner at a known
 * fractional position tests that refinement moves the integer result closer to the truth.
 */
#include "rapvis_harris.h"
#include "rapvis_cv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Rows are stored without padding, so the stride passed to the detector equals w. at() does no
// bounds check; callers keep their coordinates inside.
struct Gray {
    int w, h;
    std::vector<uint8_t> px;
    uint8_t at(int x, int y) const { return px[size_t(y) * size_t(w) + size_t(x)]; }
};

// The documented measure, written from its definition: the 5 x 5 weights
// applied at once, one floor division by 256.
int64_t referenceR(const Gray& im, int x, int y) {
    static const int wt[5] = {1, 4, 6, 4, 1};
    int64_t s[3] = {0, 0, 0};
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) {
            const int u = x + i, v = y + j;
            // The shift rounds down, so the order of subtraction matters: a difference of 3 gives
            // 1, but -3 gives -2, and the squares differ.
            const int gx = (int(im.at(u - 1, v)) - int(im.at(u + 1, v))) >> 1;
            const int gy = (int(im.at(u, v - 1)) - int(im.at(u, v + 1))) >> 1;
            const int64_t k = wt[i + 2] * wt[j + 2];
            s[0] += k * gx * gx;
            s[1] += k * gx * gy;
            s[2] += k * gy * gy;
        }
    // Plain division truncates towards zero, so negative sums need the second branch: -1 becomes
    // -((1 + 255) / 256) = -1, not 0. Only the mixed term s[1] can be negative.
    for (int64_t& v : s) v = v >= 0 ? v / 256 : -((-v + 255) / 256);
    const int64_t t = s[0] + s[2];
    return s[0] * s[2] - s[1] * s[1] - ((t * t) >> 4);
}

std::vector<std::pair<int, int>> referenceCorners(const Gray& im, int border, int64_t threshold) {
    std::vector<std::pair<int, int>> out;
    // A margin of 4 covers the 3-pixel reach of referenceR plus 1 for the neighbours compared
    // below.
    const int b = std::max(border, 4);
    for (int y = b; y < im.h - b; ++y)
        for (int x = b; x < im.w - b; ++x) {
            const int64_t c = referenceR(im, x, y);
            // The threshold itself passes, but a tie with any of the eight neighbours rejects the
            // pixel, so two equal adjacent maxima yield no corner.
            bool peak = c >= threshold;
            for (int dy = -1; dy <= 1 && peak; ++dy)
                for (int dx = -1; dx <= 1 && peak; ++dx)
                    if (dx || dy)
                        peak = c > referenceR(im, x + dx, y + dy);
            if (peak)
                out.emplace_back(x, y);
        }
    return out;
}

Gray blobs(int w, int h, unsigned seed) {
    Gray im{w, h, std::vector<uint8_t>(size_t(w) * size_t(h))};
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.px[size_t(y) * size_t(w) + size_t(x)] =
                uint8_t(128 + 50 * std::sin(x * 0.45) * std::cos(y * 0.38) + int(rng() % 21) - 10);
    return im;
}

TEST(RapvisHarris, MatchesTheDocumentedMeasure) {
    const Gray im = blobs(64, 48, 1);
    // Border 0 lies below the reference's minimum of 4 and checks that the detector applies the
    // same minimum.
    for (int border : {0, 6, 12}) {
        const auto ref = referenceCorners(im, border, 500);
        ASSERT_FALSE(ref.empty());
        std::vector<uint32_t> xy(2 * 4096);
        uint32_t n = 0;
        ASSERT_EQ(rvsCornerHarrisu8(im.px.data(), 64, 48, 64, uint32_t(border), xy.data(), 4096, &n, 500), 0);
        ASSERT_EQ(n, ref.size()) << border;
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(int(xy[2 * i]), ref[i].first);
            EXPECT_EQ(int(xy[2 * i + 1]), ref[i].second);
        }
    }
}

TEST(RapvisHarris, CheckerboardCornersCountLimitAndArguments) {
    // 10-pixel squares: inner corners at multiples of 10; a little noise
    // breaks the exact ties of a perfect pattern.
    Gray im{80, 60, std::vector<uint8_t>(80 * 60)};
    std::mt19937 rng(4);
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 80; ++x)
            im.px[size_t(y) * 80 + size_t(x)] = uint8_t((((x / 10 + y / 10) & 1) ? 220 : 30) + int(rng() % 5));
    std::vector<uint32_t> xy(2 * 4096);
    uint32_t n = 0;
    ASSERT_EQ(rvsCornerHarrisu8(im.px.data(), 80, 60, 80, 5, xy.data(), 4096, &n, 1000), 0);
    ASSERT_GT(n, 0u);
    for (uint32_t i = 0; i < n; ++i) {
        const int x = int(xy[2 * i]), y = int(xy[2 * i + 1]);
        // 10 * ((x + 5) / 10) is the nearest multiple of 10: 19 maps to 20 and passes, while 23
        // also maps to 20 and fails.
        EXPECT_LE(std::abs(x - 10 * ((x + 5) / 10)), 1) << x;
        EXPECT_LE(std::abs(y - 10 * ((y + 5) / 10)), 1) << y;
        if (i > 0) { // raster order
            // The previous corner's y is at 2 * i - 1 and its x at 2 * i - 2.
            EXPECT_TRUE(y > int(xy[2 * i - 1]) || (y == int(xy[2 * i - 1]) && x > int(xy[2 * i - 2])));
        }
    }
    uint32_t few = 0;
    // Running out of room is not an error: the call succeeds and the count stops at the capacity
    // of 3.
    ASSERT_EQ(rvsCornerHarrisu8(im.px.data(), 80, 60, 80, 5, xy.data(), 3, &few, 1000), 0);
    EXPECT_EQ(few, 3u);
    EXPECT_EQ(rvsCornerHarrisu8(nullptr, 80, 60, 80, 5, xy.data(), 3, &few, 1000), RVS_ERR_ARGS);
    EXPECT_EQ(rvsCornerHarrisu8(im.px.data(), 80, 60, 79, 5, xy.data(), 3, &few, 1000), RVS_ERR_ARGS);
    // A border of 40 on both sides uses up the whole width of 80, which is a valid call with no
    // corners.
    EXPECT_EQ(rvsCornerHarrisu8(im.px.data(), 80, 60, 80, 40, xy.data(), 3, &few, 1000), 0);
    EXPECT_EQ(few, 0u);
}

TEST(RapvisHarris, AdaptiveRefinesToTheSubPixelCorner) {
    // One corner of a supersampled quadrant pattern at (30.3, 22.7).
    const double cx = 30.3, cy = 22.7;
    Gray im{60, 45, std::vector<uint8_t>(60 * 45)};
    for (int y = 0; y < 45; ++y)
        for (int x = 0; x < 60; ++x) {
            double sum = 0;
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 8; ++i) {
                    // Spreads 8 x 8 samples around the pixel centre, from -0.4375 to +0.4375, so
                    // integer coordinates are pixel centres and cx, cy use the same scale as the
                    // results.
                    const double u = x + (i + 0.5) / 8 - 0.5, v = y + (j + 0.5) / 8 - 0.5;
                    // True when exactly one comparison holds, which makes two diagonally opposite
                    // quadrants bright and the other two dark.
                    sum += ((u < cx) != (v < cy)) ? 200 : 40;
                }
            im.px[size_t(y) * 60 + size_t(x)] = uint8_t(sum / 64);
        }
    std::vector<float> xy(2 * 16);
    std::vector<uint32_t> ixy(2 * 16);
    uint32_t n = 0, m = 0;
    ASSERT_EQ(rvsCornerHarrisAdaptiveu8(im.px.data(), 60, 45, 60, 4, xy.data(), 16, &n, 1000), 0);
    ASSERT_EQ(rvsCornerHarrisu8(im.px.data(), 60, 45, 60, 4, ixy.data(), 16, &m, 1000), 0);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(m, 1u);
    EXPECT_LE(std::fabs(xy[0] - float(ixy[0])), 0.5f);
    // Refinement must not end further from the true corner than the integer position; the 1e-3
    // leaves room for float rounding.
    EXPECT_LT(std::fabs(xy[0] - float(cx)), std::fabs(float(ixy[0]) - float(cx)) + 1e-3f);
    EXPECT_LT(std::fabs(xy[1] - float(cy)), std::fabs(float(ixy[1]) - float(cy)) + 1e-3f);
    EXPECT_NEAR(xy[0], cx, 0.35);
    EXPECT_NEAR(xy[1], cy, 0.35);
}

} // namespace
