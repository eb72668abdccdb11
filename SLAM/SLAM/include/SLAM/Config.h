// Values of the SLAM configuration that trackers read, with the words the
// configuration text gives them.
#pragma once

#include <cstdint>

namespace SLAM {

// Which keyframes of the map copy the keyframe distance measures against
// ("Vesk.SLAM.Tracker.KeyframeSelector.keyframeDistanceMode").
enum class KEYFRAME_DISTANCE_CHECK_MODE : uint8_t {
    All = 0,        // every active keyframe
    LastOnly = 1,   // the last active keyframe
    OnlineOnly = 2, // the active keyframes not loaded from a map file
    GroupOnly = 3,  // the keyframes of the map's active keyframe group
};

// "All", "LastOnly", "OnlineOnly" or "GroupOnly", in any letter case. Any other
// text (or none) is logged and gives false, leaving mode as it was.
bool parseKeyframeDistanceCheckMode(const char* text, KEYFRAME_DISTANCE_CHECK_MODE& mode);

} // namespace SLAM
