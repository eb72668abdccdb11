/*
 * Maps the configured maskShift to a filter with that shift as its template argument; values other
 * than 1, 2 and 3 are logged and yield null, which the user of the filter must handle.
 */
#include "New6DOF/InterestPointFilterWrapper.h"

#include "AR/Common/Logger.h"

namespace New6DOF {

std::unique_ptr<InterestPointFilterWrapper> InterestPointFilterWrapper::makeInterestPointFilter(
    const New6DOFParams& params) {
    switch (params.KeypointDetector.InterestPointFilter.maskShift) {
    case 1:
        return std::make_unique<InterestPointFilterWrapperImpl<1>>();
    case 2:
        return std::make_unique<InterestPointFilterWrapperImpl<2>>();
    case 3:
        return std::make_unique<InterestPointFilterWrapperImpl<3>>();
    default:
        AR::Common::logError("0 && \"unhandled maskShift option\"", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        return nullptr;
    }
}

} // namespace New6DOF
