/*
 * Selects parts of a map as lists of keyframe and map point ids. A slice keeps each list next to a
 * bit field indexed by slot, which tells without a search whether a slot is listed. The maker's
 * methods follow one course: reset the slice, choose keyframes by votes, graph neighbours,
 * component or a given list, and end with addReferencedMapPoints(), which gathers the points those
 * keyframes observe as inliers. That step must come last, since it reads the finished keyframe
 * list. The maker reuses member buffers between calls, so one maker must not run two selections at
 * once.
 */
#include "SLAM/SourceMapSlice.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {

namespace {

// Looks up by unique id alone, for ids that come without a slot, such as those from the votes and
// the graph. The keyframe found supplies the full id with its slot; callers must expect null.
const SourceKeyframe* findKeyframe(const SourceMap& map, unsigned short uniqueId) {
    return map.getKeyframeSet().getKeyframe(KeyframeId(KeyframeId::UniqueId(uniqueId)));
}

// The map point the id names: the one in its slot when the unique ids agree,
// else the one its unique id resolves to.
const SourceMapPoint* findMapPoint(const SourceMap& map, const MapPointId& id) {
    const SourceMapPointSet& points = map.getMapPointSet();
    if (const SourceMapPoint* p = points.getMapPoint(id))
        return p;
    return points.getMapPoint(MapPointId(id.getUniqueId()));
}

// Called before a bit is set or tested, so that the slot lies inside the field. Slot 70 in a field
// of 64 bits makes it 71 long; a field that is long enough is left alone.
void growTo(AR::Common::BitField& bits, uint32_t slot) {
    if (slot >= bits.size())
        bits.resize(slot + 1);
}

} // namespace

// Empties the slice and binds it to a map, with bit fields sized to that map's slots;
// makeFromPoints() later reads that size as the number of keyframe slots. With a null map the
// lists and bits are just emptied.
void SourceMapSlice::reset(const SourceMap* map) {
    mMap = map;
    mKeyframeIds.clear();
    mMapPointIds.clear();
    if (map) {
        mKeyframeBits.resize(map->getKeyframeSet().getNumSlots());
        mMapPointBits.resize(map->getMapPointSet().getNumSlots());
    }
    mKeyframeBits.clear();
    mMapPointBits.clear();
}

namespace {
// Marks the slot of a listed id (an id without a slot marks nothing).
template <typename ID>
void mark(AR::Common::BitField& bits, const ID& id) {
    if (!id.isSlotValid())
        return;
    growTo(bits, id.getSlot().get());
    bits.setBit(id.getSlot().get());
}
} // namespace

// Appends without looking for duplicates, so a caller that could meet a keyframe twice must check
// first.
void SourceMapSlice::addKeyframe(const KeyframeId& id) {
    mKeyframeIds.push_back(id);
    mark(mKeyframeBits, id);
}

void SourceMapSlice::addMapPoint(const MapPointId& id) {
    mMapPointIds.push_back(id);
    mark(mMapPointBits, id);
}

// The lists are the source and the bits are derived from them. An id without a slot stays listed
// but has no bit.
void SourceMapSlice::rebuildBits() {
    mKeyframeBits.clear();
    mMapPointBits.clear();
    for (const KeyframeId& id : mKeyframeIds)
        mark(mKeyframeBits, id);
    for (const MapPointId& id : mMapPointIds)
        mark(mMapPointBits, id);
}

