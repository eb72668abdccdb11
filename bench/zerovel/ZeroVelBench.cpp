// Quarter-size down-scaling (vision-library and plain paths) against
// cv::resize INTER_AREA, and one still frame of the image motion check on a
// 320 x 240 coarsest level against the same test written with OpenCV
// (Sobel gradients).
#include "AR/CV/Image/ImageOps.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/ImageMotionChecker.h"

#include "OneLevelPyramid.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using AR::CV::Image8;
using AR::Math::Vec2I;

// Smooth blobs plus noise: texture at several scales.
void fillScene(uint8_t* p, int w, int h, int stride, unsigned seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p[size_t(y) * stride + x] = uint8_t(((x / 7) * 37 + (y / 5) * 91 + (x * y) / 13 + int(rng() % 9)) & 255);
}

Image8 sceneImage(int w, int h) {
    Image8 im(Vec2I(w, h), 0);
    fillScene(im.pixels(), w, h, im.stride(), 3);
    return im;
}

// The plain path: the same pixels seen through a view one byte off alignment.
struct UnalignedView {
    std::vector<uint8_t> raw;
    Image8 view;
    UnalignedView(int w, int h) : raw(size_t(w) * h + 32) {
        uint8_t* p = raw.data();
        while (reinterpret_cast<uintptr_t>(p) % 16 != 1)
            ++p;
        view.setView(p, Vec2I(w, h), w, h);
        fillScene(p, w, h, w, 3);
    }
};

void BM_DownScaleToQuarter_Library(benchmark::State& state) {
    const Image8 src = sceneImage(int(state.range(0)), int(state.range(1)));
    Image8 dst;
    for (auto _ : state) {
        benchmark::DoNotOptimize(AR::CV::ImageOps::downScaleToQuarter(src, dst));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DownScaleToQuarter_Library)->Args({640, 480})->Args({320, 240})->Unit(benchmark::kMicrosecond);

void BM_DownScaleToQuarter_Plain(benchmark::State& state) {
    UnalignedView src(int(state.range(0)), int(state.range(1)));
    Image8 dst;
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);  // the plain path warns
    for (auto _ : state) {
        benchmark::DoNotOptimize(AR::CV::ImageOps::downScaleToQuarter(src.view, dst));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DownScaleToQuarter_Plain)->Args({640, 480})->Args({320, 240})->Unit(benchmark::kMicrosecond);

void BM_DownScaleToQuarter_OpenCV(benchmark::State& state) {
    cv::setNumThreads(1);  // ours run on one thread too
    const int w = int(state.range(0)), h = int(state.range(1));
    cv::Mat src(h, w, CV_8UC1), dst;
    fillScene(src.data, w, h, int(src.step), 3);
    for (auto _ : state) {
        cv::resize(src, dst, cv::Size(w / 4, h / 4), 0, 0, cv::INTER_AREA);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DownScaleToQuarter_OpenCV)->Args({640, 480})->Args({320, 240})->Unit(benchmark::kMicrosecond);


// A still frame: the current image is reduced and compared; the reference stays.
void BM_ImageMotionCheck_Still(benchmark::State& state) {
    const VIO::ImgPyramids pyramids = VIO::Testing::oneLevelPyramid(sceneImage(320, 240));
    VIO::ImageMotionChecker checker;
    checker.isMoving(pyramids);
    int result = 0;
    for (auto _ : state) {
        result = checker.isMoving(pyramids);
        benchmark::DoNotOptimize(result);
    }
    if (result != 0)
        state.SkipWithError("not still");
}
BENCHMARK(BM_ImageMotionCheck_Still)->Unit(benchmark::kMicrosecond);

// The same test in OpenCV: area resize, Sobel gradients, squared-gradient and
// absdiff masks, two counts over the pixels our test visits. A 3x3 Sobel
// answers a ramp with 8 times its forward difference, so the texture
// threshold on the squared gradient scales by 64.
void BM_ImageMotionCheck_OpenCV(benchmark::State& state) {
    cv::setNumThreads(1);
    cv::Mat src(240, 320, CV_8UC1);
    fillScene(src.data, 320, 240, int(src.step), 3);
    cv::Mat ref, cur, dx, dy, g2, textured, diff, unchanged;
    cv::resize(src, ref, cv::Size(80, 60), 0, 0, cv::INTER_AREA);
    const cv::Rect inner(0, 0, 79, 59);
    for (auto _ : state) {
        cv::resize(src, cur, cv::Size(80, 60), 0, 0, cv::INTER_AREA);
        cv::Sobel(ref, dx, CV_32F, 1, 0, 3);
        cv::Sobel(ref, dy, CV_32F, 0, 1, 3);
        g2 = dx(inner).mul(dx(inner)) + dy(inner).mul(dy(inner));
        textured = g2 > 64.0 * 139.0;
        cv::absdiff(ref(inner), cur(inner), diff);
        unchanged = (diff <= 5) & textured;
        const int T = cv::countNonZero(textured), U = cv::countNonZero(unchanged);
        benchmark::DoNotOptimize(T);
        benchmark::DoNotOptimize(U);
    }
}
BENCHMARK(BM_ImageMotionCheck_OpenCV)->Unit(benchmark::kMicrosecond);

} // namespace
