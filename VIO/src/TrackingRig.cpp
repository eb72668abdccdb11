#include "VIO/TrackingRig.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include <cmath>

namespace VIO {

bool isIdentityPose(const SE3Pose& pose) {
    for (int i = 0; i < 3; ++i) {
        if (pose.translation()(i) != 0.0f)
            return false;
        for (int j = 0; j < 3; ++j)
            if (pose.rotation().matrix()(i, j) != (i == j ? 1.0f : 0.0f))
                return false;
    }
    return true;
}

AR::CV::FullStereoCameraCalibration<float>
selectTrackingCameras(const CalibrationResult& calibration,
                      const AR::Common::ArrayView<const AR::CV::CamImageId>& camIds) {
    AR::CV::FullStereoCameraCalibration<float> cameras = calibration.getCameraCalibration().selectCameras(camIds);
    if (cameras.size() == 0) {
        AR_REPORT("mCameras.size() > 0");
        return cameras;
    }
    for (uint32_t i = 0; i < cameras.size(); ++i)
        if (!cameras[i].getCamId().isInit())
            AR_REPORT("mCameras[i].getCamId().isInit()");
    if (!isIdentityPose(cameras[AR::CV::DEFAULT_LEFT_CAM_IDX].getCamReferenceToLocal()))
        AR_REPORT("mCameras[AR::CV::DEFAULT_LEFT_CAM_IDX].getCamReferenceToLocal() == SE3Pose()");
    return cameras;
}

bool normaliseGravityDirection(const V3& direction, const char* key, V3& unit) {
    const float norm = AR::Math::length(direction);
    if (!(norm > 0.0f) || !std::isfinite(norm)) {
        AR_LOG_ERROR("%s must be a non-zero finite direction (%f %f %f)", key, double(direction(0)),
                     double(direction(1)), double(direction(2)));
        return false;
    }
    unit = direction * (1.0f / norm);
    return true;
}

bool createIlmoInterface(bool enabled, const AR::Common::ConfigNode& config,
                         std::unique_ptr<Ilmo::IlmoInterface>& ilmo) {
    if (!enabled)
        return true;
    ilmo.reset(Ilmo::IlmoInterfaceFactory::create(config));
    if (!ilmo) {
        AR_LOG_ERROR("Ilmo interface create failed");
        return false;
    }
    return true;
}

} // namespace VIO
