// Helpers both filter back-ends use to take their tracking cameras, the
// output gravity direction and the Ilmo interface from the device
// calibration, the parameters and the configuration.
#pragma once

#include "VIO/CalibrationResult.h"
#include "VIO/State.h"

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/ConfigNode.h"

#include "IlmoInterface.h"

#include <memory>

namespace VIO {

// True when the pose is exactly the identity.
bool isIdentityPose(const SE3Pose& pose);

// The cameras of the calibration named in camIds (all of them for an empty
// list). A rig without cameras, a camera without id or a first camera away
// from the reference pose is reported to the assertion sink; the rig is
// returned in every case.
AR::CV::FullStereoCameraCalibration<float>
selectTrackingCameras(const CalibrationResult& calibration,
                      const AR::Common::ArrayView<const AR::CV::CamImageId>& camIds);

// The unit vector along direction; false (with an error line naming key)
// when the direction is zero or not finite, and unit is left alone.
bool normaliseGravityDirection(const V3& direction, const char* key, V3& unit);
// When enabled, ilmo is made from the configuration; false (with an error
// line) when that fails. Left alone when not enabled.
bool createIlmoInterface(bool enabled, const AR::Common::ConfigNode& config,
                         std::unique_ptr<Ilmo::IlmoInterface>& ilmo);

} // namespace VIO
