/*
 * Matrix kernels of the filter for the vector unit, and their scalar references.
 *
 * The block-wise rank update subtracts U * U^T from the upper triangle of a
 * square row-major A (at most 200 rows; U at most 50 columns): products in
 * zf32 on two workers of tolvakWorkerPool::getFG(), subtraction in float on
 * four. Its state is process-wide; overlapping calls are serialised. The
 * results do not depend on the pool's thread count or the order tiles are
 * taken in. The scalar routines keep no state.
 */
#ifndef KPE_KPEMATHVIO_H
#define KPE_KPEMATHVIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A block descriptor: two counts and the data (the meaning of the counts is each routine's). */
typedef struct {
    int32_t word0;
    int32_t word1;
    float* data;
} kpeBlockDesc;

/* A descriptor whose first word is the data. */
typedef struct {
    float* data;
} kpeDataDesc;

/* out[148r + c] += a[40r..40r+2] . (b[c], b[148 + c], b[296 + c]) for r < 3, c < Y = b->word0,
 * fused multiply-adds from the first term. */
void MLA_stateN40_MAX148_3X3TIMES3xY(const kpeBlockDesc* out, const kpeDataDesc* a, const kpeBlockDesc* b);
/* For c < Y = b->word1: out[148c] += (b[c], b[148 + c], b[296 + c]) . m[0..2] and
 * out[148c + 1] += the same with m[3..5], fused multiply-adds. */
void MLA_stateN40_MAX148_YX3TIMES3x2(const kpeBlockDesc* out, const kpeBlockDesc* b, const kpeDataDesc* m);

/* Calls kpeMath::BlockWiseRankUpdateUpper2_kpe with U_rows in the sixth and seventh place. */
int BlockWiseRankUpdateUpper2_kpe_cxx(float* A, float* U, int A_rows, int A_cols, int strideA, int unused,
                                      int U_rows, int K, int strideU);
void BlockWiseRankUpdateUpper2_kpe_gold_cxx(float* A, float* U, int A_rows, int A_cols, int strideA, int unused,
                                            int U_rows, int K, int strideU);

#ifdef __cplusplus
}

namespace kpeMath {

constexpr int kRankUpdateMaxRows = 200;
constexpr int kRankUpdateMaxK = 50;

// For i < A_rows, i <= j < A_cols: A[i*strideA + j] -= sum_k<K U[i*strideU + k] * U[j*strideU + k].
// 0 when done; -1 with A untouched when A_rows > 200 or K > 50, for negative
// sizes, strideA < A_cols, strideU < K, U_rows or A_cols other than A_rows,
// null matrices, a failed scratch allocation, or no vector unit in 128-byte mode.
int BlockWiseRankUpdateUpper2_kpe(float* A, float* U, int A_rows, int A_cols, int strideA, int unused0, int U_rows,
                                  int K, int strideU, int unused1, float unused2);

// The same update in plain float and in double, spread over tolvakWorkerPool::get().
void BlockWiseRankUpdateUpper2_kpe_gold(float* A, float* U, int A_rows, int A_cols, int strideA, int unused0,
                                        int U_rows, int K, int strideU, int unused1, float unused2);
void BlockWiseRankUpdateUpper2_kpe_goldDouble(double* A, double* U, int A_rows, int A_cols, int strideA,
                                              int unused0, int U_rows, int K, int strideU, int unused1,
                                              double unused2);

// One 24 x 8 strip of a product of 24 x 24 blocks:
// out[576*block + 24t + j] = sum_k<24 A[(r0+t)*rowA + (c0+k)*colA] * B[(24br+k)*rowB + (24bc+j)*colB].
void multiplyBlockLinear(float* A, float* B, float* out, int r0, int c0, int rowA, int colA, int br, int bc, int rowB,
                         int colB, int block, int unused0, int unused1);

// sum a[i] * b[i] in order from i = 0; 0 for n = 0.
float dotGeneric(const float* a, const float* b, unsigned n);

} // namespace kpeMath

#endif

#endif
