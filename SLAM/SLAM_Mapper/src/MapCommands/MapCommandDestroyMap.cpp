/*
 * Destroys the map that the command's id leads to. execute first looks the map up, logging and
 * returning -1 if that fails, and then hands the id stored in the map itself to the manager.
 */
#include "SLAM/Mapper/MapCommands/MapCommandDestroyMap.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandDestroyMap::MapCommandDestroyMap() = default;

MapCommandDestroyMap::~MapCommandDestroyMap() = default;

std::string_view MapCommandDestroyMap::describeOutput(int result) {
    return detail::resultText(result, "Map destroyed successfully", "Failed to destroy Map");
}

std::string MapCommandDestroyMap::describe() {
    return "MapCommandDestroyMap";
}

unsigned int MapCommandDestroyMap::getProperties() const {
    return FOLLOWS_MAP_GENERATION | KEEPS_REVISION_DESTROY;
}

int MapCommandDestroyMap::execute(Mapper* mapper) {
    MapManager* mapManager = detail::mapManagerOf(mapper);
    const SourceMap* map = mMapId.isValid() ? getSourceMap(mapManager, mMapId) : nullptr;
    if (!map) {
        detail::logMapRetrievalFailure("MapCommandDestroyMap", mMapId);
        return -1;
    }
    // The map's own id: the lookup went by name.
    const MapId id = map->getMapInfo().id;
    // The id is a local copy, so it does not depend on the map that is being destroyed.
    return destroySourceMap(mapManager, id) ? 1 : -1;
}

} // namespace Mapper
} // namespace SLAM
