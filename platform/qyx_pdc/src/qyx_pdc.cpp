// Host stand-in of the vendor's distortion-correction library.
#include "qyx_pdc.h"
#include "qyx_pdc_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Refused arguments and handles give kInvalidParam; image pairs that checkImages turns down give
// kUnsupportedImage.
constexpr int32_t kInvalidParam = 2;
constexpr int32_t kUnsupportedImage = 7;
// SET_CaliData takes exactly this length, neither shorter nor longer.
constexpr int32_t kCalibrationBytes = 256;

// Init supplies only the mode and the calibration size, so fov starts at the default until
// SET_SizeAndFov replaces it.
struct Engine {
    int32_t mode;
    QYX_PDC_CALI_SIZE caliSize;
    float fov = qyx_pdc_test::kDefaultFov;
};

// Shared by the C entry points and the test controls; lock guards every other member. The set owns
// the engines and is also the list of valid handles.
struct State {
    std::mutex lock;
    // Indexed by Call. Zero means no script, so the call goes on to its normal work.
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

// Created on first use and never destroyed, so it can still be used while other static objects are
// being torn down at exit.
State& state() {
    static State* s = new State;
    return *s;
}

// Runs f on the state under its lock.
template <typename F> auto locked(F f) {
    // f runs with the lock held and must not call anything that takes it again, since std::mutex
    // is not recursive. The result is returned by value, so the copy is complete before the lock
    // is released.
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return f(s);
}

// Only compares the pointer and never follows it, so null, ended or foreign handles can be tested.
// The caller must hold the lock.
bool running(State& s, QYX_PDC_HANDLE h) {
    return s.engines.count(static_cast<Engine*>(h)) != 0;
}

// 4:2:0 semi-planar with even sides; both planes present and each row inside its pitch.
bool usable(const TQIM_OFFSCREEN& img) {
    // The chroma pitch is held against the full width because w / 2 pairs of two bytes take w
    // bytes per row.
    return (img.u32PixelArrayFormat == QYX_PAF_NV12 || img.u32PixelArrayFormat == QYX_PAF_NV21) && img.i32Width > 0 &&
           img.i32Height > 0 && img.i32Width % 2 == 0 && img.i32Height % 2 == 0 && img.ppu8Plane[0] &&
           img.ppu8Plane[1] && img.pi32Pitch[0] >= img.i32Width && img.pi32Pitch[1] >= img.i32Width;
}

bool fovValid(float fov) {
    // NaN fails both comparisons. At 180 degrees the half angle is 90, where the tangent has no
    // finite value.
    return fov > 0.0f && fov < 180.0f;
}

// Source radius over destination radius, tabulated every 1/8 pixel of destination radius.
class RadialMap {
public:
    RadialMap(double f, double a, double maxRadius) : mF(f), mA(a) {
        // The two extra entries give scale() a right-hand neighbour up to maxRadius: radius 10
        // needs index 80 and its neighbour 81, and the table has 82 entries.
        size_t n = static_cast<size_t>(std::ceil(maxRadius * kSteps)) + 2;
        mScale.resize(n);
        mScale[0] = 1.0; // both projections agree on the axis
        for (size_t k = 1; k < n; ++k) {
            double rd = static_cast<double>(k) / kSteps;
            mScale[k] = sourceRadius(rd) / rd;
        }
    }
    // For rd = 1.3, x is 10.4, so the result is 0.6 of entry 10 plus 0.4 of entry 11. Radii past
    // the table use the last entry.
    double scale(double rd) const {
        double x = rd * kSteps;
        size_t k = static_cast<size_t>(x);
        if (k + 1 >= mScale.size())
            return mScale.back();
        double w = x - static_cast<double>(k);
        return mScale[k] * (1.0 - w) + mScale[k + 1] * w;
    }

private:
    static constexpr double kSteps = 8.0;
    static constexpr double kHalfPi = 1.57079632679489661923;

