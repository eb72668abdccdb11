/*
 * Checks an 8 x 8 affine warp from three kinds of source: an 18 x 18 patch, a whole image and a
 * plain C entry point. A sample (u, v) is taken at ref + M * (u - 4, v - 4) in 16.16 fixed point
 * and blended from four pixels, so a corner needs the pixel to its right and below as well.
 * Expected values come from hand arithmetic, from a second implementation that must give the same
 * bytes, or from a double-precision blend. Refusals are tested next to the last position accepted.
 */
#include "AR/CV/Image/AffineTransform.h"

#include "rapvis_warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace {

using AR::CV::ImageOps::transform;
using Patch18 = AR::CV::SmallImage<unsigned char, 18, 18>;
using Patch8 = AR::CV::SmallImage<unsigned char, 8, 8>;
using Vec2i = AR::Math::Vector<int32_t, 2>;
using Mat2i = AR::Math::Matrix<int32_t, 2, 2>;

// Rounds to the nearest 16.16 value, so 9.25 becomes 606208. Plain truncation would bias negative
// matrix entries towards zero.
int32_t fx16(double v) { return int32_t(std::lround(v * 65536.0)); }

// Pixel (x, y) = 10 x + y: bilinear sampling of a plane is easy to do by hand.
Patch18 ramp() {
    // The largest value is 10 * 17 + 17 = 187, so the plane fits a byte without wrapping.
    Patch18 p;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x) p.at(x, y) = static_cast<unsigned char>(10 * x + y);
    return p;
}

// The values run from 1 to 250 and are never 0, so a refusal on this texture comes from the bounds
// and not from the check for zero pixels.
Patch18 texture() {
    Patch18 p;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x) p.at(x, y) = static_cast<unsigned char>(1 + ((x * 37 + y * 91 + x * y * 13) % 250));
    return p;
}

// Adapts the C entry point to the argument types of transform: the matrix is flattened row by row,
// 18 and 8 are the row strides, and a return code of 0 becomes true.
bool library(const Patch18& src, const Vec2i& ref, const Mat2i& M, Patch8& dst) {
    const int32_t r[2] = {ref(0), ref(1)};
    const int32_t m[4] = {M(0, 0), M(0, 1), M(1, 0), M(1, 1)};
    return rvsTransformAffine8x8u8_v2(src.pixels(), 18, r, m, dst.pixels(), 8) == 0;
}

TEST(AffineTransform, HandEvaluatedSamplesOfARamp) {
    // Keypoint at (100.25, 40.5): inside its patch at (9.25, 9.5).
    const Vec2i ref(fx16(9.25), fx16(9.5));
    const Mat2i I(fx16(1), 0, 0, fx16(1));
    Patch8 dst;
    // The first sample lies 4 pixels left of and above ref, at (5.25, 5.5). The fractions become
    // weights 64 and 128, which add 640 >> 8 = 2 and 128 >> 8 = 0, so dst(0, 0) is 55 + 2 = 57.
    ASSERT_TRUE(transform(ramp(), ref, I, dst, false));
    // (u, v) samples (5.25 + u, 5.5 + v): q00 + (10 * 64 >> 8) + (1 * 128 >> 8) = q00 + 2.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) EXPECT_EQ(dst.at(u, v), 10 * (5 + u) + (5 + v) + 2) << u << " " << v;
    // A half-scale warp around the centre: (u - 4) / 2 steps, weights 0 or 128.
    const Mat2i half(fx16(0.5), 0, 0, fx16(0.5));
    ASSERT_TRUE(transform(ramp(), Vec2i(fx16(9), fx16(9)), half, dst, false));
    // Half steps put the first sample at 9 - 4 / 2 = 7 on both axes, a whole pixel with no
    // blending.
    EXPECT_EQ(dst.at(0, 0), 10 * 7 + 7);
    EXPECT_EQ(dst.at(1, 0), 10 * 7 + 5 + 7);  // x = 7.5: 70 + (10 * 128 >> 8)
    // At (4, 4) the matrix is multiplied by zero, so this pixel shows the centre itself, (9, 9),
    // whatever the scale.
    EXPECT_EQ(dst.at(4, 4), 99);
}

