// New6DOF::MapComponent: one connected map: its keyframes by time (oldest
// first, active or not) and the size of its active window (the newest
// keyframes the sliding window optimises). Changed on the tracking thread.
#pragma once

#include "New6DOF/Keyframe.h"

#include <cstddef>
#include <map>
#include <vector>

namespace New6DOF {

class MapComponent {
public:
    // Map features of all keyframes.
    size_t numMapPoints() const;
    // The keyframes before the active window, oldest first; reports
    // "activeWindowSize <= keyframes.size()" when the window is the larger.
    std::vector<KeyframePtr> inactiveKeyframes() const;
    // The time of the newest keyframe before the active window, or fallback.
    TimeStamp maxInactiveTime(TimeStamp fallback) const;
    // The keyframe of exactly that time; null after the report
    // "iter != keyframes.end()".
    KeyframePtr getKeyframe(TimeStamp t) const;

    std::map<TimeStamp, KeyframePtr> keyframes;
    size_t activeWindowSize = 0;
};

struct Prediction {
    OptimizablePose pose;           // rig to component frame
    V3 velocity{0.0f, 0.0f, 0.0f}; // m/s
    TimeStamp time = -1;
};

} // namespace New6DOF
