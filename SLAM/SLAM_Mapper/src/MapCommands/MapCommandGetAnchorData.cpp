/*
 * Copies the anchors of a map into a list supplied by the caller. Without a map or a list to fill,
 * execute logs the reason and returns -1.
 */
#include "SLAM/Mapper/MapCommands/MapCommandGetAnchorData.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandGetAnchorData::MapCommandGetAnchorData() = default;

MapCommandGetAnchorData::~MapCommandGetAnchorData() = default;

std::string_view MapCommandGetAnchorData::describeOutput(int result) {
    return detail::resultText(result, "Succeeded get anchor data", "Failed to get anchor data");
}

std::string MapCommandGetAnchorData::describe() {
    return "MapCommandGetAnchorData";
}

int MapCommandGetAnchorData::execute(Mapper* mapper) {
    const SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map) {
        detail::logMapRetrievalFailure("MapCommandGetAnchorData", mMapId);
        return -1;
    }
    if (!mAnchors) {
        AR_LOG_ERROR("MapCommandGetAnchorData::execute(): No anchor list to fill");
        return -1;
    }
    // Entries are appended and the list is not cleared first, so whatever it already held stays in
    // front. A map without anchors adds nothing and still succeeds.
    for (const SourceAnchor::Ptr& anchor : map->getAnchors())
        mAnchors->push_back(AnchorPoint(*anchor));
    return 1;
}

} // namespace Mapper
} // namespace SLAM
