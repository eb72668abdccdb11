// Tracking state machine, suspension and the IMU path of the Tracker 3.5 back-end.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/Logger.h"

namespace VIO {

using State35 = Tracker3_5Core::Tracker3P5StateType;
using Event35 = Tracker3_5Core::StateTransitionType;

// The switch has no default, so that a compiler can warn when an enumerator is added without a
// name here; a value outside the enum falls through to the report.
std::string Tracker3_5Core::to_string(Tracker3P5StateType state) {
    switch (state) {
    case State35::TRACKER_UNINIT: return "TRACKER_UNINIT";
    case State35::FILTER_UNINIT: return "FILTER_UNINIT";
    case State35::SIX_DoF_MOVING: return "SIX_DoF_MOVING";
    case State35::SIX_DoF_STATIONARY: return "SIX_DoF_STATIONARY";
    case State35::THREE_DoF_MOVING: return "THREE_DoF_MOVING";
    case State35::THREE_DoF_STATIONARY: return "THREE_DoF_STATIONARY";
    case State35::TRACKING_SUSPENDED: return "TRACKING_SUSPENDED";
    case State35::TRACKING_RESUMED: return "TRACKING_RESUMED";
    }
    AR_REPORT("0");
    return "INVALID_STATE";
}

// Maps the current state and an event to the next state. A result of true does not mean that the
// state changed: an event with no meaning in the current state, such as NEW_FRAME while suspended,
// leaves it as it is and still gives true. False comes from TRACKING_RESUMED alone, on NEW_FRAME
// or RESUME.
bool Tracker3_5Core::updateTrackerState(StateTransitionType transition) {
    // Covers the read, the decision and the store, so that two transitions cannot both start from
    // the same state. suspendTracking and resumeTracking get here holding mFrameMutex, so code
    // under mStateMutex must not take mFrameMutex.
    std::lock_guard<std::mutex> lock(mStateMutex);
    const State35 current = tracker3P5State.load();
    State35 next = current;
    switch (current) {
    case State35::TRACKER_UNINIT:
        if (transition == Event35::INITIALIZED)
            next = State35::FILTER_UNINIT;
        break;
    case State35::FILTER_UNINIT:
        if (transition == Event35::INITIALIZED)
            next = State35::THREE_DoF_MOVING;
        else if (transition == Event35::SUSPEND)
            next = State35::TRACKING_SUSPENDED;
        break;
    // The four running states share one rule: SUSPEND aside, the successor is worked out anew from
    // scores and motion whatever the event, so one call can go from any of them to any other.
    case State35::SIX_DoF_MOVING:
    case State35::SIX_DoF_STATIONARY:
    case State35::THREE_DoF_MOVING:
    case State35::THREE_DoF_STATIONARY:
        if (transition == Event35::SUSPEND) {
            next = State35::TRACKING_SUSPENDED;
            break;
        }
        {
            // Exactly 0 means orientation only; a NaN product is not 0.
            const ResetState::Scores& scores = mResetState.mScores;
            // One score at 0 is enough: 0.8 * 0 gives three-DoF, 0.8 * 0.5 = 0.4 gives six-DoF.
            // Rest is then judged from the IMU in the first case and from the images in the
            // second.
            const float product = scores.scorePD * scores.scoreMapFeatTrack;
            if (product == 0.0f) {
                const bool stationary = mParameters.Pseudomeasurements.stopUpdatesWhenStationaryFromIMU &&
                                        mDetectZVFromIMU.isStationaryFromIMU(true);
                next = stationary ? State35::THREE_DoF_STATIONARY : State35::THREE_DoF_MOVING;
            } else {
                next = testForStationary(mPyramids) ? State35::SIX_DoF_STATIONARY : State35::SIX_DoF_MOVING;
            }
        }
        break;
    case State35::TRACKING_SUSPENDED:
        if (transition == Event35::RESUME)
            next = State35::TRACKING_RESUMED;
        break;
    case State35::TRACKING_RESUMED:
        if (transition == Event35::NEW_FRAME || transition == Event35::RESUME) {
            AR_LOG_ERROR("Invalid transition type in tracking resume state");
            return false;
        }
        // NEW_FRAME and RESUME have returned above, so SUSPEND takes the second branch. After a
        // resume, tracking thus needs INITIALIZED twice: first to FILTER_UNINIT, then to
        // THREE_DoF_MOVING.
        next = transition == Event35::INITIALIZED ? State35::FILTER_UNINIT : State35::TRACKING_SUSPENDED;
        break;
    }
    tracker3P5State.store(next);
    return true;
}

// Clears the map features together with the count of those from the slice, because
// populateMapPointFeatures treats entries from that count on as not from the slice. The flag is
// passed on by postTrackSimplified and stays set until populateMapPointFeatures accepts a slice.
void Tracker3_5Core::stopTrackingFromMap() {
    mMapPointFeatureManager.clearMapFeatures();
    mMapPointFeatureManager.pruneImageFeatures(true);
    mResetState.updatePoseScore3x(true);
    mStoppedTrackingFromMap = true;
    mNumMapFeaturesFromSlice = 0;
}

bool Tracker3_5Core::isTrackingSuspended() const {
    return tracker3P5State.load() == State35::TRACKING_SUSPENDED;
}

bool Tracker3_5Core::suspendTracking(TrackingStatus::TrackingQuality& quality) {
    // The entry layer calls this from the remote caller's thread: the frame
    // path's members are only touched between frames.
    std::lock_guard<std::mutex> frame(mFrameMutex);
    if (tracker3P5State.load() == State35::TRACKING_SUSPENDED) {
        AR_LOG_DEBUG("suspendTracking: tracking already suspended");
        return true;
    }
    updateTrackerState(Event35::SUSPEND);
    AR_LOG_DEBUG("suspendTracking: Suspending the tracking to save power");
    stopTrackingFromMap();
    mResetState.updatePoseScore3x(true);
    mKPI.mStats.reset();

    quality.pose_valid = false;
    quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
    setPoseValidity(false);  // the map services read it from their own threads
    mResults.trackingStatus.quality.failStatus.set(TrackFailStatus::TRACKING_SUSPENDED);
    return true;
}

bool Tracker3_5Core::resumeTracking(TrackingStatus::TrackingQuality& quality) {
    std::lock_guard<std::mutex> frame(mFrameMutex);
    if (tracker3P5State.load() != State35::TRACKING_SUSPENDED) {
        AR_LOG_DEBUG("resumeTracking: Resume called while tracking is not suspended.  tracker3P5State: %s",
                     to_string(tracker3P5State.load()).c_str());
        return false;
    }
    if (!updateTrackerState(Event35::RESUME)) {
        AR_LOG_DEBUG("resumeTracking failed: updateTrackerState failed.  tracker3P5State: %s",
                     to_string(tracker3P5State.load()).c_str());
        return false;
    }
    stopTrackingFromMap();
    mSensorProcessor.cleanupAllSensorDataAndReset();
    if (mPropHighRatePose)
        mPropHighRatePose->resetState();
    // Empty sample queue, no initial gravity direction, identity alignment.
    mGravityFilter.reset();
    // The caller knows tracking restarts: a new world, no recovery.
    mWorldEstablished = false;
    mInRecovery = false;
    // Poses from before the suspension belong to the old world; predict could otherwise offer them
    // as a start for tracking again.
    mImagePoses.clear();

    mResults.trackingStatus.quality.failStatus.clear(TrackFailStatus::TRACKING_SUSPENDED);
    quality.failStatus.clear(TrackFailStatus::TRACKING_SUSPENDED);
    AR_LOG_DEBUG("resumeTracking: Tracking resumed");
    return true;
}

bool Tracker3_5Core::imuUpdate(const TrackerInterface::Measurement& gyro, const TrackerInterface::Measurement& accel,
                               HRpose& pose) {
    const State35 state = tracker3P5State.load();
    if (state == State35::TRACKER_UNINIT) {
        AR_REPORT("tracker3P5State != Tracker3P5StateType::TRACKER_UNINIT");
        // Nothing to propagate with before init: refuse rather than touch an absent propagator.
        if (!mPropHighRatePose)
            return false;
    }
    // While suspended the sample is dropped and pose is left unwritten, yet the result is true: a
    // caller cannot take true as the sign of a new pose.
    if (state == State35::TRACKING_SUSPENDED)
        return true;
    mSensorProcessor.storeSensorData(mEkfManager, gyro, accel);
    // Read again because another thread may have changed the state while the sample was being
    // stored.
    const State35 now = tracker3P5State.load();
    const bool threeDoF = now == State35::THREE_DoF_MOVING || now == State35::THREE_DoF_STATIONARY;
    return mPropHighRatePose->hrpImuUpdate(gyro, accel, pose, threeDoF);
}

} // namespace VIO
