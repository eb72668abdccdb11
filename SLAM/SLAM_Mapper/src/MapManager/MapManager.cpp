// The map manager's source maps: construction, the per-map record, the
// lifecycle of a source map and the queries by map id.
#include "SLAM/Mapper/MapManager.h"

#include "SLAM/Mapper/MapperKPILogger.h"
#include "SLAM/Mapper/MapperThreadObject.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

// An invalid id prints as "INVALID" and its generation as 0, so the log calls below can format ids
// without checking them first.
const char* mapIdText(const MapId& mapId) {
    return mapId.isValid() ? mapId.id.str().c_str() : "INVALID";
}

int mapIdGeneration(const MapId& mapId) {
    return mapId.isValid() ? int(mapId.instance) : 0;
}

// ---- the mapper thread's way in

namespace {
// The implicit conversion needs MapManager to derive from the interface. A null manager converts
// to a null interface pointer, which is what the checks in the wrappers below rely on.
MapManager_MapperThreadFunctions* threadFunctions(MapManager* m) {
    return m;
}
const MapManager_MapperThreadFunctions* threadFunctions(const MapManager* m) {
    return m;
}
} // namespace

// The const overload of threadFunctions() is chosen here, so a caller with a const manager gets
// only a const map. Null comes back for a null manager as well as for an id that is not found.
const SourceMap* MapperThreadObject::getSourceMap(const MapManager* mapManager, const MapId& mapId) {
    const MapManager_MapperThreadFunctions* f = threadFunctions(mapManager);
    return f ? f->getSourceMap(mapId) : nullptr;
}
SourceMap* MapperThreadObject::getSourceMap(MapManager* mapManager, const MapId& mapId) {
    MapManager_MapperThreadFunctions* f = threadFunctions(mapManager);
    return f ? f->getSourceMap(mapId) : nullptr;
}
// A null manager gives false, just as an unknown id does, so callers cannot tell the two apart by
// the result. The three wrappers below behave the same way.
bool MapperThreadObject::clearSourceMap(MapManager* mapManager, const MapId& mapId) {
    MapManager_MapperThreadFunctions* f = threadFunctions(mapManager);
    return f && f->clearSourceMap(mapId);
}
bool MapperThreadObject::activateSourceMap(MapManager* mapManager, const MapId& mapId) {
    MapManager_MapperThreadFunctions* f = threadFunctions(mapManager);
    return f && f->activateSourceMap(mapId);
}
bool MapperThreadObject::deactivateSourceMap(MapManager* mapManager, const MapId& mapId) {
    MapManager_MapperThreadFunctions* f = threadFunctions(mapManager);
    return f && f->deactivateSourceMap(mapId);
}
bool MapperThreadObject::destroySourceMap(MapManager* mapManager, const MapId& mapId) {
    MapManager_MapperThreadFunctions* f = threadFunctions(mapManager);
    return f && f->destroySourceMap(mapId);
}

// ---- the per-map record

MapManager::SourceMapMeta::SourceMapMeta() = default;

// The record owns its source map and its pool copies. The copies are deleted whatever their
// status, so the last Ptr to a record must not go while a copy is checked out; destroySourceMap()
// parks such records in retiredMetas for this reason.
MapManager::SourceMapMeta::~SourceMapMeta() {
    if (sourceMap) {
        // The id is copied out while the map still exists, because getMapInfo() cannot be asked
        // once destroy() has run.
        const MapId id = sourceMap->getMapInfo().id;
        AR_LOG_INFO("SourceMapMeta::~SourceMapMeta(): Map with id '%s' (generation %d) has been destroyed",
                    mapIdText(id), mapIdGeneration(id));
        SourceMap::destroy(sourceMap);
        sourceMap = nullptr;
    }
    for (MapPoolEntry& entry : mapPool) {
        delete entry.map;
        entry.map = nullptr;
    }
}

// ---- the manager

MapManager::MapManager(Mapper* mapper_, MapperKPILogger* kpiLogger_, KPI* kpi_, Config_Vesk& config_)
    : mapManagerConfig(&config_.SLAM.Mapper.MapManager), config(config_), mapper(mapper_), kpi(kpi_),
      revisionsExport(config_) {
    // mapManagerConfig points into the caller's config_ rather than at a copy, so that object must
    // outlive the manager. createSourceMap() reads the same two thresholds again for the mutexes
    // of each new record.
    sourceMapMetaMutex.reportingThreshold = double(mapManagerConfig->mutexLoggingThreshold);
    sourceMapMetaMutex.warningThreshold = double(mapManagerConfig->mutexWarningThreshold);
    kpiLogger = kpiLogger_;
    mapCopier = new MapCopier(config, kpi);
}

