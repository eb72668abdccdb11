// Unit quaternions (x, y, z, w), scalar last, Hamilton convention: the exchange format of
// rotations with calibration data.
#pragma once

#include "AR/Math/Matrix.h"

#include <cmath>

namespace AR {
namespace Math {

template <class T>
struct Quaternion {
    T x = T(0), y = T(0), z = T(0), w = T(1);

    Quaternion() = default;
    Quaternion(T qx, T qy, T qz, T qw) : x(qx), y(qy), z(qz), w(qw) {}

    // Computed in the matrix's precision, stored in ours.
    template <class M, class L, class O>
    explicit Quaternion(const Matrix<M, 3, 3, L, O>& m) {
        using std::sqrt;
        using S = std::remove_const_t<M>;
        const S tr = m(0, 0) + m(1, 1) + m(2, 2);
        S qx, qy, qz, qw;
        if (tr > S(0)) {
            const S s = S(2) * sqrt(tr + S(1));
            qw = s / S(4);
            qx = (m(2, 1) - m(1, 2)) / s;
            qy = (m(0, 2) - m(2, 0)) / s;
            qz = (m(1, 0) - m(0, 1)) / s;
        } else if (m(0, 0) > m(1, 1) && m(0, 0) > m(2, 2)) {
            const S s = S(2) * sqrt(S(1) + m(0, 0) - m(1, 1) - m(2, 2));
            qx = s / S(4);
            qy = (m(0, 1) + m(1, 0)) / s;
            qz = (m(0, 2) + m(2, 0)) / s;
            qw = (m(2, 1) - m(1, 2)) / s;
        } else if (m(1, 1) > m(2, 2)) {
            const S s = S(2) * sqrt(S(1) + m(1, 1) - m(0, 0) - m(2, 2));
            qx = (m(0, 1) + m(1, 0)) / s;
            qy = s / S(4);
            qz = (m(1, 2) + m(2, 1)) / s;
            qw = (m(0, 2) - m(2, 0)) / s;
        } else {
            const S s = S(2) * sqrt(S(1) + m(2, 2) - m(0, 0) - m(1, 1));
            qx = (m(0, 2) + m(2, 0)) / s;
            qy = (m(1, 2) + m(2, 1)) / s;
            qz = s / S(4);
            qw = (m(1, 0) - m(0, 1)) / s;
        }
        x = T(qx);
        y = T(qy);
        z = T(qz);
        w = T(qw);
    }

    // Not normalised first: a non-unit quaternion gives a scaled, non-orthonormal matrix.
    // The doubled products are shared; doubling is exact, so every entry is bit for bit
    // 1 - 2(y^2 + z^2), 2(xy - zw), ... as written out.
    template <class M, class L, class O>
    void toMatrix(Matrix<M, 3, 3, L, O>& m) const {
        const T tx = T(2) * x, ty = T(2) * y, tz = T(2) * z;
        const T twx = tx * w, twy = ty * w, twz = tz * w;
        const T txx = tx * x, txy = ty * x, txz = tz * x;
        const T tyy = ty * y, tyz = tz * y, tzz = tz * z;
        m(0, 0) = T(1) - (tyy + tzz);
        m(0, 1) = txy - twz;
        m(0, 2) = txz + twy;
        m(1, 0) = txy + twz;
        m(1, 1) = T(1) - (txx + tzz);
        m(1, 2) = tyz - twx;
        m(2, 0) = txz - twy;
        m(2, 1) = tyz + twx;
        m(2, 2) = T(1) - (txx + tyy);
    }
};

} // namespace Math
} // namespace AR
