/*
 * Clears a map and reports through result codes: -2 when the map is not found or clearing fails,
 * -1 when it has not been initialized, 1 on success.
 */
#include "SLAM/Mapper/MapCommands/MapCommandResetMap.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandResetMap::MapCommandResetMap() = default;

MapCommandResetMap::~MapCommandResetMap() = default;

std::string_view MapCommandResetMap::describeOutput(int result) {
    switch (result) {
    case -2:
        return "Failed to retrieve Map";
    case -1:
        return "Map is not initialized yet";
    case 1:
        return "Map reset successfully";
    default:
        return "Undefined value";
    }
}

std::string MapCommandResetMap::describe() {
    return "MapCommandResetMap";
}

unsigned int MapCommandResetMap::getProperties() const {
    return FOLLOWS_MAP_GENERATION | MAY_RENEW_MAP;
}

int MapCommandResetMap::execute(Mapper* mapper) {
    MapManager* mapManager = detail::mapManagerOf(mapper);
    const SourceMap* map = mMapId.isValid() ? getSourceMap(mapManager, mMapId) : nullptr;
    if (!map) {
        detail::logMapRetrievalFailure("MapCommandResetMap", mMapId);
        return -2;
    }
    if (!map->isInitialized(65535)) {
        AR_LOG_INFO("MapCommandResetMap::execute(): Attempted to reset uninitialized map (targetMapId=%d|%s)",
                    int(mMapId.instance), mapIdText(mMapId));
        return -1;
    }
    // The id is read from the map before and after the call: the first names the generation to
    // clear, the second the one that now exists. mMapId is updated even if clearing reports
    // failure.
    const bool cleared = clearSourceMap(mapManager, map->getMapInfo().id);
    // Clearing moves the map to its next generation; the command follows.
    mMapId = map->getMapInfo().id;
    return cleared ? 1 : -2;
}

} // namespace Mapper
} // namespace SLAM
