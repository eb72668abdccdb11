/*
 * Builds a graph of relative poses between primary keyframes and turns it into an optimization
 * problem. Entry i of poseGraph and entry i of transformCostPool describe the same edge, so the
 * two must grow together. buildGraph fills both from shared observation counts, addEdge appends
 * further pairs, and prepare gives them to the system with the chosen keyframes held fixed. After
 * solving, applyPoseUpdates carries the result to the secondaries; it relies on the keyframe order
 * that prepare saw.
 */
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cstdint>

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {

namespace {

using AR::Common::Logger;

// Strictly above: at level DEBUG itself these messages stay off.
bool aboveDebug() { return Logger::getInstance().getLevel() > Logger::DEBUG; }

const SourceKeyframe* byUniqueId(const SourceMap* map, uint16_t uid) {
    return map->getKeyframeSet().getKeyframe(KeyframeId(KeyframeId::UniqueId(uid)));
}

// Accepts null, so the result of a failed lookup can be passed straight in.
bool isPrimary(const SourceKeyframe* k) { return k && k->isFlagSet(KEYFRAME_PRIMARY_CAMERA); }

// The order of the ids matters: (1, 2) gives 65538 and (2, 1) gives 131073. Code that wants an
// undirected pair has to store both keys.
uint32_t pairKey(uint16_t a, uint16_t b) { return (uint32_t(a) << 16) | b; }

} // namespace

// Takes a spanning tree over the shared-observation edges first, then up to numAdditionalLinks
// extra edges per primary keyframe, and last records the current relative pose of each edge.
void PoseGraph::buildGraph(const SourceMap* map, size_t numAdditionalLinks) {
    mTiming.beginSection(true);
    poseGraph.clear();
    mAllEdges.clear();
    transformCostPool.clear();

    const MapGraph& graph = map->getMapGraph();
    // Starts at -1 so that a map without usable edges asks the spanning tree for 0 nodes.
    int largestFrom = -1;
    float largestWeight = -1.f;
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
        if (!isPrimary(k.get())) continue;
        const uint16_t uid = k->getId().getUniqueId().get();
        const AR::Common::ArrayView<MapGraph::Edge>* edges = graph.getNeighbors(uid);
        if (!edges) continue;
        for (const MapGraph::Edge& e : *edges) {
            // The observation-mode graph lists every keyframe, weight 0 included:
            // only shared observations make an edge.
            if (e.weight <= 0 || !(uid > e.toKfId) || !isPrimary(byUniqueId(map, e.toKfId))) continue;
            // Requiring uid > toKfId lists an undirected pair once, with the larger id as from.
            // That also makes largestFrom the largest id on either end of the edges.
            mAllEdges.push_back(Edge{uid, e.toKfId, float(e.weight)});
            largestFrom = std::max(largestFrom, int(uid));
            largestWeight = std::max(largestWeight, float(e.weight));
        }
    }

    mWeightScale = 1.0f;
    if (largestWeight > 0.f) {
        // Brings the weights into the range up to 1: counts of 40 and 100 become 0.4 and 1.
        mWeightScale = 1.0f / largestWeight;
        for (Edge& e : mAllEdges) e.weight *= mWeightScale;
    }
    // Strongest first; ties by ids so that a build is repeatable.
    std::sort(mAllEdges.begin(), mAllEdges.end(), [](const Edge& a, const Edge& b) {
        if (a.weight != b.weight) return a.weight > b.weight;
        if (a.from != b.from) return a.from < b.from;
        return a.to < b.to;
    });
    // Ids serve as node indices from 0, hence largestFrom + 1 nodes, gaps included.
    mSpanningTree.findMinimumSpanningTree(mAllEdges.begin(), int(mAllEdges.size()), largestFrom + 1);

    // A keyframe has fewer neighbours than the map has keyframes: more links per
    // keyframe than that can never be added, and a larger setting must not wrap
    // the 32-bit capacity.
    const size_t numKeyframes = map->getNumKeyframes();
    const size_t links = std::min(numAdditionalLinks, numKeyframes);
    // The 10 spare places are for addEdge, which refuses to grow the vector. A tree of 4 edges
    // with 5 keyframes and 2 links each gives 4 + 10 + 10 = 24.
    const size_t capacity = mSpanningTree.result.size() + numKeyframes * links + 10;
    poseGraph.adjustBlock(uint32_t(std::min<size_t>(capacity, UINT32_MAX)));
    for (const Edge* e : mSpanningTree.result) poseGraph.push_back(*e);

    if (numAdditionalLinks > 0) {
        // Holds both directions of each pair, since the walk below can meet an edge from either
        // end and must not add it twice.
        AR::Common::FlatSet<uint32_t> linked;
        for (const Edge& e : poseGraph) {
            linked.insert(pairKey(e.from, e.to));
            linked.insert(pairKey(e.to, e.from));
        }
        for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
            if (!isPrimary(k.get())) continue;
            const uint16_t uid = k->getId().getUniqueId().get();
            const AR::Common::ArrayView<MapGraph::Edge>* edges = graph.getNeighbors(uid);
            if (!edges) continue;
            size_t added = 0;
            for (const MapGraph::Edge& e : *edges) {
                // The limit counts links added during this keyframe's own turn. With a limit of 1,
                // A may link to B, and B may still add a link to C in its turn.
                if (added >= numAdditionalLinks) break;
                if (e.weight <= 0 || e.toKfId == uid || !isPrimary(byUniqueId(map, e.toKfId)) ||
                    linked.count(pairKey(uid, e.toKfId)))
                    continue;
                // Unlike in the tree edges, from can be the smaller id here. The weight uses the
                // same scale as the tree's.
                poseGraph.push_back(Edge{uid, e.toKfId, mWeightScale * float(e.weight)});
                linked.insert(pairKey(uid, e.toKfId));
                linked.insert(pairKey(e.toKfId, uid));
                ++added;
            }
        }
    }

    transformCostPool.adjustBlock(poseGraph.size() + 10);
    for (const Edge& e : poseGraph) {
        ADCosts::PoseGraph_Transform record;
        const SourceKeyframe* from = byUniqueId(map, e.from);
        const SourceKeyframe* to = byUniqueId(map, e.to);
        // Leads from the camera frame of to into that of from, as measured before optimization;
        // this is the relation the edge tries to keep. Neither lookup can fail, because edges were
        // made only between keyframes found in this map.
        record.mTransform = from->getPose() * to->getInversePose();
        transformCostPool.push_back(record);
        if (aboveDebug())
            AR_LOG_INFO("PAIR before: %d , %d relTrans %f,%f,%f", int(e.from), int(e.to),
                        double(record.mTransform.translation()[0]), double(record.mTransform.translation()[1]),
                        double(record.mTransform.translation()[2]));
    }
    mTiming.endSection();
    if (aboveDebug())
        AR_LOG_INFO("MapOptimizer::PoseGraph::buildGraph(): Built a pose graph with %zu edges (in %.1fms)",
                    size_t(poseGraph.size()), double(mTiming.getDurationMilliseconds(false)));
}

