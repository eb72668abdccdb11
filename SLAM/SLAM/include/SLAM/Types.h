// Names the SLAM code shares: poses, cameras, keyframe, map-point and
// observation ids, id lists and keyframe flags.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Correspondence.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/RollingShutterCorrector.h"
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
// One camera of a map's rig; the pointer shares ownership of the whole rig.
using CameraPtr = std::shared_ptr<const AR::CV::Camera<float>>;
using CameraVectorPtr = std::shared_ptr<AR::CV::FullStereoCameraCalibration<float>>;
using CameraVelocityF = AR::CV::CameraVelocity<float>;
using ImagePyramid = AR::CV::ImagePyramid<unsigned char, 8>;

constexpr uint32_t MAX_NUM_CAMERAS = 2;

namespace IdTypes {
struct T_UniqueId_Keyframe {};
struct T_UniqueId_MapPoint {};
struct T_UniqueId_Observation {};
struct T_Slot {};
} // namespace IdTypes

// The slot indexes the source map's keyframe set; map copies keep only the unique id.
using KeyframeId =
    AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<unsigned short, IdTypes::T_UniqueId_Keyframe, int>,
                                 AR::Common::StronglyTyped<unsigned short, IdTypes::T_Slot, int>>;
// The slot indexes the source map's map-point set.
using MapPointId =
    AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<unsigned int, IdTypes::T_UniqueId_MapPoint, int>,
                                 AR::Common::StronglyTyped<unsigned int, IdTypes::T_Slot, int>>;
// Unique within one map point only; the slot indexes that point's observations.
using ObservationId =
    AR::Common::UniqueIdWithSlot<AR::Common::StronglyTyped<unsigned short, IdTypes::T_UniqueId_Observation, int>,
                                 AR::Common::StronglyTyped<unsigned short, IdTypes::T_Slot, int>>;

using KeyframeIdVector = AR::Common::Vector<KeyframeId>;
using MapPointIdVector = AR::Common::Vector<MapPointId>;
// The other keyframes of a stereo group: at most two.
using KeyframeIdStereoVector = AR::Common::SmallVector<KeyframeId, 2>;
// The same with unique ids only, as map copies keep them.
using KeyframeUniqueIdStereoVector = AR::Common::SmallVector<KeyframeId::UniqueId, 2>;

// A tracker's model point (world) with its measurement in one camera (ideal
// coordinates) and the unique id of the map point that stands for it; one
// list per camera of a frame.
using Correspondence = AR::CV::Correspondence<AR::Math::Vec3F, AR::Math::Vec2F, int>;
using CorrespondenceVector = AR::Common::Vector<Correspondence>;
using CorrespondenceVectorOfVectors = AR::Common::SmallVector<CorrespondenceVector, MAX_NUM_CAMERAS>;

// Bits of a keyframe's flag word, in the source map and in its copies alike.
enum KeyframeFlag : uint32_t {
    KEYFRAME_LOADED = 1,  // loaded from a map file, so not part of the online set
    KEYFRAME_FIRST = 2,   // the first keyframe of its set
    KEYFRAME_PRIMARY = 8, // primary keyframe of a stereo group
    KEYFRAME_PRIMARY_CAMERA = KEYFRAME_PRIMARY,
};

} // namespace SLAM
