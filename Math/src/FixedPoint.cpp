/*
 * Does real-number math on integers whose low bits are the fraction: 16 of them in the 32-bit
 * FxOps routines, 32 in the 64-bit ones. Reciprocals and inverse square roots take the
 * leading-zero count as the exponent, look up a seed from the next three bits and refine it with
 * Newton steps. Sine, cosine and their inverses read tables that the first getLUT call fills,
 * while cube roots scale the input into [0.125, 1) for a rational approximation. Float
 * conversions, integer bit helpers and a float dot product stand beside them.
 */
#include "AR/Math/FixedPoint.h"
#include "AR/Math/Saturate.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace AR {
namespace Math {

namespace {

uint32_t floatBits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// trunc(x * 2^q) into a signed integer of the given width, straight from the bit fields.
// The mantissa holds 24 significant bits, so a left shift beyond width - 25 would overflow:
// such values (and infinities) saturate, NaN gives 0.
int64_t floatToFixed(int q, float x, int width) {
    const uint32_t b = floatBits(x);
    const int e = int((b >> 23) & 0xFF);
    const uint32_t frac = b & 0x7FFFFF;
    if (e == 0xFF && frac != 0) return 0;
    const bool negative = (b >> 31) != 0;
    const int64_t maxValue = int64_t((uint64_t(1) << (width - 1)) - 1);
    // The implicit leading one is set even for zero and subnormals. With e = 0 the shift below is
    // 150 - q, at least 24 for q up to 126, so they still come out as 0.
    const uint64_t m = frac | 0x800000u;
    // x is m * 2^(e - 150), so scaling by 2^q leaves a right shift of s. For x = 1.5 and q = 16, e
    // is 127, m is 0xC00000 and s is 7, which gives 98304 = 1.5 * 65536.
    const int s = 150 - (e + q);
    uint64_t mag;
    if (s > 31)
        mag = 0;
    else if (s > 0)
        mag = m >> s;
    else if (-s > width - 25 || e == 0xFF)
        return negative ? -maxValue - 1 : maxValue;
    else
        mag = m << -s;
    // A right shift can still leave too much for a narrow width: 200 at q = 8 and width 16 is
    // 51200, which clamps to 32767.
    if (mag > uint64_t(maxValue)) return negative ? -maxValue - 1 : maxValue;
    return negative ? -int64_t(mag) : int64_t(mag);
}

// a must be nonzero, because __builtin_clzll is undefined for 0; fixedToFloat returns early in
// that case.
unsigned highestBit(uint64_t a) { return 63u - unsigned(__builtin_clzll(a)); }

float fixedToFloat(int q, int64_t v) {
    if (v == 0) return 0.0f;
    const bool negative = v < 0;
    // Negating as unsigned covers INT64_MIN, whose magnitude 2^63 does not fit int64_t.
    const uint64_t a = negative ? 0 - uint64_t(v) : uint64_t(v);
    const int p = int(highestBit(a));
    const int exponent = 127 + p - q;
    if (exponent <= 0 || exponent >= 255) {
        // Outside the normal float range for this q: no direct bit construction.
        const float f = std::ldexp(float(a), -q);
        return negative ? -f : f;
    }
    // Bits below the 24 significant ones are dropped, not rounded, and the mask removes the
    // leading one that the exponent implies. For v = 98304 and q = 16, p is 16, the exponent 127
    // and mant 0x400000, which is 1.5.
    const uint32_t mant = p >= 23 ? uint32_t(a >> (p - 23)) & 0x7FFFFFu : uint32_t(a << (23 - p)) & 0x7FFFFFu;
    const uint32_t bits = (negative ? 0x80000000u : 0u) | (uint32_t(exponent) << 23) | mant;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The three bits that follow the leading one of a (c = its leading-zero count over width).
unsigned seedIndex(uint64_t a, unsigned c, unsigned width) {
    // For 3.0 in 16.16, a is 0x30000, c is 14 and lead is 17, so the index is 4: a is (8 + 4) / 8
    // = 1.5 times its leading power of two.
    const unsigned lead = width - 1 - c;
    return lead >= 3 ? unsigned(a >> (lead - 3)) & 7u : unsigned(a << (3 - lead)) & 7u;
}

int64_t shiftBy(int64_t v, int s) { return s >= 0 ? v << s : v >> -s; }

int64_t saturate64(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return int64_t(v);
}

// floor(2^17 / sqrt(8 + k)), floor(2^33 / sqrt(8 + k)), floor(2^18 / (8 + k)), floor(2^34 / (8 + k)).
const uint16_t kInvSqrtSeed16[8] = {46340, 43690, 41448, 39519, 37837, 36352, 35030, 33842};
const uint32_t kInvSqrtSeed32[8] = {3037000499u, 2863311530u, 2716375826u, 2589962728u,
                                    2479700524u, 2382419201u, 2295756587u, 2217911574u};
const uint16_t kInverseSeed16[8] = {32768, 29127, 26214, 23831, 21845, 20164, 18724, 17476};
const uint32_t kInverseSeed32[8] = {2147483648u, 1908874353u, 1717986918u, 1561806289u,
                                    1431655765u, 1321528398u, 1227133513u, 1145324612u};

// 3 * floor((c - 16) / 3) and 3 * floor((c - 32) / 3), by leading-zero count.
struct CubeRootRanges {
    int8_t r16[32];
    int8_t r32[64];
    // Shifts are multiples of 3 so that the cube root can undo them with a whole shift of a third.
    // Negative counts need floor, not truncation: c = 12 gives -6, where -3 would leave the value
    // at 1 or more.
    CubeRootRanges() {
        for (int c = 0; c < 32; ++c) r16[c] = int8_t(3 * int(std::floor((c - 16) / 3.0)));
        for (int c = 0; c < 64; ++c) r32[c] = int8_t(3 * int(std::floor((c - 32) / 3.0)));
    }
};
const CubeRootRanges kCubeRanges;

const int32_t kTwoPi = 411775;
const int32_t kPiOver2 = 102943;
const int32_t kPi = 205887;

uint32_t magnitude32(int32_t x) { return x < 0 ? 0u - uint32_t(x) : uint32_t(x); }

} // namespace

namespace Conversion {
// The value is already saturated to 32 bits, so the cast loses nothing.
int32_t float2fixed32Fast(int q, float x) { return int32_t(floatToFixed(q, x, 32)); }
int16_t float2fixed16Fast(int q, float x) { return int16_t(floatToFixed(q, x, 16)); }
int64_t float2fixed64Fast(int q, float x) { return floatToFixed(q, x, 64); }
float fixed2float32Fast(int q, int32_t v) { return fixedToFloat(q, v); }
float fixed2float64Fast(int q, int64_t v) { return fixedToFloat(q, v); }
} // namespace Conversion

namespace FxOps {

LUT globalLUT;

void fillSinLUT(uint16_t* table, int n) {
    const double step = (3.14159265358979323846 / 2) / n;
    // i stops at n - 1, so the sine stays below 1 and the largest entry is 65535, which just fits
    // uint16_t.
    for (int i = 0; i < n; ++i) table[i] = uint16_t(std::trunc(65536.0 * std::sin(i * step)));
}

// Stores half the angle: acos(0) in 16.16 is 102943 and does not fit uint16_t, but 51471 does.
// asinacos15dot16 doubles it again.
void fillAcosLUT(uint16_t* table, int n) {
    for (int i = 0; i < n; ++i) table[i] = uint16_t(std::trunc(32768.0f * std::acos(float(i) / float(n))));
}

void initSinCosLUTs(LUT& lut) {
    lut.filled = 1;
    fillSinLUT(lut.sinTable, 4096);
    fillAcosLUT(lut.acosTable, 4096);
}

const LUT& getLUT() {
    // call_once publishes the complete tables: no caller reads a partly filled one.
    static std::once_flag once;
    std::call_once(once, [] { initSinCosLUTs(globalLUT); });
    return globalLUT;
}

// Refines y = y * (2 - a * y) on the magnitude, with 131072 as 2.0, and restores the sign last.
// For 3.0 the seed is 87380 >> 2 = 21845, already 1/3. Zero returns the largest int32_t; raw 1
// reaches 2^32, which is why the result is saturated.
int32_t inverse15dot16(int32_t x) {
    if (x == 0) return 0x7FFFFFFF;
    const uint32_t a = magnitude32(x);
    const unsigned c = unsigned(__builtin_clz(a));
    const unsigned k = seedIndex(a, c, 32);
    int64_t y = shiftBy(4 * int64_t(kInverseSeed16[k]), int(c) - 16);
    for (int i = 0; i < 2; ++i) {
        const int64_t e = (int64_t(a) * y) >> 16;
        y = (y * (131072 - e)) >> 16;
    }
    return saturate32(x < 0 ? -y : y);
}

int64_t inverse31dot32(int64_t x) {
    if (x == 0) return 0x7FFFFFFFFFFFFFFFll;
    const uint64_t a = x < 0 ? 0 - uint64_t(x) : uint64_t(x);
    const unsigned c = unsigned(__builtin_clzll(a));
    const unsigned k = seedIndex(a, c, 64);
    // 128-bit intermediates are needed because the products exceed 64 bits, and even y can: raw 1
    // gives 2^64, which saturate64 then clamps.
    __int128 y = 4 * __int128(kInverseSeed32[k]);
    y = int(c) >= 32 ? y << (c - 32) : y >> (32 - c);
    const __int128 two = __int128(1) << 33;
    for (int i = 0; i < 4; ++i) {
        const __int128 e = (__int128(a) * y) >> 32;
        y = (y * (two - e)) >> 32;
    }
    return saturate64(x < 0 ? -y : y);
}

int32_t invSqrt_15dot16(int32_t x) {
    if (x <= 0) return 0x7FFFFFFF;
    if (x == 65536) return 65536;
    const uint32_t a = uint32_t(x);
    const unsigned c = unsigned(__builtin_clz(a));
    const unsigned k = seedIndex(a, c, 32);
    int64_t y = 2 * int64_t(kInvSqrtSeed16[k]);
    if (c <= 16)
        y >>= (16 - c) / 2;
    else
        y <<= (c & 1) + (c - 16) / 2;
    // Halving the exponent leaves a factor of sqrt(2) when c is odd, and 46340 / 65536 is 1 /
    // sqrt(2). For 4.0, c is 13 and y goes 92680, 46340, 32766, close to 0.5 = 32768.
    if (c & 1) y = (y * 46340) >> 16;
    for (int i = 0; i < 4; ++i) {
        const int64_t e = (((int64_t(a) * y) >> 16) * y) >> 16;
        // Newton step y * (3 - e) / 2; the shift of 17 is 16 fraction bits plus the halving.
        y = (y * (196608 - e)) >> 17;
        // e was measured before the update, so once it is within about 0.1 percent of 1 the step
        // just taken is the last one needed.
        if (e >= 65470 && e <= 65601) break;
    }
    return saturate32(y);
}

int64_t invSqrt_31dot32(uint64_t x) {
    if (x == 0) return 0x7FFFFFFFFFFFFFFFll;
    if (x == (uint64_t(1) << 32)) return int64_t(1) << 32;
    const unsigned c = unsigned(__builtin_clzll(x));
    const unsigned k = seedIndex(x, c, 64);
    __int128 y = 2 * __int128(kInvSqrtSeed32[k]);
    if (c <= 32)
        y >>= (32 - c) / 2;
    else
        y <<= (c & 1) + (c - 32) / 2;
    if (c & 1) y = (y * 3037000499ll) >> 32;
    const __int128 one = __int128(1) << 32, three = __int128(0x300000000ll);
    for (int i = 0; i < 5; ++i) {
        const __int128 e = (((__int128(x) * y) >> 32) * y) >> 32;
        y = (y * (three - e)) >> 33;
        if (e >= one - 42950 && e <= one + 42950) break;
    }
    return saturate64(y);
}

void sincos15dot16(int32_t angle, int32_t& sinOut, int32_t& cosOut) {
    const uint16_t* tbl = getLUT().sinTable;
    // Reduce the magnitude modulo a full turn. The sign of angle is applied to the sine alone at
    // the end, because cosine is even.
    const int32_t a = int32_t(magnitude32(angle) % uint32_t(kTwoPi));
    int quadrant;
    int32_t r;
    if (a <= kPiOver2) {
        quadrant = 0;
        r = a;
    } else if (a <= 2 * kPiOver2) {
        quadrant = 1;
        r = kPi - a;
    } else if (a <= 308830) {
        quadrant = 2;
        r = a - kPi;
    } else {
        quadrant = 3;
        r = kTwoPi - a;
    }
    if (r < 0) r = 0;
    // 41722 / 65536 is 2 / pi, so a quarter turn spans 4096 cells of 16 units. r = 102943 gives
    // 65536, one past the last cell, hence the clamp before t is split.
    int32_t t = int32_t((int64_t(r) * 41722) >> 16);
    if (t > 65535) t = 65535;
    const int i = t >> 4, f = t & 15;
    int32_t s = tbl[i];
    // The last cell has no right neighbour, so from t = 65520 up the entry is used as it is.
    if (t <= 65519) s += ((int32_t(tbl[i + 1]) - int32_t(tbl[i])) * f) >> 4;
    int32_t c = tbl[4095 - i];
    // Cosine reads the sine table backwards. The slope comes from entries 4094 - i and 4095 - i,
    // since the pair above would need entry 4096 at i = 0. Angle 0 gives 65535.
    if (t <= 65503) c -= ((int32_t(tbl[4094 - i]) - int32_t(tbl[4095 - i])) * (16 - f)) >> 4;
    if (quadrant >= 2) s = -s;
    if (angle < 0) s = -s;
    if (quadrant == 1 || quadrant == 2) c = -c;
    sinOut = s;
    cosOut = c;
}

int32_t sin15dot16(int32_t angle) {
    int32_t s, c;
    sincos15dot16(angle, s, c);
    return s;
}

int32_t cos15dot16(int32_t angle) {
    int32_t s, c;
    sincos15dot16(angle, s, c);
    return c;
}

namespace {
// acos(|x|) / 2 in 1.15 from the table, x clamped to [-1, 1].
int32_t halfAcosOfMagnitude(int32_t x) {
    const uint16_t* tbl = getLUT().acosTable;
    uint32_t a = magnitude32(x);
    if (a >= 65536) return 0;
    const uint32_t i = a >> 4, f = a & 15;
    int32_t v = tbl[i];
    if (a <= 65519) v += ((int32_t(tbl[i + 1]) - int32_t(tbl[i])) * int32_t(f)) >> 4;
    return v;
}
} // namespace

// Derives both results from acos of the magnitude, using acos(-x) = pi - acos(x) and asin(x) =
// pi/2 - acos(x). Outside [-1, 1] the outputs are left untouched, so asin15dot16 and acos15dot16
// clamp x first.
void asinacos15dot16(int32_t x, int32_t& asinOut, int32_t& acosOut) {
    if (x < -65536 || x > 65536) return;
    const int32_t v2 = 2 * halfAcosOfMagnitude(x);
    acosOut = x >= 0 ? v2 : kPi - v2;
    asinOut = x >= 0 ? kPiOver2 - v2 : v2 - kPiOver2;
}

int32_t asin15dot16(int32_t x) {
    int32_t s = 0, c = 0;
    asinacos15dot16(x < -65536 ? -65536 : (x > 65536 ? 65536 : x), s, c);
    return s;
}

int32_t acos15dot16(int32_t x) {
    int32_t s = 0, c = 0;
    asinacos15dot16(x < -65536 ? -65536 : (x > 65536 ? 65536 : x), s, c);
    return c;
}

namespace {
// Rational approximation of the cube root on [0.125, 1) at `bits` fraction bits.
template <class Mul>
void cubeRootPoly(int bits, __int128 t, __int128& p, __int128& q, Mul conv) {
    // Each product doubles the fraction bits and the shift restores them. The division p / q is
    // left to the caller.
    auto mul = [bits](__int128 a, __int128 b) { return (a * b) >> bits; };
    p = conv(0.16361612f) +
        mul(t, conv(13.432502f) + mul(t, conv(119.16548f) + mul(t, conv(192.27983f) + mul(t, conv(45.254833f)))));
    q = conv(1.0f) +
        mul(t, conv(33.990593f) + mul(t, conv(168.52544f) + mul(t, conv(151.9714f) + mul(t, conv(14.808841f)))));
}
} // namespace

int32_t cubeRoot15dot16(int32_t x) {
    if (x == 0) return 0;
    const uint32_t a = magnitude32(x);
    const unsigned c = unsigned(__builtin_clz(a));
    // For 8.0, c is 12 and s is -6, so t becomes 0.125; its root 0.5 is shifted left by 2 at the
    // end and gives 2.0. The extra 6 bits on t raise the working precision to 22 fraction bits.
    const int s = kCubeRanges.r16[c];
    const int64_t t = shiftBy(int64_t(a), s) << 6;
    __int128 p, q;
    cubeRootPoly(22, t, p, q, [](float v) { return __int128(Conversion::float2fixed32Fast(22, v)); });
    int64_t r = int64_t((p << 22) / q);
    r = shiftBy(r, -s / 3) >> 6;
    return saturate32(x < 0 ? -r : r);
}

int64_t cubeRoot31dot32(int64_t x) {
    if (x == 0) return 0;
    const uint64_t a = x < 0 ? 0 - uint64_t(x) : uint64_t(x);
    const unsigned c = unsigned(__builtin_clzll(a));
    const int s = kCubeRanges.r32[c];
    const int64_t t = int64_t(s >= 0 ? a << s : a >> -s) << 12;
    __int128 p, q;
    cubeRootPoly(44, t, p, q, [](float v) { return __int128(Conversion::float2fixed64Fast(44, v)); });
    int64_t r;
    // q >> 24 keeps 20 fraction bits, which inverse31dot32 reads as q / 2^12. Its result is
    // therefore 1 / q at 44 fraction bits, and the product needs one shift by 44.
    if (p > 524286 || p < -524286)
        r = int64_t((p * inverse31dot32(int64_t(q >> 24))) >> 44);
    else
        r = int64_t((p << 44) / q);
    r = shiftBy(r, -s / 3) >> 12;
    return x < 0 ? -r : r;
}

} // namespace FxOps

namespace Integer {

// The cast selects the 64-bit overload; without it the function would call itself forever.
uint32_t sqrt(uint32_t x) { return uint32_t(sqrt(uint64_t(x))); }

// Digit by digit, two bits at a time, no floating point.
uint64_t sqrt(uint64_t x) {
    // bit walks down the powers of four while r collects the root. For x = 10, bit 4 leaves 6 with
    // r = 4, then bit 1 leaves 1 with r = 3. For x = 0, bit falls to 0 and the main loop is
    // skipped.
    uint64_t r = 0, bit = uint64_t(1) << 62;
    while (bit > x) bit >>= 2;
    while (bit) {
        if (x >= r + bit) {
            x -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

unsigned logTwo(uint32_t x) { return x <= 1 ? 0 : 31u - unsigned(__builtin_clz(x)); }

uint32_t getNextPowerOfTwo(uint32_t n) {
    // The range is tested here too, because the bit count is 0 both for n <= 1 and for n out of
    // range.
    if (n > 65536) return 0;
    return uint32_t(1) << getNextPowerOfTwoBitCount(n);
}

unsigned getNextPowerOfTwoBitCount(uint32_t n) {
    if (n <= 1 || n > 65536) return 0;
    // n - 1 keeps exact powers in place: 8 gives 3 bits, and so does 5.
    return logTwo(n - 1) + 1;
}

uint32_t getNextMultiple2(uint32_t x, uint32_t m) {
    // The mask works only for m a power of two: x = 13 and m = 8 leave 5, so the result is 16.
    const uint32_t rest = x & (m - 1);
    return rest ? x + (m - rest) : x;
}

unsigned countBits_sparse(uint32_t x) {
    unsigned n = 0;
    // Each pass clears the lowest set bit, so the loop runs once per set bit.
    for (; x; x &= x - 1) ++n;
    return n;
}

} // namespace Integer

} // namespace Math
} // namespace AR

// Sums blocks of eight into four partial sums, then the leftover pairs and a last odd element: n =
// 11 takes one block, one pair and one single. Float addition is not associative, so regrouping
// the terms can change the low bits of the result.
extern "C" float AR_MATH_dot(const float* a, const float* b, int n) {
    if (n <= 0) return 0.0f;
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int k = 0;
    for (; k + 8 <= n; k += 8) {
        s0 += a[k] * b[k] + a[k + 4] * b[k + 4];
        s1 += a[k + 1] * b[k + 1] + a[k + 5] * b[k + 5];
        s2 += a[k + 2] * b[k + 2] + a[k + 6] * b[k + 6];
        s3 += a[k + 3] * b[k + 3] + a[k + 7] * b[k + 7];
    }
    const float total = ((s0 + s1) + s2) + s3;
    float u = 0, last = 0;
    for (; k + 2 <= n; k += 2) u += a[k] * b[k] + a[k + 1] * b[k + 1];
    if (k < n) last = a[k] * b[k];
    return total + (u + last);
}