// Forms the union by unique id, then looks each id up in this slice's map, so that the slots fit
// that map even if the other slice was made from another one. What the map does not hold stays
// listed with its unique id alone. A slice without a map takes over the other's.
void SourceMapSlice::merge(const SourceMapSlice& other) {
    if (!mMap)
        mMap = other.mMap;
    AR::Common::FlatSet<unsigned short> keyframes;
    AR::Common::FlatSet<unsigned int> points;
    // Both slices are read in full before the lists are cleared, which also lets a slice be merged
    // with itself. Keyframes 3, 5 and 5, 8 give 3, 5 and 8, with 5 once.
    for (const SourceMapSlice* s : {static_cast<const SourceMapSlice*>(this), &other}) {
        for (const KeyframeId& id : s->mKeyframeIds)
            keyframes.insert(id.getUniqueId().get());
        for (const MapPointId& id : s->mMapPointIds)
            points.insert(id.getUniqueId().get());
    }
    mKeyframeIds.clear();
    mMapPointIds.clear();
    // The lists are refilled in the order of the sets, not in their former order, so after a merge
    // the first keyframe has no special meaning.
    for (unsigned short uid : keyframes) {
        const SourceKeyframe* k = mMap ? findKeyframe(*mMap, uid) : nullptr;
        mKeyframeIds.push_back(k ? k->getId() : KeyframeId(KeyframeId::UniqueId(uid)));
    }
    for (unsigned int uid : points) {
        const SourceMapPoint* p = mMap ? mMap->getMapPointSet().getMapPoint(MapPointId(MapPointId::UniqueId(uid)))
                                       : nullptr;
        mMapPointIds.push_back(p ? p->getId() : MapPointId(MapPointId::UniqueId(uid)));
    }
    // The bits are not merged: they are made again from the lists.
    rebuildBits();
}

// Lists a primary followed by its secondaries, leaving out those that the map does not resolve.
// Whether the group is already listed is for the caller to check.
void SourceMapSliceMaker::addWithGroup(const SourceMap& map, const SourceKeyframe& primary, SourceMapSlice& slice) {
    slice.addKeyframe(primary.getId());
    const auto entry = map.getSecondariesOfTable().find(primary.getId().getUniqueId());
    if (entry == map.getSecondariesOfTable().end())
        return;
    for (const KeyframeId& secondary : entry->second)
        if (const SourceKeyframe* k = map.getKeyframeSet().getKeyframe(secondary))
            slice.addKeyframe(k->getId());
}

// Walks the listed keyframes in order and adds the map points they see as inliers, using the point
// bits to skip slots already marked. maxPrimaryKeyframes limits how many primaries are read, with
// 0 for no limit; secondaries do not count towards it. Only points are added, so the keyframe list
// does not change while it is walked.
void SourceMapSliceMaker::addReferencedMapPoints(const SourceMap* map, size_t maxPrimaryKeyframes,
                                                 SourceMapSlice& slice) const {
    if (!mAddMapPoints || !map || slice.mKeyframeIds.empty())
        return;
    size_t primaries = 0;
    for (const KeyframeId& id : slice.mKeyframeIds) {
        if (maxPrimaryKeyframes != 0 && primaries >= maxPrimaryKeyframes)
            break;
        const SourceKeyframe* keyframe = map->getKeyframeSet().getKeyframe(id);
        if (!keyframe) {
            AR_LOG_WARNING("SourceMapSliceMaker::addAllReferencedMapPoints(): the slice lists keyframe %d, which the "
                           "map does not hold",
                           int(id.getUniqueId().get()));
            continue;
        }
        for (const SourceKeyframe::Observation& obs : keyframe->getObservations()) {
            if (!obs.inlier)
                continue;
            if (!obs.mapPointId.isSlotValid()) {
                AR_LOG_WARNING("SourceMapSliceMaker::addAllReferencedMapPoints(): slot of map point %d is invalid",
                               int(obs.mapPointId.getUniqueId().get()));
                continue;
            }
            const uint32_t slot = obs.mapPointId.getSlot().get();
            // The observation may name a slot beyond the present field, so the field is grown
            // before the bit is read.
            growTo(slice.mMapPointBits, slot);
            if (slice.mMapPointBits.isBitSet(slot))
                continue;
            const SourceMapPoint* point = findMapPoint(*map, obs.mapPointId);
            if (!point)
                continue;
            // The id listed is that of the point found, whose slot can differ from the one in the
            // observation.
            slice.addMapPoint(point->getId());
        }
        // Counted after its observations are read, so the last primary within the limit still
        // contributes its points.
        if (keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA))
            ++primaries;
    }
}

