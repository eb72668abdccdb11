/*
 * Judges from running IMU variances and from image features whether the device stands still.
 * addIMU feeds exponentially weighted means and variances of gyro and accelerometer; the queries
 * compare the largest axis variance with adaptive thresholds (isStationaryHRP) or with fixed ones
 * from the parameters (isQuasiStat). The state reported from feature tracks both tunes the
 * adaptive thresholds and can veto the IMU verdict. The parameters are kept by pointer, so they
 * must outlive the manager.
 */
#include "VIO/ZeroVelManager.h"

#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VIO {

// The first finite sample seeds the mean and sets the variance to 0; later samples are blended in
// with weight alpha. The caller must pass a positive alpha, because the outlier cap divides by it.
void ZeroVelManager::SensorState::updateRunningMeanVar(const Vec3F& sample, float threshold, float alpha) {
    AR_ASSERT(threshold>0);
    // A sample that is not finite would stay in the running mean for good.
    if (!(std::isfinite(sample(0)) && std::isfinite(sample(1)) && std::isfinite(sample(2))))
        return;
    if (!initialized) {
        mean = sample;
        var = Vec3F(0.0f, 0.0f, 0.0f);
        initialized = true;
        return;
    }
    // Limits what one outlier can add to the variance: alpha * cap equals the threshold. With
    // threshold 0.04 and alpha 0.1 the cap is 0.4, so a single knock adds at most 0.04 per axis.
    const float cap = threshold / alpha;
    for (int i = 0; i < 3; ++i) {
        mean(i) = (1.0f - alpha) * mean(i) + alpha * sample(i);
        // The deviation is taken from the mean after its update. With mean 0, sample 1 and alpha
        // 0.1 the mean becomes 0.1 and d is -0.9, not -1.
        const float d = mean(i) - sample(i);
        var(i) = (1.0f - alpha) * var(i) + alpha * std::min(d * d, cap);
    }
}

float ZeroVelManager::SensorState::maxVar() const {
    // Infinity fails the strict "less than" tests, so a sensor without samples does not count as
    // still.
    if (!initialized)
        return std::numeric_limits<float>::infinity();
    // std::max drops a NaN in its second argument; a missing value must fail
    // the strict tests instead.
    if (std::isnan(var(0)) || std::isnan(var(1)) || std::isnan(var(2)))
        return std::numeric_limits<float>::quiet_NaN();
    return std::max(var(0), std::max(var(1), var(2)));
}

ZeroVelManager::DebugZeroVel::~DebugZeroVel() {
    if (numHRPCalls > 0)
        AR_LOG_DEBUG("%d/%d IMU samples have zero velocity (%.3f percent)", numHRPStationary, numHRPCalls,
                     100.0 * numHRPStationary / numHRPCalls);
    if (numFeatureQueries > 0)
        AR_LOG_DEBUG("Detect zero velocity %d/%d (%.3f percent)", numFeatureStationary, numFeatureQueries,
                     100.0 * numFeatureStationary / numFeatureQueries);
    if (numQSCalls > 0)
        AR_LOG_DEBUG("%d/%d calls quasistat (%.1f percent). Most consec. calls moving %d (%.3f percent)", numQS,
                     numQSCalls, 100.0 * numQS / numQSCalls, maxConsecNotQS, 100.0 * maxConsecNotQS / numQSCalls);
}

void ZeroVelManager::DebugZeroVel::updateQSStats(bool quasiStationary) {
    ++numQSCalls;
    if (quasiStationary) {
        ++numQS;
        consecNotQS = 0;
    } else {
        ++consecNotQS;
        maxConsecNotQS = std::max(maxConsecNotQS, consecNotQS);
    }
}

ZeroVelManager::ZeroVelManager(const SensorFusionParameters& params) : mParams(&params), mThresholds(params) {}

void ZeroVelManager::addIMU(const AR::Common::SensorMeasurement<float>& gyro,
                            const AR::Common::SensorMeasurement<float>& accel) {
    const float alpha = mParams->HRP.runningAverageRate;
    // The parameter reading does not bound the rate; a rate that is not
    // positive would divide the outlier cap by zero, so the states stay unset
    // (never stationary) instead.
    if (!(alpha > 0.0f)) {
        if (!mRateReported)
            AR_LOG_ERROR("SFConfig.HRP.runningAverageRate %f is not positive: no stationarity from the IMU",
                         double(alpha));
        mRateReported = true;
        return;
    }
    const auto finite = [](const AR::Common::SensorMeasurement<float>& m) {
        return std::isfinite(m.x) && std::isfinite(m.y) && std::isfinite(m.z);
    };
    // Reported once, since this runs per sample. The sensors are filtered separately below: a bad
    // gyro sample does not hold back the accelerometer.
    if (!(finite(gyro) && finite(accel)) && !mNonFiniteReported) {
        AR_LOG_WARNING("ZeroVelManager: IMU sample not finite, left out of the running variances");
        mNonFiniteReported = true;
    }
    const float gyroThreshold = mThresholds.gyro().getVarThreshold();
    const float accelThreshold = mThresholds.accel().getVarThreshold();
    mGyro.updateRunningMeanVar(Vec3F(gyro.x, gyro.y, gyro.z), gyroThreshold, alpha);
    mAccel.updateRunningMeanVar(Vec3F(accel.x, accel.y, accel.z), accelThreshold, alpha);
}

bool ZeroVelManager::isStationaryFromIMU() const {
    return mThresholds.isStationary(mAccel.maxVar(), mGyro.maxVar());
}

bool ZeroVelManager::isStationaryHRP() {
    ++mDebug.numHRPCalls;
    const bool fromIMU = isStationaryFromIMU();
    if (fromIMU)
        ++mDebug.numHRPStationary;
    // The counter above records the IMU verdict before this veto. An UNKNOWN feature state does
    // not block it, MOVING does.
    return fromIMU && mStateFromFeatures != MOVING;
}

bool ZeroVelManager::isQuasiStat() {
    const float gyrStd = mParams->Reset.quasiStatGyrStdThreshold;
    const float accStd = mParams->Reset.quasiStatAccStdThreshold;
    // The parameters are standard deviations, so they are squared to compare with variances.
    const bool qs = mAccel.initialized && accStd * accStd > mAccel.maxVar() && gyrStd * gyrStd > mGyro.maxVar();
    mDebug.updateQSStats(qs);
    return qs;
}

STATSTATE ZeroVelManager::stationaryStateFromFeatures() {
    ++mDebug.numFeatureQueries;
    if (mStateFromFeatures == NEAR_STATIONARY || mStateFromFeatures == EXACTLY_STATIONARY)
        ++mDebug.numFeatureStationary;
    return mStateFromFeatures;
}

// Leaving MOVING through NEAR_STATIONARY takes two reports: MOVING, NEAR_STATIONARY,
// NEAR_STATIONARY is stored as MOVING, UNKNOWN, NEAR_STATIONARY. EXACTLY_STATIONARY is stored at
// once, and a reported UNKNOWN is stored as MOVING.
void ZeroVelManager::updateStationaryStateFromFeatureTracks(STATSTATE s) {
    // The thresholds get the reported state, not the remapped one stored below.
    mThresholds.update(s, mAccel.maxVar(), mGyro.maxVar());
    if (s == UNKNOWN)
        mStateFromFeatures = MOVING;
    else if (s == NEAR_STATIONARY && mStateFromFeatures == MOVING)
        mStateFromFeatures = UNKNOWN;
    else
        mStateFromFeatures = s;
}

} // namespace VIO
