// New map points of a frame whose tracked map features fall short of the
// target: first stereo candidates (unassigned descriptors matched along the
// epipolar segment in another camera between depths 0.25 and 1000, then
// triangulated), then, while still short, single-camera candidates at a
// random depth in [0.5, 2] for descriptors with enough information. Runs on
// the candidate job beside the sliding-window optimisation; no lock.
#pragma once

#include "New6DOF/ExtractedFeat.h"
#include "New6DOF/NewMapPointCandidates.h"
#include "New6DOF/TrackerCoreDebugInfo.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/Common/SmallVector.h"

#include <memory>
#include <random>
#include <utility>

namespace New6DOF {

// A segment between two distinct points (reported otherwise).
class LineSegment {
public:
    LineSegment(const V2& start, const V2& end);
    // The distance of p from the closed segment.
    float distance(const V2& p) const;

private:
    V2 start, end;
};

class StereoMatchNewFeatures {
public:
    enum StereoMatchStatus {
        OUTSIDE_OVERLAP = 0,
        NO_FEATURES = 1,
        NO_STRONG_MATCHES = 2,
        TOP_ALREADY_ASSIGNED = 3,
        TRIG_FAILED = 4,
        AMBIGUOUS = 5,
        SUCCESS = 6,
        NUM_STATUSES = 7
    };
    using Segment = AR::Common::SmallVector<V2, 2>;

    StereoMatchNewFeatures(float threshold, const New6DOFParams& params, const Cameras& calibration)
        : matchThreshold(threshold), params(params), calibration(calibration) {}

    // The unassigned, unselected descriptors of the first camera against the
    // second's; true while stereo matching works (enough successes).
    bool stereoMatch(ExtractedFeatOneFrame& features1, const AR::CV::FullCamera<float>& camera1,
                     ExtractedFeatOneFrame& features2, const AR::CV::FullCamera<float>& camera2,
                     NewMapPointCandidates& candidates, TrackerCoreDebugInfo& debugInfo,
                     TrackerCoreStatistics& stats) const;
    StereoMatchStatus stereoMatchOneFeature(const DescriptorPtr& desc1, const AR::CV::FullCamera<float>& camera1,
                                            ExtractedFeatOneFrame& features2,
                                            const AR::CV::FullCamera<float>& camera2,
                                            NewMapPointCandidates& candidates, const DebugImagePtr& debug) const;
    // The segment of desc1's ray in camera 2 and the band half-width (ideal
    // units); false when no segment exists.
    bool setupEpipolarLine(const OptimizablePose& camera1ToCamera2, const AR::CV::FullCamera<float>& camera2,
                           const DescriptorPtr& pointDesc1, Segment& segment, SFType& idealEpipolarError) const;
    // Stereo.distanceToEpipolarLinePixels in ideal units at the segment's
    // middle; -1 on failure.
    SFType calculateIdealEpipolarError(const Segment& segment, const AR::CV::FullCamera<float>& camera) const;

    static const char* statisticName(StereoMatchStatus s);

    const float matchThreshold;
    const New6DOFParams& params;
    const Cameras& calibration;
};

class InitFeatures {
public:
    virtual ~InitFeatures() = default;
    virtual void makeNewFeatureCandidates(int tracked, ExtractedFeat& extractedFeat, NewMapPointCandidates& candidates,
                                          TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats) = 0;

    static std::unique_ptr<InitFeatures> makeFeatureInitializer(const New6DOFParams& params,
                                                                const Cameras& calibration);
};

class SimpleInitFeatures : public InitFeatures {
public:
    SimpleInitFeatures(const New6DOFParams& params, const Cameras& calibration);

    void makeNewFeatureCandidates(int tracked, ExtractedFeat& extractedFeat, NewMapPointCandidates& candidates,
                                  TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats) override;
    // A mono candidate for an unassigned, unselected descriptor whose
    // information reaches threshold, at the next random depth.
    void initMonoFeature(const DescriptorPtr& desc, const AR::CV::FullCamera<float>& camera, SFType threshold,
                         bool skipSeenByOthers, NewMapPointCandidates& candidates, TrackerCoreDebugInfo& debugInfo,
                         TrackerCoreStatistics& stats) const;

    const New6DOFParams& params;
    const Cameras& calibration;
    StereoMatchNewFeatures stereoMatcher;
    mutable std::mt19937 randomEngine; // seed 5489, never reseeded

private:
    void stereoMatchUnassignedFeat(int tracked, ExtractedFeat& extractedFeat, NewMapPointCandidates& candidates,
                                   TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats);
};

} // namespace New6DOF
