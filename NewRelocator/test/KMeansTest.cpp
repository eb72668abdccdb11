/*
 * Checks Lloyd's k-means clustering of 36-byte descriptors, on small sets with known answers and
 * against a plain serial version of the algorithm. Items turns byte arrays into observations,
 * run() clusters them into a Result, and reference() computes a Result straight from the arrays.
 * The two can be compared exactly because each starts from a default-seeded std::mt19937 and has
 * to draw its seeds in the same order. A change to the seeding, tie or truncation rules on one
 * side therefore has to be made on the other as well.
 */
#include "NewRelocator/KMeans.h"

#include "LogCapture.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

namespace {

using namespace NewRelocator;
using AR::Common::Testing::LogCapture;
using KMeans = LloydsKMeans<QSD4Descriptor, float>;

using Values = std::array<unsigned char, 36>;

// Observations whose 36-byte descriptors hold the given elements.
struct Items {
    // Owns the observations. list holds plain pointers into it, so an Items object must outlive
    // every use of its list.
    std::vector<ObservationUPtr> owned;
    std::vector<ObservationPtr> list;
    KMeans::IndexVector all;

    explicit Items(const std::vector<Values>& values) {
        for (const Values& v : values) {
            auto d = std::make_unique<QSD4Descriptor>();
            for (int i = 0; i < 36; ++i)
                d->data[i] = v[size_t(i)];
            owned.push_back(std::make_unique<Observation>(IDGenerator::gen<Observation>()));
            owned.back()->setDescriptor(IDescriptorUPtr(std::move(d)));
            // Taken before the item is added, so the indices run from 0 to n - 1.
            all.push_back(uint32_t(list.size()));
            list.push_back(owned.back().get());
        }
    }
};

// Two such descriptors whose values differ by d are 36 d² / 65025 apart: for 0 and 10 that is 3600
// / 65025, about 0.055.
Values uniform(unsigned char v) {
    Values out;
    out.fill(v);
    return out;
}

std::vector<Values> uniformItems(std::initializer_list<int> values) {
    std::vector<Values> out;
    for (const int v : values)
        out.push_back(uniform(static_cast<unsigned char>(v)));
    return out;
}

// centers and clusters run in parallel: clusters[c] lists the indices of the items assigned to
// centers[c].
struct Result {
    bool ok = false;
    KMeans::DescriptorVector centers;
    std::vector<KMeans::IndexVector> clusters;
};

// The engine is created anew on each call, so equal arguments repeat the same draws.
Result run(const Items& items, unsigned k, unsigned attempts = 10, unsigned iterations = 100) {
    Result r;
    std::mt19937 engine;
    r.ok = KMeans::cluster(attempts, iterations, items.list, items.all, k, r.centers, r.clusters, false, engine);
    return r;
}

// A second, serial implementation of the clustering on plain arrays, drawing
// the seeds from the same engine the same way.
Result reference(const std::vector<Values>& values, unsigned k, unsigned attempts, unsigned iterations) {
    const size_t n = values.size();
    // Squared distance, scaled only after the integer sum. The sum is at most 36 * 65025 =
    // 2340900, which fits an int and is exact in a float.
    auto dist = [](const Values& a, const Values& b) {
        int s = 0;
        for (size_t i = 0; i < 36; ++i)
            s += (int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
        return float(s) * (1.0f / 65025.0f);
    };
    std::mt19937 engine;
    // Both bounds are inclusive, so values must hold at least one item or n - 1 would wrap around.
    std::uniform_int_distribution<size_t> draw(0, n - 1);
    std::vector<Values> bestCenters;
    std::vector<uint32_t> bestLabels;
    float bestCost = 0;
    bool bestConverged = false;
    for (unsigned a = 0; a < attempts; ++a) {
        std::vector<size_t> seeds;
        for (unsigned i = 0; i < k; ++i) {
            // Each seed may be redrawn n * 10 times. With 3 items, the 31st rejected draw ends the
            // whole clustering, not just this attempt.
            size_t budget = n * 10;
            for (;;) {
                const size_t r = n == 1 ? 0 : draw(engine);
                // A draw is rejected if it repeats an index or lies within 1e-5 of an earlier
                // seed, so equal items cannot seed two clusters.
                bool ok = true;
                for (const size_t s : seeds)
                    ok = ok && s != r && dist(values[r], values[s]) > 1e-5f;
                if (ok) {
                    seeds.push_back(r);
                    break;
                }
                if (budget-- == 0)
                    return Result{};
            }
        }
        std::vector<Values> centers;
        for (const size_t s : seeds)
            centers.push_back(values[s]);
        std::vector<uint32_t> labels(n, 0);
        float cost = 0;
        bool converged = false;
        for (unsigned it = 0; it < iterations && !converged; ++it) {
            std::vector<double> sums(k * 36, 0.0);
            std::vector<uint32_t> counts(k, 0);
            // Starts over in each iteration, so the cost that counts is that of the last
            // assignment.
            cost = 0;
            for (size_t p = 0; p < n; ++p) {
                // Only a strictly smaller distance replaces the best so far, so ties stay with the
                // lower cluster.
                uint32_t best = 0;
                float bestD = dist(centers[0], values[p]);
                for (uint32_t c = 1; c < k; ++c)
                    if (dist(centers[c], values[p]) < bestD) {
                        best = c;
                        bestD = dist(centers[c], values[p]);
                    }
                labels[p] = best;
                ++counts[best];
                for (size_t i = 0; i < 36; ++i)
                    sums[best * 36 + i] += values[p][i];
                cost += std::sqrt(bestD);
            }
            converged = true;
            // Starts from the old centres, so a cluster that received no items keeps its place.
            std::vector<Values> next = centers;
            for (uint32_t c = 0; c < k; ++c) {
                if (counts[c] == 0)
                    continue;
                for (size_t i = 0; i < 36; ++i) {
                    // Sums of bytes are exact in float; the mean is sum * (1 / count).
                    const float mean = float(sums[c * 36 + i]) * (1.0f / float(counts[c]));
                    // The untruncated mean is compared with the stored byte. A mean of 2.333 is
                    // stored as 2 and still differs from it next time, so such a cluster never
                    // converges.
                    if (mean != float(centers[c][i]))
                        converged = false;
                    next[c][i] = static_cast<unsigned char>(mean);
                }
            }
            // When the iteration limit ends the loop, the centres move once more after the labels
            // were set, so the labels belong to the centres before that move.
            if (!converged)
                centers = next;
        }
        // A converged attempt beats an unconverged one whatever the cost. Between two of the same
        // kind the lower cost wins, and on equal cost the earlier attempt stays.
        if (a == 0 || (converged && !bestConverged) || (converged == bestConverged && cost < bestCost)) {
            bestCenters = centers;
            bestLabels = labels;
            bestCost = cost;
            bestConverged = converged;
        }
    }
    Result r;
    r.ok = true;
    for (const Values& c : bestCenters) {
        QSD4Descriptor d;
        for (int i = 0; i < 36; ++i)
            d.data[i] = c[size_t(i)];
        r.centers.push_back(d);
    }
    // One list per cluster, even if it stays empty. Items are added in rising order, so the lists
    // compare directly.
    r.clusters.assign(k, {});
    for (size_t p = 0; p < n; ++p)
        r.clusters[bestLabels[p]].push_back(uint32_t(p));
    return r;
}

void expectSame(const Result& a, const Result& b) {
    ASSERT_EQ(a.ok, b.ok);
    // Has to stop here on a mismatch, since the loop below indexes both vectors.
    ASSERT_EQ(a.centers.size(), b.centers.size());
    for (size_t c = 0; c < a.centers.size(); ++c)
        EXPECT_EQ(a.centers[c].distance(b.centers[c]), 0.0f) << c;
    EXPECT_EQ(a.clusters, b.clusters);
}

TEST(LloydsKMeans, OneItemIsItsOwnCluster) {
    const Items items(uniformItems({42}));
    const Result r = run(items, 1);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.clusters.size(), 1u);
    EXPECT_EQ(r.clusters[0], KMeans::IndexVector{0});
    EXPECT_EQ(r.centers[0].data[7], 42);
}

TEST(LloydsKMeans, TwoPairsFormTwoClusters) {
    const Items items(uniformItems({0, 0, 10, 10}));
    const Result r = run(items, 2);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.clusters.size(), 2u);
    // Which pair becomes cluster 0 depends on the draws, so members and centres are compared as
    // sets.
    std::set<KMeans::IndexVector> clusters(r.clusters.begin(), r.clusters.end());
    EXPECT_EQ(clusters, (std::set<KMeans::IndexVector>{{0, 1}, {2, 3}}));
    std::set<int> centres{r.centers[0].data[0], r.centers[1].data[0]};
    EXPECT_EQ(centres, (std::set<int>{0, 10}));
}

