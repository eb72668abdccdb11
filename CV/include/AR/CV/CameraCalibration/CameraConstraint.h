// The two residual functors of online calibration with tangential distortion. Each is one
// template over its scalar: on float it gives the cost, on ad scalars (seeded by the
// constraint sets) the residual with its Jacobian.
//
// FullCameraConstraint: one observation of a map point by one camera in one keyframe;
// the residual is the predicted minus the observed pixel. The point passes through the
// keyframe pose, then the extrinsics, then the camera. It holds only the observed pixel:
// the system keeps its address, so a stored functor must not move while a system uses it.
//
// CameraWeightConstraint: the prior that keeps the intrinsics near a snapshot, one row per
// intrinsic parameter, weight times (current - snapshot).
#pragma once

#include "AR/CV/CameraCalibration/CameraModel.h"
#include "AR/CV/CameraCalibration/OptimizableCam.h"
#include "AR/CV/CameraCalibration/OptimizableCamAD.h"
#include "AR/Common/Logger.h"
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"
#include "AR/Math/ad.h"

#include <array>

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P>
class FullCameraConstraint {
public:
    static constexpr P MIN_DEPTH = P(CameraCalibration::MIN_DEPTH);

    FullCameraConstraint() = default;
    explicit FullCameraConstraint(const Math::Vector<P, 2>& pixel) : observedPixel(pixel) {}

    // The extrinsics come as an SE3 or as a fixed-length transform (its pose is used).
    template <class T, class Extrinsics, class Cam>
    void operator()(Math::Vector<T, 2>& residual, const Math::Vector<T, 3>& point, const Extrinsics& extrinsics,
                    const Math::SE3<T>& keyframePose, const Cam& camera) const {
        const Math::SE3<T> pose = poseOf(extrinsics) * keyframePose;
        const Math::Vector<T, 2> predicted = projectToPix(point, pose, camera);
        residual[0] = predicted[0] - T(observedPixel[0]);
        residual[1] = predicted[1] - T(observedPixel[1]);
    }

    // The pixel of point under pose, or the penalty pair when it is not in front of MIN_DEPTH.
    template <class T, class Cam>
    Math::Vector<T, 2> projectToPix(const Math::Vector<T, 3>& point, const Math::SE3<T>& pose,
                                    const Cam& camera) const {
        Math::Vector<T, 3> v3dlocal;
        if (!transformToLocalCamFrame(point, pose, v3dlocal)) return pointBehindCamPenalty(v3dlocal);
        if (!(CamModel::scalarValue(v3dlocal[2]) > 0)) AR_REPORT("P(v3dlocal(2)) > 0");
        if constexpr (Math::IsAD<T>::value) {
            const Math::Vector<T, 2> x = Math::project(v3dlocal);
            const std::array<T, 2> pixel = camera.model.idealToPixel(std::array<T, 2>{x[0], x[1]}, true);
            return Math::Vector<T, 2>(pixel[0], pixel[1]);
        } else {
            const T iz = T(1) / v3dlocal[2];
            const T x = v3dlocal[0] * iz;
            const T y = v3dlocal[1] * iz;
            const T r2 = x * x + y * y;
            const T d = camera.model.distortionFactor(r2);
            const T p1 = camera.model.mTangentialCoeffs[0];
            const T p2 = camera.model.mTangentialCoeffs[1];
            const T xd = x * d + T(2) * p1 * x * y + p2 * (r2 + T(2) * x * x);
            const T yd = y * d + p1 * (r2 + T(2) * y * y) + T(2) * p2 * x * y;
            return Math::Vector<T, 2>(camera.model.mPrincipalPoint[0] + camera.model.mFocalLength[0] * xd,
                                      camera.model.mPrincipalPoint[1] + camera.model.mFocalLength[1] * yd);
        }
    }

    // local = R point + t; whether its depth is greater than MIN_DEPTH (false for NaN).
    template <class T>
    bool transformToLocalCamFrame(const Math::Vector<T, 3>& point, const Math::SE3<T>& pose,
                                  Math::Vector<T, 3>& local) const {
        local = pose.rotation().matrix() * point + pose.translation();
        return local[2] > MIN_DEPTH;
    }

    Math::Vector<P, 2> observedPixel;

private:
    template <class T>
    static const Math::SE3<T>& poseOf(const Math::SE3<T>& pose) {
        return pose;
    }
    template <class T>
    static Math::SE3<T> poseOf(const Math::FixedLengthSE3<T>& pose) {
        return pose.se3();
    }
};

template <class P, DistortionModel DISTORTION_MODE, bool TANG_DIST>
class CameraWeightConstraint {
public:
    using Cam = OptimizableCam<P, DISTORTION_MODE, TANG_DIST>;
    static constexpr int DIM = Cam::DIMS;

    // Rows: focal length (through fx), cx, cy, the model's coefficients, then p1, p2.
    template <class T>
    void operator()(Math::Vector<T, DIM>& residual,
                    const OptimizableCam<T, DISTORTION_MODE, TANG_DIST>& camera) const {
        constexpr int k = Cam::NUM_COEFFS;
        residual[0] = (camera.model.mFocalLength[0] - T(initialCam.model.mFocalLength[0])) * focalWeight;
        residual[1] = (camera.model.mPrincipalPoint[0] - T(initialCam.model.mPrincipalPoint[0])) * principalPointWeight;
        residual[2] = (camera.model.mPrincipalPoint[1] - T(initialCam.model.mPrincipalPoint[1])) * principalPointWeight;
        for (int i = 0; i < k; ++i)
            residual[3 + i] =
                (camera.model.mRadialCoeffs[size_t(i)] - T(initialCam.model.mRadialCoeffs[size_t(i)])) * distortionWeight;
        if constexpr (TANG_DIST) {
            residual[3 + k] = (camera.model.mTangentialCoeffs[0] - T(initialCam.model.mTangentialCoeffs[0])) * distortionWeight;
            residual[4 + k] = (camera.model.mTangentialCoeffs[1] - T(initialCam.model.mTangentialCoeffs[1])) * distortionWeight;
        }
    }

    Cam initialCam;
    float focalWeight = 0;
    float principalPointWeight = 0;
    float distortionWeight = 0;
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
