/*
 * 8 x 8 template dot products over 11 x 12 search windows, spread over every
 * vector unit the RTOS grants.
 *
 * For position p = (x, y) and template T (8 rows of 8 u8), output record p
 * (640 bytes; the first 528 hold 11 rows of 12 u32 scores) receives
 *   O[12 dy + dx] = sum_{r,c < 8} T[8r + c] * image[(y - 4 + dy + r) * stride + (x - 4 + dx + c)].
 * Only the scores are written. The 19 x 18 window at (x - 4, y - 4) must lie
 * in [0, stride) x [0, height). Calls from several threads may overlap.
 */
#ifndef KPE_DOTPRODUCT_H
#define KPE_DOTPRODUCT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DOTPRODUCT_RECORD_WORDS 160 /* 640-byte output records */
#define DOTPRODUCT_SCORE_ROWS 11
#define DOTPRODUCT_SCORE_COLS 12

#define DOTPRODUCT_OK 0
#define DOTPRODUCT_NO_UNIT 1
#define DOTPRODUCT_MISALIGNED 3
#define DOTPRODUCT_INVALID 5

/* positions: N pairs (x, y); templates: N x 64 bytes; both 8-byte aligned.
 * 5 for null arrays, N <= 0, stride <= 18, height <= 17 or a window outside
 * the image; 3 for misaligned arrays; 1 without a vector unit; else 0. */
int dotProduct_8x8_11x12_Nu8(const uint8_t* image, int stride, int height, const int* positions,
                             const uint8_t* templates, uint32_t* outputs, int N);

/* The kernel for n consecutive positions; the caller holds a vector unit. */
void dot_8x8patch_11x12_batch_kpe_64B(const uint8_t* templates, const uint8_t* image, int stride,
                                      const int* positions, uint32_t* outputs, int n);

#ifdef __cplusplus
}
#endif

#endif
