// The cost records of the mapper's optimisers, as the least-squares framework
// takes them (System::add for analytic Jacobians, System::addAD for templates
// over the scalar, differentiated automatically).
//
// - ADCosts::Projection: reprojection of a world point by a keyframe pose onto
//   the normalised image plane, minus the observation (2 residuals).
// - ADCosts::Inertial: the IMU preintegration between two keyframes against
//   their relative motion, whitened by the preintegration's square-root
//   precision (9 residuals).
// - ADCosts::Transform: a pose pair held at a measured relative pose, the
//   translation divided by a scene scale (6 residuals).
// - DerivedCosts::ProjectionToInvSqrtCovImage<float>: reprojection with
//   analytic Jacobians, whitened by the measurement covariance carried onto
//   the normalised plane, optionally through a fixed rig transform (2).
//
// Poses map world points into the camera (X_c = R X + t); pose steps are
// exp(delta) * pose with delta = (translation, rotation). The records are plain
// values that the framework keeps by address: owners size their record vectors
// before the first constraint is added. The call operators are const and may
// run on several threads at once.
#pragma once

#include "SLAM/IMUPreintegrator.h"
#include "SLAM/Types.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"
#include "AR/Math/ad.h"

#include <cmath>

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {

namespace detail {
// The value of a plain or ad scalar.
inline float valueOf(float x) { return x; }
inline double valueOf(double x) { return x; }
template <class T, int N>
T valueOf(const AR::Math::ad<T, N>& x) {
    return x.v;
}
} // namespace detail

namespace ADCosts {

struct Projection {
    AR::Math::Vec2F mObservation; // on the plane z = 1 of the observing camera

    template <class T>
    void operator()(AR::Math::Vector<T, 2>& residual, const AR::Math::SE3<T>& pose,
                    const AR::Math::Vector<T, 3>& point) const {
        const AR::Math::Matrix<T, 3, 3>& R = pose.rotation().matrix();
        const AR::Math::Vector<T, 3>& t = pose.translation();
        const T x = R(0, 0) * point[0] + R(0, 1) * point[1] + R(0, 2) * point[2] + t[0];
        const T y = R(1, 0) * point[0] + R(1, 1) * point[1] + R(1, 2) * point[2] + t[1];
        const T z = R(2, 0) * point[0] + R(2, 1) * point[1] + R(2, 2) * point[2] + t[2];
        T d = T(1) / z;
        // A point in the camera's z = 0 plane: the analytic cost's floor instead of
        // infinite residuals. Points behind the camera keep their negative depth.
        if (!std::isfinite(detail::valueOf(d))) d = T(0.001f);
        residual[0] = x * d - T(mObservation[0]);
        residual[1] = y * d - T(mObservation[1]);
    }
};

struct Inertial {
    AR::Math::SE3<float> mBodyPoseInverse;                           // D
    const IMUPreintegrator::M9x9* mSquaredPrecision = nullptr;       // S, S S^T the precision

    // a: the keyframe where the integration starts, b: the one holding it.
    // The error goes into the preintegrator's own state order (rotation,
    // velocity, position), so that |S^T e|^2 is its Mahalanobis distance.
    // The position error is where b's centre is against where the integrated
    // motion carries a's centre: the translation of the logarithm would be the
    // error at the map's origin, which grows with the rotation error times the
    // distance to the origin, while the preintegration bounds the body's own.
    template <class T>
    void operator()(AR::Math::Vector<T, 9>& residual, const AR::Math::SE3<T>& a, const AR::Math::SE3<T>& b) const {
        const AR::Math::SE3<T> delta = (b.inverse() * a) * mBodyPoseInverse;
        const AR::Math::Vector<T, 6> xi = AR::Math::SE3<T>::ln(delta);
        const AR::Math::Vector<T, 3> carried = mBodyPoseInverse.inverse() * a.inverse().translation();
        const AR::Math::Vector<T, 3> p = b.inverse().translation() - carried;
        const T e[9] = {xi[3], xi[4], xi[5], T(0), T(0), T(0), p[0], p[1], p[2]};
        const IMUPreintegrator::M9x9& S = *mSquaredPrecision;
        for (int i = 0; i < 9; ++i) {
            T sum(0);
            for (int j = 0; j < 9; ++j) sum = sum + T(S(j, i)) * e[j];
            residual[i] = sum;
        }
    }
};

struct Transform {
    AR::Math::SE3<float> mTransform; // M: the relative pose to keep
    float s = 1.f;                   // scale of the translation residuals

    // a: the outer keyframe, b: its neighbour; zero while b a^-1 = M.
    template <class T>
    void operator()(AR::Math::Vector<T, 6>& residual, const AR::Math::SE3<T>& a, const AR::Math::SE3<T>& b) const {
        const AR::Math::SE3<T> E = (mTransform * a) * b.inverse();
        const AR::Math::Vector<T, 6> xi = AR::Math::SE3<T>::ln(E);
        for (int i = 0; i < 3; ++i) residual[i] = xi[i] / T(s);
        for (int i = 3; i < 6; ++i) residual[i] = xi[i];
    }
};

// An edge of the pose graph: M = P_from * P_to^-1, kept from the build. The
// first variable is the `to` pose F, the second the `from` pose S; the twelve
// residuals are M - S F^-1 (rotation row by row, then translation), zero at
// the build poses and not weighted.
struct PoseGraph_Transform {
    AR::Math::SE3<float> mTransform;

    template <class T>
    void operator()(AR::Math::Vector<T, 12>& residual, const AR::Math::SE3<T>& first,
                    const AR::Math::SE3<T>& second) const {
        const AR::Math::SE3<T> E = second * first.inverse();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                residual[3 * i + j] = T(mTransform.rotation().matrix()(i, j)) - E.rotation().matrix()(i, j);
        for (int i = 0; i < 3; ++i) residual[9 + i] = T(mTransform.translation()[i]) - E.translation()[i];
    }
};

} // namespace ADCosts

namespace DerivedCosts {

template <class P>
struct ProjectionToInvSqrtCovImage;

template <>
struct ProjectionToInvSqrtCovImage<float> {
    using Vec2 = AR::Math::Vector<float, 2>;
    using Vec3 = AR::Math::Vector<float, 3>;
    using Mat22 = AR::Math::Matrix<float, 2, 2>;

    Vec2 measurement;                 // on the normalised plane
    const Pose* referencePose = nullptr; // optimised frame to the observing camera; null: none
    Mat22 invSqrtCov = Mat22(1.f, 0.f, 0.f, 1.f);

    // Undistorts the pixel and carries its covariance onto the normalised plane;
    // false (with a WARNING) when the calibration cannot do it there or the
    // covariance has no inverse square root. The camera and the reference pose
    // must outlive the constraint.
    bool setConstraint(const Vec2& pixel, const Mat22& pixelCov, const AR::CV::Camera<float>& camera,
                       const Pose* reference);
    bool setConstraint(const Vec2& pixel, const Mat22& pixelCov, const CameraPtr& camera, const Pose* reference) {
        return camera && setConstraint(pixel, pixelCov, *camera, reference);
    }

    // r = L (p - measurement), p the projection with w = max(1/z, 0.001); the
    // Jacobians (whitened) where their pointers are not null.
    void evaluate(AR::Math::Vector<float, 2>& residual, const Pose& pose, const Vec3& point,
                  AR::Math::Matrix<float, 2, 6>* poseJacobian, AR::Math::Matrix<float, 2, 3>* pointJacobian) const;
};

} // namespace DerivedCosts

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
