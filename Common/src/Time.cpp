/*
 * Wraps the platform clock calls in time stamps, plain readings and section timers. A TimeStamp
 * holds nanoseconds and converts them to seconds or milliseconds on request. One startup
 * reference, taken at load, serves all the "since startup" values. Timing brackets a piece of work
 * between beginSection() and endSection() and keeps the last duration in microseconds.
 */
#include "AR/Common/Time.h"

#include <vector>

namespace AR {
namespace Common {

namespace {

struct Startup {
    TimeStamp stamp;
    double seconds;
    // seconds is computed from stamp, so stamp has to stay declared first.
    Startup() : stamp(TimeStamp::current()), seconds(stamp.getAsSeconds()) {}
};

const Startup& startup() {
    // Built by the first call, so another static initialiser that asks earlier still gets a valid
    // reference.
    static const Startup reference;
    return reference;
}

// Takes the reference while the library is loaded, not at its first use.
const Startup& gStartupAtLoad = startup();

} // namespace

TimeStamp TimeStamp::fromSeconds(double seconds) {
    TimeStamp t;
    t.setAsSeconds(seconds);
    return t;
}

TimeStamp TimeStamp::fromNanoSeconds(uint64_t nanoSeconds) {
    TimeStamp t;
    t.mNanoSeconds = nanoSeconds;
    return t;
}

TimeStamp TimeStamp::current() {
    return fromNanoSeconds(arTimeGetTimestamp());
}

void TimeStamp::setCurrent() {
    mNanoSeconds = arTimeGetTimestamp();
}

void TimeStamp::setAsSeconds(double seconds) {
    mNanoSeconds = static_cast<uint64_t>(arTimeGetTimestampFromSeconds(seconds));
}

double TimeStamp::getAsSeconds() const {
    // Read as signed, so a stamp set from negative seconds comes back negative: the bits of
    // -500000000 give -0.5, not a huge number.
    return static_cast<double>(static_cast<int64_t>(mNanoSeconds)) / 1e9;
}

double TimeStamp::getAsSecondsSinceAppStartup() const {
    return getAsSeconds() - startup().seconds;
}

double TimeStamp::getAsMilliseconds() const {
    return static_cast<double>(static_cast<int64_t>(mNanoSeconds)) / 1e6;
}

double Time::getTime() {
    return arTimeGetSeconds();
}

uint64_t Time::getTimeMS() {
    // Whole milliseconds, rounded down: 1999999 ns gives 1.
    return arTimeGetNanoSeconds() / 1000000ull;
}

uint64_t Time::getTimeMicroSeconds() {
    return arTimeGetNanoSeconds() / 1000ull;
}

uint64_t Time::getTimeNanoSeconds() {
    return arTimeGetNanoSeconds();
}

int Time::getTimeZone() {
    return arTimeGetTimeZone();
}

double Time::getStartupTime() {
    (void)gStartupAtLoad;
    return startup().seconds;
}

TimeStamp Time::getStartupTimeStamp() {
    return startup().stamp;
}

std::string Time::getGMTTimeString() {
    unsigned size = 0;
    // The first call, without a buffer, only asks for the size.
    if (arTimeGetGMTDateTime(nullptr, &size) != 0 || size == 0)
        return std::string();
    std::vector<char> buffer(size, '\0');
    if (arTimeGetGMTDateTime(buffer.data(), &size) != 0)
        return std::string();
    buffer.back() = '\0';
    return std::string(buffer.data());
}

Timing::Timing() : mHandle(arTimingCreate()), mDuration(0) {}

// Each object destroys its own handle, so a copy creates a new one and takes over the last
// duration, but not a section in progress.
Timing::Timing(const Timing& other) : mHandle(arTimingCreate()), mDuration(other.mDuration) {}

Timing& Timing::operator=(const Timing& other) {
    mDuration = other.mDuration;
    return *this;
}

Timing::~Timing() {
    if (mHandle)
        arTimingDestroy(mHandle);
}

void Timing::beginSection(bool reset) {
    if (reset)
        mDuration = 0;
    arTimingBeginSection(mHandle);
}

void Timing::endSection() {
    uint64_t duration = 0;
    // A successful end replaces the duration rather than adding to it; a failed one leaves the old
    // value.
    if (arTimingEndSection(mHandle, &duration) == 0)
        mDuration = duration;
}

uint64_t Timing::getDurationMicroSeconds(bool running) const {
    // With running set, the value comes from the open section, or is 0 if the platform call fails.
    if (!running)
        return mDuration;
    uint64_t elapsed = 0;
    return arTimingGetElapsedTime(mHandle, &elapsed) == 0 ? elapsed : 0;
}

float Timing::getDuration(bool running) const {
    return static_cast<float>(static_cast<double>(getDurationMicroSeconds(running)) / 1e6);
}

float Timing::getDurationMilliseconds(bool running) const {
    return static_cast<float>(static_cast<double>(getDurationMicroSeconds(running)) / 1000.0);
}

} // namespace Common
} // namespace AR