MapManager::~MapManager() {
    delete mapCopier;
    mapCopier = nullptr;
    releaseAllMetas();
}

bool MapManager::init() {
    return true;
}

// Calling this before the destructor is fine: the destructor runs the same release again and then
// finds the lists empty.
void MapManager::shutDown() {
    releaseAllMetas();
}

void MapManager::releaseAllMetas() {
    if (!lockMetas("MapManager::shutdown"))
        return;
    AR::Common::Vector<SourceMapMeta::Ptr> released;
    // Swapping empties the member list in one step under the lock, and the local vector then holds
    // the references. A record that another call still holds through a Ptr outlives this function.
    released.swap(sourceMapMetas);
    retiredMetas.clear();
    unlockMetas();
    // The records go here, outside the lock (a map's destruction logs).
}

// Takes the lock on the map list unless the calling thread is the one recorded in notifyingThread.
// False means the lock was not taken, so the caller must return its failure value without calling
// unlockMetas(). Other threads pass the test and wait on the mutex as usual.
bool MapManager::lockMetas(const char* label) const {
    if (notifyingThread.load() == std::this_thread::get_id()) {
        AR_REPORT("MapManager: a map observer called back into the map manager, whose map list it holds; the call "
                  "is refused");
        return false;
    }
    sourceMapMetaMutex.lock(label);
    return true;
}

void MapManager::unlockMetas() const {
    sourceMapMetaMutex.unlock();
}

// Must be called with the map list locked. Only the name is compared and the generation is
// ignored: an id with name "a" and generation 2 finds a record named "a" of generation 1. With
// duplicate names the earliest created one wins, since new records are appended. An id with an
// empty name matches nothing.
MapManager::SourceMapMeta* MapManager::findMetaLocked(const MapId& mapId) const {
    const std::string& name = mapId.id.str();
    if (name.empty())
        return nullptr;
    for (const SourceMapMeta::Ptr& meta : sourceMapMetas)
        if (meta->sourceMap && meta->sourceMap->getMapInfo().id.id.str() == name)
            return meta.get();
    return nullptr;
}

// Does no locking of its own, so the caller must already hold the map list lock and keep it while
// using the returned pointer.
MapManager::SourceMapMeta* MapManager::getSourceMapDetails(const MapId& mapId) const {
    return findMetaLocked(mapId);
}

MapManager::SourceMapMeta::Ptr MapManager::findMeta(const MapId& mapId, const char* label) const {
    if (!lockMetas(label))
        return SourceMapMeta::Ptr();
    // The Ptr is made before unlocking, so the record stays alive for the caller even if another
    // thread removes it from the list straight afterwards. A failed lookup and a refused lock both
    // give an empty Ptr.
    const SourceMapMeta::Ptr meta(findMetaLocked(mapId));
    unlockMetas();
    return meta;
}

SourceMap* MapManager::createSourceMap(const AR::Common::RuntimeUniqueStringId* name) {
    // The record is built without any lock, since no other thread can reach it until it is pushed
    // onto the list.
    SourceMapMeta::Ptr meta(new SourceMapMeta());
    meta->sourceMap = SourceMap::create(config, name);
    meta->active = false;
    for (AR::Common::LoggingMutex* m :
         {&meta->mapPoolMutex, &meta->mapPointRemovalMutex, &meta->mapPointSightingsMutex}) {
        m->reportingThreshold = double(mapManagerConfig->mutexLoggingThreshold);
        m->warningThreshold = double(mapManagerConfig->mutexWarningThreshold);
    }
    // Each pool slot gets its own empty Map up front, available and with no clients. The slots
    // stay filled until the record's destructor deletes them.
    for (MapPoolEntry& entry : meta->mapPool) {
        entry.map = new Map();
        entry.status = MAP_AVAILABLE;
        entry.clients = 0;
    }
    const MapId id = meta->sourceMap->getMapInfo().id;
    // A map that cannot be filed goes with its record: handing it out would
    // hand out a destroyed map.
    if (!lockMetas("MapManager::createSourceMap():"))
        return nullptr;
    // Lookups by name find the first map of a name: a second one is kept
    // but cannot be reached by its name.
    if (findMetaLocked(id))
        AR_LOG_WARNING("MapManager::createSourceMap(): A map named '%s' exists already; lookups by that name "
                       "find the first one",
                       mapIdText(id));
    sourceMapMetas.push_back(meta);
    unlockMetas();
    // Runs after the list lock is released and is given the id, not the record. The local Ptr
    // keeps the new record alive meanwhile, whatever other threads do to the list.
    updateMapCopy(id);
    return meta->sourceMap;
}

