#include "AR/CV/Orthtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <type_traits>

namespace {

using V2 = AR::Math::Vector<float, 2>;
using Tree = AR::CV::Orthtree<V2>;
static_assert(std::is_same<Tree, AR::CV::Orthtree<V2, AR::CV::DefaultDereferencer<V2>, float, 2, 5,
                                                  AR::CV::OrthtreeHelpers::NearestNeighborNodeBase<float, 2>>>::value,
              "the pixel quadtree: five points per leaf, the nearest-neighbour node fields");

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

namespace {

// k nearest against the brute force for several k, also k beyond the number
// of points stored. (Far from a dense cluster its small leaves contribute
// only points within three of their sides, so large k are asked of dense
// clouds only.)
TEST(Orthtree, KNearestForManyKAgainstTheBruteForce) {
    std::mt19937 engine(21);
    std::uniform_real_distribution<float> x(1.f, 639.f), y(1.f, 479.f);
    for (size_t n : {3u, 700u}) {
        std::vector<V2> points;
        for (size_t i = 0; i < n; ++i) points.push_back(V2(x(engine), y(engine)));
        Tree tree(V2(320, 240), V2(640, 480), 262144, "kn");
        for (const V2& p : points) ASSERT_TRUE(tree.addPoint(&p));
        for (int q = 0; q < 60; ++q) {
            const V2 query(x(engine), y(engine));
            std::vector<float> truth;
            for (const V2& p : points) truth.push_back(AR::Math::length(p - query));
            std::sort(truth.begin(), truth.end());
            for (uint32_t k : {1u, 2u, 3u, 5u}) {
                const auto& found = tree.getKNearestNeighboursWithDistanceNR(&query, k);
                const size_t expected = std::min<size_t>(k, n);
                ASSERT_EQ(found.size(), expected) << n << " " << k;
                for (size_t i = 0; i < expected; ++i) {
                    EXPECT_NEAR(found[uint32_t(i)].distance, truth[i], 1e-3f) << n << " " << k << " " << i;
                    EXPECT_NEAR(AR::Math::length(*found[uint32_t(i)].point - query), found[uint32_t(i)].distance,
                                1e-3f);
                }
            }
            // Many neighbours: the nearest is exact, the rest ascending and
            // never closer than the true ones of their rank.
            const auto& many = tree.getKNearestNeighboursWithDistanceNR(&query, 16);
            ASSERT_FALSE(many.size() == 0);
            EXPECT_NEAR(many[0].distance, truth[0], 1e-3f);
            for (uint32_t i = 1; i < many.size(); ++i) {
                EXPECT_LE(many[i - 1].distance, many[i].distance);
                EXPECT_GE(many[i].distance, truth[i] - 1e-3f);
            }
        }
    }
}

// A point on the border of two sub-cells belongs to the lower one: with the
// lower cell full, a point on the border splits it, not the upper one.
TEST(Orthtree, ASubCellBorderBelongsToTheLowerCell) {
    Tree tree(V2(50, 50), V2(100, 100), 65536, "border");
    // Sub-cell 0 is (0, 50] x (0, 50].
    const std::vector<V2> low = {V2(10, 10), V2(20, 10), V2(30, 10), V2(40, 10), V2(50, 50)};
    for (const V2& p : low) ASSERT_TRUE(tree.addPoint(&p));
    auto* root = tree.getRoot();
    ASSERT_TRUE(root->leaves[0]);
    EXPECT_EQ(root->leaves[0]->points.size(), 5u) << "(50, 50) went to the lower cell";
    for (uint32_t i = 1; i < 4; ++i) EXPECT_EQ(root->leaves[i]->points.size(), 0u);
    const V2 sixth(5, 45);
    ASSERT_TRUE(root->addPoint(&sixth)) << "insertion through the root branch";
    EXPECT_FALSE(root->leaves[0]) << "the full lower leaf split";
    ASSERT_TRUE(root->branches[0]);
    const V2 query(49, 49);
    const auto& r = tree.getKNearestNeighboursWithDistanceNR(&query, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].point, &low[4]);
}

// Five points at one position fill a leaf for good: a sixth there is refused
// and the five stay found, also when a neighbour beside them splits the cell.
TEST(Orthtree, PointsAtOnePositionAreKeptWhenMoreArrive) {
    Tree tree(V2(320, 240), V2(640, 480), 1 << 16, "same");
    const std::vector<V2> same(7, V2(123.25f, 77.5f));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tree.addPoint(&same[size_t(i)]));
    EXPECT_FALSE(tree.addPoint(&same[5]));
    EXPECT_FALSE(tree.addPoint(&same[6]));
    const V2 query(123.75f, 77.5f);
    EXPECT_EQ(tree.getKNearestNeighboursWithDistanceNR(&query, 8).size(), 5u);
    const V2 beside(124.f, 77.5f);
    ASSERT_TRUE(tree.addPoint(&beside));
    const auto& r = tree.getKNearestNeighboursWithDistanceNR(&query, 8);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(r[0].point, &beside);
    for (uint32_t i = 1; i < 6; ++i) EXPECT_FLOAT_EQ(r[i].distance, 0.5f);
}

} // namespace
