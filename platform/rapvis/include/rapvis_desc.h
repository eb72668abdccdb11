/*
 * Host stand-in for the vision library's 17x17-to-36 patch descriptor used by
 * the relocalisers. The library's own descriptor is not known here; this one
 * computes a documented, plain result with the same calling contract.
 *
 * The patch is 17 x 17 bytes, row-major without padding. Gradients are the
 * central differences gx = p(x+1, y) - p(x-1, y), gy = p(x, y+1) - p(x, y-1)
 * at the 15 x 15 inner pixels (1 .. 15). These are split into 3 x 3 cells of
 * 5 x 5 pixels; cell (cx, cy) covers x, y in 1 + 5c .. 5 + 5c. Cell by cell in
 * row order (cy, then cx) the four sums sum(gx), sum(gy), sum(|gx|), sum(|gy|)
 * form 36 values v. The descriptor is d_i = round(127 * v_i / |v|) (halves away
 * from zero; all zero for a flat patch) and *squaredLength = sum d_i^2.
 *
 * Returns 0, or RVS_ERR_ARGS (nothing written) for a null pointer. Pure; any
 * thread.
 */
#ifndef PLATFORM_RAPVIS_DESC_H
#define PLATFORM_RAPVIS_DESC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t rvsDescriptor17x17u8To36s8(const uint8_t* patch, int8_t* descriptor, uint32_t* squaredLength);

#ifdef __cplusplus
}
#endif

#endif
