// What the map command classes share: the way to the map manager and the
// ERROR line of a command that could not retrieve its map.
#pragma once

#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <string>
#include <string_view>

namespace SLAM {
namespace Mapper {
namespace detail {

inline MapManager* mapManagerOf(Mapper* mapper) {
    return mapper ? mapper->getMapManager() : nullptr;
}

// "<className>::execute(): Failed to retrieve map (targetMapId=<generation>|<name>)",
// the name "INVALID" for an invalid id.
inline void logMapRetrievalFailure(const char* className, const MapId& mapId) {
    AR_LOG_ERROR("%s::execute(): Failed to retrieve map (targetMapId=%d|%s)", className, int(mapId.instance),
                 mapIdText(mapId));
}

// The result texts of the family: one for 1, one for -1, "Undefined value" else.
inline std::string_view resultText(int result, std::string_view success, std::string_view failure) {
    return result == 1 ? success : result == -1 ? failure : std::string_view("Undefined value");
}

// "<className>: id '<name>' (generation <generation>)".
inline std::string describeWithMapId(const char* className, const MapId& mapId) {
    return AR::Common::StringTool::format_string("%s: id '%s' (generation %d)", className, mapIdText(mapId),
                                                 int(mapId.instance));
}

} // namespace detail
} // namespace Mapper
} // namespace SLAM
