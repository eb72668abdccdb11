// Constraint functors of the optimisation tests, each with an analytic evaluate and a
// template call operator so that both families can run the same residual.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/ad.h"

#include <cmath>

namespace AR {
namespace Math {
namespace Optimization {
namespace Testing {

// r = x - target on a 3-vector.
template <class P>
struct Prior3 {
    Vector<P, 3> target;
    template <class S>
    void operator()(Vector<S, 3>& r, const Vector<S, 3>& x) const {
        for (int i = 0; i < 3; ++i) r[i] = x[i] - S(target[i]);
    }
    void evaluate(Vector<P, 3>& r, const Vector<P, 3>& x, Matrix<P, 3, 3>* J) const {
        (*this)(r, x);
        if (J) *J = IdentityMatrix(3);
    }
};

// r = a - b - offset: a linear coupling of two 3-vectors.
template <class P>
struct Difference3 {
    Vector<P, 3> offset;
    template <class S>
    void operator()(Vector<S, 3>& r, const Vector<S, 3>& a, const Vector<S, 3>& b) const {
        for (int i = 0; i < 3; ++i) r[i] = a[i] - b[i] - S(offset[i]);
    }
    void evaluate(Vector<P, 3>& r, const Vector<P, 3>& a, const Vector<P, 3>& b, Matrix<P, 3, 3>* Ja,
                  Matrix<P, 3, 3>* Jb) const {
        (*this)(r, a, b);
        if (Ja) *Ja = IdentityMatrix(3);
        if (Jb) {
            *Jb = IdentityMatrix(3);
            for (int i = 0; i < 3; ++i) (*Jb)(i, i) = P(-1);
        }
    }
};

// A non-linear residual on four variables of dimensions 3, 2, 3 and 1.
template <class P>
struct Mix4 {
    template <class S>
    void operator()(Vector<S, 3>& r, const Vector<S, 3>& a, const Vector<S, 2>& b, const Vector<S, 3>& c,
                    const Vector<S, 1>& d) const {
        using std::sin;
        r[0] = a[0] * b[0] + c[2] - S(0.5);
        r[1] = sin(a[1]) * d[0] + b[1] * c[0];
        r[2] = a[2] * a[2] + c[1] * d[0] - S(1);
    }
    void evaluate(Vector<P, 3>& r, const Vector<P, 3>& a, const Vector<P, 2>& b, const Vector<P, 3>& c,
                  const Vector<P, 1>& d, Matrix<P, 3, 3>* Ja, Matrix<P, 3, 2>* Jb, Matrix<P, 3, 3>* Jc,
                  Matrix<P, 3, 1>* Jd) const {
        (*this)(r, a, b, c, d);
        if (Ja) {
            *Ja = Matrix<P, 3, 3>();
            (*Ja)(0, 0) = b[0];
            (*Ja)(1, 1) = std::cos(a[1]) * d[0];
            (*Ja)(2, 2) = P(2) * a[2];
        }
        if (Jb) {
            *Jb = Matrix<P, 3, 2>();
            (*Jb)(0, 0) = a[0];
            (*Jb)(1, 1) = c[0];
        }
        if (Jc) {
            *Jc = Matrix<P, 3, 3>();
            (*Jc)(0, 2) = P(1);
            (*Jc)(1, 0) = b[1];
            (*Jc)(2, 1) = d[0];
        }
        if (Jd) {
            (*Jd)(0, 0) = P(0);
            (*Jd)(1, 0) = std::sin(a[1]);
            (*Jd)(2, 0) = c[1];
        }
    }
};

// A pinhole observation of point p by pose T (world to camera): r = project(T p) - obs.
template <class P>
struct Projection {
    Vector<P, 2> obs;
    template <class S>
    void operator()(Vector<S, 2>& r, const SE3<S>& T, const Vector<S, 3>& p) const {
        const Vector<S, 3> q = T * p;
        r[0] = q[0] / q[2] - S(obs[0]);
        r[1] = q[1] / q[2] - S(obs[1]);
    }
    // Left increment of T: dq/drho = I, dq/dw = -[q]x; dq/dp = R.
    void evaluate(Vector<P, 2>& r, const SE3<P>& T, const Vector<P, 3>& p, Matrix<P, 2, 6>* JT,
                  Matrix<P, 2, 3>* Jp) const {
        (*this)(r, T, p);
        const Vector<P, 3> q = T * p;
        const P iz = P(1) / q[2];
        Matrix<P, 2, 3> dproj(iz, P(0), -q[0] * iz * iz, P(0), iz, -q[1] * iz * iz);
        if (JT) {
            const Matrix<P, 3, 3> negSkew(P(0), q[2], -q[1], -q[2], P(0), q[0], q[1], -q[0], P(0));
            const Matrix<P, 2, 3> rot = dproj * negSkew;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 3; ++j) {
                    (*JT)(i, j) = dproj(i, j);
                    (*JT)(i, 3 + j) = rot(i, j);
                }
        }
        if (Jp) *Jp = dproj * T.rotation().matrix();
    }
};

} // namespace Testing
} // namespace Optimization
} // namespace Math
} // namespace AR
