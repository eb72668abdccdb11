/*
 * Host stand-in for the vision library's 8 x 8 affine patch warp.
 *
 * rvsTransformAffine8x8u8_v2 resamples an 18 x 18 byte patch into an 8 x 8
 * template: destination pixel (u, v), u, v = 0..7, samples the source at
 * ref + M * (u - 4, v - 4), all in signed 16.16 fixed point, M row-major
 * (m[0] m[1]; m[2] m[3]). Bilinear interpolation with 8-bit weights:
 * ix = x >> 16, fx = (x >> 8) & 255, top = q00 + (((q01 - q00) * fx) >> 8),
 * bottom = q10 + (((q11 - q10) * fx) >> 8), value = top + (((bottom - top) * fy) >> 8)
 * with arithmetic shifts, q01 the right and q10 the lower neighbour.
 * The four destination corners must sample inside the source with their
 * 2 x 2 neighbourhoods (0 <= x, y and integer part at most srcSize - 2);
 * otherwise nothing is written and RVS_ERR_ARGS is returned. Null pointers
 * or a stride below the patch width are refused the same way. Pure; any thread.
 */
#ifndef PLATFORM_RAPVIS_WARP_H
#define PLATFORM_RAPVIS_WARP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t rvsTransformAffine8x8u8_v2(const uint8_t* src, uint32_t srcStride, const int32_t* refPos,
                                   const int32_t* matrix, uint8_t* dst, uint32_t dstStride);

/* The same resampling from a source of srcWidth x srcHeight pixels whose rows
 * lie srcStride bytes apart (a whole image level), into a packed 8 x 8
 * template (row stride 8). The corner rule uses the source's own size;
 * a width or height below 2 or a stride below the width is refused. */
int32_t rvsTransformAffine8x8u8(const uint8_t* src, uint32_t srcWidth, uint32_t srcHeight, uint32_t srcStride,
                                const int32_t* refPos, const int32_t* matrix, uint8_t* dst);

#ifdef __cplusplus
}
#endif

#endif
