// Host stand-ins of the HIDL runtime pieces: reference counting, the service
// registry and the RPC thread pool.
#include <hidl/HidlTransportSupport.h>
#include <utils/RefBase.h>
#include <vendor/zvw/hardware/ifaa/1.0/IIFAADevice.h>

#include "hidl_test.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace android {

void RefBase::incStrong(const void*) const {
    mStrong.fetch_add(1, std::memory_order_relaxed);
}

void RefBase::decStrong(const void*) const {
    if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

} // namespace android

namespace {

struct Task {
    std::function<void()> fn;
    bool done = false;
};

struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, android::sp<android::RefBase>> registry;
    android::status_t registerStatus = android::OK;
    size_t maxThreads = 0;
    bool callerWillJoin = false;
    std::deque<std::shared_ptr<Task>> queue;
    bool ending = false;
    bool serving = false;
};

State& state() {
    static State* s = new State;
    return *s;
}

android::status_t registerService(const std::string& key, android::RefBase* service) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.registerStatus != android::OK)
        return s.registerStatus;
    s.registry[key] = service;
    s.changed.notify_all();
    return android::OK;
}

} // namespace

namespace android {
namespace hardware {

void configureRpcThreadpool(size_t maxThreads, bool callerWillJoin) {
    std::lock_guard<std::mutex> g(state().lock);
    state().maxThreads = maxThreads;
    state().callerWillJoin = callerWillJoin;
}

void joinRpcThreadpool() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    s.serving = true;
    s.changed.notify_all();
    for (;;) {
        s.changed.wait(lock, [&s] { return !s.queue.empty() || s.ending; });
        if (s.queue.empty())
            break;
        std::shared_ptr<Task> task = s.queue.front();
        s.queue.pop_front();
        lock.unlock();
        task->fn();
        lock.lock();
        task->done = true;
        s.changed.notify_all();
    }
    s.serving = false;
    s.ending = false;
    s.changed.notify_all();
}

} // namespace hardware
} // namespace android

namespace vendor {
namespace zvw {
namespace hardware {
namespace ifaa {
namespace V1_0 {

::android::status_t IIFAADevice::registerAsService(const std::string& serviceName) {
    return registerService(std::string(descriptor) + "/" + serviceName, this);
}

} // namespace V1_0
} // namespace ifaa
} // namespace hardware
} // namespace zvw
} // namespace vendor

namespace hidl_test {

void reset() {
    std::map<std::string, android::sp<android::RefBase>> dropped;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    dropped.swap(s.registry); // released after the lock: destructors may log or register
    s.registerStatus = android::OK;
    s.maxThreads = 0;
    s.callerWillJoin = false;
    s.queue.clear();
    s.ending = false;
}

void setRegisterStatus(android::status_t status) {
    std::lock_guard<std::mutex> g(state().lock);
    state().registerStatus = status;
}

android::sp<android::RefBase> getService(const std::string& descriptor, const std::string& name, int timeoutMs) {
    State& s = state();
    const std::string key = descriptor + "/" + name;
    std::unique_lock<std::mutex> lock(s.lock);
    s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return s.registry.count(key) > 0; });
    auto it = s.registry.find(key);
    return it == s.registry.end() ? nullptr : it->second;
}

size_t configuredMaxThreads() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().maxThreads;
}

bool configuredCallerWillJoin() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().callerWillJoin;
}

bool call(const std::function<void()>& fn, int timeoutMs) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    if (!s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&s] { return s.serving; }))
        return false;
    auto task = std::make_shared<Task>();
    task->fn = fn;
    s.queue.push_back(task);
    s.changed.notify_all();
    s.changed.wait(lock, [&] { return task->done || !s.serving; });
    return task->done;
}

void endPool() {
    std::lock_guard<std::mutex> g(state().lock);
    state().ending = true;
    state().changed.notify_all();
}

} // namespace hidl_test
