#include "AR/CV/Orthtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using V2 = AR::Math::Vector<float, 2>;
using Tree = AR::CV::Orthtree<V2>;

TEST(Orthtree, NearestNeighboursEqualTheBruteForceOnes) {
    std::mt19937 engine(4);
    std::uniform_real_distribution<float> x(0.5f, 640.0f), y(0.5f, 480.0f);
    std::vector<V2> points;
    for (int i = 0; i < 600; ++i)
        points.push_back(V2(x(engine), y(engine)));
    Tree tree(V2(320, 240), V2(640, 480), 4096, "test");
    for (const V2& p : points)
        ASSERT_TRUE(tree.addPoint(&p));
    for (int q = 0; q < 200; ++q) {
        const V2 query(x(engine), y(engine));
        for (uint32_t k : {1u, 3u}) {
            const auto& found = tree.getKNearestNeighboursWithDistanceNR(&query, k);
            std::vector<float> truth;
            for (const V2& p : points)
                truth.push_back(AR::Math::length(p - query));
            std::sort(truth.begin(), truth.end());
            ASSERT_EQ(found.size(), k);
            for (uint32_t i = 0; i < k; ++i)
                EXPECT_NEAR(found[i].distance, truth[i], 1e-4f) << q << " " << k;
        }
    }
    EXPECT_TRUE(tree.allocator().exceededSize) << "4 KiB cannot hold 600 points";
    tree.reset();
    EXPECT_GT(tree.allocator().capacity, 4096u) << "the buffer doubled";
}

// The octree form (map points, up to 20 per leaf) against the brute force,
// in a box that does not contain the origin on one axis less than the others.
TEST(Orthtree, OctreeNearestNeighboursEqualTheBruteForceOnes) {
    using V3 = AR::Math::Vector<float, 3>;
    using Tree3 = AR::CV::Orthtree<V3, AR::CV::DefaultDereferencer<V3>, float, 3, 20>;
    std::mt19937 engine(9);
    std::uniform_real_distribution<float> x(-3.f, 5.f), y(-2.f, 2.f), z(0.5f, 6.f);
    std::vector<V3> points;
    for (int i = 0; i < 800; ++i) points.push_back(V3(x(engine), y(engine), z(engine)));
    points.push_back(points[5]); // an exact duplicate is never its twin's neighbour
    Tree3 tree(V3(1.f, 0.f, 3.25f), V3(8.f, 4.f, 5.5f), 16384, "octree");
    for (const V3& p : points) ASSERT_TRUE(tree.addPoint(&p));
    for (int q = 0; q < 150; ++q) {
        const V3& query = points[size_t(q) * 5];
        const auto& found = tree.getKNearestNeighboursWithDistanceNR(&query, 3);
        std::vector<float> truth;
        for (const V3& p : points) {
            const float d = AR::Math::length(p - query);
            if (d > 0.f) truth.push_back(d);
        }
        std::sort(truth.begin(), truth.end());
        ASSERT_EQ(found.size(), 3u);
        for (uint32_t i = 0; i < 3; ++i) EXPECT_NEAR(found[i].distance, truth[i], 1e-5f) << q;
    }
}

TEST(Orthtree, CellEdgesAndTheQueryPosition) {
    Tree tree(V2(50, 50), V2(100, 100), 65536, "edges");
    const V2 lower(0.0f, 10.0f), upper(100.0f, 10.0f), inside(20.0f, 20.0f), outside(-5, 5);
    EXPECT_FALSE(tree.addPoint(&lower)) << "the lower edge is open";
    EXPECT_TRUE(tree.addPoint(&upper));
    EXPECT_TRUE(tree.addPoint(&inside));
    EXPECT_FALSE(tree.addPoint(&outside));
    // At a stored point's own position that point is not returned.
    const auto& r = tree.getKNearestNeighboursWithDistanceNR(&inside, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].point, &upper);
    EXPECT_EQ(tree.getKNearestNeighboursWithDistanceNR(&outside, 1).size(), 0u);
    // A sixth point splits its leaf; all six are still found.
    std::vector<V2> six;
    for (int i = 0; i < 6; ++i)
        six.push_back(V2(60.0f + i, 60.0f + i));
    for (const V2& p : six)
        EXPECT_TRUE(tree.addPoint(&p));
    const V2 near(59.0f, 59.0f);
    EXPECT_EQ(tree.getKNearestNeighboursWithDistanceNR(&near, 6).size(), 6u);
    // More than five at one position cannot be held.
    std::vector<V2> same(6, V2(30.0f, 70.0f));
    bool all = true;
    for (const V2& p : same)
        all = tree.addPoint(&p) && all;
    EXPECT_FALSE(all);
}

// Node memory: a buffer too small even for the root still serves (from the
// heap), doubles at each reset while it overflows, and stays once the tree fits.
TEST(Orthtree, AnOverflowingBufferDoublesUntilTheTreeFitsAndThenStays) {
    std::mt19937 engine(9);
    std::uniform_real_distribution<float> x(0.5f, 640.0f), y(0.5f, 480.0f);
    std::vector<V2> points;
    for (int i = 0; i < 600; ++i)
        points.push_back(V2(x(engine), y(engine)));
    Tree tree(V2(320, 240), V2(640, 480), 64, "tiny");
    int roundsThatFit = 0;
    for (int round = 0; round < 24; ++round) {
        for (const V2& p : points)
            ASSERT_TRUE(tree.addPoint(&p));
        const V2 query(100.f, 100.f);
        ASSERT_EQ(tree.getKNearestNeighboursWithDistanceNR(&query, 3).size(), 3u);
        const bool overflowed = tree.allocator().exceededSize;
        const size_t capacity = tree.allocator().capacity;
        tree.reset();
        EXPECT_EQ(tree.allocator().capacity, overflowed ? 2 * capacity : capacity) << "round " << round;
        if (roundsThatFit > 0) {
            EXPECT_FALSE(overflowed) << "once the tree fits it never overflows again";
        }
        roundsThatFit += overflowed ? 0 : 1;
    }
    EXPECT_GE(roundsThatFit, 4);
}

// Points at one position cannot all be held; further ones there must not keep
// splitting cells (each split takes node memory that only a reset gives back).
TEST(Orthtree, ManyPointsAtOnePositionStopTakingNodeMemory) {
    Tree tree(V2(320, 240), V2(640, 480), 1 << 20, "same");
    const std::vector<V2> same(200, V2(123.25f, 77.5f));
    for (int i = 0; i < 6; ++i)
        tree.addPoint(&same[size_t(i)]);
    const size_t used = tree.allocator().used;
    for (size_t i = 6; i < same.size(); ++i)
        EXPECT_FALSE(tree.addPoint(&same[i]));
    EXPECT_EQ(tree.allocator().used, used);
    EXPECT_FALSE(tree.allocator().exceededSize);
}

} // namespace
