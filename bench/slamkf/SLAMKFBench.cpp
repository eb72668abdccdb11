// The add-keyframe steps beside Eigen and OpenCV:
// - the position and normal of a depth keypoint (PointsFromDepth with the
//   robust plane fit) against the smallest-eigenvalue direction of the same
//   window's scatter (Eigen SelfAdjointEigenSolver<Matrix3f>), on a tilted
//   plane: microseconds per keypoint and the worst normal error in degrees;
// - the location-based duplicate removal (300 matched points, 300 candidates,
//   the orthtree) against cv::flann::Index build + 1-NN search;
// - the VIO-path execute of a two-camera frame: microseconds per command and
//   the heap requests of a warm command.
//
// Counters: "per_kp", "max_deg" (normal error), "removed" candidates,
// "allocs" heap requests per command after warm-up.
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"
#include "SLAM/Mapper/PointsFromDepth.h"

#include "AR/Common/Logger.h"

#include "../../SLAM/SLAM_Mapper/test/AddKeyframeScene.h"
#include "CountingAllocator.h"

#include <benchmark/benchmark.h>
#include <Eigen/Dense>
#include <opencv2/core.hpp>
#include <opencv2/flann.hpp>

#include <cmath>
#include <random>
#include <vector>

namespace {

using namespace AddKeyframeScene;
namespace M = SLAM::Mapper;

struct Quiet {
    Quiet() { AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR); }
} gQuiet;

// A 320 x 240 float depth image of the plane n . X = 1.2 (camera frame).
struct DepthPlane {
    Vec3F n;
    std::vector<float> depth;
    AR::CV::Image<const float> view;
    std::vector<Vec2F> keypoints;
    SLAM::Config_Vesk config;

    DepthPlane() : n(0.3f, -0.2f, 1.f), depth(size_t(kWidth) * kHeight) {
        AR::Math::normalize(n);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const float u = (x - kWidth / 2.f) / kFocal, v = (y - kHeight / 2.f) / kFocal;
                depth[size_t(y) * kWidth + x] = 1.2f / (n[0] * u + n[1] * v + n[2]);
            }
        view.setView(depth.data(), AR::Math::Vec2I(kWidth, kHeight), kWidth, kHeight);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> ux(6.f, kWidth - 7.f), uy(6.f, kHeight - 7.f);
        for (int i = 0; i < 400; ++i) keypoints.push_back(Vec2F(ux(rng), uy(rng)));
    }
    float degreesFromTruth(Vec3F m) const {
        AR::Math::normalize(m);
        const float c = std::fabs(AR::Math::dot(m, n));
        return std::acos(std::min(1.f, c)) * 180.f / float(M_PI);
    }
};

std::shared_ptr<const AR::CV::Camera<float>> pinhole() {
    static SLAM::CameraVectorPtr rig = stereoRig(1);
    return std::shared_ptr<const AR::CV::Camera<float>>(rig, &(*rig)[0].getIntrinsics());
}

