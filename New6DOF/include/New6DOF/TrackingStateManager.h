// The tracking states of the New6DOF back-end, the per-frame transition codes
// (what a frame pass returns and the core applies), and the decision, once per
// frame, whether tracking holds, is still starting, or has failed long and far
// enough to restart with a new map component. Tracking thread only.
#pragma once

#include "New6DOF/MapComponent.h"

#include <cstdint>
#include <string>

namespace New6DOF {

struct TrackerCoreStates {
    enum TrackingState : int32_t {
        RESTART = 0,            // the next frame starts a new map component
        TRY_START_TRACKING = 1, // a new component; orientation-only until tracking holds
        TRACKING = 2,
        TRACKING_FOR_LOOP_CLOSURE = 3, // tracking while a relocation between components is pending
        STATIONARY = 4,                // named only; nothing enters it
    };
    enum TrackingStateTransitions : int32_t {
        TO_TRY_START_TRACKING = 0, // pose invalid; TRY_START_TRACKING
        STAY = 1,                  // pose valid as "Reset.pqIn3dof"; state kept
        TO_TRACKING = 2,           // pose valid; TRACKING
        TO_TRACKING_FOR_LOOP_CLOSURE = 3, // validity not written
        TO_RESTART = 4,                   // pose valid as "Reset.pqIn3dof"; RESTART
    };
    // The state's name; another value logs "Unhandled enum" and gives "".
    static std::string to_string(TrackingState state);
};

class TrackingStateManager {
public:
    explicit TrackingStateManager(const New6DOFParams& params) : params(params) {}

    // numInliers: the map features the frame's sliding-window optimisation
    // kept; component: the active one. After a start the pose stays invalid
    // (STAY) until a whole sliding window of frames in a row was tracked:
    // before that the window's velocity and biases rest on too few frames,
    // and on a start in motion its poses run away by centimetres.
    TrackerCoreStates::TrackingStateTransitions decideState_int(int32_t numInliers, const MapComponent& component);
    // No good keyframe yet (a restart).
    void clearReference() {
        referenceTime = 0.0;
        goodFramesInARow = 0;
        converged = false;
    }

    double referenceTime = 0.0; // s; 0: none yet
    OptimizablePose referencePose;
    int goodFramesInARow = 0; // since the start, until converged
    bool converged = false;

private:
    const New6DOFParams& params;
};

} // namespace New6DOF
