// Test controls of the HIDL stand-in. Production code never includes this.
#ifndef PLATFORM_HIDL_TEST_H
#define PLATFORM_HIDL_TEST_H

#include <utils/Errors.h>
#include <utils/RefBase.h>

#include <cstddef>
#include <functional>
#include <string>

namespace hidl_test {

// Empties the registry and the pool's queue; registration succeeds again.
void reset();

// Status that registrations return from now on; anything but OK registers nothing.
void setRegisterStatus(android::status_t status);

// The registered service "<descriptor>/<name>", or null. Waits up to timeoutMs for it.
android::sp<android::RefBase> getService(const std::string& descriptor, const std::string& name,
                                         int timeoutMs = 0);

template <typename I>
android::sp<I> getService(const std::string& name, int timeoutMs = 0) {
    android::sp<android::RefBase> base = getService(I::descriptor, name, timeoutMs);
    return android::sp<I>(dynamic_cast<I*>(base.get()));
}

// What configureRpcThreadpool was last given (0/false before any call).
size_t configuredMaxThreads();
bool configuredCallerWillJoin();

// Runs call on the pool's serving thread and waits for it; false (call not run)
// when the pool is not served within timeoutMs or ends first.
bool call(const std::function<void()>& call, int timeoutMs = 5000);

// Makes joinRpcThreadpool return after the calls already queued.
void endPool();

} // namespace hidl_test

#endif