    // Grows steadily with t below a right angle, so each reachable radius belongs to one angle and
    // the solver's bracket holds a single root.
    double destinationRadius(double t) const {
        return (1.0 - mA) * mF * std::tan(t) + mA * 2.0 * mF * std::tan(0.5 * t);
    }
    // Solves destinationRadius(t) = rd for t by Newton's method kept inside a bisection
    // bracket; a radius no ray reaches (only when a = 1) gives the ray at the horizon.
    double sourceRadius(double rd) const {
        // Stops just short of a right angle, where the tangent would blow up.
        double lo = 0.0, hi = kHalfPi - 1e-9;
        // With a = 1 the radius stays below 2f, so for f = 100 a radius of 200 or more has no ray
        // of its own.
        if (destinationRadius(hi) <= rd)
            return mF * std::tan(hi);
        // Exact for a = 0, where rd = f tan(t). For larger a it starts at or below the root.
        double t = std::atan(rd / mF);
        for (int i = 0; i < 60; ++i) {
            double g = destinationRadius(t) - rd;
            if (g > 0)
                hi = t;
            else
                lo = t;
            double c = std::cos(t), ch = std::cos(0.5 * t);
            // The derivative of destinationRadius; the 2 of its second term cancels against the
            // half angle.
            double slope = (1.0 - mA) * mF / (c * c) + mA * mF / (ch * ch);
            double next = t - g / slope;
            // A Newton step that leaves the bracket is replaced by the midpoint. The negated test
            // sends NaN there as well.
            if (!(next > lo && next < hi))
                next = 0.5 * (lo + hi);
            if (std::fabs(next - t) < 1e-13)
                return mF * std::tan(next);
            t = next;
        }
        return mF * std::tan(t);
    }

    double mF, mA;
    std::vector<double> mScale;
};

// Bilinear sample of channel c of a plane of interleaved samples (step bytes apart),
// coordinates clamped to the plane.
uint8_t sample(const uint8_t* plane, int32_t pitch, int32_t cols, int32_t rows, int32_t step, int32_t c, double x,
               double y) {
    x = std::min(std::max(x, 0.0), static_cast<double>(cols - 1));
    y = std::min(std::max(y, 0.0), static_cast<double>(rows - 1));
    int32_t x0 = static_cast<int32_t>(x), y0 = static_cast<int32_t>(y);
    // At the last column or row the neighbour is the sample itself, so nothing is read past the
    // plane.
    int32_t x1 = std::min(x0 + 1, cols - 1), y1 = std::min(y0 + 1, rows - 1);
    double fx = x - x0, fy = y - y0;
    auto at = [&](int32_t xi, int32_t yi) {
        return static_cast<double>(plane[static_cast<size_t>(yi) * pitch + static_cast<size_t>(xi) * step + c]);
    };
    double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
    // Adding 0.5 before floor rounds to nearest, so 99.5 becomes 100.
    return static_cast<uint8_t>(std::min(255.0, std::floor(v + 0.5)));
}

void resample(const TQIM_OFFSCREEN& src, TQIM_OFFSCREEN& dst, double fovDegrees, double a) {
    const int32_t w = src.i32Width, h = src.i32Height;
    // The axis lies midway between the outer pixel centres: for a width of 64, cx is 31.5, between
    // columns 31 and 32.
    const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
    // A width of 64 at 120 degrees gives 32 / tan 60, about 18.48 pixels.
    const double f = 0.5 * w / std::tan(0.5 * fovDegrees * 3.14159265358979323846 / 180.0);
    // The corners are the farthest samples from the axis; the extra pixel on each side keeps them
    // inside the table.
    const RadialMap map(f, a, std::hypot(cx + 1.0, cy + 1.0));
    // Maps a destination position to its source by scaling the offset from the axis, so the
    // direction is kept and only the radius changes.
    auto source = [&](double x, double y, double& sx, double& sy) {
        double dx = x - cx, dy = y - cy;
        double s = map.scale(std::hypot(dx, dy));
        sx = cx + s * dx;
        sy = cy + s * dy;
    };
    // Writes w bytes per row and leaves the padding up to the pitch as it was.
    for (int32_t r = 0; r < h; ++r) {
        uint8_t* d = dst.ppu8Plane[0] + static_cast<size_t>(r) * dst.pi32Pitch[0];
        for (int32_t c = 0; c < w; ++c) {
            double sx, sy;
            source(c, r, sx, sy);
            d[c] = sample(src.ppu8Plane[0], src.pi32Pitch[0], w, h, 1, 0, sx, sy);
        }
    }
    // Chroma sample (i, j) sits at luma position (2i + 0.5, 2j + 0.5).
    const int32_t cw = w / 2, chh = h / 2;
    for (int32_t j = 0; j < chh; ++j) {
        uint8_t* d = dst.ppu8Plane[1] + static_cast<size_t>(j) * dst.pi32Pitch[1];
        for (int32_t i = 0; i < cw; ++i) {
            double sx, sy;
            source(2.0 * i + 0.5, 2.0 * j + 0.5, sx, sy);
            // Both bytes of a pair share one position, so their order, and with it NV12 or NV21,
            // does not matter. The source goes back from luma to chroma units: sx = 10.5 gives
            // column 5.
            for (int32_t c = 0; c < 2; ++c)
                d[2 * i + c] =
                    sample(src.ppu8Plane[1], src.pi32Pitch[1], cw, chh, 2, c, 0.5 * (sx - 0.5), 0.5 * (sy - 0.5));
        }
    }
}

// Distinct planes of the same size and format; the correction does not run in place.
int32_t checkImages(const TQIM_OFFSCREEN& src, const TQIM_OFFSCREEN& dst) {
    if (!usable(src) || !usable(dst) || src.u32PixelArrayFormat != dst.u32PixelArrayFormat ||
        src.i32Width != dst.i32Width || src.i32Height != dst.i32Height)
        return kUnsupportedImage;
    // Compares the start addresses of all four pairings, so a luma plane that doubles as the other
    // image's chroma plane is refused too.
    for (int p = 0; p < 2; ++p)
        for (int q = 0; q < 2; ++q)
            if (src.ppu8Plane[p] == dst.ppu8Plane[q])
                return kUnsupportedImage;
    return 0;
}

const QYX_PDC_VERSION kVersion = {1, 2, 0, 7, "PDC-host-2.0.7", "2026-11-30"};

} // namespace