// Adds an edge with the full scaled weight of 1, measured from the poses as they stand at the
// call. Returns false for a null keyframe or a full vector.
bool PoseGraph::addEdge(const SourceKeyframe* from, const SourceKeyframe* to) {
    AR_ASSERT(transformCostPool.size() == poseGraph.size());
    // Both capacities are checked before either push, so a refusal leaves the two vectors equally
    // long.
    if (!from || !to || poseGraph.size() >= poseGraph.capacity() ||
        transformCostPool.size() >= transformCostPool.capacity())
        return false;
    poseGraph.push_back(Edge{from->getId().getUniqueId().get(), to->getId().getUniqueId().get(), 1.0f});
    ADCosts::PoseGraph_Transform record;
    record.mTransform = from->getPose() * to->getInversePose();
    transformCostPool.push_back(record);
    return true;
}

// On false the system is only partly filled and must not be solved; revisions raised up to that
// point stay raised.
bool PoseGraph::prepare(SourceMap* map, const KeyframeIdVector& constantKeyframes) {
    if (transformCostPool.size() != poseGraph.size()) AR_REPORT("transformCostPool.size()==poseGraph.size()");
    mSystem.clear();
    oldPoses.clear();
    // Saved in the set's iteration order and later read by index, so keyframes must not come or go
    // before applyPoseUpdates.
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) oldPoses.push_back(k->getPose());

    SourceKeyframeSet& set = map->getKeyframeSet();
    const size_t n = std::min(poseGraph.size(), transformCostPool.size());
    for (size_t i = 0; i < n; ++i) {
        const Edge& e = poseGraph[i];
        SourceKeyframe* from = set.getKeyframe(KeyframeId(KeyframeId::UniqueId(e.from)));
        SourceKeyframe* to = set.getKeyframe(KeyframeId(KeyframeId::UniqueId(e.to)));
        if (!from || !to) {
            AR_LOG_ERROR("MapOptimizer::PoseGraph::prepare(): Cannot find keyframe");
            return false;
        }
        ++to->revision;
        ++from->revision;
        // The pose of to goes first, matching mTransform, which starts in that keyframe's frame.
        mSystem.addAD<12>(transformCostPool[i], to->pose, from->pose);
    }
    for (const KeyframeId& id : constantKeyframes) {
        SourceKeyframe* k = set.getKeyframe(KeyframeId(id.getUniqueId()));
        if (!k) {
            AR_LOG_ERROR("MapOptimizer::PoseGraph::prepare(): Cannot find constant keyframe with id %d",
                         int(id.getUniqueId().get()));
            return false;
        }
        ++k->revision;
        // Edges constrain relative poses only, so without a fixed keyframe the whole graph could
        // shift or turn at no cost.
        mSystem.setConstant(k->pose);
    }
    return true;
}

