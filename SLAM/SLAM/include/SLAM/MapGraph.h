// SLAM::MapGraph: the covisibility graph of one source map's keyframes, a
// cache built lazily on queries and dropped when the map's revision changes.
//
// An edge's weight is, in ICP mode (both ICP keyframe-tracker switches of the
// configuration on), the keyframes' ICP overlap score: the whole graph is
// built at once and only positive scores get edges. Otherwise (observation
// mode) it is the number of map points both observe as inliers, and the graph
// holds one keyframe's list at a time, with an edge to every keyframe of the
// map, weight 0 included.
//
// No lock, and the const queries rebuild the cache: no two calls may overlap.
// Every caller is mapper code under exclusive access to the source map. A
// view from getNeighbors dies at the next call that changes the edges: in
// observation mode any query for another keyframe, in both modes a query after
// the map's revision changed.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/KeyframeOverlapFinder.h"
#include "SLAM/MapVoter.h"

#include "AR/Common/ArrayView.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <utility>

namespace SLAM {

class SourceMap;

class MapGraph {
public:
    struct Edge {
        uint16_t fromKfId; // whose list holds the edge
        uint16_t toKfId;   // fromKfId itself for the keyframe's self-edge
        int32_t weight;
    };
    // (keyframe unique id, weight)
    using NeighborsList = AR::Common::Vector<std::pair<unsigned short, int>>;

    MapGraph(SourceMap& sourceMap, Config_Vesk& config);
    ~MapGraph();
    MapGraph(const MapGraph&) = delete;
    MapGraph& operator=(const MapGraph&) = delete;

    // The keyframe's edges, heaviest first (ties by ascending id), or null
    // when it has none.
    const AR::Common::ArrayView<Edge>* getNeighbors(MapVoter::KF_ID kfId) const;

    // The strongest neighbours of the keyframe, heaviest first, cut at the
    // first edge that breaks a limit (maxNumNeighbors >= 0: the count;
    // minWeight > 0: the weight; minWeightRatio > 0: the weight against the
    // keyframe's own), then the keyframe itself with its own weight. Empty
    // when the keyframe has no edges or no limit is given.
    void getConnectivityMap(MapVoter::KF_ID masterKfId, int32_t maxNumNeighbors, int32_t minWeight,
                            float minWeightRatio, NeighborsList& out) const;

    void update(MapVoter::KF_ID kfId) const;
    void updateWithICPOverlap() const;
    void updateSingleKeyframeWithMapPointObservations(MapVoter::KF_ID kfId) const;
    void setupGraph() const;
    void updateWithMapPointObservations() const;
    void populateMapGraph() const;
    void clear();

private:
    bool isICPMode() const;
    void appendICPEdges() const;
    void appendSharedPointEdges() const;
    void emptyEdges() const;

    SourceMap& mSourceMap;
    // The ICP keyframe-tracker switches are read at every update.
    const Config_SLAM::Config_Tracker& mTrackerConfig;
    mutable KeyframeOverlapFinder mOverlapFinder;
    mutable AR::Common::Vector<Edge> mEdges;
    mutable AR::Common::FlatMap<uint16_t, AR::Common::ArrayView<Edge>> mEdgeLists;
    mutable uint32_t mLastMapRevision;
};

} // namespace SLAM
