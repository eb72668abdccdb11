/*
 * Compares image-patch kernels with slow, direct versions of the same arithmetic: line and patch
 * integrals, 8 x 8 dot products, a bilateral filter and a Gaussian filter. Seeded random pixels go
 * to the kernel and to a plain loop in the test, and the results must match exactly, or within
 * rounding for the bilateral filter. Further calls place regions at the last position that fits
 * and one step beyond it, where an argument error is expected.
 */
#include "rapvis_patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// std::mt19937 yields the same sequence for a given seed on every platform, so a failure can be
// reproduced.
std::vector<uint8_t> randomPixels(size_t n, unsigned seed) {
    std::vector<uint8_t> px(n);
    std::mt19937 rng(seed);
    for (auto& p : px) p = static_cast<uint8_t>(rng() & 255);
    return px;
}

// Brute-force sum (and squares) of columns [x0, x1) and rows [y0, y1).
uint64_t boxSum(const std::vector<uint8_t>& px, int stride, int x0, int y0, int x1, int y1, bool squared) {
    // The 64-bit total leaves ample room for squares. An empty range returns 0, which supplies the
    // expected zero row and column at the start of each integral table.
    uint64_t s = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint64_t v = px[size_t(y) * stride + x];
            s += squared ? v * v : v;
        }
    return s;
}

} // namespace

TEST(RvsIntegrateImageLine64, SumAndSquares) {
    const auto px = randomPixels(64, 4);
    uint16_t sum = 0;
    uint32_t sq = 0;
    ASSERT_EQ(rvsIntegrateImageLine64u8(px.data(), &sum, &sq), 0);
    EXPECT_EQ(sum, boxSum(px, 64, 0, 0, 64, 1, false));
    EXPECT_EQ(sq, boxSum(px, 64, 0, 0, 64, 1, true));
    // White pixels give the largest totals: 64 * 255 = 16320 fits the 16-bit sum, while 64 * 255 *
    // 255 = 4161600 needs the 32-bit one.
    const std::vector<uint8_t> white(64, 255);
    ASSERT_EQ(rvsIntegrateImageLine64u8(white.data(), &sum, &sq), 0);
    EXPECT_EQ(sum, 64 * 255);
    EXPECT_EQ(sq, 64u * 255 * 255);
    EXPECT_EQ(rvsIntegrateImageLine64u8(nullptr, &sum, &sq), RVS_ERR_ARGS);
}

TEST(RvsIntegratePatch, TablesAgainstBruteForce) {
    const int w = 40, h = 30, stride = 48;
    const auto px = randomPixels(size_t(stride) * h, 5);
    // A 12 x 12 patch needs 13 x 13 entries, since entry (r, c) covers the r rows above and the c
    // columns to the left of it.
    std::vector<int32_t> s(13 * 13, -1), q(13 * 13, -1);
    // The patch ends at 28 + 12 = 40 and 18 + 12 = 30, exactly the width and height, so this is
    // the last position that fits.
    ASSERT_EQ(rvsIntegratePatch12x12u8_v2(px.data(), w, h, stride, 28, 18, s.data(), q.data()), 0);
    for (int r = 0; r < 13; ++r)
        for (int c = 0; c < 13; ++c) {
            EXPECT_EQ(uint64_t(s[size_t(r * 13 + c)]), boxSum(px, stride, 28, 18, 28 + c, 18 + r, false));
            EXPECT_EQ(uint64_t(q[size_t(r * 13 + c)]), boxSum(px, stride, 28, 18, 28 + c, 18 + r, true));
        }
    // Column 29 would end at 41. The stride of 48 has bytes there, but the limit is the image
    // width.
    EXPECT_EQ(rvsIntegratePatch12x12u8_v2(px.data(), w, h, stride, 29, 18, s.data(), q.data()), RVS_ERR_ARGS);

    // General form: a 7 x 5 region into 9-wide tables, rows 12 entries (48 bytes) apart.
    const int rw = 7, rh = 5, tw = 9, ts = 12;
    // Table rows are 12 entries apart and 9 are used; the value 77 marks the rest so that stray
    // writes can be seen.
    std::vector<uint32_t> gs(size_t(ts) * (rh + 1), 77), gq(size_t(ts) * (rh + 1), 77);
    const uint8_t* origin = px.data() + 3 * stride + 2;
    ASSERT_EQ(rvsIntegratePatchu8_v3(origin, stride, rw, rh, tw, gs.data(), gq.data(), ts * 4), 0);
    for (int r = 0; r <= rh; ++r)
        for (int c = 0; c < tw; ++c) {
            // Columns beyond the region repeat its full row sum: with rw = 7, entries 7 and 8 both
            // cover seven columns.
            const int cc = c < rw ? c : rw;
            EXPECT_EQ(gs[size_t(r * ts + c)], boxSum(px, stride, 2, 3, 2 + cc, 3 + r, false)) << r << "," << c;
            EXPECT_EQ(gq[size_t(r * ts + c)], boxSum(px, stride, 2, 3, 2 + cc, 3 + r, true));
        }
    EXPECT_EQ(gs[size_t(tw)], 77u); // padding between rows is untouched
    // A table width of 7 is refused because seven columns need eight entries, counting the leading
    // zero.
    EXPECT_EQ(rvsIntegratePatchu8_v3(origin, stride, rw, rh, rw, gs.data(), gq.data(), ts * 4), RVS_ERR_ARGS);
}

