/*
 * Checks the fixed-point conversions, tables, reciprocals, roots, trigonometry, integer helpers
 * and number type against hand-worked raw values and against double arithmetic. A 15.16 value is
 * the real number times 65536 in 32 bits and a 31.32 value is the real number times 2^32 in 64
 * bits, so the sweeps scale the libm answer by the same factor before comparing. Most sweeps
 * multiply the argument by a constant, which gives small and large magnitudes equal weight. Exact
 * comparisons are kept for results whose rounding is part of the contract; approximations get a
 * tolerance.
 */
#include "AR/Math/FixedPoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

using namespace AR::Math;
using namespace AR::Math::Conversion;
using namespace AR::Math::FxOps;

namespace {

// Runs first in this program: concurrent first callers must all see complete tables.
TEST(FixedPointTables, FirstFillIsSharedByConcurrentCallers) {
    std::vector<std::thread> threads;
    // The vector has its full size before the threads start, so each thread writes its own slot
    // without a lock and no reallocation can move the slots. The summed calls cover both the sine
    // and the arc cosine table.
    std::vector<int32_t> results(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&results, i] { results[i] = sin15dot16(102943) + acos15dot16(0); });
    for (std::thread& t : threads) t.join();
    // The sine of pi/2 is held as 65535, one unit below 1.0, and acos(0) is twice the stored half
    // angle 51471. Each slot must therefore hold 65535 + 102942 = 168477; an entry read before it
    // was filled would change the sum.
    for (int32_t r : results) EXPECT_EQ(r, 65535 + 2 * 51471);
    EXPECT_EQ(getLUT().filled, 1);
}

TEST(FixedPointTables, KnownEntries) {
    // Sine entry i is 65536 * sin(i * pi / 8192), cut to an integer: entry 2048 is 65536 *
    // sin(pi/4) = 46340.95, stored as 46340. The arc cosine table holds half the angle: entry 2048
    // stands for acos(0.5), which is 68629.1 in raw units and is stored as 34314.
    const LUT& lut = getLUT();
    EXPECT_EQ(lut.sinTable[0], 0);
    EXPECT_EQ(lut.sinTable[1], 25);
    EXPECT_EQ(lut.sinTable[2], 50);
    EXPECT_EQ(lut.sinTable[2048], 46340);
    EXPECT_EQ(lut.sinTable[4094], 65535);
    EXPECT_EQ(lut.sinTable[4095], 65535);
    EXPECT_EQ(lut.acosTable[0], 51471);
    EXPECT_EQ(lut.acosTable[2048], 34314);
    EXPECT_EQ(lut.acosTable[4094], 1024);
    EXPECT_EQ(lut.acosTable[4095], 724);
}

TEST(FixedPointConversion, FloatToFixedTruncatesTowardZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A finite value is scaled by 2^q and cut: 1e-6 * 65536 is about 0.066 and gives 0, while 7.9
    // with q = 0 gives 7. NaN gives 0. A value that does not fit saturates by its sign, as 40000 *
    // 65536 is about 2.6e9 and INT32_MAX is about 2.1e9.
    struct Case {
        int q;
        float x;
        int32_t expect;
    } cases[] = {
        {16, 1.5f, 98304},       {16, -1.5f, -98304},   {16, 1e-6f, 0},          {16, 0.0f, 0},
        {16, -0.0f, 0},          {16, 1e-40f, 0},       {0, 7.9f, 7},            {0, -7.9f, -7},
        {16, nan, 0},            {16, inf, INT32_MAX},  {16, -inf, INT32_MIN},   {16, 40000.0f, INT32_MAX},
        {16, -40000.0f, INT32_MIN}, {31, 0.5f, 1 << 30}, {30, 1.999f, int32_t(1.999f * 1073741824.0)},
    };
    for (const Case& c : cases) EXPECT_EQ(float2fixed32Fast(c.q, c.x), c.expect) << c.q << " " << c.x;
    EXPECT_EQ(float2fixed16Fast(8, 1.5f), 384);
    // The 16-bit form saturates at its own limits: 200 * 256 = 51200 is above 32767.
    EXPECT_EQ(float2fixed16Fast(8, 200.0f), INT16_MAX);
    EXPECT_EQ(float2fixed16Fast(8, -200.0f), INT16_MIN);
    EXPECT_EQ(float2fixed64Fast(32, 1.5f), int64_t(3) << 31);
    EXPECT_EQ(float2fixed64Fast(32, 1e12f), INT64_MAX);
    // against exact double arithmetic over a range of magnitudes
    for (double m = 1e-4; m < 3e4; m *= 1.37) {
        // Magnitudes stay below 30000 so that x * 65536 stays under 2^31 and the cast of the
        // reference value is defined. Scaling by a power of two is exact in double, so equality
        // can be demanded.
        const float x = float(m);
        EXPECT_EQ(float2fixed32Fast(16, x), int32_t(std::trunc(double(x) * 65536.0))) << x;
        EXPECT_EQ(float2fixed32Fast(16, -x), -int32_t(std::trunc(double(x) * 65536.0))) << x;
        EXPECT_EQ(float2fixed64Fast(32, x), int64_t(std::trunc(double(x) * 4294967296.0))) << x;
    }
}

