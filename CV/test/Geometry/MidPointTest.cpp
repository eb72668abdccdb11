/*
 * Checks the point nearest to a set of rays, given either as origins and directions or as camera
 * poses with image observations. Two rays are compared with hand-computed midpoints, larger sets
 * with a known common point or an independent weighted least-squares solve. Rays that do not fix a
 * point must be refused with the output left as it was, which the tests detect by filling it with
 * a marker value first. Rays count as full lines, so a direction may have any non-zero length and
 * either sign.
 */
#include "AR/CV/MidPoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using AR::Math::Vector;
using V2 = Vector<float, 2>;
using V3 = Vector<float, 3>;
namespace MidPoint = AR::CV::MidPoint;

// A tolerance of 0 demands equal components, which is how the refusal tests prove that the output
// was not written.
void expectNear(const V3& a, const V3& b, float tol) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], tol) << "component " << i;
}

TEST(MidPointRays, NoRaysOrSingleRayIsRefusedAndPointKept) {
    const V3 o(1, 2, 3), d(0, 0, 1);
    const float w = 1;
    V3 p(7, 7, 7);
    EXPECT_FALSE(MidPoint::manyPoints<float>(&o, &d, &w, 0, p, false));
    EXPECT_FALSE(MidPoint::manyPoints<float>(&o, &d, &w, 1, p, false));
    expectNear(p, V3(7, 7, 7), 0);
}

// Two rays take the closed form: unnormalised directions and any weights.
TEST(MidPointRays, TwoRaysClosedForm) {
    // In the last case the closest points are (4, 0, 1) and (4, 0, -1), so their middle is (4, 0,
    // 0). The first pair meets at half of its first direction and a fifth of its second.
    const struct {
        V3 o0, d0, o1, d1;
        V3 expected;
    } cases[] = {
        // intersecting at (1, 1, 0)
        {V3(0, 0, 0), V3(2, 2, 0), V3(2, 0, 0), V3(-5, 5, 0), V3(1, 1, 0)},
        // skew: x axis and the vertical line through (0, 2, 0); middle of (0,0,0)-(0,2,0)
        {V3(3, 0, 0), V3(2, 0, 0), V3(0, 2, 5), V3(0, 0, 3), V3(0, 1, 0)},
        // skew, offset: x axis at z=1 and y axis at z=-1 through (4, 0, -1)
        {V3(0, 0, 1), V3(1, 0, 0), V3(4, 3, -1), V3(0, -7, 0), V3(4, 0, 0)},
    };
    // In a weighted solve the 0 would drop the first ray and leave the point undetermined. Success
    // with these values shows that weights play no part for two rays.
    const float weights[2] = {0.0f, 123.0f};
    for (const auto& c : cases) {
        const V3 o[2] = {c.o0, c.o1}, d[2] = {c.d0, c.d1};
        V3 p;
        ASSERT_TRUE(MidPoint::manyPoints<float>(o, d, weights, 2, p, true));
        expectNear(p, c.expected, 1e-5f);
        // The direct two-ray call must give the same point, and it accepts null when no details
        // are wanted.
        V3 q;
        ASSERT_TRUE(MidPoint::twoPoints<float>(c.o0, c.d0, c.o1, c.d1, q, nullptr));
        expectNear(q, c.expected, 1e-5f);
    }
}

TEST(MidPointRays, ParallelTwoRaysAreRefused) {
    // The second direction is -2 times the first, so opposite directions must count as parallel
    // too.
    const V3 o[2] = {V3(0, 0, 0), V3(0, 1, 0)}, d[2] = {V3(1, 2, 3), V3(-2, -4, -6)};
    const float w[2] = {1, 1};
    V3 p(5, 5, 5);
    EXPECT_FALSE(MidPoint::manyPoints<float>(o, d, w, 2, p, false));
    // Reuses p from the refused call above, so the final check covers both functions.
    EXPECT_FALSE(MidPoint::twoPoints<float>(o[0], d[0], o[1], d[1], p, nullptr));
    expectNear(p, V3(5, 5, 5), 0);
}

