/*
 * Checks a vector format whose lanes hold a signed 32-bit mantissa m and an exponent e, with the
 * value m * 2^(e - 31). The conversion tests send floats or doubles in and back out; the
 * arithmetic tests feed chosen or random values to the operations and check the result fields or
 * their float value. Hand-worked cases are copied into all lanes and read back from lane 0. Where
 * the sign of a zero matters, floats are compared as bit patterns, since == treats -0.0 and 0.0 as
 * equal.
 */
#include "KPE/zf32.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace {

float fromBits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

uint32_t bitsOf(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

vzf32_t splat(int32_t m, int32_t e) {
    vzf32_t v;
    for (int i = 0; i < VZF32_LANES; ++i) {
        v.m[i] = m;
        v.e[i] = e;
    }
    return v;
}

vzf32_t fromFloats(const float (&f)[VZF32_LANES]) {
    return vzf32_from_float(f);
}

TEST(Zf32Convert, NormalFloatsRoundTripForEveryExponent) {
    // Biased exponents 0 and 255 are left out because subnormals and NaNs do not come back bit for
    // bit; SpecialsAndSubnormals covers those.
    for (uint32_t biased = 1; biased <= 254; ++biased) {
        float in[VZF32_LANES], out[VZF32_LANES];
        for (int i = 0; i < VZF32_LANES; ++i) {
            // The multiplier varies the fraction from lane to lane, and the mask keeps it to 23
            // bits so that it cannot spill into the exponent. Lanes 0 and 1 are then pinned to the
            // smallest and largest fraction.
            uint32_t fraction = (static_cast<uint32_t>(i) * 2654435761u) & 0x7FFFFFu;
            if (i == 0)
                fraction = 0;
            if (i == 1)
                fraction = 0x7FFFFFu;
            in[i] = fromBits((i % 2 ? 0x80000000u : 0u) | biased << 23 | fraction);
        }
        vzf32_t v = vzf32_from_float(in);
        vzf32_to_float(&v, out);
        for (int i = 0; i < VZF32_LANES; ++i)
            ASSERT_EQ(bitsOf(out[i]), bitsOf(in[i])) << "biased " << biased << " lane " << i;
    }
}

TEST(Zf32Convert, HandCheckedEncodings) {
    float in[VZF32_LANES] = {1.0f, -1.0f, 0.75f, 3.0f};
    vzf32_t v = vzf32_from_float(in);
    EXPECT_EQ(v.m[0], 1 << 30); // 1.0 = 2^30 * 2^(1 - 31)
    EXPECT_EQ(v.e[0], 1);
    EXPECT_EQ(v.m[1], -(1 << 30));
    EXPECT_EQ(v.m[2], 3 << 29); // 0.75 = 1.5 * 2^-1
    EXPECT_EQ(v.e[2], 0);
    EXPECT_EQ(v.m[3], 3 << 29);
    EXPECT_EQ(v.e[3], 2);
    EXPECT_EQ(v.m[4], 0); // the zero lanes
    EXPECT_EQ(v.e[4], VZF32_ZERO_EXP);
}

TEST(Zf32Convert, SpecialsAndSubnormals) {
    const float inf = std::numeric_limits<float>::infinity();
    float in[VZF32_LANES] = {0.0f, -0.0f, fromBits(1), fromBits(0x807FFFFFu), inf, -inf,
                             std::numeric_limits<float>::quiet_NaN(), fromBits(0xFFC00001u)};
    // Both zeros and both subnormals come back as +0, losing the sign, while a NaN comes back as
    // the infinity of its own sign: 0xFFC00001 gives 0xFF800000.
    const uint32_t expected[8] = {0, 0, 0, 0, 0x7F800000u, 0xFF800000u, 0x7F800000u, 0xFF800000u};
    vzf32_t v = vzf32_from_float(in);
    float out[VZF32_LANES];
    vzf32_to_float(&v, out);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(bitsOf(out[i]), expected[i]) << i;
}

TEST(Zf32Convert, ToFloatRoundsHalvesUpAndSaturatesExponents) {
    struct Case {
        int32_t m, e;
        float expected;
    } cases[] = {
        {(1 << 30) + 63, 1, 1.0f},                          // below half an ulp: down
        {(1 << 30) + 64, 1, 1.0f + 0x1p-23f},               // exactly half: up
        {-((1 << 30) + 64), 1, -(1.0f + 0x1p-23f)},         // by magnitude
        {INT32_MAX, 1, 2.0f - 0x1p-23f},                    // rounding would carry: saturates
        {1 << 30, 200, std::numeric_limits<float>::infinity()},
        {-(1 << 30), -200, -0.0f},
    };
    // A mantissa from 2^30 up has 7 bits more than a float's 24-bit significand, so one float step
    // is 128 and half a step is 64. The bit comparison makes the last case demand -0.0.
    for (const Case& c : cases) {
        vzf32_t v = splat(c.m, c.e);
        float out[VZF32_LANES];
        vzf32_to_float(&v, out);
        EXPECT_EQ(bitsOf(out[0]), bitsOf(c.expected)) << c.m << " " << c.e;
    }
}

TEST(Zf32Convert, DoublesTruncateTo30FractionBits) {
    // With exponent 1 the mantissa of 1.0 is 2^30, so 2^-30 adds exactly 1 to it and survives,
    // while 2^-31 adds one half and is cut off. The subnormal 1e-320 reads as zero.
    double in[VZF32_LANES] = {1.0, -2.5, 1.0 + 0x1p-30, 1.0 + 0x1p-31, 0.0, 1e-320,
                              std::numeric_limits<double>::infinity()};
    vzf32_t v = vzf32_from_double(in);
    double out[VZF32_LANES];
    vzf32_to_double(&v, out);
    const double expected[7] = {1.0, -2.5, 1.0 + 0x1p-30, 1.0, 0.0, 0.0, std::numeric_limits<double>::infinity()};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(v.m[0], 1 << 30);
    EXPECT_EQ(v.e[0], 1);
}

TEST(Zf32Arithmetic, HandCheckedProductsAndSums) {
    // Before normalising, the product mantissa is am * bm / 2^31 and its exponent ae + be. For 1 *
    // 1 that is 2^29 with exponent 2, which becomes 2^30 with exponent 1. Negative mantissas
    // normalise as far as -2^31, so the product -1 is INT32_MIN with exponent 0.
    struct Case {
        int32_t am, ae, bm, be;
        int32_t mpyM, mpyE, addM, addE;
    } cases[] = {
        // 1 * 1 = 1, 1 + 1 = 2
        {1 << 30, 1, 1 << 30, 1, 1 << 30, 1, 1 << 30, 2},
        // 1 * -1 = -1, normalised to -2^31 * 2^-31; 1 + -1 = 0
        {1 << 30, 1, -(1 << 30), 1, INT32_MIN, 0, 0, VZF32_ZERO_EXP},
        // -2^31 squared saturates the product mantissa
        {INT32_MIN, 0, INT32_MIN, 0, INT32_MAX, 0, INT32_MIN, 1},
        // 1.5 * 0.75 = 1.125; 1.5 + 0.75 = 2.25 (exponents 1 and 0)
        {3 << 29, 1, 3 << 29, 0, 9 << 27, 1, 9 << 27, 2},
        // A term shifted by more than 31 is dropped: 1 + 2^-40 = 1
        {1 << 30, 1, 1 << 30, -39, 1 << 30, -39, 1 << 30, 1},
    };
    for (const Case& c : cases) {
        vzf32_t a = splat(c.am, c.ae), b = splat(c.bm, c.be);
        vzf32_t p = vzf32_mpy(&a, &b), s = vzf32_add(&a, &b);
        EXPECT_EQ(p.m[0], c.mpyM) << c.am << " " << c.bm;
        EXPECT_EQ(p.e[0], c.mpyE) << c.am << " " << c.bm;
        EXPECT_EQ(s.m[0], c.addM) << c.am << " " << c.bm;
        EXPECT_EQ(s.e[0], c.addE) << c.am << " " << c.bm;
    }
}

TEST(Zf32Arithmetic, ProductMantissaRoundsHalvesUpward) {
    // 2^30 * 1 / 2^31 = 0.5 -> 1; -0.5 -> 0 (zero, zero exponent); 1.5 -> 2
    struct Case {
        // The exponent sum 1 + 1 drops by the normalising shift: a rounded mantissa of 1 moves up
        // 30 bits to 2^30 and ends at 2 - 30, a mantissa of 2 moves up 29 bits.
        int32_t am, bm, m, e;
    } cases[] = {{1 << 30, 1, 1 << 30, 2 - 30}, {1 << 30, -1, 0, VZF32_ZERO_EXP}, {3 << 29, 2, 1 << 30, 2 - 29}};
    for (const Case& c : cases) {
        vzf32_t a = splat(c.am, 1), b = splat(c.bm, 1);
        vzf32_t p = vzf32_mpy(&a, &b);
        EXPECT_EQ(p.m[0], c.m) << c.bm;
        EXPECT_EQ(p.e[0], c.e) << c.bm;
    }
}

TEST(Zf32Arithmetic, ZeroAndExponentLimits) {
    vzf32_t zero = splat(0, VZF32_ZERO_EXP), one = splat(1 << 30, 1), tiny = splat(1 << 30, -VZF32_MAX_EXP + 5);
    vzf32_t p = vzf32_mpy(&zero, &one);
    EXPECT_EQ(p.m[0], 0);
    EXPECT_EQ(p.e[0], VZF32_ZERO_EXP);
    p = vzf32_mpy(&tiny, &tiny); // exponent below the zero exponent: zero
    EXPECT_EQ(p.m[0], 0);
    EXPECT_EQ(p.e[0], VZF32_ZERO_EXP);
    vzf32_t huge = splat(1 << 30, VZF32_MAX_EXP);
    p = vzf32_mpy(&huge, &huge);
    EXPECT_EQ(p.e[0], VZF32_MAX_EXP);
    vzf32_t s = vzf32_add(&zero, &one);
    EXPECT_EQ(s.m[0], 1 << 30);
    EXPECT_EQ(s.e[0], 1);
}

TEST(Zf32Arithmetic, NegateAbsSubAndFusedForms) {
    // The values are -8, 3, 1 and 2. +2^31 does not fit an int32_t, so negating or taking the
    // absolute value of the first must saturate the mantissa.
    vzf32_t minM = splat(INT32_MIN, 3), a = splat(3 << 29, 2), b = splat(1 << 30, 1), c = splat(1 << 30, 2);
    vzf32_t n = vzf32_negate(&minM);
    EXPECT_EQ(n.m[0], INT32_MAX);
    EXPECT_EQ(n.e[0], 3);
    vzf32_t ab = vzf32_abs(&minM);
    EXPECT_EQ(ab.m[0], INT32_MAX);
    float out[VZF32_LANES];
    vzf32_t d = vzf32_sub(&a, &b); // 3 - 1
    vzf32_to_float(&d, out);
    EXPECT_EQ(out[0], 2.0f);
    vzf32_t f = vzf32_mpyadd(&a, &b, &c); // 3 + 1 * 2
    vzf32_to_float(&f, out);
    EXPECT_EQ(out[0], 5.0f);
    f = vzf32_mpysub(&a, &b, &c); // 3 - 1 * 2
    vzf32_to_float(&f, out);
    EXPECT_EQ(out[0], 1.0f);
}

TEST(Zf32Arithmetic, RandomProductsAndSumsMatchDoubleWithinZf32Rounding) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mag(-8.0f, 8.0f);
    std::uniform_int_distribution<int> ex(-20, 20);
    for (int round = 0; round < 50; ++round) {
        float x[VZF32_LANES], y[VZF32_LANES];
        for (int i = 0; i < VZF32_LANES; ++i) {
            // Magnitudes stay within 8 * 2^20 = 2^23 and products within 2^46, far from float
            // overflow.
            x[i] = std::ldexp(mag(rng), ex(rng));
            y[i] = std::ldexp(mag(rng), ex(rng));
        }
        vzf32_t a = fromFloats(x), b = fromFloats(y);
        vzf32_t p = vzf32_mpy(&a, &b), s = vzf32_add(&a, &b);
        float pf[VZF32_LANES], sf[VZF32_LANES];
        vzf32_to_float(&p, pf);
        vzf32_to_float(&s, sf);
        for (int i = 0; i < VZF32_LANES; ++i) {
            const double prod = static_cast<double>(x[i]) * y[i];
            const double sum = static_cast<double>(x[i]) + y[i];
            // Product: one float rounding plus 2^-30; sum: the halving drops one bit of each operand.
            EXPECT_LE(std::fabs(pf[i] - prod), std::fabs(prod) * 0x1p-23) << x[i] << "*" << y[i];
            // The operand term is needed because x and y can nearly cancel: the sum is then close
            // to 0, but the bits lost in alignment still scale with the operands.
            const double bound = (std::fabs(x[i]) + std::fabs(y[i])) * 0x1p-29 + std::fabs(sum) * 0x1p-23;
            EXPECT_LE(std::fabs(sf[i] - sum), bound) << x[i] << "+" << y[i];
        }
    }
}

} // namespace
