// Keeper of the filter's window of past poses on one state manager.
#pragma once

namespace VIO {

class StateManager;

class SlidingWindowManager {
public:
    explicit SlidingWindowManager(StateManager& stateManager) : mStateManager(stateManager) {}

    // Removes the oldest window pose and its six covariance rows and columns,
    // moving the later window and feature blocks up and left.
    void deleteIMUState();

private:
    StateManager& mStateManager;
};

} // namespace VIO
