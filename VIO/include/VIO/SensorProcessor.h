// The IMU side of the filter tracker: samples stored on the IMU thread, moved
// to the camera thread once per frame, checked against the camera time, the
// first gravity vector averaged from them, and the filter propagated through
// them to the aligned camera time (camera stamp in seconds plus the
// camera-to-IMU offset). The samples straddling a camera time stay stored for
// the next frame.
#pragma once

#include "VIO/DebugHelper.h"
#include "VIO/KPI.h"
#include "VIO/State.h"

#include "AR/Common/Mutex.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace VIO {

class DetectZVFromIMU;
class EkfManager;
class ResetState;
class SensorFusionParameters;

using TSensorMeasurementVector = AR::Common::Vector<AR::Common::SensorMeasurement<float>>;

// Erases the leading samples stamped before t.
void eraseEarlierSensorMeas(TSensorMeasurementVector& meas, ARTimestamp t);
// Keeps the newest RESIZE_TO_LENGTH samples once a list grows past MAX_LENGTH.
void resizeSensorMeasurements(TSensorMeasurementVector& meas, bool warn);

class SensorProcessor {
public:
    static constexpr uint32_t MAX_LENGTH = 2000;
    static constexpr uint32_t RESIZE_TO_LENGTH = 1000;
    // Longest step integrated into an initialised filter: the 300 samples the
    // high-rate pose propagates before it takes the camera as stopped, at the
    // nominal 1 kHz rate. Held for longer, one reading is no model of the motion.
    static constexpr double MAX_INTEGRATION_STEP_SECONDS = 0.3;

    struct DebugTiming {
        double maxAccelTimeGap = 0.0;
        double maxGyroTimeGap = 0.0;
        double maxCamTimeGap = 0.0;
        double lastCamTime = 0.0;
        double minAccelTimeGap = std::numeric_limits<double>::infinity();
        double minGyroTimeGap = std::numeric_limits<double>::infinity();
        uint32_t numShortAlignmentEvents = 0;
        uint32_t numLongAlignmentEvents = 0;
        ~DebugTiming();
    };

    SensorProcessor();
    ~SensorProcessor();
    SensorProcessor(const SensorProcessor&) = delete;
    SensorProcessor& operator=(const SensorProcessor&) = delete;

    void setParameters(const SensorFusionParameters* params) { mParams = params; }

    void reset();
    void cleanupAllSensorDataAndReset();

    // IMU thread. False, storing neither, for a zero time stamp or a
    // non-finite value in either sample.
    bool storeSensorData(const EkfManager& ekf, const AR::Common::SensorMeasurement<float>& gyro,
                         const AR::Common::SensorMeasurement<float>& accel);

    // Camera thread.
    void initFrame(const EkfManager& ekf, ResetState& reset, DetectZVFromIMU& detector, ARTimestamp camTs);
    void getStoredIMU(const EkfManager& ekf, ResetState& reset);
    bool predict(KPI::Stats& stats, EkfManager& ekf, ResetState& reset, bool stateVectorInitialized,
                 ARTimestamp camTs, bool skipCovariance);
    void cleanupSensorData(const EkfManager& ekf, bool stateVectorInitialized, ARTimestamp camTs);
    void validateCamIMUTimestamps(TimeReal delta, ARTimestamp camTs);
    void checkForMissingIMUsamples(ARTimestamp camTs);

    const V3& getAveragedAccel() const { return mAveragedAccel; }
    double getLastIntegrationTime() const { return mLastIntegrationTime.load(); }
    const TSensorMeasurementVector& storedGyro() const { return mStoredGyro; }
    // Gyroscope samples stored by the IMU thread and not yet taken by a frame.
    size_t numNewGyro();
    const TSensorMeasurementVector& storedAccel() const { return mStoredAccel; }
    const DebugTiming& debugTiming() const { return mDebugTiming; }
    // The last predict found a step longer than MAX_INTEGRATION_STEP_SECONDS
    // and stopped before it: the filter state no longer reaches the frame.
    bool gapTooLong() const { return mGapTooLong; }
    // The longest step the last predict integrated, in seconds: a gap in the
    // IMU stream is one step over which one reading stands for the motion.
    double longestStepOfLastPredict() const { return mLongestStep; }

    // Average gravity on every frame, also once the state is initialised.
    bool averageGravityEveryFrame = false;

private:
    void storeGyroMeasurement(AR::Common::SensorMeasurement<float> gyro);
    void storeAccelMeasurement(AR::Common::SensorMeasurement<float> accel);
    void integrateResetRsb(const EkfManager& ekf, ResetState& reset);
    void addInertialMeasurements(EkfManager& ekf, ResetState& reset, bool stateVectorInitialized, const V3& accel,
                                 const V3& gyro, float dt, const M3x3& accelCov, const M3x3& gyroCov, bool finalStep,
                                 bool skipCovariance);
    // The filter's camera-to-IMU offset once initialised, the configured one before.
    double cameraOffset(const EkfManager& ekf, bool stateVectorInitialized) const;
    void appendGaps(const TSensorMeasurementVector& meas);
    void reportGaps(const TSensorMeasurementVector& meas, const char* what);

    const SensorFusionParameters* mParams = nullptr;
    V3 mAveragedAccel;
    std::atomic<double> mLastIntegrationTime{0.0};
    AR::Common::Mutex mMutex;
    TSensorMeasurementVector mNewGyro;
    TSensorMeasurementVector mStoredGyro;
    TSensorMeasurementVector mNewAccel;
    TSensorMeasurementVector mStoredAccel;
    AR::Common::Timing mTiming;
    DebugHelper mDebugHelper;
    DebugTiming mDebugTiming;
    AR::Common::Vector<double> mImuDeltas;
    // Covariance damping published by the camera thread for the IMU thread,
    // which must not read the filter state while it is being written.
    std::atomic<float> mCovDampingFactor{1.0f};
    uint32_t mStatusCalls = 0;
    bool mGapTooLong = false;
    double mLongestStep = 0.0;
};

} // namespace VIO
