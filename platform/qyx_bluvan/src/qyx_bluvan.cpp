// Host stand-in of the vendor's optical-zoom control library.
#include "qyx_bluvan.h"
#include "qyx_bluvan_test.h"

#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace {

constexpr int32_t kInvalidParam = 2;

struct Engine {
    int32_t mode;
    __tag_rect rects[2];
    int32_t flags[2];
};

struct State {
    std::mutex lock;
    int32_t caliResult = 0;
    QYX_BLUVAN_CALI_INFO caliInfo = {};
    std::map<int32_t, int32_t> initResult;
    std::map<int32_t, int32_t> minViewRatioResult;
    std::map<int32_t, qyx_bluvan_test::ZoomAnswer> zoomAnswer;
    std::map<int32_t, std::pair<float, float>> fovRatios;
    bool versionPresent = true;

    std::vector<QYX_BLUVAN_CALI_INPUT> caliCalls;
    std::vector<qyx_bluvan_test::InitCall> initCalls;
    std::vector<qyx_bluvan_test::ZoomCall> zoomCalls;
    std::vector<qyx_bluvan_test::MinViewRatioCall> ratioCalls;
    int fovCalls = 0;
    int uninits = 0;
    std::set<Engine*> engines;
};

State& state() {
    static State* s = new State;
    return *s;
}

// Runs f on the state under its lock.
template <typename F> auto locked(F f) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return f(s);
}

template <typename T> T valueOr(const std::map<int32_t, T>& m, int32_t key, T fallback) {
    auto it = m.find(key);
    return it == m.end() ? fallback : it->second;
}

// Null when the handle is not a running engine of this library.
Engine* engineOf(State& s, QYX_BLUVAN_HANDLE h) {
    Engine* e = static_cast<Engine*>(h);
    return s.engines.count(e) ? e : nullptr;
}

const QYX_BLUVAN_VERSION kVersion = {{0}, "BLUVAN-host-1.0", "2026-12-01"};

} // namespace

extern "C" {

int32_t QYX_BLUVAN_GetCaliInfo(const QYX_BLUVAN_CALI_INPUT* pInput, QYX_BLUVAN_CALI_INFO* pOutput) {
    if (!pInput || !pOutput)
        return kInvalidParam;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.caliCalls.push_back(*pInput);
    if (s.caliResult == 0)
        *pOutput = s.caliInfo;
    return s.caliResult;
}

int32_t QYX_BLUVAN_Init(QYX_BLUVAN_HANDLE* phHandle, const QYX_BLUVAN_INIT_PARAM* pParam, int32_t i32Mode) {
    if (!phHandle || !pParam)
        return kInvalidParam;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    qyx_bluvan_test::InitCall call;
    call.param = *pParam;
    std::memcpy(call.raw, pParam, sizeof call.raw);
    call.mode = i32Mode;
    s.initCalls.push_back(call);
    int32_t rc = valueOr(s.initResult, i32Mode, 0);
    if (rc != 0)
        return rc;
    Engine* e = new Engine{i32Mode, {}, {}};
    s.engines.insert(e);
    *phHandle = e;
    return 0;
}

const QYX_BLUVAN_VERSION* QYX_BLUVAN_GetVersion(void) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.versionPresent ? &kVersion : nullptr;
}

int32_t QYX_BLUVAN_SetMinViewRatio(QYX_BLUVAN_HANDLE hHandle, float fRatio) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    Engine* e = engineOf(s, hHandle);
    s.ratioCalls.push_back({e ? e->mode : -1, fRatio});
    if (!e)
        return kInvalidParam;
    return valueOr(s.minViewRatioResult, e->mode, 0);
}

int32_t QYX_BLUVAN_GetZoomVal(QYX_BLUVAN_HANDLE hHandle, struct __tag_rect zoom, struct __tag_rect** ppRects,
                              int32_t** ppFlags) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    Engine* e = engineOf(s, hHandle);
    s.zoomCalls.push_back({e ? e->mode : -1, zoom});
    if (!e || !ppRects || !ppFlags)
        return kInvalidParam;
    qyx_bluvan_test::ZoomAnswer a = valueOr(s.zoomAnswer, e->mode, qyx_bluvan_test::ZoomAnswer{});
    if (a.result != 0)
        return a.result;
    for (int k = 0; k < 2; ++k) {
        e->rects[k] = a.rects[k];
        e->flags[k] = a.flags[k];
        ppRects[k] = a.nullRects ? nullptr : &e->rects[k];
        ppFlags[k] = &e->flags[k];
    }
    return 0;
}

int32_t QYX_BLUVAN_GetFOVRatioBaseDefaultCamera(QYX_BLUVAN_HANDLE hHandle, float* pfRatio0, float* pfRatio1) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.fovCalls;
    Engine* e = engineOf(s, hHandle);
    if (!e || !pfRatio0 || !pfRatio1)
        return kInvalidParam;
    auto r = valueOr(s.fovRatios, e->mode, std::make_pair(1.0f, 1.0f));
    *pfRatio0 = r.first;
    *pfRatio1 = r.second;
    return 0;
}

int32_t QYX_BLUVAN_Uninit(QYX_BLUVAN_HANDLE* phHandle) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.uninits;
    if (!phHandle)
        return kInvalidParam;
    Engine* e = engineOf(s, *phHandle);
    if (!e)
        return kInvalidParam;
    s.engines.erase(e);
    delete e;
    *phHandle = nullptr;
    return 0;
}

} // extern "C"

namespace qyx_bluvan_test {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (Engine* e : s.engines)
        delete e;
    s.engines.clear();
    s.caliResult = 0;
    s.caliInfo = {};
    s.initResult.clear();
    s.minViewRatioResult.clear();
    s.zoomAnswer.clear();
    s.fovRatios.clear();
    s.versionPresent = true;
    s.caliCalls.clear();
    s.initCalls.clear();
    s.zoomCalls.clear();
    s.ratioCalls.clear();
    s.fovCalls = 0;
    s.uninits = 0;
}

void setCaliInfo(int32_t result, const QYX_BLUVAN_CALI_INFO& info) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.caliResult = result;
    s.caliInfo = info;
}

void setInitResult(int32_t mode, int32_t result) {
    locked([&](State& s) { s.initResult[mode] = result; });
}

void setMinViewRatioResult(int32_t mode, int32_t result) {
    locked([&](State& s) { s.minViewRatioResult[mode] = result; });
}

void setZoomAnswer(int32_t mode, const ZoomAnswer& answer) {
    locked([&](State& s) { s.zoomAnswer[mode] = answer; });
}

void setFovRatios(int32_t mode, float ratio0, float ratio1) {
    locked([&](State& s) { s.fovRatios[mode] = {ratio0, ratio1}; });
}

void setVersion(bool present) {
    locked([&](State& s) { s.versionPresent = present; });
}

std::vector<QYX_BLUVAN_CALI_INPUT> caliInfoCalls() {
    return locked([](State& s) { return s.caliCalls; });
}

std::vector<InitCall> initCalls() {
    return locked([](State& s) { return s.initCalls; });
}

std::vector<ZoomCall> zoomCalls() {
    return locked([](State& s) { return s.zoomCalls; });
}

std::vector<MinViewRatioCall> minViewRatioCalls() {
    return locked([](State& s) { return s.ratioCalls; });
}

int fovRatioCalls() {
    return locked([](State& s) { return s.fovCalls; });
}

int uninitCalls() {
    return locked([](State& s) { return s.uninits; });
}

int liveEngines() {
    return locked([](State& s) { return static_cast<int>(s.engines.size()); });
}

} // namespace qyx_bluvan_test
