// Host stand-in of the vendor's optical-zoom control library.
#include "qyx_bluvan.h"
#include "qyx_bluvan_test.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>

namespace {

constexpr int32_t kInvalidParam = 2;

struct Engine {
    int32_t mode;
    QYX_BLUVAN_INIT_PARAM param;
    float minViewRatio;
    __tag_rect rects[2];
    int32_t flags[2];
};

bool validParam(const QYX_BLUVAN_INIT_PARAM& p) {
    if (p.i32PrimaryCameraIndex < 0 || p.i32PrimaryCameraIndex > 1)
        return false;
    for (int k = 0; k < 2; ++k) {
        // A view of 0 or 180 degrees has no finite tangent ratio.
        if (!(p.fFov[k] > 0.0f && p.fFov[k] < 180.0f))
            return false;
        if (p.window[k].i32ActiveWidth <= 0 || p.window[k].i32ActiveHeight <= 0)
            return false;
    }
    return true;
}

double halfTan(float fovDegrees) {
    return std::tan(static_cast<double>(fovDegrees) * M_PI / 360.0);
}

// Extent of slot k's view in units of the primary camera's.
double fovRatio(const QYX_BLUVAN_INIT_PARAM& p, int k) {
    return halfTan(p.fFov[k]) / halfTan(p.fFov[p.i32PrimaryCameraIndex]);
}

int32_t toInt32(double v) {
    if (!(v > std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    if (v >= std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// A primary-camera edge in slot pixels: both cameras centred, slot k's view a times the primary's.
double toSlot(double edgeP, double sizeP, double sizeK, double a) {
    return (edgeP - (1.0 - a) * sizeP * 0.5) * sizeK / (a * sizeP);
}

void computeCrops(Engine& e, const __tag_rect& zoom) {
    const QYX_BLUVAN_INIT_PARAM& p = e.param;
    const QYX_BLUVAN_CAMERA_WINDOW& primary = p.window[p.i32PrimaryCameraIndex];
    for (int k = 0; k < 2; ++k) {
        double a = fovRatio(p, k);
        const QYX_BLUVAN_CAMERA_WINDOW& w = p.window[k];
        // Edges are between pixels: the inclusive right and bottom end one pixel before theirs.
        double l = toSlot(zoom.left, primary.i32ActiveWidth, w.i32ActiveWidth, a);
        double r = toSlot(double(zoom.right) + 1.0, primary.i32ActiveWidth, w.i32ActiveWidth, a);
        double t = toSlot(zoom.top, primary.i32ActiveHeight, w.i32ActiveHeight, a);
        double b = toSlot(double(zoom.bottom) + 1.0, primary.i32ActiveHeight, w.i32ActiveHeight, a);
        __tag_rect& c = e.rects[k];
        c.left = toInt32(std::round(l));
        c.top = toInt32(std::round(t));
        c.right = toInt32(std::round(r) - 1.0);
        c.bottom = toInt32(std::round(b) - 1.0);
        e.flags[k] = c.left >= 0 && c.top >= 0 && c.right < w.i32ActiveWidth && c.bottom < w.i32ActiveHeight;
    }
}

struct State {
    std::mutex lock;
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
    int32_t v[4];
    if (!pInput->pCaliData || pInput->i32CaliLen < static_cast<int32_t>(sizeof v))
        return kInvalidParam;
    std::memcpy(v, pInput->pCaliData, sizeof v);
    for (int32_t x : v)
        if (x <= 0)
            return kInvalidParam;
    *pOutput = {v[0], v[1], v[2], v[3]};
    return 0;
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
    if (!validParam(*pParam))
        return kInvalidParam;
    Engine* e = new Engine{i32Mode, *pParam, 1.0f, {}, {}};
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
    if (!e || !(fRatio > 0.0f) || !std::isfinite(fRatio))
        return kInvalidParam;
    int32_t rc = valueOr(s.minViewRatioResult, e->mode, 0);
    if (rc == 0)
        e->minViewRatio = fRatio;
    return rc;
}

int32_t QYX_BLUVAN_GetZoomVal(QYX_BLUVAN_HANDLE hHandle, struct __tag_rect zoom, struct __tag_rect** ppRects,
                              int32_t** ppFlags) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    Engine* e = engineOf(s, hHandle);
    s.zoomCalls.push_back({e ? e->mode : -1, zoom});
    if (!e || !ppRects || !ppFlags)
        return kInvalidParam;
    bool nullRects = false;
    auto forced = s.zoomAnswer.find(e->mode);
    if (forced != s.zoomAnswer.end()) {
        const qyx_bluvan_test::ZoomAnswer& a = forced->second;
        if (a.result != 0)
            return a.result;
        for (int k = 0; k < 2; ++k) {
            e->rects[k] = a.rects[k];
            e->flags[k] = a.flags[k];
        }
        nullRects = a.nullRects;
    } else {
        if (zoom.right < zoom.left || zoom.bottom < zoom.top)
            return kInvalidParam;
        computeCrops(*e, zoom);
    }
    for (int k = 0; k < 2; ++k) {
        ppRects[k] = nullRects ? nullptr : &e->rects[k];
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
    auto forced = s.fovRatios.find(e->mode);
    if (forced != s.fovRatios.end()) {
        *pfRatio0 = forced->second.first;
        *pfRatio1 = forced->second.second;
    } else {
        *pfRatio0 = static_cast<float>(fovRatio(e->param, 0));
        *pfRatio1 = static_cast<float>(fovRatio(e->param, 1));
    }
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

std::vector<unsigned char> caliData(const QYX_BLUVAN_CALI_INFO& info) {
    const int32_t v[4] = {info.i32WideCaliWidth, info.i32WideCaliHeight, info.i32UltraWideCaliWidth,
                          info.i32UltraWideCaliHeight};
    std::vector<unsigned char> data(sizeof v);
    std::memcpy(data.data(), v, sizeof v);
    return data;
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

float minViewRatio(QYX_BLUVAN_HANDLE engine) {
    return locked([engine](State& s) {
        Engine* e = engineOf(s, engine);
        return e ? e->minViewRatio : 0.0f;
    });
}

int liveEngines() {
    return locked([](State& s) { return static_cast<int>(s.engines.size()); });
}

} // namespace qyx_bluvan_test
