// SLAM::Keyframe: one keyframe of a tracker's map copy, a plain record copied
// by value. Images, ICP features and the camera model are shared with the
// source keyframe by reference count and never changed through the copy;
// copying a record shares them again, moving hands them over.
#pragma once

#include "SLAM/ICPFeatures.h"
#include "SLAM/Types.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/Image.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"

#include <cstdint>

namespace SLAM {

class SourceKeyframe;

class Keyframe {
public:
    // Every field from the source keyframe; the shared members take a new
    // reference and give the old one back.
    void copyFrom(const SourceKeyframe& source);

    KeyframeId::UniqueId getUniqueId() const { return uniqueId; }
    // True when any bit of flag is set in the flag word.
    bool isFlagSet(uint32_t flag) const { return (flags & flag) != 0; }

    uint32_t revision = 0; // the source keyframe's revision when copied
    AR::CV::ImageStackT::Ptr cameraImage;
    AR::Common::SmartPtr<const AR::Common::Image> depthImage;
    AR::Common::SmartPtr<const AR::Common::Image> colorImage;
    ICPFeatures::ConstPtr icpFeatures;
    Pose pose;        // world to camera
    Pose inversePose; // camera to world
    FullCameraPtr camera;
    uint32_t cameraIndex = 0; // in the rig
    KeyframeId::UniqueId uniqueId = KeyframeId::INVALID_UNIQUEID;
    AR::Common::UUID uuid;
    AR::Common::TimeStamp creationTime;
    int32_t numInlierObservations = 0;
    uint32_t flags = 0;
    int32_t keyframeGroup = -1; // -1: no group
    uint32_t mapComponent = 0;
    CameraVelocityF velocity;
};

using KeyframeConstPtrSmallVector = AR::Common::SmallVector<const Keyframe*, 64>;

} // namespace SLAM
