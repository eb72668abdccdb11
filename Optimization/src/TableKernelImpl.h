// Definitions of TableKernel<T>, instantiated once per precision (one source file each, so
// the 3,100 kernels of a precision compile in parallel with the other's).
#pragma once

#include "AR/Math/Optimization/TableKernel.h"

#include <utility>

namespace AR {
namespace Math {
namespace Optimization {

namespace detail {

template <class T, int Trans, class Op, size_t... I>
constexpr typename TableKernel<T>::Table3 makeGemmTable(std::index_sequence<I...>) {
    using Fn = typename TableKernel<T>::Fn;
    const Fn flat[] = {&gemm<T, Trans, Op, int(I / 100) + 1, int(I / 10 % 10) + 1, int(I % 10) + 1>...};
    typename TableKernel<T>::Table3 t{};
    // Splits i into the same digits as the line above but without the +1, which yields the table's
    // size-minus-one index rule. Both splits must change together.
    for (size_t i = 0; i < sizeof...(I); ++i) t[i / 100][i / 10 % 10][i % 10] = flat[i];
    return t;
}

// Two digits here: I = 27 is M = 3, N = 8 and lands in t[2][7].
template <class T, size_t... I>
constexpr typename TableKernel<T>::Table2 makeSymrankTable(std::index_sequence<I...>) {
    using Fn = typename TableKernel<T>::Fn;
    const Fn flat[] = {&symrank<T, Minus, int(I / 10) + 1, int(I % 10) + 1>...};
    typename TableKernel<T>::Table2 t{};
    for (size_t i = 0; i < sizeof...(I); ++i) t[i / 10][i % 10] = flat[i];
    return t;
}

template <class T, int N>
bool solveFixed(T* A, const T* b, T* x) {
    return solveLDL<T, N>(A, b, x);
}
template <class T, int N>
bool inverseFixed(T* A, T reg, RegularizationMethod method, T* Ainv) {
    return solveLDLInverse<T, N>(A, reg, method, Ainv);
}

template <class T, size_t... I>
bool dispatchSolve(int n, T* A, const T* b, T* x, std::index_sequence<I...>) {
    using Fn = bool (*)(T*, const T*, T*);
    static constexpr Fn fns[] = {&solveFixed<T, int(I) + 2>...};
    return fns[n - 2](A, b, x);
}
template <class T, size_t... I>
bool dispatchInverse(int n, T* A, T reg, RegularizationMethod method, T* Ainv, std::index_sequence<I...>) {
    using Fn = bool (*)(T*, T, RegularizationMethod, T*);
    static constexpr Fn fns[] = {&inverseFixed<T, int(I) + 2>...};
    return fns[n - 2](A, reg, method, Ainv);
}

} // namespace detail

// 1000 is 10 x 10 x 10 sizes. The builder is constexpr with constant arguments, so the table is
// filled before any dynamic initialisation runs.
template <class T>
const typename TableKernel<T>::Table3 TableKernel<T>::assignMultiplyTable =
    detail::makeGemmTable<T, 0, Assign>(std::make_index_sequence<1000>());
// Still indexed by the M, N, K of the product A B, although the result is stored as K x M.
template <class T>
const typename TableKernel<T>::Table3 TableKernel<T>::assignMultiplyTransposedTable =
    detail::makeGemmTable<T, 1, Assign>(std::make_index_sequence<1000>());
template <class T>
const typename TableKernel<T>::Table3 TableKernel<T>::accumulateNegMultiplyTable =
    detail::makeGemmTable<T, 0, Minus>(std::make_index_sequence<1000>());
template <class T>
const typename TableKernel<T>::Table2 TableKernel<T>::symmetricRankDowndateTable =
    detail::makeSymrankTable<T>(std::make_index_sequence<100>());

// For n of 2 or more, A is overwritten by its factors and x serves as scratch before b is read, so
// x must not alias b. With n = 1, A stays unchanged, and x too on failure.
template <class T>
bool TableKernel<T>::solveSymmetric(int n, T* A, const T* b, T* x) {
    if (n == 1) {
        // A 1x1 pivot is tested like any other: 1/0 would hand an infinite step onward.
        if (!(A[0] > T(0))) return false;
        x[0] = b[0] / A[0];
        return true;
    }
    if (n >= 2 && n <= 10) return detail::dispatchSolve(n, A, b, x, std::make_index_sequence<9>());
    // Sizes above 10 land here, and so does n <= 0, which succeeds without touching x.
    return solveLDL<T>(n, A, b, x);
}

template <class T>
bool TableKernel<T>::symmetricInverse(int n, T* A, T reg, RegularizationMethod method, T* Ainv) {
    if (n == 1) {
        // Regularised before the pivot test, the same order as in ldlInverse, so the test sees the
        // value that is inverted.
        regularize(A[0], reg, method);
        if (!(A[0] > T(0))) return false;
        Ainv[0] = T(1) / A[0];
        return true;
    }
    if (n >= 2 && n <= 10) return detail::dispatchInverse(n, A, reg, method, Ainv, std::make_index_sequence<9>());
    return solveLDLInverse<T>(n, A, reg, method, Ainv);
}

} // namespace Optimization
} // namespace Math
} // namespace AR