TEST(RvsDotProduct11x12, ProductsOfEveryWindow) {
    const int stride = 32, h = 24;
    const auto px = randomPixels(size_t(stride) * h, 6);
    const auto patch = randomPixels(64, 7);
    // One product sum per window, 11 rows of 12. The largest possible value, 64 * 255 * 255 =
    // 4161600, fits an int32_t.
    std::vector<int32_t> out(132, -1);
    ASSERT_EQ(rvsDotProduct11x12u8(patch.data(), px.data(), stride, h, 5, 6, out.data()), 0);
    for (int row = 0; row < 11; ++row)
        for (int col = 0; col < 12; ++col) {
            int64_t d = 0;
            // Each window starts four pixels left of and above its centre. For centre (5, 6) the
            // first begins at x = 1, y = 2, and each output step moves it by one pixel.
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    d += int64_t(patch[size_t(r * 8 + c)]) * px[size_t((6 + row - 4 + r) * stride + 5 + col - 4 + c)];
            EXPECT_EQ(out[size_t(12 * row + col)], d);
        }
    // The last window must end inside the stride and the height.
    EXPECT_EQ(rvsDotProduct11x12u8(patch.data(), px.data(), stride, h, 17, 6, out.data()), 0);
    // At x = 17 the last window ends at 17 + 11 - 4 + 8 = 32, the stride; x = 18 passes it.
    // Likewise y = 11 would end at row 25 of 24, and x = 3 would start at column -1.
    EXPECT_EQ(rvsDotProduct11x12u8(patch.data(), px.data(), stride, h, 18, 6, out.data()), RVS_ERR_ARGS);
    EXPECT_EQ(rvsDotProduct11x12u8(patch.data(), px.data(), stride, h, 5, 11, out.data()), RVS_ERR_ARGS);
    EXPECT_EQ(rvsDotProduct11x12u8(patch.data(), px.data(), stride, h, 3, 6, out.data()), RVS_ERR_ARGS);
}

