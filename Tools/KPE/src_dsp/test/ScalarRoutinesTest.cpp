/*
 * Checks the scalar matrix routines against plain loops that sum in double. The inputs are seeded
 * random values, and the outputs are prefilled so that elements outside the target block can be
 * shown to be unchanged. Hand-picked values cover what a tolerance would hide: whether a
 * multiply-add rounds once and in which order a dot product is summed.
 */
#include "KPE/kpeMathVIO.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

std::vector<float> randomFloats(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    std::vector<float> v(n);
    for (float& x : v)
        x = d(rng);
    return v;
}

TEST(MlaRoutines, ThreeByThreeTimesThreeByY) {
    std::vector<float> a = randomFloats(3 * 40, 1), b = randomFloats(3 * 148, 2), out = randomFloats(3 * 148, 3);
    const std::vector<float> before = out;
    const int Y = 17;
    // The width Y goes in the first descriptor field of b here; the Y x 3 routine takes its Y in
    // the second.
    kpeBlockDesc od{0, 0, out.data()}, bd{Y, 0, b.data()};
    kpeDataDesc ad{a.data()};
    MLA_stateN40_MAX148_3X3TIMES3xY(&od, &ad, &bd);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 148; ++c) {
            const size_t o = 148 * r + c;
            if (c >= Y) {
                EXPECT_EQ(out[o], before[o]);
                continue;
            }
            double dot = 0;
            for (int k = 0; k < 3; ++k)
                dot += static_cast<double>(a[40 * r + k]) * b[148 * k + c];
            // Fused steps round once each: the inner sum within two float roundings.
            EXPECT_NEAR(out[o], before[o] + dot, 4e-6 * (std::fabs(before[o]) + 12.0)) << r << "," << c;
        }
}

TEST(MlaRoutines, FusedStepsRoundOnce) {
    // -1 * 1 + (1 + 2^-23)(1 - 2^-23) = -2^-46 when fused; a rounded product 1 would give 0.
    const float e = 0x1p-23f;
    std::vector<float> a(120, 0.0f), b(3 * 148, 0.0f), out(3 * 148, 0.0f);
    // The -1 must be added first: the fused second step then keeps the 2^-46 that a separate
    // product would round away.
    a[0] = -1.0f;
    a[1] = 1.0f + e;
    b[0] = 1.0f;
    b[148] = 1.0f - e;
    kpeBlockDesc od{0, 0, out.data()}, bd{1, 0, b.data()};
    kpeDataDesc ad{a.data()};
    MLA_stateN40_MAX148_3X3TIMES3xY(&od, &ad, &bd);
    EXPECT_EQ(out[0], -0x1p-46f);

    std::vector<float> m(6, 0.0f), out2(148 * 2, 0.0f);
    m[0] = 1.0f;
    m[1] = 1.0f - e;
    // The signs move to the other factor, so b[0] * m[0] is -1 and b[148] * m[1] is again 1 -
    // 2^-46.
    b[0] = -1.0f;
    b[148] = 1.0f + e;
    kpeBlockDesc od2{0, 0, out2.data()}, bd2{0, 1, b.data()};
    kpeDataDesc md{m.data()};
    MLA_stateN40_MAX148_YX3TIMES3x2(&od2, &bd2, &md);
    EXPECT_EQ(out2[0], -0x1p-46f);
    EXPECT_EQ(out2[1], 0.0f);
}

TEST(MlaRoutines, YByThreeTimesThreeByTwo) {
    std::vector<float> b = randomFloats(3 * 148, 4), m = randomFloats(6, 5), out = randomFloats(148 * 148, 6);
    const std::vector<float> before = out;
    const int Y = 9;
    kpeBlockDesc od{0, 0, out.data()}, bd{0, Y, b.data()};
    kpeDataDesc md{m.data()};
    MLA_stateN40_MAX148_YX3TIMES3x2(&od, &bd, &md);
    for (int c = 0; c < 148; ++c)
        for (int col = 0; col < 3; ++col) {
            const size_t o = 148 * c + col;
            // Rows of out are 148 wide but the product has two columns, so column 2 must stay as
            // it was.
            if (c >= Y || col == 2) {
                EXPECT_EQ(out[o], before[o]);
                continue;
            }
            double dot = 0;
            // Both factors are read transposed: element (c, k) of b is at 148 * k + c, and element
            // (k, col) of m at 3 * col + k.
            for (int k = 0; k < 3; ++k)
                dot += static_cast<double>(b[148 * k + c]) * m[3 * col + k];
            EXPECT_NEAR(out[o], before[o] + dot, 4e-6 * (std::fabs(before[o]) + 12.0));
        }
}

TEST(MultiplyBlockLinear, MatchesThePlainProductOfStridedBlocks) {
    // A as 48 x 48 column-major (row stride 1, column stride 48); B row-major 72 x 72.
    std::vector<float> A = randomFloats(48 * 48, 7), B = randomFloats(72 * 72, 8), out(576 * 3, -9.0f);
    // The A block covers rows 24 to 47 and columns 20 to 43, so its start need not be a multiple
    // of 24. The B block starts at row 24 * 1 and column 24 * 2 = 48.
    const int r0 = 24, c0 = 20, br = 1, bc = 2, block = 2;
    kpeMath::multiplyBlockLinear(A.data(), B.data(), out.data(), r0, c0, 1, 48, br, bc, 72, 1, block, 0, 0);
    for (int t = 0; t < 24; ++t)
        for (int j = 0; j < 24; ++j) {
            const float v = out[576 * block + 24 * t + j];
            // A result block has 24 x 24 = 576 places, but just the first 8 columns are written;
            // the others keep the fill.
            if (j >= 8) {
                EXPECT_EQ(v, -9.0f);
                continue;
            }
            double sum = 0;
            for (int k = 0; k < 24; ++k)
                sum += static_cast<double>(A[(r0 + t) + (c0 + k) * 48]) * B[(24 * br + k) * 72 + 24 * bc + j];
            EXPECT_NEAR(v, sum, 2e-5) << t << "," << j;
        }
    for (int i = 0; i < 576 * 2; ++i)
        ASSERT_EQ(out[i], -9.0f);
}

TEST(DotGeneric, SumsInOrder) {
    EXPECT_EQ(kpeMath::dotGeneric(nullptr, nullptr, 0), 0.0f);
    const float a[3] = {1e8f, 1.0f, -1e8f}, b[3] = {1.0f, 1.0f, 1.0f};
    // Summing in another order, such as 1e8 - 1e8 + 1, would give 1.
    EXPECT_EQ(kpeMath::dotGeneric(a, b, 3), 0.0f); // 1e8 + 1 rounds to 1e8 before the last term
    const float c[4] = {1.5f, -2.0f, 0.25f, 4.0f}, d[4] = {2.0f, 0.5f, 8.0f, -1.0f};
    EXPECT_EQ(kpeMath::dotGeneric(c, d, 4), 3.0f - 1.0f + 2.0f - 4.0f);
}

} // namespace
