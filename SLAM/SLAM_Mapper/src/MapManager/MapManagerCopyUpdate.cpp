// The map manager's map-copy refresh: making a copy of the slice a tracker
// needs into the stalest free pool entry, and the checks on map return that
// ask the command thread for a new copy when the tracker has moved on.
#include "SLAM/Mapper/MapManager.h"

#include "SLAM/Mapper/IMapCommandScheduler.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

// Keeps the lendable copies of a source map up to date and decides when a new one is worth making.
// A refresh first applies the queued tracker feedback to the source map, reserves the stalest copy
// that is not lent, fills it with a slice chosen from the tracked points or the camera pose, and
// then makes it available. The checks compare the master keyframe of the last slice with the one
// that votes or pose now favour, and only ask the scheduler for a refresh. Both sides meet in the
// map's meta record, where the pool, the sightings and the camera pose each have their own mutex.
const char kCaller[] = "MapManager";

// Whether entry is staler than candidate: an older generation, or the same
// generation at a lower revision.
bool staler(const Map& entry, const Map& candidate) {
    // The generation outranks the revision: generation 2 at revision 9 is staler than generation 3
    // at revision 1. Equal entries are not staler than each other.
    return entry.mapInfo.id.instance < candidate.mapInfo.id.instance ||
           (entry.mapInfo.id.instance == candidate.mapInfo.id.instance && entry.mapInfo.rev < candidate.mapInfo.rev);
}

} // namespace

// Uses camera 0 only and leaves degrees untouched when it returns false, so callers must test the
// result. The factor 57.29578 is 180 / pi, turning radians into degrees.
bool MapManager::cameraFieldOfView(const SourceMap& map, float& degrees) {
    const CameraPtr camera = map.getCameras() && map.getCameras()->size() > 0 ? map.getCamera(0) : CameraPtr();
    if (!camera)
        return false;
    degrees = camera->getFOV(camera->getSize()[0]) * 57.29578f;
    return true;
}

// Needs the pool mutex held, as it reads status and clients of each entry. With free copies at
// revisions 7 and 5 and a lent one at 3, all of one generation, it picks the one at 5. On a tie
// the lower index stays, and -1 means that no entry could be taken.
int MapManager::chooseEntryToFill(SourceMapMeta& meta) {
    int mapCopyIdx = -1;
    for (int i = 0; i < MAP_POOL_SIZE; ++i) {
        MapPoolEntry& entry = meta.mapPool[i];
        if (entry.status == MAP_BEING_COPIED)
            AR_REPORT("mapPool[i].status != MAP_BEING_COPIED");
        if (entry.status == MAP_CHECKED_OUT)
            continue;
        if (entry.status != MAP_AVAILABLE)
            AR_REPORT("mapPool[i].status == MAP_AVAILABLE");
        if (entry.clients)
            AR_REPORT("!mapPool[i].clients");
        if (mapCopyIdx < 0 || staler(*entry.map, *meta.mapPool[mapCopyIdx].map))
            mapCopyIdx = i;
    }
    return mapCopyIdx;
}

// Takes the highest unique id as the newest, so ids 4, 9 and 7 give 9. A map without keyframes
// yields an invalid id.
KeyframeId MapManager::fallbackKeyframe(const SourceMap& map) const {
    KeyframeId newest;
    for (const SourceKeyframe::Ptr& k : map.getKeyframeSet().getKeyframes())
        if (!newest.isUniqueIdValid() || newest.getUniqueId() < k->getId().getUniqueId())
            newest = k->getId();
    return newest;
}

KeyframeId MapManager::poseBasedKeyframe(SourceMapMeta& meta, const char* cameraPoseLabel) {
    // The pose is copied out so the mutex is not held during the keyframe search;
    // checkIfSliceNeedsUpdateBasedonPose writes it under the same mutex.
    meta.cameraPoseMutex.lock(cameraPoseLabel);
    const Pose pose = meta.cameraPose;
    meta.cameraPoseMutex.unlock();
    float degrees = 0.f;
    if (!cameraFieldOfView(*meta.sourceMap, degrees))
        return KeyframeId(); // no camera 0 yet: the caller falls back
    return meta.sourceMap->getMapVoter().getPoseBasedClosestKeyframe(pose, degrees);
}

