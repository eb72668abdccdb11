// µs per call of the closed-form three-point pose and of the guided RANSAC against
// OpenCV on the same synthetic scenes. Counters: "pose_err" is the mean over scenes of
// the best solution's largest element error against the true pose (rotation matrix
// and translation); "success" is the share of scenes solved (best error below 1e-3
// for the solvers; rotation within 0.5 degrees and translation within 0.05 for RANSAC);
// "rot_err_deg" is the mean rotation error of the solved RANSAC scenes.
#include "AR/CV/ThreePointPose.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using AR::Math::SE3;
using AR::Math::SO3;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;

struct Meta {
    uint32_t strength = 0;
    float normal[3] = {0, 0, 0};
    bool hasNormal = false;
    size_t pointId = (size_t)-1;
    size_t camId = (size_t)-1;
    size_t cameraId = 0;
    SE3<float>* relPose = nullptr;
};
using Corr = AR::CV::Correspondence<V3, V2, Meta>;

struct Scene {
    SE3<float> truth;
    std::vector<Corr> corrs;
};

// n points 2 to 8 units in front of a randomly placed camera; the first `outliers`
// observations are random; noise is in normalised units (0.001 = 0.5 px at f = 500).
Scene makeScene(std::mt19937& rng, unsigned n, unsigned outliers, float noise) {
    std::uniform_real_distribution<float> u(-1, 1);
    std::normal_distribution<float> nd(0, 1);
    Scene s;
    s.truth = SE3<float>(SO3<float>::exp(V3(u(rng), u(rng), u(rng))), V3(u(rng), u(rng), u(rng)));
    const SE3<float> inv = s.truth.inverse();
    for (unsigned i = 0; i < n; ++i) {
        const float z = 2 + 3 * (u(rng) + 1);
        const V3 pc(u(rng) * z * 0.6f, u(rng) * z * 0.5f, z);
        V2 obs(pc[0] / z + noise * nd(rng), pc[1] / z + noise * nd(rng));
        if (i < outliers) obs = V2(u(rng) * 0.6f, u(rng) * 0.5f);
        Meta m;
        m.strength = unsigned(rng()) % 4096;
        s.corrs.emplace_back(inv * pc, obs, m);
    }
    return s;
}

float poseError(const cv::Matx33d& r, const cv::Vec3d& t, const SE3<float>& truth) {
    float d = 0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) d = std::max(d, std::fabs(float(r(i, j)) - truth.rotation().matrix()(i, j)));
        d = std::max(d, std::fabs(float(t[i]) - truth.translation()[i]));
    }
    return d;
}

cv::Matx33d toCv(const SE3<float>& p) {
    cv::Matx33d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(i, j) = p.rotation().matrix()(i, j);
    return r;
}

float rotationErrorDeg(const cv::Matx33d& r, const SE3<float>& truth) {
    const cv::Matx33d d = r * toCv(truth).t();
    const double c = std::max(-1.0, std::min(1.0, (d(0, 0) + d(1, 1) + d(2, 2) - 1) / 2));
    return float(std::acos(c) * 180.0 / M_PI);
}

const std::vector<Scene>& tripletScenes() {
    static const std::vector<Scene> scenes = [] {
        std::mt19937 rng(1);
        std::vector<Scene> v;
        while (v.size() < 1000) {
            Scene s = makeScene(rng, 3, 0, 0);
            const V2 &q0 = s.corrs[0].img(), &q1 = s.corrs[1].img(), &q2 = s.corrs[2].img();
            const float area = (q1[0] - q0[0]) * (q2[1] - q0[1]) - (q1[1] - q0[1]) * (q2[0] - q0[0]);
            if (std::fabs(area) > 0.01f) v.push_back(s);
        }
        return v;
    }();
    return scenes;
}

const std::vector<Scene>& ransacScenes() {
    static const std::vector<Scene> scenes = [] {
        std::mt19937 rng(2);
        std::vector<Scene> v;
        for (int i = 0; i < 20; ++i) v.push_back(makeScene(rng, 200, 80, 0.001f));
        return v;
    }();
    return scenes;
}

void reportSolver(benchmark::State& state, double errSum, int solved, int runs) {
    state.counters["pose_err"] = errSum / std::max(1, runs);
    state.counters["success"] = double(solved) / std::max(1, runs);
}

void BM_ThreePointDirect(benchmark::State& state) {
    const auto& scenes = tripletScenes();
    size_t i = 0;
    double errSum = 0;
    int solved = 0, runs = 0;
    for (auto _ : state) {
        const Scene& s = scenes[i++ % scenes.size()];
        AR::Common::SmallVector<SE3<float>, 4> poses;
        const bool ok = AR::CV::ThreePointPoseHelper::direct<float>(s.corrs.data(), poses);
        benchmark::DoNotOptimize(ok);
        float best = 1e9f;
        for (const auto& p : poses) best = std::min(best, poseError(toCv(p), cv::Vec3d(p.translation()[0],
                                                                                    p.translation()[1],
                                                                                    p.translation()[2]),
                                                                     s.truth));
        errSum += std::min(best, 1.0f);
        solved += best < 1e-3f;
        ++runs;
    }
    reportSolver(state, errSum, solved, runs);
}
BENCHMARK(BM_ThreePointDirect);

