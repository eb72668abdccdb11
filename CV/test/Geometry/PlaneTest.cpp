/*
 * Fits planes to synthetic point sets and compares the resulting point and normal with the plane
 * the points were built from. planeGrid supplies tilted grids, optionally noisy, and these go
 * through the XY fit, the general fit and the robust fit, which refits to the points it keeps.
 * Normals are compared by angle without regard to sign. The robust fit reports its result as an
 * inlier count or -1 and leaves the kept indices in a RobustFittingTemp, which several tests read
 * afterwards. Random sets use fixed seeds, so a failing trial can be repeated.
 */
#include "AR/CV/Plane.h"

#include "AR/Math/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using V3 = AR::Math::Vec3F;
using AR::CV::Plane;

// Points of z = a x + b y + c on a grid of n x n over [-0.3, 0.3]^2.
std::vector<V3> planeGrid(float a, float b, float c, int n, float noise = 0.f, unsigned seed = 1) {
    // With noise 0 the distribution has an empty range and is not drawn from, so the grid is
    // exact.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-noise, noise);
    std::vector<V3> pts;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // n must be at least 2, or the divisor is zero. For n = 5 the coordinates are -0.3,
            // -0.15, 0, 0.15 and 0.3; this symmetry puts the centroid at height c.
            const float x = -0.3f + 0.6f * float(i) / float(n - 1);
            const float y = -0.3f + 0.6f * float(j) / float(n - 1);
            pts.push_back(V3(x, y, a * x + b * y + c + (noise > 0 ? u(rng) : 0.f)));
        }
    return pts;
}

// The plane written as z - a x - b y = c has the normal (-a, -b, 1), so this normal points towards
// positive z.
V3 unitNormal(float a, float b) { return AR::Math::unit(V3(-a, -b, 1)); }

// The absolute value makes a normal and its opposite equal, and the division by both lengths
// admits normals that are not unit vectors. The cosine is capped at 1 because rounding can lift it
// slightly above, where acos gives NaN. The last factor turns radians into degrees.
float angleDegrees(const V3& n, const V3& m) {
    const float c = std::fabs(AR::Math::dot(n, m)) / (AR::Math::length(n) * AR::Math::length(m));
    return std::acos(std::min(1.0f, c)) * 57.29578f;
}

// Covers a level, a mildly tilted and a steep plane, then two sets that must be refused: too few
// points, and points whose x and y lie on one line.
TEST(PlaneFitXY, RecoversTiltedPlanesAndRefusesDegenerateSets) {
    struct Case {
        float a, b, c;
    } cases[] = {{0, 0, 2}, {0.3f, -0.2f, 1.5f}, {-1.2f, 0.7f, 0.4f}};
    for (const Case& k : cases) {
        const std::vector<V3> pts = planeGrid(k.a, k.b, k.c, 5);
        V3 point, normal;
        ASSERT_TRUE(Plane::fitFromPointsXY(pts.data(), unsigned(pts.size()), point, normal));
        EXPECT_LT(angleDegrees(normal, unitNormal(k.a, k.b)), 0.01f);
        // angleDegrees ignores the sign, so the orientation towards positive z needs this check of
        // its own.
        EXPECT_GT(normal[2], 0.f);
        EXPECT_NEAR(point[2], k.c, 1e-4f); // the grid's centroid is at x = y = 0
    }
    const std::vector<V3> pts = planeGrid(0, 0, 2, 5);
    V3 point, normal;
    EXPECT_FALSE(Plane::fitFromPointsXY(pts.data(), 2, point, normal));
    // all points on one line x = y: singular normal equations
    std::vector<V3> line;
    for (int i = 0; i < 6; ++i) line.push_back(V3(0.1f * i, 0.1f * i, 1));
    EXPECT_FALSE(Plane::fitFromPointsXY(line.data(), unsigned(line.size()), point, normal));
}

TEST(PlaneFitRobust, ExactPlaneExitsEarlyWithEveryPoint) {
    // The XY mode gets a level plane and the general mode a tilted one, both free of noise, so all
    // 6 x 6 = 36 points must remain inliers.
    for (Plane::FIT_MODE mode : {Plane::FIT_MODE_XY, Plane::FIT_MODE_GENERAL}) {
        const std::vector<V3> pts = mode == Plane::FIT_MODE_XY ? planeGrid(0, 0, 2, 6) : planeGrid(0.4f, 0.1f, 1, 6);
        Plane::RobustFittingTemp<float> tmp;
        V3 point, normal;
        // The flag before the mode is false here: point and normal carry no start plane, and the
        // fit has to find its own.
        EXPECT_EQ(Plane::fitFromPointsRobustly<float>(pts.data(), unsigned(pts.size()), point, normal, tmp, 3, false,
                                                      mode),
                  36);
        if (mode == Plane::FIT_MODE_XY) {
            // For the level plane the normal is compared exactly, without a tolerance; the tilted
            // plane below is allowed rounding.
            EXPECT_EQ(normal[0], 0.f);
            EXPECT_EQ(normal[1], 0.f);
            EXPECT_EQ(normal[2], 1.f);
        } else {
            EXPECT_LT(angleDegrees(normal, unitNormal(0.4f, 0.1f)), 0.05f);
            EXPECT_NEAR(AR::Math::length(normal), 1.f, 1e-5f);
        }
    }
}

