// The ICP side of the mapper on 640 x 480 depth maps:
// - the 7 x 7 bilateral filter against cv::bilateralFilter (d 7, spatial
//   sigma 3, the same range), OpenCV on its own threads and on one;
// - GRID and NORMAL reference selection, steps 1 and 4, with the heap bytes
//   one call asks for, against an Eigen loop of 3 x 3 LDLT plane fits over
//   the same centres;
// - the keyframe-overlap update, cold over 100 and 300 keyframes and warm
//   with one keyframe more, against cv::projectPoints of the same centres.
#include "SLAM/ConfigDefault.h"
#include "SLAM/ICPFeatureExtractor.h"
#include "SLAM/ICPReferenceFromDepthMap.h"
#include "SLAM/KeyframeOverlapFinder.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include "CountingAllocator.h"

#include <benchmark/benchmark.h>

#if AR_BENCH_EIGEN
#include <Eigen/Cholesky>
#include <Eigen/Core>
#endif
#if AR_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <memory>
#include <random>
#include <vector>


namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;

// The image centre, 320 and 240, is written out as numbers in camera(), depthMap(), the plane
// fits, OverlapScene and the OpenCV projections. A change of size has to be carried through all of
// them.
constexpr int kW = 640, kH = 480;
constexpr float kF = 500.f;

void quiet() {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
}

// The distortion terms are all zero, so this is a plain pinhole with the focal length and centre
// that depthMap() uses for its rays. The two must agree, or the planes would no longer be flat
// when points are taken back into space.
AR::CV::Camera<float> camera() {
    quiet();
    AR::CV::Camera<float> c;
    c.init(AR::CV::Camera<float>::makeModel(Vec2F(kW, kH), Vec2F(kF, kF), Vec2F(320.f, 240.f),
                                            AR::Math::Vector<float, 6>(), Vec2F(0.f, 0.f), AR::CV::LINEAR));
    return c;
}

// Two tilted planes with millimetre noise and a few holes.
AR::CV::Image<float> depthMap() {
    AR::CV::Image<float> d(AR::Math::Vec2I(kW, kH), 0.f);
    // The fixed seed gives each benchmark that calls this the same map.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.f, 0.001f);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const float xn = (x - 320.f) / kF, yn = (y - 240.f) / kF;
            // With X = xn * z, the left part is the plane z + 0.3 * X = 2, and the right part is z
            // - 0.2 * Y + 0.1 * X = 1.5. Along the middle row the depth drops from about 1.91 at x
            // = 399 to 1.48 at x = 400, which gives the filter and the selections a real edge.
            float z = x < 400 ? 2.f / (1.f + 0.3f * xn) : 1.5f / (1.f - 0.2f * yn + 0.1f * xn);
            z += noise(rng);
            // Holes are whole tiles of 37 x 29 pixels. The tile sums run from 0 to 17 + 16 = 33,
            // so the test hits the top left tile and the diagonal where the sum is 23. The noise
            // is drawn before this test, so the holes do not shift the random sequence.
            if ((x / 37 + y / 29) % 23 == 0)
                z = 0.f;
            d.pixels()[y * kW + x] = z;
        }
    return d;
}

// ---- bilateral filter

void BM_Bilateral7x7(benchmark::State& state) {
    quiet();
    const AR::CV::Image<float> src = depthMap();
    // The output is allocated once, outside the loop, so the timing covers the filter and not the
    // image.
    AR::CV::Image<float> dst(AR::Math::Vec2I(kW, kH), 0.f);
    for (auto _ : state) {
        SLAM::ICPFeatureExtractorHelper::Filter::bilateral7x7(src, dst, 0.03f, false);
        benchmark::DoNotOptimize(dst.pixels());
    }
}
BENCHMARK(BM_Bilateral7x7)->Unit(benchmark::kMillisecond);

