// Guards the back-ends against bad input timing. The head-tracker front passes
// every camera frame's stamp and every IMU pair through it before the back-end
// sees them. It keeps the last stamp of each stream and checks the step of each
// stream, the accelerometer-gyroscope distance and how far the IMU runs ahead
// of the camera. A fatal result latches until reset().
//
// Camera checks run on the command thread and IMU checks on the remote
// caller's thread at the same time: the stamps and flags are atomics, so each
// check sees every stamp either before or after the other thread's update.
// Thresholds are set by init() only, before either thread checks.
#pragma once

#include "AR/Common/ConfigNode.h"
#include "AR/Common/SensorMeasurement.h"

#include <atomic>
#include <cstdint>

using ARTimestamp = int64_t;

namespace TrackerInterface {

class ValidateTimestamps {
public:
    // Ordered: the worse of two results is their maximum.
    enum Status { OK = 0, WARNING = 1, FATAL = 2 };

    // Reads the node "ValidateTimestamps" under the root (none: the defaults);
    // false on a value that does not parse or a warning bound above its fatal one.
    bool init(const AR::Common::ConfigNode& root);
    // Forgets the stamps, re-arms the IMU-camera report and clears the latch.
    void reset();

    // True from the first fatal result until reset().
    bool isFatal() const { return mFatalError.load(); }

    Status validateTimestampsOnCam(ARTimestamp camTimestamp);
    Status validateTimestampsOnIMU(const AR::Common::SensorMeasurement<float>& gyro,
                                   const AR::Common::SensorMeasurement<float>& accel);

    bool enabled = true;
    int32_t maxAccelGyroDiff_ms = 10;
    int32_t maxIMUAfterCamera_ms = 100;
    int32_t maxTimeBetweenFrames_ms = 110;
    int32_t maxTimeBetweenImuSamples_ms = 10;
    int32_t fatalAccelGyroDiff_ms = 50;
    int32_t fatalIMUAfterCamera_ms = 500;
    int32_t fatalTimeBetweenFrames_ms = 500;
    int32_t fatalTimeBetweenImuSamples_ms = 20;

private:
    template <typename ValidationCheck>
    Status validateTimestampsHandler(const ValidationCheck& check);
    Status validateTimestampsOnCam_int(ARTimestamp camTimestamp);
    Status validateTimestampsOnIMU_int(const AR::Common::SensorMeasurement<float>& gyro,
                                       const AR::Common::SensorMeasurement<float>& accel);
    Status validateTimestamps();
    Status checkTimestampGaps(ARTimestamp previous, ARTimestamp current, const char* name, int32_t maxGap_ms,
                              int32_t fatalGap_ms) const;
    Status validateTimestampPair(ARTimestamp a, ARTimestamp b, ARTimestamp max_ns, ARTimestamp fatal_ns,
                                 const char* nameA, const char* nameB);
    Status validateIMUCamTimestampPair(ARTimestamp imu, ARTimestamp camera, ARTimestamp max_ns,
                                       ARTimestamp fatal_ns);

    std::atomic<ARTimestamp> mLastCamTimestamp{-1};
    std::atomic<ARTimestamp> mLastAccelTimestamp{-1};
    std::atomic<ARTimestamp> mLastGyroTimestamp{-1};
    std::atomic<bool> mReportIMUCamWarning{true};
    std::atomic<bool> mFatalError{false};
};

} // namespace TrackerInterface