// Fills the copy by the first rule that fits. It runs without the pool mutex, relying on the entry
// being marked MAP_BEING_COPIED, and reads recentlyTrackedScratch, which updateMapCopy has to fill
// beforehand while holding mapCopyMutex.
void MapManager::copySlice(SourceMapMeta& meta, Map& copy) {
    SourceMap& source = *meta.sourceMap;
    const MapPointIdVector& points = recentlyTrackedScratch;
    const auto poseOrFallback = [&]() {
        const KeyframeId closest = poseBasedKeyframe(meta, "MapManager::updateMapCopy(cameraPoseMutex):");
        if (closest.isUniqueIdValid())
            return closest;
        AR_LOG_WARNING("MapManager::updateMapCopy(): Pose based nearest keyframe is not returning valid keyframes");
        return fallbackKeyframe(source);
    };

    // This tracker setting has its own rules and returns at the end of the block, so neither the
    // 16-keyframe rule nor the copy-around options below apply to it.
    if (config.SLAM.isTracker3_5) {
        bool usable = false;
        if (points.size() > 0) {
            AR_LOG_INFO("number of recentlyTrackedMapPoints = %d", int(points.size()));
            for (const MapPointId& id : points) {
                const SourceMapPoint* point = source.getMapPointSet().getMapPoint(MapPointId(id.getUniqueId()));
                if (!point) {
                    AR_LOG_DEBUG("map pointer %d has become null", int(id.getUniqueId().get()));
                    continue;
                }
                // One tracked point that still exists and has an inlier observation is enough to
                // build the slice from the points, so the search stops there.
                if (point->getNumInlierObservations() > 0) {
                    usable = true;
                    break;
                }
            }
        }
        if (usable) {
            mapCopier->copyFromPoints(source, points, copy, kCaller);
        } else {
            // The newest keyframe made from a live image.
            KeyframeId newest;
            AR::Common::TimeStamp newestTime;
            for (const SourceKeyframe::Ptr& k : source.getKeyframeSet().getKeyframes()) {
                // A data time stamp of UINT64_MAX marks a keyframe that does not come from a live
                // image. The rest are compared by creation time, not by id as in fallbackKeyframe.
                if (k->dataTimeStamp.getAsNanoSeconds() == UINT64_MAX)
                    continue;
                if (!newest.isUniqueIdValid() || newestTime < k->creationTime) {
                    newest = k->getId();
                    newestTime = k->creationTime;
                }
            }
            mapCopier->copyAroundMaster(source, newest, copy, kCaller);
            AR_LOG_INFO("recentlytrackedMapPoints zero or not useful, updating map copy from keyframe %d",
                        int(newest.getUniqueId().get()));
        }
        AR_LOG_DEBUG("mapInfo:: lcRev = %d, gbaRev = %d, rev = %d", int(copy.mapInfo.lcRev),
                     int(copy.mapInfo.gbaRev), int(copy.mapInfo.rev));
        return;
    }

    // A small map is copied whole, whatever was tracked: 16 keyframes still go in full, 17 are cut
    // to a slice.
    if (source.getNumKeyframes() <= 16) {
        mapCopier->copyAll(source, copy, kCaller);
    } else if (points.size() > 0) {
        // When both options are set, voting wins over the pose; with neither, the slice grows from
        // the tracked points themselves.
        if (mapManagerConfig->useCopyAroundMaster) {
            MapVoter::KeyframeCounts counts;
            source.getMapVoter().vote(points, counts);
            KeyframeId master;
            if (counts.empty()) {
                AR_LOG_WARNING("MapManager::updateMapCopy(): Voted keyframes list is empty, this should never happen");
                master = fallbackKeyframe(source);
            } else {
                // The first entry of the vote list is taken as the winner, as in
                // checkIfMapCopyNeedsUpdate.
                master = KeyframeId(KeyframeId::UniqueId(counts[0].kfId));
            }
            mapCopier->copyAroundMaster(source, master, copy, kCaller);
        } else if (mapManagerConfig->useCopyAroundPose) {
            mapCopier->copyAroundMaster(source, poseOrFallback(), copy, kCaller);
        } else {
            mapCopier->copyFromPoints(source, points, copy, kCaller);
        }
    } else {
        AR_LOG_INFO("recentlytrackedMapPoints zero");
        KeyframeId master;
        // Without tracked points there is nothing to vote with, so useCopyAroundMaster is not
        // consulted and the master comes from the pose or the fallback.
        if (mapManagerConfig->useCopyAroundPose) {
            master = poseOrFallback();
        } else {
            AR_LOG_WARNING("MapManager::updateMapCopy(): Requesting a voted keyframe with no recently tracked points, "
                           "this should never happen");
            master = fallbackKeyframe(source);
        }
        mapCopier->copyAroundMaster(source, master, copy, kCaller);
    }
}

