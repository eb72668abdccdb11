/*
 * Instantiates the constraint manager for float with tangential distortion on, once for each of
 * the six distortion models, which are the classes that makeCamera<float, true> constructs.
 */
#include "AR/CV/CameraCalibration/CameraConstraintManagerAD.h"

namespace AR {
namespace CV {
namespace CameraCalibration {

template class CameraConstraintManager<float, LINEAR, true>;
template class CameraConstraintManager<float, RADIAL_2_PARAMETERS, true>;
template class CameraConstraintManager<float, RADIAL_3_PARAMETERS, true>;
template class CameraConstraintManager<float, RADIAL_6_PARAMETERS, true>;
template class CameraConstraintManager<float, FISHEYE_1_PARAMETER, true>;
template class CameraConstraintManager<float, FISHEYE_4_PARAMETERS, true>;

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
