/*
 * Turns two run-time choices, the camera's radial distortion model and a tangential distortion
 * flag, into one concrete constraint manager type. The flag picks one of two template instances of
 * makeCamera, and the switch inside it picks the class for the model. Callers get the result
 * through the common base pointer, so they need not know the template arguments.
 */
#include "AR/CV/CameraCalibration/CameraConstraintManager.h"
#include "AR/CV/CameraCalibration/CameraConstraintManagerAD.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace CV {
namespace CameraCalibration {

// TANG_DIST is a template argument, so each switch case names a separate class; a new distortion
// model needs its own case here and matching instances.
template <class P, bool TANG_DIST>
std::unique_ptr<CameraConstraintManagerBase<P>> makeCamera(const Camera<P>& camera,
                                                           const IntrinsicParamSet& paramSet) {
    switch (camera.getRadialDistortionModel()) {
    case LINEAR: return std::make_unique<CameraConstraintManager<P, LINEAR, TANG_DIST>>(camera, paramSet);
    case RADIAL_2_PARAMETERS:
        return std::make_unique<CameraConstraintManager<P, RADIAL_2_PARAMETERS, TANG_DIST>>(camera, paramSet);
    case RADIAL_3_PARAMETERS:
        return std::make_unique<CameraConstraintManager<P, RADIAL_3_PARAMETERS, TANG_DIST>>(camera, paramSet);
    case RADIAL_6_PARAMETERS:
        return std::make_unique<CameraConstraintManager<P, RADIAL_6_PARAMETERS, TANG_DIST>>(camera, paramSet);
    case FISHEYE_1_PARAMETER:
        return std::make_unique<CameraConstraintManager<P, FISHEYE_1_PARAMETER, TANG_DIST>>(camera, paramSet);
    case FISHEYE_4_PARAMETERS:
        return std::make_unique<CameraConstraintManager<P, FISHEYE_4_PARAMETERS, TANG_DIST>>(camera, paramSet);
    // A model without a case is reported and yields a null pointer, so callers have to test the
    // result before using it.
    default: AR_REPORT("0 && \"Unsupported enum option\""); return nullptr;
    }
}

template <class P>
std::unique_ptr<CameraConstraintManagerBase<P>> CameraConstraintManagerBase<P>::makeOptimizableCamera(
    const Camera<P>& camera, const IntrinsicParamSet& paramSet, bool tangentialDistortion) {
    return tangentialDistortion ? makeCamera<P, true>(camera, paramSet) : makeCamera<P, false>(camera, paramSet);
}

template std::unique_ptr<CameraConstraintManagerBase<float>> makeCamera<float, false>(const Camera<float>&,
                                                                                     const IntrinsicParamSet&);
template std::unique_ptr<CameraConstraintManagerBase<float>> makeCamera<float, true>(const Camera<float>&,
                                                                                    const IntrinsicParamSet&);
// The member templates are defined in this source file, so other source files can link only
// against the float instance made here.
template class CameraConstraintManagerBase<float>;

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