// The float whose mantissa keeps the 24 leading bits of |v| (no rounding), scaled by 2^-q.
float truncatedFloat(int q, int64_t v) {
    // Negating as uint64_t avoids signed overflow for the most negative input. v must not be 0:
    // with no bit set, the search below would run p past zero into a negative shift.
    uint64_t a = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
    int p = 63;
    while (!(a >> p)) --p;
    // p is the index of the top bit, so clearing the lowest p - 23 bits leaves 24 significant
    // ones. For v = 16777219, p is 24 and one bit goes, giving 16777218, where rounding to nearest
    // would give 16777220.
    if (p > 23) a &= ~((uint64_t(1) << (p - 23)) - 1);
    const float f = float(std::ldexp(double(a), -q));
    return v < 0 ? -f : f;
}

TEST(FixedPointConversion, FixedToFloatKeepsTheLeadingBits) {
    EXPECT_EQ(fixed2float32Fast(16, 98304), 1.5f);
    EXPECT_EQ(fixed2float32Fast(16, 0), 0.0f);
    EXPECT_EQ(fixed2float32Fast(16, INT32_MIN), -32768.0f);
    // Visits 1, 4, 13, 40 and so on, a mix of bit patterns at every size. The last step leaves
    // about 6.1e18, which still fits int64_t, so the loop ends without overflow.
    for (int64_t v = 1; v < (int64_t(1) << 62); v = v * 3 + 1) {
        if (v <= INT32_MAX) {
            EXPECT_EQ(fixed2float32Fast(16, int32_t(v)), truncatedFloat(16, v)) << v;
            EXPECT_EQ(fixed2float32Fast(16, int32_t(-v)), truncatedFloat(16, -v)) << v;
        }
        EXPECT_EQ(fixed2float64Fast(32, v), truncatedFloat(32, v)) << v;
    }
}

TEST(FixedPointReciprocal, AgainstDivisionOverALogRange) {
    EXPECT_NEAR(inverse15dot16(65536), 65536, 1);
    // On raw values the reciprocal is 2^32 / x: raw -131072 is -2.0 and gives -32768, which is
    // -0.5. Zero takes the largest value. INT32_MIN has no positive counterpart in 32 bits, so its
    // sign needs care.
    EXPECT_EQ(inverse15dot16(0), 0x7FFFFFFF);
    EXPECT_EQ(inverse15dot16(-131072), -32768);
    EXPECT_EQ(inverse15dot16(INT32_MIN), -2);  // 1 / -32768
    EXPECT_EQ(inverse15dot16(1), 0x7FFFFFFF);  // 65536.0 does not fit: saturated
    for (double x = 1.0 / 256; x < 30000; x *= 1.1) {
        const int32_t fx = int32_t(x * 65536);
        const double truth = 65536.0 * 65536.0 / fx;
        // The relative bound alone would be too strict for large x: near 30000 the result is only
        // about 2 raw units, so the floor of 2 units takes over.
        EXPECT_NEAR(inverse15dot16(fx), truth, std::max(2.0, truth * 2e-4)) << x;
        EXPECT_NEAR(inverse15dot16(-fx), -truth, std::max(2.0, truth * 2e-4)) << x;
    }
    EXPECT_EQ(inverse31dot32(0), INT64_MAX);
    EXPECT_NEAR(double(inverse31dot32(int64_t(1) << 32)), 4294967296.0, 2);
    for (double x = 1.0 / 65536; x < 1e9; x *= 1.3) {
        const int64_t fx = int64_t(x * 4294967296.0);
        const double truth = 4294967296.0 * 4294967296.0 / double(fx);
        EXPECT_NEAR(double(inverse31dot32(fx)), truth, std::max(2.0, truth * 1e-8)) << x;
        EXPECT_NEAR(double(inverse31dot32(-fx)), -truth, std::max(2.0, truth * 1e-8)) << x;
    }
}

