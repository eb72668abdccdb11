/*
 * Maps each of the four stationary states to its qualified name for text output; any other value
 * trips the assertion and yields "STATSTATE_ERROR".
 */
#include "VIO/STATSTATE.h"

#include "AR/Common/Logger.h"

namespace VIO {

const char* stationaryStateToString(STATSTATE s) {
    switch (s) {
    case UNKNOWN:
        return "STATSTATE::UNKNOWN";
    case MOVING:
        return "STATSTATE::MOVING";
    case NEAR_STATIONARY:
        return "STATSTATE::NEAR_STATIONARY";
    case EXACTLY_STATIONARY:
        return "STATSTATE::EXACTLY_STATIONARY";
    }
    AR_ASSERT(0 && "Unhandled enum option");
    return "STATSTATE_ERROR";
}

} // namespace VIO
