// SLAM::Mapper::MapManager: the mapper's source maps. For each it keeps a
// SourceMapMeta: the SLAM::SourceMap, a pool of five read-only SLAM::Map
// copies that trackers check out, the map-point removals and sightings that
// trackers hand back (applied when the next copy is made), the tracker's last
// camera pose and the revision tables of the change check.
//
// Source maps are looked up by name alone, the generation of a requested id
// takes no part; a map id prints as its name, or "INVALID" with generation 0.
//
// Threads: any operation from any thread (the mapper's command thread, its
// asynchronous thread, the trackers). The meta list has its own lock, taken
// and released before any per-map lock; mapPoolMutex comes before the removal
// and sightings mutexes when they nest. Calls that work on a map after the
// lookup hold a counted reference to its meta, so that a destroy on another
// thread cannot free it under them; a copy still lent when its map goes keeps
// the meta alive until it comes back. updateMapCopy's scratch lists have a
// mutex of their own. Map observers are told under the meta-list lock: a call
// back into the map manager from an observer is reported and refused.
//
// The copy-update checks ask for a new copy through the mapper's command
// scheduler (an empty map command); setMapCommandScheduler gives it.
#pragma once

#include "SLAM/KPI.h"
#include "SLAM/Map.h"
#include "SLAM/MapCopier.h"
#include "SLAM/MapInfo.h"
#include "SLAM/MapPoint.h"
#include "SLAM/MapVoter.h"
#include "SLAM/Mapper/IMapObserver.h"
#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"
#include "SLAM/SourceMapX3DExport.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace SLAM {

// Keyframes and map points of a source map.
struct MapSize {
    uint32_t numKeyframes = 0;
    uint32_t numMapPoints = 0;
};

namespace Mapper {

class Mapper;
class MapperKPILogger;
class IMapCommandScheduler;

using MapClientId = uint32_t;
constexpr MapClientId INVALID_MAP_CLIENT_ID = 0xFFFFFFFFu;

// What the mapper thread's objects reach through MapperThreadObject.
class MapManager_MapperThreadFunctions {
public:
    virtual const SourceMap* getSourceMap(const MapId& mapId) const = 0;
    virtual SourceMap* getSourceMap(const MapId& mapId) = 0;
    virtual bool clearSourceMap(const MapId& mapId) = 0;
    virtual bool destroySourceMap(const MapId& mapId) = 0;
    virtual bool activateSourceMap(const MapId& mapId) = 0;
    virtual bool deactivateSourceMap(const MapId& mapId) = 0;

protected:
    ~MapManager_MapperThreadFunctions() = default;
};

class MapManager : public AR::Common::RefCounterThreadSafe, public MapManager_MapperThreadFunctions {
public:
    using Ptr = AR::Common::SmartPtr<MapManager>;
    using IndexVector = AR::Common::Vector<uint32_t>;

    enum MapStatus : uint8_t { MAP_AVAILABLE = 0, MAP_BEING_COPIED = 1, MAP_CHECKED_OUT = 2 };
    static constexpr int MAP_POOL_SIZE = 5;

    struct MapPoolEntry {
        Map* map = nullptr;
        uint8_t status = MAP_AVAILABLE;
        uint32_t clients = 0; // the bits of the clients that hold the copy
    };

    // What tracker threads need to know of a source map, taken while the
    // map is held exclusively (each copy, a clear) and kept under
    // mapPoolMutex: the command thread changes the source map meanwhile.
    struct SourceMapRecord {
        uint32_t numKeyframes = 0;
        uint32_t numMapPoints = 0;
        uint16_t generation = 0;
        uint32_t count = 0;       // the value kept after the map information
        unsigned initialized = 0; // the SourceMap::isInitialized criteria met
        int32_t activeKeyframeGroup = 0;
        SourceKeyframeSet::Stats keyframeStats;
        MapInfo info;
    };

    template <class REVISION>
    struct RevisionHolder {
        REVISION revision{};
        bool seen = false;
    };
    // A map point's revision for the change check: its observation revision
    // above its position revision.
    using MapPointRevision = uint64_t;
    struct MapDataRevisions {
        AR::Common::FlatMap<uint16_t, RevisionHolder<uint32_t>> keyframes;
        AR::Common::FlatMap<uint32_t, RevisionHolder<MapPointRevision>> mapPoints;
    };