// Writes the summary by which getLatestMap and returnMap judge the source map without touching it
// while it may be changing. They read it under the pool mutex, so callers must hold that mutex
// here. Without a source map the record falls back to its defaults.
void MapManager::recordSourceMap(SourceMapMeta& meta) {
    SourceMapRecord record;
    if (const SourceMap* source = meta.sourceMap) {
        record.numKeyframes = source->getNumKeyframes();
        record.numMapPoints = source->getNumMapPoints();
        record.generation = source->getMapInfo().id.instance;
        record.count = source->getBundleAdjustmentInfo().a;
        // Two independent bits, one per queried value: 3 means both are initialized, 2 only the
        // second.
        record.initialized = (source->isInitialized(1u) ? 1u : 0u) | (source->isInitialized(2u) ? 2u : 0u);
        record.activeKeyframeGroup = source->getKeyframeSet().getActiveKeyframeGroupId();
        record.keyframeStats = source->getKeyframeSet().getStats();
        record.info = source->getMapInfo();
    }
    meta.sourceRecord = record;
}

void MapManager::recordSourceMap(const MapId& mapId) {
    if (const SourceMapMeta::Ptr meta = findMeta(mapId, "MapManager::recordSourceMap(sourceMapMetaMutex):")) {
        meta->mapPoolMutex.lock("MapManager::recordSourceMap(mapPoolMutex):");
        recordSourceMap(*meta);
        meta->mapPoolMutex.unlock();
    }
}

