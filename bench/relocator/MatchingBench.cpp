// Vocabulary-tree search and matching of query features (corners of block
// textures seen again with noise and a shift) against databases of corners:
//  - findRatioFast over about 200k identifiers beside brute force and
//    cv::flann::Index k-means (branching 8, as many checks as our search
//    examines candidates): "recall" is the share of matchable queries (true
//    nearest neighbour within the match threshold) whose nearest neighbour the
//    method returns (ours: among its candidates);
//  - search plus match over about 20k features beside cv::BFMatcher (L2) and
//    cv::FlannBasedMatcher: queries/s and recall@1;
//  - 1000 camera features against a 100-keyframe target, scalar and vector
//    path, beside BFMatcher knnMatch (k = 6): ms per frame and matches.
#include "RelocatorBenchData.h"

#include "nubo_test.h"

#include <benchmark/benchmark.h>

#include <algorithm>

#ifdef AR_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#endif

namespace {

using RelocatorBench::Database;
using Relocator::FeatureCorrespondenceVector;
using Tree = Relocator::UnivKMeansTree;

// Compared with the distances stored in the database and those in the match results. The limit is
// inclusive here: a query whose nearest neighbour lies at exactly 0.1 is matchable.
constexpr float MATCH_THRESHOLD = 0.1f;

// Built on first use and shared from then on. The benchmarks call the accessor before their timed
// loop, so construction does not enter the figures.
const Database& large() {
    static const Database d(100, 745, 3, 400);
    return d;
}
// Differs from large() only in the first argument, 10 instead of 100.
const Database& medium() {
    static const Database d(10, 745, 3, 400);
    return d;
}
const Database& target100() {
    static const Database d(100, 400, 3, 400);
    return d;
}

// Fills two parallel vectors: blocks[b] points to counts[b] identifiers. Both are cleared first so
// that candidates of the previous query do not remain; clearing keeps their capacity, which spares
// repeated queries most allocations.
void search(const Tree& tree, const Relocator::FeatureCam& q, Tree::BlockVector& blocks, Tree::CountVector& counts) {
    blocks.clear();
    counts.clear();
    tree.findRatioFast(tree.root(), q, blocks, counts, Relocator::cameraSearchParams());
}

// Compares addresses, not descriptors, so set must be the one whose tree produced the blocks, and
// wanted must point to that set's own feature.
bool contains(const Relocator::FeatureSet& set, const Tree::BlockVector& blocks, const Tree::CountVector& counts,
              const Relocator::FeatureDB* wanted) {
    for (size_t b = 0; b < blocks.size(); ++b)
        for (uint32_t i = 0; i < counts[b]; ++i)
            if (set.getFeature(blocks[b][i]) == wanted)
                return true;
    return false;
}

// The denominator of the recall figures. Queries without a neighbour within the threshold are left
// out, since no method could match them.
size_t matchable(const Database& d) {
    return size_t(std::count_if(d.nearestDistance.begin(), d.nearestDistance.end(),
                                [](float x) { return x <= MATCH_THRESHOLD; }));
}

// Mean over the queries of the candidates that a search returns. Two queries with block counts 30
// + 50 and 40 give 120 / 2 = 60. The attribute is needed because the only caller is compiled with
// OpenCV alone.
[[maybe_unused]] double meanCandidates(const Database& d) {
    Tree::BlockVector blocks;
    Tree::CountVector counts;
    double total = 0;
    for (const Relocator::FeatureCam& q : d.queries) {
        search(d.set->getTree(), q, blocks, counts);
        for (uint32_t c : counts)
            total += c;
    }
    return total / double(std::max<size_t>(d.queries.size(), 1));
}

void BM_FindRatioFast_200k(benchmark::State& state) {
    const Database& d = large();
    const Tree& tree = d.set->getTree();
    Tree::BlockVector blocks;
    Tree::CountVector counts;
    for (auto _ : state)
        for (const Relocator::FeatureCam& q : d.queries) {
            search(tree, q, blocks, counts);
            benchmark::DoNotOptimize(blocks.data());
        }
    // Recall and candidate count come from a second pass outside the timed loop, so the
    // bookkeeping does not distort the search time.
    size_t found = 0, candidates = 0;
    for (size_t i = 0; i < d.queries.size(); ++i) {
        search(tree, d.queries[i], blocks, counts);
        for (uint32_t c : counts)
            candidates += c;
        // The true neighbour only has to be among the candidates, at any place in them. This
        // measures the tree search alone, not the choice a matcher makes afterwards.
        if (d.nearestDistance[i] <= MATCH_THRESHOLD && contains(*d.set, blocks, counts, d.nearest[i]))
            ++found;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.queries.size()));
    state.counters["database"] = double(d.features.size());
    state.counters["candidates"] = double(candidates) / double(d.queries.size());
    // With 100 matchable queries and 90 found this is 0.9. The lower bound of 1 avoids a division
    // by zero when none is matchable.
    state.counters["recall"] = double(found) / double(std::max<size_t>(matchable(d), 1));
    state.counters["matchable"] = double(matchable(d));
}
BENCHMARK(BM_FindRatioFast_200k)->Unit(benchmark::kMillisecond);

