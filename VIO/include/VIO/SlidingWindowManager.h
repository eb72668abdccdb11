// Keeper of the filter's window of past poses on one state manager: clones
// the current body pose into the window with its full correlation, removes
// the oldest window pose, and measures the motion since the newest one.
#pragma once

#include "VIO/State.h"

namespace VIO {

class StateManager;

class SlidingWindowManager {
public:
    explicit SlidingWindowManager(StateManager& stateManager) : mStateManager(stateManager) {}

    // Appends the current pose (error states 9, 10, 11, 3, 4, 5) as the newest
    // window pose, moving the feature blocks six places down and right. False,
    // changing nothing, when the grown state would not fit the covariance.
    bool appendIMUState();
    // Removes the oldest window pose and its six covariance rows and columns,
    // moving the later window and feature blocks up and left. False, changing
    // nothing, on an empty window.
    bool deleteIMUState();
    // Metres and degrees from the newest window pose to the current pose;
    // outputs unchanged on an empty window.
    void computeDisplacementFromLastKeyframe(SFType& distance, SFType& angle) const;

private:
    StateManager& mStateManager;
};

} // namespace VIO