TEST(MidPointRays, ManyRaysThroughOnePointGiveItForAnyPositiveWeights) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-2, 2), wd(0.1f, 10);
    for (unsigned n : {3u, 4u, 7u, 20u}) {
        // The shift by 5 puts the common point at z between 3 and 7, away from the origins, whose
        // z stays within -2 to 2.
        const V3 x(u(rng), u(rng), u(rng) + 5);
        std::vector<V3> o(n), d(n);
        std::vector<float> w(n);
        for (unsigned i = 0; i < n; ++i) {
            o[i] = V3(u(rng) * 3, u(rng) * 3, u(rng));
            d[i] = (x - o[i]) * (0.3f + float(i)); // unnormalised, some flipped below
            // For rays 1, 4, 7 and so on the point now lies behind the origin. It must still be
            // found, so a solver that treated rays as half-lines would fail here.
            if (i % 3 == 1) d[i] = -d[i];
            w[i] = wd(rng);
        }
        V3 p;
        ASSERT_TRUE(MidPoint::manyPoints<float>(o.data(), d.data(), w.data(), n, p, false)) << n;
        expectNear(p, x, 1e-3f);
    }
}

TEST(MidPointRays, ZeroWeightRaysDoNotContribute) {
    const V3 x(0.5f, -1, 4);
    const V3 o[4] = {V3(0, 0, 0), V3(1, 0, 0), V3(0, 1, 1), V3(9, 9, 9)};
    V3 d[4];
    for (int i = 0; i < 3; ++i) d[i] = AR::Math::unit(V3(x - o[i]));
    // This ray runs parallel to z through (9, 9), about 13 units from x, so even a small positive
    // weight would visibly pull the result away.
    d[3] = V3(0, 0, 1); // misses x by far
    const float w[4] = {1, 2, 0.5f, 0};
    V3 p;
    ASSERT_TRUE(MidPoint::manyPoints<float>(o, d, w, 4, p, true));
    expectNear(p, x, 1e-4f);

    // With zero weights the normal equations vanish entirely, which leaves no constraint even
    // though the directions differ.
    const float allZero[4] = {0, 0, 0, 0};
    EXPECT_FALSE(MidPoint::manyPoints<float>(o, d, allZero, 4, p, true));
}

TEST(MidPointRays, AllParallelRaysAreRefused) {
    // Sliding a point along z does not change its distance to these lines, so the best point is
    // not unique whatever the origins are.
    const V3 o[3] = {V3(0, 0, 0), V3(1, 0, 0), V3(0, 1, 0)};
    const V3 d[3] = {V3(0, 0, 1), V3(0, 0, 2), V3(0, 0, -1)};
    const float w[3] = {1, 1, 1};
    V3 p;
    EXPECT_FALSE(MidPoint::manyPoints<float>(o, d, w, 3, p, false));
}

// Along axes the last pivot is exactly 0; along any other direction it is rounding noise
// of either sign, which must not turn one ray, or rays on one direction (a zero-weight
// ray crossing them does not count), into a point.
TEST(MidPointRays, UnconstrainedRaysInGeneralDirectionsAreRefused) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < 300; ++i) {
        const V3 o(u(rng), u(rng), u(rng)), d(u(rng), u(rng), u(rng)), other(u(rng), u(rng), u(rng));
        // The shifted origins make the parallel rays separate lines in general, so the refusal
        // cannot depend on them coinciding.
        const V3 os[3] = {o, o + V3(0.3f, 0.1f, 0), o + V3(0, 0.5f, 0.2f)};
        // Three ways to leave a direction free: one ray, with the other array entries beyond its
        // count; three multiples of one direction; and two such multiples plus a crossing ray of
        // weight 0.
        const struct {
            V3 d[3];
            float w[3];
            unsigned n;
        } cases[] = {
            {{d, d, d}, {1, 1, 1}, 1},
            {{d, d * 2.0f, d * -1.0f}, {1, 1, 1}, 3},
            {{d, other, d * 3.0f}, {1, 0, 2}, 3},
        };
        for (const auto& c : cases) {
            V3 p(7, 7, 7);
            EXPECT_FALSE(MidPoint::manyPoints<float>(os, c.d, c.w, c.n, p, false)) << "ray " << i << " n " << c.n;
            expectNear(p, V3(7, 7, 7), 0);
        }
    }
}

