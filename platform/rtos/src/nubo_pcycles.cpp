#include "nubo.h"
#include "nubo_pcycles.h"

extern "C" unsigned long long nubo_get_core_pcycles(void) {
    unsigned long long t = nubo_sysclock_get_hw_ticks();
    // 1e9 / 19.2e6 = 625 / 12, split so the product stays inside 64 bits.
    return (t / 12ull) * 625ull + (t % 12ull) * 625ull / 12ull;
}