TEST(LloydsKMeans, TruncatedMeansNeverConvergeAndStillSucceed) {
    const Items items(uniformItems({1, 2, 4}));
    // The statistics are shared by all runs in the process, so only the increase is checked. The
    // entry may not exist yet, hence the count() before at().
    const uint32_t before = KMeans::timing().getStats().count("LloydsKMeans::cluster::iter")
                                ? KMeans::timing().getStats().at("LloydsKMeans::cluster::iter").count
                                : 0;
    const Result r = run(items, 1);
    ASSERT_TRUE(r.ok);
    // (1 + 2 + 4) / 3 = 2.333, and the centre keeps only the whole part.
    EXPECT_EQ(r.centers[0].data[0], 2) << "2.333 truncated";
    EXPECT_EQ(r.clusters[0], (KMeans::IndexVector{0, 1, 2}));
    EXPECT_EQ(KMeans::timing().getStats().at("LloydsKMeans::cluster::iter").count - before, 1000u)
        << "10 restarts of 100 iterations";
}

TEST(LloydsKMeans, TooFewDistinctItemsFail) {
    LogCapture log(AR::Common::Logger::VERBOSE);
    const Items items(uniformItems({5, 5, 5}));
    // After the first seed, every other item is at distance 0 from it, so no second seed is found.
    EXPECT_FALSE(run(items, 2).ok);
    EXPECT_TRUE(log.contains("Failed clustering 3 items into 2 clusters"));
    // Closer than 1e-5 counts as the same: one byte off is 1/65025 = 1.5e-5, not.
    const Items close(uniformItems({5, 6}));
    // Here all 36 bytes differ by one, which gives 36 / 65025, about 5.5e-4 and well above the
    // limit.
    EXPECT_TRUE(run(close, 2).ok);
    // More clusters than items can never be seeded; a configured count of
    // billions must fail the same way, without sizing anything to it.
    for (const unsigned k : {4u, 4000000000u}) {
        // Cleared for each count, so that a message from the previous one cannot satisfy the
        // check.
        log.clear();
        EXPECT_FALSE(run(items, k).ok) << k;
        EXPECT_TRUE(log.contains("Failed clustering 3 items into " + std::to_string(k) + " clusters")) << k;
    }
}