void SourceMapSliceMaker::makeFull(const SourceMap* map, SourceMapSlice& slice) {
    slice.reset(map);
    if (!map)
        return;
    // Every keyframe, secondaries of the highest slots included: callers take it as the whole map.
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
        slice.addKeyframe(k->getId());
    addReferencedMapPoints(map, 0, slice);
}

// Works like makeFull() but takes the keyframes of one component. A component number that no
// keyframe has gives an empty slice.
void SourceMapSliceMaker::makeFullComponent(const SourceMap* map, SourceMapSlice& slice, unsigned int component) {
    slice.reset(map);
    if (!map)
        return;
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
        if (k->getMapComponent() == component)
            slice.addKeyframe(k->getId());
    addReferencedMapPoints(map, 0, slice);
}

// Lists the primaries and those secondaries that have an entry in the primary table; a secondary
// without a group is left out, unlike in makeFull(). maxPrimaryKeyframes does not shorten the
// keyframe list: a larger map is reported, and the limit then applies to the primaries whose
// points are gathered.
void SourceMapSliceMaker::makeFromAll(const SourceMap* map, size_t maxPrimaryKeyframes, SourceMapSlice& slice) const {
    slice.reset(map);
    if (!map)
        return;
    if (map->getNumKeyframes() > maxPrimaryKeyframes)
        AR_REPORT("maxPrimaryKeyframes >= allKeyframes.size()");
    const auto& grouped = map->getPrimaryOfTable();
    for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
        if (k->isFlagSet(KEYFRAME_PRIMARY_CAMERA) || grouped.find(k->getId().getUniqueId()) != grouped.end())
            slice.addKeyframe(k->getId());
    AR_LOG_DEBUG("makeFromKeyframeAge size include constants: %zu", size_t(slice.mKeyframeIds.size()));
    // The level is tested once here, so that the loop does not run for nothing when debug output
    // is off.
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG)
        for (const KeyframeId& id : slice.mKeyframeIds)
            AR_LOG_DEBUG("slice kf %d", int(id.getUniqueId().get()));
    addReferencedMapPoints(map, maxPrimaryKeyframes, slice);
}

// Lists the given keyframes in the given order and settles the master. master is both input and
// output: the keyframe with the top vote replaces it if it is listed, otherwise a valid value
// passed in is kept, and an invalid one becomes the first listed keyframe. A null map leaves it
// untouched.
void SourceMapSliceMaker::makeFromKeyframes(const SourceMap* map, const MapPointIdVector& points,
                                            SourceMapSlice& slice,
                                            const AR::Common::Vector<unsigned short>& keyframeUniqueIds,
                                            unsigned short& master) {
    slice.reset(map);
    mKeyframeCounts.clear();
    if (!map)
        return;
    map->getMapVoter().vote(points, mKeyframeCounts);
    for (unsigned short uid : keyframeUniqueIds) {
        const SourceKeyframe* k = findKeyframe(*map, uid);
        if (!k) {
            AR_LOG_WARNING("SourceMapSliceMaker::makeFromKeyframes(): keyframe %d is not in the map", int(uid));
            continue;
        }
        slice.addKeyframe(k->getId());
        // Entry 0 is taken as the most voted, so vote() has to deliver the highest count first.
        // With keyframe 12 on top and 4, 12, 9 given, the master becomes 12; with 4 and 9 given
        // and no valid master passed in, it becomes 4.
        if (!mKeyframeCounts.empty() && uid == mKeyframeCounts[0].kfId)
            master = uid;
    }
    if (master == KeyframeId::INVALID_UNIQUEID.get() && !slice.mKeyframeIds.empty())
        master = slice.mKeyframeIds[0].getUniqueId().get();
    addReferencedMapPoints(map, 0, slice);
}

