/*
 * Activates the source map named by the command's id and turns the outcome into a result code and
 * a readable text.
 */
#include "SLAM/Mapper/MapCommands/MapCommandActivateMap.h"

#include "MapCommandSupport.h"

namespace SLAM {
namespace Mapper {

MapCommandActivateMap::MapCommandActivateMap() = default;

MapCommandActivateMap::~MapCommandActivateMap() = default;

std::string_view MapCommandActivateMap::describeOutput(int result) {
    return detail::resultText(result, "Succeeded activating Source Map", "Could not Activate Source Map");
}

std::string MapCommandActivateMap::describe() {
    return detail::describeWithMapId("MapCommandActivateMap", mMapId);
}

// The boolean outcome becomes 1 or -1, the codes that describeOutput later puts into words.
int MapCommandActivateMap::execute(Mapper* mapper) {
    return activateSourceMap(detail::mapManagerOf(mapper), mMapId) ? 1 : -1;
}

} // namespace Mapper
} // namespace SLAM
