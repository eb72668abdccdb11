// Adaptive variance thresholds of the inertial stationarity test, one per
// sensor. A threshold moves by a small relative step whenever the image-based
// stationarity disagrees with what the sensor's variance says, and stays within
// a fixed factor of its configured start. Used under the high-rate pose lock.
#pragma once

#include "VIO/STATSTATE.h"

namespace VIO {

class SensorFusionParameters;

class OneSensorZeroVelThresholdManager {
public:
    OneSensorZeroVelThresholdManager(const SensorFusionParameters& params, const char* name);

    // threshold = std^2, range [threshold / threshChangeRange, threshold * threshChangeRange].
    void init(float initialStd);
    void update(STATSTATE s, float var);
    float getVarThreshold() const { return mThreshold; }
    float getMinThreshold() const { return mMinThreshold; }
    float getMaxThreshold() const { return mMaxThreshold; }

private:
    const SensorFusionParameters* mParams;
    float mThreshold = 0.0f;
    float mMaxThreshold = 0.0f;
    float mMinThreshold = 0.0f;
    float mRelativeChange = 0.0f;
    float mDropFactor = 0.0f;
    const char* mName;
};

class ZeroVelThresholdManager {
public:
    explicit ZeroVelThresholdManager(const SensorFusionParameters& params);

    // Both variances strictly below their thresholds.
    bool isStationary(float accelVar, float gyroVar) const;
    // Accelerometer first, then gyro.
    void update(STATSTATE s, float accelVar, float gyroVar);

    const OneSensorZeroVelThresholdManager& gyro() const { return mGyro; }
    const OneSensorZeroVelThresholdManager& accel() const { return mAccel; }

private:
    const SensorFusionParameters* mParams;
    OneSensorZeroVelThresholdManager mGyro;
    OneSensorZeroVelThresholdManager mAccel;
};

} // namespace VIO
