/*
 * Adds an anchor with a preset id and pose to a source map, provided the map is found and holds
 * fewer anchors than the command allows.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddAnchor.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandAddAnchor::MapCommandAddAnchor() = default;

MapCommandAddAnchor::~MapCommandAddAnchor() = default;

std::string MapCommandAddAnchor::describe() {
    return "MapCommandAddAnchor";
}

int MapCommandAddAnchor::execute(Mapper* mapper) {
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map) {
        detail::logMapRetrievalFailure("MapCommandAddAnchor", mMapId);
        return -1;
    }
    const size_t count = map->getNumAnchors();
    // A limit of zero or less admits no anchor, and testing that first keeps negative values out
    // of the size_t cast. With a limit of 3, a map holding 2 anchors accepts one more and then
    // refuses.
    if (mMaxNumAnchors <= 0 || size_t(mMaxNumAnchors) <= count) {
        AR_LOG_WARNING("MapCommandAddAnchor: Can't add anchor after reaching max number of anchors.  #anchors: %zu",
                       count);
        return -1;
    }
    const SourceAnchor::Ptr anchor(new SourceAnchor(mPose, mAnchorId, *map));
    return map->addAnchor(anchor) ? 1 : -1;
}

} // namespace Mapper
} // namespace SLAM
