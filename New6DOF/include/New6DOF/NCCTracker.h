// NCC-mode tracking of one camera's visible map features: each feature's
// reference patch is warped from its keyframe into the predicted appearance
// (one template per pyramid level, extracted on the shared pool), then
// searched coarse to fine with the batched 8x8 matcher (TrackingInputs):
// several items for large radii (2 x 2 tiles of 11 x 10), one circle or box
// otherwise, a radius-3 circle after a first success. Each feature ends with
// a TrackResult; the successes become observations of their map features.
// One tracker per camera, driven by one thread at a time.
#pragma once

#include "New6DOF/FeatureExtractor.h"
#include "New6DOF/FindVisibleFeat.h"
#include "New6DOF/ImageData.h"
#include "New6DOF/PatchWarp.h"

#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/CV/Image/RasterShape.h"
#include "AR/Common/Vector.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace New6DOF {

enum TrackResult : int32_t {
    SUCCESS = 0,
    AREA_TOO_LARGE = 1,
    CLIPPING = 2,
    NO_GOOD_MATCH = 3,
    HIGH_MEAN_RATIO = 4,
    HIGH_CONTRAST_RATIO = 5,
    LOW_PATCH_CONTRAST = 6,
    LOW_IMAGE_CONTRAST = 7,
    INVALID_METHOD = 8,
    INVALID_SEARCH_REGION = 9,
    KPE_ERROR = 10,
    AMBIGUOUS = 11,
    TOO_WEAK = 12,
    PATCH_EXTRACT_FAILED = 13,
    COMPUTE_WARP_FAILED = 14,
    BACKFACING_POINT = 15,
    NO_RESULTS = 16,
    NUM_TRACK_RESULTS = 17
};

// -1000 .. -1010 map to 0 .. 10; any other code is reported and KPE_ERROR.
TrackResult patchMatchResultToTrackResult(AR::CV::PatchMatch8x8::RESULT result);
// The enumerator's name; "ERROR!" (reported) for another value.
std::string trackResultToString(TrackResult result);

struct TrackableFeature {
    VisibleFeaturePtr visibleFeature;
    ExtractedPatches patches;
    AR::Math::Vec2F location; // full-resolution pixels of the current image
    TrackResult result = CLIPPING;
};

// Counters per result; destroyed, they log the non-zero ones at INFO.
struct TrackingStats {
    int32_t counts[NUM_TRACK_RESULTS] = {};
    ~TrackingStats();
};

class TrackingInputs {
public:
    using Patch = AR::CV::PatchMatch8x8::Patch;

    TrackingInputs(const New6DOFParams& params, TarqSession& session);

    void trackOnLevel(const FullImageData& frame, int level, const AR::CV::CamImageId& camera,
                      std::vector<TrackableFeature>& features, const DebugImagePtr& debug);

    bool setupOneFeature(const ImageData& imageData, int level, TrackableFeature& feature);
    // The four tile offsets around centre, pulled inside [5, size - 6].
    void setupOffsets(const AR::Math::Vec2I& size, const AR::Math::Vec2I& centre, AR::Math::Vec2I (&offsets)[4]) const;
    void doNCCTracking(const FullImageData& frame, int level, const AR::CV::CamImageId& camera);
    float computeMatchStrengthThresh(int level);
    void mergeResults(size_t first, size_t last, AR::CV::PatchMatch8x8::MatchSmallVector& merged) const;
    void evalResults(int level, const AR::CV::PatchMatch8x8::MatchSmallVector& merged, const ImageData& imageData,
                     TrackableFeature& feature, float threshold, const DebugImagePtr& debug) const;

    const New6DOFParams& parameters;
    std::shared_ptr<AR::CV::RasterCircle> circles[6];
    AR::CV::RasterBox box{11, 10};
    AR::CV::PatchMatch8x8 matcher;
    AR::CV::PatchMatch8x8::CONFIG config;
    AR::Common::Vector<Patch, AR::Common::VectorGrowConstant<16>, AR::Common::VectorAllocAligned<16>> templates;
    std::vector<AR::Math::Vec2I> points;
    std::vector<AR::CV::RasterShapePtr> shapes;
    std::vector<AR::CV::PatchMatch8x8::MatchSmallVector> matchLists;
    std::vector<TrackableFeature*> itemFeatures;
    std::vector<float> strongScores;
};

class NCCTracker {
public:
    virtual ~NCCTracker() = default;
    virtual void doNCCTracking(const FullImageData& frame, VisibleFeatureSet& visible,
                               const OptimizablePose& trackingPose, TrackerCoreDebugInfo& debugInfo,
                               TrackerCoreStatistics& stats) = 0;
    // The observations made from this frame's successes.
    virtual size_t assignMeasurementsToMapPoints(const KeyframePtr& keyframe, TrackerCoreStatistics& stats) = 0;

    static std::unique_ptr<NCCTracker> makeNCCTracker(const New6DOFParams& params, const Cameras& calibration,
                                                      const AR::CV::CamImageId& camId, TarqSession& session);
};

class NCCTrackerImpl : public NCCTracker {
public:
    NCCTrackerImpl(const New6DOFParams& params, const Cameras& calibration, const AR::CV::CamImageId& camId,
                   TarqSession& session);

    // trackingPose: the frame's rig to world.
    void doNCCTracking(const FullImageData& frame, VisibleFeatureSet& visible, const OptimizablePose& trackingPose,
                       TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats) override;
    size_t assignMeasurementsToMapPoints(const KeyframePtr& keyframe, TrackerCoreStatistics& stats) override;
    bool computeWarpMat(const VisibleFeaturePtr& visibleFeature, const OptimizablePose& trackingPose,
                        AR::Math::Matrix22F& current2keyframe) const;
    void extractPatches(TrackableFeature& feature, const OptimizablePose& trackingPose) const;

    const New6DOFParams& parameters;
    const Cameras& calibration;
    AR::CV::CamImageId camIdx;
    std::unique_ptr<TrackingInputs> trackingInputs;
    std::vector<TrackableFeature> allPatches;
    AR::Common::Vector<std::pair<int64_t, VisibleFeaturePtr>> allVisibleFeat;

private:
    void setupExtractPatches(const VisibleFeatureSet& visible);
};

} // namespace New6DOF
