/*
 * Ranks keyframes by how many of the given map points they observe as inliers, and finds the
 * keyframe camera closest to a pose. update() copies what this needs from the map into back
 * buffers while readers use the front ones, then swaps both under the write lock. Because of the
 * swap, the back point table is older than the front one, so a point is compared with its back
 * entry, then its front entry, and its observations are walked only if both are stale. vote() and
 * getPoseBasedClosestKeyframe() read the front buffers under the read lock.
 */
#include "SLAM/MapVoter.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"
#include "AR/Common/SmartObjectPool.h"
#include "AR/Common/StringBuilder.h"

#include <algorithm>
#include <cmath>

namespace SLAM {

namespace {

using MapPtInfoPool = AR::Common::SmartObjectPool<MapVoter::MapPtInfo, AR::Common::Mutex>;

// Never destroyed: entries may still be held by a voter when the process
// ends, and their return must find the pool.
MapPtInfoPool& mapPtInfoPool() {
    static MapPtInfoPool* pool = new MapPtInfoPool("MapPtInfo");
    return *pool;
}

constexpr float kRadToDeg = 57.29578f;
constexpr float kFarAway = 1e20f;
constexpr size_t kLoggedVotes = 12;

} // namespace

// UINT32_MAX marks an entry as not filled yet: it differs even from a point's revision 0, so
// update() fills the entry when it first meets the point.
void MapVoter::MapPtInfo::init() {
    id = MapPointId();
    revision = UINT32_MAX;
}

void MapVoter::MapPtInfo::clear() {
    keyframeSlots.clear();
}

std::shared_ptr<MapVoter::MapPtInfo> MapVoter::newMapPtInfo() {
    return std::shared_ptr<MapPtInfo>(mapPtInfoPool().initNewObject());
}

MapVoter::MapVoter() : isReading(false), isWriting(false) {}

MapVoter::~MapVoter() = default;

// The build holds only mUpdateMutex, so voting can go on during the slow part and waits just for
// three swaps. mUpdateMutex is released before mLock is taken because clear() takes them in the
// opposite order; holding both here could deadlock. A null map leaves the last result in place.
void MapVoter::update(const SourceMap* map) {
    if (!map) {
        AR_LOG_ERROR("MapVoter::update(): no source map");
        return;
    }
    mUpdateMutex.lock();
    update(map, mMapPtInfos, mMapPtInfosBack, mKFInfosBack, mKeyframeCountsBack, mUpdateTiming);
    mUpdateMutex.unlock();

    mLock.lockWrite();
    AR_ASSERT(!isWriting);
    isWriting = true;
    mMapPtInfos.swap(mMapPtInfosBack);
    mKFInfos.swap(mKFInfosBack);
    mKeyframeCounts.swap(mKeyframeCountsBack);
    isWriting = false;
    mLock.unlockWrite();
}

void MapVoter::update(const SourceMap* map, const MapPtInfoMap& previous, MapPtInfoMap& next, KFInfos& kfInfos,
                      KeyframeCounts& keyframeCounts, AR::Common::Timing& timing) {
    size_t unchanged = 0, reused = 0, updated = 0, updatedObservations = 0, erased = 0, observations = 0;
    const SourceMapPointSet& points = map->getMapPointSet();
    const SourceKeyframeSet& keyframes = map->getKeyframeSet();

    // Map points: untouched since the update before last, since the last, or walked again.
    timing.beginSection(true);
    for (const SourceMapPoint::Ptr& stored : points.getMapPoints()) {
        const SourceMapPoint* mp = stored.get();
        if (!AR_CHECK(mp!=NULL))
            continue;
        const uint32_t revision = mp->observationRevision;
        const uint32_t numObservations = mp->getObservations().size();
        auto slot = next.insert({mp->getId().getUniqueId().get(), nullptr}).first;
        if (!slot->second)
            slot->second = newMapPtInfo();
        MapPtInfo& entry = *slot->second;
        // For a point at revision 7, a back entry at 5 and a front entry at 7 mean a copy from the
        // front; with the front at 6 the observations are walked.
        if (entry.revision == revision) {
            ++unchanged;
        } else {
            const auto before = previous.find(slot->first);
            if (before != previous.end() && before->second->revision == revision) {
                // The contents are copied, not the pointer: an entry shared by both tables would
                // be changed by the next update while voters read it.
                entry.id = before->second->id;
                entry.revision = revision;
                entry.keyframeSlots = before->second->keyframeSlots;
                ++reused;
            } else {
                entry.id = mp->getId();
                entry.revision = revision;
                entry.keyframeSlots.clear();
                for (const SourceMapPoint::Observation* obs : mp->getObservations()) {
                    if (!AR_CHECK(obs!=NULL))
                        continue;
                    // Outliers get no vote. Slots are stored so that vote() can index its counters
                    // directly.
                    if (obs->isInlier())
                        entry.keyframeSlots.push_back(obs->getKeyframeId().getSlot().get());
                }
                ++updated;
                updatedObservations += numObservations;
            }
        }
        observations += numObservations;
    }
    const float pointsTime = timing.getDurationMilliseconds(true);

    // Points the map no longer holds. An erase moves later entries back into
    // the erased one's place, so the walk goes on from there.
    timing.beginSection(true);
    for (auto it = next.begin(); it != next.end();) {
        if (!points.getMapPoint(it->second->id)) {
            it = next.erase(it);
            ++erased;
        } else {
            ++it;
        }
    }
    const float removalTime = timing.getDurationMilliseconds(true);

    // Per slot; empty slots keep the invalid id and zero counts.
    timing.beginSection(true);
    // The back buffer still holds an older update's values, so every element is reset. vote() adds
    // to a copy of this table and needs its votes to start at zero.
    keyframeCounts.resize(keyframes.getNumSlots());
    for (KfIdCount& count : keyframeCounts)
        count = KfIdCount();
    for (const SourceKeyframe::Ptr& kf : keyframes.getKeyframes()) {
        const uint32_t slot = kf->getId().getSlot().get();
        if (slot >= keyframeCounts.size())
            continue;
        KfIdCount& count = keyframeCounts[slot];
        count.kfId = kf->getId().getUniqueId().get();
        count.numObservations = static_cast<uint16_t>(kf->getObservations().size());
        count.numInlierObservations = static_cast<uint16_t>(kf->getNumInlierObservations());
    }
    const float keyframeTime = timing.getDurationMilliseconds(true);

    kfInfos.clear();
    for (const SourceKeyframe::Ptr& kf : keyframes.getKeyframes())
        kfInfos.push_back(KFInfo{kf->getId(), kf->getPose(), kf->avgSceneDepth});

    if (AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::DEBUG)
        AR_LOG_INFO("MapVoter::update(): executed in %.2f + %.2f + %.2f ms: %zu unchangedPts, %zu reusedPts, %zu "
                    "updatedPts, %zu updatedObs, %zu erasedPts (Map has %zu keyframes, %zu points, %zu observations)",
                    pointsTime, removalTime, keyframeTime, unchanged, reused, updated, updatedObservations, erased,
                    size_t(keyframes.size()), size_t(points.size()), observations);
}

// Adds one vote per listed point and inlier keyframe. With one point seen in slots 0 and 2 and
// another in slot 2, the counts 1, 0, 2 are sorted to 2, 1, 0. Unknown ids are skipped, an id
// listed twice votes twice, and keyframes without votes stay in the result.
void MapVoter::vote(const MapPointIdVector& ids, KeyframeCounts& out) const {
    mLock.lockRead();
    isReading = true;
    AR_ASSERT(!isWriting);
    mVoteTimingMutex.lock();
    mVoteTiming.beginSection(true);
    mVoteTimingMutex.unlock();

    out = mKeyframeCounts;
    for (const MapPointId& id : ids) {
        const auto entry = mMapPtInfos.find(id.getUniqueId().get());
        if (entry == mMapPtInfos.end())
            continue;
        for (uint16_t slot : entry->second->keyframeSlots)
            if (slot < out.size())
                ++out[slot].count;
    }
    // From here on an index is no longer a slot, so a keyframe must be identified by kfId. Ties
    // come in no fixed order.
    std::sort(out.begin(), out.end(), [](const KfIdCount& a, const KfIdCount& b) { return a.count > b.count; });

    mVoteTimingMutex.lock();
    mVoteTiming.endSection();
    mVoteTimingMutex.unlock();

    if (AR::Common::Logger::getInstance().getLevel() == AR::Common::Logger::VERBOSE && !out.empty()) {
        AR::Common::StringBuilder text(256);
        text.append("MapVoter::vote(): kfc after sort: ");
        for (size_t i = 0; i < out.size() && i < kLoggedVotes; ++i)
            text.appendFormated("%s(%d,%d/%d)", i ? ", " : "", int(out[i].kfId), int(out[i].count),
                                int(out[i].numObservations));
        AR_LOG_VERBOSE("%s", text.getBuffer());
    }

    AR_ASSERT(!isWriting);
    isReading = false;
    mLock.unlockRead();
}

// Skips keyframes whose average scene depth the query camera has reached or passed, and those
// whose viewing axis differs by maxAngle degrees or more. The nearest of the rest wins, the first
// one on a tie; if none is left, the default id is returned.
KeyframeId MapVoter::getPoseBasedClosestKeyframe(const Pose& pose, float maxAngle) const {
    mLock.lockRead();
    isReading = true;
    AR_ASSERT(!isWriting);
    KeyframeId result;
    float best = kFarAway;
    const auto& query = pose.rotation().matrix();
    for (const KFInfo& k : mKFInfos) {
        const Pose rel = k.pose * pose; // the query camera in the keyframe's camera frame
        // Comparisons with NaN are false: a NaN depth or angle keeps the
        // keyframe, a NaN distance never wins.
        if (rel.translation()[2] >= k.avgSceneDepth)
            continue;
        const auto& r = k.pose.rotation().matrix();
        // Row 2 of the keyframe's rotation and column 2 of the query's are the two viewing axes in
        // world coordinates, so their dot product is the cosine of the angle between them.
        float cosAngle = r(2, 0) * query(0, 2) + r(2, 1) * query(1, 2) + r(2, 2) * query(2, 2);
        AR_ASSERT(cosAngle >= -1.05f && cosAngle <= 1.05f);
        // Rounding can give 1.0000001, for which acos returns NaN, and a NaN angle would pass the
        // limit below.
        if (cosAngle < -1.f)
            cosAngle = -1.f;
        if (cosAngle > 1.f)
            cosAngle = 1.f;
        if (std::acos(cosAngle) * kRadToDeg >= maxAngle)
            continue;
        const auto centre = rel.rotation().matrix().T() * rel.translation();
        const float d = std::sqrt(centre[0] * centre[0] + centre[1] * centre[1] + centre[2] * centre[2]);
        if (d < best) {
            best = d;
            result = k.id;
        }
    }
    AR_ASSERT(!isWriting);
    isReading = false;
    mLock.unlockRead();
    return result;
}

// Both buffer sets must go: update() compares revisions with the front and back tables, and a
// leftover entry with a matching revision would be taken as current.
void MapVoter::clear() {
    mLock.lockWrite();
    mUpdateMutex.lock();
    AR_ASSERT(!isWriting);
    AR_ASSERT(!isReading);
    isWriting = true;
    mMapPtInfos.clear();
    mMapPtInfosBack.clear();
    mKFInfos.clear();
    mKFInfosBack.clear();
    mKeyframeCounts.clear();
    mKeyframeCountsBack.clear();
    AR_ASSERT(!isReading);
    isWriting = false;
    mUpdateMutex.unlock();
    mLock.unlockWrite();
}

float MapVoter::getVoteDuration() const {
    mVoteTimingMutex.lock();
    const float seconds = mVoteTiming.getDuration(false);
    mVoteTimingMutex.unlock();
    return seconds;
}

} // namespace SLAM
