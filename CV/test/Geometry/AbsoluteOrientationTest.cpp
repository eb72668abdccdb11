/*
 * Tests the fit of a scale, rotation and translation that carries one point set onto another,
 * first directly and then with RANSAC. Most cases build the second set by applying a known
 * similarity to the first, so the result can be compared with the truth by rotation angle, scale
 * and translation. Degenerate sets must be refused, mirrored ones must still give a proper
 * rotation, and the RANSAC tests also check which pairs end up in mInliers.
 */
#include "AR/CV/AbsoluteOrientation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using AO = AR::CV::AbsoluteOrientation<float>;
using V3 = AR::Math::Vector<float, 3>;
using Pose = AR::Math::SE3<float>;

// w is the rotation axis times the angle in radians, as the exponential map takes it.
Pose knownRotation(const V3& w, const V3& t) { return Pose(AR::Math::SO3<float>::exp(w), t); }

V3 apply(const Pose& p, float s, const V3& x) { return p.rotation() * x * s + p.translation(); }

// The trace of a rotation by angle a is 1 + 2 cos a. Rounding can push the cosine slightly past 1,
// where acos would give NaN, hence the clamp.
float rotationAngle(const Pose& a, const Pose& b) {
    const auto r = a.rotation().matrix() * b.rotation().matrix().T();
    const float c = (r(0, 0) + r(1, 1) + r(2, 2) - 1.0f) / 2.0f;
    return std::acos(std::max(-1.0f, std::min(1.0f, c)));
}

float determinant(const Pose& p) { return AR::Math::determinant(p.rotation().matrix()); }

TEST(AbsoluteOrientation, ExactPairsGiveTheSimilarityBack) {
    const Pose truth = knownRotation(V3(0.3f, -0.5f, 0.2f), V3(1.0f, -2.0f, 0.5f));
    std::mt19937 engine(1);
    std::normal_distribution<float> noise(0.0f, 0.001f);
    for (int count : {3, 50}) {
        std::vector<V3> x, y;
        std::vector<uint32_t> indices;
        for (int i = 0; i < count; ++i) {
            // The remainders and the quadratic term keep the points off a common line even for
            // three of them: (-2, -1, 0), (-1, 0.1, 1.05), (0, 1.2, 0.2).
            const V3 p(float(i % 5) - 2.0f, float((i * 7) % 3) - 1.0f + 0.1f * i, float(i % 2) + 0.05f * i * i);
            x.push_back(p);
            V3 q = apply(truth, 2.0f, p);
            // Three pairs stay exact and get the tighter limits; only the set of 50 is noisy.
            if (count > 3)
                q += V3(noise(engine), noise(engine), noise(engine));
            y.push_back(q);
            indices.push_back(uint32_t(i));
        }
        AO ao;
        Pose pose;
        float scale = 0;
        ASSERT_TRUE(ao.getSimilarity(x.data(), y.data(), indices.data(), uint32_t(count), pose, scale, true));
        EXPECT_NEAR(scale, 2.0f, count == 3 ? 1e-4f : 2e-3f);
        EXPECT_LT(rotationAngle(pose, truth), count == 3 ? 1e-3f : 2e-3f);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(pose.translation()[k], truth.translation()[k], count == 3 ? 1e-3f : 5e-3f);
        // Without the scale the rotation stays, the scale is 1.
        ASSERT_TRUE(ao.getSimilarity(x.data(), y.data(), indices.data(), uint32_t(count), pose, scale, false));
        // Exact equality holds the unscaled mode to a scale of precisely 1, although the data were
        // made with 2.
        EXPECT_EQ(scale, 1.0f);
        EXPECT_LT(rotationAngle(pose, truth), 5e-3f);
    }
}

TEST(AbsoluteOrientation, DegenerateAndMirroredSets) {
    AO ao;
    Pose pose;
    float scale;
    const uint32_t idx[6] = {0, 1, 2, 3, 4, 5};
    // Collinear: no rotation can be told.
    const V3 line[4] = {V3(0, 0, 0), V3(1, 1, 1), V3(2, 2, 2), V3(3, 3, 3)};
    EXPECT_FALSE(ao.getSimilarity(line, line, idx, 4, pose, scale, true));
    EXPECT_FALSE(ao.getSimilarity(line, line, idx, 2, pose, scale, true)) << "fewer than three";
    // Collinear in general position: rounding leaves S1 far above 1e-9, yet
    // the rotation about the line is still arbitrary.
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> u(-5.0f, 5.0f);
    for (uint32_t n : {3u, 8u, 50u, 1000u}) {
        const Pose truth =
            knownRotation(V3(u(engine) * 0.3f, u(engine) * 0.3f, 0.2f), V3(u(engine), u(engine), u(engine)));
        const V3 origin(u(engine), u(engine), u(engine)), direction(u(engine), u(engine), u(engine));
        std::vector<V3> x(n), y(n);
        std::vector<uint32_t> indices(n);
        for (uint32_t i = 0; i < n; ++i) {
            x[i] = origin + direction * u(engine);
            // The pairs fit a real similarity up to rounding, so a refusal can only come from the
            // shape of the set, not from a bad match.
            y[i] = apply(truth, 2.0f, x[i]);
            indices[i] = i;
        }
        EXPECT_FALSE(ao.getSimilarity(x.data(), y.data(), indices.data(), n, pose, scale, true)) << n;
    }
    const V3 same[3] = {V3(0, 0, 0), V3(0, 0, 0), V3(0, 0, 0)};
    EXPECT_FALSE(ao.getSimilarity(same, same, idx, 3, pose, scale, true)) << "all zero covariance";
    // Identical sets: identity, no translation, scale 1.
    const V3 cloud[5] = {V3(1, 0, 0), V3(0, 2, 0), V3(0, 0, 3), V3(1, 1, 1), V3(-1, 2, 0.5f)};
    ASSERT_TRUE(ao.getSimilarity(cloud, cloud, idx, 5, pose, scale, true));
    EXPECT_LT(rotationAngle(pose, Pose()), 1e-4f);
    EXPECT_NEAR(AR::Math::length(pose.translation()), 0.0f, 1e-5f);
    EXPECT_NEAR(scale, 1.0f, 1e-5f);
    // A mirrored set (not flat): the best proper rotation, never a reflection.
    V3 mirrored[5];
    // Negating x alone is a reflection with determinant -1, so no rotation maps cloud onto
    // mirrored exactly. The fit must still succeed, with determinant +1.
    for (int i = 0; i < 5; ++i)
        mirrored[i] = V3(-cloud[i][0], cloud[i][1], cloud[i][2]);
    ASSERT_TRUE(ao.getSimilarity(cloud, mirrored, idx, 5, pose, scale, true));
    EXPECT_NEAR(determinant(pose), 1.0f, 1e-4f);
    // Coplanar points are accepted.
    const V3 flat[4] = {V3(0, 0, 1), V3(1, 0, 1), V3(0, 1, 1), V3(1, 1, 1)};
    EXPECT_TRUE(ao.getSimilarity(flat, flat, idx, 4, pose, scale, true));
    EXPECT_NEAR(determinant(pose), 1.0f, 1e-4f);
}

