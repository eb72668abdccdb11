// Jacobian blocks of a two-residual camera constraint, given A = d residual /
// d camera-local point. Each block is the derivative with respect to the step
// with which the solver moves that variable: the point itself; a pose or a free
// extrinsics stepped on the left (translation, then rotation); a fixed-length
// extrinsics (two steps along its translation basis, then rotation, with the
// translation not turned by the rotation).
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P>
struct CalibrationConstraintShared {
    using V3 = AR::Math::Vector<P, 3>;
    using SE3 = AR::Math::SE3<P>;
    using M23 = AR::Math::Matrix<P, 2, 3>;
    using PointJ = AR::Math::Matrix<P, 2, 3>;
    using PoseJ = AR::Math::Matrix<P, 2, 6>;
    using FixedPoseJ = AR::Math::Matrix<P, 2, 5>;
    using Basis = AR::Math::Matrix<P, 3, 2>;

    // -M [a]x, the derivative of M (w x a) by w.
    static M23 minusTimesCross(const M23& M, const V3& a) {
        M23 r;
        for (int i = 0; i < 2; ++i) {
            r(i, 0) = M(i, 2) * a[1] - M(i, 1) * a[2];
            r(i, 1) = M(i, 0) * a[2] - M(i, 2) * a[0];
            r(i, 2) = M(i, 1) * a[0] - M(i, 0) * a[1];
        }
        return r;
    }

    static M23 timesRotation(const M23& M, const AR::Math::Matrix<P, 3, 3>& R) {
        M23 r;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) r(i, j) = M(i, 0) * R(0, j) + M(i, 1) * R(1, j) + M(i, 2) * R(2, j);
        return r;
    }

    // E maps the reference frame into the camera, P the world into the
    // reference frame; q = P X, X_l = E q with its corrected depth.
    static void computeJacobians(M23 A, const SE3& E, const SE3& Pose, V3 q, V3 X_l, PointJ* J_point, PoseJ* J_c2l,
                                 FixedPoseJ* J_c2l_fixed, PoseJ* J_pose, const Basis* basis) {
        const AR::Math::Matrix<P, 3, 3>& RE = E.rotation().matrix();
        const M23 ARE = timesRotation(A, RE);
        if (J_pose) {
            const M23 rot = minusTimesCross(ARE, q);
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 3; ++j) {
                    (*J_pose)(i, j) = ARE(i, j);
                    (*J_pose)(i, 3 + j) = rot(i, j);
                }
        }
        if (J_c2l) {
            if (J_c2l_fixed)
                AR::Common::logError("Compute either fixed or free extrinsics, not both", __FILE__,
                                     __PRETTY_FUNCTION__, __LINE__);
            const M23 rot = minusTimesCross(A, X_l);
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 3; ++j) {
                    (*J_c2l)(i, j) = A(i, j);
                    (*J_c2l)(i, 3 + j) = rot(i, j);
                }
        }
        if (J_c2l_fixed) {
            if (J_c2l)
                AR::Common::logError("Compute either fixed or free extrinsics, not both", __FILE__,
                                     __PRETTY_FUNCTION__, __LINE__);
            if (!basis) {
                // Without the basis the translation columns are unknown; they are
                // zeroed so the block never carries stale values.
                AR::Common::logError("basis", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            }
            const V3 Rq = RE * q;
            const M23 rot = minusTimesCross(A, Rq);
            for (int i = 0; i < 2; ++i) {
                for (int j = 0; j < 2; ++j) {
                    P s(0);
                    if (basis)
                        for (int k = 0; k < 3; ++k) s = s + A(i, k) * (*basis)(k, j);
                    (*J_c2l_fixed)(i, j) = s;
                }
                for (int j = 0; j < 3; ++j) (*J_c2l_fixed)(i, 2 + j) = rot(i, j);
            }
        }
        if (J_point) *J_point = timesRotation(ARE, Pose.rotation().matrix());
    }
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
