// One lane of zf32 arithmetic; the vector routines and the rank update share it.
#pragma once

#include "KPE/zf32.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace zf32 {

struct Lane {
    int32_t m;
    int32_t e;
};

constexpr int32_t kZeroExp = VZF32_ZERO_EXP;
constexpr int32_t kMaxExp = VZF32_MAX_EXP;
constexpr Lane kZero{0, kZeroExp};

inline int32_t sat32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

inline int32_t satNeg(int32_t m) {
    return sat32(-static_cast<int64_t>(m));
}

inline int32_t satAbs(int32_t m) {
    return m < 0 ? satNeg(m) : m;
}

// Redundant sign bits: how far m can be shifted left without changing its sign (31 for 0 and -1).
inline int redundantSignBits(int32_t m) {
    return __builtin_clrsb(m);
}

// Left shift by 0..31 without the undefined behaviour of shifting negative values.
inline int32_t shiftLeft(int32_t m, int s) {
    return static_cast<int32_t>(static_cast<uint32_t>(m) << s);
}

// m1 * m2 / 2^31, rounded to nearest with halves upward, saturated.
inline int32_t mpyMantissa(int32_t m1, int32_t m2) {
    return sat32((static_cast<int64_t>(m1) * m2 + (int64_t(1) << 30)) >> 31);
}

inline Lane normalise(int32_t m, int64_t e) {
    if (m == 0)
        return kZero;
    int s = redundantSignBits(m);
    return {shiftLeft(m, s), sat32(e - s)};
}

Lane fromFloat(float f);
// Inline: the rank update converts every lane of its product vectors.
inline float toFloat(Lane v) {
    int64_t biased = static_cast<int64_t>(sat32(static_cast<int64_t>(v.e) + 126));
    biased = biased < 0 ? 0 : biased > 255 ? 255 : biased;
    const uint32_t sign = v.m < 0 ? 0x80000000u : 0u;
    uint32_t bits;
    if (biased == 0) {
        bits = sign;
    } else if (biased == 255) {
        bits = sign | 0x7F800000u;
    } else {
        uint32_t fraction = static_cast<uint32_t>(sat32(static_cast<int64_t>(satAbs(v.m)) + 64)) >> 7;
        bits = sign | static_cast<uint32_t>(biased) << 23 | (fraction & 0x7FFFFFu);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

Lane fromDouble(double d);
double toDouble(Lane v);
Lane add(Lane a, Lane b);
Lane mpy(Lane a, Lane b);

} // namespace zf32
