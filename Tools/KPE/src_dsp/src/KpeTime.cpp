#include "KpeTime.h"

#include "nubo.h"
#include "nubo_pcycles.h"

uint64_t kpeNowMicroseconds() {
    return nubo_sysclock_get_hw_ticks() * 10 / 192;
}

uint64_t kpeNowCycles() {
    return nubo_get_core_pcycles();
}