#if AR_BENCH_OPENCV
// Range sigma: the filter's range table is a Gaussian of sigma range * 50 / 255.
void BM_CvBilateral7x7(benchmark::State& state) {
    // The thread count is a setting of the whole process. It is saved here and put back after the
    // loop, so the one-thread row does not slow down OpenCV rows that run later.
    const int threads = cv::getNumThreads();
    if (state.range(0) == 1)
        cv::setNumThreads(1);
    const AR::CV::Image<float> src = depthMap();
    // The Mat only wraps the pixels of src, which must outlive it.
    const cv::Mat in(kH, kW, CV_32F, const_cast<float*>(src.pixels()));
    cv::Mat out;
    for (auto _ : state) {
        // OpenCV takes the range sigma before the spatial one. Here the range sigma is 0.03 * 50 /
        // 255, about 0.0059 in depth units.
        cv::bilateralFilter(in, out, 7, 0.03 * 50.0 / 255.0, 3.0);
        benchmark::DoNotOptimize(out.data);
    }
    cv::setNumThreads(threads);
    state.SetLabel(state.range(0) == 1 ? "one thread" : "OpenCV's threads");
}
BENCHMARK(BM_CvBilateral7x7)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

// ---- reference selection

template <bool NORMAL>
void BM_Selection(benchmark::State& state) {
    const AR::CV::Camera<float> cam = camera();
    const AR::CV::Image<float> depth = depthMap();
    const int step = int(state.range(0));
    size_t points = 0;
    long long bytes = 0;
    long calls = 0;
    for (auto _ : state) {
        // The counters keep running totals, so what one call asks for is the difference around it.
        // They are read right before and after the call, which keeps other allocations out of the
        // figures.
        const long long b0 = allocatedBytes();
        const long c0 = allocationCalls();
        const auto result =
            NORMAL ? AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(depth, AR::Math::SE3<float>(), cam,
                                                                               2000, size_t(step))
                   : AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), cam, step);
        bytes += allocatedBytes() - b0;
        calls += allocationCalls() - c0;
        // Each iteration gets the same input, so the count from the last one stands for them all.
        points = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["points"] = double(points);
    // The bytes are summed over all iterations, so they are divided by that number to give one
    // call.
    state.counters["MB/call"] = double(bytes) / double(state.iterations()) / 1e6;
    state.counters["allocs/call"] = double(calls) / double(state.iterations());
}
// A plain function gives BENCHMARK a name to register and to show in the results, and it fixes the
// template argument.
void BM_GridSelection(benchmark::State& state) {
    BM_Selection<false>(state);
}
void BM_NormalSelection(benchmark::State& state) {
    BM_Selection<true>(state);
}
BENCHMARK(BM_GridSelection)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalSelection)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

