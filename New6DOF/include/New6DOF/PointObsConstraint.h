// The observations the map keeps of a map feature: one PointObsConstraint per
// observing camera of a frame, gathered per frame in ObservationsOneFrame,
// which the map owns and shares by pointer.
//
// A PointObsConstraint is also the reprojection constraint of the sliding-
// window optimisation: keyframe pose T (component into the rig's camera
// reference frame) and feature position X give two residuals, the whitened
// ideal-plane error S (proj(Rc (R X + t) + tc) - m), with analytic or
// automatic derivatives. Immutable once made; any thread may evaluate it.
#pragma once

#include "New6DOF/PointWithSqrtInfo.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"

namespace New6DOF {

struct PointObsConstraint {
    using Camera = AR::CV::FullCamera<float>;
    using Residual = AR::Math::Vector<float, 2>;
    using PoseJacobian = AR::Math::Matrix<float, 2, 6>;
    using PointJacobian = AR::Math::Matrix<float, 2, 3>;
    static constexpr float MIN_DEPTH = 0.01f;

    PointObsConstraint() = default;
    // Reports "calibration && calibration->isInitialized()" and
    // "ImagePoint(meas).isInit()" (pixel position unset), and is made anyway.
    PointObsConstraint(const PointWithSqrtInfo& measurement, const Camera* calibration);

    // Whether the measurement carries weight: a pixel position and some information.
    bool usable() const { return meas.isInit(); }

    // The point in the camera's local frame; true when its depth is above 0.01.
    template <class T>
    bool transformToLocal(const AR::Math::SE3<T>& pose, const AR::Math::Vector<T, 3>& point,
                          AR::Math::Vector<T, 3>& local) const {
        const AR::Math::SE3<float>& c = camera->getCamReferenceToLocal();
        const AR::Math::Vector<T, 3> P = pose.rotation().matrix() * point + pose.translation();
        local = AR::Math::Matrix<T, 3, 3>(c.rotation().matrix()) * P + AR::Math::Vector<T, 3>(c.translation());
        return local[2] > T(MIN_DEPTH);
    }

    template <class T>
    AR::Math::Vector<T, 2> project(const AR::Math::SE3<T>& pose, const AR::Math::Vector<T, 3>& point) const {
        AR::Math::Vector<T, 3> local;
        if (!transformToLocal(pose, point, local) &&
            AR::Common::Logger::getInstance().getLevel() != AR::Common::Logger::OFF)
            AR_LOG_ERROR("Point behind camera");
        const T k = T(1.0f) / local[2];
        return AR::Math::Vector<T, 2>(local[0] * k, local[1] * k);
    }

    template <class T>
    void computeResidual(AR::Math::Vector<T, 2>& r, const AR::Math::SE3<T>& pose,
                         const AR::Math::Vector<T, 3>& point) const {
        if (!meas.isInit()) AR_REPORT("meas.isInit()");
        const AR::Math::Vector<T, 2> uv = project(pose, point);
        const T e0 = uv[0] - T(meas.cam[0]), e1 = uv[1] - T(meas.cam[1]);
        const AR::Math::Matrix22F& S = meas.sqrtInfo;
        r[0] = e0 * S(0, 0) + e1 * S(0, 1);
        r[1] = e0 * S(1, 0) + e1 * S(1, 1);
    }

    // The functor form the automatic-differentiation sets call.
    template <class T>
    void operator()(AR::Math::Vector<T, 2>& r, const AR::Math::SE3<T>& pose, const AR::Math::Vector<T, 3>& point) const {
        computeResidual(r, pose, point);
    }

    // The residual and, for each non-null pointer, its Jacobian (pose under
    // exp(delta) T, translation columns first).
    void evaluate(Residual& r, const AR::Math::SE3<float>& pose, const AR::Math::Vector<float, 3>& point,
                  PoseJacobian* poseJacobian, PointJacobian* pointJacobian) const;

    PointWithSqrtInfo meas;
    const Camera* camera = nullptr;
};

using ObservationsOneFrame = AR::Common::FlatMap<AR::CV::CamImageId, PointObsConstraint>;

} // namespace New6DOF
