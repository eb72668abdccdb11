// A tracker's per-camera keyframe requests for one frame, handed to the
// mapper's keyframe creator: map-initialiser commands start a map (or a new
// component), selector commands ask for an ordinary keyframe. Lists of them
// hold one element per camera, in camera order; element 0 decides.
#pragma once

#include "SLAM/FrameInfo.h"
#include "SLAM/IMUPreintegrator.h"
#include "SLAM/InitTrackerPoint.h"
#include "SLAM/InputFrameImages.h"
#include "SLAM/MapInfo.h"
#include "SLAM/TrackingResults.h"
#include "SLAM/Types.h"

#include "AR/Common/Vector.h"

#include <cstdint>

namespace SLAM {

struct KeyframeCreatorCommand_Selector {
    MapId mapId;
    TrackingResults::Ptr trackingResults;
    AR::Common::SmartPtr<IMUPreintegrator> imuPreintegrator;
    Pose pose; // for the tracker dump only
    CameraVelocityF cameraVelocity;
    FrameInfo frameInfo;
    int32_t cameraIndex = 0; // carried for the dump readers, not read here
    // The tracker's inertial state at the frame, carried with the request.
    AR::Math::Vec3F gyroBias;
    AR::Math::Vec3F accelBias;
    AR::Math::Vec3F velocity;
    AR::Math::Vec3F gravity;
};

struct KeyframeCreatorCommand_MapInitializer {
    enum class REQUEST_TYPE : int32_t {
        NONE = 0,
        ADD_KEYFRAME = 1,
        INITIAL_KEYFRAME = 2,
        TARGET = 3,
        INITIAL_KEYFRAME_PAIR = 4,
    };

    REQUEST_TYPE requestType = REQUEST_TYPE::NONE;
    MapId mapId;
    const InputFrameImages* initialFrameImages = nullptr; // not owned
    FrameInfo frameInfo;
    const CorrespondenceVector* modelCorrs = nullptr; // not owned
    bool holdModelCorrsConstant = false;
    bool forceAddModelCorrs = false;
    bool addSynchronously = false;
    Pose worldInCamera;
    TrackingResults::Ptr trackingResults;
    const AR::Common::Vector<InitTrackerPoint>* measuredPoints = nullptr; // not owned
    CameraVelocityF cameraVelocity;
    uint32_t lcRevision = 0;
    uint32_t componentId = 0;
};

} // namespace SLAM
