#include "AR/Common/Mutex.h"

#include "AR/Common/Logger.h"

namespace AR {
namespace Common {

Mutex::Mutex() : mHandle(arThreadMutexCreate()) {}

Mutex::~Mutex() {
    arThreadMutexDestroy(mHandle);
}

void Mutex::lock() {
    arThreadMutexLock(mHandle);
}

void Mutex::unlock() {
    arThreadMutexUnlock(mHandle);
}

bool Mutex::tryLock() {
    return arThreadMutexTryLock(mHandle) == 0;
}

LoggingMutex::LoggingMutex() : reportingThreshold(1e9), warningThreshold(1e9), mHandle(arThreadMutexCreate()) {}

LoggingMutex::~LoggingMutex() {
    arThreadMutexDestroy(mHandle);
}

void LoggingMutex::report(const char* who, const char* operation, double waited) {
    if (!who)
        who = "";
    if (waited > warningThreshold) {
        AR_LOG_WARNING("%s Mutex %s waited for %.2fms (warning threshold: %.2fms)", who, operation, waited * 1000.0,
                       warningThreshold * 1000.0);
    } else if (waited > reportingThreshold) {
        AR_LOG_INFO("%s Mutex %s waited for %.2fms (reporting threshold: %.2fms)", who, operation, waited * 1000.0,
                    reportingThreshold * 1000.0);
    }
}

void LoggingMutex::lock(const char* who) {
    if (reportingThreshold > 1e8 && warningThreshold > 1e8) {
        arThreadMutexLock(mHandle);
        return;
    }
    const uint64_t before = arTimeGetNanoSeconds();
    arThreadMutexLock(mHandle);
    const uint64_t after = arTimeGetNanoSeconds();
    report(who, "lock", static_cast<double>(after - before) / 1e9);
}

bool LoggingMutex::tryLock(const char* who) {
    if (reportingThreshold > 1e8 && warningThreshold > 1e8)
        return arThreadMutexTryLock(mHandle) == 0;
    const uint64_t before = arTimeGetNanoSeconds();
    const bool taken = arThreadMutexTryLock(mHandle) == 0;
    const uint64_t after = arTimeGetNanoSeconds();
    report(who, "tryLock", static_cast<double>(after - before) / 1e9);
    return taken;
}

void LoggingMutex::unlock() {
    arThreadMutexUnlock(mHandle);
}

} // namespace Common
} // namespace AR