bool MapManager::clearSourceMap(const MapId& mapId) {
    if (!lockMetas("MapManager::clearSourceMap(sourceMapMetaMutex):"))
        return false;
    // This raw pointer holds no reference. It stays good because destroySourceMap() needs the same
    // list lock to remove the record, so the lock is kept until the last use of meta.
    SourceMapMeta* meta = findMetaLocked(mapId);
    if (!meta) {
        AR_LOG_ERROR("MapManager::clearSourceMap(): Unknown map with id '%s' (generation %d)", mapIdText(mapId),
                     mapIdGeneration(mapId));
        unlockMetas();
        return false;
    }
    // Lock order: throughout this file a record's own mutexes are taken with the map list lock
    // already held. Taking them the other way round could deadlock against these methods.
    meta->mapPoolMutex.lock("MapManager::clearSourceMap(mapPoolMutex):");
    // Only available copies are emptied. A copy in any other state is left as it is, because a
    // client may still be reading it.
    for (MapPoolEntry& entry : meta->mapPool)
        if (entry.status == MAP_AVAILABLE)
            entry.map->clear();
    meta->mapPoolMutex.unlock();
    if (meta->sourceMap)
        meta->sourceMap->clear();
    meta->mapPoolMutex.lock("MapManager::clearSourceMap(mapPoolMutex):");
    // Refreshes sourceRecord after the map was cleared, under the mutex that guards the record.
    // Without it, size, info and keyframe queries would go on reporting the contents from before
    // the clear.
    recordSourceMap(*meta);
    meta->mapPoolMutex.unlock();
    meta->mapPointRemovalMutex.lock("MapManager::clearSourceMap(mapPointRemovalMutex):");
    meta->mapPointRemovalList.clear();
    meta->mapPointRemovalMutex.unlock();
    meta->mapPointSightingsMutex.lock("MapManager::clearSourceMap(mapPointSightingsMutex):");
    meta->mapPointSightings.clear();
    meta->recentlyTrackedMapPoints.clear();
    meta->mapPointSightingsMutex.unlock();
    const bool haveMap = meta->sourceMap != nullptr;
    // The id is copied while the lock is held, so that updateMapCopy() can be called after
    // unlocking without touching the record.
    const MapId id = haveMap ? meta->sourceMap->getMapInfo().id : MapId();
    unlockMetas();
    if (haveMap)
        updateMapCopy(id);
    return true;
}

// Shared body of activation and deactivation. It only sets the flag, so repeating a call succeeds
// and changes nothing. False means an unknown map or a refused lock.
bool MapManager::setActive(const MapId& mapId, bool active) {
    const char* operation = active ? "activateSourceMap" : "deactivateSourceMap";
    if (!lockMetas(active ? "MapManager::activateSourceMap():" : "MapManager::deactivateSourceMap():"))
        return false;
    SourceMapMeta* meta = findMetaLocked(mapId);
    if (meta)
        meta->active = active;
    unlockMetas();
    // Once the lock is released, meta is only tested for null here and not followed, and the
    // messages use the caller's id.
    if (!meta) {
        AR_LOG_ERROR("MapManager::%s(): Unknown map with id '%s' (generation %d)", operation, mapIdText(mapId),
                     mapIdGeneration(mapId));
        return false;
    }
    AR_LOG_INFO("MapManager::%s(): Map with id '%s' (generation %d) has been %s", operation, mapIdText(mapId),
                mapIdGeneration(mapId), active ? "activated" : "deactivated");
    return true;
}

bool MapManager::activateSourceMap(const MapId& mapId) {
    return setActive(mapId, true);
}

bool MapManager::deactivateSourceMap(const MapId& mapId) {
    return setActive(mapId, false);
}

// The pointer serves only to read the id, and the lookup then goes by name. With two maps of one
// name, the first in the list is activated even if the second was passed in.
bool MapManager::activateSourceMap(SourceMap* sourceMap) {
    if (!sourceMap) {
        AR_LOG_ERROR("MapManager::activateSourceMap(): 'sourceMap' parameter is nullptr");
        return false;
    }
    return activateSourceMap(sourceMap->getMapInfo().id);
}

