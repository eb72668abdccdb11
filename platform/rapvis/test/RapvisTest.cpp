/*
 * Tests the stages of a Harris corner detector and the 5 x 5 Gaussian between them. Gradient
 * products are formed from an 11 x 11 patch stored 12 bytes per row, each product plane is
 * smoothed, and the scorer picks the strongest positive response among 5 x 5 candidates. Stages
 * are compared with plain reference versions on random data and with small inputs solved by hand;
 * harrisIndex chains them for the corner tests. The scorer leaves its outputs alone when it finds
 * no corner, so callers must set them beforehand.
 */
#include "rapvis.h"
#include "rapvis_test.h"

#include "PlainKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr int kPlane = RVS_HARRIS_PLANE_PITCH * RVS_HARRIS_PLANE_ROWS;

TEST(LocalHarrisGrad, RampGivesConstantProducts) {
    // p(x, y) = 2x + 4y: ix = 2, iy = 4 everywhere inside.
    uint8_t patch[11 * 12] = {};
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x)
            patch[y * 12 + x] = static_cast<uint8_t>(2 * x + 4 * y);
    // Central differences are halved: (2 * 2) >> 1 = 2 across and (2 * 4) >> 1 = 4 down, giving
    // products 4, 16 and 8. The patch interior is 9 x 9, and the three remaining columns of each
    // 12-wide row must be zero.
    int16_t xx[kPlane], yy[kPlane], xy[kPlane];
    LocalHarris_grad(patch, xx, yy, xy);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 12; ++c) {
            int o = r * 12 + c;
            bool inside = c < 9;
            EXPECT_EQ(xx[o], inside ? 4 : 0);
            EXPECT_EQ(yy[o], inside ? 16 : 0);
            EXPECT_EQ(xy[o], inside ? 8 : 0);
        }
}

TEST(LocalHarrisGrad, SteepestStepsStayInRange) {
    uint8_t patch[11 * 12] = {};
    for (int y = 0; y < 11; ++y)
        for (int x = 6; x < 11; ++x)
            patch[y * 12 + x] = 255;
    int16_t xx[kPlane], yy[kPlane], xy[kPlane];
    LocalHarris_grad(patch, xx, yy, xy);
    EXPECT_EQ(xx[0 * 12 + 4], 127 * 127); // patch column 5: (255 - 0) >> 1
    // Plane column c belongs to patch column c + 1. Column 3 looks at patch columns 3 and 5, both
    // still 0, so the step is not seen yet.
    EXPECT_EQ(xx[0 * 12 + 3], 0);
}

// Random patches, and patches of only 0 and 255 (the steepest differences).
TEST(LocalHarrisGrad, EqualsThePlainFormOnRandomPatches) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        uint8_t patch[11 * 12];
        for (uint8_t& p : patch)
            p = static_cast<uint8_t>(trial % 2 ? (rng() & 1) * 255 : rng() & 255);
        int16_t want[3][kPlane], got[3][kPlane];
        // Prefilling with -5 exposes entries that the kernel skips, including the zero columns at
        // the end of each row.
        std::fill(&got[0][0], &got[0][0] + 3 * kPlane, int16_t(-5));
        rapvis_plain::harrisGrad(patch, want[0], want[1], want[2]);
        LocalHarris_grad(patch, got[0], got[1], got[2]);
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(std::equal(want[i], want[i] + kPlane, got[i])) << "trial " << trial << " plane " << i;
    }
}

// Random planes over the whole 16-bit range, planes of equal responses (the
// first one wins), planes of negative responses only (no corner: outputs
// untouched).
TEST(LocalHarrisCornerScore, EqualsThePlainForm) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 300; ++trial) {
        // The planes here are in the scorer's order xx, xy, yy, so p == 1 is the mixed product.
        // LocalHarris_grad returns xx, yy, xy instead.
        int16_t planes[3][kPlane];
        const int kind = trial % 3;
        for (int p = 0; p < 3; ++p)
            for (int16_t& v : planes[p]) {
                if (kind == 0)
                    v = static_cast<int16_t>(rng());
                else if (kind == 1)
                    v = p == 1 ? 0 : 1000; // xy 0: the same positive response everywhere
                else
                    v = p == 1 ? 30000 : static_cast<int16_t>(rng() % 64); // xy large: every response negative
            }
        // Both pairs start at -7, so a patch without a corner passes only if both versions leave
        // them unchanged.
        int want[2] = {-7, -7}, got[2] = {-7, -7};
        rapvis_plain::harrisCornerScore(planes[0], planes[1], planes[2], &want[0], &want[1]);
        LocalHarris_cornerscore(planes[0], planes[1], planes[2], &got[0], &got[1]);
        ASSERT_EQ(got[0], want[0]) << "trial " << trial;
        ASSERT_EQ(got[1], want[1]) << "trial " << trial;
    }
}

