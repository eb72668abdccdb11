// The camera constraint managers of cameras without tangential distortion:
// one instantiation per distortion model, with hand-derived reprojection
// Jacobians. The manager owns the camera's OptimizableCam (the system's
// intrinsics variable), one FullCameraConstraint per observation and one
// intrinsics prior; the system holds all three by address.
//
// Functor storage is reserved once per observation set (setupConstraintMem)
// and never grows while a system refers to it: an observation that finds no
// free slot is refused.
#pragma once

#include "AR/CV/CameraCalibration/CameraConstraint.h"
#include "AR/CV/CameraCalibration/CameraConstraintManagerBase.h"
#include "AR/CV/CameraCalibration/OptimizableCam.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Optimization/Constraints.h"

#include <string>
#include <vector>

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P, DistortionModel DISTORTION_MODE>
class CameraConstraintManager<P, DISTORTION_MODE, false> : public CameraConstraintManagerBase<P> {
public:
    using Base = CameraConstraintManagerBase<P>;
    using System = typename Base::System;
    using V2 = typename Base::V2;
    using V3 = typename Base::V3;
    using ProjectionFull = FullCameraConstraint<P>;
    using Intrinsics = OptimizableCam<P, DISTORTION_MODE, false>;
    using Prior = CameraWeightConstraint<P, DISTORTION_MODE, false>;
    using WeightFunction = AR::Math::Optimization::WeightFunction<P>;

    CameraConstraintManager(const Camera<P>& camera, const IntrinsicParamSet& paramSet)
        : Base(camera), optimizableCamera(camera.getCamModel(), &paramSet) {
        optimizableCamera.model.mModel = DISTORTION_MODE;
        // The prior's snapshot is empty until addWeightConstraint takes one.
        intrinsicsPrior.initialCamera.model = CamModel::CameraModel<P>();
        intrinsicsPrior.initialCamera.model.mModel = DISTORTION_MODE;
    }

    bool addConstraint(System& system, const V2& measurement, V3& point, Extrinsics<P>& extrinsics,
                       AR::Math::SE3<P>& pose, WeightFunction* weight) override {
        if (!(fullProjectionMemoryOwner.capacity() > fullProjectionMemoryOwner.size())) {
            // Growing would move the functors the system already holds.
            AR_REPORT("fullProjectionMemoryOwner.capacity() > fullProjectionMemoryOwner.size()");
            return false;
        }
        fullProjectionMemoryOwner.emplace_back(measurement);
        const ProjectionFull& functor = fullProjectionMemoryOwner.back();
        const bool fixed = extrinsics.isFixedLength();
        const AR::Math::SE3<P> E = extrinsics.activeSE3();
        const V3 Z = E * (pose * point);
        if (!(Z[2] > ProjectionFull::MIN_DEPTH)) return false;
        if (fixed)
            system.template add<2>(functor, point, extrinsics.fixedLengthSE3, pose, optimizableCamera, weight);
        else
            system.template add<2>(functor, point, extrinsics.se3, pose, optimizableCamera, weight);
        return true;
    }

    AR::Math::Optimization::Variable<P>* addIntrinsicsVariable(System& system) override {
        return system.addVariable(optimizableCamera);
    }

    void setupConstraintMem(size_t count) override {
        if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG)
            AR_LOG_INFO("Allocate space for %zu projection constraints. sizeof(ProjectionFull)=%zu bytes", count,
                        sizeof(ProjectionFull));
        if (count > fullProjectionMemoryOwner.capacity()) fullProjectionMemoryOwner.reserve(count);
    }

    void setVariable(System& system, bool variable) override {
        if (variable)
            system.setVariable(optimizableCamera);
        else
            system.setConstant(optimizableCamera);
    }

    bool toCamera(FullCamera<P>& camera, float fieldOfView) override {
        printCamera(camera.getCamId());
        if (!optimizableCamera.model.validateCoeffs()) return false;
        optimizableCamera.model.setupValidDistortionRange(P(fieldOfView));
        return camera.initIntrinsics(optimizableCamera.model);
    }

    void addWeightConstraint(System& system, float focalLengthWeight, float principalPointWeight,
                             float distortionWeight) override {
        intrinsicsPrior.initialCamera = optimizableCamera;
        intrinsicsPrior.focalLengthWeight = focalLengthWeight;
        intrinsicsPrior.principalPointWeight = principalPointWeight;
        intrinsicsPrior.distortionWeight = distortionWeight;
        system.template addAD<Intrinsics::DIMS>(intrinsicsPrior, optimizableCamera);
    }

    void printCamera(const CamImageId& camId) const override {
        if (AR::Common::Logger::getInstance().getLevel() < AR::Common::Logger::DEBUG) return;
        AR::Common::logMultilineString(std::string(camId.getName()) + ": " + optimizableCamera.to_string(),
                                       AR::Common::Logger::DEBUG);
    }

    void clear() override { fullProjectionMemoryOwner.clear(); }

    Intrinsics optimizableCamera;
    std::vector<ProjectionFull> fullProjectionMemoryOwner;
    Prior intrinsicsPrior;
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
