// Construction, initialisation and teardown of the Tracker 3.5 back-end.
#include "Tracker3_5/Tracker3_5Core.h"

#include "IlmoInterface.h"

#include "AR/Common/Logger.h"

namespace VIO {

Tracker3_5Core::Tracker3_5Core() : mCameras(AR::CV::CalibrationInfo()), mEkfManager(mStateManager) {
    AR_LOG_DEBUG("VIO::Tracker3_5Core compiled for %s", "float");
}

Tracker3_5Core::~Tracker3_5Core() = default;

std::unique_ptr<TrackerInterface::HeadTrackerInterface>
Tracker3_5Core::createMethod(const AR::Common::ConfigNode&, const CalibrationResult&,
                             const TrackerInterface::CamIdView&) {
    AR_LOG_ERROR("Tracker3_5Core::createMethod is not available in this build");
    return nullptr;
}

bool Tracker3_5Core::init(const AR::Common::ConfigNode&, const CalibrationResult&, const TrackerInterface::CamIdView&,
                          TrackerInterface::SharedMemBlocks*) {
    AR_LOG_ERROR("Tracker3_5Core::init is not available in this build");
    return false;
}

} // namespace VIO
