/*
 * Compares the output of HarrisCorner with a slow reference that evaluates the definition pixel by
 * pixel. reference walks the image in strips and calls response for a candidate and, while it can
 * still be a peak, for its neighbours; its list must equal corners after update in position, score
 * and order. Further cases pin the column and row limits, images too small to hold a corner, and
 * ties. The noise comes from fixed seeds, so a run can be repeated.
 */
#include "AR/CV/HarrisCorner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using AR::CV::HarrisCorner;
using AR::CV::Image8;

// Values stay between 128 - 60 - 15 = 53 and 128 + 60 + 15 = 203, so the cast to uint8_t never
// wraps. Rows are addressed by bufferSize()(0), not by the image width.
Image8 texture(int w, int h, unsigned seed) {
    Image8 im(AR::Math::Vec2I(w, h), 0);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.pixels()[y * im.bufferSize()(0) + x] =
                uint8_t(128 + 60 * std::sin(x * 0.5) * std::cos(y * 0.41) + int(rng() % 31) - 15);
    return im;
}

// The response from its integer definition: 5 x 5 binomial weights at once,
// one floor division by 256, twice the smaller eigenvalue.
int response(const Image8& im, int x, int y) {
    static const int wt[5] = {1, 4, 6, 4, 1};
    const auto I = [&](int u, int v) { return int(im.pixels()[v * im.bufferSize()(0) + u]); };
    int64_t s[3] = {0, 0, 0};
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) {
            const int gx = (I(x + i - 1, y + j) - I(x + i + 1, y + j)) >> 1;
            const int gy = (I(x + i, y + j - 1) - I(x + i, y + j + 1)) >> 1;
            const int k = wt[i + 2] * wt[j + 2];
            s[0] += k * gx * gx;
            s[1] += k * gx * gy;
            s[2] += k * gy * gy;
        }
    // Rounds negative sums down as well, where plain division would round toward zero: -1 becomes
    // -(256 / 256) = -1, not 0.
    for (int64_t& v : s) v = v >= 0 ? v / 256 : -((-v + 255) / 256);
    // t is the trace and d the determinant. A gradient is at most 128 in size, so t is at most 2 *
    // 16384 and t * t fits an int.
    const int t = int(s[0] + s[2]), d = int(s[0] * s[2] - s[1] * s[1]);
    return t - int(std::sqrt(float(t * t - 4 * d)));
}

// Corners of a strip layout: strips of 128 from x = 1, columns x0 + 4 ..
// x0 + n - 5, rows 5 .. h - 6, a strict 5 x 5 maximum at or above the threshold.
std::vector<HarrisCorner::Corner> reference(const Image8& im, int threshold) {
    std::vector<HarrisCorner::Corner> out;
    const int w = im.width(), h = im.height();
    for (int x0 = 1; x0 < w - 1; x0 += std::min(w - 1 - x0, 128)) {
        const int n = std::min(w - 1 - x0, 128);
        // The margin of five rows is 2 for the neighbour compared, 2 for the smoothing window and
        // 1 for the gradient: y = 5 reads up to row 0 and y = h - 6 down to row h - 1.
        for (int y = 5; y <= h - 6; ++y)
            for (int c = x0 + 4; c <= x0 + n - 5; ++c) {
                const int v = response(im, c, y);
                bool peak = v >= threshold;
                for (int j = -2; j <= 2 && peak; ++j)
                    for (int i = -2; i <= 2 && peak; ++i)
                        if (i || j)
                            peak = v > response(im, c + i, y + j);
                if (peak)
                    out.emplace_back(c, y, v);
            }
    }
    return out;
}

TEST(HarrisCorner, MatchesTheIntegerDefinitionStripByStrip) {
    // 300 columns give strips of 128 at x0 = 1 and 129 and one of 42 at x0 = 257, so a short last
    // strip is covered.
    const Image8 im = texture(300, 40, 2);
    HarrisCorner h;
    h.threshold = 100;
    h.update(im, true);
    const auto ref = reference(im, 100);
    ASSERT_GT(ref.size(), 20u);
    ASSERT_EQ(h.corners.size(), ref.size());
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_TRUE(h.corners[uint32_t(i)] == ref[i]) << i;
}

TEST(HarrisCorner, SeamsLoseEightColumnsAndRowsStopSixFromTheBottom) {
    const Image8 im = texture(640, 60, 5);
    HarrisCorner h;
    h.threshold = 1;
    h.update(im, true);
    ASSERT_GT(h.corners.size(), 100u);
    // A strip yields columns x0 + 4 to x0 + n - 5: x0 = 129 gives 133 to 252, which leaves out 125
    // to 132 at the first seam. The last strip starts at 513 with n = 126 and ends at 634.
    const int ranges[5][2] = {{5, 124}, {133, 252}, {261, 380}, {389, 508}, {517, 634}};
    for (const auto& c : h.corners) {
        bool inside = false;
        for (const auto& r : ranges) inside = inside || (c(0) >= r[0] && c(0) <= r[1]);
        EXPECT_TRUE(inside) << c(0);
        EXPECT_GE(c(1), 5);
        EXPECT_LE(c(1), 60 - 6);
    }
    // Rows run from 5 to height - 6: none at height 10, just row 5 at height 11.
    for (int height : {10, 11}) {
        HarrisCorner small;
        small.threshold = 1;
        small.update(texture(64, height, 3), true);
        for (const auto& c : small.corners) EXPECT_EQ(c(1), 5);
        if (height == 10) {
            EXPECT_TRUE(small.corners.empty());
        }
    }
    HarrisCorner narrow;
    // With a width of 2 the strip limit w - 1 is 1, so no strip can start at x = 1.
    narrow.update(texture(2, 40, 1), true);
    EXPECT_TRUE(narrow.corners.empty());
}

TEST(HarrisCorner, CheckerboardCornersAndTies) {
    // 12-pixel squares shifted so that no corner falls between two pixels.
    Image8 im(AR::Math::Vec2I(120, 90), 0);
    std::mt19937 rng(8);
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 120; ++x)
            im.pixels()[y * im.bufferSize()(0) + x] = uint8_t(((((x + 3) / 12) + ((y + 5) / 12)) & 1 ? 200 : 50) + rng() % 3);
    HarrisCorner h;
    h.update(im, true);
    ASSERT_GT(h.corners.size(), 10u);
    for (const auto& c : h.corners) {
        // c + 3 is compared with its nearest multiple of 12: x = 8 gives 11 - 12 = -1 and passes,
        // x = 7 gives -2 and fails.
        EXPECT_LE(std::abs(c(0) + 3 - 12 * ((c(0) + 3 + 6) / 12)), 1) << c(0);
        EXPECT_LE(std::abs(c(1) + 5 - 12 * ((c(1) + 5 + 6) / 12)), 1) << c(1);
    }
    // Two equal responses side by side: neither is a strict maximum.
    Image8 flat(AR::Math::Vec2I(40, 30), 100);
    for (int y = 10; y < 20; ++y)
        for (int x = 10; x < 30; ++x) flat.pixels()[y * flat.bufferSize()(0) + x] = 200;
    HarrisCorner even;
    even.threshold = 1;
    even.update(flat, true);
    // Recomputes the score one column to the right; an equal value there would mean that one of a
    // tied pair was reported.
    for (const auto& c : even.corners) EXPECT_NE(response(flat, c(0) + 1, c(1)), c(2));
}

} // namespace
