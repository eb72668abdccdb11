/*
 * Host stand-in for the vision library's distances between 36-byte signed
 * descriptors (the relocalisers' descriptor type).
 *
 * rvsDotProduct36x1s8: *dot = sum over k of a[k] * b[k] (32-bit integer).
 *
 * rvsSumOfSquaredDiffs36x4s8: for a query q of inverse length iq and four
 * vectors c_i of inverse lengths ic_i, the squared distance of the vectors
 * scaled to unit length, distances[i] = 2 - 2 * iq * ic_i * (q . c_i), with
 * the integer dot product converted to float once and the products formed
 * left to right: ((2 * iq) * ic_i) * float(q . c_i). It is d itself, not |d|:
 * identical directions may give a value a rounding step below 0.
 *
 * Both return 0, or RVS_ERR_ARGS (nothing written) for a null pointer. Pure;
 * any thread.
 */
#ifndef PLATFORM_RAPVIS_DIST36_H
#define PLATFORM_RAPVIS_DIST36_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t rvsDotProduct36x1s8(const int8_t* a, const int8_t* b, int32_t* dot);
int32_t rvsSumOfSquaredDiffs36x4s8(const int8_t* query, float queryInvLength, const int8_t* const candidates[4],
                                   const float candidateInvLengths[4], float distances[4]);

#ifdef __cplusplus
}
#endif

#endif
