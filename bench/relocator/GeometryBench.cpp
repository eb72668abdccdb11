// The loop detector's geometry: the closed-form similarity of 100 point
// pairs beside Eigen::umeyama ("error": the larger translation difference
// from the true similarity), and the convex hull of 1000 points beside
// cv::convexHull ("vertices" of each).
#include "AR/CV/AbsoluteOrientation.h"
#include "AR/CV/PolygonUtil.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef AR_BENCH_OPENCV
#include <opencv2/imgproc.hpp>
#endif
#ifdef AR_BENCH_EIGEN
// GCC 12 reports its own vector loads inside Eigen's umeyama as out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#include <Eigen/Geometry>
#pragma GCC diagnostic pop
#endif

namespace {

using V3 = AR::Math::Vector<float, 3>;
using V2 = AR::Math::Vector<float, 2>;
using Pose = AR::Math::SE3<float>;

// A known similarity and 100 point pairs that follow it up to small noise. The seed is fixed, so
// the two solvers below, which each construct their own Pairs, work on equal data. truth and scale
// have default initialisers, so they are ready when the constructor body reads them.
struct Pairs {
    std::vector<V3> x, y;
    std::vector<uint32_t> indices;
    Pose truth{AR::Math::SO3<float>::exp(V3(0.3f, -0.2f, 0.5f)), V3(0.4f, -1.0f, 2.0f)};
    float scale = 1.7f;

    Pairs() {
        std::mt19937 engine(3);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        std::normal_distribution<float> noise(0.0f, 0.001f);
        for (uint32_t i = 0; i < 100; ++i) {
            const V3 p(u(engine), u(engine), u(engine));
            // Rotate, then scale, then translate. The translation is not scaled, which is what
            // makes it comparable with the solvers' result.
            const V3 q = truth.rotation() * p * scale + truth.translation();
            x.push_back(p);
            // Only y gets noise (standard deviation 0.001), so even an exact solver reports a
            // small non-zero "error".
            y.push_back(V3(q[0] + noise(engine), q[1] + noise(engine), q[2] + noise(engine)));
            // The solver picks its points through an index list; the identity list selects all 100
            // pairs.
            indices.push_back(i);
        }
    }
};

void BM_GetSimilarity100(benchmark::State& state) {
    const Pairs p;
    AR::CV::AbsoluteOrientation<float> solver;
    Pose pose;
    float scale = 0.0f;
    for (auto _ : state) {
        solver.getSimilarity(p.x.data(), p.y.data(), p.indices.data(), 100, pose, scale, true);
        benchmark::DoNotOptimize(scale);
    }
    // Computed once after the timing, from the last iteration's pose. "scale" should be read
    // against the true 1.7.
    state.counters["error"] = double(AR::Math::length(pose.translation() - p.truth.translation()));
    state.counters["scale"] = double(scale);
}
BENCHMARK(BM_GetSimilarity100);

#ifdef AR_BENCH_EIGEN
void BM_Eigen_Umeyama100(benchmark::State& state) {
    const Pairs p;
    Eigen::Matrix<float, 3, Eigen::Dynamic> src(3, 100), dst(3, 100);
    // umeyama expects one point per column, hence 3 rows and 100 columns.
    for (int i = 0; i < 100; ++i)
        for (int r = 0; r < 3; ++r) {
            src(r, i) = p.x[size_t(i)][r];
            dst(r, i) = p.y[size_t(i)][r];
        }
    Eigen::Matrix4f t;
    for (auto _ : state) {
        t = Eigen::umeyama(src, dst, true);
        benchmark::DoNotOptimize(t.data());
    }
    const V3 translation(t(0, 3), t(1, 3), t(2, 3));
    state.counters["error"] = double(AR::Math::length(translation - p.truth.translation()));
    // The upper left 3 x 3 block is scale times rotation. A rotation's columns have length 1, so
    // the length of one column is the scale.
    state.counters["scale"] = double(t.block<3, 3>(0, 0).col(0).norm());
}
BENCHMARK(BM_Eigen_Umeyama100);
#endif

// The generator is seeded anew on each call, so both hull benchmarks get the same 1000 points.
std::vector<V2> cloud() {
    std::vector<V2> points;
    std::mt19937 engine(11);
    std::normal_distribution<float> n(320.0f, 90.0f);
    for (int i = 0; i < 1000; ++i)
        points.push_back(V2(n(engine), n(engine)));
    return points;
}

void BM_ConvexHull1000(benchmark::State& state) {
    const std::vector<V2> points = cloud();
    size_t vertices = 0;
    for (auto _ : state) {
        // The hull is constructed and destroyed inside the timed loop, so its allocation is part
        // of the figure.
        const auto hull = AR::CV::PolygonUtil::computeConvexHull(points.data(), uint32_t(points.size()));
        // A triangle, for example, comes back as 4 entries and counts as 3. The subtraction is
        // unsigned and needs a non-empty hull.
        vertices = hull.size() - 1; // closed: the pivot twice
        benchmark::DoNotOptimize(hull.data());
    }
    state.counters["vertices"] = double(vertices);
}
BENCHMARK(BM_ConvexHull1000);

#ifdef AR_BENCH_OPENCV
void BM_OpenCV_ConvexHull1000(benchmark::State& state) {
    std::vector<cv::Point2f> points;
    for (const V2& p : cloud())
        points.emplace_back(p[0], p[1]);
    // An int vector makes OpenCV return indices instead of points. Its hull does not repeat the
    // first vertex, so the size below is used without subtracting one.
    std::vector<int> hull;
    for (auto _ : state) {
        cv::convexHull(points, hull);
        benchmark::DoNotOptimize(hull.data());
    }
    state.counters["vertices"] = double(hull.size());
}
BENCHMARK(BM_OpenCV_ConvexHull1000);
#endif

} // namespace
