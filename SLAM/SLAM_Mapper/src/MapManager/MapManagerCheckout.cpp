// The map manager's check-out of map copies: clients, lending the newest
// copy, its return with the tracker's removals, sightings and pose, and
// applying what was handed back when the next copy is made.
#include "SLAM/Mapper/MapManager.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace SLAM {
namespace Mapper {

namespace {

template <class CLIENTS>
auto findClient(CLIENTS& clients, MapClientId id) {
    return std::lower_bound(clients.begin(), clients.end(), id,
                            [](const auto& entry, MapClientId value) { return entry.first < value; });
}

// Queued removals and sightings beyond this many times "maxMapPointSightings"
// ask for a copy, which applies them.
constexpr size_t kQueuedFeedbackBoundFactor = 16;

bool lendsCopy(const MapManager::SourceMapMeta& meta, const Map* map) {
    for (const MapManager::MapPoolEntry& entry : meta.mapPool)
        if (entry.map == map)
            return true;
    return false;
}

bool validStatus(uint8_t status) {
    return status == MapManager::MAP_AVAILABLE || status == MapManager::MAP_CHECKED_OUT;
}

// The newest copy first: a higher generation, then a higher revision.
bool newer(const Map& candidate, const Map& chosen) {
    return candidate.mapInfo.id.instance > chosen.mapInfo.id.instance ||
           (candidate.mapInfo.id.instance == chosen.mapInfo.id.instance && candidate.mapInfo.rev > chosen.mapInfo.rev);
}

} // namespace

MapClientId MapManager::registerMapClient(const std::string& name) {
    mapClientMutex.lock();
    const MapClientId id = nextMapClientId;
    if (id == 0) {
        mapClientMutex.unlock();
        AR_LOG_ERROR("MapManager::registerMapClient(): Out of unique map client ids");
        return INVALID_MAP_CLIENT_ID;
    }
    auto position = findClient(mapClients, id);
    if (position == mapClients.end() || position->first != id)
        position = mapClients.insert(position, std::make_pair(id, std::string()));
    position->second = name;
    AR_LOG_INFO("MapManager::registerMapClient(): Registered new map client named %s with ID %d", name.c_str(),
                int(id));
    nextMapClientId = id << 1; // 2^31 doubles to 0: no ids left
    mapClientMutex.unlock();
    return id;
}

std::string MapManager::getClientName(MapClientId client) const {
    if (client == INVALID_MAP_CLIENT_ID)
        return "INVALID";
    mapClientMutex.lock();
    const auto position = findClient(mapClients, client);
    const std::string name =
        position != mapClients.end() && position->first == client ? position->second : std::string("UNKNOWN CLIENT");
    mapClientMutex.unlock();
    return name;
}

const Map* MapManager::getLatestMap(const MapId& mapId, const MapClientId client, size_t& size,
                                    const AR::Common::TimeStamp& timeStamp) const {
    if (client != INVALID_MAP_CLIENT_ID) {
        mapClientMutex.lock();
        const auto position = findClient(mapClients, client);
        const bool known = position != mapClients.end() && position->first == client;
        mapClientMutex.unlock();
        if (!known) {
            AR_LOG_ERROR("MapManager::getLatestMap(): Invalid client %u", unsigned(client));
            return nullptr;
        }
    }
    const SourceMapMeta::Ptr meta = findMeta(mapId, "MapManager::getLatestMap():");
    if (!meta) {
        AR_LOG_ERROR("MapManager::getLatestMap(): Could not find map for given MapId");
        return nullptr;
    }
    meta->mapPoolMutex.lock("MapManager::getLatestMap():");
    for (const MapPoolEntry& entry : meta->mapPool) {
        if (entry.clients & client) {
            meta->mapPoolMutex.unlock();
            AR_LOG_ERROR("MapManager::getLatestMap(): %s wants to check out a map, but hasn't returned the previous "
                         "one yet",
                         getClientName(client).c_str());
            return nullptr;
        }
        if (entry.clients == 0 && entry.status == MAP_CHECKED_OUT) {
            meta->mapPoolMutex.unlock();
            AR_LOG_ERROR("MapManager::getLatestMap(): A map is checked out, but has no known client");
            return nullptr;
        }
    }
    int latestIdx = -1;
    for (int i = 0; i < MAP_POOL_SIZE && latestIdx < 0; ++i) {
        const MapPoolEntry& entry = meta->mapPool[i];
        // The status first: a copy being filled is written without the pool
        // lock, so its id must not be read.
        if (entry.status == MAP_BEING_COPIED || !entry.map->mapInfo.id.isValid())
            continue;
        if (!validStatus(entry.status))
            AR_REPORT("mapPool[i].status == MAP_AVAILABLE || mapPool[i].status == MAP_CHECKED_OUT");
        latestIdx = i;
    }
    if (latestIdx < 0) {
        meta->mapPoolMutex.unlock();
        AR_LOG_ERROR("MapManager::getLatestMap(): There is no map available");
        return nullptr;
    }
    for (int i = 0; i < MAP_POOL_SIZE; ++i) {
        const MapPoolEntry& entry = meta->mapPool[i];
        if (!validStatus(entry.status))
            continue;
        if (timeStamp.getAsNanoSeconds() > 0 && entry.map->mapInfo.revTime == timeStamp) {
            latestIdx = i;
            break;
        }
        if (newer(*entry.map, *meta->mapPool[latestIdx].map))
            latestIdx = i;
    }
    MapPoolEntry& chosen = meta->mapPool[latestIdx];
    if (!validStatus(chosen.status))
        AR_REPORT("mapPool[latestIdx].status == MAP_AVAILABLE || mapPool[latestIdx].status == MAP_CHECKED_OUT");
    chosen.status = MAP_CHECKED_OUT;
    chosen.clients |= client;
    size = meta->sourceMap ? size_t(meta->sourceRecord.count) : 0u;
    const Map* copy = chosen.map;
    meta->mapPoolMutex.unlock();
    return copy;
}

bool MapManager::returnMap(const MapClientId client, const Map* map, const IndexVector* removalList,
                           const MapPoint::SightingVector* sightings, const Pose* pose, bool checkForUpdate) {
    if (!map) {
        AR_LOG_ERROR("MapManager::returnMap(): 'map' parameter is nullptr");
        return false;
    }
    // The copy's own map, or, when that was destroyed while the copy was
    // lent, the record it left behind.
    const MapId copyId = map->mapInfo.id; // the copy may be emptied below
    SourceMapMeta::Ptr meta;
    bool retired = false;
    if (lockMetas("MapManager::returnMap(sourceMapMetaMutex):")) {
        meta = findMetaLocked(map->mapInfo.id);
        // A map made again under the copy's name does not hold it: the record
        // its own map left behind does. (Pool copies never move once made.)
        const bool live = meta && lendsCopy(*meta, map);
        for (uint32_t i = 0; !live && !retired && i < retiredMetas.size(); ++i)
            if (lendsCopy(*retiredMetas[i], map)) {
                meta = retiredMetas[i];
                retired = true;
            }
        unlockMetas();
    }
    if (!meta) {
        AR_LOG_ERROR("MapManager::getLatestMap(): Could not find map for given MapId");
        return false;
    }
    meta->mapPoolMutex.lock("MapManager::returnMap(mapPoolMutex):");
    MapPoolEntry* entry = nullptr;
    for (MapPoolEntry& e : meta->mapPool)
        if (e.map == map)
            entry = &e;
    if (!entry) {
        meta->mapPoolMutex.unlock();
        AR_LOG_ERROR("MapManager::returnMap(): The returned map is not known to MapManager");
        return false;
    }
    if (entry->status != MAP_CHECKED_OUT) {
        AR_LOG_ERROR("MapManager::returnMap(): The returned map is not marked as checked out");
        meta->mapPoolMutex.unlock();
        return false;
    }
    if (!(entry->clients & client)) {
        AR_LOG_ERROR("MapManager::returnMap(): The returned map is not marked as checked out by client %s",
                     getClientName(client).c_str());
        meta->mapPoolMutex.unlock();
        return false;
    }
    size_t queued = 0;
    if (removalList && removalList->size() > 0) {
        meta->mapPointRemovalMutex.lock("MapManager::returnMap(mapPointRemovalMutex):");
        for (uint32_t id : *removalList)
            meta->mapPointRemovalList.push_back(id);
        queued += meta->mapPointRemovalList.size();
        meta->mapPointRemovalMutex.unlock();
    }
    if (sightings) {
        meta->mapPointSightingsMutex.lock("MapManager::returnMap(mapPointSightingsMutex):");
        meta->recentlyTrackedMapPoints.clear();
        for (const MapPoint::Sighting& s : *sightings) {
            meta->mapPointSightings.push_back(s);
            meta->recentlyTrackedMapPoints.push_back(MapPointId(MapPointId::UniqueId(s.mapPointUniqueId)));
            AR_LOG_VERBOSE("returnMap:: map point %d added to recently tracked map points", int(s.mapPointUniqueId));
        }
        AR_LOG_INFO("returnMap:: size of recentlyTrackedMapPoints  = %zu, size of mapPointSightings = %zu",
                    size_t(meta->recentlyTrackedMapPoints.size()), size_t(meta->mapPointSightings.size()));
        queued += meta->mapPointSightings.size();
        meta->mapPointSightingsMutex.unlock();
    }
    entry->clients &= ~client;
    bool poolFree = true;
    if (entry->clients == 0) {
        entry->status = MAP_AVAILABLE;
        // A copy of a cleared or rebuilt map is never lent again. The source
        // map is judged by its record: the command thread may be changing it.
        const SourceMapRecord& source = meta->sourceRecord;
        if (entry->map->keyframes.size() > 0 &&
            (!meta->sourceMap || source.numKeyframes == 0 || source.generation > entry->map->mapInfo.id.instance))
            entry->map->clear();
    }
    for (const MapPoolEntry& e : meta->mapPool)
        poolFree = poolFree && e.status != MAP_CHECKED_OUT;
    meta->mapPoolMutex.unlock();

    if (retired) {
        // The map is gone: no update to ask for; its record goes with its last copy.
        if (poolFree && lockMetas("MapManager::returnMap(sourceMapMetaMutex):")) {
            for (uint32_t i = 0; i < retiredMetas.size(); ++i)
                if (retiredMetas[i].get() == meta.get()) {
                    retiredMetas.erase(retiredMetas.begin() + i);
                    break;
                }
            unlockMetas();
        }
        return true;
    }
    // The queues drain only when a copy is made. A tracker that stays where it
    // is asks for none (its slice does not change, no keyframe is added), so
    // without a bound they would grow by every frame's sightings for as long as
    // it stays.
    const size_t queueBound = kQueuedFeedbackBoundFactor * size_t(std::max(1, mapManagerConfig->maxMapPointSightings));
    if (queued > queueBound) {
        AR_LOG_INFO("MapManager::returnMap(): Triggering map copy to apply %zu queued removals and sightings", queued);
        requestMapCopyUpdate("returnMap", copyId);
        return true;
    }
    if (checkForUpdate) {
        if (pose && mapManagerConfig->useCopyAroundPose)
            checkIfSliceNeedsUpdateBasedonPose(map, *pose);
        else
            checkIfMapCopyNeedsUpdate(map->mapInfo.id);
    }
    return true;
}

bool MapManager::applyMapPointRemovalList(SourceMapMeta* meta) {
    meta->mapPointRemovalMutex.lock("MapManager::applyMapPointRemovalList():");
    if (meta->mapPointRemovalList.size() > 0) {
        AR_LOG_INFO("MapManager::applyMapPointRemovalList(): Making %zu map points to outliers",
                    size_t(meta->mapPointRemovalList.size()));
        for (uint32_t uid : meta->mapPointRemovalList) {
            // Looked up by unique id; a point the mapper removed meanwhile is passed over.
            const SourceMapPoint* point =
                meta->sourceMap ? meta->sourceMap->getMapPointSet().getMapPoint(MapPointId(MapPointId::UniqueId(uid)))
                                : nullptr;
            if (point)
                meta->sourceMap->makeMapPointOutlier(point->getId());
        }
    }
    meta->mapPointRemovalList.clear();
    meta->mapPointRemovalMutex.unlock();
    return true;
}

bool MapManager::applyMapPointSightings(SourceMapMeta* meta) {
    meta->mapPointSightingsMutex.lock("MapManager::applyMapPointSightings():");
    for (const MapPoint::Sighting& s : meta->mapPointSightings) {
        SourceMapPoint* point =
            meta->sourceMap
                ? meta->sourceMap->getMapPointSet().getMapPoint(MapPointId(MapPointId::UniqueId(s.mapPointUniqueId)))
                : nullptr;
        if (point)
            point->addObservationDirection(s.direction);
    }
    meta->mapPointSightings.clear();
    meta->mapPointSightingsMutex.unlock();
    return true;
}

} // namespace Mapper
} // namespace SLAM
