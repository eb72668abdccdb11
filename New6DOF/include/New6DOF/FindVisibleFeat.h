// The map features predicted to be visible in a frame: one VisibleFeature per
// (map feature, camera) with its predicted pixel and, once predicted, its
// search radius; per-camera sets (VisibleFeatureSet), all cameras of a frame
// (VisibleFeatureSetAllCams) and, in NCC mode, the positions the keypoint
// detectors keep clear of (Masks).
//
// SimpleFindVisibleFeat projects every map feature of the component through
// the predicted pose into every camera, in 4 jobs over the keyframes (job j
// takes keyframes j, j + 4, ...) on the tracker's 4-worker pool, each job
// into its own sets, merged job by job on the calling thread. A map feature
// is anchored in one keyframe only, so no two jobs touch the same feature.
// Visible features and sets come from process-wide pools.
#pragma once

#include "New6DOF/MapComponent.h"
#include "New6DOF/MapFeature.h"
#include "New6DOF/TrackerCoreDebugInfo.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"
#include "AR/Common/WorkerPool.h"

#include <memory>
#include <vector>

namespace New6DOF {

struct VisibleFeature {
    VisibleFeature(const MapFeatureWeakPtr& feature, const V2& position, const AR::CV::CamImageId& cam,
                   float radius = -1.0f)
        : mapFeat(feature), pos(position), camIdx(cam), uncertainty(radius) {}

    // A pooled visible feature.
    static std::shared_ptr<VisibleFeature> make(const MapFeatureWeakPtr& feature, const V2& position,
                                                const AR::CV::CamImageId& cam, float radius = -1.0f);

    MapFeatureWeakPtr mapFeat;
    V2 pos;                    // predicted distorted pixel
    AR::CV::CamImageId camIdx; // the camera of the prediction
    float uncertainty;         // search radius in pixels; -1 until predicted
};

using VisibleFeaturePtr = std::shared_ptr<VisibleFeature>;
using VisibleFeatureVec = AR::Common::Vector<VisibleFeaturePtr>;

class VisibleFeatureSet {
public:
    virtual ~VisibleFeatureSet() = default;
    virtual void addFeature(const VisibleFeaturePtr& feature) = 0;
    // Appends the features strictly within their radius of p (a radius not
    // above 0 is reported; the feature is still tested).
    virtual void getNearbyFeat(const V2& p, VisibleFeatureVec& out) = 0;
    virtual size_t numVisibleFeat() const = 0;
    // Prediction, last valid observation and radius, into the camera's debug image.
    virtual void render(TrackerCoreDebugInfo& debugInfo, const AR::CV::CamImageId& cam) const = 0;
    virtual void clear() = 0;

    // A pooled SimpleVisibleFeatureSet, cleared when given back.
    static std::shared_ptr<VisibleFeatureSet> makeVisibleFeatureSet();

    VisibleFeatureVec features;
};

class SimpleVisibleFeatureSet : public VisibleFeatureSet {
public:
    void addFeature(const VisibleFeaturePtr& feature) override { features.push_back(feature); }
    void getNearbyFeat(const V2& p, VisibleFeatureVec& out) override;
    size_t numVisibleFeat() const override { return features.size(); }
    void render(TrackerCoreDebugInfo& debugInfo, const AR::CV::CamImageId& cam) const override;
    void clear() override { features.clear(); }
    void init() {}
};

class VisibleFeatureSetAllCams : public AR::Common::FlatMap<AR::CV::CamImageId, std::shared_ptr<VisibleFeatureSet>> {
public:
    // A set for every camera of the calibration; every set of the map emptied.
    void clear(const Cameras& calibration);
    size_t totalSize() const;
    // Visible features whose live map feature was first observed at or before time.
    size_t totalMapFeat(TimeStamp time) const;
};

using Masks = AR::Common::FlatMap<AR::CV::CamImageId, AR::Common::Vector<V2>>;
using PllForWorkerpool = AR::Common::WorkerPool4;

class FindVisibleFeat {
public:
    virtual ~FindVisibleFeat() = default;
    virtual void findVisibleMapPoints(const Prediction& prediction, MapComponent& component,
                                      VisibleFeatureSetAllCams& out, Masks& masks, TrackerCoreDebugInfo& debugInfo,
                                      TrackerCoreStatistics& stats, PllForWorkerpool& pool) = 0;

    // The finder the tracker core uses: all visible features, then a
    // selection that bounds the optimisation (FilteredFindVisibleFeat).
    static std::unique_ptr<FindVisibleFeat> makeFindVisibleFeat(const New6DOFParams& params,
                                                                const Cameras& calibration);
};

class SimpleFindVisibleFeat : public FindVisibleFeat {
public:
    static constexpr int NUM_JOBS = 4;

    SimpleFindVisibleFeat(const New6DOFParams& params, const Cameras& calibration)
        : params(params), calibration(calibration) {}

    // out must hold a set for every camera (VisibleFeatureSetAllCams::clear);
    // masks gets a list for every camera, filled in NCC mode.
    void findVisibleMapPoints(const Prediction& prediction, MapComponent& component, VisibleFeatureSetAllCams& out,
                              Masks& masks, TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats,
                              PllForWorkerpool& pool) override;
    void findVisibleMapPointsFromKF(const Keyframe& keyframe, const OptimizablePose& componentToRig,
                                    VisibleFeatureSetAllCams& jobSet, Masks& jobMasks) const;

private:
    const New6DOFParams& params;
    const Cameras& calibration;
    std::vector<KeyframePtr> keyframeList;
    VisibleFeatureSetAllCams jobSets[NUM_JOBS];
    Masks jobMasks[NUM_JOBS];
};

} // namespace New6DOF
