// Forward-mode automatic differentiation: a value carried with N first derivatives.
//
// ad<T, N> is exactly its value followed by N derivative lanes (N + 1 scalars, trivially
// copyable, never on the heap). Constraint functors written as templates over their scalar
// run on float for residuals and on ad for residuals plus Jacobians; the Vector, Matrix,
// SO3 and SE3 templates work on it unchanged. Comparisons look at the value only, so
// lanes never decide a branch.
#pragma once

#include "AR/Math/Vector.h"

#include <cmath>
#include <type_traits>

namespace AR {
namespace Math {

template <class T, int N>
struct ad {
    static_assert(std::is_floating_point<T>::value, "ad is built on float or double");
    T v;
    T d[N];

    ad() : v(0), d() {}
    // Plain constants enter expressions with zero lanes.
    template <class S, std::enable_if_t<std::is_arithmetic<S>::value, int> = 0>
    ad(S x) : v(T(x)), d() {}

    // The lane-seeded variable: value x, derivative 1 at lane.
    static ad variable(T x, int lane) {
        ad r(x);
        r.d[lane] = T(1);
        return r;
    }

    ad& operator+=(const ad& b) { return *this = *this + b; }
    ad& operator-=(const ad& b) { return *this = *this - b; }
    ad& operator*=(const ad& b) { return *this = *this * b; }
    ad& operator/=(const ad& b) { return *this = *this / b; }
};

template <class T, int N>
struct ScalarOf<ad<T, N>> {
    using type = T;
};

template <class X>
struct IsAD : std::false_type {
    static constexpr int lanes = 0;
};
template <class T, int N>
struct IsAD<ad<T, N>> : std::true_type {
    static constexpr int lanes = N;
};

template <class S>
constexpr bool isPlainV = std::is_arithmetic<S>::value;

template <class T, int N>
ad<T, N> operator+(const ad<T, N>& a, const ad<T, N>& b) {
    ad<T, N> r;
    r.v = a.v + b.v;
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] + b.d[k];
    return r;
}
template <class T, int N>
ad<T, N> operator-(const ad<T, N>& a, const ad<T, N>& b) {
    ad<T, N> r;
    r.v = a.v - b.v;
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] - b.d[k];
    return r;
}
template <class T, int N>
ad<T, N> operator-(const ad<T, N>& a) {
    ad<T, N> r;
    r.v = -a.v;
    for (int k = 0; k < N; ++k) r.d[k] = -a.d[k];
    return r;
}
template <class T, int N>
ad<T, N> operator*(const ad<T, N>& a, const ad<T, N>& b) {
    ad<T, N> r;
    r.v = a.v * b.v;
    for (int k = 0; k < N; ++k) r.d[k] = b.v * a.d[k] + a.v * b.d[k];
    return r;
}
template <class T, int N>
ad<T, N> operator/(const ad<T, N>& a, const ad<T, N>& b) {
    ad<T, N> r;
    r.v = a.v / b.v;
    const T bb = b.v * b.v;
    for (int k = 0; k < N; ++k) r.d[k] = (b.v * a.d[k] - a.v * b.d[k]) / bb;
    return r;
}

// With a plain scalar: sums change the value only, products scale every lane.
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator+(const ad<T, N>& a, S c) {
    ad<T, N> r = a;
    r.v = a.v + T(c);
    return r;
}
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator+(S c, const ad<T, N>& a) {
    ad<T, N> r = a;
    r.v = T(c) + a.v;
    return r;
}
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator-(const ad<T, N>& a, S c) {
    ad<T, N> r = a;
    r.v = a.v - T(c);
    return r;
}
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator-(S c, const ad<T, N>& a) {
    ad<T, N> r = -a;
    r.v = T(c) - a.v;
    return r;
}
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator*(const ad<T, N>& a, S c) {
    ad<T, N> r;
    r.v = a.v * T(c);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] * T(c);
    return r;
}
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator*(S c, const ad<T, N>& a) {
    ad<T, N> r;
    r.v = T(c) * a.v;
    for (int k = 0; k < N; ++k) r.d[k] = T(c) * a.d[k];
    return r;
}
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator/(const ad<T, N>& a, S c) {
    ad<T, N> r;
    r.v = a.v / T(c);
    for (int k = 0; k < N; ++k) r.d[k] = a.d[k] / T(c);
    return r;
}
template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>
ad<T, N> operator/(S c, const ad<T, N>& a) {
    return ad<T, N>(c) / a;
}

