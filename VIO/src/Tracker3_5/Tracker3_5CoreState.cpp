// Tracking state machine, suspension and the IMU path of the Tracker 3.5 back-end.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/Logger.h"

namespace VIO {

bool Tracker3_5Core::imuUpdate(const TrackerInterface::Measurement&, const TrackerInterface::Measurement&, HRpose&) {
    AR_LOG_ERROR("Tracker3_5Core::imuUpdate is not available in this build");
    return false;
}

bool Tracker3_5Core::suspendTracking(TrackingStatus::TrackingQuality&) {
    AR_LOG_ERROR("Tracker3_5Core::suspendTracking is not available in this build");
    return false;
}

bool Tracker3_5Core::resumeTracking(TrackingStatus::TrackingQuality&) {
    AR_LOG_ERROR("Tracker3_5Core::resumeTracking is not available in this build");
    return false;
}

bool Tracker3_5Core::isTrackingSuspended() const {
    return tracker3P5State.load() == Tracker3P5StateType::TRACKING_SUSPENDED;
}

} // namespace VIO
