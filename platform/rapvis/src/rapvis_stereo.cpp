/*
 * Resamples an image bilinearly through a 2x2 matrix about a source centre, and separately sums
 * the absolute differences of a 16x16 block. The warp runs the same position arithmetic in both of
 * its passes, so the samples written are exactly those checked. Neither function keeps state
 * between calls.
 */
#include "rapvis_stereo.h"

#include <cmath>
#include <cstdlib>

int32_t rvsTransformAffineu8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                                float cx, float cy, const float* affine, uint8_t* dst, uint32_t dstWidth,
                                uint32_t dstHeight, uint32_t dstStride) {
    if (!src || !affine || !dst || srcStride < srcWidth || dstStride < dstWidth || srcWidth < 2 || srcHeight < 2)
        return RVS_ERR_ARGS;
    if (!std::isfinite(cx) || !std::isfinite(cy))
        return RVS_ERR_ARGS;
    for (int k = 0; k < 4; ++k)
        if (!std::isfinite(affine[k]))
            return RVS_ERR_ARGS;
    // The upper limits are exclusive because the right and lower neighbours are read too: with
    // width 40, x stays below 39, so x0 + 1 is at most 39.
    const float maxX = float(srcWidth - 1), maxY = float(srcHeight - 1);
    // Output pixel (hx, hy) maps to (cx, cy); a width of 8 gives offsets -4 to 3.
    const int hx = int(dstWidth / 2), hy = int(dstHeight / 2);
    // Check every sample before writing: a refused call leaves dst as it was.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t j = 0; j < dstHeight; ++j) {
            for (uint32_t i = 0; i < dstWidth; ++i) {
                const float c = float(int(i) - hx), r = float(int(j) - hy);
                const float x = cx + affine[0] * c + affine[1] * r;
                const float y = cy + affine[2] * c + affine[3] * r;
                if (pass == 0) {
                    if (!(x >= 0.0f && x < maxX && y >= 0.0f && y < maxY))
                        return RVS_ERR_ARGS;
                    continue;
                }
                // The first pass proved x and y non-negative, so truncation equals floor.
                const int x0 = int(x), y0 = int(y);
                const float fx = x - float(x0), fy = y - float(y0);
                const uint8_t* p = src + size_t(y0) * srcStride + size_t(x0);
                const float top = float(p[0]) + fx * (float(p[1]) - float(p[0]));
                const float bottom = float(p[srcStride]) + fx * (float(p[srcStride + 1]) - float(p[srcStride]));
                const float v = top + fy * (bottom - top);
                dst[size_t(j) * dstStride + i] = uint8_t(std::lround(v));
            }
        }
    }
    return 0;
}

// Block rows are packed 16 bytes apart; the sum is at most 256 * 255 = 65280.
uint32_t sad_16x16(const uint8_t* block, const uint8_t* image, uint32_t imageStride) {
    uint32_t sum = 0;
    for (int r = 0; r < 16; ++r, block += 16, image += imageStride)
        for (int c = 0; c < 16; ++c)
            sum += uint32_t(std::abs(int(block[c]) - int(image[c])));
    return sum;
}
