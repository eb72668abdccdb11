// New6DOF::PatchNormalEstimator: the patch normals of NCC descriptors,
// estimated on the mapper thread. For every map feature of the older
// keyframes with NormalEstimation.numNewObs new observations, random
// candidate normals that face all observing cameras are scored by the mean
// NCC of the reference patch warped into a spread-out subset of the
// observing keyframes (chosen by clustering the camera positions); the best
// one above 50 becomes the normal (or, with NormalEstimation.average, the
// mean viewing direction).
//
// The mapper thread reads only what setup copied on the tracking side: the
// features' positions and descriptors' pixels and normals, the keyframes'
// poses, the observations and the level-0 images used. finish (tracking
// thread) writes normal and normalTime into the NCC descriptors of features
// that still exist; outside NCC mode nothing is queued.
#pragma once

#include "New6DOF/BackgroundMapperTask.h"
#include "New6DOF/MapComponent.h"
#include "New6DOF/MapFeature.h"

#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace New6DOF {

class PatchNormalEstimator : public BackgroundMapperTask {
public:
    struct Location {
        float x = 0, y = 0, z = 0;
        Location() = default;
        Location(float a, float b, float c) : x(a), y(b), z(c) {}
        Location operator+(const Location& o) const { return Location(x + o.x, y + o.y, z + o.z); }
        Location operator*(float s) const { return Location(x * s, y * s, z * s); }
    };

    // One observing view of a feature, with what scoring it needs.
    struct ObsKFLocation {
        Location direction; // unit, from the feature to the camera centre
        Location position;  // the camera centre
        PointObsConstraint observation;
        std::weak_ptr<Keyframe> keyframe;
        OptimizablePose keyframePose;                 // world to rig, at setup
        std::shared_ptr<const AR::CV::Image8> image; // level 0 of the observing camera, copied
    };

    struct PatchNormalInput {
        std::weak_ptr<MapFeature> feature;
        std::vector<std::pair<std::weak_ptr<ObservationsOneFrame>, std::weak_ptr<Keyframe>>> observations;
        V3 normal{0.0f, 0.0f, 0.0f};
        // The copies setup makes for the mapper thread.
        V3 point{0.0f, 0.0f, 0.0f};   // the feature's working position
        PointWithSqrtInfo reference;  // the descriptor's location
        V3 referenceNormal{0.0f, 0.0f, 0.0f};
        OptimizablePose referencePose;
        std::shared_ptr<const AR::CV::Image8> referenceImage;
        std::vector<ObsKFLocation> views;
    };

    PatchNormalEstimator(const New6DOFParams& params, const Cameras& calibration);

    bool setup(MapComponent& component);
    void runAsync() override;
    void finish() override;
    int estimateNumFrames() const override { return 1; }

    bool computeNormal(PatchNormalInput& input);
    bool refineNormalNCC(PatchNormalInput& input, std::vector<ObsKFLocation>& views);
    void findNormalCandidates(const V3& mean, const std::vector<ObsKFLocation>& views,
                              std::vector<V3>& newNormalCandidates);
    bool isInFront(const std::vector<ObsKFLocation>& views, const V3& normal) const;
    SFType evaluateNormal(const PatchNormalInput& input, const std::vector<ObsKFLocation>& views,
                          const V3& normal) const;
    bool selectLocationSubset(const std::vector<ObsKFLocation>& views, std::vector<ObsKFLocation>& subset) const;

    const New6DOFParams& params;
    const Cameras& calibration;
    std::mt19937 rng; // seed 5489, never reseeded
    std::vector<PatchNormalInput> inputs;
    TimeStamp estimationTime = -1;
};

void makeZero(PatchNormalEstimator::Location& l);
float euclidean(const PatchNormalEstimator::Location& a, const PatchNormalEstimator::Location& b);
float ssd(const PatchNormalEstimator::Location& a, const PatchNormalEstimator::Location& b);
bool operator==(const PatchNormalEstimator::Location& a, const PatchNormalEstimator::Location& b);
void normalize(PatchNormalEstimator::Location& l);

// The clustering reads a view's camera position.
struct LocGetter {
    const PatchNormalEstimator::Location& operator()(const PatchNormalEstimator::ObsKFLocation& v) const {
        return v.position;
    }
};

} // namespace New6DOF