TEST(PlaneFitRobust, OneIterationKeepsThePointsWithinTheNinetiethPercentile) {
    // Against the plane z = 0 the ten points lie at 0.01 .. 0.10; index 8 of
    // the sorted distances (0.09) is the threshold, so nine points refit.
    std::vector<V3> pts;
    const float xy[10][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {0, 2}, {2, 1}, {1, 2}, {2, 2}, {3, 3}};
    for (int i = 0; i < 10; ++i) pts.push_back(V3(xy[i][0], xy[i][1], 0.01f * float(i + 1)));
    Plane::RobustFittingTemp<float> tmp;
    // This is the start plane; the true flag in the call makes the fit measure its first distances
    // against it instead of against a fit of its own.
    V3 point(0, 0, 0), normal(0, 0, 1);
    EXPECT_EQ(Plane::fitFromPointsRobustly<float>(pts.data(), 10, point, normal, tmp, 1, true, Plane::FIT_MODE_XY), 9);
    // The indices refer to the input array and stay in input order. Point 9, at distance 0.10, is
    // the one left out, so 0 to 8 remain.
    ASSERT_EQ(tmp.indices.size(), 9u);
    for (unsigned i = 0; i < 9; ++i) EXPECT_EQ(tmp.indices[i], i);
    // The temporary's points run parallel to its indices, so both must have the same length.
    EXPECT_EQ(tmp.points.size(), tmp.indices.size());
}

TEST(PlaneFitRobust, TwentyPercentOutliersKeepTheNormal) {
    std::vector<V3> pts = planeGrid(0.5f, -0.3f, 1.2f, 6, 0.001f); // 36 inliers
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    // The outliers lie 0.1 to 0.5 above the plane (0.1 + 0.05 * 8 = 0.5). All are on the same
    // side, so their pull adds up instead of cancelling, and since they are appended after the
    // grid, any index from 36 up is an outlier.
    for (int i = 0; i < 9; ++i) { // 9 of 45: 20 %
        const float x = u(rng), y = u(rng);
        pts.push_back(V3(x, y, 0.5f * x - 0.3f * y + 1.2f + 0.1f + 0.05f * float(i)));
    }
    // The plain fit goes first to show that these outliers do spoil the normal; otherwise the
    // robust result would prove nothing.
    V3 pointPlain, normalPlain;
    ASSERT_TRUE(Plane::fitFromPointsXY(pts.data(), unsigned(pts.size()), pointPlain, normalPlain));
    EXPECT_GT(angleDegrees(normalPlain, unitNormal(0.5f, -0.3f)), 1.0f); // the plain fit is pulled away
    Plane::RobustFittingTemp<float> tmp;
    V3 point, normal;
    const int inliers = Plane::fitFromPointsRobustly<float>(pts.data(), unsigned(pts.size()), point, normal, tmp, 5,
                                                            false, Plane::FIT_MODE_XY);
    // The percentile cut may also drop good points, so up to six of the 36 may be missing, while
    // no outlier may remain.
    EXPECT_GE(inliers, 30);
    EXPECT_LT(angleDegrees(normal, unitNormal(0.5f, -0.3f)), 1.0f);
    for (unsigned i = 0; i < tmp.indices.size(); ++i) EXPECT_LT(tmp.indices[i], 36u) << "an outlier stayed";
}

