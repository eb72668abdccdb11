// Names the SLAM code shares: poses, cameras, keyframe ids and keyframe flags.
#pragma once

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/StronglyTyped.h"
#include "AR/Common/VectorWithUniqueId.h"
#include "AR/Math/SE3.h"

#include <cstdint>
#include <memory>

namespace SLAM {

// A keyframe pose maps world to camera, an anchor pose anchor to world.
using Pose = AR::Math::SE3<float>;
using FullCameraPtr = std::shared_ptr<const AR::CV::FullCamera<float>>;

namespace IdTypes {
struct T_UniqueId_Keyframe {};
struct T_Slot {};
} // namespace IdTypes

// The slot indexes the source map's keyframe set; map copies keep only the unique id.
using KeyframeId =
    AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<unsigned short, IdTypes::T_UniqueId_Keyframe, int>,
                                 AR::Common::StronglyTyped<unsigned short, IdTypes::T_Slot, int>>;

// Bits of a keyframe's flag word, in the source map and in its copies alike.
enum KeyframeFlag : uint32_t {
    KEYFRAME_LOADED = 1,  // loaded from a map file, so not part of the online set
    KEYFRAME_FIRST = 2,   // the first keyframe of its set
    KEYFRAME_PRIMARY = 8, // primary keyframe of a stereo group
};

} // namespace SLAM
