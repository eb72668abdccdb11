// Time from the DSP's free-running 19.2 MHz timer, and timing sections.
#include "PL_Vorel_Private.h"

#include "nubo.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

using AR::Common::PL::fail;

namespace AR {
namespace Common {
namespace PL {

// 19.2 ticks make a microsecond, hence 10/192. Multiplying first keeps the precision: 20 ticks
// give 200 / 192 = 1. The product would wrap 64 bits only after about 3000 years of ticks.
uint64_t nowMicroSeconds() {
    return nubo_sysclock_get_hw_ticks() * 10ull / 192ull;
}

} // namespace PL
} // namespace Common
} // namespace AR

using AR::Common::PL::nowMicroSeconds;

extern "C" double arTimeGetSeconds(void) {
    return static_cast<double>(nowMicroSeconds()) / 1000000.0;
}

// The resolution stays one microsecond, so the last three decimal digits are zeros.
extern "C" uint64_t arTimeGetNanoSeconds(void) {
    return nowMicroSeconds() * 1000ull;
}

// A time stamp is a count of nanoseconds on the same timer, which is why the two conversions
// between them below return their argument unchanged.
extern "C" uint64_t arTimeGetTimestamp(void) {
    return nowMicroSeconds() * 1000ull;
}

// Fractions of a nanosecond are cut towards zero; 1.5 s gives 1500000000.
extern "C" int64_t arTimeGetTimestampFromSeconds(double seconds) {
    // Seconds come from outside (device texts, records): a value whose
    // nanoseconds do not fit 64 bits saturates, and NaN gives 0, instead of an
    // undefined conversion. 2^63 itself is already out of range.
    const double ns = seconds * 1e9;
    constexpr double kLimit = 9223372036854775808.0;
    // NaN fails both comparisons and so falls through to the error path. 1e10 s is 1e19 ns, above
    // the limit of about 9.22e18, and ends as INT64_MAX.
    if (ns > -kLimit && ns < kLimit)
        return static_cast<int64_t>(ns);
    char message[128];
    std::snprintf(message, sizeof message, "arTimeGetTimestampFromSeconds: %g s does not fit a 64-bit time stamp",
                  seconds);
    fail(AR_PL_ERROR_PARAMETER, message);
    if (std::isnan(ns))
        return 0;
    return ns > 0 ? INT64_MAX : INT64_MIN;
}

// Going through int64_t first keeps times before zero negative: a stamp holding -500000000 as
// unsigned gives -0.5, not a huge number.
extern "C" double arTimeGetSecondsFromTimestamp(uint64_t timestamp) {
    return static_cast<double>(static_cast<int64_t>(timestamp)) / 1e9;
}

extern "C" uint64_t arTimeGetTimestampFromNanoSeconds(uint64_t nanoseconds) {
    return nanoseconds;
}

extern "C" uint64_t arTimeGetNanoSecondsFromTimestamp(uint64_t timestamp) {
    return timestamp;
}

extern "C" int arTimeGetTimeZone(void) {
    return 0;
}

// Each output may be null. The hour wraps after a day while the date stays put: 90061 s after the
// start reads 01:01:01.
extern "C" int arTimeGetLocalTime(unsigned* year, unsigned* month, unsigned* day, unsigned* hour, unsigned* minute,
                                  unsigned* second) {
    // No calendar here: a fixed date and the time since the timer started.
    const uint64_t s = nowMicroSeconds() / 1000000ull;
    if (year)
        *year = 2015;
    if (month)
        *month = 3;
    if (day)
        *day = 12;
    if (hour)
        *hour = static_cast<unsigned>(s / 3600ull % 24ull);
    if (minute)
        *minute = static_cast<unsigned>(s / 60ull % 60ull);
    if (second)
        *second = static_cast<unsigned>(s % 60ull);
    return 0;
}

extern "C" int arTimeGetGMTDateTime(char* /*buffer*/, unsigned* /*size*/) {
    return fail(AR_PL_ERROR_FAILED, "arTimeGetGMTDateTime: Not implemented for Vorel.");
}

extern "C" void _ar_pl_timing_reset(ARTimingHandle timing) {
    if (timing) {
        timing->started = 0;
        timing->startMicroSeconds = 0;
    }
}

// arMemoryAlloc does not clear the block, so the reset is what marks the section as not started.
// It accepts null, so a failed allocation simply returns null.
extern "C" ARTimingHandle arTimingCreate(void) {
    ARTimingHandle t = static_cast<ARTimingHandle>(arMemoryAlloc(sizeof(_ARTimingInfo)));
    _ar_pl_timing_reset(t);
    return t;
}

extern "C" int arTimingDestroy(ARTimingHandle timing) {
    if (!timing)
        return fail(AR_PL_ERROR_HANDLE, "Invalid timing handle");
    arMemoryFree(timing);
    return 0;
}

// Beginning again while a section runs restarts it from now.
extern "C" int arTimingBeginSection(ARTimingHandle timing) {
    if (!timing)
        return fail(AR_PL_ERROR_HANDLE, "arTimingBeginSection: timingHandle is NULL");
    timing->started = 1;
    timing->startMicroSeconds = nowMicroSeconds();
    return 0;
}

namespace {

// Common to ending and polling a section. The duration is written only on success. With stop set,
// started is cleared, so a second end fails with AR_PL_ERROR_NOT_STARTED until the next begin.
int elapsed(ARTimingHandle timing, uint64_t* duration, bool stop) {
    if (!timing)
        return fail(AR_PL_ERROR_HANDLE, "arTimingEndSection: Invalid timing handle");
    if (!duration)
        return fail(AR_PL_ERROR_PARAMETER, "arTimingEndSection: Invalid duration parameter");
    if (!timing->started)
        return fail(AR_PL_ERROR_NOT_STARTED, "arTimingEndSection: Cannot stop if it was not started");
    *duration = nowMicroSeconds() - timing->startMicroSeconds;
    if (stop)
        timing->started = 0;
    return 0;
}

} // namespace

extern "C" int arTimingEndSection(ARTimingHandle timing, uint64_t* durationMicroSeconds) {
    return elapsed(timing, durationMicroSeconds, true);
}

// Leaves the section running, so it can be called repeatedly, with each result counted from the
// same begin.
extern "C" int arTimingGetElapsedTime(ARTimingHandle timing, uint64_t* durationMicroSeconds) {
    return elapsed(timing, durationMicroSeconds, false);
}
