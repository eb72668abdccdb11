// Fixed-point toolkit of the patch-matching and warping code.
//
// 15.16 is a signed 32-bit integer holding value * 2^16, 31.32 a 64-bit integer holding
// value * 2^32; angles are radians in 15.16. Everything is pure apart from the global
// trigonometric tables, which are filled once, on first use, by whichever thread comes
// first (the others wait), and never change afterwards.
//
// Out-of-range input never invokes undefined behaviour: float conversions give 0 for NaN
// and saturate beyond the format, magnitudes are taken unsigned (INT_MIN included),
// arcsine/arccosine clamp their argument to [-1, 1] and a negative argument of an inverse
// square root is answered like 0.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstdint>

extern "C" {
// Float dot product in a fixed summation order (blocks of eight into four partial sums,
// then pairs, then a last odd element); the dense factorisations rely on that order.
float AR_MATH_dot(const float* a, const float* b, int n);
}

namespace AR {
namespace Math {

namespace Conversion {
// trunc(x * 2^q) toward zero.
int32_t float2fixed32Fast(int q, float x);
int16_t float2fixed16Fast(int q, float x);
int64_t float2fixed64Fast(int q, float x);
// v / 2^q, the 23 bits below the leading one kept (no rounding).
float fixed2float32Fast(int q, int32_t v);
float fixed2float64Fast(int q, int64_t v);
} // namespace Conversion

namespace FxOps {

struct LUT {
    uint16_t sinTable[4096];
    uint16_t acosTable[4096];
    uint8_t filled;
};
// The process-wide table set; read it through getLUT(), which fills it on first use.
extern LUT globalLUT;

void fillSinLUT(uint16_t* table, int n);
void fillAcosLUT(uint16_t* table, int n);
void initSinCosLUTs(LUT& lut);
const LUT& getLUT();

int32_t inverse15dot16(int32_t x);
int64_t inverse31dot32(int64_t x);
int32_t invSqrt_15dot16(int32_t x);
int64_t invSqrt_31dot32(uint64_t x);

int32_t sin15dot16(int32_t angle);
int32_t cos15dot16(int32_t angle);
void sincos15dot16(int32_t angle, int32_t& sinOut, int32_t& cosOut);
int32_t asin15dot16(int32_t x);
int32_t acos15dot16(int32_t x);
// Writes both outputs only for x in [-1.0, 1.0].
void asinacos15dot16(int32_t x, int32_t& asinOut, int32_t& acosOut);

int32_t cubeRoot15dot16(int32_t x);
int64_t cubeRoot31dot32(int64_t x);

} // namespace FxOps

namespace Integer {
uint32_t sqrt(uint32_t x);
uint64_t sqrt(uint64_t x);
unsigned logTwo(uint32_t x);
uint32_t getNextPowerOfTwo(uint32_t n);
unsigned getNextPowerOfTwoBitCount(uint32_t n);
uint32_t getNextMultiple2(uint32_t x, uint32_t m);
unsigned countBits_sparse(uint32_t x);
} // namespace Integer

// A fixed-point number with F fraction bits; products are the 64-bit product >> F.
template <int F>
struct Fx32_T {
    // The largest integer part of a 15.16 value: floats are tested against it before
    // converting.
    static constexpr int MAX_VALUE = 32767;

    int32_t raw = 0;

    Fx32_T() = default;
    // An integer value (n * 2^F), so that 0 and 1 enter generic expressions.
    Fx32_T(int n) : raw(int32_t(uint32_t(n) << F)) {}
    explicit Fx32_T(float x) : raw(Conversion::float2fixed32Fast(F, x)) {}
    static Fx32_T fromRaw(int32_t r) {
        Fx32_T v;
        v.raw = r;
        return v;
    }
    float toFloat() const { return Conversion::fixed2float32Fast(F, raw); }

    friend Fx32_T operator+(Fx32_T a, Fx32_T b) { return fromRaw(int32_t(uint32_t(a.raw) + uint32_t(b.raw))); }
    friend Fx32_T operator-(Fx32_T a, Fx32_T b) { return fromRaw(int32_t(uint32_t(a.raw) - uint32_t(b.raw))); }
    friend Fx32_T operator-(Fx32_T a) { return fromRaw(int32_t(0u - uint32_t(a.raw))); }
    friend Fx32_T operator*(Fx32_T a, Fx32_T b) { return fromRaw(int32_t((int64_t(a.raw) * b.raw) >> F)); }
    Fx32_T& operator+=(Fx32_T b) { return *this = *this + b; }
    Fx32_T& operator-=(Fx32_T b) { return *this = *this - b; }
    Fx32_T& operator*=(Fx32_T b) { return *this = *this * b; }
    friend bool operator==(Fx32_T a, Fx32_T b) { return a.raw == b.raw; }
    friend bool operator!=(Fx32_T a, Fx32_T b) { return a.raw != b.raw; }
    friend bool operator<(Fx32_T a, Fx32_T b) { return a.raw < b.raw; }
    friend bool operator>(Fx32_T a, Fx32_T b) { return a.raw > b.raw; }
    friend bool operator<=(Fx32_T a, Fx32_T b) { return a.raw <= b.raw; }
    friend bool operator>=(Fx32_T a, Fx32_T b) { return a.raw >= b.raw; }
};

using Fx32 = Fx32_T<16>;

// lo when x < lo, hi when x > hi, else x; swapped bounds are put in order first.
template <int F>
Fx32_T<F> clamp(Fx32_T<F> x, Fx32_T<F> lo, Fx32_T<F> hi) {
    if (lo > hi) {
        const Fx32_T<F> t = lo;
        lo = hi;
        hi = t;
    }
    return x < lo ? lo : (x > hi ? hi : x);
}

using Vec2X32 = Vector<Fx32, 2>;
using Matrix22X32 = Matrix<Fx32, 2, 2>;

} // namespace Math
} // namespace AR