    class SourceMapMeta : public AR::Common::RefCounterThreadSafe {
    public:
        using Ptr = AR::Common::SmartPtr<SourceMapMeta>;
        SourceMapMeta();
        ~SourceMapMeta() override;
        SourceMapMeta(const SourceMapMeta&) = delete;
        SourceMapMeta& operator=(const SourceMapMeta&) = delete;

        MapPoolEntry mapPool[MAP_POOL_SIZE];
        AR::Common::LoggingMutex mapPoolMutex;
        IndexVector mapPointRemovalList;
        AR::Common::LoggingMutex mapPointRemovalMutex;
        MapPoint::SightingVector mapPointSightings;
        MapPointIdVector recentlyTrackedMapPoints;
        AR::Common::LoggingMutex mapPointSightingsMutex;
        Pose cameraPose;
        AR::Common::LoggingMutex cameraPoseMutex;
        SourceMap* sourceMap = nullptr;
        SourceMapRecord sourceRecord; // under mapPoolMutex
        bool active = false;
        MapDataRevisions mapDataRevisions;
    };

    MapManager(Mapper* mapper, MapperKPILogger* kpiLogger, KPI* kpi, Config_Vesk& config);
    ~MapManager() override;
    MapManager(const MapManager&) = delete;
    MapManager& operator=(const MapManager&) = delete;

    bool init();
    void shutDown();
    // Where the copy-update checks ask for a new copy (the mapper's command
    // scheduler); none: the checks decide but ask nobody.
    void setMapCommandScheduler(IMapCommandScheduler* scheduler) { mapCommandScheduler = scheduler; }

    // ---- source maps and their lifecycle
    virtual SourceMap* createSourceMap(const AR::Common::RuntimeUniqueStringId* name);
    virtual bool isSourceMapActive(const MapId& mapId);
    virtual void getMapIds(AR::Common::Vector<MapId>& ids) const;
    const SourceMap* getSourceMap(const MapId& mapId) const override;
    SourceMap* getSourceMap(const MapId& mapId) override;
    bool clearSourceMap(const MapId& mapId) override;
    bool activateSourceMap(const MapId& mapId) override;
    bool deactivateSourceMap(const MapId& mapId) override;
    bool destroySourceMap(const MapId& mapId) override;
    bool activateSourceMap(SourceMap* sourceMap);
    void setCameras(const MapId& mapId, const CameraVectorPtr& cameras);

    // The metadata of a map; no lock taken (the caller holds the meta-list lock).
    SourceMapMeta* getSourceMapDetails(const MapId& mapId) const;
    // Called by whoever holds the source map exclusively after changing it
    // outside a command: the size and state queries answer from this record.
    void recordSourceMap(const MapId& mapId);
    bool getSourceMapSize(const MapId& mapId, MapSize& size) const;
    bool getSourceMapKeyframeStats(const MapId& mapId, SourceKeyframeSet::Stats& stats) const;
    bool getSourceMapInfo(const MapId& mapId, MapInfo& info) const;
    bool isSourceMapInitialized(const MapId& mapId, unsigned criteria) const;
    KeyframeId::UniqueId getKeyframeUniqueId(const MapId& mapId);
    AR::Common::Vector<KeyframeId::UniqueId> getKeyframeUniqueIds(const MapId& mapId, int count);
    KeyframeId::UniqueId getActiveKeyframeGroupId(const MapId& mapId);

    // ---- map-copy check-out
    MapClientId registerMapClient(const std::string& name);
    std::string getClientName(MapClientId client) const;
    const Map* getLatestMap(const MapId& mapId, const MapClientId client, size_t& size,
                            const AR::Common::TimeStamp& timeStamp) const;
    bool returnMap(const MapClientId client, const Map* map, const IndexVector* removalList,
                   const MapPoint::SightingVector* sightings, const Pose* pose, bool checkForUpdate);
    bool applyMapPointRemovalList(SourceMapMeta* meta);
    bool applyMapPointSightings(SourceMapMeta* meta);

