// New6DOF detection and extraction pipeline: for every camera of a frame,
// keypoints (one job per camera on a 2-worker pool at priority 190), then
// descriptors (one job per camera on the shared pool), then every
// descriptor's pixel turned into ideal coordinates with its square-root
// information (on the calling thread). A camera whose descriptor cannot be
// undistorted loses it; the others keep their order.
//
// Configurations that build no detector (kpDetector other than 0, 1, 3) or
// no interest point filter (maskShift 4) give their cameras no keypoints; the
// extractor reports it once, by key and value, and says so through usable().
#pragma once

#include "New6DOF/DescriptorExtractor.h"
#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/ImageData.h"
#include "New6DOF/Keyframe.h"
#include "New6DOF/KeypointDetector.h"

#include "AR/Common/FlatMap.h"

#include <memory>

namespace New6DOF {

class FullKeypointDetector {
public:
    FullKeypointDetector(const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                         const Cameras& calibration, TarqSession& session, int margin);

    // One job per camera pyramid of the frame; keypoints gets an entry per detector.
    void detectKeypointsSeparately(const FullImageData& fullImageData, const Masks& masks,
                                   AllKeypointsAllFrames& keypoints, TrackerCoreDebugInfo& debugInfo,
                                   TrackerCoreStatistics& statistics);
    // Every camera has a detector with a filter.
    bool usable() const { return mUsable; }

    AR::Common::FlatMap<AR::CV::CamImageId, KeypointDetectorPtr> keypointDetectors;
    const New6DOFParams& params;

private:
    bool mUsable = true;
};

class FeatureDetectorExtracter {
public:
    virtual ~FeatureDetectorExtracter() = default;

    static std::unique_ptr<FeatureDetectorExtracter> makeFeatureExtracter(
        const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
        const Cameras& calibration, TarqSession& session);

    // Detection, description and the conversion to ideal coordinates into
    // extractedFeat (expected empty) and the keyframe's keypoints.
    void extractDescriptors(const FullImageData& fullImageData, const KeyframePtr& keyframe, const Masks& masks,
                            const Cameras& calibration, const New6DOFParams& params, ExtractedFeat& extractedFeat,
                            TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& statistics);
    // False when some camera can get no keypoints (see the header comment).
    virtual bool usable() const = 0;

protected:
    virtual void extractDescriptors_int(const FullImageData& fullImageData, const KeyframePtr& keyframe,
                                        const Masks& masks, ExtractedFeat& extractedFeat,
                                        TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& statistics) = 0;
};

class FeatureExtractorImpl : public FeatureDetectorExtracter {
public:
    FeatureExtractorImpl(const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                         const Cameras& calibration, TarqSession& session);

    bool usable() const override { return keypointDetector->usable(); }
    void keypointsToDescriptors(const ImageData& imageData, const KeyframePtr& keyframe,
                                AllKeypointsAllFrames& keypoints, ExtractedFeat& extractedFeat,
                                TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& statistics);

    const New6DOFParams& params;
    std::shared_ptr<FullKeypointDetector> keypointDetector;
    AR::Common::FlatMap<AR::CV::CamImageId, std::unique_ptr<DescriptorExtractor>> descriptorExtractors;

protected:
    void extractDescriptors_int(const FullImageData& fullImageData, const KeyframePtr& keyframe, const Masks& masks,
                                ExtractedFeat& extractedFeat, TrackerCoreDebugInfo& debugInfo,
                                TrackerCoreStatistics& statistics) override;
};

// Undistorts location.pix with the pixel standard deviation
// FeatureMeasurement.localizationErrorStd into cam and the inverse square
// root of its covariance into sqrtInfo; false (location unchanged) when the
// camera cannot undistort there or the covariance has no inverse square root.
bool featureToIdeal(PointWithSqrtInfo& location, const AR::CV::Camera<float>& camera, const New6DOFParams& params);
// Converts every descriptor, dropping those that fail; the order is kept.
void allFeaturesToIdeal(ExtractedFeatOneFrame& features, const AR::CV::Camera<float>& camera,
                        const New6DOFParams& params);
// Every camera of the rig (an entry is made for a camera without one).
void allFeaturesToIdeal(ExtractedFeat& extractedFeat, const Cameras& calibration, const New6DOFParams& params);

} // namespace New6DOF