TEST(AffineTransform, CornersMustKeepTheirNeighbourhoodInside) {
    const Mat2i I(fx16(1), 0, 0, fx16(1));
    struct Case {
        double x, y;
        bool ok;
    } cases[] = {
        {4.0, 4.0, true},     // corner (0, 0) at 0
        {3.99, 9.0, false},   // below 0
        {13.99, 9.0, true},   // corner (7, .) at 16.99
        {14.0, 9.0, false},   // corner at 17
        {9.0, 14.0, false},
    };
    // With the identity the corners lie at ref - 4 and ref + 3. At 13.99 the right corner is 16.99
    // and blends columns 16 and 17, the last one; at 14.0 it is 17 and would need column 18.
    for (const Case& k : cases) {
        Patch8 a, b;
        // The fill of 7 makes a partial write visible: a refused warp has to leave the destination
        // as it was.
        std::memset(a.pixels(), 7, 64);
        std::memset(b.pixels(), 7, 64);
        const Vec2i ref(fx16(k.x), fx16(k.y));
        EXPECT_EQ(transform(texture(), ref, I, a, false), k.ok) << k.x << " " << k.y;
        EXPECT_EQ(library(texture(), ref, I, b), k.ok) << k.x << " " << k.y;
        if (!k.ok) {
            for (int i = 0; i < 64; ++i) EXPECT_EQ(a.pixels()[i], 7);
        }
    }
    Patch18 holed = texture();
    // With the centre at (9, 9) and the identity, the first corner samples exactly (5, 5), so this
    // one zero decides between the two calls below, which differ only in the last argument.
    holed.at(5, 5) = 0;
    Patch8 dst;
    EXPECT_FALSE(transform(holed, Vec2i(fx16(9), fx16(9)), I, dst, true));
    EXPECT_TRUE(transform(holed, Vec2i(fx16(9), fx16(9)), I, dst, false));
}

TEST(AffineTransform, LibraryWarpGivesTheSameBytes) {
    const Patch18 src = texture();
    for (int k = 0; k < 40; ++k) {
        // The sweep covers angles from 0 to 5.85 radians and scales from 0.6 to 1.38, so the
        // matrix entries take both signs.
        const double a = 0.15 * k, s = 0.6 + 0.02 * k;
        // The factor 1.1 on one entry makes the map more than a rotation with scale, so the two
        // off-diagonal terms are exercised with different magnitudes.
        const Mat2i M(fx16(s * std::cos(a)), fx16(-s * std::sin(a)), fx16(s * std::sin(a) * 1.1), fx16(s * std::cos(a)));
        const Vec2i ref(fx16(8.3 + 0.03 * k), fx16(9.7 - 0.02 * k));
        Patch8 a8, b8;
        const bool okA = transform(src, ref, M, a8, false);
        const bool okB = library(src, ref, M, b8);
        // Both sides have to agree on refusal too; the bytes are compared only when both have
        // filled their patch.
        ASSERT_EQ(okA, okB) << k;
        if (okA) {
            EXPECT_EQ(std::memcmp(a8.pixels(), b8.pixels(), 64), 0) << k;
        }
    }
    // A zero matrix with a zero reference puts every sample at (0, 0), inside the patch, so the
    // failures below come from the null source and from a stride of 17 that is shorter than an
    // 18-pixel row.
    const int32_t ref[2] = {0, 0}, m[4] = {0, 0, 0, 0};
    uint8_t dst[64];
    EXPECT_NE(rvsTransformAffine8x8u8_v2(nullptr, 18, ref, m, dst, 8), 0);
    EXPECT_NE(rvsTransformAffine8x8u8_v2(src.pixels(), 17, ref, m, dst, 8), 0);
}

TEST(AffineTransform, ImageFormsAgreeWithTheSizedLibraryWarpAndFillTheNCCPatch) {
    // A 41 x 29 level with padding columns, so that the row stride is used.
    AR::CV::Image8 level;
    level.allocPixels(AR::Math::Vec2I(48, 29));
    level.allocPixels(AR::Math::Vec2I(41, 29));
    // If the buffer rows were exactly 41 long, code that stepped by the width instead of the
    // stride would pass unnoticed.
    ASSERT_NE(level.bufferSize()(0), 41);
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 41; ++x)
            level.pixels()[y * level.bufferSize()(0) + x] = static_cast<unsigned char>(1 + ((x * 37 + y * 91 + x * y * 13) % 250));
    int written = 0, refused = 0;
    for (int k = 0; k < 60; ++k) {
        const double a = 0.11 * k, s = 0.7 + 0.03 * k;
        const Mat2i M(fx16(s * std::cos(a)), fx16(-s * std::sin(a)), fx16(s * std::sin(a)), fx16(s * std::cos(a)));
        // The centre moves from (4.3, 3.9) to (39.7, 27.5) while the scale grows from 0.7 to 2.47,
        // so the sweep starts inside the level and ends beyond its border.
        const Vec2i ref(fx16(4.3 + 0.6 * k), fx16(3.9 + 0.4 * k));
        Patch8 a8;
        AR::CV::NCCPatch8x8 patch;
        uint8_t b8[64];
        const bool okA = transform(level, ref, M, a8, false);
        const bool okP = transform(level, ref, M, patch, false);
        const int32_t r[2] = {ref(0), ref(1)}, m[4] = {M(0, 0), M(0, 1), M(1, 0), M(1, 1)};
        const bool okB = rvsTransformAffine8x8u8(level.pixels(), 41, 29, uint32_t(level.stride()), r, m, b8) == 0;
        ASSERT_EQ(okA, okB) << k;
        ASSERT_EQ(okA, okP) << k;
        (okA ? written : refused)++;
        if (okA) {
            EXPECT_EQ(std::memcmp(a8.pixels(), b8, 64), 0) << k;
            EXPECT_EQ(std::memcmp(patch.getPixels(), b8, 64), 0) << k;
            // A patch that has just been filled must carry no flags, whatever its pixels are.
            EXPECT_EQ(patch.getFlags(), 0) << k;
        }
    }
    // These counts keep the loop from passing emptily: agreement means little if nearly all maps
    // were accepted or nearly all refused.
    EXPECT_GT(written, 10);
    EXPECT_GT(refused, 10);
    Patch8 dst;
    // An image without pixels has to be refused before anything is read from it.
    EXPECT_FALSE(transform(AR::CV::Image8(), Vec2i(fx16(4), fx16(4)), Mat2i(fx16(1), 0, 0, fx16(1)), dst, false));
}

} // namespace

