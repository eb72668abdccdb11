/*
 * Host stand-in for the vision library's Harris corner routines. The
 * library's own corner measure is not known here; this one is documented:
 *  - gx = (I(x-1, y) - I(x+1, y)) >> 1, gy = (I(x, y-1) - I(x, y+1)) >> 1
 *    (arithmetic shifts), products gx^2, gx gy, gy^2;
 *  - each product smoothed by the separable [1 4 6 4 1] filter, vertical sum
 *    first, then horizontal with an arithmetic >> 8;
 *  - response R = Sxx Syy - Sxy^2 - ((Sxx + Syy)^2 >> 4) (64-bit).
 * R exists for 3 <= x < width - 3 and 3 <= y < height - 3. A corner is a
 * pixel at least `border` (and at least 4) pixels from every edge whose R is
 * at least the threshold and strictly above its 8 neighbours; corners come in
 * raster order, at most maxCorners of them (numCorners says how many).
 * The adaptive routine also fits a parabola through R along x and along y
 * and moves each corner by its vertex (at most half a pixel).
 * Result: 0, or RVS_ERR_ARGS for null pointers, an empty image or a stride
 * below the width (nothing written). Any thread; scratch is per thread.
 */
#ifndef PLATFORM_RAPVIS_HARRIS_H
#define PLATFORM_RAPVIS_HARRIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t rvsCornerHarrisu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride, uint32_t border,
                          uint32_t* xy, uint32_t maxCorners, uint32_t* numCorners, int32_t threshold);

int32_t rvsCornerHarrisAdaptiveu8(const uint8_t* src, uint32_t width, uint32_t height, uint32_t stride,
                                  uint32_t border, float* xy, uint32_t maxCorners, uint32_t* numCorners,
                                  int32_t threshold);

#ifdef __cplusplus
}
#endif

#endif