void BM_BruteForce_200k(benchmark::State& state) {
    const Database& d = large();
    // A slice of the queries: the scan is slow.
    const size_t n = std::min<size_t>(d.queries.size(), 100);
    for (auto _ : state)
        for (size_t i = 0; i < n; ++i) {
            const Relocator::FeatureCam& q = d.queries[i];
            // A start value far above the distances in use, so the first feature replaces it.
            float best = 1e9f;
            for (const Relocator::FeatureDB* f : d.features)
                best = std::min(best, RelocatorBench::distance(q.descriptor, q.invNorm, f->descriptor, f->invNorm));
            benchmark::DoNotOptimize(best);
        }
    // Counts the n queries really scanned, so the rate per query stays comparable with the
    // benchmarks that run them all.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
    // Set, not measured: a scan of the whole database finds the nearest neighbour by definition.
    state.counters["recall"] = 1.0;
}
BENCHMARK(BM_BruteForce_200k)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_OpenCV_FlannKMeans_200k(benchmark::State& state) {
    const Database& d = large();
    // The matrix wraps this vector's memory without copying, and the index works on the matrix.
    // All three are static and declared in this order so that the data outlives its users and the
    // index is built once, even when the library calls the function repeatedly.
    static std::vector<float> rows = d.databaseRows();
    static const cv::Mat data(int(d.features.size()), 36, CV_32F, rows.data());
    static cv::flann::Index index(data, cv::flann::KMeansIndexParams(8, 11, cvflann::FLANN_CENTERS_RANDOM, 0.2f));
    std::vector<float> queryRows = d.queryRows();
    const cv::Mat queries(int(d.queries.size()), 36, CV_32F, queryRows.data());
    // Rounds to the nearest integer: 59.6 becomes 60. At least one check is requested even if the
    // tree returned no candidates.
    const int checks = std::max(1, int(meanCandidates(d) + 0.5));
    cv::Mat indices, dists;
    for (auto _ : state) {
        index.knnSearch(queries, indices, dists, 1, cv::flann::SearchParams(checks));
        benchmark::DoNotOptimize(indices.data);
    }
    size_t found = 0;
    // Row i of indices belongs to query i and holds a database row. The comparison relies on
    // databaseRows() and rowOf() using the same row order.
    for (size_t i = 0; i < d.queries.size(); ++i)
        if (d.nearestDistance[i] <= MATCH_THRESHOLD && indices.at<int>(int(i), 0) == d.rowOf(d.nearest[i]))
            ++found;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.queries.size()));
    state.counters["checks"] = double(checks);
    state.counters["recall"] = double(found) / double(std::max<size_t>(matchable(d), 1));
}
BENCHMARK(BM_OpenCV_FlannKMeans_200k)->Unit(benchmark::kMillisecond);
#endif

// Search and match of every query: the best match per query (recall@1 against the true nearest neighbour).
size_t searchAndMatch(const Database& d, size_t count, std::vector<const Relocator::FeatureDB*>* best) {
    const Tree& tree = d.set->getTree();
    Tree::BlockVector blocks;
    Tree::CountVector counts;
    FeatureCorrespondenceVector scratch, results, second;
    size_t matches = 0;
    for (size_t i = 0; i < count; ++i) {
        search(tree, d.queries[i], blocks, counts);
        results.clear();
        // results is cleared before each call, so its size afterwards is this query's share of the
        // total.
        d.set->match(&d.queries[i], blocks, counts, MATCH_THRESHOLD, scratch, results, &second);
        matches += results.size();
        // The timed callers pass null and skip this selection. Otherwise one entry is appended per
        // query, null when nothing matched, so that best[i] still belongs to query i. On equal
        // distances the earlier result stays.
        if (best) {
            const Relocator::FeatureDB* b = nullptr;
            float bd = 1e9f;
            for (const auto& r : results)
                if (r.meta().distance < bd) {
                    bd = r.meta().distance;
                    b = r.obj();
                }
            best->push_back(b);
        }
    }
    return matches;
}

// answer[i] is the database row chosen for query i, or -1 for none, which equals no valid row. A
// correct answer counts only if the query is matchable, so the numerator cannot exceed the
// denominator.
double recallAt1(const Database& d, const std::vector<int>& answer) {
    size_t found = 0;
    for (size_t i = 0; i < answer.size(); ++i)
        if (d.nearestDistance[i] <= MATCH_THRESHOLD && answer[i] == d.rowOf(d.nearest[i]))
            ++found;
    return double(found) / double(std::max<size_t>(matchable(d), 1));
}

