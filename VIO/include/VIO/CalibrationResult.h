// The device calibration a tracker back-end starts from: the camera rig and
// the IMU calibration, loaded once from the device description and then only
// read. Both halves are held by value; copies and clones are deep.
#pragma once

#include "AR/CV/Camera/CamImageId.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/ArrayView.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace VIO {

// IMU intrinsics and the camera-to-body relation, in the units the filter
// state keeps them. All zero until loaded; an absent optional key stays zero.
struct IMUCalibration {
    using V3 = AR::Math::Vector<float, 3>;

    V3 wBias;
    V3 aBias;
    V3 kg;
    V3 ka;
    V3 ng;
    V3 na;
    V3 ombg;
    V3 ombc;
    V3 tbc;
    float delta = 0.0f;       // camera against IMU time stamps, s
    float accelDelta = 0.0f;  // accelerometer against gyroscope samples, s

    // "SFConfig.Stateinit.*": tbc and ombc required, the rest optional. Stops
    // at the first key that is missing (required) or does not parse, leaving
    // the later fields as they were. Values no real device has (not finite, a
    // lever arm or time offset beyond physical bounds) fail the load with an
    // ERROR naming the key and its range.
    bool loadIMUCalibration(const AR::Common::ConfigNode& node);
    // Every field finite and within the device-calibration limits.
    bool inRange() const;
};

class CalibrationResult {
public:
    using Rig = AR::CV::FullStereoCameraCalibration<float>;
    using CamIds = AR::Common::ArrayView<const AR::CV::CamImageId>;

    CalibrationResult() : mCameraCalibration(AR::CV::CalibrationInfo()) {}

    const Rig& getCameraCalibration() const { return mCameraCalibration; }
    void setCameraCalibration(const Rig& rig) { mCameraCalibration = rig.clone(); }
    const IMUCalibration& getImuCalibration() const { return mImuCalibration; }
    void setImuCalibration(const IMUCalibration& calib) { mImuCalibration = calib; }

    CalibrationResult clone() const;

    // The rig (the named cameras, or all from the start with an empty list),
    // then the IMU keys; the IMU half is not read when the rig fails.
    bool loadCalibration(const AR::Common::ConfigNode& deviceNode, const CamIds& camIds);
    bool loadCalibration(const AR::Common::ConfigNode& deviceNode);

private:
    Rig mCameraCalibration;
    IMUCalibration mImuCalibration;
};

} // namespace VIO
