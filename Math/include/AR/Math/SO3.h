// Rotations: a 3x3 row-major matrix kept orthonormal by one first-order step after every
// product (never re-derived from angles). Works on float, double and ad.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/ad.h"

#include <cmath>

namespace AR {
namespace Math {

namespace detail {
// Below this angle the exponential uses its Taylor series instead of dividing by theta.
template <class T>
struct ExpSeries;
template <>
struct ExpSeries<float> {
    static constexpr float threshold = 0.01f;
};
template <>
struct ExpSeries<double> {
    static constexpr double threshold = 1e-5;
};
template <class T>
constexpr ScalarOfT<T> expSeriesThreshold() {
    return ExpSeries<ScalarOfT<T>>::threshold;
}
template <class T>
constexpr ScalarOfT<T> pi() {
    return ScalarOfT<T>(3.14159265358979323846);
}
struct NoEnforce {};

// The rotation exponential's coefficients A = sin(theta)/theta, B = (1-cos(theta))/theta^2
// and, for the pose exponential, C = (1-A)/theta^2; the limits when theta2 is not positive.
template <class T>
struct ExpCoefficients {
    T a, b, c;
    bool positive;
    explicit ExpCoefficients(const T& theta2) : a(T(1)), b(T(0.5)), c(T(1) / T(6)), positive(theta2 > T(0)) {
        using std::cos;
        using std::sin;
        using std::sqrt;
        if (!positive) return;
        const T theta = sqrt(theta2);
        if (theta < expSeriesThreshold<T>()) {
            a = T(1) - theta2 / T(6);
            b = T(0.5) - theta2 / T(24);
            c = T(1) / T(6) - theta2 / T(120);
        } else {
            a = sin(theta) / theta;
            b = (T(1) - cos(theta)) / theta2;
            c = (T(1) - a) / theta2;
        }
    }
};

template <class T, class V>
Matrix<T, 3, 3> rotationFromCoefficients(const V& w, const T& a, const T& b) {
    Matrix<T, 3, 3> r;
    const T w0 = w[0], w1 = w[1], w2 = w[2];
    r(0, 0) = T(1) - b * (w1 * w1 + w2 * w2);
    r(1, 1) = T(1) - b * (w0 * w0 + w2 * w2);
    r(2, 2) = T(1) - b * (w0 * w0 + w1 * w1);
    r(0, 1) = b * (w0 * w1) - a * w2;
    r(1, 0) = b * (w0 * w1) + a * w2;
    r(0, 2) = b * (w0 * w2) + a * w1;
    r(2, 0) = b * (w0 * w2) - a * w1;
    r(1, 2) = b * (w1 * w2) - a * w0;
    r(2, 1) = b * (w1 * w2) + a * w0;
    return r;
}
} // namespace detail

template <class T>
class SO3 {
public:
    using value_type = T;

    SO3() : mR(IdentityMatrix(3)) {}
    template <class T2, class L2, class O2>
    explicit SO3(const Matrix<T2, 3, 3, L2, O2>& m) : mR(m) {
        enforce();
    }
    template <class T2, class L2, class O2>
    explicit SO3(const Vector<T2, 3, L2, O2>& w) : SO3(exp(w)) {}
    // Taken as given: the caller knows the matrix is orthonormal (a transpose, a product
    // that was just enforced).
    template <class M>
    SO3(const M& m, detail::NoEnforce) : mR(m) {}
    template <class T2>
    explicit SO3(const SO3<T2>& o) : mR(o.matrix()) {}

    const Matrix<T, 3, 3>& matrix() const { return mR; }
    Matrix<T, 3, 3>& matrix() { return mR; }

    void enforce() { enforceRotation(mR); }

    // Rotation vector to rotation; exactly the identity for w = 0, no orthonormalisation.
    template <class T2, class L2, class O2>
    static SO3 exp(const Vector<T2, 3, L2, O2>& w) {
        const Vector<T, 3> wt(w);
        const detail::ExpCoefficients<T> k(sqrLength(wt));
        return SO3(detail::rotationFromCoefficients<T>(wt, k.a, k.b), detail::NoEnforce());
    }

    // Rx(e0) * Ry(e1) * Rz(e2), through the quaternion and its rotation vector.
    template <class T2, class L2, class O2>
    static SO3 fromEulerRadians(const Vector<T2, 3, L2, O2>& e) {
        using std::acos;
        using std::cos;
        using std::sin;
        using std::sqrt;
        const T c0 = cos(T(e[0]) / T(2)), c1 = cos(T(e[1]) / T(2)), c2 = cos(T(e[2]) / T(2));
        const T s0 = sin(T(e[0]) / T(2)), s1 = sin(T(e[1]) / T(2)), s2 = sin(T(e[2]) / T(2));
        const T w = c0 * c1 * c2 - s0 * s1 * s2;
        const Vector<T, 3> q(s0 * c1 * c2 + c0 * s1 * s2, c0 * s1 * c2 - s0 * c1 * s2, s0 * s1 * c2 + c0 * c1 * s2);
        T cw = w;
        if (cw > T(1)) cw = T(1);
        if (cw < T(-1)) cw = T(-1);
        const T angle = T(2) * acos(cw);
        const T n = length(q);
        const Vector<T, 3> axis = n == T(0) ? Vector<T, 3>(T(1), T(0), T(0)) : Vector<T, 3>(q / n);
        return exp(axis * angle);
    }

