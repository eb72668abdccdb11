// Predicting the pixels of 4000 slice features (the shared worker pool, one
// job per feature) beside cv::projectPoints of the same points through the
// same pinhole-plus-radial camera.
#include "BenchRig.h"

#include "VIO/IVIOMapping.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/SliceFeatureManager.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <random>
#include <vector>

namespace {

// Projects the same 4000 random points with the slice feature manager and with OpenCV, under one
// shared pose. points() draws from a fixed seed, so both benchmarks get equal input, and each
// reports items per second over N.
constexpr int N = 4000;

std::vector<VIO::V3> points() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> xy(-2.0f, 2.0f), z(1.0f, 8.0f);
    std::vector<VIO::V3> p;
    for (int i = 0; i < N; ++i) p.push_back(VIO::V3(xy(rng), xy(rng), z(rng)));
    return p;
}

// The same rotation vector goes to cv::Rodrigues inside projectPoints.
const VIO::V3 kRotation(0.02f, -0.05f, 0.01f);
// Uses kRotation, so it must stay below it: globals in one file are initialised in order. The
// smallest depth after this transform is about 1 - 0.05 * 2 - 0.02 * 2 + 0.2 = 1.06, so the points
// stay in front of the camera.
const VIO::SE3Pose kPose(AR::Math::SO3<float>(AR::Math::SO3<float>::exp(kRotation)), VIO::V3(0.1f, -0.05f, 0.2f));

void BM_SliceFeaturePrediction(benchmark::State& state) {
    const VIO::Bench::Rig rig = VIO::Bench::makeRig();
    VIO::SensorFusionParameters params;
    VIO::SliceFeatureManager mgr;
    mgr.init(&params, rig, nullptr);
    const std::vector<VIO::V3> p = points();
    mgr.getFeatures().resize(N);
    for (int i = 0; i < N; ++i) {
        VIO::SLAMMapPointData record;
        record.id = i;
        record.pos3D = p[size_t(i)];
        mgr.getFeatures()[uint32_t(i)].init(1, record);
    }
    VIO::KPI::Stats stats;
    int64_t t = 1;
    for (auto _ : state) {
        // The time stamp goes up by one per pass, so no two passes share a frame id.
        mgr.predictFeatureLocations(kPose, VIO::FrameId(t++, 0), stats);
        benchmark::DoNotOptimize(stats.numMapFeaturesInFrustrum);
    }
    state.counters["inView"] = stats.numMapFeaturesInFrustrum;
    state.SetItemsProcessed(state.iterations() * N);
}
// Wall time, because the work is spread over pool threads whose CPU time the calling thread's
// clock would miss.
BENCHMARK(BM_SliceFeaturePrediction)->Unit(benchmark::kMicrosecond)->UseRealTime();


void BM_CvProjectPoints(benchmark::State& state) {
    const std::vector<VIO::V3> p = points();
    std::vector<cv::Point3f> object;
    for (const VIO::V3& v : p) object.emplace_back(v(0), v(1), v(2));
    const VIO::V3& w = kRotation;
    const cv::Mat rvec = (cv::Mat_<double>(3, 1) << w(0), w(1), w(2));
    const cv::Mat tvec =
        (cv::Mat_<double>(3, 1) << kPose.translation()(0), kPose.translation()(1), kPose.translation()(2));
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 400, 0, 320, 0, 400, 240, 0, 0, 1);
    // Order is k1, k2, p1, p2. Example: the camera point (0.5, 0, 1) has r^2 = 0.25 and factor 1 -
    // 0.025 + 0.000625 = 0.975625, so it lands at x = 400 * 0.4878 + 320 = 515.1.
    const cv::Mat dist = (cv::Mat_<double>(1, 4) << -0.1, 0.01, 0, 0);
    std::vector<cv::Point2f> image;
    for (auto _ : state) {
        cv::projectPoints(object, rvec, tvec, K, dist, image);
        benchmark::DoNotOptimize(image.data());
    }
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_CvProjectPoints)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