    // ---- map-copy update and slice selection
    bool updateMapCopy(const MapId& mapId);
    void checkIfMapCopyNeedsUpdate(const MapId& mapId);
    void checkIfSliceNeedsUpdateBasedonPose(const Map* map, const Pose& pose);
    bool setRecentlyTrackerMapPoints(const MapId& mapId, const AR::Common::Vector<uint32_t>& mapPointUniqueIds);
    void getMostActiveKeyframes(const MapId& mapId, SourceMapSlice& slice);

    // ---- change notification and map visualisation
    void checkForMapChanges(const MapObserverList& observers);
    void visualizeMap(const MapId& mapId) const;

    // The copier of every map copy (for the mapper and its tests).
    const MapCopier& getMapCopier() const { return *mapCopier; }

private:
    // The meta of a map of that name (with a counted reference), or null.
    SourceMapMeta::Ptr findMeta(const MapId& mapId, const char* label) const;
    SourceMapMeta* findMetaLocked(const MapId& mapId) const;
    // Takes the meta-list lock, unless the calling thread is telling the map
    // observers (it holds it already): then the call is reported and refused.
    bool lockMetas(const char* label) const;
    void unlockMetas() const;
    void releaseAllMetas();
    bool setActive(const MapId& mapId, bool active);
    // Brings the meta's record up to its source map; the caller holds
    // mapPoolMutex and the source map exclusively.
    static void recordSourceMap(SourceMapMeta& meta);
    // The pool's stalest free entry; -1 when none is free.
    int chooseEntryToFill(SourceMapMeta& meta);
    // The slice rules of updateMapCopy.
    void copySlice(SourceMapMeta& meta, Map& copy);
    KeyframeId fallbackKeyframe(const SourceMap& map) const;
    KeyframeId poseBasedKeyframe(SourceMapMeta& meta, const char* cameraPoseLabel);
    // The field of view of camera 0 in degrees; false when there is no camera 0.
    static bool cameraFieldOfView(const SourceMap& map, float& degrees);
    void requestMapCopyUpdate(const char* reason, const MapId& mapId);
    void checkMapChanges(SourceMapMeta& meta, const MapObserverList& observers);

    Config_Mapper::Config_MapManager* mapManagerConfig;
    Config_Vesk& config;
    AR::Common::Vector<SourceMapMeta::Ptr> sourceMapMetas;
    // Destroyed maps whose copies are still lent; each goes when its last
    // copy is returned. Under sourceMapMetaMutex.
    AR::Common::Vector<SourceMapMeta::Ptr> retiredMetas;
    mutable AR::Common::LoggingMutex sourceMapMetaMutex;
    AR::Common::Timing mapCopyTiming;
    AR::Common::SmartPtr<MapperKPILogger> kpiLogger;
    MapCopier* mapCopier = nullptr;
    MapVoter::KeyframeCounts votedKeyframes;
    // The vote-based checks run on the trackers' threads, each under its own
    // map's sightings lock; the voted list they share takes this one.
    AR::Common::Mutex checkScratchMutex;
    MapPointIdVector recentlyTrackedScratch;
    // updateMapCopy is called from the command thread and from map creation
    // and clearing on the bridges' threads: its scratch lists, the copier and
    // the timing record are used under this lock.
    AR::Common::Mutex mapCopyMutex;
    Mapper* mapper;
    IMapCommandScheduler* mapCommandScheduler = nullptr;
    mutable AR::Common::Mutex mapClientMutex;
    MapClientId nextMapClientId = 1;
    AR::Common::Vector<std::pair<MapClientId, std::string>, AR::Common::VectorGrowConstant<16>> mapClients;
    KPI* kpi;
    SourceMapX3DExport revisionsExport;
    AR::Common::Vector<MapId> knownMapIds;
    AR::Common::Vector<MapId> seenMapIds; // scratch of checkForMapChanges
    struct TrackerFrameIds {
        AR::Common::Vector<uint16_t> ids;
    } trackerFrameIds;
    // The thread telling the map observers, while it does.
    mutable std::atomic<std::thread::id> notifyingThread{};
};

// A map id as log lines print it: its name, or "INVALID".
const char* mapIdText(const MapId& mapId);
// Its generation as log lines print it: 0 for an invalid id.
int mapIdGeneration(const MapId& mapId);

} // namespace Mapper
} // namespace SLAM