TEST(FixedPointInvSqrt, AgainstLibmOverALogRange) {
    EXPECT_EQ(invSqrt_15dot16(65536), 65536);
    EXPECT_NEAR(invSqrt_15dot16(262144), 32768, 8);
    // Zero and negative inputs have no real result and share the saturated value.
    EXPECT_EQ(invSqrt_15dot16(0), 0x7FFFFFFF);
    EXPECT_EQ(invSqrt_15dot16(-65536), 0x7FFFFFFF);
    EXPECT_EQ(invSqrt_15dot16(INT32_MIN), 0x7FFFFFFF);
    // The sweep starts at raw 1, the smallest positive input. Its result is 256.0, raw 16777216,
    // so nothing in the range saturates.
    for (double x = 1.0 / 65536; x < 32000; x *= 1.07) {
        const int32_t fx = int32_t(x * 65536);
        const double truth = 65536.0 / std::sqrt(fx / 65536.0);
        EXPECT_NEAR(invSqrt_15dot16(fx), truth, std::max(2.0, truth * 2e-3)) << x;
    }
    EXPECT_EQ(invSqrt_31dot32(uint64_t(1) << 32), int64_t(1) << 32);
    EXPECT_EQ(invSqrt_31dot32(0), INT64_MAX);
    for (double x = 1.0 / 65536; x < 1e9; x *= 1.3) {
        const uint64_t fx = uint64_t(x * 4294967296.0);
        const double truth = 4294967296.0 / std::sqrt(double(fx) / 4294967296.0);
        EXPECT_NEAR(double(invSqrt_31dot32(fx)), truth, std::max(2.0, truth * 2e-5)) << x;
    }
}

TEST(FixedPointTrig, EveryAngleInPlusMinusTwoPiAgainstLibm) {
    EXPECT_EQ(sin15dot16(102943), 65535);
    EXPECT_EQ(sin15dot16(-102943), -65535);
    // The tables stop at 65535, so a cosine of exactly 1 comes back one unit low; the sweep below
    // counts that as an error of 1.
    EXPECT_EQ(cos15dot16(0), 65535);
    EXPECT_EQ(cos15dot16(205887), -65535);
    int32_t maxErr = 0;
    for (int32_t a = -2 * 411775; a <= 2 * 411775; ++a) {
        int32_t s, c;
        sincos15dot16(a, s, c);
        const double th = a / 65536.0;
        maxErr = std::max<int32_t>(maxErr, std::abs(s - int32_t(std::lround(std::sin(th) * 65536))));
        maxErr = std::max<int32_t>(maxErr, std::abs(c - int32_t(std::lround(std::cos(th) * 65536))));
        // A turn is 411774.83 raw units, rounded to the integer period 411775. Equality can be
        // exact because both angles reduce to the same remainder. The rounding costs about a third
        // of a unit after two turns, well inside the error limit.
        if (a >= 0 && a < 411775) {
            // whole turns wrap
            ASSERT_EQ(sin15dot16(a + 411775), s) << a;
        }
    }
    // the last table entries are used without interpolation, where the cosine is steepest
    EXPECT_LE(maxErr, 32);
    // no negative table index for the most negative angle
    EXPECT_EQ(sin15dot16(INT32_MIN), -sin15dot16(int32_t(2147483648u % 411775u)));
}