TEST(FilterGaussian, ConstantStaysAndImpulseGivesTheKernel) {
    std::vector<int16_t> src(kPlane, 300), dst(kPlane, 0);
    // The weights add up to 16 * 16 = 256, so after normalisation a constant stays the same. It
    // must hold at the borders too, where part of the window lies outside the plane.
    FilterGaussian5x5s16Q(src.data(), 12, 9, dst.data(), 12, 12);
    for (int16_t v : dst)
        EXPECT_EQ(v, 300);

    std::fill(src.begin(), src.end(), 0);
    // An impulse of 256 cancels the division by 256, so the output shows the bare weights, 36 at
    // the centre. It sits at least two pixels from each border, which keeps border handling out of
    // the result.
    src[4 * 12 + 5] = 256;
    FilterGaussian5x5s16Q(src.data(), 12, 9, dst.data(), 12, 12);
    const int w[5] = {1, 4, 6, 4, 1};
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            int dy = y - 4, dx = x - 5;
            int expected = (std::abs(dy) <= 2 && std::abs(dx) <= 2) ? w[dy + 2] * w[dx + 2] : 0;
            EXPECT_EQ(dst[y * 12 + x], expected) << x << "," << y;
        }
}

// Bit for bit against the 25-tap form: planes from one pixel up, across the
// column chunks (256), with padded strides, over the whole 16-bit range and
// over Harris-sized values. Pixels past the width stay untouched.
TEST(FilterGaussian, SeparableEqualsTheTwentyFiveTapFormEverywhere) {
    const struct {
        int w, h, srcPad, dstPad;
    } sizes[] = {{1, 1, 0, 0},   {1, 7, 2, 0},   {7, 1, 0, 3},   {2, 2, 1, 1},   {3, 5, 0, 0},   {4, 4, 5, 2},
                 {5, 3, 0, 0},   {12, 9, 0, 0},  {12, 9, 4, 4},  {13, 11, 3, 1}, {255, 3, 0, 0}, {256, 4, 1, 0},
                 {257, 5, 0, 7}, {258, 2, 0, 0}, {259, 6, 2, 2}, {300, 7, 0, 0}, {512, 3, 0, 0}, {517, 4, 9, 3},
                 {640, 5, 0, 0}};
    std::mt19937 rng(7);
    for (const auto& z : sizes)
        for (int range : {32767, 16129, 3}) {
            const int ss = z.w + z.srcPad, ds = z.w + z.dstPad;
            std::vector<int16_t> src(size_t(ss) * z.h);
            // The ranges are -32768 to 32767, -16129 to 16129 (127 * 127, the product from a full
            // black-to-white step) and -4 to 3, where rounding of small negative sums matters
            // most.
            std::uniform_int_distribution<int> value(range == 16129 ? -range : -range - 1, range);
            for (int16_t& v : src)
                v = static_cast<int16_t>(value(rng));
            // got is copied from the filled want before either filter runs, so comparing whole
            // vectors also checks the padding.
            std::vector<int16_t> want(size_t(ds) * z.h, -77), got(want);
            rapvis_plain::gaussian5x5s16(src.data(), z.w, z.h, want.data(), ss, ds);
            FilterGaussian5x5s16Q(src.data(), z.w, z.h, got.data(), ss, ds);
            ASSERT_EQ(got, want) << z.w << "x" << z.h << " strides " << ss << "/" << ds << " range " << range;
        }
}

// Runs the library's sequence on an 11 x 11 patch; returns the index or -1.
int harrisIndex(const uint8_t* patch, int* score) {
    alignas(32) int16_t planes[3][kPlane], smooth[3][kPlane];
    LocalHarris_grad(patch, planes[0], planes[1], planes[2]);
    for (int i = 0; i < 3; ++i)
        FilterGaussian5x5s16Q(planes[i], 12, 9, smooth[i], 12, 12);
    // These must be set first: with no positive response the scorer writes nothing, and -1 is what
    // the caller receives.
    int index = -1;
    *score = -1;
    // Skips two rows and columns, the reach of the 5 x 5 filter, so the 5 x 5 candidates use
    // smoothed values whose windows lie fully inside the 9 x 9 plane.
    const int o = 2 * 12 + 2;
    // smooth[2] is the mixed product and goes in the middle. Passing the planes in index order
    // would swap it with yy and still compile.
    LocalHarris_cornerscore(smooth[0] + o, smooth[2] + o, smooth[1] + o, &index, score);
    return index;
}