// Inconsistent rays: the result minimises the weighted squared distances, checked
// against a double-precision solve of the same normal equations by Cramer's rule.
TEST(MidPointRays, NoisyRaysGiveTheWeightedLeastSquaresPoint) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    const unsigned n = 6;
    V3 o[n], d[n];
    float w[n];
    // Normal equations a * p = b, where a sums w * (I - d * dT) and b sums the same matrices
    // applied to the origins.
    double a[3][3] = {}, b[3] = {};
    for (unsigned i = 0; i < n; ++i) {
        const double oi[3] = {u(rng) * 2, u(rng) * 2, u(rng)};
        double di[3] = {u(rng) * 0.3, u(rng) * 0.3, 1.0};
        // The projection I - d * dT removes the part along the ray only if d has unit length, so
        // the direction is normalised before use.
        const double len = std::sqrt(di[0] * di[0] + di[1] * di[1] + di[2] * di[2]);
        for (double& c : di) c /= len;
        const double wi = 0.5 + i;
        o[i] = V3(float(oi[0]), float(oi[1]), float(oi[2]));
        d[i] = V3(float(di[0]), float(di[1]), float(di[2]));
        w[i] = float(wi);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                // For d = (0, 0, 1) this matrix is diag(1, 1, 0): offsets along the ray cost
                // nothing. It reads back the float values rather than oi and di, so both solvers
                // work on identical input and input rounding cannot cause a difference.
                const double m = (r == c ? 1.0 : 0.0) - double(d[i][r]) * double(d[i][c]);
                a[r][c] += wi * m;
                b[r] += wi * m * double(o[i][c]);
            }
    }
    // Expands along the first row.
    auto det = [](const double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double da = det(a);
    V3 expected;
    for (int k = 0; k < 3; ++k) {
        double m[3][3];
        // Cramer's rule: component k is the determinant with column k replaced by b, divided by
        // that of a.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) m[r][c] = c == k ? b[r] : a[r][c];
        expected[k] = float(det(m) / da);
    }
    V3 p;
    ASSERT_TRUE(MidPoint::manyPoints<float>(o, d, w, n, p, true));
    expectNear(p, expected, 1e-4f);
}

// Projects a known point into each camera and expects triangulation to undo it, including for two
// poses.
TEST(MidPointPoses, ObservationsOfAKnownPointRecoverIt) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    const V3 x(0.3f, -0.2f, 6);
    for (unsigned n : {2u, 3u, 5u}) {
        std::vector<AR::Math::SE3<float>> poses;
        std::vector<V2> obs;
        for (unsigned i = 0; i < n; ++i) {
            // camera-to-world pose: small rotation, camera centre near the origin
            const AR::Math::SO3<float> r = AR::Math::SO3<float>::exp(V3(u(rng) * 0.1f, u(rng) * 0.1f, u(rng) * 0.1f));
            const V3 t(u(rng), u(rng), u(rng) * 0.2f);
            poses.emplace_back(r, t);
            // The pose maps camera to world, so the inverse is to subtract the centre and then
            // apply the transposed rotation. With rotations of at most about 0.17 radians and x
            // near depth 6, xc[2] stays well above zero for the division below.
            const V3 xc = r.matrix().T() * (x - t);
            obs.push_back(V2(xc[0] / xc[2], xc[1] / xc[2]));
        }
        V3 p;
        ASSERT_TRUE(MidPoint::manyPoints<float>(poses.data(), obs.data(), n, p)) << n;
        expectNear(p, x, 2e-3f);
    }
    // A single observation leaves the depth along its ray open, so counts of 0 and 1 are refused
    // here as well.
    V3 p;
    AR::Math::SE3<float> one;
    V2 ob(0, 0);
    EXPECT_FALSE(MidPoint::manyPoints<float>(&one, &ob, 0, p));
    EXPECT_FALSE(MidPoint::manyPoints<float>(&one, &ob, 1, p));
}

