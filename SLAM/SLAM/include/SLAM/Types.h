// Names the SLAM code shares: poses, cameras, keyframe, map-point and
// observation ids, and keyframe flags.
#pragma once

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/StronglyTyped.h"
#include "AR/Common/Vector.h"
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
struct T_UniqueId_MapPoint {};
struct T_UniqueId_Observation {};
struct T_Slot {};
} // namespace IdTypes

// The slot halves index the source map's sets (an observation's slot indexes
// its map point's records); map copies keep only the unique ids.
using KeyframeId =
    AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<unsigned short, IdTypes::T_UniqueId_Keyframe, int>,
                                 AR::Common::StronglyTyped<unsigned short, IdTypes::T_Slot, int>>;
using MapPointId =
    AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<uint32_t, IdTypes::T_UniqueId_MapPoint, int>,
                                 AR::Common::StronglyTyped<uint32_t, IdTypes::T_Slot, int>>;
using ObservationId =
    AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<unsigned short, IdTypes::T_UniqueId_Observation, int>,
                                 AR::Common::StronglyTyped<unsigned short, IdTypes::T_Slot, int>>;

using MapPointIdVector = AR::Common::Vector<MapPointId>;

// The other keyframes of a stereo keyframe group (at most two), or a whole
// group as a lookup returns it: the secondaries, then the primary.
using KeyframeIdStereoVector = AR::Common::SmallVector<KeyframeId, 2>;
using KeyframeUniqueIdStereoVector = AR::Common::SmallVector<KeyframeId::UniqueId, 2>;

// Bits of a keyframe's flag word, in the source map and in its copies alike.
enum KeyframeFlag : uint32_t {
    KEYFRAME_LOADED = 1,  // loaded from a map file, so not part of the online set
    KEYFRAME_FIRST = 2,   // the first keyframe of its set
    KEYFRAME_PRIMARY = 8, // primary keyframe of a stereo group
};

} // namespace SLAM
