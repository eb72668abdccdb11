// SLAM::Map: the copy of a part of the mapper's map that one tracker client
// reads at a time, without locks, while the mapper goes on editing its own.
// Up to 64 keyframes are held in place in the object, in slice order.
#pragma once

#include "SLAM/Keyframe.h"

#include "AR/Common/SmallVector.h"

#include <cstdint>

namespace SLAM {

class Map {
public:
    // The keyframes whose keyframeGroup equals group, in keyframe order; -1
    // gives the keyframes of no group.
    KeyframeConstPtrSmallVector getKeyframesByGroup(int32_t group) const;

    // The keyframes of the online set: primary keyframes made while the system
    // ran, not loaded from a map file.
    uint32_t getNumOnlineKeyframes() const;

    AR::Common::SmallVector<Keyframe, 64> keyframes;
    int32_t activeKeyframeGroup = 0; // the group new keyframes of the source map join
};

} // namespace SLAM
