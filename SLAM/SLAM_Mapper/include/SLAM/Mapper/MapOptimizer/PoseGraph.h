// SLAM::Mapper::MapOptimizer::PoseGraph: the pose graph of a loop closing.
// Over the primary keyframes of a source map it keeps a maximum-weight
// spanning forest of the covisibility graph (weights: shared observations,
// normalised to (0, 1]), optionally a few extra links per keyframe, and the
// loop edges the loop closer adds. Each edge keeps the relative pose of its
// two keyframes at the time it was added; the problem is one unweighted
// twelve-residual constraint per edge. After the solve, secondary keyframes
// follow their primary through the rig.
//
// The edge and record vectors are never reallocated after buildGraph (the
// System holds the records by address): buildGraph leaves room for exactly
// ten more edges, and addEdge refuses one beyond that.
//
// One thread (the loop closer's), with the map held exclusively.
#pragma once

#include "SLAM/Mapper/MapOptimizer/Base.h"
#include "SLAM/Mapper/MapOptimizer/CostFunctions.h"

#include "AR/Common/KruskalsAlgorithm.h"
#include "AR/Common/Vector.h"

#include <cstddef>
#include <cstdint>

namespace SLAM {

class SourceMap;
class SourceKeyframe;

namespace Mapper {
namespace MapOptimizer {

class PoseGraph : public Base {
public:
    struct Edge {
        uint16_t from;
        uint16_t to;
        float weight;
    };

    PoseGraph() = default;
    ~PoseGraph() override = default;

    void buildGraph(const SourceMap* map, size_t numAdditionalLinks);
    // A loop edge of weight 1; false (nothing changed) when there is no room.
    bool addEdge(const SourceKeyframe* from, const SourceKeyframe* to);
    // Fills the System; false at the first missing keyframe (the System is
    // then partly filled and must not be solved).
    bool prepare(SourceMap* map, const KeyframeIdVector& constantKeyframes);
    void applyPoseUpdates(SourceMap* map, bool logPoses);

    AR::Common::Vector<ADCosts::PoseGraph_Transform> transformCostPool;
    AR::Common::Vector<Edge> mAllEdges;
    AR::Common::KruskalsAlgorithm<Edge> mSpanningTree;
    AR::Common::Vector<Edge> poseGraph;
    AR::Common::Vector<AR::Math::SE3<float>> oldPoses;
    float mWeightScale = 1.0f;
};

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
