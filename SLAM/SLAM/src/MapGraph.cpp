/*
 * Ranks a keyframe's neighbours by edge weight, which is an overlap score in ICP mode and a count
 * of common map points otherwise. getNeighbors() and getConnectivityMap() first call update(),
 * which empties the cache when the source map's revision has changed. ICP mode then builds and
 * sorts the lists of all keyframes at once, while the other mode builds just the list asked for.
 * The lists are views into one edge vector, so vector and views are emptied together, and no edge
 * may be appended while views are in use.
 */
#include "SLAM/MapGraph.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace SLAM {

namespace {

// Heaviest first, ties by ascending id: the order of one keyframe's list.
bool heavierFirst(const MapGraph::Edge& a, const MapGraph::Edge& b) {
    if (a.weight != b.weight)
        return a.weight > b.weight;
    // std::sort is not stable, so without the id the order of equal weights, and with it the
    // neighbours cut off by a limit, could differ between builds.
    return a.toKfId < b.toKfId;
}

// Puts the edges of one keyframe next to each other, which setupGraph() needs to cut the vector
// into runs.
bool byKeyframeThenHeavierFirst(const MapGraph::Edge& a, const MapGraph::Edge& b) {
    if (a.fromKfId != b.fromKfId)
        return a.fromKfId < b.fromKfId;
    return heavierFirst(a, b);
}

// reference x ratio truncated toward zero; only used with a positive ratio, and
// held within int32 so that a huge ratio cannot overflow the conversion.
int32_t ratioThreshold(int32_t reference, float ratio) {
    // Written as a negation so that NaN ends here too. For the normal path, 7 at ratio 0.5 gives
    // 3.5 and so 3.
    if (!(ratio > 0.f))
        return 0;
    const float product = float(reference) * ratio;
    if (product >= 2147483520.f) // the largest float below 2^31
        return INT32_MAX;
    if (product <= -2147483648.f)
        return INT32_MIN;
    return static_cast<int32_t>(product);
}

uint16_t uniqueIdOf(const SourceKeyframe& keyframe) {
    return keyframe.getId().getUniqueId().get();
}

// Every unordered pair of keyframes once, each keyframe with itself, in the
// set's slot order; an edge each way (one for a keyframe with itself).
template <typename KEYFRAMES, typename WEIGHT>
void appendPairEdges(const KEYFRAMES& keyframes, AR::Common::Vector<MapGraph::Edge>& edges, bool positiveOnly,
                     WEIGHT weightOf) {
    for (auto a = keyframes.begin(); a != keyframes.end(); ++a)
        for (auto b = a; b != keyframes.end(); ++b) {
            const uint16_t idA = uniqueIdOf(**a);
            const uint16_t idB = uniqueIdOf(**b);
            // Computed once and stored for both directions, so the weight must not depend on which
            // keyframe comes first. Three keyframes give six weights and, if none is dropped, nine
            // edges.
            const int weight = weightOf(**a, **b);
            if (positiveOnly && weight <= 0)
                continue;
            edges.push_back(MapGraph::Edge{idA, idB, weight});
            if (idB != idA)
                edges.push_back(MapGraph::Edge{idB, idA, weight});
        }
}

} // namespace

MapGraph::MapGraph(SourceMap& sourceMap, Config_Vesk& config)
    : mSourceMap(sourceMap), mTrackerConfig(config.SLAM.Tracker), mLastMapRevision(0) {}

MapGraph::~MapGraph() = default;

bool MapGraph::isICPMode() const {
    const auto& icp = mTrackerConfig.MapTracker.ICPKeyframeTracker;
    return icp.enabled && icp.standaloneEnabled;
}

void MapGraph::emptyEdges() const {
    mEdges.clear();
    mEdgeLists.clear();
}

// The view returned points into the cache and lasts until an update sees a new map revision or,
// outside ICP mode, a request for another keyframe. Null means that there is no list for the id.
const AR::Common::ArrayView<MapGraph::Edge>* MapGraph::getNeighbors(MapVoter::KF_ID kfId) const {
    update(kfId);
    const auto entry = mEdgeLists.find(kfId);
    return entry != mEdgeLists.end() ? &entry->second : nullptr;
}

void MapGraph::update(MapVoter::KF_ID kfId) const {
    const bool icp = isICPMode();
    const uint32_t revision = mSourceMap.getMapRevision();
    if (revision != mLastMapRevision) {
        emptyEdges();
        if (icp) {
            mOverlapFinder.update(mSourceMap);
            appendICPEdges();
            setupGraph();
        }
        mLastMapRevision = revision;
    }
    if (!icp)
        updateSingleKeyframeWithMapPointObservations(kfId);
}