void PoseGraph::applyPoseUpdates(SourceMap* map, bool logPoses) {
    if (map->getNumKeyframes() != oldPoses.size()) AR_REPORT("allKeyframes.size() == oldPoses.size()");
    size_t i = 0;
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
        const KeyframeId* primaryId = map->getKeyframeForPrimaryCamera(k->getId());
        // In the table of secondary keyframes: follows its primary.
        const bool secondary = primaryId && primaryId->getUniqueId() != k->getId().getUniqueId();
        if (!secondary) {
            // The solver wrote the pose field directly; passing the pose through its setter makes
            // the change take the normal route.
            k->setPose(k->getPose());
            ++k->revision;
        } else {
            const SourceKeyframe* primary = map->getKeyframeSet().getKeyframe(*primaryId);
            // The solver has already written the primary's pose, so it does not matter which of
            // the two the loop reaches first. With no primary found, the secondary keeps its old
            // pose.
            if (primary && !k->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) {
                k->setPose(k->getCamera()->getCamReferenceToLocal() * primary->getPose());
                ++k->revision;
            }
        }
        if (logPoses && aboveDebug() && i < oldPoses.size())
            AR_LOG_INFO("KEYFRAME %d: old-pose: %.4f %.4f %.4f  new-pose: %.4f %.4f %.4f",
                        int(k->getId().getUniqueId().get()), double(oldPoses[i].translation()[0]),
                        double(oldPoses[i].translation()[1]), double(oldPoses[i].translation()[2]),
                        double(k->getPose().translation()[0]), double(k->getPose().translation()[1]),
                        double(k->getPose().translation()[2]));
        // Advances for skipped keyframes too, to stay aligned with oldPoses.
        ++i;
    }
}

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
