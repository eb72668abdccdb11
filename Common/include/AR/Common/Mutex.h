// Mutexes over the platform layer. Neither is copyable; each owns its
// platform mutex. A mutex whose platform object could not be made ignores
// every call (lock and unlock do nothing, tryLock answers false).
#pragma once

#include "AR/Common/PL/ARPlatform.h"

namespace AR {
namespace Common {

class Condition;

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock();
    void unlock();
    // True when taken.
    bool tryLock();

private:
    friend class Condition;
    ARMutexHandle mHandle;
};

// A mutex that reports long waits. Both thresholds are in seconds and start at
// 1e9, which turns the timing off; the owner may lower them after construction.
class LoggingMutex {
public:
    LoggingMutex();
    ~LoggingMutex();
    LoggingMutex(const LoggingMutex&) = delete;
    LoggingMutex& operator=(const LoggingMutex&) = delete;

    // who names the caller in the report.
    void lock(const char* who);
    bool tryLock(const char* who);
    void unlock();

    double reportingThreshold;
    double warningThreshold;

private:
    friend class Condition;
    void report(const char* who, const char* operation, double waitedSeconds);
    ARMutexHandle mHandle;
};

} // namespace Common
} // namespace AR
