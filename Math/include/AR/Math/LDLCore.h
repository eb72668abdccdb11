// The column steps of the dense LDL^T factorisation, its solve and its inverse, shared by
// the fixed-size block solvers of the optimisation framework and by LDL<T, N>.
//
// A is row-major with row stride `stride`; only its diagonal and strictly lower triangle
// are read. After factorisation the strictly lower triangle holds L (unit diagonal
// implied) and the diagonal holds D. N is the compile-time size or -1 (then n is used and,
// for float, inner products of more than 7 terms go through AR_MATH_dot).
#pragma once

#include "AR/Math/FixedPoint.h"

#include <cstddef>
#include <type_traits>

namespace AR {
namespace Math {
namespace LDLCore {

template <class T, int N>
constexpr bool useDotKernel() {
    return N == -1 && std::is_same<T, float>::value;
}

// Sum from 0 of x[t] * y[t] for t < count, in increasing t.
template <class T, int N>
inline T innerProduct(const T* x, const T* y, int count) {
    if constexpr (useDotKernel<T, N>()) {
        if (count > 7) return AR_MATH_dot(x, y, count);
    }
    T s(0);
    for (int t = 0; t < count; ++t) s = s + x[t] * y[t];
    return s;
}

// Column k: scratch[j] = L[k][j] d_j, d_k = A[k][k] - sum L[k][j] scratch[j], then the
// rows below. Refuses a pivot that is not positive (NaN included) before storing it.
template <class T, int N>
inline bool factorColumn(T* a, size_t stride, int n, int k, T* scratch) {
    T* rowK = a + size_t(k) * stride;
    for (int j = 0; j < k; ++j) scratch[j] = rowK[j] * a[size_t(j) * stride + j];
    const T d = rowK[k] - innerProduct<T, N>(rowK, scratch, k);
    if (!(d > T(0))) return false;
    rowK[k] = d;
    const T inv = T(1) / d;
    for (int i = k + 1; i < n; ++i) {
        T* rowI = a + size_t(i) * stride;
        rowI[k] = (rowI[k] - innerProduct<T, N>(rowI, scratch, k)) * inv;
    }
    return true;
}

template <class T, int N>
inline bool factor(T* a, size_t stride, int n, T* scratch) {
    for (int k = 0; k < n; ++k)
        if (!factorColumn<T, N>(a, stride, n, k, scratch)) return false;
    return true;
}

// x holds b on entry and the solution on return.
template <class T, int N>
inline void solveInPlace(const T* a, size_t stride, int n, T* x) {
    for (int i = 0; i < n; ++i) {
        const T* rowI = a + size_t(i) * stride;
        x[i] = x[i] - innerProduct<T, N>(rowI, x, i);
    }
    for (int i = 0; i < n; ++i) x[i] = x[i] / a[size_t(i) * stride + i];
    for (int i = n - 2; i >= 0; --i) {
        T s(0);
        for (int j = i + 1; j < n; ++j) s = s + a[size_t(j) * stride + i] * x[j];
        x[i] = x[i] - s;
    }
}

// Row j of the full inverse of the factored matrix into w (n elements).
template <class T>
inline void inverseRow(const T* a, size_t stride, int n, int j, T* w) {
    for (int t = 0; t < n; ++t) w[t] = T(t == j ? 1 : 0);
    for (int i = j + 1; i < n; ++i) {
        T s(0);
        for (int t = j; t < i; ++t) s = s + a[size_t(i) * stride + t] * w[t];
        w[i] = -s;
    }
    for (int t = j; t < n; ++t) w[t] = w[t] / a[size_t(t) * stride + t];
    for (int t = n - 1; t >= 0; --t) {
        T s(0);
        for (int r = t + 1; r < n; ++r) s = s + a[size_t(r) * stride + t] * w[r];
        w[t] = w[t] - s;
    }
}

} // namespace LDLCore
} // namespace Math
} // namespace AR
