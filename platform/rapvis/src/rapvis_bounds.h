// Bound checks shared by the stand-in's kernels.
#pragma once

#include <cstdint>

namespace rapvis_internal {

// Whether the n x n area at (x, y) lies inside a width x height image, without
// wrapping for positions near the top of the range.
inline bool areaFits(uint32_t x, uint32_t y, uint32_t n, uint32_t width, uint32_t height) {
    return width >= n && height >= n && x <= width - n && y <= height - n;
}

} // namespace rapvis_internal
