/*
 * Runs k-means on small 2D point sets and checks which indices end up together, where the centres
 * lie and which requests are refused. The point type, its free functions and a pass-through
 * accessor supply the arithmetic that the clustering template is instantiated with. The tests
 * build points so that an index modulo 3 names the true group, pass them with an index list, and
 * then read the centres and member lists filled by the call. A freshly seeded engine makes the
 * random part repeatable.
 */
#include "AR/CV/LloydsKMeans.h"

#include "AR/Common/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct P2 {
    float x = 0, y = 0;
    P2() = default;
    P2(float a, float b) : x(a), y(b) {}
    P2 operator+(const P2& o) const { return P2(x + o.x, y + o.y); }
    P2 operator*(float s) const { return P2(x * s, y * s); }
};
// The clustering header is included before these functions are declared, so unqualified calls from
// its templates can reach them only through argument-dependent lookup. They therefore have to stay
// in the same namespace as P2.
void makeZero(P2& p) { p = P2(); }
float ssd(const P2& a, const P2& b) { return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y); }
float euclidean(const P2& a, const P2& b) { return std::sqrt(ssd(a, b)); }
bool operator==(const P2& a, const P2& b) { return a.x == b.x && a.y == b.y; }
// Needs a non-zero point: at the origin the scale is infinite, and multiplying 0 by it gives NaN.
void normalize(P2& p) { p = p * (1.0f / std::sqrt(p.x * p.x + p.y * p.y)); }
// Items and centres are both P2 here, so the accessor hands back a reference to the item itself,
// valid as long as the item is.
struct Get {
    const P2& operator()(const P2& p) const { return p; }
};
using KMeans = AR::CV::LloydsKMeans<P2, P2, Get>;

// Index i belongs to blob i % 3, giving 20 points per blob. The centres are at least 10 apart with
// a spread of 0.3, so the blobs do not overlap in practice and the remainder can serve as ground
// truth.
std::vector<P2> blobs(unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 0.3f);
    const P2 centres[3] = {P2(0, 0), P2(10, 0), P2(0, 10)};
    std::vector<P2> pts;
    for (int i = 0; i < 60; ++i) pts.push_back(centres[i % 3] + P2(n(rng), n(rng)));
    return pts;
}

// Lists the indices 0 to n-1. An n below the point count restricts clustering to the first n
// points, and 0 gives an empty selection.
AR::Common::Vector<unsigned> all(size_t n) {
    AR::Common::Vector<unsigned> v;
    for (size_t i = 0; i < n; ++i) v.push_back(unsigned(i));
    return v;
}

TEST(LloydsKMeans, FindsSeparatedClusters) {
    const std::vector<P2> pts = blobs(1);
    AR::Common::RandEngine32 engine(0);
    std::vector<P2> centres;
    std::vector<std::vector<unsigned>> members;
    ASSERT_TRUE(KMeans::cluster(2, 20, pts, all(pts.size()), 3, centres, members, false, engine));
    ASSERT_EQ(members.size(), 3u);
    for (const auto& m : members) {
        ASSERT_EQ(m.size(), 20u);
        for (size_t i = 1; i < m.size(); ++i) EXPECT_LT(m[i - 1], m[i]); // ascending
        // Together with the size of 20, a shared remainder means that the cluster is a whole blob.
        for (unsigned idx : m) EXPECT_EQ(idx % 3, m[0] % 3);              // one blob each
    }
    for (const P2& c : centres) {
        // The mean of 20 samples with deviation 0.3 deviates by about 0.3 / sqrt(20) = 0.07 per
        // axis, so 0.2 leaves roughly three deviations.
        const float d = std::min({euclidean(c, P2(0, 0)), euclidean(c, P2(10, 0)), euclidean(c, P2(0, 10))});
        EXPECT_LT(d, 0.2f);
    }
}

// Four clusters on three blobs have no natural partition, so the outcome depends on the random
// seeds and equal runs show that the engine alone drives them.
TEST(LloydsKMeans, SameSeedSameResultAndNormalisedCentres) {
    const std::vector<P2> pts = blobs(2);
    std::vector<std::vector<unsigned>> runs[2];
    for (auto& run : runs) {
        // Built inside the loop so that both runs start from the same state; a shared engine would
        // enter the second run already advanced.
        AR::Common::RandEngine32 engine(7);
        std::vector<P2> centres;
        ASSERT_TRUE(KMeans::cluster(2, 3, pts, all(pts.size()), 4, centres, run, false, engine));
    }
    EXPECT_EQ(runs[0], runs[1]);
    AR::Common::RandEngine32 engine(3);
    std::vector<P2> centres;
    std::vector<std::vector<unsigned>> members;
    ASSERT_TRUE(KMeans::cluster(1, 5, pts, all(pts.size()), 3, centres, members, true, engine));
    // A centre at the origin has no direction and cannot have length 1, so it is exempt.
    for (const P2& c : centres)
        if (!(c == P2())) {
            EXPECT_NEAR(std::sqrt(c.x * c.x + c.y * c.y), 1.0f, 1e-5f);
        }
}

