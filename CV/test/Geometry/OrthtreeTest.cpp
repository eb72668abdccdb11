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

} // namespace
