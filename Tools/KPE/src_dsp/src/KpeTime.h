// Clocks of the kernel library's profiler.
#pragma once

#include <cstdint>

// Whole microseconds of the DSP's 19.2 MHz timer.
uint64_t kpeNowMicroseconds();
// The processor's cycle counter.
uint64_t kpeNowCycles();
