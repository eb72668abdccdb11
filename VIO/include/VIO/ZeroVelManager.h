// Stationarity of the device from every IMU sample, for the high-rate pose
// propagation: exponentially weighted running means and variances of the gyro
// and accelerometer, judged against adaptive thresholds, plus the stationarity
// last found from feature tracks. Used under the high-rate pose lock (IMU and
// camera threads); not locked itself.
#pragma once

#include "VIO/STATSTATE.h"
#include "VIO/ZeroVelThreshManager.h"

#include "AR/Common/SensorMeasurement.h"
#include "AR/Math/Vector.h"

namespace VIO {

class SensorFusionParameters;

class ZeroVelManager {
public:
    using Vec3F = AR::Math::Vector<float, 3>;

    struct SensorState {
        Vec3F mean = Vec3F(0.0f, 0.0f, 0.0f);
        Vec3F var = Vec3F(0.0f, 0.0f, 0.0f);
        bool initialized = false;

        // Each sample's squared deviation is capped at threshold / alpha, so a
        // single outlier raises the variance by at most the threshold. A sample
        // with an axis that is not finite is left out.
        void updateRunningMeanVar(const Vec3F& sample, float threshold, float alpha);
        // Largest axis variance; +infinity before the first sample, NaN when
        // any axis is NaN.
        float maxVar() const;
    };

    struct DebugZeroVel {
        int numHRPCalls = 0, numHRPStationary = 0;
        int numFeatureQueries = 0, numFeatureStationary = 0;
        int numQSCalls = 0, numQS = 0;
        int consecNotQS = 0, maxConsecNotQS = 0;

        ~DebugZeroVel();
        void updateQSStats(bool quasiStationary);
    };

    explicit ZeroVelManager(const SensorFusionParameters& params);

    void addIMU(const AR::Common::SensorMeasurement<float>& gyro, const AR::Common::SensorMeasurement<float>& accel);

    // Both sensors' variances strictly below their thresholds.
    bool isStationaryFromIMU() const;
    // The same, unless the feature tracks last said MOVING. Counted.
    bool isStationaryHRP();
    // Both standard deviations below the reset's quasi-stationarity bounds. Counted.
    bool isQuasiStat();

    STATSTATE stationaryStateFromFeatures();
    // Adapts the thresholds to the image-based verdict, then records it:
    // UNKNOWN as MOVING, and NEAR_STATIONARY right after MOVING as UNKNOWN, so a
    // near-still verdict needs a second vote before the inertial path trusts it.
    void updateStationaryStateFromFeatureTracks(STATSTATE s);

    const ZeroVelThresholdManager& thresholds() const { return mThresholds; }
    const SensorState& gyroState() const { return mGyro; }
    const SensorState& accelState() const { return mAccel; }
    const DebugZeroVel& debug() const { return mDebug; }

private:
    const SensorFusionParameters* mParams;
    ZeroVelThresholdManager mThresholds;
    STATSTATE mStateFromFeatures = MOVING;
    SensorState mGyro;
    SensorState mAccel;
    DebugZeroVel mDebug;
    bool mRateReported = false;
    bool mNonFiniteReported = false;
};

} // namespace VIO