// Fills the slice from the graph neighbours of the master's stereo group in two rounds. The first
// takes direct neighbours, heaviest first, up to firstLimit; the optional second adds neighbours
// of the candidates up to maxKeyframes. A null map or an invalid or unknown master gives an empty
// slice. The limits count groups, not single keyframes: three groups with one secondary each make
// six entries.
void SourceMapSliceMaker::makeFromKeyframeNeighbours(const SourceMap* map, KeyframeId master,
                                                     size_t maxInnerKeyframes, size_t maxKeyframes,
                                                     int minSharedObservations, float minObservationsRatio,
                                                     bool includeSecondLevelNeighbors, SourceMapSlice& slice) const {
    slice.reset(map);
    if (!map || !master.isUniqueIdValid())
        return;
    const SourceKeyframe* masterKeyframe = map->getKeyframeSet().getKeyframe(master);
    if (!masterKeyframe)
        return;
    mCandidates.clear();
    const KeyframeIdStereoVector group = map->getStereoPairKeyframeIds(masterKeyframe->getId());
    // A maxInnerKeyframes of 0 means no separate inner limit, so the first round may use the whole
    // of maxKeyframes.
    const size_t firstLimit = maxInnerKeyframes != 0 ? maxInnerKeyframes : maxKeyframes;
    const MapGraph& graph = map->getMapGraph();
    // Each member of the group is asked for its own neighbours, so the same keyframe can turn up
    // more than once, with different weights.
    for (const KeyframeId& member : group) {
        graph.getConnectivityMap(member.getUniqueId().get(), int32_t(firstLimit), minSharedObservations,
                                 minObservationsRatio, mNeighbors);
        for (const auto& n : mNeighbors)
            mCandidates.push_back(n);
    }
    // Each keyframe once with its largest weight, then the heaviest first,
    // equal weights larger unique id first. The ids are unique by then, so a
    // plain sort gives the order a stable one would, without its buffer.
    std::sort(mCandidates.begin(), mCandidates.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    // Keeps the first of each run, which the sort has made the one with the largest weight. As
    // pairs of id and weight, (7, 40), (9, 40), (7, 55) are sorted to (9, 40), (7, 55), (7, 40);
    // the last one goes, and the next sort gives (7, 55), (9, 40).
    auto last = std::unique(mCandidates.begin(), mCandidates.end(),
                            [](const auto& a, const auto& b) { return a.first == b.first; });
    mCandidates.erase(last, mCandidates.end());
    std::sort(mCandidates.begin(), mCandidates.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first > b.first;
    });

    const auto& primaryOf = map->getPrimaryOfTable();
    // The primary of a candidate's group, or null for a secondary without one.
    const auto groupPrimary = [&](const SourceKeyframe& k) -> const SourceKeyframe* {
        if (k.isFlagSet(KEYFRAME_PRIMARY_CAMERA))
            return &k;
        const auto entry = primaryOf.find(k.getId().getUniqueId());
        return entry != primaryOf.end() ? map->getKeyframeSet().getKeyframe(entry->second) : nullptr;
    };
    size_t count = 0;
    for (const KeyframeId& id : slice.mKeyframeIds)
        if (map->isPrimaryCamera(id))
            ++count;
    for (const auto& candidate : mCandidates) {
        if (count >= firstLimit)
            break;
        const SourceKeyframe* k = findKeyframe(*map, candidate.first);
        const SourceKeyframe* primary = k ? groupPrimary(*k) : nullptr;
        if (!primary)
            continue;
        // Two candidates can lead to one group, for instance a primary and its own secondary, so
        // the primary is searched for before the group is added.
        bool listed = false;
        for (const KeyframeId& id : slice.mKeyframeIds)
            listed = listed || id == primary->getId();
        if (listed)
            continue;
        addWithGroup(*map, *primary, slice);
        ++count;
    }
    if (includeSecondLevelNeighbors && count < maxKeyframes) {
        // Starts from the full candidate list, including those the first round had no room for.
        // Only primaries are accepted here; their secondaries come with them through
        // addWithGroup().
        for (const auto& candidate : mCandidates) {
            if (count >= maxKeyframes)
                break;
            graph.getConnectivityMap(candidate.first, int32_t(maxKeyframes), minSharedObservations,
                                     minObservationsRatio, mSecondNeighbors);
            for (const auto& entry : mSecondNeighbors) {
                if (count >= maxKeyframes)
                    break;
                const SourceKeyframe* k = findKeyframe(*map, entry.first);
                if (!k || slice.hasKeyframeSlot(k->getId().getSlot().get()) ||
                    k->getId().getSlot().get() >= slice.mKeyframeBits.size() ||
                    !k->isFlagSet(KEYFRAME_PRIMARY_CAMERA))
                    continue;
                addWithGroup(*map, *k, slice);
                ++count;
            }
        }
    }
    // Passes the inner limit: when it is not 0, points come from the first maxInnerKeyframes
    // primaries only, and the keyframes listed after them bring in no points of their own.
    addReferencedMapPoints(map, maxInnerKeyframes, slice);
}

