// Host stand-in of the secure-world communication library.
#include "ValtrixAPI.h"
#include "secure_world_test.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace {

using secure_world_test::Call;

// The handle carries just the buffer pointer, so the size needed for bounds checks and for copying
// the buffer is kept beside it.
struct LoadedApp {
    Valtrix_handle* handle;
    uint32_t size;
};

// Everything here is guarded by lock. events records attempts, including failed ones, while loads
// and unloads count only what really happened.
struct State {
    std::mutex lock;
    std::vector<LoadedApp> apps;
    secure_world_test::App app;
    // At most one pending status for each kind of call; a second one set before the first is used
    // replaces it.
    std::map<Call, int> failures;
    bool keepOnFailedShutdown = false;
    bool startWithoutHandle = false;
    bool startWithoutBuffer = false;
    int loads = 0;
    int unloads = 0;
    std::vector<std::string> events;
    std::vector<secure_world_test::StartCall> starts;
    std::vector<secure_world_test::SendCall> sends;
};

State& state() {
    // Created on first use and never deleted, so calls made while static objects are being
    // destroyed still find it.
    static State* s = new State;
    return *s;
}

// Scripted failure of this call, consumed; 0 when none. Caller holds the lock.
int takeFailure(State& s, Call call) {
    auto it = s.failures.find(call);
    if (it == s.failures.end())
        return 0;
    int status = it->second;
    s.failures.erase(it);
    return status;
}

std::vector<LoadedApp>::iterator findApp(State& s, const Valtrix_handle* handle) {
    // Compares addresses only, so an unknown handle is not dereferenced.
    return std::find_if(s.apps.begin(), s.apps.end(), [handle](const LoadedApp& a) { return a.handle == handle; });
}

void unload(State& s, std::vector<LoadedApp>::iterator it) {
    // free accepts null, which is what an application started without a buffer has. The erase
    // makes the iterator unusable for the caller.
    std::free(it->handle->shared_buf);
    delete it->handle;
    s.apps.erase(it);
    ++s.unloads;
}

// True when [p, p + len) lies inside the application's shared buffer.
bool inside(const LoadedApp& app, const void* p, uint32_t len, size_t* offset) {
    auto b = reinterpret_cast<uintptr_t>(app.handle->shared_buf);
    auto q = reinterpret_cast<uintptr_t>(p);
    // The order matters: q - b is taken only once q >= b holds, and len is compared with the room
    // left, so no sum can overflow. With size 4096 and offset 4000, 96 bytes fit and 97 do not.
    if (p == nullptr || q < b || q - b > app.size || len > app.size - (q - b))
        return false;
    *offset = q - b;
    return true;
}

} // namespace

extern "C" int Valtrix_start_app(Valtrix_handle** handle, const char* path, const char* name, uint32_t sb_size) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.push_back("start");
    // Recorded before any check, with null strings stored as empty, so refused starts appear in
    // the record too.
    s.starts.push_back({path ? path : "", name ? name : "", sb_size});
    // Comes before the argument check, so a scripted failure is used up even by a call with bad
    // arguments, and *handle stays untouched.
    if (int status = takeFailure(s, Call::Start))
        return status;
    if (handle == nullptr || path == nullptr || name == nullptr || sb_size == 0)
        return -1;
    // Takes precedence over startWithoutBuffer, which then stays set for the following start.
    // Nothing is loaded or counted.
    if (s.startWithoutHandle) {
        s.startWithoutHandle = false;
        *handle = nullptr;
        return 0;
    }
    unsigned char* buffer = nullptr;
    // This still counts as a load, so the application needs a shutdown like any other.
    if (s.startWithoutBuffer) {
        s.startWithoutBuffer = false;
    } else {
        // Exactly the requested size, so a caller that writes past it is caught by ASan.
        buffer = static_cast<unsigned char*>(std::malloc(sb_size));
        if (buffer == nullptr)
            return -1;
        std::memset(buffer, secure_world_test::kFreshBufferByte, sb_size);
    }
    *handle = new Valtrix_handle{buffer};
    s.apps.push_back({*handle, sb_size});
    ++s.loads;
    return 0;
}

