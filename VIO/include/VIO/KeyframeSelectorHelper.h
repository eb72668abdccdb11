// How far the current pose is from the nearest keyframe, in distance and in
// viewing angle, for the trackers' keyframe selection.
//
// The keyframes come from the tracker's map copy. A keyframe the tracker has
// asked for reaches the copy only later, so the helper keeps the poses of the
// requested keyframes (addPose) and counts them as keyframes until a query
// finds them in the copy; then it forgets them.
//
// Lives with its tracker and is used on that tracker's frame thread only.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Keyframe.h"
#include "SLAM/KeyframeDistance.h"
#include "SLAM/Types.h"

#include "AR/Common/Vector.h"

namespace SLAM {
class Map;
} // namespace SLAM

namespace VIO {

struct KeyframePose {
    SLAM::KeyframeId id;
    SLAM::Pose pose;
};

class KeyframeSelectorHelper {
public:
    KeyframeSelectorHelper() = default;

    void reset();

    // A keyframe the tracker has requested.
    void addPose(const SLAM::KeyframeId& id, const SLAM::Pose& pose);

    // Against the active keyframes of the list and the requested poses; a
    // requested pose whose keyframe is among the active ones is dropped.
    // (0, 0) for an empty list, for one without an active keyframe, and for a
    // pose that nothing lies nearer to than 1e10 (not a number, say).
    SLAM::KeyframeDistance getKeyframeDistance(const SLAM::Pose& pose,
                                               const SLAM::KeyframeConstPtrSmallVector& keyframes);

    // Against the keyframes of the map that the mode picks. OnlineOnly without
    // online keyframes answers the largest squared distance (angle 0);
    // GroupOnly with an empty group answers 1e20 once, then (0, 0) until a
    // group is found again.
    SLAM::KeyframeDistance getKeyframeDistance(const SLAM::Pose& pose, const SLAM::Map* map,
                                               SLAM::KEYFRAME_DISTANCE_CHECK_MODE mode);

private:
    SLAM::KeyframeDistance getLargestOnlineDistance(const SLAM::Pose& pose, const SLAM::Map& map);

    AR::Common::Vector<KeyframePose> mKeyframePoses; // requested, not yet in the map; oldest first
    bool mEmptyGroupReported = false;
};

} // namespace VIO
