// New6DOF::MapComponent: one connected map: its keyframes by time (oldest
// first, active or not) and the size of its active window (the newest
// keyframes the sliding window optimises). Changed on the tracking thread.
#pragma once

#include "New6DOF/IMUParams.h"
#include "New6DOF/Keyframe.h"
#include "New6DOF/OptimizerConstraints.h"

#include <cstddef>
#include <map>
#include <vector>

namespace New6DOF {

class MapComponent {
public:
    // Map features of all keyframes.
    size_t numMapPoints() const;
    size_t numKeyframes() const { return keyframes.size(); }
    // The newest keyframe; null after "!keyframes.empty()" on an empty component.
    KeyframePtr getLatestKeyframe() const;
    // The newest keyframes, as many as the active window holds, oldest first.
    std::vector<KeyframePtr> activeKeyframes() const;
    // Reports "activeWindowSize <= keyframes.size()" when the window is the larger.
    void assertActiveWindowValid() const;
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
    // The component's IMU model; the background optimiser writes the biases back.
    IMUParams<float> imuParams;
    // Pins the oldest keyframe's pose when an optimisation window reaches it:
    // the pose that keyframe had when the component was started (set by the owner).
    FixedPositionConstraint fixedPositionConstraint;
};

struct Prediction {
    OptimizablePose pose;           // rig to component frame
    V3 velocity{0.0f, 0.0f, 0.0f}; // m/s
    TimeStamp time = -1;
};

} // namespace New6DOF
