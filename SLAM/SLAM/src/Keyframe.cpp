/*
 * Copies the state of a SourceKeyframe into a Keyframe, field by field. A field added to both
 * classes must be added here too, or the copy keeps its old value.
 */
#include "SLAM/Keyframe.h"

#include "SLAM/SourceKeyframe.h"

namespace SLAM {

void Keyframe::copyFrom(const SourceKeyframe& source) {
    revision = source.revision;
    cameraImage = source.cameraImage;
    depthImage = source.depthImage;
    colorImage = source.colorImage;
    icpFeatures = source.icpFeatures;
    pose = source.pose;
    inversePose = source.inversePose;
    camera = source.camera;
    cameraIndex = source.cameraIndex;
    uniqueId = source.getId().getUniqueId();
    uuid = source.uuid;
    creationTime = source.creationTime;
    // Stored as a number, so later changes in the source do not show.
    numInlierObservations = source.getNumInlierObservations();
    flags = source.flags;
    keyframeGroup = source.keyframeGroup;
    mapComponent = source.mapComponent;
    velocity = source.velocity;
}

} // namespace SLAM
