/*
 * Asks the mapper's map manager to deactivate the map with the command's id. The outcome becomes 1
 * or -1, which describeOutput turns into text; the id is passed on without a validity check here.
 */
#include "SLAM/Mapper/MapCommands/MapCommandDeactivateMap.h"

#include "MapCommandSupport.h"

namespace SLAM {
namespace Mapper {

MapCommandDeactivateMap::MapCommandDeactivateMap() = default;

MapCommandDeactivateMap::~MapCommandDeactivateMap() = default;

std::string_view MapCommandDeactivateMap::describeOutput(int result) {
    return detail::resultText(result, "Succeeded deactivating Source Map", "Could not deactivate Source Map");
}

std::string MapCommandDeactivateMap::describe() {
    return detail::describeWithMapId("MapCommandDeactivateMap", mMapId);
}

int MapCommandDeactivateMap::execute(Mapper* mapper) {
    return deactivateSourceMap(detail::mapManagerOf(mapper), mMapId) ? 1 : -1;
}

} // namespace Mapper
} // namespace SLAM