#define AR_MATH_AD_COMPARE(op)                                                                     \
    template <class T, int N>                                                                      \
    bool operator op(const ad<T, N>& a, const ad<T, N>& b) {                                       \
        return a.v op b.v;                                                                         \
    }                                                                                              \
    template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>                     \
    bool operator op(const ad<T, N>& a, S c) {                                                     \
        return a.v op T(c);                                                                        \
    }                                                                                              \
    template <class T, int N, class S, std::enable_if_t<isPlainV<S>, int> = 0>                     \
    bool operator op(S c, const ad<T, N>& a) {                                                     \
        return T(c) op a.v;                                                                        \
    }
AR_MATH_AD_COMPARE(<)
AR_MATH_AD_COMPARE(>)
AR_MATH_AD_COMPARE(<=)
AR_MATH_AD_COMPARE(>=)
AR_MATH_AD_COMPARE(==)
AR_MATH_AD_COMPARE(!=)
#undef AR_MATH_AD_COMPARE

// Elementary functions: value f(a.v), lanes f'(a.v) * d.
template <class T, int N, class F>
ad<T, N> adChain(const ad<T, N>& a, T value, F slope) {
    ad<T, N> r;
    r.v = value;
    for (int k = 0; k < N; ++k) r.d[k] = slope(a.d[k]);
    return r;
}

// sqrt(0) is 0 with zero lanes: the derivative of the norm at 0 does not exist, and a
// zero value keeps evaluation (float: length 0) and linearisation in agreement.
template <class T, int N>
ad<T, N> sqrt(const ad<T, N>& a) {
    const T s = std::sqrt(a.v);
    if (s == T(0)) return ad<T, N>(T(0));
    return adChain(a, s, [s](T d) { return d / (s + s); });
}
template <class T, int N>
ad<T, N> invSqrt(const ad<T, N>& a) {
    const ad<T, N> s = sqrt(a);
    if (s.v == T(0)) return ad<T, N>(T(0));
    const T ss = s.v * s.v;
    ad<T, N> r;
    r.v = T(1) / s.v;
    for (int k = 0; k < N; ++k) r.d[k] = s.d[k] / -ss;
    return r;
}
template <class T, int N>
ad<T, N> sin(const ad<T, N>& a) {
    const T c = std::cos(a.v);
    return adChain(a, std::sin(a.v), [c](T d) { return d * c; });
}
template <class T, int N>
ad<T, N> cos(const ad<T, N>& a) {
    const T s = std::sin(a.v);
    return adChain(a, std::cos(a.v), [s](T d) { return -d * s; });
}
template <class T, int N>
ad<T, N> tan(const ad<T, N>& a) {
    const T c = std::cos(a.v);
    return adChain(a, std::tan(a.v), [c](T d) { return d / (c * c); });
}
template <class T, int N>
ad<T, N> atan(const ad<T, N>& a) {
    const T q = T(1) + a.v * a.v;
    return adChain(a, std::atan(a.v), [q](T d) { return d / q; });
}
template <class T, int N>
ad<T, N> asin(const ad<T, N>& a) {
    const T q = std::sqrt(T(1) - a.v * a.v);
    return adChain(a, std::asin(a.v), [q](T d) { return d / q; });
}
template <class T, int N>
ad<T, N> acos(const ad<T, N>& a) {
    const T q = std::sqrt(T(1) - a.v * a.v);
    return adChain(a, std::acos(a.v), [q](T d) { return -d / q; });
}
template <class T, int N>
ad<T, N> fabs(const ad<T, N>& a) {
    return a.v >= T(0) ? a : -a;
}
template <class T, int N>
bool isnan(const ad<T, N>& a) {
    return std::isnan(a.v);
}

// A zero vector stays zero (its length has no derivative there).
template <class T, int M, int NA, class LA, class OA>
void normalize(Vector<ad<T, M>, NA, LA, OA>& v) {
    const ad<T, M> l = sqrt(sqrLength(v));
    if (l.v == T(0)) return;
    const ad<T, M> inv = ad<T, M>(T(1)) / l;
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = v[i] * inv;
}
template <class T, int M, int NA, class LA, class OA>
Vector<ad<T, M>, NA> unit(const Vector<ad<T, M>, NA, LA, OA>& v) {
    Vector<ad<T, M>, NA> r(v);
    normalize(r);
    return r;
}

} // namespace Math
} // namespace AR
