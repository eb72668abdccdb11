// Host stand-in of Android's status codes (only what the services here use).
#ifndef PLATFORM_UTILS_ERRORS_H
#define PLATFORM_UTILS_ERRORS_H

#include <cstdint>

namespace android {

using status_t = int32_t;

enum : status_t {
    OK = 0,
};

} // namespace android

#endif
