/*
 * Tests the row kernels behind a Harris corner response against hand-worked values and a direct
 * double loop. Data flows from getGradients, which writes dx * dx, dx * dy and dy * dy of one
 * image row into three planes PLANE entries apart, through getGaussVertical over a ring of five
 * such rows and getGaussHorizontal in place, to getCornerRespone. The two filters share one scale:
 * the weights of each sum to 16, and the horizontal pass divides by 256 for both.
 */
#include "AR/CV/HarrisCornerHelper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using H = AR::CV::HarrisCornerHelper;
constexpr int P = H::PLANE;

TEST(HarrisGradients, CentralDifferencesRoundDown) {
    // Rows above and below equal the middle row: dy = 0.
    const struct {
        // dx is (left - right) >> 1, which rounds down: 0 - 255 gives -128 and the square 16384,
        // 255 - 0 gives 127 and 16129, both within a short.
        unsigned char left, right;
        short xx;
    } cases[] = {{0, 20, 100}, {10, 15, 9}, {15, 10, 4}, {255, 0, 127 * 127}, {0, 255, 128 * 128}};
    for (const auto& c : cases) {
        unsigned char img[3][3];
        for (auto& r : img) {
            r[0] = c.left;
            r[1] = 7;
            r[2] = c.right;
        }
        short row[3 * P] = {};
        H::getGradients(&img[1][1], 3, row, 1);
        EXPECT_EQ(row[0], c.xx) << int(c.left) << " " << int(c.right);
        EXPECT_EQ(row[P], 0);
        EXPECT_EQ(row[2 * P], 0);
    }
    // left - right = -5 gives dx = -3.
    unsigned char img[3][3] = {{0, 0, 0}, {10, 0, 15}, {0, 0, 0}};
    short row[3 * P];
    H::getGradients(&img[1][1], 3, row, 1);
    EXPECT_EQ(row[0], 9);
}

TEST(HarrisSmoothing, GainsOfTheBinomials) {
    short ring[5][3 * P] = {};
    for (auto& r : ring)
        r[0] = 1;
    int out[3 * P] = {};
    H::getGaussVertical(ring, 3, out, 1);
    EXPECT_EQ(out[0], 16);

    const int n = 10;
    int row[3 * P];
    for (int i = 0; i < 3 * P; ++i)
        row[i] = 256;
    // 256 * 16 / 256 = 16. Entry i is built from entries i to i + 4, so the last four have no full
    // window and keep 256; reading only ahead is what lets the filter work in place.
    H::getGaussHorizontal(row, n);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(row[i], i <= n - 5 ? 16 : 256) << i;
    EXPECT_EQ(row[P + n - 5], 16);

    // A constant product v through both filters comes out as v.
    for (auto& r : ring)
        for (int i = 0; i < 3 * P; ++i)
            r[i] = 300;
    // 300 * 16 = 4800 after the vertical pass, 4800 * 16 / 256 = 300 after the horizontal one.
    H::getGaussVertical(ring, 0, out, n);
    H::getGaussHorizontal(out, n);
    for (int i = 0; i <= n - 5; ++i)
        EXPECT_EQ(out[2 * P + i], 300);
}

TEST(HarrisResponse, HarrisAndEigenvalueForms) {
    const struct {
        // harris is a * c - b * b minus the squared trace >> 4: 16, 0, 16 gives 256 - 64 = 192.
        // eig is twice the smaller eigenvalue, trace - sqrt(trace * trace - 4 * det): here 32 - 0
        // = 32.
        int a, b, c, harris, eig;
    } cases[] = {{16, 0, 16, 192, 32}, {16, 16, 16, -64, 0}, {100, 0, 0, -625, 0}};
    for (const auto& c : cases) {
        int row[3 * P] = {};
        row[0] = c.a;
        row[P] = c.b;
        row[2 * P] = c.c;
        int r = 0;
        H::getCornerRespone(row, &r, 5, false);
        EXPECT_EQ(r, c.harris);
        H::getCornerRespone(row, &r, 5, true);
        EXPECT_EQ(r, c.eig);
    }
    // Four inputs hold no five-entry window, so nothing is written and r keeps its marker value.
    int row[3 * P] = {}, r = 12345;
    H::getCornerRespone(row, &r, 4, false);
    EXPECT_EQ(r, 12345);
}

// The composed kernels against a direct evaluation of the structure tensor.
TEST(HarrisComposition, MatchesTheDirectSmoothedTensor) {
    const int W = 40, H_ = 12, n = 32, x0 = 4, y = 6;
    std::mt19937 rng(4);
    std::vector<unsigned char> img(W * H_);
    for (auto& p : img)
        p = static_cast<unsigned char>(rng() & 255);
    auto at = [&](int x, int yy) { return int(img[yy * W + x]); };
    short ring[5][3 * P];
    // Image row 4 goes to slot 2, row 6 to slot 4, and row 8 wraps round to slot 1; the 2 passed
    // to getGaussVertical is the slot of the top row.
    for (int k = 0; k < 5; ++k)
        H::getGradients(&img[(y - 2 + k) * W + x0], W, ring[(2 + k) % 5], n);
    int sm[3 * P], resp[P];
    H::getGaussVertical(ring, 2, sm, n);
    H::getGaussHorizontal(sm, n);
    H::getCornerRespone(sm, resp, n, false);
    const int w[5] = {1, 4, 6, 4, 1};
    for (int i = 0; i <= n - 5; ++i) {
        long long s[3] = {0, 0, 0};
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                // The window of output i starts at input i, so its centre lies two columns further
                // right.
                const int px = x0 + i + 2 + dx, py = y + dy;
                const int gx = (at(px - 1, py) - at(px + 1, py)) >> 1;
                const int gy = (at(px, py - 1) - at(px, py + 1)) >> 1;
                const long long k = w[dy + 2] * w[dx + 2];
                s[0] += k * gx * gx;
                s[1] += k * gx * gy;
                s[2] += k * gy * gy;
            }
        // The sum is floored once, after both filters, so the kernels may not round between the
        // passes. b can be negative, where >> and / differ.
        const long long a = s[0] >> 8, b = s[1] >> 8, c = s[2] >> 8;
        ASSERT_EQ(sm[i], a) << i;
        ASSERT_EQ(sm[P + i], b) << i;
        ASSERT_EQ(sm[2 * P + i], c) << i;
        EXPECT_EQ(resp[i], a * c - b * b - ((a + c) * (a + c) >> 4)) << i;
    }
}

} // namespace
