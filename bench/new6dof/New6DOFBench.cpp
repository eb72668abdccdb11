// New6DOF front end against OpenCV on the same inputs.
//  - 8x8 template: ImageOps::transform + VIO::getNCC against cv::warpAffine
//    (8x8 output, bilinear) + cv::matchTemplate (TM_CCOEFF_NORMED), per patch.
//  - Visible features: 20000 map features in 200 keyframes, a two-camera rig:
//    the search on 4 workers, on the calling thread, and cv::projectPoints of
//    the same points into both cameras. "allocs" counts heap allocations per
//    frame after the first (warm-up) frame.
#include "New6DOF/FindVisibleFeat.h"

#include "AR/CV/Image/AffineTransform.h"
#include "AR/SceneGen/Rig.h"
#include "VIO/PatchScores.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>

#ifdef AR_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {
// Atomic because the replaced operators can also be reached from pool threads. Relaxed order is
// enough: runSearch takes the difference of two loads around a call and orders no other data by
// it.
std::atomic<long> gAllocations{0};
}

// The counting replacements pair malloc with free by construction.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would read as out of memory, so a zero-byte request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new(size_t n, std::align_val_t a) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    const size_t align = size_t(a);
    // aligned_alloc expects a size that is a multiple of the alignment, so n is rounded up: n =
    // 100 with align = 64 gives 163 / 64 * 64 = 128.
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align))
        return p;
    throw std::bad_alloc();
}
// Every form above comes from malloc or aligned_alloc, both freed by free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace New6DOF;

// The fixed seed gives both template benchmarks the same image. Values stay in a byte without
// wrapping: 128 - 60 - 20 = 48 at the lowest and 128 + 60 + 19 = 207 at the highest.
AR::CV::Image8 texture(int w, int h) {
    AR::CV::Image8 im(AR::Math::Vec2I(w, h), 0);
    std::mt19937 rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.pixels()[y * im.bufferSize()(0) + x] =
                static_cast<unsigned char>(128 + 60 * std::sin(x * 0.31 + y * 0.17) + int(rng() % 40) - 20);
    return im;
}

// a, b, c, d are the rows of the 2x2 map from patch offsets to image offsets; x, y is the image
// point under the patch centre.
struct Warp {
    float a, b, c, d, x, y;
};

// A rotation of up to 0.5 rad times a scale. With a fixed seed both benchmarks see the same list.
// Centres lie at least 20 pixels from the edges of a 640 x 480 image, while a patch corner reaches
// at most 4 * 1.25 * sqrt(2), about 7.1 pixels.
std::vector<Warp> warps(int n) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> angle(-0.5f, 0.5f), scale(0.8f, 1.25f), px(20.0f, 600.0f), py(20.0f, 440.0f);
    std::vector<Warp> out;
    for (int i = 0; i < n; ++i) {
        const float t = angle(rng), s = scale(rng);
        out.push_back({s * std::cos(t), -s * std::sin(t), s * std::sin(t), s * std::cos(t), px(rng), py(rng)});
    }
    return out;
}

