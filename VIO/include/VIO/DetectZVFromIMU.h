// Stationarity of the device from the gyroscope, for the frame-rate back-ends.
// Per camera frame the gyro samples up to the frame time are summarised; the
// device is called still when the variance pooled over the last five frame
// summaries lies below a threshold. Camera thread only; no locking.
#pragma once

#include "AR/Common/SmallVector.h"
#include "Common/VIO/VIOTypes.h"

namespace VIO {

class SensorFusionParameters;

class DetectZVFromIMU {
public:
    static constexpr int NUM_FRAMES = 5;

    // Sums of one frame's gyro samples (double: the variance is a difference
    // of squares and must survive large constant rates).
    struct IMUStats {
        double sum[3] = {0.0, 0.0, 0.0};
        double sumSq[3] = {0.0, 0.0, 0.0};
        int count = 0;

        IMUStats operator+(const IMUStats& o) const;
    };

    DetectZVFromIMU() = default;
    ~DetectZVFromIMU();
    DetectZVFromIMU(const DetectZVFromIMU&) = delete;
    DetectZVFromIMU& operator=(const DetectZVFromIMU&) = delete;

    // Keeps the pointer (not owned); must be called before the other calls.
    void init(const SensorFusionParameters* params);

    // Appends the summary of the samples up to and including frameTime. The
    // list must reach from before the frame time to after it; else nothing is
    // added (WARNING).
    void addGyroMeasurements(const SensorMeasurementVector& imu, const ARTimestamp frameTime);

    // threshold > pooled variance; true selects the looser second threshold.
    bool isStationaryFromIMU(bool useSecondThreshold);

    // Sum over the axes of (mean square - squared mean) / (3 N) over the last
    // five summaries; +infinity before five are held.
    float computeVariance() const;

private:
    AR::Common::SmallVector<IMUStats, NUM_FRAMES> mStats;
    const SensorFusionParameters* mParams = nullptr;
    int numStationary = 0;
    int numCalls = 0;
};

} // namespace VIO