extern "C" int Valtrix_shutdown_app(Valtrix_handle** handle) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.push_back("shutdown");
    if (handle == nullptr)
        return -1;
    auto it = findApp(s, *handle);
    if (it == s.apps.end())
        return -1;
    // Looked up only after the handle was found: a shutdown of an unknown handle returns -1 and
    // leaves the scripted failure pending.
    if (int status = takeFailure(s, Call::Shutdown)) {
        if (!s.keepOnFailedShutdown) {
            unload(s, it);
            *handle = nullptr;
        }
        return status;
    }
    unload(s, it);
    *handle = nullptr;
    return 0;
}

extern "C" int Valtrix_send_cmd(Valtrix_handle* handle, void* send_buf, uint32_t sbuf_len, void* rsp_buf,
                                uint32_t rbuf_len) {
    secure_world_test::App app;
    {
        State& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        s.events.push_back("send");
        if (int status = takeFailure(s, Call::Send))
            return status;
        auto it = findApp(s, handle);
        if (it == s.apps.end())
            return -1;
        secure_world_test::SendCall call{};
        if (!inside(*it, send_buf, sbuf_len, &call.reqOffset) || !inside(*it, rsp_buf, rbuf_len, &call.rspOffset))
            return -1;
        call.reqLen = sbuf_len;
        call.rspLen = rbuf_len;
        // Copied before the application runs, so the record shows the request and whatever the
        // caller left in the answer area.
        call.shared.assign(handle->shared_buf, handle->shared_buf + it->size);
        s.sends.push_back(std::move(call));
        // Copied under the lock, so a setApp from another thread cannot replace the function while
        // it runs.
        app = s.app;
    }
    // The application runs outside the lock: it may call back into the caller.
    if (app)
        app(static_cast<const uint8_t*>(send_buf), sbuf_len, static_cast<uint8_t*>(rsp_buf), rbuf_len);
    // Without an application set, the call succeeds and the answer buffer keeps what the caller
    // had in it.
    return 0;
}

extern "C" int Valtrix_set_bandwidth(Valtrix_handle* handle, bool high) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.events.push_back(high ? "bandwidth high" : "bandwidth low");
    if (int status = takeFailure(s, Call::Bandwidth))
        return status;
    // The level is only recorded as an event; success depends on the handle being loaded.
    return findApp(s, handle) == s.apps.end() ? -1 : 0;
}

namespace secure_world_test {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Must run before the counters are cleared, because unload raises unloads. Handles that tests
    // still hold are invalid afterwards.
    while (!s.apps.empty())
        unload(s, s.apps.begin());
    s.app = nullptr;
    s.failures.clear();
    s.keepOnFailedShutdown = false;
    s.startWithoutHandle = false;
    s.startWithoutBuffer = false;
    s.loads = 0;
    s.unloads = 0;
    s.events.clear();
    s.starts.clear();
    s.sends.clear();
}

void setApp(App app) {
    std::lock_guard<std::mutex> g(state().lock);
    state().app = std::move(app);
}

void failNext(Call call, int status) {
    std::lock_guard<std::mutex> g(state().lock);
    state().failures[call] = status;
}

void keepLoadedOnFailedShutdown(bool keep) {
    std::lock_guard<std::mutex> g(state().lock);
    state().keepOnFailedShutdown = keep;
}

void startWithoutHandleOnce() {
    std::lock_guard<std::mutex> g(state().lock);
    state().startWithoutHandle = true;
}

void startWithoutBufferOnce() {
    std::lock_guard<std::mutex> g(state().lock);
    state().startWithoutBuffer = true;
}

int loads() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().loads;
}

int unloads() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().unloads;
}

int loadedApps() {
    std::lock_guard<std::mutex> g(state().lock);
    // Equals loads minus unloads since the last reset.
    return static_cast<int>(state().apps.size());
}

std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(state().lock);
    // Returns a copy made under the lock, so a test can walk through it while other threads add
    // events.
    return state().events;
}

std::vector<StartCall> starts() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().starts;
}

std::vector<SendCall> sends() {
    std::lock_guard<std::mutex> g(state().lock);
    return state().sends;
}

} // namespace secure_world_test
