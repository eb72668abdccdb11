// The features the tracker follows in a frame: all visible features are
// found (SimpleFindVisibleFeat), then spread over an 8 x 6 grid per camera,
// ranked per cell by how well observed, reliable and recent their map feature
// is, and drawn cell by cell at random until the selected map features bring
// SWOptimization.maxTotalConstraints constraints (one per observing
// keyframe). A feature seen by two cameras is selected in both by one draw.
// The generators (MT19937, seed 5489) run on from frame to frame, so a fresh
// tracker fed the same frames selects the same features. Tracking thread.
#pragma once

#include "New6DOF/FindVisibleFeat.h"

#include "AR/Common/FlatMap.h"

#include <memory>
#include <random>
#include <vector>

namespace New6DOF {

// A uniform integer in [0, n): n = 1 draws nothing; otherwise the low w bits
// of each output (2^w the smallest power of two >= n) until below n.
uint32_t uniformDraw(std::mt19937& rng, uint32_t n);

struct VisFeatPair {
    VisibleFeaturePtr feature;
    float score;
    bool operator<(const VisFeatPair& other) const { return score < other.score; }
};

struct Bin {
    std::vector<VisFeatPair> visFeat; // ascending score once binned
};

class VisFeatFilter {
public:
    VisFeatFilter(const New6DOFParams& params, const V2& imageSize);

    Bin& getBin(const VisibleFeature& feature);
    // Removes every pair of the feature from its cell; the count drops by the
    // number removed.
    void removeFeat(const VisibleFeaturePtr& visFeat);
    void clear();

    const New6DOFParams& params;
    std::vector<std::vector<Bin>> bins; // [column][row]
    int numBinsX = 8;
    int numBinsY = 6;
    float scaleX, scaleY;
    int count = 0;
    std::mt19937 rng; // chooses cells
};

class SelectFeatToTrack {
public:
    virtual void selectFeat(const VisibleFeatureSetAllCams& all, VisibleFeatureSetAllCams& selected,
                            TimeStamp frameTime, TimeStamp mapTime) = 0;
    virtual ~SelectFeatToTrack() = default;

    static std::unique_ptr<SelectFeatToTrack> makeSelectFeatToTrack(const New6DOFParams& params,
                                                                    const Cameras& calibration);
};

class SelectFeatToTrackToControlOptimizationSize : public SelectFeatToTrack {
public:
    SelectFeatToTrackToControlOptimizationSize(const New6DOFParams& params, const Cameras& calibration);
    void selectFeat(const VisibleFeatureSetAllCams& all, VisibleFeatureSetAllCams& selected, TimeStamp frameTime,
                    TimeStamp mapTime) override;
    // min(n, 10)/10 + max(1 - o/t, 0) + 1 - min(age, 10)/10 (middle 0 for t = 0).
    static float score(const MapFeature& mapFeat, TimeStamp frameTime);

    const New6DOFParams& params;
    AR::Common::FlatMap<AR::CV::CamImageId, std::unique_ptr<VisFeatFilter>> filters;
    std::mt19937 rng; // chooses cameras
};

class FilteredFindVisibleFeat : public FindVisibleFeat {
public:
    FilteredFindVisibleFeat(const New6DOFParams& params, const Cameras& calibration);
    // out must hold an empty set for every camera.
    void findVisibleMapPoints(const Prediction& prediction, MapComponent& component, VisibleFeatureSetAllCams& out,
                              Masks& masks, TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& stats,
                              PllForWorkerpool& pool) override;

    SimpleFindVisibleFeat finder;
    std::unique_ptr<SelectFeatToTrack> selector;
    VisibleFeatureSetAllCams allVisible;
    const Cameras& calibration;
};

} // namespace New6DOF
