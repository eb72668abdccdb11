// VIO::MapObservation: one observation of a map point in a keyframe, as the
// Tracker 3.5 back-end tracks the point from it: the keyframe pixel, the
// keyframe image (shared with the keyframe by reference count) and the
// keyframe camera's poses at the observation's row. A plain value.
#pragma once

#include "Common/VIO/VIOTypes.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

namespace VIO {

struct MapObservation {
    // Normalised camera coordinates; set by the producer of the slice, left
    // as they were by the map cache.
    V2 camCoords = UNINIT_2D_POINT;
    V2 pixel = UNINIT_2D_POINT;  // in the keyframe image, full resolution
    // Time stamp of the keyframe stack's first image and the keyframe's camera.
    FrameId frameId;
    AR::CV::ImageStackT::ConstPtr image;
    SE3Pose worldToCamera;  // corrected for rolling shutter at the view's row
    SE3Pose cameraToWorld;  // the inverse of worldToCamera

    MapObservation() = default;
    MapObservation(const MapObservation& other) = default;
    // Shares the source's image stack (the source keeps its reference); an
    // observation that already shares the stack changes no count.
    MapObservation& operator=(const MapObservation& other);
    // The same as the copy: map-point features copy observations out of
    // records that stay in use.
    MapObservation& operator=(MapObservation&& other);
    ~MapObservation() = default;
};

} // namespace VIO