// Separates the two low results: -1 is a refusal, while 0 means that no refinement was asked for
// and the initial fit still stands.
TEST(PlaneFitRobust, RefusalsAndZeroIterations) {
    const std::vector<V3> pts = planeGrid(0.2f, 0.1f, 1, 4);
    Plane::RobustFittingTemp<float> tmp;
    V3 point, normal;
    EXPECT_EQ(Plane::fitFromPointsRobustly<float>(pts.data(), 2, point, normal, tmp, 1, false, Plane::FIT_MODE_XY), -1);
    // The value 2 is neither of the two modes used in these tests, and the call must refuse it
    // instead of falling back to one of them.
    EXPECT_EQ(Plane::fitFromPointsRobustly<float>(pts.data(), 16, point, normal, tmp, 1, false, Plane::FIT_MODE(2)),
              -1);
    EXPECT_EQ(Plane::fitFromPointsRobustly<float>(pts.data(), 16, point, normal, tmp, 0, false, Plane::FIT_MODE_XY), 0);
    EXPECT_LT(angleDegrees(normal, unitNormal(0.2f, 0.1f)), 0.01f); // the initial fit was written
    std::vector<V3> line;
    for (int i = 0; i < 6; ++i) line.push_back(V3(0.1f * i, 0.1f * i, 1));
    EXPECT_EQ(Plane::fitFromPointsRobustly<float>(line.data(), 6, point, normal, tmp, 1, false, Plane::FIT_MODE_XY), -1);
}

} // namespace

namespace {

// Points on one line fix no plane. Rounding leaves the XY model's last pivot
// as noise of either sign, so about half of such sets used to pass with an
// arbitrary normal; the scatter mode always returned one.
TEST(PlaneFitDegenerate, PointsOnOneLineAreRefusedInBothModes) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int trial = 0; trial < 100; ++trial) {
        const V3 origin(u(rng), u(rng), 1 + u(rng)), direction(u(rng), u(rng), u(rng));
        std::vector<V3> line;
        // Nine points at steps of 0.07 along the random direction, so they span 0.56 of its
        // length.
        for (int i = 0; i < 9; ++i) line.push_back(origin + direction * (0.07f * float(i)));
        V3 point, normal;
        EXPECT_FALSE(Plane::fitFromPointsXY(line.data(), 9, point, normal)) << "trial " << trial;
        EXPECT_FALSE(Plane::fitFromPointsGeneral(line.data(), 9, point, normal)) << "trial " << trial;
        Plane::RobustFittingTemp<float> tmp;
        // The robust fit must pass the refusal of its initial fit on as -1 in either mode.
        for (Plane::FIT_MODE mode : {Plane::FIT_MODE_XY, Plane::FIT_MODE_GENERAL})
            EXPECT_EQ(Plane::fitFromPointsRobustly<float>(line.data(), 9, point, normal, tmp, 1, false, mode), -1);
    }
    // one spot, and a vertical plane (one line in x, y) for the XY model
    const std::vector<V3> spot(5, V3(0.2f, -0.1f, 1.3f));
    // In the wall y is half of x while z varies freely, so z is no function of x and y and the XY
    // model has no answer. The general fit has one.
    std::vector<V3> wall;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) wall.push_back(V3(0.1f * float(i), 0.05f * float(i), 1.0f + 0.1f * float(j)));
    V3 point, normal;
    EXPECT_FALSE(Plane::fitFromPointsXY(spot.data(), 5, point, normal));
    EXPECT_FALSE(Plane::fitFromPointsGeneral(spot.data(), 5, point, normal));
    EXPECT_FALSE(Plane::fitFromPointsXY(wall.data(), unsigned(wall.size()), point, normal));
    ASSERT_TRUE(Plane::fitFromPointsGeneral(wall.data(), unsigned(wall.size()), point, normal));
    // The wall contains the directions (0.1, 0.05, 0) and (0, 0, 1). The expected normal is
    // perpendicular to both, as 0.05 * 0.1 - 0.1 * 0.05 = 0.
    EXPECT_LT(angleDegrees(normal, V3(0.05f, -0.1f, 0)), 0.01f);
}

// The counterpart to the refusals above: a test for degenerate sets that is too strict would
// reject this strip as a line.
TEST(PlaneFitDegenerate, NarrowButFlatSetsStillFit) {
    // a strip 90 times longer than wide, off the optical axis
    std::vector<V3> strip;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 3; ++j) {
            const float x = 0.5f + 0.1f * float(i), y = 0.2f + 0.005f * float(j);
            strip.push_back(V3(x, y, 0.3f * x - 0.2f * y + 1.0f));
        }
    V3 point, normal;
    ASSERT_TRUE(Plane::fitFromPointsXY(strip.data(), unsigned(strip.size()), point, normal));
    // The tolerance is wider than for the square grids because a width of only 0.01 fixes the
    // slope across the strip weakly.
    EXPECT_LT(angleDegrees(normal, unitNormal(0.3f, -0.2f)), 0.5f);
    ASSERT_TRUE(Plane::fitFromPointsGeneral(strip.data(), unsigned(strip.size()), point, normal));
    EXPECT_LT(angleDegrees(normal, unitNormal(0.3f, -0.2f)), 0.5f);
}

} // namespace
