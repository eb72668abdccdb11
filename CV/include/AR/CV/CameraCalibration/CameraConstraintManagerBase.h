// CameraConstraintManagerBase: the per-camera interface through which online
// calibration refines one camera's intrinsics. A manager owns the camera's
// optimisable intrinsics, the reprojection functors of the observations made
// by that camera and its intrinsics prior; the system holds all of them by
// address, so a manager stays in place while a system refers to it.
//
// makeOptimizableCamera picks the manager of the camera's distortion model:
// hand-derived Jacobians without tangential distortion, automatic
// differentiation with it. Used on the calibration task's thread only.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/CameraCalibration/Extrinsics.h"
#include "AR/CV/CameraCalibration/OnlineCalibrationConfig.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/Optimization/Variable.h"
#include "AR/Math/Optimization/WeightFunctions.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstddef>
#include <memory>

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P>
class CameraConstraintManagerBase {
public:
    using System = AR::Math::Optimization::System<P>;
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;

    virtual ~CameraConstraintManagerBase() {}

    // One observation of point by this camera from a keyframe whose pose maps
    // world points into the keyframe's reference frame. point, extrinsics and
    // pose are the objects the system optimises; weight may be null. False when
    // nothing was registered (the point is not in front of the camera, or no
    // functor slot is left).
    virtual bool addConstraint(System& system, const V2& measurement, V3& point, Extrinsics<P>& extrinsics,
                               AR::Math::SE3<P>& pose, AR::Math::Optimization::WeightFunction<P>* weight) = 0;
    // The intrinsics as a variable of system (the same one on every call).
    virtual AR::Math::Optimization::Variable<P>* addIntrinsicsVariable(System& system) = 0;
    // Room for count functors; call before the first addConstraint of a system,
    // since growing moves the functors the system holds.
    virtual void setupConstraintMem(size_t count) = 0;
    // Frees (true) or holds (false) the intrinsics variable.
    virtual void setVariable(System& system, bool variable) = 0;
    // Writes the refined intrinsics into camera; false (camera untouched) when
    // they are not valid. fieldOfView in degrees sets the valid range.
    virtual bool toCamera(FullCamera<P>& camera, float fieldOfView) = 0;
    // The prior that holds the intrinsics near their current values.
    virtual void addWeightConstraint(System& system, float focalLengthWeight, float principalPointWeight,
                                     float distortionWeight) = 0;
    // The intrinsics under the camera's name, at DEBUG.
    virtual void printCamera(const CamImageId& camId) const = 0;
    // Forgets every functor; the storage is kept. The system holding them must
    // be cleared first.
    virtual void clear() = 0;

    // The manager of camera's model; tangentialDistortion selects the
    // automatically differentiated family. paramSet must outlive the manager.
    // Null when the model is not supported.
    static std::unique_ptr<CameraConstraintManagerBase> makeOptimizableCamera(const Camera<P>& camera,
                                                                              const IntrinsicParamSet& paramSet,
                                                                              bool tangentialDistortion);

protected:
    explicit CameraConstraintManagerBase(const Camera<P>& camera) : sourceCamera(camera) {}

    // The camera the manager was made from; nothing reads it after construction.
    const Camera<P>& sourceCamera;
};

// The concrete managers, one per distortion model and family.
template <class P, DistortionModel DISTORTION_MODE, bool TANG_DIST>
class CameraConstraintManager;

// The manager of camera's distortion model within one family; null (reported)
// for a model outside the enumeration.
template <class P, bool TANG_DIST>
std::unique_ptr<CameraConstraintManagerBase<P>> makeCamera(const Camera<P>& camera,
                                                           const IntrinsicParamSet& paramSet);

extern template class CameraConstraintManagerBase<float>;

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
