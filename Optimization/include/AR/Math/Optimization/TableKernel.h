// Fixed-size block kernels of the least-squares framework and the tables that turn run-time
// block sizes (1 to 10) into one indirect call.
//
// All matrices are dense, row-major and contiguous (element (i, j) of an R x C block at
// i*C + j). Every result element is an inner product from zero with the inner index
// ascending; subtracting forms finish the inner product before subtracting. Nothing
// allocates; the caller owns all storage. The tables are constant data.
#pragma once

#include "AR/Math/LDLCore.h"
#include "AR/Math/Regularization.h"

#include <array>

namespace AR {
namespace Math {
namespace Optimization {

struct Assign {};
struct Minus {};

namespace detail {
template <class T>
inline void store(Assign, T& c, T v) {
    c = v;
}
template <class T>
inline void store(Minus, T& c, T v) {
    c = c - v;
}
} // namespace detail

// Trans 0: C (M x K) = A (M x N) B (N x K), or C -= A B with Minus.
// Trans 1: C (K x M) = (A B)^T, C[j][i] = sum_n A[i][n] B[n][j].
template <class T, int Trans, class Op, int M, int N, int K>
void gemm(const T* A, const T* B, T* C) {
    using Math::detail::staticFor;
    // One row of results at a time in registers: each still sums over n from zero in
    // increasing n, and the K independent sums run side by side.
    for (int i = 0; i < M; ++i) {
        T acc[K];
        staticFor<K>([&](auto j) { acc[j] = T(0); });
        for (int n = 0; n < N; ++n) {
            const T a = A[i * N + n];
            staticFor<K>([&](auto j) { acc[j] = acc[j] + a * B[n * K + j]; });
        }
        staticFor<K>([&](auto j) { detail::store(Op(), Trans ? C[j * M + i] : C[i * K + j], acc[j]); });
    }
}

// C (M x M) -= A (M x N) B (N x M) on the diagonal and upper triangle, mirrored onto the
// lower one. The old strictly lower elements are never read. With N = 0 it only mirrors
// the upper triangle.
template <class T, class Op>
inline void symrank(int M, int N, const T* A, const T* B, T* C) {
    static_assert(std::is_same<Op, Minus>::value, "symrank only subtracts");
    for (int i = 0; i < M; ++i)
        for (int j = i; j < M; ++j) {
            T s(0);
            for (int n = 0; n < N; ++n) s = s + A[i * N + n] * B[n * M + j];
            const T v = C[i * M + j] - s;
            C[i * M + j] = v;
            C[j * M + i] = v;
        }
}

// The fixed-size instances: the same loop with the sizes known to the compiler.
template <class T, class Op, int M, int N>
void symrank(const T* A, const T* B, T* C) {
    symrank<T, Op>(M, N, A, B, C);
}

// C (N x M) = w A^T for A (M x N).
template <class T, int M, int N>
void tmm(const T* A, T w, T* C) {
    for (int i = 0; i < M; ++i)
        for (int j = 0; j < N; ++j) C[j * M + i] = A[i * N + j] * w;
}

// Solves A x = b for a symmetric positive definite A (lower triangle and diagonal read),
// leaving L and D in A. False at the first pivot that is not positive (NaN included);
// A is then partly factored and x holds scratch. x must not alias b.
template <class T, int N>
bool solveLDL(T* A, const T* b, T* x) {
    if (!LDLCore::factor<T, N>(A, N, N, x)) return false;
    for (int i = 0; i < N; ++i) x[i] = b[i];
    LDLCore::solveInPlace<T, N>(A, N, N, x);
    return true;
}
template <class T>
bool solveLDL(int n, T* A, const T* b, T* x) {
    if (n <= 0) return true;
    if (!LDLCore::factor<T, -1>(A, size_t(n), n, x)) return false;
    for (int i = 0; i < n; ++i) x[i] = b[i];
    LDLCore::solveInPlace<T, -1>(A, size_t(n), n, x);
    return true;
}

namespace detail {
template <class T, int N>
bool ldlInverse(int n, T* A, T reg, RegularizationMethod method, T* Ainv) {
    const size_t stride = size_t(n);
    for (int k = 0; k < n; ++k) {
        // Regularised before the earlier columns' contributions are subtracted.
        regularize(A[size_t(k) * stride + k], reg, method);
        if (!LDLCore::factorColumn<T, N>(A, stride, n, k, Ainv)) return false;
    }
    for (int j = 0; j < n; ++j) LDLCore::inverseRow(A, stride, n, j, Ainv + size_t(j) * stride);
    return true;
}
} // namespace detail

// Regularises the diagonal, factors A in place and writes the full inverse (both
// triangles) into Ainv. False at the first pivot that is not positive.
template <class T, int N>
bool solveLDLInverse(T* A, T reg, RegularizationMethod method, T* Ainv) {
    return detail::ldlInverse<T, N>(N, A, reg, method, Ainv);
}
template <class T>
bool solveLDLInverse(int n, T* A, T reg, RegularizationMethod method, T* Ainv) {
    if (n <= 0) return true;
    return detail::ldlInverse<T, -1>(n, A, reg, method, Ainv);
}

// The kernel policy of the sparse and dense solvers. Index rule: the kernel for sizes
// (M, N, K) is table[M-1][N-1][K-1], for symrank (M, N) table[M-1][N-1]; callers consult a
// table only when every size is at most 10.
template <class T>
struct TableKernel {
    using Fn = void (*)(const T* A, const T* B, T* C);
    using Table3 = std::array<std::array<std::array<Fn, 10>, 10>, 10>;
    using Table2 = std::array<std::array<Fn, 10>, 10>;

    static const Table3 assignMultiplyTable;           // gemm<T, 0, Assign, M, N, K>
    static const Table3 assignMultiplyTransposedTable; // gemm<T, 1, Assign, M, N, K>
    static const Table3 accumulateNegMultiplyTable;    // gemm<T, 0, Minus, M, N, K>
    static const Table2 symmetricRankDowndateTable;    // symrank<T, Minus, M, N>

    // n = 1 directly, 2..10 by the fixed-size solver, anything else by the run-time one.
    static bool solveSymmetric(int n, T* A, const T* b, T* x);
    static bool symmetricInverse(int n, T* A, T reg, RegularizationMethod method, T* Ainv);
};

extern template struct TableKernel<float>;
extern template struct TableKernel<double>;

} // namespace Optimization
} // namespace Math
} // namespace AR
