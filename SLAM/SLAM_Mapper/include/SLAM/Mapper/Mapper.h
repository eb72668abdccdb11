// SLAM::Mapper::Mapper: the mapper as its map commands, its command manager
// and its command tools reach it: the map manager that owns the source maps,
// the lock that makes source-map access exclusive, the map-voter refresh after
// a change and the command scheduler.
//
// Threads: getMapManager, getMapCommandScheduler and getMapCommandTools from
// any thread; updateMapVoter only while the caller holds getSourceMapMutex
// (the command thread, or an exclusive-access callback).
#pragma once

#include "AR/Common/Mutex.h"

namespace SLAM {

struct MapId;

namespace Mapper {

class IMapCommandScheduler;
class MapCommandTools;
class MapManager;

class Mapper {
public:
    virtual ~Mapper() = default;

    virtual MapManager* getMapManager() = 0;
    // Held around every map command's execution and every exclusive access.
    virtual AR::Common::Mutex& getSourceMapMutex() = 0;
    // Rebuilds the map voter of the map when its revision moved since the last rebuild.
    virtual void updateMapVoter(const MapId& mapId) = 0;
    virtual IMapCommandScheduler* getMapCommandScheduler() = 0;
    virtual MapCommandTools* getMapCommandTools() const = 0;
};

} // namespace Mapper
} // namespace SLAM