void BM_NormalPlaneFit(benchmark::State& state) {
    DepthPlane scene;
    M::PointsFromDepth pfd(scene.config);
    pfd.setCamera(pinhole());
    float worst = 0.f;
    size_t n = 0;
    for (auto _ : state) {
        for (const Vec2F& q : scene.keypoints) {
            Vec3F position, normal;
            if (pfd.getPositionAndNormal(scene.view, q, position, normal, 0.03f, false))
                worst = std::max(worst, scene.degreesFromTruth(normal));
            benchmark::DoNotOptimize(normal);
        }
        n += scene.keypoints.size();
    }
    state.counters["per_kp"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["max_deg"] = worst;
}
BENCHMARK(BM_NormalPlaneFit);

// The same window (6 x 6 samples every second pixel around the keypoint) and
// the same camera, the normal from Eigen's symmetric eigen solver.
void BM_NormalEigenSolver(benchmark::State& state) {
    DepthPlane scene;
    const auto camera = pinhole();
    float worst = 0.f;
    size_t n = 0;
    for (auto _ : state) {
        for (const Vec2F& q : scene.keypoints) {
            const int u = int(q[0]), v = int(q[1]);
            Eigen::Vector3f mean = Eigen::Vector3f::Zero();
            Eigen::Vector3f points[36];
            int count = 0;
            for (int j = -5; j <= 5; j += 2)
                for (int i = -5; i <= 5; i += 2) {
                    const float d = scene.depth[size_t(v + j) * kWidth + size_t(u + i)];
                    Vec2F ideal;
                    if (d == 0.f || !camera->tryPixel2ideal(Vec2F(float(u + i), float(v + j)), ideal))
                        continue;
                    points[count] = Eigen::Vector3f(d * ideal[0], d * ideal[1], d);
                    mean += points[count++];
                }
            mean /= float(count);
            Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
            for (int k = 0; k < count; ++k) scatter += (points[k] - mean) * (points[k] - mean).transpose();
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
            const Eigen::Vector3f e = solver.eigenvectors().col(0);
            worst = std::max(worst, scene.degreesFromTruth(Vec3F(e[0], e[1], e[2])));
            benchmark::DoNotOptimize(e);
        }
        n += scene.keypoints.size();
    }
    state.counters["per_kp"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["max_deg"] = worst;
}
BENCHMARK(BM_NormalEigenSolver);

// 300 matched points and 300 candidates in a 320 x 240 image, a quarter of
// the candidates within 2 px of a matched point.
struct DuplicateSet {
    SLAM::ObservedMapPointVector matched;
    SLAM::MapPointCandidateVector candidates;

    DuplicateSet() {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> ux(1.f, kWidth - 1.f), uy(1.f, kHeight - 1.f), near(-1.4f, 1.4f);
        for (int i = 0; i < 300; ++i) {
            SLAM::ObservedMapPoint o;
            o.pixel = Vec2F(ux(rng), uy(rng));
            o.status = SLAM::ObservedMapPoint::LOCATED;
            matched.push_back(o);
        }
        for (int i = 0; i < 300; ++i) {
            SLAM::MapPointCandidate c;
            c.pixel = i % 4 == 0 ? matched[size_t(i)].pixel + Vec2F(near(rng), near(rng)) : Vec2F(ux(rng), uy(rng));
            c.inverseDepth = 0.5f;
            candidates.push_back(c);
        }
    }
};

void BM_DuplicatesOrthtree(benchmark::State& state) {
    Scene scene(1);
    DuplicateSet set;
    scene.newFrame(cameraAt(Vec3F(0, 0, 0)));
    auto cmd = scene.command();
    SLAM::MapPointCandidateVector work;
    work.adjustBlock(set.candidates.size());
    size_t removed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work.clear();
        for (const SLAM::MapPointCandidate& c : set.candidates) work.push_back(c);
        state.ResumeTiming();
        cmd->removeDuplicatenewMapPoints_LocationBased(set.matched, work);
        removed = set.candidates.size() - work.size();
    }
    state.counters["removed"] = double(removed);
}
BENCHMARK(BM_DuplicatesOrthtree)->Unit(benchmark::kMicrosecond);

void BM_DuplicatesFlannIndex(benchmark::State& state) {
    DuplicateSet set;
    cv::Mat points(int(set.matched.size()), 2, CV_32F), queries(int(set.candidates.size()), 2, CV_32F);
    for (int i = 0; i < points.rows; ++i) {
        points.at<float>(i, 0) = set.matched[size_t(i)].pixel[0];
        points.at<float>(i, 1) = set.matched[size_t(i)].pixel[1];
    }
    for (int i = 0; i < queries.rows; ++i) {
        queries.at<float>(i, 0) = set.candidates[size_t(i)].pixel[0];
        queries.at<float>(i, 1) = set.candidates[size_t(i)].pixel[1];
    }
    cv::Mat indices, distances;
    size_t removed = 0;
    for (auto _ : state) {
        cv::flann::Index index(points, cv::flann::KDTreeIndexParams(1));
        index.knnSearch(queries, indices, distances, 1, cv::flann::SearchParams(32));
        removed = 0;
        for (int i = 0; i < distances.rows; ++i) removed += distances.at<float>(i, 0) < 9.f ? 1 : 0;
    }
    state.counters["removed"] = double(removed);
}
BENCHMARK(BM_DuplicatesFlannIndex)->Unit(benchmark::kMicrosecond);

// One two-camera frame over a map of one keyframe and six points, eight new
// candidates per camera. Every iteration executes a new command on a new
// scene (the scene is built with the timer paused); "allocs" is the heap
// requests of the last execute, after the pools and per-thread lists warmed.
void BM_ExecuteVIOTwoCameras(benchmark::State& state) {
    long allocs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<Scene>(2);
        scene->config.SLAM.isVIOMapping = true;
        scene->addStored(cameraAt(Vec3F(0, 0, 0)));
        for (int i = 0; i < 6; ++i) scene->addPoint(Vec3F(-0.6f + 0.25f * float(i), 0.3f, 3.f), {0});
        scene->newFrame(cameraAt(Vec3F(0.3f, 0, 0)));
        for (uint32_t cam = 0; cam < 2; ++cam) {
            for (const SLAM::SourceMapPoint::Ptr& p : scene->points)
                scene->results[cam]->observedMapPoints.push_back(scene->located(*p, cam));
            for (int i = 0; i < 8; ++i) {
                const Vec3F x(-0.5f + 0.15f * float(i), -0.4f + 0.05f * float(i), 3.f);
                scene->results[cam]->mapPointCandidates.push_back(
                    scene->candidate(1000 + 2 * i, x, cam, scene->stored[0].get()));
            }
            scene->results[cam]->relAngle = 0.2f;
            scene->results[cam]->numImagePtsTracked = 8;
        }
        auto cmd = scene->command();
        const long before = allocationCalls();
        state.ResumeTiming();
        const int result = cmd->execute(&scene->mapper);
        state.PauseTiming();
        allocs = allocationCalls() - before;
        if (result != 1)
            state.SkipWithError("execute failed");
        cmd.reset();
        scene.reset();
        state.ResumeTiming();
    }
    state.counters["allocs"] = double(allocs);
}
BENCHMARK(BM_ExecuteVIOTwoCameras)->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace
