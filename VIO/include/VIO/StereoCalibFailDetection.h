// Watches the stereo match rate and decides that the stereo calibration has
// gone bad when the rate stays low at several distinct places whose left and
// right images look alike (so the fault is not occlusion or a near scene) and
// which do not look like a place that has failed before. A good rate clears
// the verdict and forgets the places. One tracker thread, no lock.
#pragma once

#include "VIO/SensorFusionParameters.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/VIOTypes.h"

#include <cstdint>

namespace VIO {

using StereoCalibFailDetectConfig = SensorFusionParameters::StereoConfig::StereoCalibFailDetectConfig;

class StereoImageStats {
public:
    // The L2-normalised 16-bin intensity histogram of an image's centre
    // region, every 8th pixel, intensities scaled so that the mean maps to 100.
    class ImageStats {
    public:
        static constexpr int NUM_BINS = 16;

        ImageStats() = default;
        ImageStats(const AR::CV::Image8& image, const StereoCalibFailDetectConfig& config);

        // dot > similarityThreshold; false when either histogram is not finite.
        static bool imagesAreSimilar(const ImageStats& a, const ImageStats& b, const StereoCalibFailDetectConfig& c);
        float dot(const ImageStats& o) const;

        float hist[NUM_BINS] = {};
    };

    StereoImageStats() = default;
    // One histogram per available pyramid (level 0), left first.
    StereoImageStats(const ImgPyramids& pyramids, const StereoCalibFailDetectConfig& config);

    bool stereoPairIsSimilar(const StereoCalibFailDetectConfig& config) const;
    // Every image of a alike to the same image of b; true when a is empty.
    static bool stereoImagesAreSimilar(const StereoImageStats& a, const StereoImageStats& b,
                                       const StereoCalibFailDetectConfig& config);

    AR::Common::SmallVector<ImageStats, 2> stats;
};

struct StereoFailureDetection {
    SE3Pose pose;
    StereoImageStats stats;
};

class StereoCalibFailDetection {
public:
    static constexpr int MAX_FAILURES = 10;

    enum EVENT { EVENT_NONE = 0, EVENT_OUTSTATE_UPDATE = 1 };

    struct DebugLog {
        int32_t numLowPoseQuality = 0;
        int32_t numSuccess = 0;
        int32_t numIndeterminate = 0;
        int32_t numFailNearExistingFail = 0;
        int32_t numSimilarAppearanceToExistingFail = 0;
        int32_t numDissimilarStereoAppearance = 0;
        int32_t maxFailuresSize = 0;
        int32_t numTimesNotifyFail = 0;
        ~DebugLog();
    };

    // Binds the detector to its configuration section (not owned).
    void setConfig(const StereoCalibFailDetectConfig* config);

    void notifyMatchRate(int numAttempts, int numMatches, float poseScore, const ImgPyramids& pyramids,
                         const SE3Pose& pose, EVENT event, const AR::CV::FullStereoCameraCalibration<float>& cameras);
    bool calibrationStatus() const { return mCalibrationFailed; }

    bool hasNearbyFailure(const SE3Pose& pose) const;
    bool nearbySceneIsSimilar(const StereoImageStats& stats, const StereoCalibFailDetectConfig& config) const;

    // Tuning aid: logs the averages and histogram agreements against a sample 200 frames back.
    void calibrateThresholds(const ImgPyramids& pyramids, const SE3Pose& pose, EVENT event,
                             const AR::CV::FullStereoCameraCalibration<float>& cameras);

    int numFailures() const { return int(mFailures.size()); }
    float averageMatches() const { return mAvgMatches; }
    float averageAttempts() const { return mAvgAttempts; }
    const DebugLog& debugLog() const { return mDebugLog; }

private:
    int failuresRequired() const;

    bool mCalibrationFailed = false;
    AR::Common::SmallVector<StereoFailureDetection, MAX_FAILURES> mFailures;
    const StereoCalibFailDetectConfig* mConfig = nullptr;
    float mAvgMatches = 0.0f;
    float mAvgAttempts = 0.0f;
    AR::Common::Vector<StereoFailureDetection> mCalibrationSamples;
    DebugLog mDebugLog;
};

} // namespace VIO
