// Host only (C++): a waiter's short poll before it sleeps. A host wake-up is a
// system call and a trip through the scheduler (tens of microseconds, more on
// a loaded machine), while the worker pools hand work over in bursts a few
// microseconds apart; the stand-ins' waits poll first and only then block.
// The poll is short because on a machine with more runnable threads than
// cores a longer one takes the core from the thread being waited for (on a
// loaded 15-core host 50 us made the rank update slower than no poll, 5 us
// faster). Results are the same either way; only the time a hand-over takes
// changes.
#pragma once

#include <chrono>

namespace nubo_host {

constexpr auto kPollFor = std::chrono::microseconds(5);

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// True as soon as ready() is; false when it is still not after kPollFor.
template <typename Ready>
bool pollUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kPollFor;
    for (unsigned i = 1;; ++i) {
        if (ready())
            return true;
        relax();
        if (i % 64 == 0 && std::chrono::steady_clock::now() > until)
            return false;
    }
}

} // namespace nubo_host
