/*
 * Checks VIO::getNCC, which scores an 8 x 8 patch against the image window at a given top-left
 * corner as 128 times their Pearson correlation. Seeded generators fill the images, and pearson()
 * recomputes each random score in double as the reference. The other tests pin the ends of the
 * scale at 128 and -128 and the contrast limit below which a block scores exactly 0.
 */
#include "VIO/PatchScores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using AR::CV::Image8;
using AR::Math::Vec2I;
using Patch8 = AR::CV::SmallImage<unsigned char, 8, 8>;

// 128 x the Pearson correlation in double.
double pearson(const Patch8& p, const Image8& im, int x0, int y0) {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const double a = p.at(c, r), b = im.pixels()[(y0 + r) * im.bufferSize()(0) + x0 + c];
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
        }
    // Mean of products less product of means: the sums run over 64 pixels, so a product of two
    // sums is divided by 64 * 64 = 4096.
    const double cov = sab / 64 - sa * sb / 4096, va = saa / 64 - sa * sa / 4096, vb = sbb / 64 - sb * sb / 4096;
    return 128.0 * cov / std::sqrt(va * vb);
}

// Pixels lie within amplitude of 128. The amplitude must not exceed 127, or the cast to a byte
// wraps; the tests go up to 119, which gives 9 to 247.
Image8 image(std::mt19937& rng, int amplitude) {
    Image8 im(AR::Math::Vec2I(20, 16), 0);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 20; ++x)
            im.pixels()[y * im.bufferSize()(0) + x] = static_cast<unsigned char>(128 + int(rng() % (2 * amplitude + 1)) - amplitude);
    return im;
}

TEST(GetNCC8x8, MatchesADoublePearson) {
    std::mt19937 rng(3);
    for (int k = 0; k < 200; ++k) {
        const Image8 im = image(rng, 20 + k % 100);
        Patch8 p;
        for (int i = 0; i < 64; ++i) p.pixels()[i] = static_cast<unsigned char>(rng() & 255);
        // Unrelated pixels score near 0, so every third patch copies the window at (5, 3) plus 0
        // to 8 to cover high scores too; min keeps the sum within a byte.
        if (k % 3 == 0) // correlated: the window itself with noise
            for (int r = 0; r < 8; ++r)
                for (int c = 0; c < 8; ++c)
                    p.at(c, r) = static_cast<unsigned char>(std::min(255, im.pixels()[(3 + r) * im.bufferSize()(0) + 5 + c] + int(rng() % 9)));
        const float s = VIO::getNCC(p, Vec2I(5, 3), im);
        EXPECT_NEAR(s, pearson(p, im, 5, 3), 2e-3) << k;
    }
}

TEST(GetNCC8x8, IdenticalInvertedAndFlat) {
    std::mt19937 rng(9);
    const Image8 im = image(rng, 100);
    Patch8 same, inverted;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            same.at(c, r) = im.pixels()[(2 + r) * im.bufferSize()(0) + 4 + c];
            inverted.at(c, r) = static_cast<unsigned char>(255 - same.at(c, r));
        }
    EXPECT_NEAR(VIO::getNCC(same, Vec2I(4, 2), im), 128.0f, 1e-3f);
    EXPECT_NEAR(VIO::getNCC(inverted, Vec2I(4, 2), im), -128.0f, 1e-3f);
    const Image8 flat(AR::Math::Vec2I(8, 8), 77);
    EXPECT_EQ(VIO::getNCC(same, Vec2I(0, 0), flat), 0.0f);
}

// The contrast measure 64 sum x^2 - (sum x)^2: a block at 102399 or below
// correlates as exactly 0, one at 102400 (standard deviation 5) does not.
TEST(GetNCC8x8, ContrastLimitIs102399) {
    Patch8 textured;
    for (int i = 0; i < 64; ++i) textured.pixels()[i] = static_cast<unsigned char>((i * 37) % 200);
    Image8 window(AR::Math::Vec2I(8, 8), 0);
    const auto contrast = [&]() {
        int64_t s = 0, ss = 0;
        for (int i = 0; i < 64; ++i) {
            s += window.pixels()[i];
            ss += int64_t(window.pixels()[i]) * window.pixels()[i];
        }
        return 64 * ss - s * s;
    };
    // Sum 6720 and sum of squares 707200 give 64 * 707200 - 6720^2 = 102400, the smallest contrast
    // that still correlates.
    for (int i = 0; i < 64; ++i) window.pixels()[i] = i < 32 ? 100 : 110;
    ASSERT_EQ(contrast(), 102400);
    EXPECT_NE(VIO::getNCC(textured, Vec2I(0, 0), window), 0.0f);
    EXPECT_NE(VIO::getNCC(textured, Vec2I(0, 0), window), 0.0f);
    // 4 pixels at 102, 51 at 113 and 9 at 100: sum 7071 and sum of squares 782835 give 50101440 -
    // 49999041 = 102399.
    for (int i = 0; i < 64; ++i) window.pixels()[i] = i < 4 ? 102 : (i < 55 ? 113 : 100);
    ASSERT_EQ(contrast(), 102399);
    EXPECT_EQ(VIO::getNCC(textured, Vec2I(0, 0), window), 0.0f);
    // The same limit on the template side.
    Patch8 flatish;
    for (int i = 0; i < 64; ++i) flatish.pixels()[i] = window.pixels()[i];
    EXPECT_EQ(VIO::getNCC(flatish, Vec2I(0, 0), window), 0.0f);
}

} // namespace
