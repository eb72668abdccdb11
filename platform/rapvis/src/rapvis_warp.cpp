/*
 * Resamples an 8x8 patch through an affine map in 16.16 fixed point with bilinear weights of eight
 * bits. Both entries end in warp8x8, which checks the arguments and the extreme positions before
 * it writes. One entry fixes the source at 18 x 18 and the other takes its size but packs the
 * output rows.
 */
#include "rapvis_warp.h"

#include "rapvis_cv.h"

#include <cstddef>

namespace {
constexpr int32_t kPatchSize = 18;
constexpr int32_t kDstSize = 8;

// The 8x8 resampling of both entries over a width x height source.
int32_t warp8x8(const uint8_t* src, int64_t width, int64_t height, uint32_t srcStride, const int32_t* refPos,
                const int32_t* matrix, uint8_t* dst, uint32_t dstStride) {
    if (!src || !refPos || !matrix || !dst || width < 2 || height < 2 || srcStride < width ||
        dstStride < uint32_t(kDstSize))
        return RVS_ERR_ARGS;
    // Positions of (u, v) = (0, 0) and the steps along u and v; an affine
    // map takes its extremes at the corners.
    const int64_t x0 = int64_t(refPos[0]) - 4 * int64_t(matrix[0]) - 4 * int64_t(matrix[1]);
    // Subtracting four steps along u and v puts output pixel (4, 4) on refPos; 64-bit arithmetic
    // keeps the products from overflowing.
    const int64_t y0 = int64_t(refPos[1]) - 4 * int64_t(matrix[2]) - 4 * int64_t(matrix[3]);
    const int64_t du[2] = {matrix[0], matrix[2]};
    const int64_t dv[2] = {matrix[1], matrix[3]};
    for (int cu = 0; cu <= 7; cu += 7)
        for (int cv = 0; cv <= 7; cv += 7) {
            const int64_t x = x0 + cu * du[0] + cv * dv[0];
            const int64_t y = y0 + cu * du[1] + cv * dv[1];
            // The integer part may be at most width - 2, since the next pixel is read too: 16 for
            // a width of 18. The INT32_MAX test makes the narrowing casts below lossless.
            if (x < 0 || y < 0 || x > INT32_MAX || y > INT32_MAX || (x >> 16) > width - 2 || (y >> 16) > height - 2)
                return RVS_ERR_ARGS;
        }
    for (int v = 0; v < kDstSize; ++v)
        for (int u = 0; u < kDstSize; ++u) {
            const int32_t x = int32_t(x0 + u * du[0] + v * dv[0]);
            const int32_t y = int32_t(y0 + u * du[1] + v * dv[1]);
            const int32_t ix = x >> 16, iy = y >> 16;
            // Keeps the top eight bits of the fraction: x = 0x18000 gives ix = 1 and fx = 128.
            const int32_t fx = (x >> 8) & 255, fy = (y >> 8) & 255;
            const uint8_t* q = src + size_t(uint32_t(iy)) * srcStride + uint32_t(ix);
            const int32_t q00 = q[0], q01 = q[1], q10 = q[srcStride], q11 = q[srcStride + 1];
            // The shift rounds down, also for falling values: 10 to 9 at fx = 128 gives 10 + (-128
            // >> 8) = 9. The result stays between the two samples, so the final cast to a byte
            // loses nothing.
            const int32_t top = q00 + (((q01 - q00) * fx) >> 8);
            const int32_t bottom = q10 + (((q11 - q10) * fx) >> 8);
            dst[uint32_t(v) * dstStride + uint32_t(u)] = uint8_t(top + (((bottom - top) * fy) >> 8));
        }
    return 0;
}
} // namespace

extern "C" int32_t rvsTransformAffine8x8u8_v2(const uint8_t* src, uint32_t srcStride, const int32_t* refPos,
                                              const int32_t* matrix, uint8_t* dst, uint32_t dstStride) {
    return warp8x8(src, kPatchSize, kPatchSize, srcStride, refPos, matrix, dst, dstStride);
}

extern "C" int32_t rvsTransformAffine8x8u8(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight,
                                           uint32_t srcStride, const int32_t* refPos, const int32_t* matrix,
                                           uint8_t* dst) {
    return warp8x8(src, srcWidth, srcHeight, srcStride, refPos, matrix, dst, uint32_t(kDstSize));
}
