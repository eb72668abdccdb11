/*
 * Checks the convex hull and polygon area functions against slow independent versions and against
 * small sets with known answers. A hull is a list of indices into the input points, closed by
 * repeating the first index at the end. The random test turns that list into a set to compare the
 * vertices, then passes the closed list to the area function.
 */
#include "AR/CV/PolygonUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using V2 = AR::Math::Vector<float, 2>;

// Brute force: a point is a hull vertex when some line through it has every
// other point strictly on one side (extreme in some direction), and it is
// not inside the segment of two others.
std::set<int> bruteForceVertices(const std::vector<V2>& p) {
    std::set<int> out;
    for (size_t i = 0; i < p.size(); ++i) {
        bool vertex = false;
        // The directions are 0.1 degree apart and cover the full circle; one in which point i is
        // the sole extreme is enough.
        for (int a = 0; a < 3600 && !vertex; ++a) {
            const float t = float(a) * 3.14159265f / 1800.0f, c = std::cos(t), s = std::sin(t);
            bool best = true;
            // Ties count against point i, so neither a duplicate nor a point inside an edge passes
            // as a vertex.
            for (size_t j = 0; j < p.size() && best; ++j)
                if (j != i && c * p[j][0] + s * p[j][1] >= c * p[i][0] + s * p[i][1] - 1e-6f)
                    best = false;
            vertex = best;
        }
        if (vertex)
            out.insert(int(i));
    }
    return out;
}

// Sorting by angle works because the centroid of hull vertices lies inside the hull. The set must
// not be empty, since its size is a divisor.
double bruteArea(const std::vector<V2>& p, const std::set<int>& vertices) {
    // Order the vertices around their centroid and apply the shoelace formula.
    double cx = 0, cy = 0;
    for (int v : vertices)
        cx += p[v][0], cy += p[v][1];
    cx /= double(vertices.size());
    cy /= double(vertices.size());
    std::vector<std::pair<double, int>> around;
    for (int v : vertices)
        around.push_back({std::atan2(p[v][1] - cy, p[v][0] - cx), v});
    std::sort(around.begin(), around.end());
    double sum = 0;
    for (size_t i = 0; i < around.size(); ++i) {
        const V2& a = p[around[i].second];
        // The modulo joins the last vertex to the first and so closes the polygon.
        const V2& b = p[around[(i + 1) % around.size()].second];
        sum += double(a[0]) * b[1] - double(b[0]) * a[1];
    }
    return std::fabs(sum) / 2;
}

TEST(PolygonUtil, HullOfRandomSetsEqualsTheBruteForceHull) {
    std::mt19937 engine(2);
    std::uniform_real_distribution<float> u(0.0f, 640.0f);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<V2> p;
        for (int i = 0; i < 5 + trial * 3; ++i)
            p.push_back(V2(u(engine), u(engine) * 0.75f));
        const auto hull = AR::CV::PolygonUtil::computeConvexHull(p.data(), uint32_t(p.size()));
        // A triangle is the smallest proper hull, and its closing index makes four entries.
        ASSERT_GE(hull.size(), 4u);
        EXPECT_EQ(hull[0], hull[hull.size() - 1]) << "closed";
        std::set<int> ours(hull.begin(), hull.end());
        EXPECT_EQ(ours, bruteForceVertices(p)) << trial;
        EXPECT_NEAR(AR::CV::PolygonUtil::polygonArea(p.data(), hull), bruteArea(p, ours), 1e-3) << trial;
    }
}

TEST(PolygonUtil, SmallAndDegenerateSets) {
    EXPECT_EQ(AR::CV::PolygonUtil::computeConvexHull<float>(nullptr, 0).size(), 0u);
    const V2 two[2] = {V2(5, 1), V2(1, 2)};
    // The hull starts at point 0, which has the lower y although its x is larger.
    auto hull = AR::CV::PolygonUtil::computeConvexHull(two, 2);
    EXPECT_EQ(std::vector<int>(hull.begin(), hull.end()), (std::vector<int>{0, 1, 0}));
    const V2 same[4] = {V2(3, 3), V2(3, 3), V2(3, 3), V2(3, 3)};
    hull = AR::CV::PolygonUtil::computeConvexHull(same, 4);
    EXPECT_EQ(hull.size(), 3u);
    EXPECT_EQ(hull[0], 0) << "the lowest index of duplicates is the pivot";
    // The centre comes first in the input, so index 0 must be missing from the hull.
    const V2 square[5] = {V2(2, 2), V2(0, 0), V2(4, 0), V2(4, 4), V2(0, 4)};
    hull = AR::CV::PolygonUtil::computeConvexHull(square, 5);
    EXPECT_EQ(std::vector<int>(hull.begin(), hull.end()), (std::vector<int>{1, 2, 3, 4, 1}));
    EXPECT_DOUBLE_EQ(AR::CV::PolygonUtil::polygonArea(square, hull), 16.0);
    // Only the two ends remain; the points between them are dropped, and the walk there and back
    // encloses no area.
    const V2 line[4] = {V2(0, 0), V2(1, 1), V2(3, 3), V2(2, 2)};
    hull = AR::CV::PolygonUtil::computeConvexHull(line, 4);
    EXPECT_EQ(std::vector<int>(hull.begin(), hull.end()), (std::vector<int>{0, 2, 0}));
    EXPECT_EQ(AR::CV::PolygonUtil::polygonArea(line, hull), 0.0);
}

} // namespace
