// Matching and retrieval of the relocaliser beside OpenCV on the same data:
//  - 1000 x 1000 brute-force matching with the 0.8 ratio test, 36-byte and
//    128-float descriptors: BruteForceMatcher, BruteForceMatcherMT (on the
//    shared pool's 4 workers), cv::BFMatcher::knnMatch (k 2, squared L2,
//    OpenCV on one and on its default threads) with the same ratio test;
//  - one retrieval of 1000 query descriptors in a vocabulary of 10^4 leaves
//    (SimpleRetriever) beside cv::flann::Index (k-means tree, k 2 search).
// Run with --benchmark_counters_tabular=true.
#include "NewRelocator/BruteForceMatcher.h"
#include "NewRelocator/HKMeans.h"
#include "NewRelocator/Map.h"
#include "NewRelocator/Observation.h"
#include "NewRelocator/SimpleRetriever.h"

#include "AR/Common/Logger.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#ifdef AR_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#endif

namespace {

using namespace NewRelocator;

// Measures descriptor matching and vocabulary retrieval on random data from fixed seeds. Lists
// makes the matching input and is a template, so one benchmark body serves byte and float
// descriptors and each matcher sees equal lists. The OpenCV side turns the same observations into
// float matrices with rows() before timing starts, and applies the ratio rule itself so that the
// match counters can be compared. Retrieval builds a map and a vocabulary for the search
// benchmarks, each of which keeps its own static instance.
constexpr size_t N = 1000;

// Train descriptors at random; queries are train descriptors with noise, so
// most have a clear nearest one.
template <typename DESC>
struct Lists {
    // Owns the observations that query and train point to. Growing this vector moves the
    // unique_ptrs but not the observations, so the plain pointers stay valid.
    std::vector<ObservationUPtr> owned;
    std::vector<ObservationPtr> query, train;

    explicit Lists(uint32_t seed = 3) {
        std::mt19937 rng(seed);
        std::vector<DESC> base(N);
        // The default-made DESC::Format argument only selects the overload of value(): bytes over
        // the full range, or floats from -1 to 1.
        for (DESC& d : base)
            for (int i = 0; i < DESC::Size; ++i)
                d.data[i] = value(rng, typename DESC::Format());
        // The first N rounds store the base descriptors unchanged as train entries, the next N
        // store noisy copies as queries. Because of k % N, query i comes from train entry i.
        for (size_t k = 0; k < 2 * N; ++k) {
            auto d = std::make_unique<DESC>(base[k % N]);
            if (k >= N)
                for (int i = 0; i < DESC::Size; ++i)
                    d->data[i] = noisy(rng, d->data[i]);
            owned.push_back(std::make_unique<Observation>(UUID(std::make_pair(uint64_t(k + 1), uint64_t(1)))));
            owned.back()->setDescriptor(IDescriptorUPtr(std::move(d)));
            (k < N ? train : query).push_back(owned.back().get());
        }
    }
    static unsigned char value(std::mt19937& r, unsigned char) { return static_cast<unsigned char>(r() & 0xFF); }
    static float value(std::mt19937& r, float) { return std::uniform_real_distribution<float>(-1.0f, 1.0f)(r); }
    static unsigned char noisy(std::mt19937& r, unsigned char v) {
        // The noise is between -10 and 10. The sum is formed as int and clamped before the cast,
        // so 250 + 9 becomes 255 instead of wrapping round to 3.
        return static_cast<unsigned char>(std::min(255, std::max(0, int(v) + int(r() % 21) - 10)));
    }
    static float noisy(std::mt19937& r, float v) { return v + std::uniform_real_distribution<float>(-0.05f, 0.05f)(r); }
};

template <typename DESC, typename MATCHER>
void BM_Match(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    // Built before the loop and thus not timed. The default seed gives both matchers identical
    // lists, so their match counters can be set side by side.
    const Lists<DESC> lists;
    MATCHER matcher(0.8f);
    size_t matches = 0;
    for (auto _ : state) {
        const auto m = matcher.match(lists.query, lists.train);
        matches = m.size();
        // Keeps the compiler from treating the result as unused and dropping work.
        benchmark::DoNotOptimize(matches);
    }
    state.counters["matches"] = double(matches);
}
BENCHMARK_TEMPLATE(BM_Match, QSD4Descriptor, BruteForceMatcher)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Match, QSD4Descriptor, BruteForceMatcherMT)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Match, DLNETDescriptor, BruteForceMatcher)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Match, DLNETDescriptor, BruteForceMatcherMT)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
// The same lists as float rows (OpenCV's squared L2 takes floats).
template <typename DESC>
cv::Mat rows(const std::vector<ObservationPtr>& list) {
    // Row r belongs to list[r], so match indices are list indices. All descriptors must be of type
    // DESC, as the cast below is not checked.
    cv::Mat m(int(list.size()), DESC::Size, CV_32F);
    for (size_t r = 0; r < list.size(); ++r) {
        const auto& d = static_cast<const DESC&>(*list[r]->getDescriptor());
        for (int i = 0; i < DESC::Size; ++i)
            m.at<float>(int(r), i) = float(d.data[i]);
    }
    return m;
}

