// New6DOF keypoint detection: per camera image, corners of one of three
// detectors (kpDetector 0 the vision library's Harris, 1 the own Harris with
// a fixed threshold of 100, 3 the library's adaptive Harris), thinned by the
// interest point filter so that they spread over the image and keep clear of
// the map features already visible (the old points). The library detectors
// steer their threshold toward adaptiveTarget corners from frame to frame.
// One detector per camera, used by one job at a time.
#pragma once

#include "New6DOF/AllKeypoints.h"
#include "New6DOF/ImageData.h"
#include "New6DOF/InterestPointFilterWrapper.h"
#include "New6DOF/New6DOFParams.h"
#include "New6DOF/TrackerCoreDebugInfo.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/CV/HarrisCorner.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <memory>
#include <vector>

namespace NewRelocator {
class NewRelocatorParams;
}

namespace New6DOF {

class KeypointDetector;
using KeypointDetectorPtr = std::shared_ptr<KeypointDetector>;

class KeypointDetector {
public:
    KeypointDetector(const New6DOFParams& params, int margin);
    virtual ~KeypointDetector() = default;

    // 0, 1 or 3 as above; any other code is reported and gives none.
    static KeypointDetectorPtr makeKeypointDetector(const New6DOFParams& params,
                                                    const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                                                    TarqSession& session, int margin);

    // Detects, filters against the old points and fills keypoints; draws into
    // debugImage when given. Without a filter (an unusable mask shift) the
    // camera gets no keypoints.
    void detectKeypoints(const AR::CV::CamImageId& camId, const FullImageData& imageData, const Points2& oldPoints,
                         AllKeypoints& keypoints, FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics);
    bool addNewPoint(const AR::Math::Vec2F& point, unsigned int score);
    // Keeps one observation per filtered keypoint, both lists sorted by x then y.
    void filterNRDetections(AllKeypoints& keypoints) const;
    bool hasFilter() const { return interestPointFilter != nullptr; }

protected:
    virtual void detectKeypoints_int(const AR::CV::CamImageId& camId, const FullImageData& imageData,
                                     FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics,
                                     std::vector<ObservationUPtr>& nrDetections) = 0;

    const New6DOFParams& params;
    int margin;
    std::unique_ptr<InterestPointFilterWrapper> interestPointFilter;
};

// The threshold steering of the library detectors.
class AdaptiveThreshold {
public:
    explicit AdaptiveThreshold(const New6DOFParams::Config_KeypointDetector& config);
    // One frame's corner count: up a step above the target, else down.
    void adapt(int count);

    const New6DOFParams::Config_KeypointDetector& keypointConfig;
    int currentThreshold;
    int lowestThreshold;
    int highestThreshold;
};

class RvsHarrisKeypointDetector : public KeypointDetector, public AdaptiveThreshold {
public:
    RvsHarrisKeypointDetector(const New6DOFParams& params, int margin)
        : KeypointDetector(params, margin), AdaptiveThreshold(params.KeypointDetector) {}

protected:
    void detectKeypoints_int(const AR::CV::CamImageId& camId, const FullImageData& imageData,
                             FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics,
                             std::vector<ObservationUPtr>& nrDetections) override;
};

class RvsAdaptiveHarrisKeypointDetector : public KeypointDetector, public AdaptiveThreshold {
public:
    RvsAdaptiveHarrisKeypointDetector(const New6DOFParams& params, int margin)
        : KeypointDetector(params, margin), AdaptiveThreshold(params.KeypointDetector) {}

    // The library's corners of a width x height image: those inside the
    // margin go to the filter, and their count steers the threshold.
    void takeCorners(const float* xy, uint32_t count, int width, int height, FrameDebugInfoPtr debugImage);

protected:
    void detectKeypoints_int(const AR::CV::CamImageId& camId, const FullImageData& imageData,
                             FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics,
                             std::vector<ObservationUPtr>& nrDetections) override;
};

class CvHarrisKeypointDetector : public KeypointDetector {
public:
    CvHarrisKeypointDetector(const New6DOFParams& params, int margin, int threshold)
        : KeypointDetector(params, margin) {
        harrisCorner.threshold = threshold;
    }

    AR::CV::HarrisCorner harrisCorner;

protected:
    void detectKeypoints_int(const AR::CV::CamImageId& camId, const FullImageData& imageData,
                             FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics,
                             std::vector<ObservationUPtr>& nrDetections) override;
};

// The pixel and its four direct neighbours, inside the image only.
void drawCross(AR::CV::Image<AR::CV::Pixel24>& image, const AR::Math::Vec2F& p, const AR::CV::Pixel24& colour);

} // namespace New6DOF