// The image source: the same sampling, bounded by the image instead of the patch.
namespace image_source {

using AR::CV::Image8;
using AR::Math::Fx32;
using AR::Math::Matrix22X32;
using AR::Math::Vec2X32;

// The same seed gives the same image on each run. Zeros can occur among the values, so callers
// that want only the bounds tested pass false as the last argument of transform.
Image8 randomImage(int w, int h, unsigned seed) {
    Image8 im(AR::Math::Vec2I(w, h), 0);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) im.pixels()[y * im.bufferSize()(0) + x] = static_cast<unsigned char>(rng() & 255);
    return im;
}

// Takes the bits as they are, without scaling: raw(65536) is 1.0, while Fx32(1) starts from the
// whole number.
Fx32 raw(int64_t v) { return Fx32::fromRaw(int32_t(v)); }

// Bilinear in double at the position quantised to the 8-bit weights the
// sampler uses; the sampler's shifts only round down, by less than 2 levels.
double reference(const Image8& im, int64_t x, int64_t y) {
    const int stride = im.bufferSize()(0);
    // The high part is the pixel and bits 8 to 15 are the weight: x = 2.5 is 0x28000, giving i = 2
    // and fx = 128 / 256. Columns i + 1 and rows j + 1 are read without a check, so this may be
    // called only for positions the warp has accepted.
    const int i = int(x >> 16), j = int(y >> 16);
    const double fx = double((x >> 8) & 255) / 256.0, fy = double((y >> 8) & 255) / 256.0;
    const auto p = [&](int a, int b) { return double(im.pixels()[b * stride + a]); };
    const double top = p(i, j) + (p(i + 1, j) - p(i, j)) * fx;
    const double bottom = p(i, j + 1) + (p(i + 1, j + 1) - p(i, j + 1)) * fx;
    return top + (bottom - top) * fy;
}

TEST(AffineTransformImage, MatchesADoubleBilinearReferenceOverRandomMaps) {
    const Image8 im = randomImage(64, 48, 7);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> angle(-3.1, 3.1), scale(0.4, 2.2), shear(-0.3, 0.3), pos(0.0, 1.0);
    int filled = 0;
    for (int k = 0; k < 400; ++k) {
        const double a = angle(rng), s = scale(rng), h = shear(rng);
        // The entries stay in 64 bits so that the positions computed below are exact; the warp
        // receives the same raw values.
        const int64_t m[2][2] = {{int64_t(s * std::cos(a) * 65536), int64_t((h - s * std::sin(a)) * 65536)},
                                 {int64_t(s * std::sin(a) * 65536), int64_t(s * std::cos(a) * 65536)}};
        // Centres fall in 4 to 60 by 4 to 44 on a 64 x 48 image, so large scales near the border
        // are refused and skipped.
        const int64_t cx = int64_t((4 + pos(rng) * 56) * 65536), cy = int64_t((4 + pos(rng) * 40) * 65536);
        Patch8 dst;
        const Matrix22X32 M(raw(m[0][0]), raw(m[0][1]), raw(m[1][0]), raw(m[1][1]));
        if (!transform(im, Vec2X32(raw(cx), raw(cy)), M, dst, false))
            continue;
        ++filled;
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c) {
                const int64_t x = cx + m[0][0] * (c - 4) + m[0][1] * (r - 4);
                const int64_t y = cy + m[1][0] * (c - 4) + m[1][1] * (r - 4);
                const double ref = reference(im, x, y);
                EXPECT_LE(double(dst.at(c, r)), ref + 1e-9) << k;
                EXPECT_GT(double(dst.at(c, r)), ref - 2.0) << k;
            }
    }
    // Skipped maps check nothing, so more than half of the 400 have to be filled.
    EXPECT_GT(filled, 200);
}