void SourceMapSliceMaker::makeFromLastKeyframeNeighbours(const SourceMap* map, size_t maxInnerKeyframes,
                                                         size_t maxKeyframes, int minSharedObservations,
                                                         float minObservationsRatio, bool includeSecondLevelNeighbors,
                                                         SourceMapSlice& slice) const {
    AR_LOG_DEBUG("makeFromLastKeyframeNeighbours %zu %zu", maxInnerKeyframes, maxKeyframes);
    // Takes the largest unique id within the latest connected component: of 4, 9 and 7 it is 9. If
    // no keyframe qualifies or the map is null, master stays invalid and the call below just
    // resets the slice.
    KeyframeId master;
    if (map)
        for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
            if (k->getMapComponent() == map->getConnCompLatestId() &&
                (!master.isUniqueIdValid() || master.getUniqueId() < k->getId().getUniqueId()))
                master = k->getId();
    makeFromKeyframeNeighbours(map, master, maxInnerKeyframes, maxKeyframes, minSharedObservations,
                               minObservationsRatio, includeSecondLevelNeighbors, slice);
}

void SourceMapSliceMaker::makeFromFirstKeyframeNeighbours(const SourceMap* map, size_t maxInnerKeyframes,
                                                          size_t maxKeyframes, int minSharedObservations,
                                                          float minObservationsRatio,
                                                          bool includeSecondLevelNeighbors,
                                                          SourceMapSlice& slice) const {
    // Takes the smallest unique id over all components, passing over 0: of 0, 3 and 5 it is 3.
    // Without such a keyframe master stays invalid and the slice ends up empty.
    KeyframeId master;
    if (map)
        for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes()) {
            const KeyframeId::UniqueId uid = k->getId().getUniqueId();
            if (uid.get() != 0 && (!master.isUniqueIdValid() || uid < master.getUniqueId()))
                master = k->getId();
        }
    makeFromKeyframeNeighbours(map, master, maxInnerKeyframes, maxKeyframes, minSharedObservations,
                               minObservationsRatio, includeSecondLevelNeighbors, slice);
}