TEST(FixedPointTrig, ArcsineAndArccosine) {
    EXPECT_EQ(asin15dot16(65536), 102943);
    EXPECT_EQ(acos15dot16(65536), 0);
    EXPECT_EQ(acos15dot16(-65536), 205887);
    // 11 and 12 are markers. The combined function leaves both outputs untouched when the argument
    // is outside [-1, 1], unlike the single functions, so its callers must not rely on the outputs
    // there.
    int32_t s = 11, c = 12;
    asinacos15dot16(70000, s, c);
    EXPECT_EQ(s, 11);
    EXPECT_EQ(c, 12);
    // clamped outside [-1, 1]
    EXPECT_EQ(asin15dot16(70000), 102943);
    EXPECT_EQ(acos15dot16(INT32_MIN), 205887);
    int32_t maxErr = 0;
    for (int32_t x = -65536; x <= 65536; ++x) {
        asinacos15dot16(x, s, c);
        const double v = x / 65536.0;
        // the table has no slope at the ends: compare away from +-1
        if (std::abs(x) > 65000) continue;
        maxErr = std::max<int32_t>(maxErr, std::abs(s - int32_t(std::lround(std::asin(v) * 65536))));
        maxErr = std::max<int32_t>(maxErr, std::abs(c - int32_t(std::lround(std::acos(v) * 65536))));
    }
    EXPECT_LE(maxErr, 12);
}

TEST(FixedPointCubeRoot, AgainstLibmAndOdd) {
    EXPECT_EQ(cubeRoot15dot16(0), 0);
    EXPECT_NEAR(cubeRoot15dot16(8 * 65536), 2 * 65536, 8);
    EXPECT_NEAR(cubeRoot15dot16(-8 * 65536), -2 * 65536, 8);
    EXPECT_EQ(cubeRoot31dot32(0), 0);
    for (double x = 1.0 / 4096; x < 32000; x *= 1.05) {
        const int32_t fx = int32_t(x * 65536);
        const double truth = std::cbrt(fx / 65536.0) * 65536;
        EXPECT_NEAR(cubeRoot15dot16(fx), truth, std::max(2.0, truth * 1e-4)) << x;
        // The function must be exactly odd, not just odd within the tolerance.
        EXPECT_EQ(cubeRoot15dot16(-fx), -cubeRoot15dot16(fx)) << x;
        const int64_t gx = int64_t(x * 4294967296.0);
        const double truth64 = std::cbrt(double(gx) / 4294967296.0) * 4294967296.0;
        EXPECT_NEAR(double(cubeRoot31dot32(gx)), truth64, truth64 * 1e-4) << x;
        EXPECT_EQ(cubeRoot31dot32(-gx), -cubeRoot31dot32(gx)) << x;
    }
    // The true root is -32.0, raw -2097152. The bounds are loose because the point is the sign and
    // the absence of an overflowed extreme when the magnitude 2^31 is formed.
    EXPECT_GT(cubeRoot15dot16(INT32_MIN), -INT32_MAX);
    EXPECT_LT(cubeRoot15dot16(INT32_MIN), 0);
}

TEST(FixedPointInteger, Helpers) {
    // Zero counts as needing 1, and an exact power maps to itself. Above 65536 both functions
    // return 0, so a zero size means that the request was too large, and a zero bit count alone
    // cannot tell that from n = 1.
    struct Case {
        uint32_t n, pow2, bits;
    } pow2[] = {{0, 1, 0}, {1, 1, 0}, {2, 2, 1}, {3, 4, 2}, {1024, 1024, 10}, {32769, 65536, 16}, {65536, 65536, 16}, {65537, 0, 0}};
    for (const Case& c : pow2) {
        EXPECT_EQ(Integer::getNextPowerOfTwo(c.n), c.pow2) << c.n;
        EXPECT_EQ(Integer::getNextPowerOfTwoBitCount(c.n), c.bits) << c.n;
    }
    EXPECT_EQ(Integer::getNextMultiple2(13, 8), 16u);
    EXPECT_EQ(Integer::getNextMultiple2(16, 8), 16u);
    EXPECT_EQ(Integer::logTwo(0), 0u);
    EXPECT_EQ(Integer::logTwo(1), 0u);
    EXPECT_EQ(Integer::logTwo(1024), 10u);
    // The logarithm is rounded down: 1023 lies between 2^9 and 2^10. Zero returns 0 as well, the
    // same as for 1.
    EXPECT_EQ(Integer::logTwo(1023), 9u);
    EXPECT_EQ(Integer::countBits_sparse(0xF0F0), 8u);
    EXPECT_EQ(Integer::countBits_sparse(0), 0u);
    EXPECT_EQ(Integer::sqrt(uint32_t(15)), 3u);
    EXPECT_EQ(Integer::sqrt(uint32_t(16)), 4u);
    EXPECT_EQ(Integer::sqrt(uint32_t(0xFFFFFFFFu)), 65535u);
    EXPECT_EQ(Integer::sqrt(uint64_t(0xFFFFFFFFFFFFFFFFull)), 0xFFFFFFFFull);
    for (uint64_t x = 1; x < (uint64_t(1) << 63); x = x * 5 + 3) {
        const unsigned __int128 r = Integer::sqrt(x);
        // These two bounds hold only for the root rounded down, so they need no floating-point
        // reference.
        EXPECT_LE(r * r, x);
        EXPECT_GT((r + 1) * (r + 1), x);
    }
}

