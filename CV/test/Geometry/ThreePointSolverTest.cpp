#include "AR/CV/ThreePointPose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using AR::Math::SE3;
using AR::Math::SO3;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using Corr = AR::CV::Correspondence<V3, V2, int>;
using Poses = AR::Common::SmallVector<SE3<float>, 4>;
namespace Helper = AR::CV::ThreePointPoseHelper;

double evalQuartic(const double c[4], double x) { return (((x + c[0]) * x + c[1]) * x + c[2]) * x + c[3]; }

// Coefficients of (x - r0)(x - r1)(x - r2)(x - r3) in double.
std::vector<double> fromRoots(const std::vector<double>& r) {
    std::vector<double> p{1};
    for (double root : r) {
        std::vector<double> n(p.size() + 1, 0.0);
        for (size_t i = 0; i < p.size(); ++i) {
            n[i] += p[i];
            n[i + 1] -= p[i] * root;
        }
        p = n;
    }
    return p; // p[0] = 1
}

TEST(QuarticRoots, FourRealRootsOfABuiltPolynomial) {
    const std::vector<std::vector<double>> cases = {
        {-3, -1, 2, 5}, {0.5, 1.5, 2.5, 4}, {-10, -2, 0.25, 7}, {1, 2, 3, 4}, {-0.3, 0.1, 0.2, 0.9},
    };
    for (const auto& r : cases) {
        const auto p = fromRoots(r);
        float roots[4];
        const int n = Helper::find_quartic_real_roots<float>(float(p[1]), float(p[2]), float(p[3]), float(p[4]), roots);
        ASSERT_EQ(n, 4) << r[0];
        std::vector<float> got(roots, roots + 4);
        std::sort(got.begin(), got.end());
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], r[i], 2e-3 * std::max(1.0, std::fabs(r[i]))) << r[0];
    }
}

// Two real roots and a complex pair: x^2 + px + q with p^2 < 4q.
TEST(QuarticRoots, TwoRealRootsBesideAComplexPair) {
    const struct {
        double r0, r1, p, q;
    } cases[] = {{-1, 2, 0, 1}, {0.5, 3, 2, 5}, {-4, -3.5, -1, 1}};
    for (const auto& c : cases) {
        const auto a = fromRoots({c.r0, c.r1});
        // (x^2 + a1 x + a2)(x^2 + p x + q)
        const double b3 = a[1] + c.p, b2 = a[2] + a[1] * c.p + c.q, b1 = a[1] * c.q + a[2] * c.p, b0 = a[2] * c.q;
        float roots[4];
        const int n = Helper::find_quartic_real_roots<float>(float(b3), float(b2), float(b1), float(b0), roots);
        ASSERT_EQ(n, 2) << c.r0;
        std::sort(roots, roots + 2);
        EXPECT_NEAR(roots[0], c.r0, 2e-3);
        EXPECT_NEAR(roots[1], c.r1, 2e-3);
    }
}

TEST(QuarticRoots, NoRealRoots) {
    float roots[4];
    EXPECT_EQ(Helper::find_quartic_real_roots<float>(0, 0, 0, 1, roots), 0);  // x^4 + 1
    EXPECT_EQ(Helper::find_quartic_real_roots<float>(0, 2, 0, 1, roots), 0);  // (x^2 + 1)^2
    EXPECT_EQ(Helper::find_quartic_real_roots<float>(0, 5, 1, 7, roots), 0);  // positive everywhere
}