TEST(LocalHarrisScore, FindsASyntheticCornerWhereItLies) {
    // A bright quadrant whose corner sits between patch pixels (cx - 1, cx) and (cy - 1, cy).
    struct Case {
        int cx, cy;
        bool brightRight, brightBelow;
    } cases[] = {{5, 5, true, true}, {5, 5, false, false}, {6, 4, true, false}, {4, 6, false, true}};
    for (const Case& k : cases) {
        uint8_t patch[11 * 12] = {};
        for (int y = 0; y < 11; ++y)
            for (int x = 0; x < 11; ++x) {
                bool inX = k.brightRight ? x >= k.cx : x < k.cx;
                bool inY = k.brightBelow ? y >= k.cy : y < k.cy;
                patch[y * 12 + x] = inX && inY ? 200 : 20;
            }
        int score = 0;
        // For cx = 5 the corner lies at 4.5, so patch columns 4 and 5 are accepted, which are
        // candidate columns 1 and 2; for cx = 6 they are 2 and 3.
        int index = harrisIndex(patch, &score);
        ASSERT_GE(index, 0) << k.cx << "," << k.cy;
        EXPECT_GT(score, 0);
        // Candidate (r, c) is patch pixel (c + 3, r + 3); the corner is at (cx - 0.5, cy - 0.5).
        EXPECT_LE(std::fabs(index % 5 + 3 - (k.cx - 0.5)), 0.5) << index;
        EXPECT_LE(std::fabs(index / 5 + 3 - (k.cy - 0.5)), 0.5) << index;
    }
}

TEST(LocalHarrisScore, FlatPatchAndStraightEdgeHaveNoCorner) {
    uint8_t flat[11 * 12];
    std::fill(std::begin(flat), std::end(flat), 90);
    // Along a vertical edge yy and xy are zero, so the response is -(xx * xx) / 16, never
    // positive. The flat patch gives exactly 0, which does not count as a corner either.
    uint8_t edge[11 * 12] = {};
    for (int y = 0; y < 11; ++y)
        for (int x = 5; x < 11; ++x)
            edge[y * 12 + x] = 250;
    for (const uint8_t* p : {static_cast<const uint8_t*>(flat), static_cast<const uint8_t*>(edge)}) {
        int score = 0;
        EXPECT_EQ(harrisIndex(p, &score), -1);
        EXPECT_EQ(score, -1);
    }
}

TEST(LocalHarrisScore, TiesGoToTheFirstCandidateInRowOrder) {
    std::vector<int16_t> a(kPlane, 0), b(kPlane, 0), c(kPlane, 0);
    // The planes go to the scorer without an offset here, so row 1, column 3 is candidate 1 * 5 +
    // 3 = 8, and row 3, column 1 is 3 * 5 + 1 = 16.
    for (int o : {1 * 12 + 3, 3 * 12 + 1}) { // candidates 8 and 16, same score
        a[o] = 100;
        c[o] = 100;
    }
    int index = -1, score = -1;
    LocalHarris_cornerscore(a.data(), b.data(), c.data(), &index, &score);
    EXPECT_EQ(index, 8);
    // With xy at 0 the response is xx * yy - (xx + yy)^2 / 16 = 10000 - 2500 = 7500.
    EXPECT_EQ(score, 100 * 100 - 200 * 200 / 16);
}

TEST(RapvisTestControls, StubScorerAndErrorLines) {
    std::vector<int16_t> z(kPlane, 0);
    int index = -1, score = -1;
    // All-zero planes would leave both outputs at -1, so 13 and 77 can come only from the stub.
    rapvis_test::setStubCornerScore(13, 77);
    LocalHarris_cornerscore(z.data(), z.data(), z.data(), &index, &score);
    EXPECT_EQ(index, 13);
    EXPECT_EQ(score, 77);
    // The checks above are EXPECT, which carry on after a failure, so the stub is removed even
    // then and does not reach later scorer calls.
    rapvis_test::clearStubCornerScore();

    // Lines collected earlier must go first, or the count of one below would not hold.
    rapvis_test::clearErrLines();
    rvs_err_printf("%s:%d bad", "f", 3);
    auto lines = rapvis_test::errLines();
    // ASSERT stops the test here if no line was recorded, before lines[0] is read.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "f:3 bad");
}

} // namespace
