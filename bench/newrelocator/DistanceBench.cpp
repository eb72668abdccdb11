// ns per descriptor distance over 10^6 pairs drawn from a pool of 4096
// descriptors (36- and 64-byte and 128-float SSD, FREAK Hamming): through the
// virtual getDistance, through the typed distance, and with cv::norm and Eigen
// on the same bytes. Run with --benchmark_counters_tabular=true.
#include "NewRelocator/Descriptor.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef AR_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif
#ifdef AR_BENCH_EIGEN
#include <Eigen/Core>
#endif

namespace {

using namespace NewRelocator;

// The power of two matters to partner(): an odd multiplier then permutes the indices modulo POOL,
// so a different size needs that function rechecked.
constexpr size_t POOL = 4096;
constexpr size_t PAIRS = 1000000;

// One pool exists per descriptor type, built on the first call and then shared. The benchmarks
// call this before their timed loop, so filling it is not measured. The fixed seed gives each way
// of computing the distance the same data.
template <typename DESC>
const std::vector<DESC>& pool() {
    static const std::vector<DESC> descs = [] {
        std::vector<DESC> v(POOL);
        std::mt19937 engine(7);
        for (DESC& d : v)
            for (int i = 0; i < DESC::Size; ++i) {
                // Floats fall in [-1, 1), 8-byte words join two 32-bit draws so that all 64 bits
                // vary, and other formats keep the low 8 bits of one draw.
                if constexpr (std::is_floating_point<typename DESC::Format>::value)
                    d.data[i] = std::uniform_real_distribution<float>(-1.0f, 1.0f)(engine);
                else if constexpr (sizeof(typename DESC::Format) == 8)
                    d.data[i] = (uint64_t(engine()) << 32) | engine();
                else
                    d.data[i] = static_cast<typename DESC::Format>(engine() & 0xFF);
            }
        return v;
    }();
    return descs;
}

// Scatters the second index so the pairs do not walk memory in step: i = 0, 1, 2 gives 1, 2482,
// 867. Modulo 4096 the multiplier is 2481, so i and its partner never coincide, and the sequence
// of pairs repeats every 4096 steps.
inline size_t partner(size_t i) { return (i * 2654435761u + 1) % POOL; }

template <typename F>
void runPairs(benchmark::State& state, F&& distance) {
    for (auto _ : state) {
        float sum = 0.0f;
        for (size_t i = 0; i < PAIRS; ++i)
            sum += distance(i % POOL, partner(i));
        // Without a use of the sum, the compiler could drop the whole inner loop.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(PAIRS));
    // kIsRate divides the count by the elapsed time and kInvert flips the result into seconds per
    // distance. For example, 10 iterations in 0.05 s are 2e8 distances per second, hence 5e-9,
    // printed as 5n.
    state.counters["ns_per_distance"] =
        benchmark::Counter(double(state.iterations()) * double(PAIRS), benchmark::Counter::kIsRate |
                                                                            benchmark::Counter::kInvert);
}

template <typename DESC>
void BM_Virtual(benchmark::State& state) {
    const std::vector<DESC>& p = pool<DESC>();
    // Both operands go through IDescriptor references, so the cost of the base interface is part
    // of the measurement.
    runPairs(state, [&](size_t a, size_t b) {
        return static_cast<const IDescriptor&>(p[a]).getDistance(static_cast<const IDescriptor&>(p[b]));
    });
}

template <typename DESC>
void BM_Typed(benchmark::State& state) {
    const std::vector<DESC>& p = pool<DESC>();
    runPairs(state, [&](size_t a, size_t b) { return p[a].distance(p[b]); });
}

#ifdef AR_BENCH_OPENCV
template <typename DESC>
void BM_OpenCV(benchmark::State& state) {
    const std::vector<DESC>& p = pool<DESC>();
    constexpr bool bytes = sizeof(typename DESC::Format) == 1;
    constexpr bool hamming = DESC::Type == DescriptorType::FREAK;
    const int type = std::is_floating_point<typename DESC::Format>::value ? CV_32F : CV_8U;
    // Formats other than floating point are viewed as raw bytes, so a 64-bit word spans 8 columns,
    // while 128 floats stay 128 columns. NORM_HAMMING needs the CV_8U view.
    const int cols = int(sizeof(typename DESC::Format) * DESC::Size / (type == CV_32F ? 4 : 1));
    std::vector<cv::Mat> rows;
    rows.reserve(POOL);
    // These Mat headers point into the pool without copying, which works because the pool is
    // static and outlives them. The const_cast only satisfies the constructor; norm just reads.
    for (const DESC& d : p)
        rows.emplace_back(1, cols, type, const_cast<void*>(static_cast<const void*>(d.data.data())));
    // Scales each element's squared difference to at most 1: 255 * 255 = 65025 for bytes, and 2 *
    // 2 = 4 for floats in [-1, 1).
    const double scale = bytes ? 1.0 / 65025.0 : 0.25;
    runPairs(state, [&](size_t a, size_t b) {
        if (hamming)
            return float(cv::norm(rows[a], rows[b], cv::NORM_HAMMING) / 512.0);
        return float(cv::norm(rows[a], rows[b], cv::NORM_L2SQR) * scale);
    });
}
#endif

#ifdef AR_BENCH_EIGEN
template <typename DESC>
void BM_Eigen(benchmark::State& state) {
    const std::vector<DESC>& p = pool<DESC>();
    using Row = Eigen::Matrix<typename DESC::Format, DESC::Size, 1>;
    constexpr bool bytes = sizeof(typename DESC::Format) == 1;
    runPairs(state, [&](size_t a, size_t b) {
        const Eigen::Map<const Row> x(p[a].data.data()), y(p[b].data.data());
        // Bytes are widened to float before subtracting, since in unsigned 8-bit arithmetic 3 - 5
        // would wrap to 254.
        if constexpr (bytes)
            return (x.template cast<float>() - y.template cast<float>()).squaredNorm() * (1.0f / 65025.0f);
        else
            return (x - y).squaredNorm() * 0.25f;
    });
}
#endif

// The last registration has no semicolon, so the place of use supplies it.
#define AR_DISTANCE_BENCH(DESC)                                                                                   \
    BENCHMARK_TEMPLATE(BM_Virtual, DESC)->Unit(benchmark::kMillisecond);                                           \
    BENCHMARK_TEMPLATE(BM_Typed, DESC)->Unit(benchmark::kMillisecond)

AR_DISTANCE_BENCH(QSD4Descriptor);
AR_DISTANCE_BENCH(PATCHDescriptor);
AR_DISTANCE_BENCH(DLNETDescriptor);
AR_DISTANCE_BENCH(FREAKDescriptor);
#ifdef AR_BENCH_OPENCV
BENCHMARK_TEMPLATE(BM_OpenCV, QSD4Descriptor)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OpenCV, PATCHDescriptor)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OpenCV, DLNETDescriptor)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OpenCV, FREAKDescriptor)->Unit(benchmark::kMillisecond);
#endif
#ifdef AR_BENCH_EIGEN
// FREAKDescriptor is absent here because BM_Eigen only sums squared differences and has no
// bit-count path.
BENCHMARK_TEMPLATE(BM_Eigen, QSD4Descriptor)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Eigen, PATCHDescriptor)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Eigen, DLNETDescriptor)->Unit(benchmark::kMillisecond);
#endif

} // namespace
