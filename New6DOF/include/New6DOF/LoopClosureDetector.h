// New6DOF::LoopClosureDetector: the background task that relates the map
// component being built to an older one of the same map. Setup (tracking
// side) picks a recent keyframe of the current component that shares at
// least three feature tracks with its newest keyframe, clears the active
// windows of the older components and takes their inactive keyframes with
// descriptors as candidates, with their poses and descriptors as they are
// then. runAsync (mapper thread) tries the candidates in a random order:
// descriptors matched camera by camera, an essential matrix by RANSAC, the
// motion decided by a cheirality vote. finish hands the first relation found
// to the map.
#pragma once

#include "AR/CV/EssentialMatrix.h"
#include "New6DOF/BackgroundMapperTask.h"
#include "New6DOF/ExportMap.h"
#include "New6DOF/Map.h"


#include <memory>
#include <random>
#include <vector>

namespace New6DOF {

class LoopClosureDetector : public BackgroundMapperTask {
public:
    // One side of a registration as setup takes it: what runAsync may read
    // while the tracker goes on changing the keyframe.
    struct KeyframeView {
        std::weak_ptr<Keyframe> keyframe;
        OptimizablePose pose;
        ExtractedFeat extractedFeat; // the descriptor pointers, shared
    };
    struct Candidate {
        int32_t componentId = -1;
        KeyframeView view;
    };

    LoopClosureDetector(const New6DOFParams& params, const Cameras& calibration, ExportMap& mapExport);

    bool setup(Map& map);
    void runAsync() override;
    void finish() override;
    int estimateNumFrames() const override { return 1; }

    // The inactive keyframe sharing the most (at least 3) tracks with the
    // newest keyframe; the earliest on ties.
    std::weak_ptr<Keyframe> findRecentReloKF() const;
    void selectOldReloCandidates();
    bool registerKF(const KeyframeView& oldKF, int32_t componentId, const KeyframeView& recentKF,
                    RegisteredComponents& result) const;
    // The camera motion from view 1 (old) to view 2 (recent), in the rig's
    // reference frame; false without an essential matrix or a motion decided
    // from it.
    bool registerDescriptors(const KeyframeView& oldKF, const KeyframeView& recentKF,
                             OptimizablePose& relativePose) const;
    // The motion the RANSAC inliers decide by their cheirality vote; where the
    // vote is undecided, the rotation under which their rays agree, without
    // translation; false when neither rotation does for 0.7 of them.
    static bool decideMotion(AR::CV::RobustEightPoint& estimator, const AR::CV::EssentialCorrespondence* correspondences,
                             uint32_t count, OptimizablePose& motion);

    const New6DOFParams& params;
    const Cameras& calibration;
    ExportMap& mapExport;
    MapComponentPtr currentComponent;
    Map* map = nullptr;
    KeyframeView recentKF;
    std::vector<Candidate> candidates;
    std::mt19937 randomEngine; // seeded 5489 once
    RegisteredComponents registeredKF;
};

} // namespace New6DOF
