/*
 * Removes the anchor mAnchorId from the map mMapId and returns 1 on success or -1 on failure, the
 * two codes that describeOutput has texts for.
 */
#include "SLAM/Mapper/MapCommands/MapCommandRemoveAnchor.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandRemoveAnchor::MapCommandRemoveAnchor() = default;

MapCommandRemoveAnchor::~MapCommandRemoveAnchor() = default;

std::string_view MapCommandRemoveAnchor::describeOutput(int result) {
    return detail::resultText(result, "Succeeded removing anchor", "Failed to remove anchor");
}

std::string MapCommandRemoveAnchor::describe() {
    return "MapCommandRemoveAnchor";
}

int MapCommandRemoveAnchor::execute(Mapper* mapper) {
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    // A missing map and a refused removal both return -1; only the missing map is logged here,
    // which tells the two apart.
    if (!map) {
        detail::logMapRetrievalFailure("MapCommandRemoveAnchor", mMapId);
        return -1;
    }
    return map->removeAnchor(mAnchorId) ? 1 : -1;
}

} // namespace Mapper
} // namespace SLAM
