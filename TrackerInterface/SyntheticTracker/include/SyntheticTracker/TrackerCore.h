// A back-end that tracks nothing: every update answers with a pose computed
// from the time stamp alone, constant (after a 5 s start) or with a height that
// oscillates sinusoidally. It lets the chain from the remote interface to the
// pose records run without real tracking.
//
// The first stamp of either update starts the clock. Camera and IMU updates
// may run at once; the clock and the oscillating height are guarded.
#pragma once

#include "TrackerInterface/HeadTrackerInterface.h"

#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <memory>
#include <mutex>

namespace SyntheticTracker {

class TrackerCore : public TrackerInterface::HeadTrackerInterface {
public:
    // Reads the "SyntheticTracker" keys; a key that does not parse stops the
    // reading and leaves the identity and zero translation.
    explicit TrackerCore(const AR::Common::ConfigNode& config);

    // Calibration and camera ids are not used.
    static std::unique_ptr<TrackerInterface::HeadTrackerInterface>
    createMethod(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                 const TrackerInterface::CamIdView& camIds);

    bool imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                   VIO::HRpose& pose) override;
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status) override;

    AR::Math::Vec3F getTranslation(int64_t timestampNs);

private:
    bool mSinusoidal = false;
    float mAmplitude = 1.0f;
    float mFrequency = 1.0f;  // rad/s
    float mBaseHeight = 0.0f;
    int64_t mFirstTimestamp = -1;
    AR::Math::Vec3F mTranslation{0.0f, 0.0f, 0.0f};
    AR::Math::Matrix<float, 3, 3> mRotation;
    std::mutex mClockMutex;  // mFirstTimestamp and mTranslation
};

} // namespace SyntheticTracker