void BM_TreeSearchAndMatch_20k(benchmark::State& state) {
    const Database& d = medium();
    size_t matches = 0;
    // matches is overwritten, not summed, so the counter shows one pass over the queries whatever
    // the number of iterations.
    for (auto _ : state)
        matches = searchAndMatch(d, d.queries.size(), nullptr);
    std::vector<const Relocator::FeatureDB*> best;
    searchAndMatch(d, d.queries.size(), &best);
    std::vector<int> rows;
    for (const auto* b : best)
        rows.push_back(b ? d.rowOf(b) : -1);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.queries.size()));
    state.counters["database"] = double(d.features.size());
    state.counters["queries"] = double(d.queries.size());
    state.counters["matches"] = double(matches);
    state.counters["recall_at_1"] = recallAt1(d, rows);
}
BENCHMARK(BM_TreeSearchAndMatch_20k)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
// Shared by both OpenCV matchers, which offer the same add, train and match calls.
template <class MATCHER>
void matcherBench(benchmark::State& state, MATCHER& matcher) {
    const Database& d = medium();
    std::vector<float> dbRows = d.databaseRows(), queryRows = d.queryRows();
    const cv::Mat db(int(d.features.size()), 36, CV_32F, dbRows.data());
    const cv::Mat queries(int(d.queries.size()), 36, CV_32F, queryRows.data());
    // One matrix is added, so trainIdx is directly a database row. Training happens before the
    // loop and keeps index construction out of the search time.
    matcher.add(std::vector<cv::Mat>{db});
    matcher.train();
    std::vector<cv::DMatch> matches;
    for (auto _ : state) {
        matches.clear();
        matcher.match(queries, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    // Filled with -1 because a matcher may return no match for a query; queryIdx puts the others
    // in their place.
    std::vector<int> rows(d.queries.size(), -1);
    for (const cv::DMatch& m : matches)
        rows[size_t(m.queryIdx)] = m.trainIdx;
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(d.queries.size()));
    state.counters["recall_at_1"] = recallAt1(d, rows);
}

void BM_OpenCV_BFMatcher_20k(benchmark::State& state) {
    cv::BFMatcher matcher(cv::NORM_L2);
    matcherBench(state, matcher);
}
BENCHMARK(BM_OpenCV_BFMatcher_20k)->Unit(benchmark::kMillisecond);

void BM_OpenCV_FlannBasedMatcher_20k(benchmark::State& state) {
    // Default parameters, an approximate search that can miss the true nearest neighbour.
    cv::FlannBasedMatcher matcher;
    matcherBench(state, matcher);
}
BENCHMARK(BM_OpenCV_FlannBasedMatcher_20k)->Unit(benchmark::kMillisecond);
#endif

// 1000 camera features against the 100-keyframe target; range(0): 0 scalar, 1 vector path.
void BM_Match1000Against100Keyframes(benchmark::State& state) {
    const Database& d = target100();
    const size_t n = std::min<size_t>(d.queries.size(), 1000);
    // A global switch: 2 units select the vector path, 0 the scalar one. It is set back to 0 after
    // the loop so that later benchmarks do not inherit it.
    nubo_test_set_kpe_units(state.range(0) ? 2u : 0u);
    size_t matches = 0;
    for (auto _ : state)
        matches = searchAndMatch(d, n, nullptr);
    nubo_test_set_kpe_units(0);
    state.counters["database"] = double(d.features.size());
    state.counters["queries"] = double(n);
    state.counters["matches"] = double(matches);
}
BENCHMARK(BM_Match1000Against100Keyframes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_OpenCV_BFMatcherKnn6_100Keyframes(benchmark::State& state) {
    const Database& d = target100();
    const size_t n = std::min<size_t>(d.queries.size(), 1000);
    std::vector<float> dbRows = d.databaseRows(), queryRows = d.queryRows();
    const cv::Mat db(int(d.features.size()), 36, CV_32F, dbRows.data());
    // Wraps only the first n rows of queryRows, although the vector holds all queries.
    const cv::Mat queries(int(n), 36, CV_32F, queryRows.data());
    cv::BFMatcher matcher(cv::NORM_L2);
    std::vector<std::vector<cv::DMatch>> matches;
    for (auto _ : state) {
        matches.clear();
        matcher.knnMatch(queries, db, matches, 6);
        benchmark::DoNotOptimize(matches.data());
    }
    // Those within the relocaliser's threshold (L2 of unit vectors: squared distance = d).
    size_t within = 0;
    // OpenCV's distance is not squared, so it is squared before the test: 0.30 gives 0.09 and
    // counts, 0.32 gives 0.1024 and does not. A query adds at most 6.
    for (const auto& row : matches)
        for (const cv::DMatch& m : row)
            within += m.distance * m.distance <= MATCH_THRESHOLD ? 1 : 0;
    state.counters["queries"] = double(n);
    state.counters["matches"] = double(within);
}
BENCHMARK(BM_OpenCV_BFMatcherKnn6_100Keyframes)->Unit(benchmark::kMillisecond);
#endif

} // namespace