// Builds a slice around the keyframes that the map voter returns for the given points. Those with
// enough votes are listed from the top down, up to maxKeyframes, and includeNeighbors fills the
// remaining room from the map graph. Here a maxKeyframes of 0 does not mean unlimited but gives an
// empty slice.
void SourceMapSliceMaker::makeFromPoints(const SourceMap* map, const MapPointIdVector& points, size_t maxKeyframes,
                                         float minObservationsRatio, SourceMapSlice& slice, bool includeNeighbors) {
    mTotalTiming.beginSection(true);
    mStepTiming.beginSection(true);
    slice.reset(map);
    mKeyframeCounts.clear();
    const float t0 = mStepTiming.getDurationMilliseconds(true);
    mStepTiming.beginSection(true);
    if (!map)
        return;
    map->getMapVoter().vote(points, mKeyframeCounts);
    const float t1 = mStepTiming.getDurationMilliseconds(true);
    mStepTiming.beginSection(true);
    uint32_t minVotes = 1;
    if (!mKeyframeCounts.empty()) {
        // The threshold is relative to the top count: 80 votes at a ratio of 0.25 require 20.
        // Fractions are cut off, so 12.9 requires 12, and a product below 1 still requires one
        // vote.
        const float product = float(mKeyframeCounts[0].count) * minObservationsRatio;
        // A NaN product gives 1; one beyond 32 bits is the most (a float that
        // large does not convert).
        minVotes = !(product >= 1.f) ? 1u : product >= 4294967296.f ? UINT32_MAX : uint32_t(product);
        // Room for what can be listed: never more keyframes than the map holds,
        // whatever limit is configured.
        const size_t room = std::min(maxKeyframes, size_t(map->getKeyframeSet().size()));
        if (room > slice.mKeyframeIds.capacity())
            slice.mKeyframeIds.adjustBlock(uint32_t(room));
        // This limits the entries examined, not those listed: an entry passed over below is not
        // replaced by a later one.
        const size_t n = std::min(size_t(mKeyframeCounts.size()), maxKeyframes);
        for (size_t i = 0; i < n; ++i) {
            const MapVoter::KfIdCount& entry = mKeyframeCounts[uint32_t(i)];
            // Relies on the counts being sorted from the highest down, so that no later entry
            // could reach the threshold either.
            if (entry.count < minVotes)
                break;
            const SourceKeyframe* k = findKeyframe(*map, entry.kfId);
            if (!k) {
                AR_LOG_INFO("SourceMapSliceMaker::makeFromPoints(): Cannot resolve slot for keyframe with uniqueId %d",
                            int(entry.kfId));
                continue;
            }
            const uint32_t slot = k->getId().getSlot().get();
            if (slot >= slice.mKeyframeBits.size()) {
                AR_LOG_ERROR("SourceMapSliceMaker::makeFromPoints(): keyframe with uniqueId %zu has slot %zu, but the "
                             "map has only %zu slots",
                             size_t(entry.kfId), size_t(slot), size_t(slice.mKeyframeBits.size()));
                continue;
            }
            slice.addKeyframe(k->getId());
        }
    }
    // Taken before neighbours are added, so that just the voted keyframes are expanded and not the
    // neighbours of neighbours. The loop goes by index because the list grows while it runs.
    const size_t listed = slice.mKeyframeIds.size();
    if (includeNeighbors && listed > 0 && listed < maxKeyframes) {
        for (size_t i = 0; i < listed && slice.mKeyframeIds.size() < maxKeyframes; ++i) {
            // The vote threshold serves here as the least number of shared observations. The ratio
            // is passed as 0, since minObservationsRatio has already gone into that threshold.
            map->getMapGraph().getConnectivityMap(slice.mKeyframeIds[uint32_t(i)].getUniqueId().get(),
                                                  int32_t(maxKeyframes), int32_t(minVotes), 0.f, mNeighbors);
            for (const auto& entry : mNeighbors) {
                if (slice.mKeyframeIds.size() >= maxKeyframes)
                    break;
                const SourceKeyframe* k = findKeyframe(*map, entry.first);
                // The size test comes before hasKeyframeSlot(), so that only slots inside the bit
                // field are asked about.
                if (!k || k->getId().getSlot().get() >= slice.mKeyframeBits.size() ||
                    slice.hasKeyframeSlot(k->getId().getSlot().get()))
                    continue;
                slice.addKeyframe(k->getId());
            }
        }
    }
    const float t2 = mStepTiming.getDurationMilliseconds(true);
    mStepTiming.beginSection(true);
    addReferencedMapPoints(map, 0, slice);
    const float t3 = mStepTiming.getDurationMilliseconds(true);
    const float total = mTotalTiming.getDurationMilliseconds(true);
    // The four parts are the reset, the vote, the choice of keyframes and the gathering of points;
    // the total is timed on its own. The first listed keyframe is logged as master, or -1 when
    // there is none.
    AR_LOG_INFO("SourceMapSliceMaker::makeFromPoints(): executed in %.2f = %.2f + %.2f + %.2f + %.2f ms - Slice has "
                "%zu keyframes (master is %d) + %zu points (Map has %zu keyframes + %zu points)",
                double(total), double(t0), double(t1), double(t2), double(t3), size_t(slice.mKeyframeIds.size()),
                slice.mKeyframeIds.empty() ? -1 : int(slice.mKeyframeIds[0].getUniqueId().get()),
                size_t(slice.mMapPointIds.size()), size_t(map->getNumKeyframes()), size_t(map->getNumMapPoints()));
}

} // namespace SLAM
