// Rigid transforms x -> R x + t. An SE3<float> is exactly twelve floats (R row-major,
// then t), the layout copied into records. Composition reads right to left:
// (T1 * T2)(x) = T1(T2(x)). Twists are (translation, rotation).
#pragma once

#include "AR/Math/SO3.h"

#include <ostream>

namespace AR {
namespace Math {

template <class T>
class SE3 {
public:
    using value_type = T;

    // The identity rotation also passes through the orthonormalisation step.
    SE3() : mR(Matrix<T, 3, 3>(IdentityMatrix(3))), mT() {}
    template <class T2, class L2, class O2>
    SE3(const SO3<T>& r, const Vector<T2, 3, L2, O2>& t) : mR(r), mT(t) {}
    template <class T2>
    explicit SE3(const SE3<T2>& o) : mR(o.rotation()), mT(o.translation()) {}

    const SO3<T>& rotation() const { return mR; }
    SO3<T>& rotation() { return mR; }
    const Vector<T, 3>& translation() const { return mT; }
    Vector<T, 3>& translation() { return mT; }

    // (R^T, -R^T t); the transpose is exact, so it is not orthonormalised again.
    SE3 inverse() const {
        const Matrix<T, 3, 3> rt(mR.matrix().T());
        return SE3(SO3<T>(rt, detail::NoEnforce()), -(rt * mT));
    }

    template <class T2, class L2, class O2>
    static SE3 exp(const Vector<T2, 6, L2, O2>& xi) {
        const Vector<T, 3> u{T(xi[0]), T(xi[1]), T(xi[2])};
        const Vector<T, 3> w{T(xi[3]), T(xi[4]), T(xi[5])};
        const detail::ExpCoefficients<T> k(sqrLength(w));
        const SO3<T> r(detail::rotationFromCoefficients<T>(w, k.a, k.b), detail::NoEnforce());
        if (!k.positive) return SE3(r, u);
        const Vector<T, 3> wu = cross(w, u);
        return SE3(r, u + wu * k.b + cross(w, wu) * k.c);
    }

    // Pose to twist; the squared angle is clamped to pi^2 so an angle of pi stays finite.
    static Vector<T, 6> ln(const SE3& p) {
        using std::sqrt;
        using std::tan;
        Vector<T, 3> axis;
        T angle;
        matrix2AxisAngle(p.rotation().matrix(), axis, angle);
        const Vector<T, 3>& t = p.translation();
        if (angle == T(0)) {
            // The identity rotation: the angle's derivative vanishes there (the square root
            // at 0), so on ad the rotation vector would lose its first derivatives. Its
            // first-order form, the skew part of R, and rho = t - w x t / 2 have the same
            // values (w is 0) and the right derivatives.
            const Matrix<T, 3, 3>& r = p.rotation().matrix();
            const T half(0.5);
            const Vector<T, 3> w((r(2, 1) - r(1, 2)) * half, (r(0, 2) - r(2, 0)) * half, (r(1, 0) - r(0, 1)) * half);
            const Vector<T, 3> u = t - cross(w, t) * half;
            return Vector<T, 6>(u[0], u[1], u[2], w[0], w[1], w[2]);
        }
        const Vector<T, 3> w = axis * angle;
        T theta2 = sqrLength(w);
        const T pi2 = T(ScalarOfT<T>(9.869604401089358));
        if (theta2 > pi2) theta2 = pi2;
        const T theta = sqrt(theta2);
        const T h = theta / T(2);
        const T th = tan(h);
        Vector<T, 3> u = t;
        if (theta2 < T(1e-3)) {
            // Small angles: (1 - f) / theta^2 by its series. The quotient loses the
            // value's last digits there and, on ad, gives 0 / 0 derivatives once
            // theta^4 underflows (angles of the rounding residue of an identity).
            const T k = T(1) / T(12) + theta2 / T(720) + theta2 * theta2 / T(30240);
            const Vector<T, 3> wt = cross(w, t);
            u = t - wt / T(2) + cross(w, wt) * k;
        } else if (th > T(0)) {
            const T q = h / th;
            if (q > T(0)) {
                const Vector<T, 3> wt = cross(w, t);
                u = t - wt / T(2) + cross(w, wt) * ((T(1) - q) / theta2);
            }
        }
        return Vector<T, 6>(u[0], u[1], u[2], w[0], w[1], w[2]);
    }

private:
    SO3<T> mR;
    Vector<T, 3> mT;
};

template <class TA, class TB>
SE3<ProductType<TA, TB>> operator*(const SE3<TA>& a, const SE3<TB>& b) {
    return SE3<ProductType<TA, TB>>(a.rotation() * b.rotation(),
                                    a.rotation().matrix() * b.translation() + a.translation());
}

// The point R x + t.
template <class TA, class TB, int NB, class LB, class OB>
Vector<ProductType<TA, TB>, 3> operator*(const SE3<TA>& p, const Vector<TB, NB, LB, OB>& x) {
    return p.rotation().matrix() * x + p.translation();
}

// Three lines "R(r,0) R(r,1) R(r,2) t(r)\n".
template <class T>
std::ostream& operator<<(std::ostream& os, const SE3<T>& p) {
    const Matrix<T, 3, 3>& r = p.rotation().matrix();
    for (int i = 0; i < 3; ++i)
        os << r(i, 0) << " " << r(i, 1) << " " << r(i, 2) << " " << p.translation()[i] << "\n";
    return os;
}

// The pose p as an ad pose seeded for the left increment exp(delta) * p,
// delta = (translation, rotation) at lanes offset .. offset+5: lane k of the stacked rows
// [R | t] is the matching row of [e_k]x [R | t].
template <int N, class T>
SE3<ad<T, N>> makeADSE3(const SE3<T>& p, int offset) {
    using A = ad<T, N>;
    const Matrix<T, 3, 3>& r = p.rotation().matrix();
    const Vector<T, 3>& t = p.translation();
    Matrix<A, 3, 3> ra(r);
    Vector<A, 3> ta(t);
    for (int i = 0; i < 3; ++i) ta[i].d[offset + i] = T(1);
    // row i of [e_k]x M: k = 0: (0, -m2, m1); k = 1: (m2, 0, -m0); k = 2: (-m1, m0, 0).
    auto rowOf = [&](int k, int i, int col) -> T {
        const T m0 = col < 3 ? r(0, col) : t[0];
        const T m1 = col < 3 ? r(1, col) : t[1];
        const T m2 = col < 3 ? r(2, col) : t[2];
        static const int sel[3][3] = {{-1, 2, 1}, {2, -1, 0}, {1, 0, -1}};
        static const int sgn[3][3] = {{0, -1, 1}, {1, 0, -1}, {-1, 1, 0}};
        const int s = sel[k][i];
        if (s < 0) return T(0);
        const T m = s == 0 ? m0 : (s == 1 ? m1 : m2);
        return sgn[k][i] > 0 ? m : -m;
    };
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) ra(i, j).d[offset + 3 + k] = rowOf(k, i, j);
            ta[i].d[offset + 3 + k] = rowOf(k, i, 3);
        }
    return SE3<A>(SO3<A>(ra, detail::NoEnforce()), ta);
}

} // namespace Math
} // namespace AR
