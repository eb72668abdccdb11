/*
 * zf32: the vector unit's own floating-point format, emulated lane by lane.
 *
 * A value is a pair of signed 32-bit words (mantissa m, exponent e) standing
 * for m x 2^(e - 31). Normalised mantissas carry exactly one redundant sign bit
 * (2^30 <= |m| <= 2^31 - 1). Zero is m = 0 with the zero exponent -2^29; the
 * largest exponent used is 2^29. A 32-lane vector stores its mantissa vector
 * first, then its exponent vector (128 bytes each).
 *
 * The routines keep no state and may be called from any thread. Results are
 * bit-identical on every platform: only integer arithmetic is used.
 */
#ifndef KPE_ZF32_H
#define KPE_ZF32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VZF32_LANES 32
#define VZF32_ZERO_EXP (-536870912)
#define VZF32_MAX_EXP 536870912

typedef struct {
    int32_t m[VZF32_LANES];
    int32_t e[VZF32_LANES];
} vzf32_t;

/* Conversions. Floats and doubles with biased exponent 0 become zero, the
 * all-ones exponent (infinities, NaNs) the largest value of its sign. */
vzf32_t vzf32_from_float(const float* in);
void vzf32_to_float(const vzf32_t* v, float* out); /* expects normalised mantissas */
vzf32_t vzf32_from_double(const double* in);       /* truncates the fraction to 30 bits */
void vzf32_to_double(const vzf32_t* v, double* out);

vzf32_t vzf32_add(const vzf32_t* a, const vzf32_t* b);
vzf32_t vzf32_sub(const vzf32_t* a, const vzf32_t* b);
vzf32_t vzf32_mpy(const vzf32_t* a, const vzf32_t* b);
vzf32_t vzf32_mpyadd(const vzf32_t* a, const vzf32_t* b, const vzf32_t* c); /* a + b*c */
vzf32_t vzf32_mpysub(const vzf32_t* a, const vzf32_t* b, const vzf32_t* c); /* a - b*c */
vzf32_t vzf32_negate(const vzf32_t* a);
vzf32_t vzf32_abs(const vzf32_t* a);

#ifdef __cplusplus
}
#endif

#endif
