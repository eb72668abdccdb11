// Whether the test program runs under a sanitizer, for end-to-end runs that
// are too slow there. Needs nothing of the tracker: test programs that load
// the library by name use it as well as those linked with it.
#pragma once

#include <cstdlib>
#include <string>

namespace VIO {
namespace EndToEnd {

// A sanitized build runs a frame several times slower (AddressSanitizer
// about 3 times, ThreadSanitizer about 10): long runs skip themselves there
// unless AR_LONG_END_TO_END=1.
#if defined(__has_feature)
#define AR_E2E_HAS_FEATURE(x) __has_feature(x)
#else
#define AR_E2E_HAS_FEATURE(x) 0
#endif
constexpr bool kThreadSanitized =
#if defined(__SANITIZE_THREAD__) || AR_E2E_HAS_FEATURE(thread_sanitizer)
    true;
#else
    false;
#endif
constexpr bool kSanitized = kThreadSanitized ||
#if defined(__SANITIZE_ADDRESS__) || AR_E2E_HAS_FEATURE(address_sanitizer)
                            true;
#else
                            false;
#endif

inline bool runEverything() {
    const char* v = std::getenv("AR_LONG_END_TO_END");
    return v && std::string(v) == "1";
}

} // namespace EndToEnd
} // namespace VIO
