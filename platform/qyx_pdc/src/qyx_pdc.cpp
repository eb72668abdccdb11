// Host stand-in of the vendor's distortion-correction library.
#include "qyx_pdc.h"
#include "qyx_pdc_test.h"

#include <cstring>
#include <mutex>
#include <set>

namespace {

constexpr int32_t kInvalidParam = 2;
constexpr int32_t kUnsupportedImage = 7;

struct Engine {
    int32_t mode;
};

struct State {
    std::mutex lock;
    int32_t results[qyx_pdc_test::kCallCount] = {};
    bool initLeavesHandle = false;
    QYX_PDC_CALI_SIZE caliSize = {4608, 3456};
    std::vector<int32_t> initModes;
    std::vector<std::vector<uint8_t>> caliData;
    std::vector<qyx_pdc_test::SizeAndFovCall> sizeAndFov;
    std::vector<qyx_pdc_test::ProcessCall> process;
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

bool running(State& s, QYX_PDC_HANDLE h) {
    return s.engines.count(static_cast<Engine*>(h)) != 0;
}

bool usable(const TQIM_OFFSCREEN& img) {
    return (img.u32PixelArrayFormat == QYX_PAF_NV12 || img.u32PixelArrayFormat == QYX_PAF_NV21) && img.i32Width > 0 &&
           img.i32Height > 0 && img.ppu8Plane[0] && img.ppu8Plane[1] && img.pi32Pitch[0] >= img.i32Width &&
           img.pi32Pitch[1] >= img.i32Width;
}

// Luma inverted, chroma copied: easy to tell from a plain copy.
void transform(const TQIM_OFFSCREEN& src, TQIM_OFFSCREEN& dst) {
    for (int32_t r = 0; r < src.i32Height; ++r) {
        const uint8_t* s = src.ppu8Plane[0] + size_t(r) * src.pi32Pitch[0];
        uint8_t* d = dst.ppu8Plane[0] + size_t(r) * dst.pi32Pitch[0];
        for (int32_t c = 0; c < src.i32Width; ++c)
            d[c] = uint8_t(255 - s[c]);
    }
    for (int32_t r = 0; r < src.i32Height / 2; ++r)
        std::memcpy(dst.ppu8Plane[1] + size_t(r) * dst.pi32Pitch[1], src.ppu8Plane[1] + size_t(r) * src.pi32Pitch[1],
                    size_t(src.i32Width));
}

const QYX_PDC_VERSION kVersion = {1, 2, 0, 7, "PDC-host-2.0.7", "2026-11-30"};

} // namespace

extern "C" {

int32_t QYX_PDC_Init(QYX_PDC_HANDLE* phHandle, int32_t i32Mode) {
    if (!phHandle)
        return kInvalidParam;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.initModes.push_back(i32Mode);
    int32_t rc = s.results[qyx_pdc_test::kInit];
    if (rc != 0 && !s.initLeavesHandle)
        return rc;
    Engine* e = new Engine{i32Mode};
    s.engines.insert(e);
    *phHandle = e;
    return rc;
}

const QYX_PDC_VERSION* QYX_PDC_GetVersion(void) {
    return &kVersion;
}

int32_t QYX_PDC_GET_CaliSize(QYX_PDC_HANDLE hHandle, QYX_PDC_CALI_SIZE* pSize) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!running(s, hHandle) || !pSize)
        return kInvalidParam;
    if (s.results[qyx_pdc_test::kCaliSize] != 0)
        return s.results[qyx_pdc_test::kCaliSize];
    *pSize = s.caliSize;
    return 0;
}

int32_t QYX_PDC_SET_CaliData(QYX_PDC_HANDLE hHandle, const void* pData, int32_t i32Size) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!running(s, hHandle) || !pData || i32Size <= 0)
        return kInvalidParam;
    const uint8_t* b = static_cast<const uint8_t*>(pData);
    s.caliData.emplace_back(b, b + i32Size);
    return s.results[qyx_pdc_test::kCaliData];
}

int32_t QYX_PDC_SET_SizeAndFov(QYX_PDC_HANDLE hHandle, int32_t i32Width, int32_t i32Height, float fFov) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!running(s, hHandle))
        return kInvalidParam;
    s.sizeAndFov.push_back({i32Width, i32Height, fFov});
    return s.results[qyx_pdc_test::kSizeAndFov];
}

int32_t QYX_PDC_Process(QYX_PDC_HANDLE hHandle, const TQIM_OFFSCREEN* pSrc, TQIM_OFFSCREEN* pDst,
                        const QYX_PDC_PROCESS_PARAM* pParam, float fIntensity) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!running(s, hHandle) || !pSrc || !pDst || !pParam || !pParam->pFaceInfo || !pParam->pRegion)
        return kInvalidParam;
    qyx_pdc_test::ProcessCall call;
    call.src = *pSrc;
    call.dst = *pDst;
    const QYX_PDC_FACE_INFO& faces = *pParam->pFaceInfo;
    call.faceNum = faces.i32FaceNum;
    for (int32_t i = 0; i < faces.i32FaceNum && faces.pFaceRects && faces.pu32FaceOrients; ++i) {
        call.faces.push_back(faces.pFaceRects[i]);
        call.orients.push_back(faces.pu32FaceOrients[i]);
    }
    call.region = *pParam->pRegion;
    call.reservedNull = !pParam->pReserved1 && !pParam->pReserved2;
    call.intensity = fIntensity;
    s.process.push_back(call);
    if (s.results[qyx_pdc_test::kProcess] != 0)
        return s.results[qyx_pdc_test::kProcess];
    if (!usable(*pSrc) || !usable(*pDst) || pSrc->i32Width != pDst->i32Width || pSrc->i32Height != pDst->i32Height)
        return kUnsupportedImage;
    transform(*pSrc, *pDst);
    return 0;
}

int32_t QYX_PDC_Uninit(QYX_PDC_HANDLE* phHandle) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.uninits;
    if (!phHandle || !running(s, *phHandle))
        return kInvalidParam;
    Engine* e = static_cast<Engine*>(*phHandle);
    s.engines.erase(e);
    delete e;
    *phHandle = nullptr;
    return 0;
}

} // extern "C"

namespace qyx_pdc_test {

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (Engine* e : s.engines)
        delete e;
    s.engines.clear();
    for (int32_t& r : s.results)
        r = 0;
    s.initLeavesHandle = false;
    s.caliSize = {4608, 3456};
    s.initModes.clear();
    s.caliData.clear();
    s.sizeAndFov.clear();
    s.process.clear();
    s.uninits = 0;
}

void setResult(Call call, int32_t result) {
    locked([&](State& s) { s.results[call] = result; });
}

void setInitLeavesHandle(bool leaves) {
    locked([&](State& s) { s.initLeavesHandle = leaves; });
}

void setCaliSize(int32_t width, int32_t height) {
    locked([&](State& s) { s.caliSize = {width, height}; });
}

std::vector<int32_t> initModes() {
    return locked([](State& s) { return s.initModes; });
}

std::vector<std::vector<uint8_t>> caliData() {
    return locked([](State& s) { return s.caliData; });
}

std::vector<SizeAndFovCall> sizeAndFovCalls() {
    return locked([](State& s) { return s.sizeAndFov; });
}

std::vector<ProcessCall> processCalls() {
    return locked([](State& s) { return s.process; });
}

int uninitCalls() {
    return locked([](State& s) { return s.uninits; });
}

int liveEngines() {
    return locked([](State& s) { return int(s.engines.size()); });
}

} // namespace qyx_pdc_test
