/*
 * Runs the shared part of commands that remove keyframes: execute lets findKeyframesToRemove fill
 * mKeyframesToRemove, then removes the group of each listed id.
 */
#include "SLAM/Mapper/MapCommands/MapCommandRemoveKeyframesBase.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandRemoveKeyframesBase::MapCommandRemoveKeyframesBase() = default;

MapCommandRemoveKeyframesBase::~MapCommandRemoveKeyframesBase() = default;

unsigned int MapCommandRemoveKeyframesBase::getProperties() const {
    return ADDS_KEYFRAMES;
}

int MapCommandRemoveKeyframesBase::execute(Mapper* mapper) {
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map)
        return -1;
    // Collected first, so that removal does not change the keyframe set while it is being walked.
    // An implementation must empty the list before filling it, or ids of an earlier run would be
    // processed again.
    findKeyframesToRemove(map);
    for (const KeyframeId& id : mKeyframesToRemove)
        map->removeKeyframeGroup(id);
    AR_LOG_INFO("%s::execute(): Removed %lu keyframes", getTypeName(), (unsigned long)mKeyframesToRemove.size());
    if (map->getNumKeyframes() == 0) {
        map->clear();
        AR_LOG_INFO("%s: No active keyframes in map, clearing map.", getTypeName());
    }
    return 1;
}

} // namespace Mapper
} // namespace SLAM