template <typename DESC>
void BM_OpenCVKnnMatch(benchmark::State& state) {
    const Lists<DESC> lists;
    const cv::Mat q = rows<DESC>(lists.query), t = rows<DESC>(lists.train);
    // OpenCV's thread count is global to the process. It is saved here and put back after the loop
    // so that later benchmarks are not affected.
    const int threads = cv::getNumThreads();
    cv::setNumThreads(int(state.range(0)));
    cv::BFMatcher matcher(cv::NORM_L2SQR);
    size_t matches = 0;
    for (auto _ : state) {
        std::vector<std::vector<cv::DMatch>> knn;
        matcher.knnMatch(q, t, knn, 2);
        matches = 0;
        // A match counts if it has a single neighbour or passes the ratio test on squared
        // distances: 70 against 100 passes because 80 >= 70, while 90 against 100 does not.
        for (const auto& k : knn)
            matches += k.size() == 1 || (k.size() == 2 && 0.8f * k[1].distance >= k[0].distance) ? 1 : 0;
        benchmark::DoNotOptimize(matches);
    }
    cv::setNumThreads(threads);
    state.counters["matches"] = double(matches);
}
// 1: one thread; 0 gives OpenCV's default.
BENCHMARK_TEMPLATE(BM_OpenCVKnnMatch, QSD4Descriptor)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_OpenCVKnnMatch, DLNETDescriptor)->Arg(1)->Arg(-1)->Unit(benchmark::kMillisecond);
#endif

// A 10-way, 4-level vocabulary (10^4 leaves) built on 20 keyframes of
// 1000 observations each, then filled with them.
struct Retrieval {
    Map map{UUID(std::make_pair(uint64_t(1), uint64_t(9)))};
    // stored holds plain pointers to observations made through map, keyframe after keyframe: entry
    // kf * N + i is observation i of keyframe kf.
    std::vector<ObservationPtr> stored, query;
    std::unique_ptr<HKmeansQSD4> vocabulary;

    Retrieval() {
        std::mt19937 rng(11);
        for (uint64_t kf = 0; kf < 20; ++kf) {
            const KeyframeUPtr& keyframe = map.createAddKeyframe(UUID(std::make_pair(kf + 1, uint64_t(2))));
            for (uint64_t i = 0; i < N; ++i) {
                // Gives the ids 1 to 20000 without repeats; the feature and its observation share
                // one id.
                const UUID id(std::make_pair(kf * N + i + 1, uint64_t(3)));
                auto d = std::make_unique<QSD4Descriptor>();
                for (int e = 0; e < QSD4Descriptor::Size; ++e)
                    d->data[e] = static_cast<unsigned char>(rng() & 0xFF);
                const FeatureUPtr& f = map.createAddFeature(id);
                const ObservationUPtr& o = map.createAddObservation(id);
                o->setDescriptor(IDescriptorUPtr(std::move(d)));
                keyframe->addObservation(o);
                f->addObservation(o);
                stored.push_back(o.get());
            }
        }
        NewRelocatorParams params;
        params.hkmeans.initMethod = 3;
        params.hkmeans.maxLevel = 4;
        vocabulary = std::make_unique<HKmeansQSD4>(params);
        // The tree has to be built before the insertions below can fill it. With 20000 descriptors
        // and 10^4 leaves, a leaf gets two on average.
        vocabulary->build(stored, 10);
        for (const ObservationPtr o : stored)
            vocabulary->insert(*o, 0.001f);
        // Takes every seventh stored observation, up to index 6993, so the queries are exact
        // stored descriptors and come from the first seven keyframes.
        for (size_t k = 0; k < N; ++k)
            query.push_back(stored[k * 7]);
    }
};

void BM_Retrieve(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    // Static because the setup is costly and the library may call this function several times to
    // settle the iteration count.
    static const Retrieval r;
    SimpleRetriever retriever(true, 0.5f, 5);
    std::vector<TentativeCorrs> tentative;
    for (auto _ : state) {
        const auto ranking = retriever.retrieve(*r.vocabulary, r.query, &tentative);
        benchmark::DoNotOptimize(ranking.data());
    }
}
BENCHMARK(BM_Retrieve)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_OpenCVFlannKMeansSearch(benchmark::State& state) {
    static const Retrieval r;
    // Both matrices are filled before timing, and the rows keep the order of the pointer lists.
    const cv::Mat stored = rows<QSD4Descriptor>(r.stored), query = rows<QSD4Descriptor>(r.query);
    // Branching 10 with 11 k-means iterations. Building the index is outside the timed loop; only
    // searches are measured.
    cv::flann::Index index(stored, cv::flann::KMeansIndexParams(10, 11, cvflann::FLANN_CENTERS_RANDOM, 0.2f));
    cv::Mat indices, distances;
    for (auto _ : state) {
        // One call answers all 1000 queries. The 32 checks bound how much of the tree is visited,
        // so the neighbours are approximate.
        index.knnSearch(query, indices, distances, 2, cv::flann::SearchParams(32));
        benchmark::DoNotOptimize(indices.data);
    }
}
BENCHMARK(BM_OpenCVFlannKMeansSearch)->Unit(benchmark::kMillisecond);
#endif

} // namespace
