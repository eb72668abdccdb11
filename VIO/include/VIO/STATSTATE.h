// How still the device is, as the zero-velocity detectors judge it.
#pragma once

#include <cstdint>

namespace VIO {

enum STATSTATE : int32_t { UNKNOWN = 0, MOVING = 1, NEAR_STATIONARY = 2, EXACTLY_STATIONARY = 3 };

// "STATSTATE::UNKNOWN" ... "STATSTATE::EXACTLY_STATIONARY"; any other value is
// reported and gives "STATSTATE_ERROR".
const char* stationaryStateToString(STATSTATE s);

} // namespace VIO
