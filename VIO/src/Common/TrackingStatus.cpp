/*
 * Maps a failure bit's index, not its mask value, to a static label; 4 and values above 6 yield
 * nullptr.
 */
#include "Common/VIO/TrackingStatus.h"

namespace VIO {

const char* TrackFailStatus::name(unsigned bit) {
    switch (bit) {
    case 0: return "LOW_FEATURE_COUNT_ERROR";
    case 1: return "LOW_LIGHT_ERROR";
    case 2: return "BRIGHT_LIGHT_ERROR";
    case 3: return "STEREO_CAMERA_CALIBRATION_ERROR";
    case 5: return "IN_RECOVERY";
    case 6: return "TRACKING_SUSPENDED";
    default: return nullptr;
    }
}

} // namespace VIO
