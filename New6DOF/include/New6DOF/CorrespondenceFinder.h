// New6DOF correspondence finding (descriptor mode): which of a frame's
// descriptors observes which visible map feature. A pair is accepted only
// when it is unambiguous both ways: the descriptor's best map feature beats
// its other candidates, and that feature's best descriptor is this one and
// beats the others. Then every map feature now observed by two cameras of
// the frame is checked against the epipolar geometry, and inconsistent
// observations are removed again. Tracking thread only.
#pragma once

#include "New6DOF/Descriptor.h"
#include "New6DOF/ExtractedFeat.h"
#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/Keyframe.h"
#include "New6DOF/PointObsConstraint.h"

#include <map>
#include <memory>
#include <utility>

namespace New6DOF {

class CorrespondenceFinder {
public:
    virtual ~CorrespondenceFinder() = default;
    virtual void findCorrespondencesToMap(Keyframe& keyframe, const Cameras& calibration,
                                          const VisibleFeatureSetAllCams& visible, ExtractedFeat& extractedFeat,
                                          TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats) = 0;
    virtual void findCorrespondencesToMapOneCam(const Cameras& calibration, VisibleFeatureSet& visible,
                                                ExtractedFeatOneFrame& features, FrameDebugInfoPtr debugImage,
                                                TrackerCoreStatistics& stats) = 0;

    static std::unique_ptr<CorrespondenceFinder> makeCorrespondenceFinder(const New6DOFParams& params);
};

class SimpleCorrespondenceFinder : public CorrespondenceFinder {
public:
    struct FeatureMatch {
        DescriptorPtr descriptor;
        MapFeatureWeakPtr mapFeat;
        SFType strength;
    };
    // Ordered by the key descriptor's address; equal keys keep their insertion order.
    using Candidates = std::multimap<DescriptorPtr, FeatureMatch>;

    explicit SimpleCorrespondenceFinder(const New6DOFParams& p) : params(p) {}

    void findCorrespondencesToMap(Keyframe& keyframe, const Cameras& calibration,
                                  const VisibleFeatureSetAllCams& visible, ExtractedFeat& extractedFeat,
                                  TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats) override;
    void findCorrespondencesToMapOneCam(const Cameras& calibration, VisibleFeatureSet& visible,
                                        ExtractedFeatOneFrame& features, FrameDebugInfoPtr debugImage,
                                        TrackerCoreStatistics& stats) override;
    // ASSIGNED with the best map feature, AMBIGUOUS, or UNASSIGNED without candidates.
    std::pair<AssignmentStatus, MapFeatureWeakPtr> isMatchUnambiguous(Candidates& list, const DescriptorPtr& key,
                                                                     const DescriptorPtr& expected) const;
    // The two observations agree with the rig geometry (reprojected mid-point
    // within FeatureMeasurement.epipolarErrorThreshPixels); a NaN error fails.
    bool epipolarCheck(const PointObsConstraint& obs1, const PointObsConstraint& obs2,
                       const AR::CV::FullCamera<float>& cam1, const AR::CV::FullCamera<float>& cam2) const;

    const New6DOFParams& params;
};

} // namespace New6DOF
