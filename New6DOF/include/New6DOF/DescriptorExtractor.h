// New6DOF descriptor extractors: the keypoints of one camera image become
// descriptors of one kind, appended to that camera's extracted features.
//  - NCCDescriptorExtractor (margin 8): pooled NCC descriptors, location and
//    keyframe only; every keypoint kept.
//  - OrientedVectorFeatureExtracterOneFrame (margin 12): orientation on the
//    blurred image, a 17 x 17 patch turned by it, 36 signed bytes from the
//    vision library.
//  - NewReloFeatureExtracterOneFrame (margin 12): wraps relocaliser
//    observations that carry a descriptor (this platform has no describer,
//    so only observations that come with one are used).
// Each call records the four "DescriptorExtract*" statistics. One extractor
// per camera, used by one job at a time.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/ExtractedFeat.h"
#include "New6DOF/KeypointDetector.h"
#include "New6DOF/New6DOFParams.h"
#include "New6DOF/TrackerCoreDebugInfo.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/CV/Image/FindOrientation.h"
#include "AR/CV/Image/Image.h"

#include <memory>
#include <vector>

namespace NewRelocator {
class NewRelocatorParams;
class FeatureDescriber;
} // namespace NewRelocator

namespace New6DOF {

class DescriptorExtractor {
public:
    explicit DescriptorExtractor(const New6DOFParams& p) : params(p) {}
    virtual ~DescriptorExtractor() = default;

    virtual void extractDescriptorsOneFrame(const AR::CV::Image8& image, const KeyframePtr& keyframe,
                                            const Points2& keypoints, std::vector<ObservationUPtr>& nrKeypoints,
                                            const AR::CV::FrameId& frameId, ExtractedFeatOneFrame& features,
                                            FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics) = 0;
    // The border, in pixels, the keypoints need.
    virtual int margin() const = 0;

    // NCC descriptors when ncc, else relocaliser descriptors when
    // Descriptor.useNewRelocatorDescriptor, else oriented vectors.
    static std::unique_ptr<DescriptorExtractor> makeDescriptorExtractor(
        const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams, bool ncc);

protected:
    const New6DOFParams& params;
};

class NCCDescriptorExtractor : public DescriptorExtractor {
public:
    using DescriptorExtractor::DescriptorExtractor;
    void extractDescriptorsOneFrame(const AR::CV::Image8& image, const KeyframePtr& keyframe, const Points2& keypoints,
                                    std::vector<ObservationUPtr>& nrKeypoints, const AR::CV::FrameId& frameId,
                                    ExtractedFeatOneFrame& features, FrameDebugInfoPtr debugImage,
                                    TrackerCoreStatistics& statistics) override;
    int margin() const override { return 8; }
};

// Counters of one call: successes, patch outside the image, no orientation,
// descriptor failed.
using ExtractionCounters = int[4];

class OrientedVectorFeatureExtracterOneFrame : public DescriptorExtractor {
public:
    using DescriptorExtractor::DescriptorExtractor;
    void extractDescriptorsOneFrame(const AR::CV::Image8& image, const KeyframePtr& keyframe, const Points2& keypoints,
                                    std::vector<ObservationUPtr>& nrKeypoints, const AR::CV::FrameId& frameId,
                                    ExtractedFeatOneFrame& features, FrameDebugInfoPtr debugImage,
                                    TrackerCoreStatistics& statistics) override;
    int margin() const override { return 12; }
    // Keypoints times scale, rounded to the nearest pixel (halves away from 0).
    void getFeaturesCam(const AR::CV::Image8& image, const KeyframePtr& keyframe, const Points2& keypoints,
                        float scale, const AR::CV::FrameId& frameId, ExtractedFeatOneFrame& features,
                        FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics);

    AR::CV::Image8 blurredImage;
    AR::CV::OrientedFeatureExtractor::RotationLUT rotationLUT;
};

class NewReloFeatureExtracterOneFrame : public DescriptorExtractor {
public:
    NewReloFeatureExtracterOneFrame(const New6DOFParams& params,
                                    std::shared_ptr<NewRelocator::NewRelocatorParams> nrParams);
    ~NewReloFeatureExtracterOneFrame() override;
    void extractDescriptorsOneFrame(const AR::CV::Image8& image, const KeyframePtr& keyframe, const Points2& keypoints,
                                    std::vector<ObservationUPtr>& nrKeypoints, const AR::CV::FrameId& frameId,
                                    ExtractedFeatOneFrame& features, FrameDebugInfoPtr debugImage,
                                    TrackerCoreStatistics& statistics) override;
    int margin() const override { return 12; }
    // Keypoints times scale, truncated; observations with an orientation.
    void getFeaturesFromAnyKeypoints(const AR::CV::Image8& image, const KeyframePtr& keyframe,
                                     const Points2& keypoints, float scale, const AR::CV::FrameId& frameId,
                                     ExtractedFeatOneFrame& features, ExtractionCounters& counters,
                                     FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics);
    // Wraps the observations that carry a descriptor (moved out of the list).
    void getFeaturesFromNRKeypoints(std::vector<ObservationUPtr>& observations, const AR::CV::Image8& image,
                                    const KeyframePtr& keyframe, const AR::CV::FrameId& frameId,
                                    ExtractedFeatOneFrame& features, ExtractionCounters& counters,
                                    FrameDebugInfoPtr debugImage, TrackerCoreStatistics& statistics);

    AR::CV::Image8 blurredImage;
    std::shared_ptr<NewRelocator::NewRelocatorParams> nrParams;
    // A describer of the relocaliser: none on this platform.
    std::unique_ptr<NewRelocator::FeatureDescriber> describer;
};

// The blurred copy of image in blurred, its buffer reused when it fits; false
// when there is none (no pixels, no buffer or the filter refused).
bool blurInto(const AR::CV::Image8& image, AR::CV::Image8& blurred);

} // namespace New6DOF