// Holds mapCopyMutex throughout so that one copy is made at a time, but takes the pool mutex only
// to reserve the entry and to release it, so clients can borrow and return other copies during the
// slow part. It returns true only if a new copy was made.
bool MapManager::updateMapCopy(const MapId& mapId) {
    AR_LOG_INFO("MapManager::updateMapCopy(): with id '%s'", mapIdText(mapId));
    if (!mapManagerConfig->mapCopyingEnabled) {
        recordSourceMap(mapId); // no copy, but the record still follows the map
        return false;
    }
    const SourceMapMeta::Ptr meta = findMeta(mapId, "MapManager::updateMapCopy(sourceMapMetaMutex):");
    if (!meta) {
        AR_LOG_ERROR("MapManager::updateMapCopy(): Could not find map with id '%s'", mapIdText(mapId));
        return false;
    }
    if (!meta->sourceMap || !meta->sourceMap->getMapInfo().id.isValid()) {
        AR_LOG_ERROR("MapManager::updateMapCopy(): Map has invalid id");
        return false;
    }
    mapCopyMutex.lock();
    // Applied before the record and the slice are made so that both reflect the feedback. This
    // also empties the queues, even if the refresh then fails because all copies are lent.
    applyMapPointRemovalList(meta.get());
    applyMapPointSightings(meta.get());

    meta->mapPoolMutex.lock("MapManager::updateMapCopy(mapPoolMutex):");
    recordSourceMap(*meta);
    // Must be read before the chosen entry is refilled, as that overwrites its revision. Lent
    // copies are left out: free ones at 7 and 5 with a lent one at 9 give 7.
    uint32_t maxRevision = 0;
    for (const MapPoolEntry& entry : meta->mapPool)
        if (entry.status != MAP_CHECKED_OUT && entry.map->mapInfo.rev > maxRevision)
            maxRevision = entry.map->mapInfo.rev;
    const int mapCopyIdx = chooseEntryToFill(*meta);
    if (mapCopyIdx < 0) {
        meta->mapPoolMutex.unlock();
        mapCopyMutex.unlock();
        AR_REPORT("mapCopyIdx != -1");
        AR_LOG_ERROR("MapManager::updateMapCopy(): Every copy of map '%s' is lent; no new copy is made",
                     mapIdText(mapId));
        return false;
    }
    // From here the entry belongs to this call. getLatestMap passes over entries in this state,
    // which allows the pool mutex to be released while the copy is written.
    meta->mapPool[mapCopyIdx].status = MAP_BEING_COPIED;
    Map& copy = *meta->mapPool[mapCopyIdx].map;
    meta->mapPoolMutex.unlock();

    if (config.SLAM.Mapper.X3DRevisionsExport.enabled)
        revisionsExport.exportMap(*meta->sourceMap, maxRevision, nullptr);

    // Works from a snapshot, because returnMap may replace the tracked list while the slice is
    // being copied.
    meta->mapPointSightingsMutex.lock("MapManager::updateMapCopy(mapPointSightingsMutex):");
    recentlyTrackedScratch = meta->recentlyTrackedMapPoints;
    meta->mapPointSightingsMutex.unlock();

    mapCopyTiming.beginSection(true);
    copySlice(*meta, copy);
    const float seconds = mapCopyTiming.getDuration(true);

    meta->mapPoolMutex.lock("MapManager::updateMapCopy():");
    MapPoolEntry& filled = meta->mapPool[mapCopyIdx];
    if (filled.status != MAP_BEING_COPIED)
        AR_REPORT("mapPool[mapCopyIdx].status == MAP_BEING_COPIED");
    if (filled.clients)
        AR_REPORT("!mapPool[mapCopyIdx].clients");
    // Makes the copy lendable, so it must come after copySlice has finished. The log below still
    // reads the copy, hence the pool mutex is released only after it.
    filled.status = MAP_AVAILABLE;
    AR_LOG_INFO("MapManager::updateMapCopy: Created new map copy of [Id '%s' / Gen %d] with rev %d, %zu points & %zu "
                "keyframes in %.2fms",
                mapIdText(copy.mapInfo.id), mapIdGeneration(copy.mapInfo.id), int(copy.mapInfo.rev),
                size_t(copy.mapPoints.size()), size_t(copy.keyframes.size()), double(seconds) * 1000.0);
    meta->mapPoolMutex.unlock();
    mapCopyMutex.unlock();
    return true;
}

void MapManager::requestMapCopyUpdate(const char* reason, const MapId& mapId) {
    // Without a scheduler the request is dropped silently.
    if (mapCommandScheduler)
        mapCommandScheduler->scheduleEmptyMapCommand(reason, mapId);
}

