// SLAM::KeyframeReceiver: told about a keyframe that the mapper added, with the
// keypoints detected in it and the frame's mean scene depth. The keyframe
// creator's owner registers receivers; the add-keyframe command tells those of
// its map, on the mapper's command thread, while the command runs.
#pragma once

#include "SLAM/MapInfo.h"
#include "SLAM/ObservedMapPoint.h"

#include "AR/Common/RefCounter.h"

#include <string>

namespace SLAM {

class SourceKeyframe;

class KeyframeReceiver : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<KeyframeReceiver>;

    // The name of the map whose keyframes this receiver wants.
    virtual std::string getMapName() const = 0;
    virtual void onKeyframe(const MapId& mapId, SourceKeyframe* keyframe, const Vec2FVector& keypoints,
                            float avgSceneDepth) = 0;
};

} // namespace SLAM