bool MapManager::destroySourceMap(const MapId& mapId) {
    if (!lockMetas("MapManager::destroySourceMap():"))
        return false;
    // Holding a Ptr keeps the record alive after it is erased from the list. Making one from a raw
    // pointer relies on the reference count living in the record itself; a pointer type with a
    // separate count would delete it twice.
    SourceMapMeta::Ptr meta(findMetaLocked(mapId));
    if (!meta) {
        unlockMetas();
        AR_LOG_ERROR("MapManager::destroySourceMap(): Unknown map with id '%s' (generation %d)", mapIdText(mapId),
                     mapIdGeneration(mapId));
        return false;
    }
    for (uint32_t i = 0; i < sourceMapMetas.size(); ++i)
        if (sourceMapMetas[i].get() == meta.get()) {
            // Erasing shifts the later records down, so the loop stops at once. If another map has
            // the same name, lookups by that name now find that one.
            sourceMapMetas.erase(sourceMapMetas.begin() + i);
            break;
        }
    AR_LOG_INFO("MapManager::destroySourceMap(): Map with id '%s' (generation %d) has been removed from list of "
                "known maps",
                mapIdText(mapId), mapIdGeneration(mapId));
    // A copy still lent keeps its map's record (and the copy) until it comes back.
    meta->mapPoolMutex.lock("MapManager::destroySourceMap(mapPoolMutex):");
    // One checked-out copy is enough to retire the record. The list lock is held from the erase to
    // the push onto retiredMetas, so no thread that takes the lock sees a lent record in neither
    // list.
    bool lent = false;
    for (const MapPoolEntry& entry : meta->mapPool)
        lent = lent || entry.status == MAP_CHECKED_OUT;
    meta->mapPoolMutex.unlock();
    if (lent)
        retiredMetas.push_back(meta);
    unlockMetas();
    meta = SourceMapMeta::Ptr(); // destroyed here unless lent or held by another call
    return true;
}

void MapManager::setCameras(const MapId& mapId, const CameraVectorPtr& cameras) {
    if (!lockMetas("MapManager::setCamera():"))
        return;
    SourceMapMeta* meta = findMetaLocked(mapId);
    // An unknown id or a refused lock is ignored without any result, so the caller cannot tell
    // from this call whether the cameras were set.
    if (meta && meta->sourceMap)
        meta->sourceMap->initCameras(cameras);
    unlockMetas();
}

// ---- queries

bool MapManager::isSourceMapActive(const MapId& mapId) {
    if (!lockMetas("MapManager::isSourceMapActive():"))
        return false;
    const SourceMapMeta* meta = findMetaLocked(mapId);
    // False stands for an inactive map, an unknown one and a refused lock alike.
    const bool active = meta && meta->active;
    unlockMetas();
    return active;
}

void MapManager::getMapIds(AR::Common::Vector<MapId>& ids) const {
    if (!lockMetas("MapManager::getMapIds():"))
        return;
    // The output is cleared only after the lock is obtained, so a refused call leaves the caller's
    // old contents in place. Maps sharing a name are each listed.
    ids.clear();
    for (const SourceMapMeta::Ptr& meta : sourceMapMetas)
        if (meta->sourceMap)
            ids.push_back(meta->sourceMap->getMapInfo().id);
    unlockMetas();
}

const SourceMap* MapManager::getSourceMap(const MapId& mapId) const {
    if (!lockMetas("MapManager::getSourceMap():"))
        return nullptr;
    const SourceMapMeta* meta = findMetaLocked(mapId);
    // The record keeps ownership of the map. The returned pointer holds no reference, so it must
    // not be used after the map has been destroyed or the manager shut down.
    const SourceMap* map = meta ? meta->sourceMap : nullptr;
    unlockMetas();
    return map;
}

SourceMap* MapManager::getSourceMap(const MapId& mapId) {
    if (!lockMetas("MapManager::getSourceMap():"))
        return nullptr;
    SourceMapMeta* meta = findMetaLocked(mapId);
    SourceMap* map = meta ? meta->sourceMap : nullptr;
    unlockMetas();
    return map;
}

bool MapManager::getSourceMapSize(const MapId& mapId, MapSize& size) const {
    if (!lockMetas("MapManager::getSourceMapSize():"))
        return false;
    SourceMapMeta* meta = findMetaLocked(mapId);
    if (meta && meta->sourceMap) {
        // Asked from tracker threads: the record, never the changing map.
        meta->mapPoolMutex.lock("MapManager::getSourceMapSize(mapPoolMutex):");
        // On failure size is left untouched, so the caller must check the result before reading
        // it. The stats and info queries below treat their outputs the same way.
        size.numKeyframes = meta->sourceRecord.numKeyframes;
        size.numMapPoints = meta->sourceRecord.numMapPoints;
        meta->mapPoolMutex.unlock();
    }
    unlockMetas();
    return meta && meta->sourceMap;
}

