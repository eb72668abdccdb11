/*
 * Conversions of the plug-ins' float and 64-bit arithmetic back to int32.
 * Host-supplied sizes and vendor results can be out of range; converting
 * those with a plain cast is undefined, so these saturate instead.
 */
#ifndef CAMERA_COMMON_SATURATE_H
#define CAMERA_COMMON_SATURATE_H

#include <cmath>
#include <cstdint>
#include <limits>

namespace pellix {

// Toward zero like a cast; NaN gives 0 and values out of range the nearest limit.
inline int32_t saturateToInt32(double v) {
    if (std::isnan(v))
        return 0;
    if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

} // namespace pellix

#endif
