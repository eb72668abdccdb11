// SLAM::SourceMapSlice: a chosen part of one source map: keyframe ids and
// map-point ids in the order they were added, and one bit per keyframe slot
// and per map-point slot marking what the lists hold (membership tests go
// through the bits). Bundle adjustment, the other synchronous tasks, the
// densifier, the loop closer and the map copier work on slices.
//
// SLAM::SourceMapSliceMaker fills a slice by one rule (the whole map, one
// component, every keyframe, given keyframes, the covisibility neighbourhood
// of a master keyframe, the keyframes that observe given points), then, unless
// told not to, adds the map points the chosen keyframes observe as inliers.
// Stereo groups are taken whole (primary first) by the neighbourhood rules.
//
// A slice is valid while its map is not changed; the ids resolve again by
// unique id afterwards. Threads: no lock. Resolving ids writes the sets'
// one-entry lookup caches, so two slice operations on one map must not run
// at once (the const ones included), and a maker serves one thread at a time.
// Lists and scratch keep their storage, so a warm maker allocates nothing.
#pragma once

#include "SLAM/MapGraph.h"
#include "SLAM/MapVoter.h"
#include "SLAM/Types.h"

#include "AR/Common/BitField.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstddef>
#include <cstdint>

namespace SLAM {

class SourceMap;
class SourceKeyframe;

class SourceMapSlice {
public:
    // Empties the lists and binds the slice to map; the bits are sized to the
    // map's slots (kept in size for a null map) and cleared.
    void reset(const SourceMap* map);
    // This slice's lists become the union of both, each id once, with slots
    // resolved again in this slice's map (the invalid slot for an id it no
    // longer holds); the bits follow the lists.
    void merge(const SourceMapSlice& other);

    const SourceMap* getMap() const { return mMap; }
    const KeyframeIdVector& getKeyframeIds() const { return mKeyframeIds; }
    const MapPointIdVector& getMapPointIds() const { return mMapPointIds; }
    const AR::Common::BitField& getKeyframeBits() const { return mKeyframeBits; }
    const AR::Common::BitField& getMapPointBits() const { return mMapPointBits; }
    bool hasKeyframeSlot(uint32_t slot) const { return slot < mKeyframeBits.size() && mKeyframeBits.isBitSet(slot); }
    bool hasMapPointSlot(uint32_t slot) const { return slot < mMapPointBits.size() && mMapPointBits.isBitSet(slot); }

    // Appends the id and marks its slot (the bits grow to reach it).
    void addKeyframe(const KeyframeId& id);
    void addMapPoint(const MapPointId& id);

private:
    friend class SourceMapSliceMaker;
    void rebuildBits();

    const SourceMap* mMap = nullptr;
    KeyframeIdVector mKeyframeIds;
    MapPointIdVector mMapPointIds;
    AR::Common::BitField mKeyframeBits;
    AR::Common::BitField mMapPointBits;
};

class SourceMapSliceMaker {
public:
    SourceMapSliceMaker() = default;

    // Every keyframe of the map in slot order, every map point they observe.
    void makeFull(const SourceMap* map, SourceMapSlice& slice);
    void makeFullComponent(const SourceMap* map, SourceMapSlice& slice, unsigned int component);
    // Primary keyframes and grouped secondaries in slot order; the points of
    // those up to the maxPrimaryKeyframes-th primary.
    void makeFromAll(const SourceMap* map, size_t maxPrimaryKeyframes, SourceMapSlice& slice) const;
    // The given keyframes in the given order; master becomes the most voted of
    // them (or, when still invalid, the first listed).
    void makeFromKeyframes(const SourceMap* map, const MapPointIdVector& points, SourceMapSlice& slice,
                           const AR::Common::Vector<unsigned short>& keyframeUniqueIds, unsigned short& master);
    // The master's group, its covisibility neighbours' groups (up to
    // maxInnerKeyframes primaries, or maxKeyframes when that is 0) and, when
    // asked, their neighbours up to maxKeyframes; the map points of the keyframes
    // up to the maxInnerKeyframes-th primary (all with 0). An unknown master
    // leaves the slice empty.
    void makeFromKeyframeNeighbours(const SourceMap* map, KeyframeId master, size_t maxInnerKeyframes,
                                    size_t maxKeyframes, int minSharedObservations, float minObservationsRatio,
                                    bool includeSecondLevelNeighbors, SourceMapSlice& slice) const;
    // With the newest keyframe of the map's current component as master.
    void makeFromLastKeyframeNeighbours(const SourceMap* map, size_t maxInnerKeyframes, size_t maxKeyframes,
                                        int minSharedObservations, float minObservationsRatio,
                                        bool includeSecondLevelNeighbors, SourceMapSlice& slice) const;
    // With the oldest keyframe as master, never the one with unique id 0.
    void makeFromFirstKeyframeNeighbours(const SourceMap* map, size_t maxInnerKeyframes, size_t maxKeyframes,
                                         int minSharedObservations, float minObservationsRatio,
                                         bool includeSecondLevelNeighbors, SourceMapSlice& slice) const;
    // The keyframes that observe most of the points (at most maxKeyframes,
    // from the largest count down to minObservationsRatio of it), optionally
    // their neighbours.
    void makeFromPoints(const SourceMap* map, const MapPointIdVector& points, size_t maxKeyframes,
                        float minObservationsRatio, SourceMapSlice& slice, bool includeNeighbors);
    // The last step of every rule: the inlier map points of the listed
    // keyframes, walked in list order up to the maxPrimaryKeyframes-th primary
    // (0: all). A listed id that names no keyframe is skipped with a WARNING.
    void addReferencedMapPoints(const SourceMap* map, size_t maxPrimaryKeyframes, SourceMapSlice& slice) const;

    void setAddMapPoints(bool add) { mAddMapPoints = add; }
    bool getAddMapPoints() const { return mAddMapPoints; }

private:
    // The primary, then its secondaries from the map's group table.
    static void addWithGroup(const SourceMap& map, const SourceKeyframe& primary, SourceMapSlice& slice);

    bool mAddMapPoints = true;
    AR::Common::Timing mStepTiming;
    AR::Common::Timing mTotalTiming;
    mutable MapVoter::KeyframeCounts mKeyframeCounts;
    mutable MapGraph::NeighborsList mCandidates;
    mutable MapGraph::NeighborsList mNeighbors;
    mutable MapGraph::NeighborsList mSecondNeighbors;
};

} // namespace SLAM
