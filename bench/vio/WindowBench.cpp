// Sliding-window append and delete at about 114 error states: the in-place
// block moves against the textbook dense J P J^T in Eigen.
#include "VIO/SensorFusionParameters.h"
#include "VIO/SlidingWindowManager.h"
#include "VIO/StateManager.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr int kWindow = 2, kFeatures = 24;  // 25 + 12 + 72 = 109 states, 115 with the new pose

// window is built on sm, so sm has to be declared before it. The poses are added before the
// features, giving the order navigation, window, features that the dense version below also
// assumes.
struct Filter {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    VIO::SlidingWindowManager window{sm};
    Filter() {
        sm.setParameters(&params, nullptr);
        VIO::State& s = sm.getState();
        for (int k = 0; k < kWindow; ++k) s.addSlidingWindowItem();
        for (int f = 0; f < kFeatures; ++f) s.addFeature(VIO::V3(float(f), 0, 1));
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> u(-1, 1);
        // Mirrors each value to keep P symmetric; the diagonal lies between 3 and 5.
        for (int i = 0; i < s.size(); ++i)
            for (int j = i; j < s.size(); ++j) s.P()(i, j) = s.P()(j, i) = i == j ? 4 + u(rng) : u(rng);
    }
};

void BM_WindowAppendDelete(benchmark::State& st) {
    Filter f;
    for (auto _ : st) {
        // Each append is paired with a delete, so the state returns to its starting size and does
        // not grow over the iterations.
        f.window.appendIMUState();
        f.window.deleteIMUState();
        benchmark::DoNotOptimize(f.sm.getState().P()(30, 31));
    }
}
BENCHMARK(BM_WindowAppendDelete);

void BM_WindowAppendDeleteEigenDense(benchmark::State& st) {
    Filter f;
    const int n = f.sm.getState().size(), nav = f.sm.getState().getOffsets().navStateSize();
    const int N = nav + 6 * kWindow;
    Eigen::MatrixXf P(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) P(i, j) = f.sm.getState().P()(i, j);
    Eigen::MatrixXf Ja = Eigen::MatrixXf::Zero(n + 6, n), Jd = Eigen::MatrixXf::Zero(n, n + 6);
    // Source rows of the new pose, in the order they are stored in a window entry.
    const int s[6] = {9, 10, 11, 3, 4, 5};
    // Rows 0 to 36 are kept, rows 37 to 42 repeat the navigation rows listed in s, and the feature
    // rows move down by 6.
    for (int i = 0; i < N; ++i) Ja(i, i) = 1;
    for (int k = 0; k < 6; ++k) Ja(N + k, s[k]) = 1;
    for (int j = 0; j < n - N; ++j) Ja(N + 6 + j, N + j) = 1;
    // Leaves out rows 25 to 30, the first pose in the window, which brings 115 states back to 109.
    for (int i = 0, r = 0; i < n + 6; ++i)
        if (i < nav || i >= nav + 6) Jd(r++, i) = 1;
    Eigen::MatrixXf grown(n + 6, n + 6), back(n, n);
    for (auto _ : st) {
        grown.noalias() = Ja * P * Ja.transpose();
        back.noalias() = Jd * grown * Jd.transpose();
        benchmark::DoNotOptimize(back(30, 31));
    }
}
BENCHMARK(BM_WindowAppendDeleteEigenDense);

} // namespace
