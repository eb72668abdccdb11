#include "SLAM/Map.h"

namespace SLAM {

KeyframeConstPtrSmallVector Map::getKeyframesByGroup(int32_t group) const {
    KeyframeConstPtrSmallVector result;
    for (const Keyframe& keyframe : keyframes)
        if (keyframe.keyframeGroup == group)
            result.push_back(&keyframe);
    return result;
}

uint32_t Map::getNumOnlineKeyframes() const {
    uint32_t count = 0;
    for (const Keyframe& keyframe : keyframes)
        if (keyframe.isFlagSet(KEYFRAME_PRIMARY) && !keyframe.isFlagSet(KEYFRAME_LOADED))
            ++count;
    return count;
}

} // namespace SLAM