extern "C" {

int32_t QYX_PDC_Init(QYX_PDC_HANDLE* phHandle, int32_t i32Mode) {
    if (!phHandle)
        return kInvalidParam;
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Recorded before the scripted result is looked up, so failed starts appear in initModes too.
    s.initModes.push_back(i32Mode);
    int32_t rc = s.results[qyx_pdc_test::kInit];
    // On this path the caller's handle is not written. With initLeavesHandle set, a failing Init
    // still creates an engine that must be ended with Uninit.
    if (rc != 0 && !s.initLeavesHandle)
        return rc;
    Engine* e = new Engine{i32Mode, s.caliSize};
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
    *pSize = static_cast<Engine*>(hHandle)->caliSize;
    return 0;
}

int32_t QYX_PDC_SET_CaliData(QYX_PDC_HANDLE hHandle, const void* pData, int32_t i32Size) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!running(s, hHandle) || !pData || i32Size != kCalibrationBytes)
        return kInvalidParam;
    const uint8_t* b = static_cast<const uint8_t*>(pData);
    // The bytes are copied, so the caller may free its buffer. A scripted failure is still
    // recorded, while a wrong length is not.
    s.caliData.emplace_back(b, b + i32Size);
    return s.results[qyx_pdc_test::kCaliData];
}

