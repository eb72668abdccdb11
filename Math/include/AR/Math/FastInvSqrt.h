// 1 / sqrt(x) from the bit-trick estimate and one Newton step, in single
// precision: the grazing-angle tests of the patch warps compare against it.
#pragma once

#include <cstdint>
#include <cstring>

namespace AR {
namespace Math {

inline float fastInvSqrt(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof(bits));
    bits = 0x5F375A86u - (bits >> 1);
    float y;
    std::memcpy(&y, &bits, sizeof(y));
    return y * (1.5f - 0.5f * x * y * y);
}

} // namespace Math
} // namespace AR