#if AR_BENCH_EIGEN
// The plane fits alone: every centre of the lattice, its five pinhole points
// and one 3 x 3 LDLT solve of the normal equations.
void BM_EigenLdltPlaneFits(benchmark::State& state) {
    const AR::CV::Image<float> depth = depthMap();
    const int step = int(state.range(0));
    const float* d = depth.pixels();
    const int dx[5] = {0, -1, 1, 0, 0}, dy[5] = {0, 0, 0, -1, 1};
    size_t fits = 0;
    for (auto _ : state) {
        fits = 0;
        Eigen::Vector3f sum = Eigen::Vector3f::Zero();
        // Centres stay one pixel inside the border, so the four neighbours can be read without
        // range checks. Step 4 gives 120 rows of 160 centres, 19200 in all, before those touching
        // a hole are dropped.
        for (int y = 1; y < kH - 1; y += step)
            for (int x = 1; x < kW - 1; x += step) {
                Eigen::Matrix3f a = Eigen::Matrix3f::Zero();
                Eigen::Vector3f b = Eigen::Vector3f::Zero();
                bool valid = true;
                // The loop ends at the first point without depth. That point has already gone into
                // a and b, which does no harm because the whole centre is then skipped.
                for (int k = 0; k < 5 && valid; ++k) {
                    const int u = x + dx[k], v = y + dy[k];
                    const float z = d[v * kW + u];
                    valid = z > 0.f;
                    const Eigen::Vector3f p((u - 320.f) / kF * z, (v - 240.f) / kF * z, z);
                    // The fit is z = a * x + b * y + c, so each point adds the row (x, y, 1) to
                    // the normal equations.
                    const Eigen::Vector3f r(p.x(), p.y(), 1.f);
                    a += r * r.transpose();
                    b += r * p.z();
                }
                if (!valid)
                    continue;
                const Eigen::Vector3f abc = a.ldlt().solve(b);
                // The plane z = a * x + b * y + c has the normal (-a, -b, 1). On the left part a
                // is about -0.3 and b about 0, which gives a direction near (0.3, 0, 1). Adding
                // the normals up keeps the solves from being optimised away.
                sum += Eigen::Vector3f(-abc.x(), -abc.y(), 1.f).normalized();
                ++fits;
            }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["fits"] = double(fits);
}
BENCHMARK(BM_EigenLdltPlaneFits)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
#endif

// ---- keyframe overlap

SLAM::Config_Vesk& config() {
    // The object is made on the first call and stays alive until the process ends, so a map
    // created with this reference can be used at any time.
    static SLAM::Config_Vesk* c = [] {
        quiet();
        auto* r = new SLAM::Config_Vesk();
        SLAM::ConfigDefault().set(*r);
        return r;
    }();
    return *c;
}

// The map comes from SourceMap::create and has to go back through destroy, so a unique_ptr with
// the default delete would not do.
struct MapDeleter {
    void operator()(SLAM::SourceMap* m) const { SLAM::SourceMap::destroy(m); }
};

struct OverlapScene {
    std::unique_ptr<SLAM::SourceMap, MapDeleter> map{SLAM::SourceMap::create(config(), nullptr)};
    std::shared_ptr<AR::CV::FullStereoCameraCalibration<float>> rig =
        std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    std::vector<SLAM::SourceKeyframe::Ptr> keyframes;
    SLAM::ICPFeatures::Ptr features{new SLAM::ICPFeatures()};

    OverlapScene() {
        AR::CV::FullCamera<float> cam{AR::CV::CamImageId("cam0")};
        const CaptureDetails details{{kW, kH}, 0, 0, 0, 0, 1, 1};
        cam.init(AR::CV::Camera<float>::makeModel(Vec2F(kW, kH), Vec2F(kF, kF), Vec2F(320.f, 240.f),
                                                  AR::Math::Vector<float, 6>(), Vec2F(0.f, 0.f),
                                                  AR::CV::RADIAL_2_PARAMETERS),
                 SLAM::Pose(), AR::CV::CamImageId("cam0"), false, 0.f, details, 0.0);
        // The camera must be in the rig before add() runs, since add() takes the address of the
        // first entry. Pushing another camera after that could move it.
        rig->push_back(cam);
        // The 12 x 16 grid puts 192 centres in the middle of 40-pixel cells. For r = c = 0 the
        // pixel is (20, 20) and z is 2, which gives the point (-1.2, -0.88, 2). The points are in
        // camera coordinates, so all keyframes can share this one set.
        for (int r = 0; r < 12; ++r)
            for (int c = 0; c < 16; ++c) {
                const float px = (c + 0.5f) * 40.f, py = (r + 0.5f) * 40.f, z = 2.f + 0.01f * float(r + c);
                features->mFeatureCenters.push_back(Vec3F((px - 320.f) / kF * z, (py - 240.f) / kF * z, z));
            }
    }
    // Keyframes along a line, turning slowly: neighbours overlap, far ones do not.
    void add(int i) {
        // Keyframe i is turned by 0.01 * i rad about y and moved by 0.05 * i along x, so keyframe
        // 100 stands 5 units away and is turned by 1 rad. The keyframe is created with the inverse
        // of this pose, from world to camera.
        const SLAM::Pose cameraToWorld(AR::Math::SO3<float>::exp(Vec3F(0.f, 0.01f * float(i), 0.f)),
                                       Vec3F(0.05f * float(i), 0.f, 0.f));
        SLAM::SourceKeyframe::Ptr k = SLAM::SourceKeyframe::createEmpty(
            cameraToWorld.inverse(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
            SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uint16_t(i))), SLAM::SourceKeyframeSet::uuidGenerator()(),
            SLAM::CameraVelocityF(), SLAM::FullCameraPtr(rig, &(*rig)[0]), 0, SLAM::KEYFRAME_PRIMARY_CAMERA, 0, 0);
        k->icpFeatures = features;
        map->getKeyframeSet().addKeyframe(k);
        // A second list by index, which the OpenCV projections use to get at the poses.
        keyframes.push_back(k);
    }
    void advance() {
        map->incMapRev("bench", false);
        map->incMapRev("bench", false);
    }
};

