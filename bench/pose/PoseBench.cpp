// µs per call of the closed-form three-point pose and of the guided RANSAC against
// OpenCV on the same synthetic scenes. Counters: "pose_err" is the mean over scenes of
// the best solution's largest element error against the true pose (rotation matrix
// and translation); "success" is the share of scenes solved (best error below 1e-3
// for the solvers; rotation within 0.5 degrees and translation within 0.05 for RANSAC);
// "rot_err_deg" is the mean rotation error of the solved RANSAC scenes.
#include "AR/CV/ThreePointPose.h"

#include "PoseMetadata.h"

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

using PoseFixtures::Corr;
using PoseFixtures::Meta;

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

template <class P3, class P2>
void toCvPoints(const Scene& s, std::vector<P3>& obj, std::vector<P2>& img) {
    for (const auto& c : s.corrs) {
        obj.emplace_back(c.obj()[0], c.obj()[1], c.obj()[2]);
        img.emplace_back(c.img()[0], c.img()[1]);
    }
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

using PoseList = std::vector<std::pair<cv::Matx33d, cv::Vec3d>>;

cv::Vec3d translationOf(const SE3<float>& p) {
    return cv::Vec3d(p.translation()[0], p.translation()[1], p.translation()[2]);
}

// Times solve(scene, poses) over the triplet scenes; the error of a scene is that of
// its best solution.
template <class SOLVE>
void runSolver(benchmark::State& state, SOLVE solve) {
    const auto& scenes = tripletScenes();
    size_t i = 0;
    double errSum = 0;
    int solved = 0, runs = 0;
    PoseList poses;
    for (auto _ : state) {
        const Scene& s = scenes[i++ % scenes.size()];
        poses.clear();
        solve(s, poses);
        float best = 1e9f;
        for (const auto& p : poses) best = std::min(best, poseError(p.first, p.second, s.truth));
        errSum += std::min(best, 1.0f);
        solved += best < 1e-3f;
        ++runs;
    }
    state.counters["pose_err"] = errSum / std::max(1, runs);
    state.counters["success"] = double(solved) / std::max(1, runs);
}

void BM_ThreePointDirect(benchmark::State& state) {
    runSolver(state, [](const Scene& s, PoseList& out) {
        AR::Common::SmallVector<SE3<float>, 4> poses;
        AR::CV::ThreePointPoseHelper::direct<float>(s.corrs.data(), poses);
        for (const auto& p : poses) out.emplace_back(toCv(p), translationOf(p));
    });
}
BENCHMARK(BM_ThreePointDirect);

void BM_OpenCVSolveP3P(benchmark::State& state) {
    const int flag = int(state.range(0));
    runSolver(state, [flag](const Scene& s, PoseList& out) {
        std::vector<cv::Point3d> obj;
        std::vector<cv::Point2d> img;
        toCvPoints(s, obj, img);
        std::vector<cv::Mat> rvecs, tvecs;
        const int n = cv::solveP3P(obj, img, cv::Matx33d::eye(), cv::noArray(), rvecs, tvecs, flag);
        for (int k = 0; k < n; ++k) {
            cv::Matx33d r;
            cv::Rodrigues(rvecs[k], r);
            out.emplace_back(r, cv::Vec3d(tvecs[k]));
        }
    });
}
BENCHMARK(BM_OpenCVSolveP3P)->Arg(cv::SOLVEPNP_P3P)->Arg(cv::SOLVEPNP_AP3P);

// Times solve(scene, R, t) -> bool over the RANSAC scenes (N = 200, 40% outliers,
// 0.5 px noise).
template <class SOLVE>
void runRansac(benchmark::State& state, SOLVE solve) {
    const auto& scenes = ransacScenes();
    size_t i = 0;
    double rotSum = 0;
    int solved = 0, runs = 0;
    for (auto _ : state) {
        const Scene& s = scenes[i++ % scenes.size()];
        cv::Matx33d r;
        cv::Vec3d t;
        if (solve(s, r, t)) {
            const double rot = rotationErrorDeg(r, s.truth);
            if (rot < 0.5 && cv::norm(t - translationOf(s.truth)) < 0.05) {
                rotSum += rot;
                ++solved;
            }
        }
        ++runs;
    }
    state.counters["rot_err_deg"] = rotSum / std::max(1, solved);
    state.counters["success"] = double(solved) / std::max(1, runs);
}

void BM_RansacGuided(benchmark::State& state) {
    AR::CV::ThreePointPose<float, float, Corr> ransac;
    runRansac(state, [&ransac](const Scene& s, cv::Matx33d& r, cv::Vec3d& t) {
        SE3<float> pose;
        const size_t guided = std::max<size_t>(s.corrs.size() / 8, 60);
        const bool ok = ransac.ransacGuided(s.corrs.data(), s.corrs.size(), guided, pose, 4096, 20);
        r = toCv(pose);
        t = translationOf(pose);
        return ok;
    });
}
BENCHMARK(BM_RansacGuided)->Unit(benchmark::kMicrosecond);

// Same threshold (0.02 normalised), confidence and iteration cap as the defaults above.
void BM_OpenCVSolvePnPRansac(benchmark::State& state) {
    const int flag = int(state.range(0));
    runRansac(state, [flag](const Scene& s, cv::Matx33d& r, cv::Vec3d& t) {
        std::vector<cv::Point3f> obj;
        std::vector<cv::Point2f> img;
        toCvPoints(s, obj, img);
        cv::Mat rvec, tvec;
        if (!cv::solvePnPRansac(obj, img, cv::Matx33d::eye(), cv::noArray(), rvec, tvec, false, 500, 0.02f, 0.995,
                                cv::noArray(), flag))
            return false;
        cv::Rodrigues(rvec, r);
        t = cv::Vec3d(tvec);
        return true;
    });
}
BENCHMARK(BM_OpenCVSolvePnPRansac)->Arg(cv::SOLVEPNP_P3P)->Arg(cv::SOLVEPNP_AP3P)->Unit(benchmark::kMicrosecond);

} // namespace