TEST(LloydsKMeans, TooFewDistinctItemsFail) {
    // Three items, two of them at one place: no three seeds 1e-5 apart.
    const std::vector<P2> pts = {P2(0, 0), P2(0, 0.001f), P2(5, 5)};
    // The first two points are 0.001 apart, a squared distance of 1e-6. That is under 1e-5
    // although the plain distance is not, so the expected failure relies on the limit applying to
    // squared distances.
    AR::Common::RandEngine32 engine(0);
    std::vector<P2> centres;
    std::vector<std::vector<unsigned>> members;
    EXPECT_FALSE(KMeans::cluster(2, 5, pts, all(3), 3, centres, members, false, engine));
    // Two seeds exist, (5, 5) and one of the close pair, so the same data succeeds with k = 2.
    EXPECT_TRUE(KMeans::cluster(2, 5, pts, all(3), 2, centres, members, false, engine));
    EXPECT_FALSE(KMeans::cluster(2, 5, pts, all(3), 4, centres, members, false, engine));
}

// Independent of the iteration: the result is a fixed point of Lloyd's step.
// Every index lands in exactly one cluster, every centre is the mean of its
// members, and (converged) every item is nearest to its own centre.
TEST(LloydsKMeans, ResultIsAFixedPointOfLloydsStep) {
    for (unsigned seed = 0; seed < 5; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-5.0f, 5.0f);
        std::vector<P2> pts;
        for (int i = 0; i < 40; ++i) pts.push_back(P2(u(rng), u(rng)));
        AR::Common::RandEngine32 engine(seed);
        std::vector<P2> centres;
        std::vector<std::vector<unsigned>> members;
        ASSERT_TRUE(KMeans::cluster(2, 100, pts, all(pts.size()), 4, centres, members, false, engine));
        ASSERT_EQ(centres.size(), 4u);
        ASSERT_EQ(members.size(), 4u);
        // Counts how often an index appears across the clusters: 0 at the end means a dropped
        // item, 2 an item assigned twice.
        std::vector<int> seen(pts.size(), 0);
        for (size_t c = 0; c < members.size(); ++c) {
            P2 sum;
            for (unsigned idx : members[c]) {
                ++seen[idx];
                sum = sum + pts[idx];
            }
            // An empty cluster has no mean and would divide by zero. Its centre still takes part
            // as a rival in the distance checks of the other clusters.
            if (members[c].empty())
                continue;
            const P2 mean = sum * (1.0f / float(members[c].size()));
            EXPECT_NEAR(centres[c].x, mean.x, 1e-4f) << seed;
            EXPECT_NEAR(centres[c].y, mean.y, 1e-4f) << seed;
            // The slack of 1e-5 accepts ties and rounding, where two centres are practically
            // equally near.
            for (unsigned idx : members[c])
                for (const P2& other : centres)
                    EXPECT_LE(euclidean(pts[idx], centres[c]), euclidean(pts[idx], other) + 1e-5f) << seed;
        }
        for (int n : seen) EXPECT_EQ(n, 1) << seed;
    }
}

// Exact duplicates share one seed place: k distinct places cluster, one more fails.
TEST(LloydsKMeans, DuplicatePointsAndDegenerateCounts) {
    std::vector<P2> pts;
    // Four copies each of (0, 1), (4, 1) and (8, 1), with i % 3 naming the place.
    for (int i = 0; i < 12; ++i) pts.push_back(P2(float(i % 3) * 4.0f, 1.0f));
    std::vector<P2> centres;
    std::vector<std::vector<unsigned>> members;
    AR::Common::RandEngine32 engine(0);
    ASSERT_TRUE(KMeans::cluster(2, 5, pts, all(pts.size()), 3, centres, members, false, engine));
    for (const auto& m : members) {
        ASSERT_EQ(m.size(), 4u);
        for (unsigned idx : m) EXPECT_EQ(idx % 3, m[0] % 3);
    }
    EXPECT_FALSE(KMeans::cluster(2, 5, pts, all(pts.size()), 4, centres, members, false, engine));
    // No clusters asked for, or fewer items than clusters: refused.
    EXPECT_FALSE(KMeans::cluster(2, 5, pts, all(pts.size()), 0, centres, members, false, engine));
    // The point array is full here; it is the empty index list that leaves nothing to cluster.
    EXPECT_FALSE(KMeans::cluster(2, 5, pts, all(0), 1, centres, members, false, engine));
    // One item, one cluster: the item itself.
    ASSERT_TRUE(KMeans::cluster(2, 5, pts, all(1), 1, centres, members, true, engine));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0], std::vector<unsigned>{0u});
}

} // namespace
