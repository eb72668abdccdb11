/*
 * Holds a variance threshold for the gyro and one for the accelerometer and adapts them to the
 * motion state seen in the images. The pair is seeded from the parameters in the constructor, then
 * update hands the state and the matching variance to each sensor. A threshold moves by a relative
 * step and stays within a fixed range around its starting value.
 */
#include "VIO/ZeroVelThreshManager.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace VIO {

OneSensorZeroVelThresholdManager::OneSensorZeroVelThresholdManager(const SensorFusionParameters& params,
                                                                   const char* name)
    : mParams(&params), mName(name) {}

// Turns a standard deviation into a variance and derives the bounds from it. A start of 0.1 with
// range 4 gives threshold 0.01, minimum 0.0025 and maximum 0.04. A range below 1 would swap the
// bounds, which the last check detects.
void OneSensorZeroVelThresholdManager::init(float initThresholdOnStd) {
    AR_ASSERT(initThresholdOnStd>0);
    const float range = mParams->Pseudomeasurements.threshChangeRange;
    mThreshold = initThresholdOnStd * initThresholdOnStd;
    mMaxThreshold = mThreshold * range;
    mMinThreshold = mThreshold / range;
    mRelativeChange = mParams->Pseudomeasurements.relativeThreshChange;
    mDropFactor = mParams->Pseudomeasurements.dropStationaryThresh;
    const float minThreshold = mMinThreshold, threshold = mThreshold, maxThreshold = mMaxThreshold;
    AR_ASSERT(minThreshold<=threshold && threshold<=maxThreshold);
}

void OneSensorZeroVelThresholdManager::update(STATSTATE s, float var) {
    // A running variance is 0 right after its first sample, and taking that as a measurement could
    // pull the threshold down. Simulated data is let through with it.
    if (var <= 0.0f && !mParams->DebugConfig.isSimulatedDataset) {
        AR_LOG_WARNING("%s var==%f, not updating thresholds", mName, double(var));
        return;
    }
    enum { NOTHING, INCREASE, DECREASE } action = NOTHING;
    switch (s) {
    case MOVING:
        // The sensor calls it still while the images see motion.
        if (mThreshold > var)
            action = DECREASE;
        break;
    case EXACTLY_STATIONARY:
        // Between the two limits nothing changes, which keeps the threshold from hunting. With
        // threshold 0.04 and drop factor 0.5, a variance of 0.05 raises it, 0.03 leaves it and
        // 0.01 lowers it.
        if (var > mThreshold)
            action = INCREASE;
        else if (mThreshold * mDropFactor > var)
            action = DECREASE;
        break;
    case UNKNOWN:
    case NEAR_STATIONARY:
        break;
    }
    if (action == INCREASE)
        mThreshold *= 1.0f + mRelativeChange;
    else if (action == DECREASE)
        mThreshold *= 1.0f - mRelativeChange;
    // Repeated steps in one direction stop at the bounds set by init.
    mThreshold = std::min(std::max(mThreshold, mMinThreshold), mMaxThreshold);
    if (action != NOTHING)
        AR_LOG_INFO("Zero velocity update %s threshold to %f in range (%f, %f) because observed %f. State %s Action %s",
                    mName, double(mThreshold), double(mMinThreshold), double(mMaxThreshold), double(var),
                    stationaryStateToString(s), action == INCREASE ? "INCREASE" : "DECREASE");
}

ZeroVelThresholdManager::ZeroVelThresholdManager(const SensorFusionParameters& params)
    : mParams(&params), mGyro(params, "gyro"), mAccel(params, "accelerometer") {
    mGyro.init(params.Pseudomeasurements.gyrThresh);
    mAccel.init(params.Pseudomeasurements.accThresh);
}

bool ZeroVelThresholdManager::isStationary(float accelVar, float gyroVar) const {
    // Both sensors must agree. The strict comparisons turn a NaN or infinite variance into "not
    // stationary".
    return accelVar < mAccel.getVarThreshold() && gyroVar < mGyro.getVarThreshold();
}

void ZeroVelThresholdManager::update(STATSTATE s, float accelVar, float gyroVar) {
    mAccel.update(s, accelVar);
    mGyro.update(s, gyroVar);
    // One pace for the whole process; managers live on the IMU and camera threads.
    static std::atomic<unsigned> calls{0};
    // Logs on the first call and then on every 300th. The counter orders no other data, so relaxed
    // access is enough.
    if (calls.fetch_add(1, std::memory_order_relaxed) % 300 == 0)
        AR_LOG_DEBUG("Adaptive zero velocity thresholds: accel std thresh %f, gyro std thresh %f",
                     std::sqrt(double(mAccel.getVarThreshold())), std::sqrt(double(mGyro.getVarThreshold())));
}

} // namespace VIO
