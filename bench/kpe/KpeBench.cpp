// Speed of the vector kernels on the host: the rank update against its float
// reference (and Eigen's self-adjoint rank update when Eigen is present), and
// the patch dot products.
#include "KPE/DotProduct.h"
#include "KPE/kpeMathVIO.h"

#include "dsp_sdk_test.h"
#include "nubo_test.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#if AR_HAVE_EIGEN
#include <Eigen/Dense>
#endif

namespace {

// Four vector units; only warnings and errors of the SDK log are kept.
const bool kSetUp = [] {
    nubo_test_set_kpe_units(4);
    dsp_sdk_test::setEcho(false);
    dsp_sdk_test::setMinLevel(3);
    return true;
}();

struct RankProblem {
    int n, K;
    std::vector<float> A, U;
    RankProblem(int rows, int k) : n(rows), K(k), A(static_cast<size_t>(rows) * rows), U(static_cast<size_t>(rows) * k) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> d(-1.0f, 1.0f);
        for (float& x : A)
            x = d(rng);
        for (float& x : U)
            x = d(rng);
    }
    int kpe() { return BlockWiseRankUpdateUpper2_kpe_cxx(A.data(), U.data(), n, n, n, 0, n, K, K); }
    void gold() { BlockWiseRankUpdateUpper2_kpe_gold_cxx(A.data(), U.data(), n, n, n, 0, n, K, K); }
};

void BM_RankUpdateKpe(benchmark::State& state) {
    RankProblem p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(p.kpe());
}
BENCHMARK(BM_RankUpdateKpe)->Args({148, 15})->Args({200, 50})->UseRealTime();

// The same with one thread in the vision pool: the jobs then run one after the
// other, so this is the kernel on one thread plus one hand-over, the host's
// measure of what the pool saves.
void BM_RankUpdateKpeOnePoolThread(benchmark::State& state) {
    dsp_sdk_test::setVisionPoolThreads(1);
    RankProblem p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state)
        benchmark::DoNotOptimize(p.kpe());
    dsp_sdk_test::setVisionPoolThreads(0);
}
BENCHMARK(BM_RankUpdateKpeOnePoolThread)->Args({148, 15})->Args({200, 50})->UseRealTime();

void BM_RankUpdateGoldFloat(benchmark::State& state) {
    RankProblem p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        p.gold();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RankUpdateGoldFloat)->Args({148, 15})->Args({200, 50})->UseRealTime();

// Both forms timed in one run; the counter is the kernel's time over the reference's.
void BM_RankUpdateKpeOverGold(benchmark::State& state) {
    RankProblem p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    double kpeSeconds = 0, goldSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(p.kpe());
        auto t1 = std::chrono::steady_clock::now();
        p.gold();
        auto t2 = std::chrono::steady_clock::now();
        kpeSeconds += std::chrono::duration<double>(t1 - t0).count();
        goldSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["kpe/gold"] = goldSeconds > 0 ? kpeSeconds / goldSeconds : 0;
}
BENCHMARK(BM_RankUpdateKpeOverGold)->Args({148, 15})->Args({200, 50})->UseRealTime();

#if AR_HAVE_EIGEN
void BM_RankUpdateEigen(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0)), K = static_cast<int>(state.range(1));
    Eigen::MatrixXf A = Eigen::MatrixXf::Random(n, n), U = Eigen::MatrixXf::Random(n, K);
    for (auto _ : state) {
        A.selfadjointView<Eigen::Upper>().rankUpdate(U, -1.0f);
        benchmark::DoNotOptimize(A.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RankUpdateEigen)->Args({148, 15})->Args({200, 50})->UseRealTime();
#endif

void BM_DotProduct(benchmark::State& state) {
    const int N = static_cast<int>(state.range(0));
    const int width = 160, height = 120;
    std::vector<uint8_t> image(static_cast<size_t>(width) * height);
    std::vector<int> positions(2 * N);
    std::vector<uint8_t> templates(64 * static_cast<size_t>(N));
    std::vector<uint32_t> outputs(160 * static_cast<size_t>(N));
    std::mt19937 rng(2);
    for (uint8_t& p : image)
        p = static_cast<uint8_t>(rng());
    for (uint8_t& t : templates)
        t = static_cast<uint8_t>(rng());
    for (int p = 0; p < N; ++p) {
        positions[2 * p] = 4 + static_cast<int>(rng() % (width - 18));
        positions[2 * p + 1] = 4 + static_cast<int>(rng() % (height - 17));
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(dotProduct_8x8_11x12_Nu8(image.data(), width, height, positions.data(),
                                                          templates.data(), outputs.data(), N));
    state.SetItemsProcessed(state.iterations() * N);
}
BENCHMARK(BM_DotProduct)->Arg(400)->UseRealTime();

} // namespace
