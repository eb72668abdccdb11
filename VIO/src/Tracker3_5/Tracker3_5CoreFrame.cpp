// Camera update pipeline of the Tracker 3.5 back-end.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/Logger.h"

namespace VIO {

bool Tracker3_5Core::cameraUpdate(const CamImageMap&, TrackingStatus&) {
    AR_LOG_ERROR("Tracker3_5Core::cameraUpdate is not available in this build");
    return false;
}

bool Tracker3_5Core::testForStationary(const ImgPyramids&) {
    AR_LOG_ERROR("Tracker3_5Core::testForStationary is not available in this build");
    return false;
}

} // namespace VIO
