// The head-tracker front between the entry layer and the tracking back-end:
// its own settings (frame sub-sampling, IMU logging, tolerance of refused
// updates, cropping, test assertions), time-stamp validation of frames and IMU
// pairs, the gyroscope-then-accelerometer order, refusal of IMU pairs that are
// not finite, frame sub-sampling, cropped
// views of the images and calibration, and forwarding to the one back-end the
// factory made.
//
// Threads: cameraUpdate runs on the command thread, imuUpdate on remote
// callers' threads at the same time; they share only the back-end and the
// validator, which guard themselves. init runs before either.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/FlatMap.h"
#include "TrackerInterface/HeadTrackerInterface.h"
#include "TrackerInterface/ValidateTimestamps.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace AR {
namespace Common {
// "Size=<n>: (<name>,<name>)".
std::string to_string(const ArrayView<const CV::CamImageId>& camIds);
} // namespace Common
} // namespace AR

namespace TrackerInterface {

class HeadTracker {
public:
    struct Config_FrameSelectionTrackerInterface {
        int32_t subSampleFrameRate = 1;
        // A rate below 1 is taken as 1 (with a WARNING).
        bool init(const AR::Common::ConfigNode& config);
    };

    struct Config_CroppingConfig {
        struct Crop {
            int32_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
            bool operator==(const Crop& o) const {
                return cropL == o.cropL && cropR == o.cropR && cropT == o.cropT && cropB == o.cropB;
            }
            bool isZero() const { return cropL == 0 && cropR == 0 && cropT == 0 && cropB == 0; }
        };
        static constexpr int kMultipleLR = 16;

        bool cropCalibration = true;
        AR::Common::FlatMap<AR::CV::CamImageId, Crop> crops;

        bool init(const AR::Common::ConfigNode& config);
        bool anyNonZero() const;
    };

    struct DebugAssertions {
        std::string failureType;
        int32_t failureFrameNum = -1;
        bool init(const AR::Common::ConfigNode& config);
        void debugAssertions(int32_t frame) const;
    };

    HeadTracker() = default;
    virtual ~HeadTracker();
    HeadTracker(const HeadTracker&) = delete;
    HeadTracker& operator=(const HeadTracker&) = delete;

    bool init(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration, const CamIdView& camIds,
              SharedMemBlocks* sharedMem);
    // The same settings, with a back-end the caller made (no factory, no calibration crop).
    bool initWithBackEnd(const AR::Common::ConfigNode& config, std::unique_ptr<HeadTrackerInterface> backEnd);
    bool imuUpdate(const Measurement& gyro, const Measurement& accel, VIO::HRpose& pose);
    bool cameraUpdate(const VIO::CamImageMap& images, VIO::TrackingStatus& status);
    bool isSkipFrame() const;
    bool suspendTracking(VIO::TrackingStatus::TrackingQuality& quality);
    bool resumeTracking(VIO::TrackingStatus::TrackingQuality& quality);

    // Forwarded to the back-end; without one, the interface's refusals.
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const;
    bool removeAnchor(const AR::Common::UUID& id) const;
    std::vector<VIO::AnchorPoint> getAnchorData() const;
    bool saveMap(FileMap::FMapData& map);
    bool loadMap(const FileMap::FMapData& map);
    bool saveAnchor(const AR::Common::UUID& id, FileMap::FMapData& map);
    bool loadAnchor(const AR::Common::UUID& id, const FileMap::FMapData& map,
                    std::optional<AR::Math::SE3<float>> currentPose);
    bool getPointCloud(VIO::PointCloud& cloud) const;
    int32_t writeDebugData(VIO::DebugDataBuffer& buffer) const;

    bool hasBackEnd() const { return mTracker != nullptr; }
    HeadTrackerInterface* getBackEnd() const { return mTracker.get(); }
    // Latched by the first fatal time-stamp result; only a new front clears it.
    bool isTimestampFatal() const { return mValidateTimestamps.isFatal(); }

    std::optional<VIO::CalibrationResult> cropCalibration(const VIO::CalibrationResult& calibration) const;
    // False (with an ERROR line) when a crop does not fit its image.
    bool cropImages(const VIO::CamImageMap& images);
    const VIO::CamImageMap& getCroppedImages() const { return mCroppedImages; }

    const Config_FrameSelectionTrackerInterface& getFrameSelection() const { return mFrameSelection; }
    const Config_CroppingConfig& getCropping() const { return mCropping; }
    int32_t getLoggingFrequency() const { return mLoggingFrequency; }
    bool getContinuePastInputErrors() const { return mContinuePastInputErrors; }

private:
    bool initTimestampValidation(const AR::Common::ConfigNode& config);
    bool initSettings(const AR::Common::ConfigNode& config);
    bool isSuspended() const { return mTracker && mTracker->isTrackingSuspended(); }
    AR::CV::Image8& viewFor(const AR::CV::CamImageId& id);

    Config_FrameSelectionTrackerInterface mFrameSelection;
    Config_CroppingConfig mCropping;
    std::unique_ptr<HeadTrackerInterface> mTracker;
    ValidateTimestamps mValidateTimestamps;
    std::atomic<int32_t> mImuCounter{0};
    // A run of non-finite IMU pairs is reported once.
    std::atomic<bool> mNonFiniteImuReported{false};
    int32_t mFrameCounter = 0;
    static constexpr int32_t kDefaultLoggingFrequency = 1000;
    int32_t mLoggingFrequency = kDefaultLoggingFrequency;
    bool mContinuePastInputErrors = false;
    // Per camera one view into the caller's frame, and the map handed on.
    std::vector<std::pair<AR::CV::CamImageId, std::unique_ptr<AR::CV::Image8>>> mCroppedViews;
    VIO::CamImageMap mCroppedImages;
    // What a skipped frame reports: the status of the last frame the back-end tracked.
    VIO::TrackingStatus mLastStatus;
    DebugAssertions mDebugAssertions;
};

} // namespace TrackerInterface
