/*
 * Host stand-in for the vision library's image routines used by the corner
 * detector, the pyramid and the NCC search. The library's own internals are not
 * known here; each routine computes a documented, plain result with the same
 * calling contract. All strides are in bytes; every routine is pure and may be
 * called from any thread.
 *
 * Result codes: 0 on success, RVS_ERR_ARGS (-1) for null pointers, sizes or a
 * region that does not fit (nothing written) unless said otherwise.
 */
#ifndef PLATFORM_RAPVIS_CV_H
#define PLATFORM_RAPVIS_CV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RVS_ERR_ARGS (-1)

/* dst(x, y) = (s(2x, 2y) + s(2x+1, 2y) + s(2x, 2y+1) + s(2x+1, 2y+1)) >> 2 for
 * x < srcWidth/2, y < srcHeight/2. */
int32_t rvsScaleDownBy2u8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                             uint8_t* dst, uint32_t dstStride);

/* dst(x, y) = (sum of the 16 pixels s(4x + i, 4y + j), 0 <= i, j < 4) >> 4 for
 * x < srcWidth/4, y < srcHeight/4. */
int32_t rvsScaleDownBy4u8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                             uint8_t* dst, uint32_t dstStride);

/* The 1-2-1 binomial squared, (sum + 8) >> 4. With blurBorder 0 the outermost
 * rows and columns are copied; otherwise they are filtered with the border
 * pixels repeated. src may be dst: filtered in place through two saved rows,
 * with the out-of-place result. */
int32_t rvsFilterGaussian3x3u8_v2(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                                  uint8_t* dst, uint32_t dstStride, int32_t blurBorder);

/*
 * FAST segment test on the 16-pixel circle of radius 3: a pixel p is a corner
 * at barrier b when N contiguous circle pixels (N = 10 or 9, wrapping) are all
 * > p + b or all < p - b. Only pixels whose circle lies inside the region (and
 * at least `border` pixels from its edge) are tested. The score of a corner is
 * the larger of the summed excesses |v - p| - b over the circle pixels brighter
 * than p + b and over those darker than p - b. With
 * nonMaxSuppression set a corner is kept only when its score is greater than
 * that of every corner among its 8 neighbours before it in raster order and
 * not below any after it (so one of two equal neighbours survives).
 * Corners come in raster order as (x, y) pairs relative to the region, at most
 * maxCount of them; *count is the number written.
 * The masked forms skip every pixel whose mask bit is set. The mask has
 * maskWidth x maskHeight bits at a zoom of 2^s, the s for which
 * regionWidth >> s == maskWidth; pixel (x, y) reads bit (x >> s, y >> s),
 * clamped to the mask, in rows of ceil(maskWidth / 8) bytes, most significant
 * bit first. The scratch buffer is not needed by this stand-in and may be null.
 */
int32_t rvsCornerFast10Scoreu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                               int32_t barrier, uint32_t border, uint32_t* xy, int32_t* scores, uint32_t maxCount,
                               uint32_t* count, int32_t nonMaxSuppression, void* scratch);
int32_t rvsCornerFast10InMaskScoreu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                     int32_t barrier, uint32_t border, uint32_t* xy, int32_t* scores,
                                     uint32_t maxCount, uint32_t* count, const uint8_t* mask, uint32_t maskWidth,
                                     uint32_t maskHeight, int32_t nonMaxSuppression, void* scratch);
int32_t rvsCornerFast9InMaskScoreu8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                       int32_t barrier, uint32_t border, uint32_t* xy, int32_t* scores,
                                       uint32_t maxCount, uint32_t* count, const uint8_t* mask, uint32_t maskWidth,
                                       uint32_t maskHeight, int32_t nonMaxSuppression, void* scratch);

/* Summed-area tables (19 x 19, row-major, row 0 and column 0 zero) of the
 * pixel values and of their squares over the 18 x 18 area whose top-left
 * pixel is (x, y): entry [r][c] sums rows y .. y+r-1 and columns x .. x+c-1. */
int32_t rvsIntegratePatch18x18u8_v2(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                    uint32_t x, uint32_t y, int32_t* sums, int32_t* squaredSums);

/* out[i] = dot product of the 64-byte row-major patch with the 8 x 8 window
 * "at" (x + i, y): columns x+i-4 .. x+i+3, rows y-4 .. y+3; the windows must
 * lie inside the stride and the height. */
int32_t rvsDotProduct8x8u8(const uint8_t* patch, const uint8_t* src, uint16_t stride, uint16_t height, uint16_t x,
                           uint16_t y, uint32_t count, int32_t* out);

/*
 * NCC of the patch against every window "at" (cx + dx, cy + dy) with
 * dx^2 + dy^2 <= radius^2. With s, q the window's sum and squared sum and P, Q
 * the patch's: V = q - (s*s >> 6), numerator = dot - ((s*P) >> 6). The best
 * candidate has the largest numerator^2 / V among positive numerators, the
 * ratio starting at 1/1 as in the caller's own sweep (float comparison, the
 * first in row order on ties); its score is
 * trunc(numerator / sqrtf(Vwindow) / sqrtf(Vpatch) * 128).
 * Results: 0 found (*bestX, *bestY the image position, *score); 1 bad
 * arguments (null pointer, radius outside 1 .. 5); 2 the circle's windows do
 * not fit the image; 3 no candidate beats the starting ratio. With subPixel 0,
 * *subX, *subY (may be null) get the integer position; otherwise they get the
 * sub-pixel offsets of a parabola through the horizontal (vertical) neighbour
 * scores, each in [-0.5, 0.5] (0 where a neighbour leaves the disc or does not
 * correlate).
 */
int32_t rvsNCCPatchOnCircle8x8u8(const uint8_t* patch, const uint8_t* src, uint16_t stride, uint16_t height,
                                 uint16_t cx, uint16_t cy, uint16_t radius, uint16_t* bestX, uint16_t* bestY,
                                 int32_t* score, int32_t subPixel, float* subX, float* subY);

#ifdef __cplusplus
}
#endif

#endif
