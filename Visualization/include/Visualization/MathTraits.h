// Compile-time shape tests for the element types of glTF accessors: fixed-size vectors of
// 2, 3 or 4 components and square matrices of 2, 3 or 4 rows.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <type_traits>

namespace AR {
namespace Math {

namespace detail {
template <class X, int N>
struct IsVectorN : std::false_type {};
template <class T, int N, class L, class O>
struct IsVectorN<Vector<T, N, L, O>, N> : std::true_type {};

template <class X, int N>
struct IsMatN : std::false_type {};
template <class T, int N, class L, class O>
struct IsMatN<Matrix<T, N, N, L, O>, N> : std::true_type {};
} // namespace detail

template <class X>
struct is_vector_2 : detail::IsVectorN<std::remove_cv_t<X>, 2> {};
template <class X>
struct is_vector_3 : detail::IsVectorN<std::remove_cv_t<X>, 3> {};
template <class X>
struct is_vector_4 : detail::IsVectorN<std::remove_cv_t<X>, 4> {};
template <class X>
struct is_mat_2 : detail::IsMatN<std::remove_cv_t<X>, 2> {};
template <class X>
struct is_mat_3 : detail::IsMatN<std::remove_cv_t<X>, 3> {};
template <class X>
struct is_mat_4 : detail::IsMatN<std::remove_cv_t<X>, 4> {};

} // namespace Math
} // namespace AR