void BM_Template_Ours(benchmark::State& state) {
    const AR::CV::Image8 im = texture(640, 480);
    const std::vector<Warp> ws = warps(1024);
    AR::CV::SmallImage<unsigned char, 8, 8> patch;
    size_t i = 0;
    float sum = 0;
    using AR::Math::Fx32;
    for (auto _ : state) {
        const Warp& w = ws[i++ & 1023];
        const AR::Math::Matrix22X32 M(Fx32(w.a), Fx32(w.b), Fx32(w.c), Fx32(w.d));
        // The score is taken only when the sampler reports success. The compared window starts 4
        // pixels up and left of the truncated centre, the same window the OpenCV version cuts out.
        if (AR::CV::ImageOps::transform(im, AR::Math::Vec2X32(Fx32(w.x), Fx32(w.y)), M, patch, false))
            sum += VIO::getNCC(patch, AR::Math::Vec2I(int(w.x) - 4, int(w.y) - 4), im);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Template_Ours);

#ifdef AR_BENCH_OPENCV
void BM_Template_OpenCV(benchmark::State& state) {
    const AR::CV::Image8 im = texture(640, 480);
    const cv::Mat src(480, 640, CV_8UC1, const_cast<unsigned char*>(im.pixels()), size_t(im.bufferSize()(0)));
    const std::vector<Warp> ws = warps(1024);
    cv::Mat patch(8, 8, CV_8UC1), result;
    size_t i = 0;
    float sum = 0;
    for (auto _ : state) {
        const Warp& w = ws[i++ & 1023];
        // dst(c, r) = src(M (c - 4, r - 4) + centre), as our sampler.
        const cv::Mat M = (cv::Mat_<double>(2, 3) << w.a, w.b, w.x - 4 * (w.a + w.b), w.c, w.d, w.y - 4 * (w.c + w.d));
        // The inverse-map flag says that M already leads from patch to image; without it OpenCV
        // would invert M first. At c = r = 4 the offsets cancel and M gives (w.x, w.y).
        cv::warpAffine(src, patch, M, cv::Size(8, 8), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
        // A view of the image the size of the template, so matchTemplate yields a single score at
        // (0, 0).
        const cv::Mat window = src(cv::Rect(int(w.x) - 4, int(w.y) - 4, 8, 8));
        cv::matchTemplate(window, patch, result, cv::TM_CCOEFF_NORMED);
        sum += result.at<float>(0, 0);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Template_OpenCV);
#endif

// 200 keyframes along a path, 100 features each, in front of the rig.
struct BigMap {
    Cameras cameras{AR::CV::CalibrationInfo()};
    New6DOFParams params;
    MapComponent component{1, IMUParams<SFType>(), params};
    std::vector<V3> points;
    BigMap() {
        AR::SceneGen::RigConfig config;
        AR::SceneGen::makeRig(config, cameras);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        int64_t id = 1;
        for (int k = 0; k < 200; ++k) {
            auto kf = std::make_shared<Keyframe>(k + 1);
            for (int i = 0; i < 100; ++i) {
                // x in -3..3, y in -2..2, z in 2..6. points repeats the positions in the same
                // order, so projectPoints gets the same 20000.
                const V3 p(3.0f * u(rng), 2.0f * u(rng), 4.0f + 2.0f * u(rng));
                points.push_back(p);
                kf->anchoredMapFeatures.push_back(std::make_shared<MapFeature>(id++, p, nullptr));
            }
            component.keyframes[kf->getTimeStamp()] = kf;
        }
    }
};

// Both variants share one map and one pool, built on first use, so the flag is written on each
// call, before the finder is constructed.
void runSearch(benchmark::State& state, bool multithreaded) {
    static BigMap map;
    static PllForWorkerpool pool;
    map.params.multithreaded = multithreaded;
    SimpleFindVisibleFeat finder(map.params, map.cameras);
    TrackerCoreStatistics stats(map.params, "", "bench");
    TrackerCoreDebugInfo debug;
    VisibleFeatureSetAllCams out;
    Masks masks;
    Prediction prediction;
    const auto once = [&]() {
        out.clear(map.cameras);
        for (auto& m : masks) m.second.clear();
        finder.findVisibleMapPoints(prediction, map.component, out, masks, debug, stats, pool);
    };
    // Untimed runs let reused containers reach their working size, so their growth stays out of
    // the timings and of allocs.
    once();
    once();
    long allocations = 0;
    size_t visible = 0;
    for (auto _ : state) {
        const long before = gAllocations.load();
        once();
        allocations += gAllocations.load() - before;
        visible = out.totalSize();
    }
    state.counters["visible"] = double(visible);
    state.counters["allocs"] = benchmark::Counter(double(allocations), benchmark::Counter::kAvgIterations);
}
void BM_Visible_4Jobs(benchmark::State& state) { runSearch(state, true); }
void BM_Visible_1Thread(benchmark::State& state) { runSearch(state, false); }
// Wall time, because the work of pool threads does not show in the calling thread's CPU time.
BENCHMARK(BM_Visible_4Jobs)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Visible_1Thread)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef AR_BENCH_OPENCV
void BM_Visible_OpenCVProjectPoints(benchmark::State& state) {
    static BigMap map;
    std::vector<cv::Point3f> pts;
    for (const V3& p : map.points) pts.emplace_back(p(0), p(1), p(2));
    const auto& cam = map.cameras[0].getIntrinsics();
    const cv::Mat K = (cv::Mat_<double>(3, 3) << cam.getOriginalFocalLength()(0), 0, cam.getPrincipalPoint()(0), 0,
                       cam.getOriginalFocalLength()(1), cam.getPrincipalPoint()(1), 0, 0, 1);
    const cv::Mat dist = cv::Mat::zeros(1, 5, CV_64F);
    std::vector<cv::Point2f> out;
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) {
            // Camera c sits at x = 0.1 * c without rotation, hence the negated translation: for c
            // = 1 the point (0.1, 0, 4) lands on the principal point.
            const cv::Mat rvec = cv::Mat::zeros(3, 1, CV_64F), tvec = (cv::Mat_<double>(3, 1) << -0.1 * c, 0, 0);
            cv::projectPoints(pts, rvec, tvec, K, dist, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
}
BENCHMARK(BM_Visible_OpenCVProjectPoints)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

} // namespace