TEST(LloydsKMeans, BadInputIsRefused) {
    LogCapture log(AR::Common::Logger::DEBUG);
    const Items none(std::vector<Values>{});
    EXPECT_FALSE(run(none, 2).ok);
    EXPECT_TRUE(log.contains("cluster() # indices 0"));
    EXPECT_TRUE(log.contains("nIndices.size() > 0"));
    Items other(uniformItems({1, 2}));
    // One descriptor of another type is enough for refusal, even though the first item is fine.
    other.owned[1]->setDescriptor(IDescriptorUPtr(std::make_unique<PATCHDescriptor>()));
    EXPECT_FALSE(run(other, 1).ok);
    const Items some(uniformItems({1, 2}));
    // No restart leaves no assignment to hand out.
    log.clear();
    EXPECT_FALSE(run(some, 1, 0).ok);
    EXPECT_TRUE(log.contains("numAttempts > 0"));
    // Zero clusters is not an error: the call succeeds with nothing in it.
    const Result zero = run(some, 0);
    EXPECT_TRUE(zero.ok);
    EXPECT_TRUE(zero.centers.empty());
    EXPECT_TRUE(zero.clusters.empty());
}

TEST(LloydsKMeans, EqualDistancesGoToTheLowerCluster) {
    // Place 0 and 4 where the seeds will be drawn and 2, halfway, on the third item.
    std::mt19937 engine;
    // Repeats the draws that run() will make, with the same default engine and the range 0 to 2,
    // including the redraw of a repeated index.
    std::uniform_int_distribution<size_t> draw(0, 2);
    const size_t first = draw(engine);
    size_t second = draw(engine);
    while (second == first)
        second = draw(engine);
    // The three indices add up to 3, so this is the one not drawn.
    const size_t middle = 3 - first - second;
    std::vector<Values> values(3);
    values[first] = uniform(0);
    values[second] = uniform(4);
    values[middle] = uniform(2);
    const Items items(values);
    // One attempt and one iteration: the items are assigned to the seeds 0 and 4 themselves,
    // before any centre moves. The item with 2 is equally far from both.
    const Result r = run(items, 2, 1, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.clusters[0], (KMeans::IndexVector{uint32_t(std::min(first, middle)), uint32_t(std::max(first, middle))}));
    EXPECT_EQ(r.clusters[1], KMeans::IndexVector{uint32_t(second)});
    expectSame(r, reference(values, 2, 1, 1));
}

TEST(LloydsKMeans, OneOrFourWorkersGiveTheSerialResult) {
    std::mt19937 data(21);
    // The item count times 5 clusters exceeds MIN_PARALLEL_DISTANCES: the integer division loses
    // at most 4 distances, and the extra 40 items add 200.
    for (int trial = 0; trial < 4; ++trial) {
        // Enough items x clusters for the pool.
        std::vector<Values> values(KMeans::MIN_PARALLEL_DISTANCES / 5 + 40);
        // Each byte is 0, 60, 120 or 180.
        for (Values& v : values)
            for (unsigned char& e : v)
                e = static_cast<unsigned char>(data() % 4 * 60); // few levels: many ties
        const Items items(values);
        const Result expected = reference(values, 5, 3, 20);
        ASSERT_TRUE(expected.ok);
        for (const unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            // Must be set before run(), and the result may not depend on it: ties, sums and the
            // chosen attempt have to match the serial version exactly.
            dsp_sdk_test::setVisionPoolThreads(threads);
            expectSame(run(items, 5, 3, 20), expected);
        }
        // Set back to 0 so that the count of 4 does not carry over into other tests.
        dsp_sdk_test::setVisionPoolThreads(0);
    }
}

} // namespace