// Points in front of a camera at the origin looking along z.
struct RansacScene {
    std::vector<V3> x, y;
    Pose truth = knownRotation(V3(0.05f, 0.1f, -0.03f), V3(0.2f, -0.1f, 0.3f));
    float scale = 1.5f;
    std::vector<bool> outlier;
    explicit RansacScene(int n, float outlierShare, uint32_t seed) {
        std::mt19937 engine(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (int i = 0; i < n; ++i) {
            const V3 p(u(engine) * 2.0f, u(engine) * 1.5f, 3.0f + u(engine));
            x.push_back(p);
            // The outliers come first: a share of 0.4 of 100 pairs makes indices 0 to 39 bad and
            // leaves 60 good ones.
            const bool bad = float(i) < outlierShare * float(n);
            outlier.push_back(bad);
            y.push_back(bad ? V3(u(engine) * 3, u(engine) * 3, 4.0f + u(engine)) : apply(truth, scale, p));
        }
    }
};

TEST(AbsoluteOrientation, RansacFindsTheSimilarityAmongOutliers) {
    RansacScene s(100, 0.4f, 7);
    AO ao;
    std::mt19937 seeded(11);
    // A seeded generator makes the sampling repeatable. The modulus keeps values in 0 to RAND_MAX,
    // the range of std::rand. The lambda holds a reference, so seeded must live as long as the
    // solver draws from it.
    ao.random = [&seeded] { return int(seeded() % (unsigned(RAND_MAX) + 1u)); };
    ao.inlierThreshold = 0.01f;
    ao.confidence = 0.99f;
    ao.initialOutlierRatio = 0.9f;
    Pose pose;
    float scale = 0;
    ASSERT_TRUE(ao.getSimilarityRansac2D(s.x.data(), s.y.data(), nullptr, 100, Pose(), pose, scale, 30));
    EXPECT_NEAR(scale, s.scale, 1e-3f);
    EXPECT_LT(rotationAngle(pose, s.truth), 1e-3f);
    uint32_t good = 0;
    // With no index list passed, the entries of mInliers index the pair arrays directly, and so
    // s.outlier too.
    for (uint32_t i : ao.mInliers) {
        EXPECT_FALSE(s.outlier[i]) << i;
        ++good;
    }
    // Of the 60 good pairs at most two may be missed.
    EXPECT_GE(good, 58u);
}

TEST(AbsoluteOrientation, RansacNeedsFivePairsAndWindowInliers) {
    RansacScene s(6, 0.0f, 3);
    AO ao;
    Pose pose;
    float scale;
    EXPECT_FALSE(ao.getSimilarityRansac2D(s.x.data(), s.y.data(), nullptr, 4, Pose(), pose, scale, 30));
    // Five pairs make a window of one point: no window reaches five inliers,
    // so nothing is ever expanded.
    EXPECT_FALSE(ao.getSimilarityRansac2D(s.x.data(), s.y.data(), nullptr, 5, Pose(), pose, scale, 30));
    // A point carried into the camera's z = 0 plane is never an inlier.
    RansacScene big(40, 0.0f, 4);
    // The target has z = 0, where a projection would divide by zero. The pair is also wrong in
    // space: the true motion carries the origin to (0.2, -0.1, 0.3), not to (1, 1, 0).
    big.y[0] = V3(1.0f, 1.0f, 0.0f);
    big.x[0] = V3(0.0f, 0.0f, 0.0f);
    AO solver;
    solver.inlierThreshold = 0.01f;
    std::mt19937 seeded(5);
    solver.random = [&seeded] { return int(seeded() % (unsigned(RAND_MAX) + 1u)); };
    ASSERT_TRUE(solver.getSimilarityRansac2D(big.x.data(), big.y.data(), nullptr, 40, Pose(), pose, scale, 30));
    // The other 39 pairs are exact, so the solve succeeds and this loop can show that pair 0 was
    // kept out.
    for (uint32_t i : solver.mInliers)
        EXPECT_NE(i, 0u);
}

} // namespace
