// Host stand-in of the SDK's power voting: every request is kept for tests.
#include "dsp_sdk_test.h"
#include "jqa_power.h"

#include <cstring>
#include <mutex>

namespace {

// The lock guards both the list and the result, since requests and test calls may come from
// different threads.
struct PowerState {
    std::mutex lock;
    std::vector<dsp_sdk_test::PowerCall> calls;
    int result = 0;
};

PowerState& powerState() {
    static PowerState* s = new PowerState; // votes are withdrawn while statics die
    return *s;
}

bool knownType(unsigned char type) {
    return type == JQA_power_set_vector_unit || type == JQA_power_set_DCVS_v2 || type == JQA_power_set_DCVS_v3;
}

} // namespace

extern "C" int JQA_power_set(void* context, const JQA_power_request_t* request) {
    if (request == nullptr)
        return -1;
    PowerState& s = powerState();
    std::lock_guard<std::mutex> g(s.lock);
    dsp_sdk_test::PowerCall call;
    call.context = context;
    std::memcpy(call.request.data(), request->bytes, JQA_POWER_REQUEST_SIZE);
    // Kept before the type check, so a request of an unknown type is listed although its caller
    // gets -1; a null request leaves no entry.
    s.calls.push_back(call);
    if (!knownType(request->bytes[0]))
        return -1;
    return s.result;
}

namespace dsp_sdk_test {

std::vector<PowerCall> powerCalls() {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> g(s.lock);
    // The copy is made before the guard lets go, so later requests don't disturb the caller's
    // list.
    return s.calls;
}

void clearPowerCalls() {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> g(s.lock);
    s.calls.clear();
}

// Holds for later requests of a known type until set again; clearPowerCalls leaves it as it is.
void setPowerResult(int result) {
    PowerState& s = powerState();
    std::lock_guard<std::mutex> g(s.lock);
    s.result = result;
}

} // namespace dsp_sdk_test
