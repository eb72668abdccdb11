// Two-view motion from matched calibrated points: our robust eight-point fit,
// decomposition and cheirality vote against OpenCV's findEssentialMat
// (RANSAC, 0.995, 0.004, identity K) and recoverPose on the same
// correspondences: n = 50, 200, 1000 with 0, 30 and 50 % outliers (arguments
// n and percent). Counters: success (share of calls with a decided motion)
// and rotation_deg (mean rotation error of the successful calls).
#include "AR/CV/EssentialMatrix.h"

#include <benchmark/benchmark.h>

#ifdef AR_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#endif

#include <cmath>
#include <algorithm>
#include <random>
#include <vector>

namespace {

using AR::CV::EssentialCorrespondence;
using Mat3 = AR::Math::Matrix<float, 3, 3>;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;

// Radians in one degree; dividing an angle in radians by it gives degrees.
const float kDegree = 3.14159265f / 180.0f;

// R and t carry a point from the first camera's frame to the second's, Y = R X + t. Only R is
// scored, because two views fix the translation only up to scale.
struct Problem {
    Mat3 R;
    V3 t;
    std::vector<EssentialCorrespondence> corr;
};

// Points 1..3 m in front of the first camera, the second 0.3 m to the side
// and turned by about 7 degrees; noise 1e-4; outliers at random.
std::vector<Problem> problems(int n, int percent, int count) {
    std::vector<Problem> out;
    // The seed depends only on the arguments, 200 and 30 giving 20030, so both benchmarks solve
    // identical problems.
    std::mt19937 rng(uint32_t(n * 100 + percent));
    std::uniform_real_distribution<float> xy(-0.6f, 0.6f), depth(1.0f, 3.0f), far(-0.8f, 0.8f), turn(-0.08f, 0.08f);
    std::normal_distribution<float> noise(0.0f, 1e-4f);
    for (int p = 0; p < count; ++p) {
        Problem pr;
        pr.R = AR::Math::SO3<float>(V3(turn(rng), turn(rng), turn(rng))).matrix();
        pr.t = V3(0.3f, 0.02f * xy(rng), 0.05f * xy(rng));
        // Integer arithmetic: 50 points at 30 percent give 15 outliers.
        const int outliers = n * percent / 100;
        while (int(pr.corr.size()) < n) {
            const float z = depth(rng);
            const V3 X(xy(rng) * z, xy(rng) * z, z);
            const V3 Y = pr.R * X + pr.t;
            // A rejected point is simply redrawn by the while loop, so corr still ends with
            // exactly n entries.
            if (!(Y[2] > 0.3f))
                continue;
            const V2 a(X[0] / X[2] + noise(rng), X[1] / X[2] + noise(rng));
            V2 b(Y[0] / Y[2] + noise(rng), Y[1] / Y[2] + noise(rng));
            // The first accepted points become the outliers: their second view is replaced by a
            // random position while the first stays. The shuffle below spreads them through the
            // list.
            if (int(pr.corr.size()) < outliers)
                b = V2(far(rng), far(rng));
            pr.corr.emplace_back(a, b, int32_t(pr.corr.size()));
        }
        std::shuffle(pr.corr.begin(), pr.corr.end(), rng);
        out.push_back(pr);
    }
    return out;
}

// The trace of a.T() * b is 1 + 2 cos(angle). Equal rotations have trace 3, so c = 1 and the error
// is 0; trace 1 gives c = 0 and 90 degrees. Without the clamp, rounding could push c past 1 and
// acos would return NaN.
float rotationError(const Mat3& a, const Mat3& b) {
    const Mat3 d = a.T() * b;
    const float c = std::max(-1.0f, std::min(1.0f, (d(0, 0) + d(1, 1) + d(2, 2) - 1.0f) * 0.5f));
    return std::acos(c) / kDegree;
}

// Exact comparison, used by the benchmark below to count an identity result as undecided. For a
// rotation matrix, three ones on the diagonal already force the other entries to zero.
bool isIdentity(const Mat3& m) {
    return m(0, 0) == 1.0f && m(1, 1) == 1.0f && m(2, 2) == 1.0f && m(0, 1) == 0.0f && m(1, 0) == 0.0f;
}

void report(benchmark::State& state, int calls, int successes, double errorSum) {
    state.counters["success"] = calls ? double(successes) / double(calls) : 0.0;
    state.counters["rotation_deg"] = successes ? errorSum / double(successes) : 0.0;
}

void BM_Essential_Ours(benchmark::State& state) {
    const auto set = problems(int(state.range(0)), int(state.range(1)), 16);
    int calls = 0, successes = 0;
    double errorSum = 0.0;
    size_t k = 0;
    for (auto _ : state) {
        const Problem& p = set[k++ % set.size()];
        AR::CV::RobustEightPoint r;
        ++calls;
        // A failed fit still counts as a call and its time stays in the measurement; only the
        // success share drops.
        if (!r.ransac(p.corr.data(), uint32_t(p.corr.size())))
            continue;
        r.decomposeSE3();
        const AR::Math::SE3<float> motion =
            r.pickRTwithCheirality(p.corr.data(), uint32_t(p.corr.size()), r.bestInliers.data(),
                                   uint32_t(r.bestInliers.size()), AR::CV::RobustEightPoint::kMinRayAngle);
        benchmark::DoNotOptimize(motion);
        if (isIdentity(motion.rotation().matrix()))
            continue;
        ++successes;
        errorSum += rotationError(motion.rotation().matrix(), p.R);
    }
    report(state, calls, successes, errorSum);
}

#ifdef AR_BENCH_OPENCV
void BM_Essential_OpenCV(benchmark::State& state) {
    const auto set = problems(int(state.range(0)), int(state.range(1)), 16);
    int calls = 0, successes = 0;
    double errorSum = 0.0;
    size_t k = 0;
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    for (auto _ : state) {
        const Problem& p = set[k++ % set.size()];
        std::vector<cv::Point2f> a, b;
        for (const auto& c : p.corr) {
            a.emplace_back(c.obj()[0], c.obj()[1]);
            b.emplace_back(c.img()[0], c.img()[1]);
        }
        ++calls;
        cv::Mat mask;
        const cv::Mat E = cv::findEssentialMat(a, b, K, cv::RANSAC, 0.995, 0.004, mask);
        // An empty result, or several 3 x 3 solutions stacked in one matrix, counts as a failure.
        if (E.rows != 3 || E.cols != 3)
            continue;
        cv::Mat R, t;
        // The mask from the RANSAC step restricts the cheirality check to its inliers; the return
        // value is how many of them pass.
        const int good = cv::recoverPose(E, a, b, K, R, t, mask);
        benchmark::DoNotOptimize(good);
        if (good <= 0)
            continue;
        Mat3 Rf;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                Rf(i, j) = float(R.at<double>(i, j));
        ++successes;
        errorSum += rotationError(Rf, p.R);
    }
    report(state, calls, successes, errorSum);
}
#endif

void arguments(benchmark::internal::Benchmark* b) {
    for (int n : {50, 200, 1000})
        for (int percent : {0, 30, 50})
            b->Args({n, percent});
    b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_Essential_Ours)->Apply(arguments);
#ifdef AR_BENCH_OPENCV
BENCHMARK(BM_Essential_OpenCV)->Apply(arguments);
#endif

} // namespace