TEST(QuarticRoots, RepeatedRootsAreReturnedTwice) {
    float roots[4];
    // (x - 1)^2 (x + 1)^2 = x^4 - 2x^2 + 1
    ASSERT_EQ(Helper::find_quartic_real_roots<float>(0, -2, 0, 1, roots), 4);
    std::sort(roots, roots + 4);
    const float expected[4] = {-1, -1, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(roots[i], expected[i], 1e-6f);
    // (x - 2)^2 (x^2 + 1): a double root beside a complex pair, not biquadratic
    ASSERT_EQ(Helper::find_quartic_real_roots<float>(-4, 5, -4, 4, roots), 2);
    EXPECT_NEAR(roots[0], 2.0f, 2e-2f);
    EXPECT_NEAR(roots[1], 2.0f, 2e-2f);
}

// The resolvent's P or Q exactly 0 still has real roots; every root returned solves the
// polynomial, and as many are found as a sign-change scan sees.
TEST(QuarticRoots, ResolventWithZeroPOrQStillGivesTheRealRoots) {
    const double cases[][4] = {
        {0, -6, 2, -3},     // P = -c2^2/12 - c0 = 0
        {0, -3, 2, -0.25},  // Q = (c2/3)(c0 - c2^2/36) - c1^2/8 = 0
    };
    for (const auto& c : cases) {
        float roots[4];
        const int n = Helper::find_quartic_real_roots<float>(float(c[0]), float(c[1]), float(c[2]), float(c[3]), roots);
        int signChanges = 0;
        for (double x = -10; x < 10; x += 1e-3)
            if ((evalQuartic(c, x) < 0) != (evalQuartic(c, x + 1e-3) < 0)) ++signChanges;
        EXPECT_EQ(n, signChanges) << c[1];
        EXPECT_GT(n, 0);
        for (int i = 0; i < n; ++i) EXPECT_NEAR(evalQuartic(c, roots[i]), 0.0, 1e-4) << c[1] << " root " << roots[i];
    }
}

template <class T>
struct Scene {
    using V2T = AR::Math::Vector<T, 2>;
    using V3T = AR::Math::Vector<T, 3>;
    using CorrT = AR::CV::Correspondence<V3T, V2T, int>;
    SE3<T> pose;
    CorrT corrs[3];

    // World points from camera-frame points through the inverse of the pose.
    Scene(const SE3<T>& p, const V3T (&cam)[3]) : pose(p) {
        const SE3<T> inv = p.inverse();
        for (int k = 0; k < 3; ++k) corrs[k] = CorrT(inv * cam[k], V2T(cam[k][0] / cam[k][2], cam[k][1] / cam[k][2]), k);
    }
};

// A camera looking at three points between 2 and 6 units away.
template <class T>
Scene<T> randomScene(std::mt19937& rng) {
    using V3T = AR::Math::Vector<T, 3>;
    std::uniform_real_distribution<T> u(-1, 1), depth(2, 6);
    const SE3<T> pose(SO3<T>::exp(V3T(u(rng), u(rng), u(rng))), V3T(u(rng), u(rng), u(rng)));
    V3T cam[3];
    for (auto& c : cam) {
        const T z = depth(rng);
        c = V3T(u(rng) * z * T(0.6), u(rng) * z * T(0.6), z);
    }
    return Scene<T>(pose, cam);
}

template <class T>
T poseDistance(const SE3<T>& a, const SE3<T>& b) {
    T d = 0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            d = std::max(d, T(std::fabs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j))));
        d = std::max(d, T(std::fabs(a.translation()[i] - b.translation()[i])));
    }
    return d;
}

// Every pose puts the three points in front of the camera or behind it along their
// rays, and the best one is the true pose.
template <class T>
void expectSolved(const Scene<T>& s, T poseTol, T reprojTol, const std::string& what) {
    AR::Common::SmallVector<SE3<T>, 4> poses;
    ASSERT_TRUE(Helper::direct<T>(s.corrs, poses)) << what;
    T best = T(1e9);
    for (const auto& p : poses) {
        best = std::min(best, poseDistance(p, s.pose));
        bool inFront = true;
        for (const auto& c : s.corrs) inFront = inFront && (p * c.obj())[2] > T(0);
        if (!inFront) continue;
        for (const auto& c : s.corrs) {
            const auto pc = p * c.obj();
            EXPECT_NEAR(pc[0] / pc[2], c.img()[0], reprojTol) << what;
            EXPECT_NEAR(pc[1] / pc[2], c.img()[1], reprojTol) << what;
        }
    }
    EXPECT_LT(best, poseTol) << what;
}

// The formulas in double precision on random scenes: the true pose to 1e-4.
TEST(ThreePointDirect, DoublePrecisionRandomScenesIncludeTheTruePose) {
    std::mt19937 rng(17);
    for (int trial = 0; trial < 300; ++trial) {
        const Scene<double> s = randomScene<double>(rng);
        const auto q0 = s.corrs[0].img(), q1 = s.corrs[1].img(), q2 = s.corrs[2].img();
        const double area = (q1[0] - q0[0]) * (q2[1] - q0[1]) - (q1[1] - q0[1]) * (q2[0] - q0[0]);
        if (std::fabs(area) < 0.01) continue;
        expectSolved<double>(s, 1e-4, 1e-6, "trial " + std::to_string(trial));
    }
}