bool MapManager::getSourceMapKeyframeStats(const MapId& mapId, SourceKeyframeSet::Stats& stats) const {
    if (!lockMetas("MapManager::getSourceMapKeyframeStats():"))
        return false;
    SourceMapMeta* meta = findMetaLocked(mapId);
    if (meta && meta->sourceMap) {
        // Asked by the keyframe creator on a tracker's thread: the record.
        meta->mapPoolMutex.lock("MapManager::getSourceMapKeyframeStats(mapPoolMutex):");
        stats = meta->sourceRecord.keyframeStats;
        meta->mapPoolMutex.unlock();
    }
    unlockMetas();
    return meta && meta->sourceMap;
}

bool MapManager::getSourceMapInfo(const MapId& mapId, MapInfo& info) const {
    if (!lockMetas("MapManager::getSourceMapInfo():"))
        return false;
    SourceMapMeta* meta = findMetaLocked(mapId);
    if (meta && meta->sourceMap) {
        meta->mapPoolMutex.lock("MapManager::getSourceMapInfo(mapPoolMutex):");
        info = meta->sourceRecord.info;
        meta->mapPoolMutex.unlock();
    }
    unlockMetas();
    return meta && meta->sourceMap;
}

bool MapManager::isSourceMapInitialized(const MapId& mapId, unsigned criteria) const {
    if (!lockMetas("MapManager::isSourceMapInitialized():"))
        return false;
    SourceMapMeta* meta = findMetaLocked(mapId);
    bool initialized = false;
    if (meta && meta->sourceMap) {
        meta->mapPoolMutex.lock("MapManager::isSourceMapInitialized(mapPoolMutex):");
        // One matching bit is enough: criteria 3 against a recorded 2 gives 2, so true, while
        // criteria 1 gives 0, so false. Criteria of 0 can never be met.
        initialized = (meta->sourceRecord.initialized & criteria) != 0;
        meta->mapPoolMutex.unlock();
    }
    unlockMetas();
    return initialized;
}

KeyframeId::UniqueId MapManager::getKeyframeUniqueId(const MapId& mapId) {
    if (!lockMetas("MapManager::getKeyframeUniqueId():"))
        return KeyframeId::INVALID_UNIQUEID;
    SourceMapMeta* meta = findMetaLocked(mapId);
    // Unlike the queries above, this asks the map's live keyframe set and not sourceRecord, so the
    // call has to stay inside the list lock.
    const KeyframeId::UniqueId id =
        meta && meta->sourceMap ? meta->sourceMap->getKeyframeSet().getUniqueId() : KeyframeId::INVALID_UNIQUEID;
    unlockMetas();
    return id;
}

AR::Common::Vector<KeyframeId::UniqueId> MapManager::getKeyframeUniqueIds(const MapId& mapId, int count) {
    AR::Common::Vector<KeyframeId::UniqueId> ids;
    if (!lockMetas("MapManager::getKeyframeUniqueId():"))
        return ids;
    SourceMapMeta* meta = findMetaLocked(mapId);
    // The vector stays empty for an unknown map or a refused lock, so callers must not assume that
    // they got count ids back.
    if (meta && meta->sourceMap)
        ids = meta->sourceMap->getKeyframeSet().getUniqueIds(count);
    unlockMetas();
    return ids;
}

KeyframeId::UniqueId MapManager::getActiveKeyframeGroupId(const MapId& mapId) {
    if (!lockMetas("MapManager::getActiveKeyframeGroupId():"))
        return KeyframeId::INVALID_UNIQUEID;
    SourceMapMeta* meta = findMetaLocked(mapId);
    KeyframeId::UniqueId id = KeyframeId::INVALID_UNIQUEID;
    if (meta && meta->sourceMap) {
        // The add-keyframe-group command moves it on the command thread.
        meta->mapPoolMutex.lock("MapManager::getActiveKeyframeGroupId(mapPoolMutex):");
        // The cast keeps the low 16 bits of the recorded value. INVALID_UNIQUEID is returned only
        // when the map was not found or the lock was refused, unless the recorded value equals it.
        id = KeyframeId::UniqueId(uint16_t(meta->sourceRecord.activeKeyframeGroup));
        meta->mapPoolMutex.unlock();
    }
    unlockMetas();
    return id;
}

} // namespace Mapper
} // namespace SLAM