void MapGraph::appendICPEdges() const {
    appendPairEdges(mSourceMap.getKeyframeSet().getKeyframes(), mEdges, true,
                    [this](const SourceKeyframe& a, const SourceKeyframe& b) {
                        return mOverlapFinder.getOverlapScore(uniqueIdOf(b), uniqueIdOf(a));
                    });
}

void MapGraph::appendSharedPointEdges() const {
    appendPairEdges(mSourceMap.getKeyframeSet().getKeyframes(), mEdges, false,
                    [](const SourceKeyframe& a, const SourceKeyframe& b) { return a.countCommonMapPoints(b); });
}

void MapGraph::updateWithICPOverlap() const {
    appendICPEdges();
    setupGraph();
}

void MapGraph::updateWithMapPointObservations() const {
    appendSharedPointEdges();
    setupGraph();
}

void MapGraph::populateMapGraph() const {
    emptyEdges();
    updateWithMapPointObservations();
}

void MapGraph::updateSingleKeyframeWithMapPointObservations(MapVoter::KF_ID kfId) const {
    if (mEdgeLists.find(kfId) != mEdgeLists.end())
        return;
    emptyEdges(); // drops the list asked for before
    const SourceKeyframeSet& set = mSourceMap.getKeyframeSet();
    const SourceKeyframe::ConstPtr keyframe =
        set.getKeyframe(KeyframeId(KeyframeId::UniqueId(kfId), KeyframeId::INVALID_SLOT));
    if (!keyframe)
        return; // held for the rest of the build
    for (const SourceKeyframe::Ptr& other : set.getKeyframes())
        mEdges.push_back(Edge{kfId, uniqueIdOf(*other), keyframe->countCommonMapPoints(*other)});
    // These edges share one fromKfId, so the weight order is enough. The view is taken after the
    // last append, because growth could move the storage.
    std::sort(mEdges.begin(), mEdges.end(), heavierFirst);
    mEdgeLists.insert({kfId, AR::Common::ArrayView<Edge>(mEdges.data(), mEdges.size())});
}

void MapGraph::setupGraph() const {
    std::sort(mEdges.begin(), mEdges.end(), byKeyframeThenHeavierFirst);
    mEdgeLists.clear();
    Edge* const end = mEdges.end();
    for (Edge* run = mEdges.begin(); run != end;) {
        // With edges from keyframes 1, 1 and 2 the views cover [0, 2) and [2, 3).
        Edge* next = run;
        while (next != end && next->fromKfId == run->fromKfId)
            ++next;
        mEdgeLists.insert({run->fromKfId, AR::Common::ArrayView<Edge>(run, next)});
        run = next;
    }
}

void MapGraph::getConnectivityMap(MapVoter::KF_ID masterKfId, int32_t maxNumNeighbors, int32_t minWeight,
                                  float minWeightRatio, NeighborsList& out) const {
    out.clear();
    update(masterKfId);
    const auto entry = mEdgeLists.find(masterKfId);
    if (entry == mEdgeLists.end() || entry->second.empty())
        return;
    // No limit at all selects nothing; NaN counts as no ratio.
    if (maxNumNeighbors < 0 && minWeight <= 0 && !(minWeightRatio > 0.f))
        return;
    const AR::Common::ArrayView<Edge>& edges = entry->second;
    // The reference is the heaviest edge of the list, which may be the keyframe's edge to itself.
    // With weights 100 (itself), 80, 50 and 30 and ratio 0.5 the threshold is 50: 80 and 50 are
    // taken, and 30 ends the selection.
    const int32_t threshold = ratioThreshold(edges[0].weight, minWeightRatio);
    const Edge* self = nullptr;
    bool selecting = true;
    for (const Edge& edge : edges) {
        if (edge.toKfId == masterKfId && edge.fromKfId == masterKfId) {
            self = &edge;
            continue;
        }
        // Goes on instead of leaving the loop, since the keyframe's own edge may still follow.
        if (!selecting)
            continue;
        if ((maxNumNeighbors >= 0 && out.size() >= uint32_t(maxNumNeighbors)) ||
            (minWeight > 0 && edge.weight < minWeight) || (minWeightRatio > 0.f && edge.weight < threshold)) {
            selecting = false; // lists are heaviest first: the rest is lighter still
            continue;
        }
        out.push_back({edge.toKfId, edge.weight});
    }
    if (!self) {
        AR_LOG_ERROR("MapGraph::getConnectivityMap: masterKFedge not found in getNeighbors(masterKfId)");
        AR_ASSERT(0);
        return;
    }
    // The keyframe itself comes last and does not count toward maxNumNeighbors, so a limit of 3
    // can give four entries.
    out.push_back({masterKfId, self->weight});
}

void MapGraph::clear() {
    emptyEdges();
    mLastMapRevision = 0;
}

} // namespace SLAM