// Single precision on well-conditioned scenes (distinct depths, wide triangles): the
// true pose to 1e-3. On random scenes the single-precision rounding of the quartic's
// coefficients alone moves the roots enough to miss 1e-3 in about one triplet in six
// (the same coefficients in double miss it in well under one in a hundred); such
// scenes are not in this table.
TEST(ThreePointDirect, NoiseFreeScenesIncludeTheTruePose) {
    const struct {
        V3 w, t;
        V3 cam[3];
    } cases[] = {
        {V3(0, 0, 0), V3(0, 0, 0), {V3(-1, -1, 3), V3(1.5f, -0.5f, 5), V3(0, 1, 2)}},
        {V3(0.3f, -0.2f, 0.1f), V3(0.5f, -1, 2), {V3(-1, 0.5f, 2.5f), V3(2, -1, 6), V3(0.5f, 1.5f, 4)}},
        {V3(-1.2f, 0.4f, 2.0f), V3(-3, 2, 1), {V3(0.2f, -1.2f, 3), V3(-1.5f, 1, 4.5f), V3(2, 2, 7)}},
        {V3(2.5f, 0, 0), V3(0, 0, -4), {V3(1, 1, 2), V3(-2, 0.5f, 6), V3(0.5f, -2, 4)}},
        {V3(0.1f, 1.5f, -0.7f), V3(10, -5, 3), {V3(-3, -2, 10), V3(4, -1, 15), V3(0, 3, 8)}},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const auto& c = cases[i];
        const Scene<float> s(SE3<float>(SO3<float>::exp(c.w), c.t), c.cam);
        expectSolved<float>(s, 1e-3f, 1e-3f, "case " + std::to_string(i));
    }
}

TEST(ThreePointDirect, DegenerateObservationsGiveNoPose) {
    std::mt19937 rng(2);
    const Scene<float> s = randomScene<float>(rng);
    const struct {
        V2 q0, q1, q2;
    } cases[] = {
        {V2(0, 0), V2(0.1f, 0.1f), V2(0.3f, 0.3f)},   // collinear
        {V2(0.2f, 0.1f), V2(0.2f, 0.1f), V2(-0.3f, 0.4f)}, // two coincident
        {V2(0, 0), V2(0, 0), V2(0, 0)},
    };
    for (const auto& c : cases) {
        Corr corrs[3] = {s.corrs[0], s.corrs[1], s.corrs[2]};
        corrs[0].img() = c.q0;
        corrs[1].img() = c.q1;
        corrs[2].img() = c.q2;
        Poses poses;
        EXPECT_FALSE(Helper::direct<float>(corrs, poses));
        EXPECT_TRUE(poses.empty());
    }
}

TEST(ThreePointDirect, CoincidentWorldPointsGiveNoPose) {
    std::mt19937 rng(4);
    Scene<float> s = randomScene<float>(rng);
    s.corrs[1].obj() = s.corrs[0].obj();
    Poses poses;
    EXPECT_FALSE(Helper::direct<float>(s.corrs, poses));
    EXPECT_TRUE(poses.empty());
}

} // namespace

namespace {
// World points that span no plane (on one line, or two on one point) fix no pose: the
// solver answers false and appends nothing, never a pose of NaNs. Observations come
// from random scenes, so the quartic itself often has real roots.
TEST(ThreePointDirect, DegenerateWorldTrianglesGiveNoPose) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> along(-3, 3);
    for (int i = 0; i < 600; ++i) {
        Scene<float> s = randomScene<float>(rng);
        const V3 a = s.corrs[0].obj(), b = s.corrs[1].obj();
        const V3 placed[] = {a + (b - a) * along(rng), a, b};
        s.corrs[2].obj() = placed[i % 3];
        Poses poses;
        EXPECT_FALSE(Helper::direct<float>(s.corrs, poses)) << "scene " << i;
        EXPECT_TRUE(poses.empty()) << "scene " << i;
    }
}
} // namespace