void BM_OverlapUpdateCold(benchmark::State& state) {
    OverlapScene scene;
    for (int i = 0; i < state.range(0); ++i)
        scene.add(i);
    scene.advance();
    for (auto _ : state) {
        // A new finder in each iteration has no earlier scores to reuse, so each update starts
        // from nothing.
        SLAM::KeyframeOverlapFinder finder;
        finder.update(*scene.map);
        benchmark::DoNotOptimize(finder.getOverlapScore(0, 1));
    }
    // Each keyframe is also paired with itself, hence n * (n + 1) / 2: 5050 pairs for 100
    // keyframes and 45150 for 300.
    state.counters["pairs"] = double(state.range(0) * (state.range(0) + 1) / 2);
}
BENCHMARK(BM_OverlapUpdateCold)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

// One keyframe more than the last update saw: only its pairs are scored.
void BM_OverlapUpdateWarm(benchmark::State& state) {
    OverlapScene scene;
    const int n = int(state.range(0));
    for (int i = 0; i < n; ++i)
        scene.add(i);
    scene.advance();
    SLAM::KeyframeOverlapFinder base;
    // The order matters: base has to be updated before keyframe n is added, or there would be
    // nothing new left for the timed update.
    base.update(*scene.map);
    scene.add(n);
    for (auto _ : state) {
        state.PauseTiming();
        // Updating changes the finder, so each iteration works on a fresh copy of base. The copy
        // is made while the clock is stopped.
        SLAM::KeyframeOverlapFinder finder = base;
        state.ResumeTiming();
        finder.update(*scene.map);
        benchmark::DoNotOptimize(finder.getOverlapScore(0, uint16_t(n)));
    }
    // The new keyframe is paired with the n older ones and with itself.
    state.counters["new pairs"] = double(n + 1);
}
BENCHMARK(BM_OverlapUpdateWarm)->Arg(100)->Arg(300)->Unit(benchmark::kMicrosecond);

#if AR_BENCH_OPENCV
// The projections alone: the 192 centres of every pair through cv::projectPoints.
void BM_CvProjectPairs(benchmark::State& state) {
    OverlapScene scene;
    const int n = int(state.range(0));
    const bool warm = state.range(1) != 0;
    // The loop includes n, so there are n + 1 keyframes. For n = 100 that makes 101 * 102 / 2 =
    // 5151 pairs when cold, and 101 when warm, where b stays at n.
    for (int i = 0; i <= n; ++i)
        scene.add(i);
    std::vector<cv::Point3f> object;
    for (const Vec3F& c : scene.features->mFeatureCenters)
        object.emplace_back(c[0], c[1], c[2]);
    const cv::Matx33f K(kF, 0.f, 320.f, 0.f, kF, 240.f, 0.f, 0.f, 1.f);
    std::vector<std::pair<cv::Vec3f, cv::Vec3f>> relative; // rvec, tvec of every pair
    for (int a = warm ? 0 : 0; a <= n; ++a)
        for (int b = warm ? n : a; b <= n; ++b) {
            if (!warm && b == n + 1)
                break;
            // This takes points from camera a to the world and on into camera b, so the order of
            // the two factors matters.
            const SLAM::Pose t = scene.keyframes[size_t(b)]->getPose() * scene.keyframes[size_t(a)]->getInversePose();
            const auto& r = t.rotation().matrix();
            cv::Matx33f R(r(0, 0), r(0, 1), r(0, 2), r(1, 0), r(1, 1), r(1, 2), r(2, 0), r(2, 1), r(2, 2));
            cv::Vec3f rvec;
            // projectPoints wants the rotation as a vector. The conversion is done here, before
            // the loop, so only the projections are timed.
            cv::Rodrigues(R, rvec);
            relative.emplace_back(rvec, cv::Vec3f(t.translation()[0], t.translation()[1], t.translation()[2]));
        }
    std::vector<cv::Point2f> image;
    for (auto _ : state) {
        int inside = 0;
        for (const auto& rt : relative) {
            cv::projectPoints(object, rt.first, rt.second, K, cv::noArray(), image);
            // Counting the points that land inside the image does a little of the work of an
            // overlap score and keeps the projected points in use.
            for (const cv::Point2f& p : image)
                inside += p.x >= 0.f && p.x < float(kW) && p.y >= 0.f && p.y < float(kH);
        }
        benchmark::DoNotOptimize(inside);
    }
    state.counters["pairs"] = double(relative.size());
}
BENCHMARK(BM_CvProjectPairs)->Args({100, 0})->Args({300, 0})->Args({100, 1})->Args({300, 1})->Unit(
    benchmark::kMicrosecond);
#endif

} // namespace
