/*
 * Host stand-in for the vision library's 8x8 patch routines of the patch
 * matcher and the detector's denoising filter: window sums, summed-area
 * tables, dot products over an 11 x 12 block and the 5x5 bilateral filter.
 * Strides are in bytes; every routine is pure. Results: 0, or RVS_ERR_ARGS
 * (-1) for null pointers or regions that do not fit (nothing written).
 */
#ifndef PLATFORM_RAPVIS_PATCH_H
#define PLATFORM_RAPVIS_PATCH_H

#include <stdint.h>

#include "rapvis_cv.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sum and sum of squares of 64 consecutive bytes. */
int32_t rvsIntegrateImageLine64u8(const uint8_t* src, uint16_t* sum, uint32_t* squaredSum);

/* As rvsIntegratePatch18x18u8_v2 for the 12 x 12 area at (x, y): 13 x 13 tables. */
int32_t rvsIntegratePatch12x12u8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                    uint32_t x, uint32_t y, int32_t* sums, int32_t* squaredSums);

/* Summed-area tables of the regionWidth x regionHeight pixels whose top-left
 * pixel is src: entry [r][c] (r <= regionHeight, c < tableWidth) sums rows
 * 0 .. r-1 and columns 0 .. min(c, regionWidth)-1, so row 0 and column 0 are
 * zero and columns past regionWidth repeat the last one. Rows of the tables
 * are tableStride bytes apart; tableWidth must exceed regionWidth. */
int32_t rvsIntegratePatchu8_v3(const uint8_t* src, uint32_t srcStride, uint32_t regionWidth, uint32_t regionHeight,
                               uint32_t tableWidth, uint32_t* sums, uint32_t* squaredSums, uint32_t tableStride);

/* out[12 * row + col] = dot product of the 64-byte row-major patch with the
 * 8 x 8 window "at" (x + col, y + row), col < 12, row < 11: columns
 * x+col-4 .. x+col+3, rows y+row-4 .. y+row+3. Every window must lie inside
 * the stride and the height. */
int32_t rvsDotProduct11x12u8(const uint8_t* patch, const uint8_t* src, uint16_t stride, uint16_t height, uint16_t x,
                             uint16_t y, int32_t* out);

/* Edge-preserving 5x5 smoothing of every pixel of the image: the weighted
 * mean of the pixels within 2 rows and columns (clamped at the border), the
 * weight of a pixel exp(-(dx^2 + dy^2) / (2 sigmaSpace^2)) *
 * exp(-(v - centre)^2 / (2 sigmaRange^2)), in single precision, rounded to
 * nearest. Sigmas must be positive; src and dst must not overlap. */
int32_t rvsBilateralFilter5x5u8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t srcStride,
                                   uint8_t* dst, uint32_t dstStride, float sigmaRange, float sigmaSpace);

#ifdef __cplusplus
}
#endif

#endif