// The stated summation order, written out independently.
float referenceDot(const float* a, const float* b, int n) {
    // Float addition depends on its order, so the lanes must be combined as written. Lane j takes
    // elements j and j + 4 of a block of eight, adding the pair before the running sum.
    float s[4] = {0, 0, 0, 0};
    int blocks = n / 8;
    for (int blk = 0; blk < blocks; ++blk)
        for (int j = 0; j < 4; ++j) s[j] = s[j] + (a[8 * blk + j] * b[8 * blk + j] + a[8 * blk + 4 + j] * b[8 * blk + 4 + j]);
    const float total = ((s[0] + s[1]) + s[2]) + s[3];
    float u = 0, last = 0;
    int k = 8 * blocks;
    // The tail has its own sum, added to the block total at the end. For n = 11 the block covers 0
    // to 7, one pair covers 8 and 9, and element 10 is the single last product.
    while (n - k >= 2) {
        u = u + (a[k] * b[k] + a[k + 1] * b[k + 1]);
        k += 2;
    }
    if (k < n) last = a[k] * b[k];
    return total + (u + last);
}

TEST(FixedPointDot, FixedSummationOrderBitExact) {
    float a[17], b[17];
    double exact = 0;
    for (int i = 0; i < 17; ++i) {
        a[i] = std::sin(1.3f * i + 0.2f) * 1e3f;
        b[i] = std::cos(0.7f * i) / 7.0f;
    }
    EXPECT_EQ(AR_MATH_dot(a, b, 0), 0.0f);
    // The lengths cover each path: 7 has no full block, 8 and 16 have no tail, 9 and 17 leave a
    // single element, and 10 leaves one pair.
    for (int n : {1, 2, 7, 8, 9, 10, 11, 16, 17}) {
        EXPECT_EQ(AR_MATH_dot(a, b, n), referenceDot(a, b, n)) << n;
        exact = 0;
        for (int i = 0; i < n; ++i) exact += double(a[i]) * b[i];
        EXPECT_NEAR(AR_MATH_dot(a, b, n), exact, 1e-3) << n;
    }
}

TEST(FixedPointNumber, ArithmeticAndClamp) {
    const Fx32 a(1.5f), b(2.25f);
    EXPECT_EQ((a * b).toFloat(), 3.375f);
    EXPECT_EQ((a + b).raw, float2fixed32Fast(16, 3.75f));
    EXPECT_EQ((a - b).toFloat(), -0.75f);
    EXPECT_EQ(Fx32(2).raw, 131072);
    // The two bounds may come in either order: 3 and -1 describe the same interval as -1 and 3.
    EXPECT_EQ(clamp(Fx32(5), Fx32(3), Fx32(-1)), Fx32(3));
    EXPECT_EQ(clamp(Fx32(-5), Fx32(3), Fx32(-1)), Fx32(-1));
    EXPECT_EQ(clamp(Fx32(1), Fx32(-1), Fx32(3)), Fx32(1));
    const Vec2X32 v(Fx32(1.5f), Fx32(-2));
    EXPECT_EQ(dot(v, v).toFloat(), 6.25f);
    const Matrix22X32 m(Fx32(2), Fx32(0), Fx32(0), Fx32(2));
    EXPECT_EQ((m * v)[1], Fx32(-4));
}

} // namespace
