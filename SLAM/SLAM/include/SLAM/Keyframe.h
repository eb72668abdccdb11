// SLAM::Keyframe: one keyframe of a tracker's map copy, a plain record copied
// by value. It holds only what the trackers read so far; the source keyframe's
// images, camera and statistics join it with the map copier.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/SmallVector.h"

#include <cstdint>

namespace SLAM {

class Keyframe {
public:
    KeyframeId::UniqueId getUniqueId() const { return uniqueId; }
    // True when any bit of flag is set in the flag word.
    bool isFlagSet(uint32_t flag) const { return (flags & flag) != 0; }

    Pose pose; // world to camera
    KeyframeId::UniqueId uniqueId = KeyframeId::INVALID_UNIQUEID;
    uint32_t flags = 0;
    int32_t keyframeGroup = -1; // -1: no group
};

using KeyframeConstPtrSmallVector = AR::Common::SmallVector<const Keyframe*, 64>;

} // namespace SLAM