TEST(MidPointPoses, RaysThatMeetGiveTheirPointAndParallelRaysAreRefused) {
    // Camera-to-world poses with identity rotation: the ray of ideal (u, v)
    // runs along (u, v, 1) from the camera centre.
    const auto at = [](float x, float y, float z) { return AR::Math::SE3<float>(AR::Math::SO3<float>(), V3(x, y, z)); };
    // The solvable cases meet at (0, 0, 1): from (1, 0, 0) the ideal (-1, 0) gives (1, 0, 0) + s *
    // (-1, 0, 1), which arrives at s = 1. The refused ones are a repeated ray, a lone ray, and
    // parallel rays both along z and along an oblique direction, where rounding can hide the
    // singularity.
    struct Case {
        std::vector<AR::Math::SE3<float>> poses;
        std::vector<V2> ideals;
        bool ok;
    } cases[] = {
        {{at(0, 0, 0), at(1, 0, 0)}, {V2(0, 0), V2(-1, 0)}, true},
        {{at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)}, {V2(0, 0), V2(-1, 0), V2(0, -1)}, true},
        {{at(0, 0, 0), at(0, 0, 0)}, {V2(0, 0), V2(0, 0)}, false},
        {{at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)}, {V2(0, 0), V2(0, 0), V2(0, 0)}, false},
        {{at(0, 0, 0)}, {V2(0.3f, -0.7f)}, false},
        {{at(0, 0, 0), at(1, 0, 0), at(0, 1, 0)}, {V2(0.3f, -0.7f), V2(0.3f, -0.7f), V2(0.3f, -0.7f)}, false},
    };
    for (const Case& c : cases) {
        V3 p(7, 7, 7);
        const bool ok = MidPoint::manyPoints<float>(c.poses.data(), c.ideals.data(), unsigned(c.poses.size()), p);
        EXPECT_EQ(ok, c.ok) << c.poses.size() << " rays";
        if (c.ok)
            expectNear(p, V3(0, 0, 1), 1e-6f);
        else
            expectNear(p, V3(7, 7, 7), 0);
    }
}

TEST(MidPointTwoPoints, DetailsDescribeTheClosestApproach) {
    MidPoint::TriangulationDetails<float> det;
    V3 p;
    // x axis and the vertical line through (0, 2, 0): perpendicular, closest points
    // (0, 0, 0) and (0, 2, 0).
    ASSERT_TRUE(MidPoint::twoPoints<float>(V3(0, 0, 0), V3(3, 0, 0), V3(0, 2, 1), V3(0, 0, -2), p, &det));
    // The directions have lengths 3 and 2, so these values also show that the closest points and
    // the distance do not scale with direction length.
    expectNear(det.closestPoint1, V3(0, 0, 0), 1e-6f);
    expectNear(det.closestPoint2, V3(0, 2, 0), 1e-6f);
    EXPECT_NEAR(det.distance, 2.0f, 1e-6f);
    EXPECT_NEAR(det.cosAngle, 0.0f, 1e-6f);
    EXPECT_NEAR(det.angle, float(M_PI / 2), 1e-6f);
    expectNear(p, V3(0, 1, 0), 1e-6f);

    // 60 degrees between the directions, intersecting at (1, 0, 0)
    ASSERT_TRUE(MidPoint::twoPoints<float>(V3(0, 0, 0), V3(1, 0, 0), V3(0, -std::sqrt(3.0f), 0),
                                           V3(0.5f, std::sqrt(3.0f) / 2, 0), p, &det));
    // The second direction is a unit vector with x = 0.5, so the cosine with the x axis is 0.5 and
    // the angle is pi / 3. Two steps along it from (0, -sqrt(3), 0) reach (1, 0, 0), hence the
    // zero distance.
    EXPECT_NEAR(det.angle, float(M_PI / 3), 1e-5f);
    EXPECT_NEAR(det.distance, 0.0f, 1e-5f);
    expectNear(p, V3(1, 0, 0), 1e-5f);
}

} // namespace
