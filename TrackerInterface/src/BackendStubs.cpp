// Stub factories of the back-ends not yet part of this build: the choice is
// logged and refused, so a configuration that selects one fails its device
// initialisation instead of tracking with something else.
#include "BackendFactories.h"

#include "AR/Common/Logger.h"

namespace {

std::unique_ptr<TrackerInterface::HeadTrackerInterface> notBuilt(const char* name) {
    AR_LOG_ERROR("back-end %s is not part of this build", name);
    return nullptr;
}

} // namespace

namespace TrackerInterface {
std::unique_ptr<HeadTrackerInterface> refuseTracker3_5(const AR::Common::ConfigNode&, const VIO::CalibrationResult&,
                                                       const CamIdView&) {
    return notBuilt("VIO::Tracker3_5Core");
}
} // namespace TrackerInterface

