/*
 * Host stand-in for the parts of the chipset's vision library (Rapvis) that
 * the corner maximum calls: a local Harris corner score over an 11 x 11 patch.
 *
 * The library's own internals are not known here; this is a documented integer
 * Harris detector with the same calling contract:
 *  - LocalHarris_grad: patch of 11 rows x 11 bytes at a row pitch of 12 bytes.
 *    For the 9 x 9 inner pixels (patch rows and columns 1..9) the central
 *    differences ix = (right - left) >> 1, iy = (below - above) >> 1 give the
 *    planes ix*ix, iy*iy and ix*iy, each 9 rows at a pitch of 12 values;
 *    columns 9..11 are written as 0.
 *  - FilterGaussian5x5s16Q: the separable [1 4 6 4 1]^2 / 256 filter, rounded
 *    ((sum + 128) >> 8); pixels beyond the plane repeat its border.
 *  - LocalHarris_cornerscore: for the 5 x 5 candidates (rows and columns 0..4
 *    from the given pointers, pitch 12) score = a*c - b*b - (a + c)^2 / 16 with
 *    a = xx, b = xy, c = yy. The best positive score (the first in row order
 *    on ties) is written with its index 0..24 (row * 5 + column); when no
 *    score is positive nothing is written.
 * All calls are pure and may be made from any thread.
 */
#ifndef PLATFORM_RAPVIS_H
#define PLATFORM_RAPVIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RVS_HARRIS_PATCH_PITCH 12
#define RVS_HARRIS_PLANE_PITCH 12
#define RVS_HARRIS_PLANE_ROWS 9

void LocalHarris_grad(const uint8_t* patch, int16_t* xx, int16_t* yy, int16_t* xy);
void FilterGaussian5x5s16Q(const int16_t* src, int width, int height, int16_t* dst, int srcStride,
                           int dstStride);
void LocalHarris_cornerscore(const int16_t* xx, const int16_t* xy, const int16_t* yy, int* index, int* score);

/* The library's error report: printf-style, one line. */
void rvs_err_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif

#endif