TEST(RvsBilateralFilter5x5, SmoothsNoiseKeepsEdgesWritesEveryPixel) {
    const int w = 20, h = 12;
    std::vector<uint8_t> src(size_t(w) * h), dst(size_t(w) * h, 0);
    std::mt19937 rng(8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) src[size_t(y * w + x)] = static_cast<uint8_t>((x < 10 ? 50 : 150) + int(rng() % 5) - 2);
    // With a range sigma of 5, a pixel across the edge differs by at least 96 and weighs at most
    // exp(-96 * 96 / 50), practically nothing. Noise of up to 2 levels keeps nearly full weight
    // and is averaged out.
    ASSERT_EQ(rvsBilateralFilter5x5u8_v2(src.data(), w, h, w, dst.data(), w, 5.0f, 1.0f), 0);
    double noiseIn = 0, noiseOut = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int level = x < 10 ? 50 : 150;
            EXPECT_NEAR(dst[size_t(y * w + x)], level, 2) << x << "," << y; // the edge stays sharp
            noiseIn += std::abs(src[size_t(y * w + x)] - level);
            noiseOut += std::abs(dst[size_t(y * w + x)] - level);
        }
    EXPECT_LT(noiseOut, 0.7 * noiseIn);

    // Equal inputs must return unchanged whatever the weights, which fails if they are not
    // normalised by their sum.
    const std::vector<uint8_t> flat(size_t(w) * h, 99);
    ASSERT_EQ(rvsBilateralFilter5x5u8_v2(flat.data(), w, h, w, dst.data(), w, 5.0f, 1.0f), 0);
    for (uint8_t v : dst) EXPECT_EQ(v, 99);
    EXPECT_EQ(rvsBilateralFilter5x5u8_v2(flat.data(), w, h, w, dst.data(), w, 0.0f, 1.0f), RVS_ERR_ARGS);
}

// Every pixel against the weighted mean written out in double precision
// (borders clamped), for several sigmas and padded strides; the padding of
// the destination is left alone.
TEST(RvsBilateralFilter5x5, EveryPixelIsTheWeightedMeanOfItsClampedNeighbourhood) {
    // The 3 x 2 and 1 x 1 images are smaller than the 5 x 5 window, so clamping repeats pixels on
    // opposite sides at once. In the 1 x 1 case each of the 25 taps reads the same pixel.
    const struct {
        int w, h, srcPad, dstPad;
        float sigmaRange, sigmaSpace;
    } cases[] = {{13, 9, 3, 5, 5.0f, 1.0f}, {7, 6, 0, 0, 30.0f, 2.0f}, {3, 2, 1, 0, 0.5f, 0.7f}, {1, 1, 0, 2, 4.0f, 1.0f}};
    for (const auto& c : cases) {
        const int ss = c.w + c.srcPad, ds = c.w + c.dstPad;
        const auto src = randomPixels(size_t(ss) * c.h, unsigned(c.w * 31 + c.h));
        std::vector<uint8_t> dst(size_t(ds) * c.h, 0xA5);
        ASSERT_EQ(rvsBilateralFilter5x5u8_v2(src.data(), c.w, c.h, ss, dst.data(), ds, c.sigmaRange, c.sigmaSpace), 0);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < ds; ++x) {
                if (x >= c.w) {
                    EXPECT_EQ(dst[size_t(y) * ds + x], 0xA5);
                    continue;
                }
                const double centre = src[size_t(y) * ss + x];
                double num = 0, den = 0;
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        // Clamping changes which pixel is read, while the spatial weight below
                        // still uses the unclamped dx and dy.
                        const int sx = std::min(std::max(x + dx, 0), c.w - 1), sy = std::min(std::max(y + dy, 0), c.h - 1);
                        const double v = src[size_t(sy) * ss + sx];
                        const double wgt = std::exp(-(dx * dx + dy * dy) / (2.0 * c.sigmaSpace * c.sigmaSpace)) *
                                           std::exp(-(v - centre) * (v - centre) / (2.0 * c.sigmaRange * c.sigmaRange));
                        num += wgt * v;
                        den += wgt;
                    }
                // Rounding to the nearest grey level costs up to 0.5; the extra 0.01 leaves room
                // for single-precision weights.
                EXPECT_NEAR(dst[size_t(y) * ds + x], num / den, 0.51) << c.w << "x" << c.h << " at " << x << "," << y;
            }
    }
}

TEST(RvsFilterGaussian3x3, InPlaceEqualsSeparateDestination) {
    auto px = randomPixels(8 * 8, 9);
    std::vector<uint8_t> out(64, 0);
    ASSERT_EQ(rvsFilterGaussian3x3u8_v2(px.data(), 8, 8, 8, out.data(), 8, 0), 0);
    // The in-place call must come second, because it overwrites the input that the first call
    // reads.
    ASSERT_EQ(rvsFilterGaussian3x3u8_v2(px.data(), 8, 8, 8, px.data(), 8, 0), 0);
    EXPECT_EQ(px, out);
}
