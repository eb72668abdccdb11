#include "KpeTime.h"

#include "AR/Common/PL/ARPlatform.h"

#include "nubo_pcycles.h"

uint64_t kpeNowMicroseconds() {
    // The platform layer's nanoseconds are whole microseconds of the 19.2 MHz timer times 1000.
    return arTimeGetNanoSeconds() / 1000u;
}

uint64_t kpeNowCycles() {
    return nubo_get_core_pcycles();
}