TEST(AffineTransformImage, IdentityCopiesAndTheBoundsAreExact) {
    const Image8 im = randomImage(40, 30, 3);
    const Matrix22X32 I(Fx32(1), Fx32(0), Fx32(0), Fx32(1));
    Patch8 dst;
    // The centre (10, 12) puts the first sample on pixel (6, 8). All fractions are zero, so the
    // bytes must be plain copies.
    ASSERT_TRUE(transform(im, Vec2X32(Fx32(10), Fx32(12)), I, dst, false));
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) EXPECT_EQ(dst.at(c, r), im.pixels()[(8 + r) * im.bufferSize()(0) + 6 + c]);
    struct Case {
        double cx, cy;
        bool ok;
    } cases[] = {{4, 4, true},       {40 - 5, 30 - 5, true}, {3.999, 10, false},
                 {40 - 4, 10, false}, {10, 30 - 4, false},    {10, 3.999, false}};
    // The last centre accepted is (35, 25): its far corner is (38, 28), and the blend also reads
    // column 39 and row 29, the last ones. One pixel further would read outside.
    for (const Case& k : cases) {
        Patch8 out;
        std::memset(out.pixels(), 7, 64);
        const bool ok = transform(im, Vec2X32(Fx32(float(k.cx)), Fx32(float(k.cy))), I, out, false);
        EXPECT_EQ(ok, k.ok) << k.cx << " " << k.cy;
        if (!ok) {
            for (int i = 0; i < 64; ++i) ASSERT_EQ(out.pixels()[i], 7);
        }
    }
    // A half-pixel shift averages neighbours; twice the step spans 15 columns.
    ASSERT_TRUE(transform(im, Vec2X32(Fx32(10.5f), Fx32(12)), I, dst, false));
    // A weight of 128 gives a + ((b - a) * 128 >> 8), which equals (a + b) >> 1 also when b is
    // smaller than a.
    EXPECT_EQ(dst.at(0, 0), (im.pixels()[8 * im.bufferSize()(0) + 6] + im.pixels()[8 * im.bufferSize()(0) + 7]) >> 1);
    const Matrix22X32 wide(Fx32(2), Fx32(0), Fx32(0), Fx32(1));
    // Steps of two reach from cx - 8 to cx + 6. That allows 8 (first column 0) to 32 (last sample
    // 38, neighbour 39); 7 and 33 each miss by one column.
    EXPECT_TRUE(transform(im, Vec2X32(Fx32(8), Fx32(12)), wide, dst, false));
    EXPECT_FALSE(transform(im, Vec2X32(Fx32(7), Fx32(12)), wide, dst, false));
    EXPECT_TRUE(transform(im, Vec2X32(Fx32(32), Fx32(12)), wide, dst, false));
    EXPECT_FALSE(transform(im, Vec2X32(Fx32(33), Fx32(12)), wide, dst, false));
}

TEST(AffineTransformImage, OverflowingMapsAndZeroCornersAreRefused) {
    Image8 im = randomImage(40, 30, 5);
    Patch8 dst;
    // The corners leave the 16.16 range: the 32-bit sum would wrap back inside.
    const Matrix22X32 huge(raw(0x40000000), Fx32(0), Fx32(0), Fx32(1));
    // The entry is 16384.0, and -4 times it is -2^32 in raw units, which 32 bits reduce to 0. The
    // left corners would then appear to lie at x = 20, so the range must be tested in wider
    // arithmetic.
    EXPECT_FALSE(transform(im, Vec2X32(Fx32(20), Fx32(15)), huge, dst, false));
    const Matrix22X32 I(Fx32(1), Fx32(0), Fx32(0), Fx32(1));
    im.pixels()[11 * im.bufferSize()(0) + 16] = 0; // corner (-4, -4) of centre (20, 15)
    EXPECT_FALSE(transform(im, Vec2X32(Fx32(20), Fx32(15)), I, dst, true));
    EXPECT_TRUE(transform(im, Vec2X32(Fx32(20), Fx32(15)), I, dst, false));
    EXPECT_FALSE(transform(Image8(), Vec2X32(Fx32(20), Fx32(15)), I, dst, false));
}

} // namespace image_source
