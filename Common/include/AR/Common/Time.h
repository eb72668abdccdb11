// Clock readings, time stamps and stopwatches over the platform's free-running
// timer: they count from the timer's start with microsecond resolution, never
// from a calendar.
#pragma once

#include "AR/Common/PL/ARPlatform.h"

#include <cstdint>
#include <string>

namespace AR {
namespace Common {

// A point in time as a 64-bit nanosecond count (signed when made seconds).
class TimeStamp {
public:
    TimeStamp() : mNanoSeconds(0) {}

    static TimeStamp fromSeconds(double seconds);
    static TimeStamp fromNanoSeconds(uint64_t nanoSeconds);
    static TimeStamp current();

    void setCurrent();
    void setAsSeconds(double seconds);
    void setAsNanoSeconds(uint64_t nanoSeconds) { mNanoSeconds = nanoSeconds; }

    double getAsSeconds() const;
    double getAsSecondsSinceAppStartup() const;
    uint64_t getAsNanoSeconds() const { return mNanoSeconds; }
    double getAsMilliseconds() const;

    bool operator==(const TimeStamp& other) const { return mNanoSeconds == other.mNanoSeconds; }
    bool operator!=(const TimeStamp& other) const { return mNanoSeconds != other.mNanoSeconds; }
    bool operator<(const TimeStamp& other) const { return mNanoSeconds < other.mNanoSeconds; }

private:
    uint64_t mNanoSeconds;
};

class Time {
public:
    static double getTime();
    // The full 64-bit count: never wraps (unlike OS::getTimeMS).
    static uint64_t getTimeMS();
    static uint64_t getTimeMicroSeconds();
    static uint64_t getTimeNanoSeconds();
    static int getTimeZone();
    // Taken once while the library is loaded.
    static double getStartupTime();
    static TimeStamp getStartupTimeStamp();
    // Empty where the platform has no calendar (always, here).
    static std::string getGMTTimeString();
};

// A stopwatch: the duration of the last completed section, in microseconds
// (sections do not accumulate).
class Timing {
public:
    Timing();
    // A running section is not copied; the copy has its own platform handle.
    Timing(const Timing& other);
    Timing& operator=(const Timing& other);
    ~Timing();

    void reset() { mDuration = 0; }
    void beginSection(bool reset = false);
    // A section never begun leaves the duration unchanged.
    void endSection();

    // running false: the stored duration; true: the time since the current
    // section began (0 when none runs).
    float getDuration(bool running = false) const;
    float getDurationMilliseconds(bool running = false) const;
    uint64_t getDurationMicroSeconds(bool running = false) const;

private:
    ARTimingHandle mHandle;
    uint64_t mDuration;
};

} // namespace Common
} // namespace AR
