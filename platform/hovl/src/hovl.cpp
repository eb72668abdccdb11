// Host stand-in of the secure-processor communication library.
#include "hovl.h"
#include "hovl_test.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct Registration {
    std::string name;
    hovl_ssr_cb_t callback;
};

struct State {
    std::mutex lock;
    std::vector<std::unique_ptr<Registration>> live;
    std::function<void(const std::string&)> observer;
    int failures = 0;
};

State& state() {
    static State* s = new State; // callbacks may outlive static destruction order
    return *s;
}

void notify(const char* event) {
    std::function<void(const std::string&)> observer;
    {
        std::lock_guard<std::mutex> g(state().lock);
        observer = state().observer;
    }
    if (observer)
        observer(event);
}

} // namespace

extern "C" void* hovl_register_service(hovl_service_info* info) {
    notify("register");
    if (info == nullptr || info->service_name == nullptr)
        return nullptr;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.failures > 0) {
        --s.failures;
        return nullptr;
    }
    s.live.push_back(std::make_unique<Registration>(Registration{info->service_name, info->ssr_cb}));
    return s.live.back().get();
}

extern "C" int hovl_unregister_service(void* handle) {
    notify("unregister");
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = std::find_if(s.live.begin(), s.live.end(),
                           [handle](const std::unique_ptr<Registration>& r) { return r.get() == handle; });
    if (handle == nullptr || it == s.live.end())
        return -1;
    s.live.erase(it);
    return 0;
}

namespace hovl_test {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.live.clear();
    s.observer = nullptr;
    s.failures = 0;
}

void setObserver(std::function<void(const std::string& event)> observer) {
    std::lock_guard<std::mutex> g(state().lock);
    state().observer = std::move(observer);
}

void failNextRegistrations(int n) {
    std::lock_guard<std::mutex> g(state().lock);
    state().failures = n;
}

std::vector<std::string> registeredNames() {
    std::lock_guard<std::mutex> g(state().lock);
    std::vector<std::string> names;
    for (const auto& r : state().live)
        names.push_back(r->name);
    return names;
}

int fireRestart() {
    std::vector<hovl_ssr_cb_t> callbacks;
    {
        std::lock_guard<std::mutex> g(state().lock);
        for (const auto& r : state().live)
            if (r->callback)
                callbacks.push_back(r->callback);
    }
    std::thread notifier([&callbacks] {
        for (hovl_ssr_cb_t cb : callbacks)
            cb();
    });
    notifier.join();
    return static_cast<int>(callbacks.size());
}

} // namespace hovl_test