void BM_OpenCVSolveP3P(benchmark::State& state) {
    const int flag = int(state.range(0));
    const auto& scenes = tripletScenes();
    const cv::Matx33d K = cv::Matx33d::eye();
    size_t i = 0;
    double errSum = 0;
    int solved = 0, runs = 0;
    for (auto _ : state) {
        const Scene& s = scenes[i++ % scenes.size()];
        std::vector<cv::Point3d> obj;
        std::vector<cv::Point2d> img;
        for (const auto& c : s.corrs) {
            obj.emplace_back(c.obj()[0], c.obj()[1], c.obj()[2]);
            img.emplace_back(c.img()[0], c.img()[1]);
        }
        std::vector<cv::Mat> rvecs, tvecs;
        const int n = cv::solveP3P(obj, img, K, cv::noArray(), rvecs, tvecs, flag);
        float best = 1e9f;
        for (int k = 0; k < n; ++k) {
            cv::Matx33d r;
            cv::Rodrigues(rvecs[k], r);
            best = std::min(best, poseError(r, cv::Vec3d(tvecs[k]), s.truth));
        }
        errSum += std::min(best, 1.0f);
        solved += best < 1e-3f;
        ++runs;
    }
    reportSolver(state, errSum, solved, runs);
}
BENCHMARK(BM_OpenCVSolveP3P)->Arg(cv::SOLVEPNP_P3P)->Arg(cv::SOLVEPNP_AP3P);

void reportRansac(benchmark::State& state, double rotSum, int solved, int runs) {
    state.counters["rot_err_deg"] = rotSum / std::max(1, solved);
    state.counters["success"] = double(solved) / std::max(1, runs);
}

bool goodPose(const cv::Matx33d& r, const cv::Vec3d& t, const SE3<float>& truth, double& rotErr) {
    rotErr = rotationErrorDeg(r, truth);
    const cv::Vec3d d = t - cv::Vec3d(truth.translation()[0], truth.translation()[1], truth.translation()[2]);
    return rotErr < 0.5 && cv::norm(d) < 0.05;
}

// N = 200, 40% outliers, 0.5 px noise.
void BM_RansacGuided(benchmark::State& state) {
    const auto& scenes = ransacScenes();
    AR::CV::ThreePointPose<float, float, Corr> ransac;
    size_t i = 0;
    double rotSum = 0;
    int solved = 0, runs = 0;
    for (auto _ : state) {
        const Scene& s = scenes[i++ % scenes.size()];
        SE3<float> pose;
        const size_t guided = std::max<size_t>(s.corrs.size() / 8, 60);
        const bool ok = ransac.ransacGuided(s.corrs.data(), s.corrs.size(), guided, pose, 4096, 20);
        double rot = 0;
        const cv::Vec3d t(pose.translation()[0], pose.translation()[1], pose.translation()[2]);
        if (ok && goodPose(toCv(pose), t, s.truth, rot)) {
            rotSum += rot;
            ++solved;
        }
        ++runs;
    }
    reportRansac(state, rotSum, solved, runs);
}
BENCHMARK(BM_RansacGuided)->Unit(benchmark::kMicrosecond);

// Same threshold (0.02 normalised), confidence and iteration cap as the defaults above.
void BM_OpenCVSolvePnPRansac(benchmark::State& state) {
    const int flag = int(state.range(0));
    const auto& scenes = ransacScenes();
    const cv::Matx33d K = cv::Matx33d::eye();
    size_t i = 0;
    double rotSum = 0;
    int solved = 0, runs = 0;
    for (auto _ : state) {
        const Scene& s = scenes[i++ % scenes.size()];
        std::vector<cv::Point3f> obj;
        std::vector<cv::Point2f> img;
        for (const auto& c : s.corrs) {
            obj.emplace_back(c.obj()[0], c.obj()[1], c.obj()[2]);
            img.emplace_back(c.img()[0], c.img()[1]);
        }
        cv::Mat rvec, tvec;
        const bool ok = cv::solvePnPRansac(obj, img, K, cv::noArray(), rvec, tvec, false, 500, 0.02f, 0.995,
                                           cv::noArray(), flag);
        double rot = 0;
        if (ok) {
            cv::Matx33d r;
            cv::Rodrigues(rvec, r);
            if (goodPose(r, cv::Vec3d(tvec), s.truth, rot)) {
                rotSum += rot;
                ++solved;
            }
        }
        ++runs;
    }
    reportRansac(state, rotSum, solved, runs);
}
BENCHMARK(BM_OpenCVSolvePnPRansac)->Arg(cv::SOLVEPNP_P3P)->Arg(cv::SOLVEPNP_AP3P)->Unit(benchmark::kMicrosecond);

} // namespace
