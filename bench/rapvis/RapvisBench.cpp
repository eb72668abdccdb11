// The vision stand-in's kernels beside OpenCV on the same data, in one run.
#include "KPE/DotProduct.h"
#include "KPE/kpeRvs.h"
#include "rapvis.h"
#include "rapvis_cv.h"
#include "rapvis_patch.h"

#include "PlainKernels.h"
#include "dsp_sdk_test.h"

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

namespace {

// The initialiser runs before main, so the log echo is already off when the first benchmark
// starts. The lambda returns a value only because a namespace-scope variable needs one to be
// initialised with.
const bool kQuietLog = [] {
    dsp_sdk_test::setEcho(false);
    return true;
}();

cv::Mat randomPlane(int w, int h, int type) {
    cv::Mat m(h, w, type);
    // The upper bound is exclusive: 16-bit planes hold -16000 to 15999, 8-bit planes 0 to 255. The
    // values come from OpenCV's shared generator, so a plane's content depends on the draws made
    // before it.
    cv::randu(m, type == CV_16S ? -16000 : 0, type == CV_16S ? 16000 : 256);
    return m;
}

// args: width, height. The Harris plane is 12 x 9.
void BM_Gaussian5x5s16(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    cv::Mat src = randomPlane(w, h, CV_16S), dst(h, w, CV_16S);
    for (auto _ : state) {
        // step1() counts elements, not bytes, so the strides are in int16_t units like the
        // pointers beside them.
        FilterGaussian5x5s16Q(src.ptr<int16_t>(), w, h, dst.ptr<int16_t>(), int(src.step1()), int(dst.step1()));
        benchmark::ClobberMemory();
    }
    // Items are pixels: 108 per iteration at 12 x 9 and 307200 at 640 x 480, which makes the rates
    // of the two sizes comparable.
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_Gaussian5x5s16)->Args({12, 9})->Args({640, 480});

// The 25-tap form the kernel replaced (the tests' reference): the "before" figure.
void BM_Gaussian5x5s16Plain(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    cv::Mat src = randomPlane(w, h, CV_16S), dst(h, w, CV_16S);
    for (auto _ : state) {
        // Takes the same arguments in the same order as the kernel above, so the two differ only
        // in the function called.
        rapvis_plain::gaussian5x5s16(src.ptr<int16_t>(), w, h, dst.ptr<int16_t>(), int(src.step1()), int(dst.step1()));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_Gaussian5x5s16Plain)->Args({12, 9})->Args({640, 480});

void BM_CvGaussianBlur5x5s16(benchmark::State& state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    cv::Mat src = randomPlane(w, h, CV_16S), dst(h, w, CV_16S);
    for (auto _ : state) {
        // Sigma 0 makes OpenCV derive the blur from the kernel size. The border rule matters most
        // on the small plane: at 12 x 9 only 8 x 5 = 40 pixels have a 5 x 5 window fully inside,
        // the other 68 use replicated edges.
        cv::GaussianBlur(src, dst, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * w * h);
}
BENCHMARK(BM_CvGaussianBlur5x5s16)->Args({12, 9})->Args({640, 480});

// The corner maximum at 2000 positions of a 640 x 480 image (about a frame's checks).
void BM_LocalHarrisMax2000(benchmark::State& state) {
    cv::Mat img = randomPlane(640, 480, CV_8U);
    cv::GaussianBlur(img, img, cv::Size(5, 5), 0);
    // A fixed seed gives the same 2000 positions in each run. They span x 6 to 625 and y 6 to 465,
    // which keeps at least 6 pixels to the left and top edges and 14 to the right and bottom. The
    // braces below fix the order of the draws, x before y.
    std::mt19937 rng(3);
    std::vector<cv::Point> at(2000);
    for (auto& p : at)
        p = {6 + int(rng() % 620), 6 + int(rng() % 460)};
    for (auto _ : state) {
        // The return values are summed and the sum is handed to DoNotOptimize, so the compiler
        // cannot drop the calls. The outputs x, y and s are not read.
        int found = 0;
        for (const auto& p : at) {
            int x, y, s;
            found += kpeRvsLocalHarrisMaxu8(img.data, 640, 480, int(img.step), p.x, p.y, &x, &y, &s);
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_LocalHarrisMax2000)->Unit(benchmark::kMicrosecond);

// OpenCV's Harris response over the whole image (block 5, aperture 3): the
// dense peer of the 2000 local checks.
void BM_CvCornerHarris640x480(benchmark::State& state) {
    // out is allocated by the first call and reused afterwards, because size and type stay the
    // same.
    cv::Mat img = randomPlane(640, 480, CV_8U), out;
    for (auto _ : state) {
        cv::cornerHarris(img, out, 5, 3, 0.04);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_CvCornerHarris640x480)->Unit(benchmark::kMicrosecond);

void BM_Fast9Masked640x480(benchmark::State& state) {
    cv::Mat img = randomPlane(640, 480, CV_8U);
    cv::GaussianBlur(img, img, cv::Size(7, 7), 0);
    // 80 * 60 / 8 = 600 bytes, one bit for each cell of the 80 x 60 grid passed to the call. On
    // this image a cell covers 8 x 8 pixels.
    std::vector<uint8_t> mask(80 * 60 / 8, 0);
    // Two words per corner. The capacity of 20000 appears here, in scores and in the call, and the
    // three must change together.
    std::vector<uint32_t> xy(2 * 20000);
    std::vector<int32_t> scores(20000);
    for (auto _ : state) {
        uint32_t count = 0;
        rvsCornerFast9InMaskScoreu8_v2(img.data, 640, 480, uint32_t(img.step), 10, 7, xy.data(), scores.data(), 20000,
                                       &count, mask.data(), 80, 60, 1, nullptr);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_Fast9Masked640x480)->Unit(benchmark::kMicrosecond);

void BM_CvFast9640x480(benchmark::State& state) {
    cv::Mat img = randomPlane(640, 480, CV_8U);
    cv::GaussianBlur(img, img, cv::Size(7, 7), 0);
    std::vector<cv::KeyPoint> kps;
    for (auto _ : state) {
        // Threshold 10 with non-maximum suppression on; a corner needs 9 contiguous pixels of the
        // 16 on the circle.
        cv::FAST(img, kps, 10, true, cv::FastFeatureDetector::TYPE_9_16);
        benchmark::DoNotOptimize(kps.data());
    }
}
BENCHMARK(BM_CvFast9640x480)->Unit(benchmark::kMicrosecond);

// One 8x8 template against the 11 x 12 windows around a position: ours
// (rvsDotProduct11x12u8) beside OpenCV's cross-correlation over the same 18 x 19 window.
void BM_DotProduct8x8Grid11x12(benchmark::State& state) {
    cv::Mat img = randomPlane(160, 120, CV_8U), tpl = randomPlane(8, 8, CV_8U);
    // 11 x 12 = 132 scores, one per placement of the template.
    int32_t out[132];
    for (auto _ : state) {
        rvsDotProduct11x12u8(tpl.data, img.data, uint16_t(img.step), 120, 40, 40, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_DotProduct8x8Grid11x12);

// The vector-unit kernel's host form on the same grid: one position, its 11 x 12
// scores of one template over the 19 x 18 window.
void BM_KpeDotProduct8x8Grid11x12(benchmark::State& state) {
    cv::Mat img = randomPlane(160, 120, CV_8U), tpl = randomPlane(8, 8, CV_8U);
    const int position[2] = {40, 40};
    // Room for one record, which matches the single position and the count of 1 in the call. A
    // larger batch needs a larger array.
    uint32_t out[DOTPRODUCT_RECORD_WORDS];
    for (auto _ : state) {
        dot_8x8patch_11x12_batch_kpe_64B(tpl.data, img.data, int(img.step), position, out, 1);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_KpeDotProduct8x8Grid11x12);

void BM_CvMatchTemplateCcorr8x8Grid11x12(benchmark::State& state) {
    cv::Mat img = randomPlane(160, 120, CV_8U), tpl = randomPlane(8, 8, CV_8U), out;
    // A view into img, not a copy, so its rows keep the stride of the 160-pixel image. At 19 wide
    // and 18 high it gives an 8 x 8 template 19 - 8 + 1 = 12 columns and 18 - 8 + 1 = 11 rows of
    // placements, the same 132 scores.
    const cv::Mat window = img(cv::Rect(36, 36, 19, 18));
    for (auto _ : state) {
        cv::matchTemplate(window, tpl, out, cv::TM_CCORR);
        benchmark::DoNotOptimize(out.data);
    }
}
BENCHMARK(BM_CvMatchTemplateCcorr8x8Grid11x12);

} // namespace
