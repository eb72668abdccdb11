// zf32 conversions and arithmetic, lane by lane in plain integers.
#include "KPE/zf32.h"
#include "Zf32Lane.h"

#include <cstring>

namespace zf32 {

// A lane stands for m * 2^(e - 31), so 1.0f, with biased exponent 127, becomes m = 1 << 30 and e =
// 1. Zeros and denormals both become kZero, which drops the sign of -0.0f. Infinities and NaNs
// become the largest mantissa of their sign at kMaxExp.
Lane fromFloat(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    const bool negative = (bits >> 31) != 0;
    const int32_t biased = static_cast<int32_t>((bits >> 23) & 0xFFu);
    if (biased == 0)
        return kZero;
    if (biased == 255)
        return {negative ? -INT32_MAX : INT32_MAX, kMaxExp};
    // The shift by 7 moves the implicit leading one from bit 23 to bit 30, just below the sign
    // bit.
    int32_t m = static_cast<int32_t>(((bits & 0x7FFFFFu) | 0x800000u) << 7);
    return {negative ? -m : m, biased - 126};
}

// Same scheme as fromFloat with the wider exponent: 1.0 has biased exponent 1023 and again gives e
// = 1.
Lane fromDouble(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    const bool negative = (bits >> 63) != 0;
    const int32_t biased = static_cast<int32_t>((bits >> 52) & 0x7FFu);
    if (biased == 0)
        return kZero;
    if (biased == 2047)
        return {negative ? -INT32_MAX : INT32_MAX, kMaxExp};
    // Only the upper 30 of the 52 fraction bits fit below the leading one; the lower 22 are cut
    // off, which rounds the magnitude toward zero.
    int32_t m = static_cast<int32_t>((1u << 30) | static_cast<uint32_t>((bits & ((uint64_t(1) << 52) - 1)) >> 22));
    return {negative ? -m : m, biased - 1022};
}

double toDouble(Lane v) {
    // Computed in 64 bits so that an extreme exponent cannot overflow before it is clamped to the
    // range of a double.
    int64_t biased = static_cast<int64_t>(v.e) + 1022;
    biased = biased < 0 ? 0 : biased > 2047 ? 2047 : biased;
    const uint64_t sign = v.m < 0 ? uint64_t(1) << 63 : 0;
    const uint32_t am = static_cast<uint32_t>(satAbs(v.m));
    uint64_t bits;
    // An exponent too small for a normal double gives a signed zero instead of a denormal: a
    // negative mantissa becomes -0.0.
    if (biased == 0 || am == 0) {
        bits = sign;
    } else if (biased == 2047) {
        // Reached from e = 1025 upwards; the result is an infinity of the mantissa's sign.
        bits = sign | uint64_t(0x7FF) << 52;
    } else {
        const int lead = 31 - __builtin_clz(am); // at most 30
        const uint32_t below = am - (1u << lead);
        // Moves the bits below the leading one up to 30 fraction bits. For m = 3 << 29 and e = 1,
        // lead is 30 and below is 1 << 29, which lands in bit 51 of the double and gives 1.5.
        const uint64_t fraction30 = static_cast<uint64_t>(below) << (30 - lead);
        bits = sign | static_cast<uint64_t>(biased) << 52 | fraction30 << 22;
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Brings both mantissas to the larger exponent plus one, which leaves a spare bit for the carry.
// For 1.0 + 1.0 both terms are 1 << 29 and e is 2, so the sum 1 << 30 stands for 2.0.
Lane add(Lane a, Lane b) {
    const bool aBig = a.e >= b.e;
    const Lane big = aBig ? a : b;
    const Lane small = aBig ? b : a;
    const int64_t e = static_cast<int64_t>(big.e) + 1;
    const int64_t shift = e - small.e;
    // The shift is at least 1 because e is one above the larger exponent. Past 31 a 32-bit shift
    // would be undefined, so the smaller operand then counts as zero.
    const int32_t smallTerm = shift > 31 ? 0 : small.m >> shift;
    // Both halves lie within +-2^30, so the sum cannot overflow.
    return normalise((big.m >> 1) + smallTerm, e);
}

Lane mpy(Lane a, Lane b) {
    // The exponent sum is saturated rather than wrapped, so a huge product cannot turn into a tiny
    // one.
    const int32_t e = sat32(static_cast<int64_t>(a.e) + b.e);
    if (e < kZeroExp)
        return kZero;
    const int32_t p = mpyMantissa(a.m, b.m);
    // A zero product leaves before normalise, so that it carries the exponent of kZero and not the
    // sum of the operands' exponents.
    if (p == 0)
        return kZero;
    Lane r = normalise(p, e);
    // Only the exponent is capped; the mantissa keeps its value and sign.
    if (r.e > kMaxExp)
        r.e = kMaxExp;
    return r;
}

} // namespace zf32

namespace {

zf32::Lane lane(const vzf32_t* v, int i) {
    return {v->m[i], v->e[i]};
}

void put(vzf32_t& v, int i, zf32::Lane l) {
    v.m[i] = l.m;
    v.e[i] = l.e;
}

// Calls op once for each lane index and collects the results in a local vector, so the inputs
// behind the pointers are never written.
template <class Op>
vzf32_t perLane(Op op) {
    vzf32_t r;
    for (int i = 0; i < VZF32_LANES; ++i)
        put(r, i, op(i));
    return r;
}

} // namespace

extern "C" {

vzf32_t vzf32_from_float(const float* in) {
    return perLane([in](int i) { return zf32::fromFloat(in[i]); });
}

void vzf32_to_float(const vzf32_t* v, float* out) {
    for (int i = 0; i < VZF32_LANES; ++i)
        out[i] = zf32::toFloat(lane(v, i));
}

vzf32_t vzf32_from_double(const double* in) {
    return perLane([in](int i) { return zf32::fromDouble(in[i]); });
}

void vzf32_to_double(const vzf32_t* v, double* out) {
    for (int i = 0; i < VZF32_LANES; ++i)
        out[i] = zf32::toDouble(lane(v, i));
}

vzf32_t vzf32_add(const vzf32_t* a, const vzf32_t* b) {
    return perLane([a, b](int i) { return zf32::add(lane(a, i), lane(b, i)); });
}

vzf32_t vzf32_sub(const vzf32_t* a, const vzf32_t* b) {
    return perLane([a, b](int i) {
        zf32::Lane nb = lane(b, i);
        // Saturating, because INT32_MIN has no positive counterpart in 32 bits.
        nb.m = zf32::satNeg(nb.m);
        return zf32::add(lane(a, i), nb);
    });
}

vzf32_t vzf32_mpy(const vzf32_t* a, const vzf32_t* b) {
    return perLane([a, b](int i) { return zf32::mpy(lane(a, i), lane(b, i)); });
}

// Computes a + b * c in two steps: the product is already cut to a lane before the addition, so
// this is not a fused operation.
vzf32_t vzf32_mpyadd(const vzf32_t* a, const vzf32_t* b, const vzf32_t* c) {
    return perLane([a, b, c](int i) { return zf32::add(lane(a, i), zf32::mpy(lane(b, i), lane(c, i))); });
}

// Computes a - b * c by negating the finished product and adding it.
vzf32_t vzf32_mpysub(const vzf32_t* a, const vzf32_t* b, const vzf32_t* c) {
    return perLane([a, b, c](int i) {
        zf32::Lane p = zf32::mpy(lane(b, i), lane(c, i));
        p.m = zf32::satNeg(p.m);
        return zf32::add(lane(a, i), p);
    });
}

vzf32_t vzf32_negate(const vzf32_t* a) {
    return perLane([a](int i) { return zf32::Lane{zf32::satNeg(a->m[i]), a->e[i]}; });
}

vzf32_t vzf32_abs(const vzf32_t* a) {
    return perLane([a](int i) { return zf32::Lane{zf32::satAbs(a->m[i]), a->e[i]}; });
}

} // extern "C"
