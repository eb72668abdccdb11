/*
 * Adds a new keyframe group to the keyframe set of the map named by the command's id.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeGroup.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandAddKeyframeGroup::MapCommandAddKeyframeGroup() = default;

MapCommandAddKeyframeGroup::~MapCommandAddKeyframeGroup() = default;

std::string_view MapCommandAddKeyframeGroup::describeOutput(int result) {
    return detail::resultText(result, "Added a new keyframe group successfully", "Failed to add a new keyframe group");
}

std::string MapCommandAddKeyframeGroup::describe() {
    return "MapCommandAddKeyframeGroup: adding a new keyframe group";
}

// An invalid id is refused before any lookup, and a map that can't be found ends the same way,
// with -1. Otherwise the group is added and the result is 1.
int MapCommandAddKeyframeGroup::execute(Mapper* mapper) {
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map)
        return -1;
    map->getKeyframeSet().addNewKeyframeGroup();
    return 1;
}

} // namespace Mapper
} // namespace SLAM
