// A closed-form head motion for filter tests: p(t) = (a sin wt, b cos wt,
// c sin 2wt), R = Rz(alpha(t)) Rx(beta(t)), with the body rate and specific
// force an ideal IMU would read, and the rotation error against it.
#pragma once

#include "VIO/State.h"

#include <cmath>

namespace VIO {
namespace Testing {

struct Vec3d {
    double x = 0, y = 0, z = 0;
};

struct Mat3d {
    double m[3][3] = {};
};

inline Mat3d mul(const Mat3d& A, const Mat3d& B) {
    Mat3d C;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) C.m[i][j] += A.m[i][k] * B.m[k][j];
    return C;
}

inline Vec3d mulT(const Mat3d& A, const Vec3d& v) {  // A^T v
    return {A.m[0][0] * v.x + A.m[1][0] * v.y + A.m[2][0] * v.z, A.m[0][1] * v.x + A.m[1][1] * v.y + A.m[2][1] * v.z,
            A.m[0][2] * v.x + A.m[1][2] * v.y + A.m[2][2] * v.z};
}

struct Trajectory {
    double a = 0.5, b = 0.3, c = 0.2, w = 1.3;
    double alpha0 = 0.6, wAlpha = 0.9, beta0 = 0.4, wBeta = 1.7;
    Vec3d g{0.0, 0.0, -9.81};

    Vec3d position(double t) const { return {a * std::sin(w * t), b * std::cos(w * t), c * std::sin(2 * w * t)}; }
    Vec3d velocity(double t) const {
        return {a * w * std::cos(w * t), -b * w * std::sin(w * t), 2 * c * w * std::cos(2 * w * t)};
    }
    Vec3d acceleration(double t) const {
        return {-a * w * w * std::sin(w * t), -b * w * w * std::cos(w * t), -4 * c * w * w * std::sin(2 * w * t)};
    }
    double alpha(double t) const { return alpha0 * std::sin(wAlpha * t); }
    double alphaDot(double t) const { return alpha0 * wAlpha * std::cos(wAlpha * t); }
    double beta(double t) const { return beta0 * std::sin(wBeta * t); }
    double betaDot(double t) const { return beta0 * wBeta * std::cos(wBeta * t); }

    static Mat3d Rz(double q) {
        Mat3d r;
        r.m[0][0] = std::cos(q), r.m[0][1] = -std::sin(q), r.m[1][0] = std::sin(q), r.m[1][1] = std::cos(q);
        r.m[2][2] = 1;
        return r;
    }
    static Mat3d Rx(double q) {
        Mat3d r;
        r.m[0][0] = 1;
        r.m[1][1] = std::cos(q), r.m[1][2] = -std::sin(q), r.m[2][1] = std::sin(q), r.m[2][2] = std::cos(q);
        return r;
    }
    Mat3d rotation(double t) const { return mul(Rz(alpha(t)), Rx(beta(t))); }
    // w_b = betaDot e_x + alphaDot Rx(beta)^T e_z
    Vec3d bodyRate(double t) const {
        const Vec3d ez = mulT(Rx(beta(t)), Vec3d{0, 0, 1});
        return {betaDot(t) + alphaDot(t) * ez.x, alphaDot(t) * ez.y, alphaDot(t) * ez.z};
    }
    // f_b = R^T (p'' - g)
    Vec3d specificForce(double t) const {
        const Vec3d acc = acceleration(t);
        return mulT(rotation(t), Vec3d{acc.x - g.x, acc.y - g.y, acc.z - g.z});
    }
};

// To the filter's float types.
inline V3 f(const Vec3d& v) { return V3(float(v.x), float(v.y), float(v.z)); }
inline M3x3 f(const Mat3d& m) {
    M3x3 r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = float(m.m[i][j]);
    return r;
}

// Right-side rotation error of A against B: log(A^T B), zero when they agree.
inline V3 rotationError(const M3x3& A, const M3x3& B) {
    V3 axis;
    float angle = 0;
    AR::Math::matrix2AxisAngle(M3x3(A.T() * B), axis, angle);
    return axis * angle;
}

} // namespace Testing
} // namespace VIO
