/*
 * Image kernels over the vision library (Rapvis). They keep nothing between
 * calls and run on the calling thread.
 */
#ifndef KPE_KPERVS_H
#define KPE_KPERVS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The strongest Harris corner in the 5 x 5 neighbourhood of (posX, posY).
 * 1 with maxX, maxY and maxScore written; 0 (outputs untouched) for invalid
 * arguments, a position whose 11 x 11 box leaves the image, or no corner.
 * A srcStride of 0 means srcWidth. */
int kpeRvsLocalHarrisMaxu8(const uint8_t* src, int srcWidth, int srcHeight, int srcStride, int posX, int posY,
                           int* maxX, int* maxY, int* maxScore);

/* Exported for the tools; this library has no affine warp: reports and returns 0. */
int kpeRvsTransformAffineu8(const uint8_t* src, int srcWidth, int srcHeight, int srcStride, const float* affine,
                            uint8_t* dst, int dstWidth, int dstHeight, int dstStride);

#ifdef __cplusplus
}
#endif

#endif
