/*
 * Lists for removal the keyframes without the KEYFRAME_LOADED flag, which MapLoader sets on those
 * it reads from a file.
 */
#include "SLAM/Mapper/MapCommands/MapCommandRemoveOnlineKeyframes.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandRemoveOnlineKeyframes::MapCommandRemoveOnlineKeyframes() = default;

MapCommandRemoveOnlineKeyframes::~MapCommandRemoveOnlineKeyframes() = default;

std::string MapCommandRemoveOnlineKeyframes::describe() {
    return "Removing all keyframes created at runtime";
}

void MapCommandRemoveOnlineKeyframes::findKeyframesToRemove(SourceMap* map) {
    // Drops the ids of an earlier run, which may no longer be in the map.
    mKeyframesToRemove.clear();
    for (const SourceKeyframe::Ptr& keyframe : map->getKeyframeSet().getKeyframes())
        if (!keyframe->isFlagSet(KEYFRAME_LOADED))
            mKeyframesToRemove.push_back(keyframe->getId());
}

} // namespace Mapper
} // namespace SLAM
