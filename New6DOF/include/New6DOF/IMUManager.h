// New6DOF::IMUManager: the New6DOF back-end's IMU hub, one per tracker. It
// holds the device IMU parameters and the camera-to-body transform, the
// gravity vector of the configuration, finds starting orientations from the
// measured gravity and makes the pre-integrated IMU constraint of each camera
// interval from the high-rate pose's buffered samples. Its fields are set at
// initialisation and only read afterwards (the constraints keep a reference
// for the weights and gravity); the configuration group and the high-rate
// pose outlive it.
#pragma once

#include "New6DOF/EstimatorTypes.h"
#include "New6DOF/IMUParams.h"
#include "New6DOF/New6DOFParams.h"

#include "AR/Math/SE3.h"

#include <memory>

namespace VIO {
class CalibrationResult;
}

namespace New6DOF {

class HighRatePose;
class PreintIMUConstraint;
struct IMUParamSet;

class IMUManager {
public:
    IMUManager(const New6DOFParams::Config_IMU& config, HighRatePose& highRatePose);

    // The device IMU parameters and Pc2b from the calibration's IMU part.
    // False, nothing changed, for a calibration that is not finite or outside
    // the device limits.
    bool loadDeviceCalibration(const VIO::CalibrationResult& calibration);

    const AR::Math::SE3<float>& getPc2b() const { return Pc2b; }
    const IMUParams<float>& getInitParams() const { return initParams; }
    const V3& getGravity_s() const { return gravity_s; }
    const New6DOFParams::Config_IMU& getConfig() const { return config; }

    // The body-to-world rotation at `time` from the measured gravity alone,
    // and the world forward direction it used. Without samples near the time:
    // the identity after an ERROR line.
    OptimizableRotation initOrientation(TimeStamp time, V3& targetForwardDir_s) const;
    // current turned so that the measured gravity maps onto the configured
    // direction; without samples: current, after an ERROR line.
    OptimizableRotation initOrientationNearCurrentOrientation(TimeStamp time, const OptimizableRotation& current) const;

    // The pooled pre-integrated constraint over [camTime1, camTime2], its
    // samples moved out of the high-rate pose's buffer.
    std::shared_ptr<PreintIMUConstraint> makeIMUConstraint(TimeStamp camTime1, TimeStamp camTime2,
                                                           const IMUParams<float>& imuParams,
                                                           const IMUParamSet& paramSet);

private:
    const New6DOFParams::Config_IMU& config;
    HighRatePose& highRatePose;
    IMUParams<float> initParams;
    V3 gravity_s;
    AR::Math::SE3<float> Pc2b;
};

} // namespace New6DOF
