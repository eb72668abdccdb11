#include "AR/CV/Image/AffineTransform.h"

#include "rapvis_warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using AR::CV::ImageOps::transform;
using Patch18 = AR::CV::SmallImage<unsigned char, 18, 18>;
using Patch8 = AR::CV::SmallImage<unsigned char, 8, 8>;
using Vec2i = AR::Math::Vector<int32_t, 2>;
using Mat2i = AR::Math::Matrix<int32_t, 2, 2>;

int32_t fx16(double v) { return int32_t(std::lround(v * 65536.0)); }

// Pixel (x, y) = 10 x + y: bilinear sampling of a plane is easy to do by hand.
Patch18 ramp() {
    Patch18 p;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x) p.at(x, y) = static_cast<unsigned char>(10 * x + y);
    return p;
}

Patch18 texture() {
    Patch18 p;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x) p.at(x, y) = static_cast<unsigned char>(1 + ((x * 37 + y * 91 + x * y * 13) % 250));
    return p;
}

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
    ASSERT_TRUE(transform(ramp(), ref, I, dst, false));
    // (u, v) samples (5.25 + u, 5.5 + v): q00 + (10 * 64 >> 8) + (1 * 128 >> 8) = q00 + 2.
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) EXPECT_EQ(dst.at(u, v), 10 * (5 + u) + (5 + v) + 2) << u << " " << v;
    // A half-scale warp around the centre: (u - 4) / 2 steps, weights 0 or 128.
    const Mat2i half(fx16(0.5), 0, 0, fx16(0.5));
    ASSERT_TRUE(transform(ramp(), Vec2i(fx16(9), fx16(9)), half, dst, false));
    EXPECT_EQ(dst.at(0, 0), 10 * 7 + 7);
    EXPECT_EQ(dst.at(1, 0), 10 * 7 + 5 + 7);  // x = 7.5: 70 + (10 * 128 >> 8)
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
    for (const Case& k : cases) {
        Patch8 a, b;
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
    holed.at(5, 5) = 0;
    Patch8 dst;
    EXPECT_FALSE(transform(holed, Vec2i(fx16(9), fx16(9)), I, dst, true));
    EXPECT_TRUE(transform(holed, Vec2i(fx16(9), fx16(9)), I, dst, false));
}

TEST(AffineTransform, LibraryWarpGivesTheSameBytes) {
    const Patch18 src = texture();
    for (int k = 0; k < 40; ++k) {
        const double a = 0.15 * k, s = 0.6 + 0.02 * k;
        const Mat2i M(fx16(s * std::cos(a)), fx16(-s * std::sin(a)), fx16(s * std::sin(a) * 1.1), fx16(s * std::cos(a)));
        const Vec2i ref(fx16(8.3 + 0.03 * k), fx16(9.7 - 0.02 * k));
        Patch8 a8, b8;
        const bool okA = transform(src, ref, M, a8, false);
        const bool okB = library(src, ref, M, b8);
        ASSERT_EQ(okA, okB) << k;
        if (okA) {
            EXPECT_EQ(std::memcmp(a8.pixels(), b8.pixels(), 64), 0) << k;
        }
    }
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
    ASSERT_NE(level.bufferSize()(0), 41);
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 41; ++x)
            level.pixels()[y * level.bufferSize()(0) + x] = static_cast<unsigned char>(1 + ((x * 37 + y * 91 + x * y * 13) % 250));
    int written = 0, refused = 0;
    for (int k = 0; k < 60; ++k) {
        const double a = 0.11 * k, s = 0.7 + 0.03 * k;
        const Mat2i M(fx16(s * std::cos(a)), fx16(-s * std::sin(a)), fx16(s * std::sin(a)), fx16(s * std::cos(a)));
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
            EXPECT_EQ(patch.getFlags(), 0) << k;
        }
    }
    EXPECT_GT(written, 10);
    EXPECT_GT(refused, 10);
    Patch8 dst;
    EXPECT_FALSE(transform(AR::CV::Image8(), Vec2i(fx16(4), fx16(4)), Mat2i(fx16(1), 0, 0, fx16(1)), dst, false));
}

} // namespace
