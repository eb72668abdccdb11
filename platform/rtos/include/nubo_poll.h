// Host only (C++): a waiter's short poll before it sleeps. A host wake-up is a
// system call and a trip through the scheduler (tens of microseconds, more on
// a loaded machine), while the worker pools hand work over in bursts
// microseconds apart; the stand-ins' waits poll first and only then block.
// Results are the same either way; only the time a hand-over takes changes.
#pragma once

#include <chrono>

namespace nubo_host {

constexpr auto kPollFor = std::chrono::microseconds(50);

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
