// What a back-end's camera update hands to the entry layer: the pose, whether
// it may be used, and the failure bits of the frame. A plain value, copied whole.
#pragma once

#include "AR/Math/SE3.h"

#include <cstdint>

namespace VIO {

struct TrackFailStatus {
    enum Bit : uint32_t {
        LOW_FEATURE_COUNT_ERROR = 0x01,
        LOW_LIGHT_ERROR = 0x02,
        BRIGHT_LIGHT_ERROR = 0x04,
        STEREO_CAMERA_CALIBRATION_ERROR = 0x08,
        TIMESTAMP_ERROR = 0x10,  // set by the head-tracker front, never by a back-end
        IN_RECOVERY = 0x20,
        TRACKING_SUSPENDED = 0x40,
        // Set by the entry layer, never by a back-end: it refused the frame's or
        // the IMU call's input (a bad image header, an image the back-end refused,
        // a non-finite sample) or the result (a pose that is not finite).
        ENTRY_REFUSED = 0x100,
    };

    uint32_t bits = 0;

    bool isSet(uint32_t mask) const { return (bits & mask) != 0; }
    void set(uint32_t mask) { bits |= mask; }
    void clear(uint32_t mask) { bits &= ~mask; }

    // The per-frame log's name of bit 0..31 ("LOW_LIGHT_ERROR"), or null for a
    // bit without one.
    static const char* name(unsigned bit);
};

struct TrackingStatus {
    struct TrackingQuality {
        bool pose_valid = false;
        TrackFailStatus failStatus;
    };

    TrackingQuality quality;
    AR::Math::SE3<float> pose;  // identity until a back-end writes it
};

} // namespace VIO