// Asks for a new copy when the tracked points vote for another master keyframe by a clear enough
// margin. It locks the sightings mutex itself, so a caller must not already hold it, and takes
// checkScratchMutex inside it; keep that order.
void MapManager::checkIfMapCopyNeedsUpdate(const MapId& mapId) {
    const SourceMapMeta::Ptr meta = findMeta(mapId, "MapManager::checkIfMapCopyNeedsUpdate(sourceMapMetaMutex):");
    if (!meta || !meta->sourceMap) {
        AR_LOG_ERROR("MapManager::checkIfMapCopyNeedsUpdate(): Cannot find map with id '%s'", mapIdText(mapId));
        return;
    }
    meta->mapPointSightingsMutex.lock("MapManager::checkIfMapCopyNeedsUpdate(mapPointSightingsMutex):");
    const KeyframeId::UniqueId oldKf = mapCopier->getMasterKeyframe();
    // No slice has a master yet, or nothing was tracked: there is nothing to compare.
    if (oldKf == KeyframeId::INVALID_UNIQUEID || meta->recentlyTrackedMapPoints.empty()) {
        meta->mapPointSightingsMutex.unlock();
        return;
    }
    // The voted list is the manager's scratch, shared by the checks of every map.
    checkScratchMutex.lock();
    const MapVoter& voter = meta->sourceMap->getMapVoter();
    voter.vote(meta->recentlyTrackedMapPoints, votedKeyframes);
    const float voteSeconds = voter.getVoteDuration();
    if (voteSeconds > mapManagerConfig->maxVotingTimeBeforeWarning)
        AR_LOG_WARNING("MapManager::checkIfMapCopyNeedsUpdate(): Voting took %.2fms", double(voteSeconds) * 1000.0);
    if (votedKeyframes.empty()) {
        checkScratchMutex.unlock();
        meta->mapPointSightingsMutex.unlock();
        return;
    }
    // The results are copied into locals while checkScratchMutex is held, since another map's
    // check may overwrite the shared list once it is released.
    const uint16_t newKf = votedKeyframes[0].kfId;
    const uint32_t firstVotes = votedKeyframes[0].count;
    // The old master's votes among the entries after the first; the voter
    // lists keyframes without votes too, and those count as not found.
    int32_t oldVotes = -1;
    // Starts at 1 because entry 0 is the new master. If the old master is itself entry 0, oldVotes
    // stays -1, but the equality test below returns before it is used.
    for (uint32_t i = 1; i < votedKeyframes.size() && oldVotes < 0; ++i)
        if (votedKeyframes[i].kfId == oldKf.get() && votedKeyframes[i].count > 0)
            oldVotes = int32_t(votedKeyframes[i].count);
    checkScratchMutex.unlock();
    const size_t sightings = meta->mapPointSightings.size();
    AR_LOG_INFO("MapManager::checkIfMapCopyNeedsUpdate(): sliceKfId = %d votedKfId = %d", int(oldKf.get()),
                int(newKf));
    meta->mapPointSightingsMutex.unlock();

    // An unchanged master ends the check even with many sightings queued; returnMap has its own
    // bound for that case.
    if (newKf == oldKf.get())
        return;
    const MapId sourceId = meta->sourceMap->getMapInfo().id;
    // A negative limit counts as 0. Cast directly to size_t it would become a huge number and the
    // test would not fire.
    if (sightings > size_t(mapManagerConfig->maxMapPointSightings < 0 ? 0 : mapManagerConfig->maxMapPointSightings)) {
        AR_LOG_INFO("MapManager::checkIfMapCopyNeedsUpdate(): Triggering map copy due to too many mapPointSightings %zu",
                    sightings);
        requestMapCopyUpdate("checkIfMapCopyNeedsUpdate", sourceId);
        return;
    }
    // The margin keeps the slice from flipping between two keyframes with similar votes. With 10
    // old votes and a required improvement of 0.25, 12.5 is cut to 12, so the new master needs at
    // least 13.
    if (oldVotes >= 0) {
        // The lead the new master needs, in single precision, truncated.
        const uint32_t needed =
            uint32_t(float(oldVotes) * (1.f + mapManagerConfig->minMasterKeyframeImprovementForCopy));
        if (firstVotes > needed)
            requestMapCopyUpdate("checkIfMapCopyNeedsUpdate", sourceId);
        return;
    }
    // The old master has no votes at all: its coverage counts 0.
    AR_LOG_INFO("MapManager::checkIfMapCopyNeedsUpdate(): Triggering map copy due to coverage improved by %.2f%s - "
                "oldKf: %d, newKf: %d",
                0.0, " percent", int(oldKf.get()), int(newKf));
    requestMapCopyUpdate("checkIfMapCopyNeedsUpdate", sourceId);
}

