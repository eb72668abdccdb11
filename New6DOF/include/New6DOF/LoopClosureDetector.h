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


#include <limits>
#include <memory>
#include <utility>
#include <random>
#include <vector>

namespace New6DOF {

class LoopClosureDetector : public BackgroundMapperTask {
public:
    // One side of a registration as setup takes it: what runAsync may read
    // while the tracker goes on changing the keyframe.
    struct KeyframeView {
        // A map feature the keyframe observes: where a camera saw it there
        // (ideal coordinates) and its position in the keyframe's rig frame.
        struct Point {
            AR::CV::CamImageId cam;
            V2 ideal;
            V3 inRig;
        };
        std::weak_ptr<Keyframe> keyframe;
        OptimizablePose pose;
        ExtractedFeat extractedFeat; // the descriptor pointers, shared
        std::vector<Point> points;

        // The rig-frame position of the feature a camera saw within radius
        // (ideal units) of the place; null when none did.
        const V3* pointAt(const AR::CV::CamImageId& cam, const V2& ideal, float radius) const;
    };
    // A point of one view with its 3-D position there, seen along a ray by
    // a camera of the other view.
    struct PointAndRay {
        V3 inRig;          // in the rig frame of the view that holds the depth
        V3 ray;            // the other view's viewing direction, camera frame
        size_t camera = 0; // the other view's camera, index into the rig
        bool pointInOld = true;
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
    // The mutual best pairs (i, j) of strength(i, j) within the limit, in i
    // order: j is i's first strongest and i is j's first strongest, and i's
    // strongest is distinct: below distinct times i's second strongest within
    // the limit (any, when there is none). Strengths over the limit are
    // skipped: they can neither win a pair that is kept nor displace a
    // stronger one.
    template <class Strength>
    static std::vector<std::pair<uint32_t, uint32_t>> mutualBestPairs(uint32_t n1, uint32_t n2, float limit,
                                                                      float distinct, const Strength& strength) {
        std::vector<int> best1(n1, -1), best2(n2, -1);
        std::vector<float> score2(n2, std::numeric_limits<float>::infinity());
        std::vector<char> isDistinct(n1, 0);
        for (uint32_t i = 0; i < n1; ++i) {
            float s1 = std::numeric_limits<float>::infinity(), second = s1;
            for (uint32_t j = 0; j < n2; ++j) {
                const float s = strength(i, j);
                if (!(s <= limit))
                    continue;
                if (s < s1) {
                    second = s1;
                    s1 = s;
                    best1[i] = int(j);
                } else if (s < second) {
                    second = s;
                }
                if (s < score2[j]) {
                    score2[j] = s;
                    best2[j] = int(i);
                }
            }
            isDistinct[i] = s1 < distinct * second ? 1 : 0;
        }
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (uint32_t i = 0; i < n1; ++i)
            if (best1[i] >= 0 && isDistinct[i] && best2[size_t(best1[i])] == int(i))
                pairs.emplace_back(i, uint32_t(best1[i]));
        return pairs;
    }
    // How much stronger than its runner-up a descriptor's best match must be,
    // as a ratio of descriptor distances. On a random texture without it more
    // than half of the mutual best pairs of two views of one place were
    // chance pairs, and the essential matrix's RANSAC, which needs more than
    // half as inliers, found none.
    static constexpr float kDistinctDistanceRatio = 0.8f;
    // The ratio on the strengths of a kind of descriptor: its square where
    // the strength is a squared distance.
    static float distinctStrengthRatio(const Descriptor& d);
    // The camera motion from view 1 (old) to view 2 (recent), in the rig's
    // reference frame; false without an essential matrix or a motion decided
    // from it.
    // With metric set the motion's translation is in metres: the 3-D points
    // the two keyframes hold at the inliers gave its length (metricTranslation).
    bool registerDescriptors(const KeyframeView& oldKF, const KeyframeView& recentKF, OptimizablePose& relativePose,
                             bool& metric) const;
    // The translation t of X_recent = R X_old + t (rig frames, metres) that
    // puts the points on their rays, with R given: linear least squares over
    // angular residuals, refitted on the pairs within 2.5 times the median
    // residual (at least 3 mrad). False with fewer than kMinMetricPairs pairs
    // kept, fewer than half kept, or a median residual over 10 mrad.
    static constexpr size_t kMinMetricPairs = 8;
    static bool metricTranslation(const std::vector<PointAndRay>& pairs, const AR::Math::SO3<float>& R,
                                  const Cameras& calibration, V3& t);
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
