// Scalar routines of the kernel library and the references of the rank update.
#include "KPE/kpeMathVIO.h"
#include "KPE/tolvakWorkerPool.h"

#include "KpeSdkLog.h"

#include <atomic>
#include <cmath>
#include <mutex>

// Adds a 3x3 times 3xY product to out: a has rows 40 floats apart, b and out 148 apart, and
// b->word0 gives Y. The three products are summed with fused steps first and that sum is then
// added to out, so changing the order may alter the last bits.
extern "C" void MLA_stateN40_MAX148_3X3TIMES3xY(const kpeBlockDesc* out, const kpeDataDesc* a,
                                                const kpeBlockDesc* b) {
    if (!out || !a || !b || !out->data || !a->data || !b->data)
        return;
    const float* pa = a->data;
    const float* pb = b->data;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < b->word0; ++c)
            out->data[148 * r + c] +=
                std::fmaf(pa[40 * r + 2], pb[296 + c], std::fmaf(pa[40 * r + 1], pb[148 + c], std::fmaf(pa[40 * r], pb[c], 0.0f)));
}

// Here b is read transposed: its three rows of 148 act as columns, and b->word1 gives the number
// of output rows. The two rows of m, three floats each, yield the two columns written per row.
extern "C" void MLA_stateN40_MAX148_YX3TIMES3x2(const kpeBlockDesc* out, const kpeBlockDesc* b,
                                                const kpeDataDesc* m) {
    if (!out || !b || !m || !out->data || !b->data || !m->data)
        return;
    const float* pb = b->data;
    const float* pm = m->data;
    for (int c = 0; c < b->word1; ++c) {
        out->data[148 * c] +=
            std::fmaf(pb[296 + c], pm[2], std::fmaf(pb[148 + c], pm[1], std::fmaf(pb[c], pm[0], 0.0f)));
        out->data[148 * c + 1] +=
            std::fmaf(pb[296 + c], pm[5], std::fmaf(pb[148 + c], pm[4], std::fmaf(pb[c], pm[3], 0.0f)));
    }
}

namespace kpeMath {

// Both inputs have separate row and column steps, so swapping the two reads a matrix transposed.
// Output blocks are 576 floats with rows of 24, of which the first 8 are written: block 1, t = 2,
// j = 3 lands at 576 + 48 + 3 = 627.
void multiplyBlockLinear(float* A, float* B, float* out, int r0, int c0, int rowA, int colA, int br, int bc, int rowB,
                         int colB, int block, int, int) {
    if (!A || !B || !out)
        return;
    for (int t = 0; t < 24; ++t)
        for (int j = 0; j < 8; ++j) {
            float sum = 0.0f;
            for (int k = 0; k < 24; ++k)
                sum += A[(r0 + t) * rowA + (c0 + k) * colA] * B[(24 * br + k) * rowB + (24 * bc + j) * colB];
            out[576 * block + 24 * t + j] = sum;
        }
}

float dotGeneric(const float* a, const float* b, unsigned n) {
    float sum = 0.0f;
    for (unsigned i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

namespace {

// The references share one row counter, so one runs at a time.
std::mutex gGoldLock;
std::atomic<int> gGoldRow{0};

// Subtracts U * U^T from A's upper triangle, diagonal included. Since j runs to A_cols, U needs at
// least that many rows.
template <class T>
void goldUpdate(const char* name, int line, T* A, const T* U, int A_rows, int A_cols, int strideA, int K,
                int strideU) {
    kpeSdkLog(2, "kpeMathVIO_cxx", line, "Starting... %s", name);
    // U may be null when K is 0, because no element of it is read then.
    if (A_rows > 0 && (!A || (K > 0 && !U))) {
        kpeSdkLog(3, "kpeMathVIO_cxx", line, "%s: null matrix", name);
        return;
    }
    std::lock_guard<std::mutex> g(gGoldLock);
    gGoldRow.store(0);
    tolvakWorkerPool::get().submit(
        [=](int) {
            // Claiming rows one at a time gives each row of A a single writer and evens out the
            // work, as later rows are shorter.
            for (int i = gGoldRow.fetch_add(1); i < A_rows; i = gGoldRow.fetch_add(1))
                for (int j = i; j < A_cols; ++j) {
                    T sum = 0;
                    for (int k = 0; k < K; ++k)
                        sum += U[i * strideU + k] * U[j * strideU + k];
                    A[i * strideA + j] -= sum;
                }
        },
        4);
}

} // namespace

void BlockWiseRankUpdateUpper2_kpe_gold(float* A, float* U, int A_rows, int A_cols, int strideA, int, int, int K,
                                        int strideU, int, float) {
    goldUpdate<float>(__func__, 1430, A, U, A_rows, A_cols, strideA, K, strideU);
}

void BlockWiseRankUpdateUpper2_kpe_goldDouble(double* A, double* U, int A_rows, int A_cols, int strideA, int, int,
                                              int K, int strideU, int, double) {
    goldUpdate<double>(__func__, 1374, A, U, A_rows, A_cols, strideA, K, strideU);
}

} // namespace kpeMath

// The first U_rows fills a parameter the callee ignores; 0 and 0.0f do the same for its last two.
extern "C" int BlockWiseRankUpdateUpper2_kpe_cxx(float* A, float* U, int A_rows, int A_cols, int strideA, int,
                                                 int U_rows, int K, int strideU) {
    return kpeMath::BlockWiseRankUpdateUpper2_kpe(A, U, A_rows, A_cols, strideA, U_rows, U_rows, K, strideU, 0, 0.0f);
}

extern "C" void BlockWiseRankUpdateUpper2_kpe_gold_cxx(float* A, float* U, int A_rows, int A_cols, int strideA, int,
                                                       int U_rows, int K, int strideU) {
    kpeMath::BlockWiseRankUpdateUpper2_kpe_gold(A, U, A_rows, A_cols, strideA, U_rows, U_rows, K, strideU, 0, 0.0f);
}
