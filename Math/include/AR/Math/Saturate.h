#pragma once
// A wide result narrowed to 32 bits, clamped at the ends instead of wrapped.
#include <cstdint>
#include <limits>

namespace AR {
namespace Math {

constexpr int32_t saturate32(int64_t v) {
    return v > std::numeric_limits<int32_t>::max()   ? std::numeric_limits<int32_t>::max()
           : v < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                     : int32_t(v);
}

} // namespace Math
} // namespace AR
