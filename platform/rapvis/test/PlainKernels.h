// The plain forms of the stand-in's rewritten kernels: straight loops over
// every tap with a clamp on each, as the kernels were first written. The
// tests hold the fast kernels to these bit for bit.
#pragma once

#include <algorithm>
#include <cstdint>

namespace rapvis_plain {

// Patch rows 12 bytes apart; planes 9 rows of 12, columns 9..11 zero.
inline void harrisGrad(const uint8_t* patch, int16_t* xx, int16_t* yy, int16_t* xy) {
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 12; ++c) {
            const int o = r * 12 + c;
            if (c >= 9) {
                xx[o] = yy[o] = xy[o] = 0;
                continue;
            }
            const uint8_t* p = patch + (r + 1) * 12 + (c + 1);
            const int ix = (p[1] - p[-1]) >> 1;
            const int iy = (p[12] - p[-12]) >> 1;
            xx[o] = static_cast<int16_t>(ix * ix);
            yy[o] = static_cast<int16_t>(iy * iy);
            xy[o] = static_cast<int16_t>(ix * iy);
        }
}

inline void gaussian5x5s16(const int16_t* src, int width, int height, int16_t* dst, int srcStride, int dstStride) {
    static const int k[5] = {1, 4, 6, 4, 1};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int sum = 0;
            for (int i = 0; i < 5; ++i) {
                const int sy = std::min(std::max(y + i - 2, 0), height - 1);
                for (int j = 0; j < 5; ++j) {
                    const int sx = std::min(std::max(x + j - 2, 0), width - 1);
                    sum += k[i] * k[j] * src[sy * srcStride + sx];
                }
            }
            dst[y * dstStride + x] = static_cast<int16_t>((sum + 128) >> 8);
        }
}

} // namespace rapvis_plain