    template <class T2>
    SO3& operator*=(const SO3<T2>& o) {
        *this = *this * o;
        return *this;
    }

private:
    Matrix<T, 3, 3> mR;
};

template <class TA, class TB>
SO3<ProductType<TA, TB>> operator*(const SO3<TA>& a, const SO3<TB>& b) {
    SO3<ProductType<TA, TB>> r(a.matrix() * b.matrix(), detail::NoEnforce());
    r.enforce();
    return r;
}

template <class TA, class TB, int NB, class LB, class OB>
Vector<ProductType<TA, TB>, 3> operator*(const SO3<TA>& r, const Vector<TB, NB, LB, OB>& v) {
    return r.matrix() * v;
}

// Rotation matrix to unit axis and angle in [0, pi]; the identity gives a zero axis and 0.
template <class T, class L, class O, class TA>
void matrix2AxisAngle(const Matrix<T, 3, 3, L, O>& r, Vector<TA, 3>& axis, TA& angle) {
    using std::acos;
    using std::asin;
    using std::fabs;
    using std::sqrt;
    using S = std::remove_const_t<T>;
    const S half(0.5);
    const Vector<S, 3> s((r(2, 1) - r(1, 2)) * half, (r(0, 2) - r(2, 0)) * half, (r(1, 0) - r(0, 1)) * half);
    const S c = (r(0, 0) + r(1, 1) + r(2, 2) - S(1)) * half;
    const S sn = length(s);
    const ScalarOfT<S> invSqrt2 = ScalarOfT<S>(0.70710678118654752440);
    Vector<S, 3> ax;
    S ang;
    if (c < -invSqrt2) {
        ang = S(detail::pi<S>()) - asin(sn);
        const Vector<S, 3> dgl(r(0, 0) - c, r(1, 1) - c, r(2, 2) - c);
        const size_t k = maxAbsValueIdx(dgl);
        if (k == 0)
            ax = Vector<S, 3>(r(0, 0) - c, (r(1, 0) + r(0, 1)) * half, (r(0, 2) + r(2, 0)) * half);
        else if (k == 1)
            ax = Vector<S, 3>((r(1, 0) + r(0, 1)) * half, r(1, 1) - c, (r(2, 1) + r(1, 2)) * half);
        else
            ax = Vector<S, 3>((r(0, 2) + r(2, 0)) * half, (r(2, 1) + r(1, 2)) * half, r(2, 2) - c);
        if (dot(s, ax) < S(0)) ax = -ax;
    } else {
        ax = s;
        if (c > invSqrt2)
            ang = sn > S(0) ? S(asin(sn)) : sn;
        else
            ang = acos(c);
    }
    const S l2 = sqrLength(ax);
    if (l2 > S(0)) ax = ax * (S(1) / sqrt(l2));
    axis = ax;
    angle = ang;
}

// The rotation vector turning the direction of a onto that of b. Opposite directions get
// a perpendicular axis; parallel or zero input gives the zero vector.
template <class T, class LA, class OA, class LB, class OB>
Vector<std::remove_const_t<T>, 3> makeso3FromTo(const Vector<T, 3, LA, OA>& a, const Vector<T, 3, LB, OB>& b) {
    using std::acos;
    using std::sqrt;
    using S = std::remove_const_t<T>;
    Vector<S, 3> c = cross(a, b);
    if (isZero(c) && dot(a, b) < S(0)) {
        const Vector<S, 3> ex(S(1), S(0), S(0)), ey(S(0), S(1), S(0));
        c = a[0] == S(0) ? cross(a, a + ex) : cross(a, a + ey);
    }
    if (isZero(c)) return Vector<S, 3>();
    c = c * (S(1) / sqrt(sqrLength(c)));
    const S cs = dot(a, b) / sqrt(sqrLength(a) * sqrLength(b));
    S angle;
    if (cs < S(-1))
        angle = S(detail::pi<S>());
    else if (cs > S(1))
        angle = S(0);
    else
        angle = acos(cs);
    return c * angle;
}

// The identity whose lanes offset..offset+2 are the derivatives of exp(delta) at 0, that
// is the three generator matrices.
template <class T, int N>
SO3<ad<T, N>> makeADSO3(int offset) {
    Vector<ad<T, N>, 3> w;
    for (int i = 0; i < 3; ++i) w[i] = ad<T, N>::variable(T(0), offset + i);
    return SO3<ad<T, N>>::exp(w);
}
// exp(delta) * R, seeded at offset: the value R and, at lane offset + k, [e_k]x R. The
// same as multiplying the generators above into R and orthonormalising, at a fraction
// of the cost (that step leaves a rotation's first derivatives as they are).
template <int N, class T>
SO3<ad<T, N>> makeADSO3(const SO3<T>& r, int offset) {
    const Matrix<T, 3, 3>& m = r.matrix();
    Matrix<ad<T, N>, 3, 3> ra(m);
    // Row i of [e_k]x M: k = 0: (0, -m2, m1); k = 1: (m2, 0, -m0); k = 2: (-m1, m0, 0).
    for (int j = 0; j < 3; ++j) {
        ra(1, j).d[offset] = -m(2, j);
        ra(2, j).d[offset] = m(1, j);
        ra(0, j).d[offset + 1] = m(2, j);
        ra(2, j).d[offset + 1] = -m(0, j);
        ra(0, j).d[offset + 2] = -m(1, j);
        ra(1, j).d[offset + 2] = m(0, j);
    }
    return SO3<ad<T, N>>(ra, detail::NoEnforce());
}

} // namespace Math
} // namespace AR