void MapManager::checkIfSliceNeedsUpdateBasedonPose(const Map* map, const Pose& pose) {
    if (!map) {
        AR_LOG_ERROR("MapManager::checkIfSliceNeedsUpdateBasedonPose(): 'map' parameter is nullptr");
        return;
    }
    const SourceMapMeta::Ptr meta =
        findMeta(map->mapInfo.id, "MapManager::checkIfSliceNeedsUpdateBasedonPose(sourceMapMetaMutex):");
    if (!meta || !meta->sourceMap) {
        AR_LOG_ERROR("MapManager::checkIfSliceNeedsUpdateBasedonPose(): Could not find map for given MapId");
        return;
    }
    meta->cameraPoseMutex.lock("MapManager::checkIfSliceNeedsUpdateBasedonPose(cameraPoseMutex):");
    float degrees = 0.f;
    const bool haveCamera = cameraFieldOfView(*meta->sourceMap, degrees);
    // Stored before the early returns below, so that poseBasedKeyframe finds the latest pose at
    // the next copy even when this call asks for none.
    meta->cameraPose = pose;
    meta->cameraPoseMutex.unlock();
    const KeyframeId::UniqueId oldKf = mapCopier->getMasterKeyframe();
    if (oldKf == KeyframeId::INVALID_UNIQUEID || !haveCamera)
        return;
    const KeyframeId closest = meta->sourceMap->getMapVoter().getPoseBasedClosestKeyframe(pose, degrees);
    // Unlike the voting check there is no margin here: a different closest keyframe is enough to
    // request a copy.
    if (!closest.isUniqueIdValid() || closest.getUniqueId() == oldKf)
        return;
    AR_LOG_INFO("MapManager::checkIfSliceNeedsUpdateBasedonPose(): Triggering map copy due to change in closest "
                "keyframe - oldKf: %d, newKf: %d",
                int(oldKf.get()), int(closest.getUniqueId().get()));
    requestMapCopyUpdate("checkIfSliceNeedsUpdateBasedonPose", meta->sourceMap->getMapInfo().id);
}

// Replaces the tracked list as a whole, then runs the voting check. An empty input counts as
// success and leaves the previous list in place. The result says whether the map was found, not
// whether a copy was requested.
bool MapManager::setRecentlyTrackerMapPoints(const MapId& mapId, const AR::Common::Vector<uint32_t>& uniqueIds) {
    if (uniqueIds.empty())
        return true;
    const SourceMapMeta::Ptr meta = findMeta(mapId, "MapManager::setRecentlyTrackerMapPoints(sourceMapMetaMutex):");
    if (!meta) {
        AR_LOG_ERROR("MapManager::setRecentlyTrackerMapPoints(): Could not find map for given MapId");
        return false;
    }
    meta->mapPointSightingsMutex.lock("MapManager::setRecentlyTrackerMapPoints(mapPointSightingsMutex):");
    meta->recentlyTrackedMapPoints.clear();
    for (uint32_t uid : uniqueIds)
        meta->recentlyTrackedMapPoints.push_back(MapPointId(MapPointId::UniqueId(uid)));
    // Must be released before the check below, which locks the same mutex again.
    meta->mapPointSightingsMutex.unlock();
    checkIfMapCopyNeedsUpdate(mapId);
    return true;
}

// Builds the slice from a snapshot of the tracked points, so the sightings mutex is not held
// meanwhile. If the map is not found, the slice is left as the caller passed it.
void MapManager::getMostActiveKeyframes(const MapId& mapId, SourceMapSlice& slice) {
    const char* label = "MapManager::getMostActiveKeyframe for incrementally release:";
    const SourceMapMeta::Ptr meta = findMeta(mapId, label);
    if (!meta || !meta->sourceMap)
        return;
    meta->mapPointSightingsMutex.lock(label);
    const MapPointIdVector points = meta->recentlyTrackedMapPoints;
    meta->mapPointSightingsMutex.unlock();
    // Clamped at 0 before the cast, as a negative setting would otherwise turn into a huge count.
    const size_t count = size_t(std::max(0, config.SLAM.Mapper.ICPFeatureExtractor.unkeyedInt));
    SourceMapSliceMaker maker;
    maker.makeFromPoints(meta->sourceMap, points, count, config.SLAM.MapCopier.minObservationsRatio, slice, false);
    // With no tracked points, or none that lead to a keyframe, the slice is built around the last
    // keyframe's neighbours instead.
    if (slice.getKeyframeIds().empty())
        maker.makeFromLastKeyframeNeighbours(meta->sourceMap, 0, count, config.SLAM.MapCopier.minSharedObservations,
                                             config.SLAM.MapCopier.minObservationsRatio, true, slice);
}

} // namespace Mapper
} // namespace SLAM
