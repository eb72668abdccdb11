/*
 * Host stand-in for the vision library's stereo template routines: the
 * affine resampling of an image region into a small patch and the 16x16 sum
 * of absolute differences. Strides are in bytes; both routines are pure.
 */
#ifndef PLATFORM_RAPVIS_STEREO_H
#define PLATFORM_RAPVIS_STEREO_H

#include <stdint.h>

#include "rapvis_cv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* dst cell (i, j) (column i, row j) = the bilinear sample of src at
 * (cx, cy) + A (i - dstWidth/2, j - dstHeight/2), A row-major
 * {a00, a01, a10, a11}, rounded to nearest. Every sample must satisfy
 * 0 <= x < srcWidth - 1 and 0 <= y < srcHeight - 1 (both bilinear taps
 * inside); otherwise, or for null pointers, strides below the widths or a
 * non-finite input, RVS_ERR_ARGS and dst is left untouched. */
int32_t rvsTransformAffineu8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                                float cx, float cy, const float* affine, uint8_t* dst, uint32_t dstWidth,
                                uint32_t dstHeight, uint32_t dstStride);

/* Sum of |block - image| over 16 x 16 pixels; the block's rows are 16 bytes
 * apart, the image's imageStride bytes. */
uint32_t sad_16x16(const uint8_t* block, const uint8_t* image, uint32_t imageStride);

#ifdef __cplusplus
}
#endif

#endif
