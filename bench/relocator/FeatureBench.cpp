// Camera features of one 640 x 480 frame (three pyramid levels, at most
// range(0) keypoints per level, 36-byte descriptors; four pool jobs per
// level) beside cv::ORB detectAndCompute with range(0) features on the same
// image. Wall-clock times. Counter "features": what each one returned.
#include "RelocatorBenchData.h"

#include <benchmark/benchmark.h>

#ifdef AR_BENCH_OPENCV
#include <opencv2/features2d.hpp>
#endif

namespace {

const AR::CV::Image8& frame() {
    static const AR::CV::Image8 image = RelocatorBench::revisit(RelocatorTesting::blocks(640, 480, 5), 0, 0, 3, 9);
    return image;
}

void BM_CameraFeatures(benchmark::State& state) {
    Relocator::FeatureSet set(RelocatorBench::config(int(state.range(0))));
    const auto pyramid = RelocatorTesting::pyramidOf(frame(), 3);
    const auto camera = RelocatorTesting::distortedCamera();
    Relocator::FeatureCamVector features;
    for (auto _ : state) {
        features.clear();
        set.getFeaturesCam(pyramid, camera, false, features);
        benchmark::DoNotOptimize(features.data());
    }
    state.counters["features"] = double(features.size());
}
BENCHMARK(BM_CameraFeatures)->Arg(400)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_OpenCV_ORB(benchmark::State& state) {
    const AR::CV::Image8& im = frame();
    const cv::Mat image(im.size()[1], im.size()[0], CV_8UC1, const_cast<unsigned char*>(im.pixels()),
                        size_t(im.stride()));
    cv::Ptr<cv::ORB> orb = cv::ORB::create(int(state.range(0)));
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    for (auto _ : state) {
        keypoints.clear();
        orb->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
        benchmark::DoNotOptimize(descriptors.data);
    }
    state.counters["features"] = double(keypoints.size());
}
BENCHMARK(BM_OpenCV_ORB)->Arg(400)->Arg(750)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif

} // namespace