int32_t QYX_PDC_SET_SizeAndFov(QYX_PDC_HANDLE hHandle, int32_t i32Width, int32_t i32Height, float fFov) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!running(s, hHandle))
        return kInvalidParam;
    // Recorded ahead of both the scripted result and the range checks, so refused values can be
    // inspected.
    s.sizeAndFov.push_back({i32Width, i32Height, fFov});
    if (s.results[qyx_pdc_test::kSizeAndFov] != 0)
        return s.results[qyx_pdc_test::kSizeAndFov];
    if (i32Width <= 0 || i32Height <= 0 || !fovValid(fFov))
        return kInvalidParam;
    // The engine changes only once every check has passed, so a refused call leaves its size and
    // field of view as they were.
    Engine* e = static_cast<Engine*>(hHandle);
    e->caliSize = {i32Width, i32Height};
    e->fov = fFov;
    return 0;
}

int32_t QYX_PDC_Process(QYX_PDC_HANDLE hHandle, const TQIM_OFFSCREEN* pSrc, TQIM_OFFSCREEN* pDst,
                        const QYX_PDC_PROCESS_PARAM* pParam, float fIntensity) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!running(s, hHandle) || !pSrc || !pDst || !pParam || !pParam->pFaceInfo || !pParam->pRegion)
        return kInvalidParam;
    qyx_pdc_test::ProcessCall call;
    // Copies the descriptors, not the pixels: the recorded plane pointers are good only as long as
    // the caller's buffers.
    call.src = *pSrc;
    call.dst = *pDst;
    const QYX_PDC_FACE_INFO& faces = *pParam->pFaceInfo;
    call.faceNum = faces.i32FaceNum;
    // Without both arrays, or with a negative count, nothing is copied and only faceNum tells what
    // was passed.
    for (int32_t i = 0; i < faces.i32FaceNum && faces.pFaceRects && faces.pu32FaceOrients; ++i) {
        call.faces.push_back(faces.pFaceRects[i]);
        call.orients.push_back(faces.pu32FaceOrients[i]);
    }
    call.region = *pParam->pRegion;
    call.reservedNull = !pParam->pReserved1 && !pParam->pReserved2;
    call.intensity = fIntensity;
    // Recorded before the scripted result and the value checks, so a refused intensity or image
    // still shows up.
    s.process.push_back(call);
    if (s.results[qyx_pdc_test::kProcess] != 0)
        return s.results[qyx_pdc_test::kProcess];
    // The negated range test also refuses a NaN intensity.
    if (!(fIntensity >= 0.0f && fIntensity <= 1.0f) || faces.i32FaceNum < 0 ||
        (faces.i32FaceNum > 0 && (!faces.pFaceRects || !faces.pu32FaceOrients)))
        return kInvalidParam;
    int32_t rc = checkImages(*pSrc, *pDst);
    if (rc != 0)
        return rc;
    // Runs with the lock held, so reset() or Uninit on another thread cannot delete the engine
    // midway; frames are corrected one at a time.
    resample(*pSrc, *pDst, static_cast<Engine*>(hHandle)->fov, fIntensity);
    return 0;
}

int32_t QYX_PDC_Uninit(QYX_PDC_HANDLE* phHandle) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Counts refused attempts as well, such as a second Uninit of the same handle.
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

// Uses the same checks and resampling as Process but touches no shared state, so it takes no lock
// and tests can use it for expected images.
int32_t correct(const TQIM_OFFSCREEN& src, TQIM_OFFSCREEN& dst, float fovDegrees, float intensity) {
    if (!fovValid(fovDegrees) || !(intensity >= 0.0f && intensity <= 1.0f))
        return kInvalidParam;
    int32_t rc = checkImages(src, dst);
    if (rc == 0)
        resample(src, dst, fovDegrees, intensity);
    return rc;
}

void reset() {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    // Handles a test still holds become unknown to running() and are refused from here on.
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
    // Stays in force until it is set again or reset() clears it.
    locked([&](State& s) { s.results[call] = result; });
}

void setInitLeavesHandle(bool leaves) {
    locked([&](State& s) { s.initLeavesHandle = leaves; });
}

void setCaliSize(int32_t width, int32_t height) {
    locked([&](State& s) {
        s.caliSize = {width, height};
        // Overrides even a size that an engine received through SET_SizeAndFov.
        for (Engine* e : s.engines)
            e->caliSize = s.caliSize;
    });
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
