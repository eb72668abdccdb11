#include "VIO/GravityFilter.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/Math/DirectionMean.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::M3x3;
using VIO::V3;

double angleBetween(const V3& a, const V3& b) {
    const double c = double(AR::Math::dot(a, b)) / (double(AR::Math::length(a)) * double(AR::Math::length(b)));
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}

double angleOf(const M3x3& r) {
    V3 axis;
    float a = 0;
    AR::Math::matrix2AxisAngle(r, axis, a);
    return a;
}

// The best of a grid of directions spanning +-span radians around a guess.
V3 gridL1(const std::vector<V3>& samples, const V3& guess, double span) {
    const V3 g = AR::Math::unit(guess);
    const V3 e1 = AR::Math::unit(AR::Math::cross(g, V3(0.3f, 0.5f, 0.8f)));
    const V3 e2 = AR::Math::cross(g, e1);
    V3 best = g;
    double bestCost = 1e300;
    const int n = 25;
    for (int i = -n; i <= n; ++i)
        for (int j = -n; j <= n; ++j) {
            const V3 d = AR::Math::unit(V3(g + e1 * float(span * i / n) + e2 * float(span * j / n)));
            double cost = 0;
            for (const V3& s : samples) cost += angleBetween(d, s);
            if (cost < bestCost) bestCost = cost, best = d;
        }
    return best;
}

// The L1 mean by brute force: a coarse grid, then a fine one around its best.
V3 bruteForceL1(const std::vector<V3>& samples, const V3& guess) {
    return gridL1(samples, gridL1(samples, guess, 0.1), 0.008);
}

TEST(L1DirectionMean, MatchesTheBruteForceMinimumWithOutliers) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const V3 truth = AR::Math::unit(V3(0.1f, -0.2f, -1.0f));
    std::vector<V3> samples;
    for (int i = 0; i < 100; ++i) {
        if (i % 10 == 0)
            samples.push_back(V3(u(rng), u(rng), u(rng)) * 9.8f);  // 10% outliers anywhere
        else
            samples.push_back(AR::Math::unit(V3(truth + V3(noise(rng), noise(rng), noise(rng)))) * 9.8f);
    }
    const V3 m = AR::Math::L1_direction_mean(samples.begin(), samples.end(), 10);
    const V3 brute = bruteForceL1(samples, m);
    EXPECT_LT(angleBetween(m, brute), 1e-3);
    // The arithmetic mean is pulled away by the outliers, the L1 mean is not.
    V3 mean;
    for (const V3& s : samples) mean = V3(mean + s);
    EXPECT_LT(angleBetween(m, truth), angleBetween(mean, truth));
}

TEST(L1DirectionMean, ASingleSampleAndIdenticalSamples) {
    std::vector<V3> one{V3(1, 2, 3)};
    const V3 m1 = AR::Math::L1_direction_mean(one.begin(), one.end(), 10);
    EXPECT_EQ(m1(2), 3.0f);
    std::vector<V3> same(5, V3(0, 0, -9.8f));
    const V3 m = AR::Math::L1_direction_mean(same.begin(), same.end(), 10);
    EXPECT_LT(angleBetween(m, V3(0, 0, -1)), 1e-5);
}

struct Fixture {
    VIO::SensorFusionParameters params;
    VIO::GravityFilter gf;
    Fixture() {
        gf.setParameters(&params);
        gf.setTargetDirection(V3(0, 0, -1));
    }
};

const V3 kStill(0, 0, 0);

TEST(GravityFilter, TheFirstSampleAppliesAtOnce) {
    Fixture fx;
    const V3 g(1.0f, 0.5f, -9.7f);
    fx.gf.updateAlignment(g, V3(5, 0, 0), V3(9, 0, 0), V3());  // whatever the motion
    EXPECT_EQ(fx.gf.getInitialGravityDir()(0), 1.0f);
    const V3 aligned(fx.gf.getAlignment().matrix() * AR::Math::unit(g));
    EXPECT_LT(angleBetween(aligned, V3(0, 0, -1)), 1e-5);
}

TEST(GravityFilter, StillSamplesAccumulateButDoNotMoveTheAlignment) {
    Fixture fx;
    fx.gf.updateAlignment(V3(0.2f, 0, -9.8f), kStill, kStill, V3());
    const M3x3 first = fx.gf.getAlignment().matrix();
    for (int i = 0; i < 150; ++i) fx.gf.updateAlignment(V3(0, 0.3f, -9.8f), V3(0.1f, 0, 0), kStill, V3());
    EXPECT_EQ(fx.gf.numSamples(), 100u);
    EXPECT_EQ(fx.gf.getAlignment().matrix()(0, 2), first(0, 2));
    // Moving at 0.3 m/s: neither a sample (above 0.2) nor a step (below 0.4).
    fx.gf.updateAlignment(V3(0, 0.3f, -9.8f), V3(0.3f, 0, 0), kStill, V3());
    EXPECT_EQ(fx.gf.getAlignment().matrix()(0, 2), first(0, 2));
    // A large gravity variance applies the new alignment at once.
    fx.gf.updateAlignment(V3(0, 0.3f, -9.8f), V3(0.3f, 0, 0), kStill, V3(0, 0.0021f, 0));
    EXPECT_EQ(angleOf(M3x3(fx.gf.getAlignment().matrix().T() * fx.gf.getAlignmentNew().matrix())), 0.0f);
}

TEST(GravityFilter, TenStepsOfAMilliradianLandExactly) {
    for (int moving = 0; moving < 2; ++moving) {
        Fixture fx;
        const V3 g0 = AR::Math::unit(V3(0.3f, 0, -1)) * 9.8f;
        fx.gf.updateAlignment(g0, kStill, kStill, V3());
        // The mean moves by 0.0095 rad about y once the first sample has left the window.
        const V3 g1(VIO::SO3Pose::exp(V3(0, 0.0095f, 0)).matrix() * g0);
        for (int i = 0; i < 100; ++i) fx.gf.updateAlignment(g1, kStill, kStill, V3());
        const double gap = angleOf(M3x3(fx.gf.getAlignment().matrix().T() * fx.gf.getAlignmentNew().matrix()));
        ASSERT_NEAR(gap, 0.0095, 2e-4);
        int steps = 0;
        while (steps < 20 &&
               angleOf(M3x3(fx.gf.getAlignment().matrix().T() * fx.gf.getAlignmentNew().matrix())) > 0.0f) {
            const double before =
                angleOf(M3x3(fx.gf.getAlignment().matrix().T() * fx.gf.getAlignmentNew().matrix()));
            if (moving)
                fx.gf.updateAlignment(g1, V3(0.5f, 0, 0), kStill, V3());
            else
                fx.gf.updateAlignment(g1, V3(0.21f, 0, 0), V3(0, 0, 1.6f), V3());  // turning fast
            const double after = angleOf(M3x3(fx.gf.getAlignment().matrix().T() * fx.gf.getAlignmentNew().matrix()));
            if (after > 0) {
                EXPECT_NEAR(before - after, 0.001, 5e-5) << steps;
            }
            ++steps;
        }
        EXPECT_EQ(steps, 10);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(fx.gf.getAlignment().matrix()(i, j), fx.gf.getAlignmentNew().matrix()(i, j));
    }
}

TEST(GravityFilter, ZeroAndNonFiniteSamplesAreRefused) {
    Fixture fx;
    LogCapture log(Logger::ERROR);
    fx.gf.updateAlignment(V3(), kStill, kStill, V3());
    fx.gf.updateAlignment(V3(NAN, 0, -9.8f), kStill, kStill, V3());
    EXPECT_EQ(log.count("GravityFilter: gravity sample refused"), 2u);
    EXPECT_EQ(fx.gf.numSamples(), 0u);
    EXPECT_TRUE(AR::Math::isZero(fx.gf.getInitialGravityDir()));
}

// Samples taken in motion replaced by one estimate: the alignment turns that
// estimate onto the target at once, whatever the speed; the reference the
// first sample set stays, so a replacement by the first sample itself gives
// the first alignment back.
TEST(GravityFilter, ReplacedSamplesAlignTheEstimateAtOnce) {
    Fixture fx;
    const V3 first(0.0f, 2.7f, -9.4f);
    fx.gf.updateAlignment(first, kStill, kStill, V3());
    for (int i = 0; i < 5; ++i) fx.gf.updateAlignment(first, kStill, kStill, V3());
    const M3x3 firstAlignment = fx.gf.getAlignment().matrix();
    const V3 estimate(0.3f, 0.1f, -9.8f);
    fx.gf.replaceSamples(estimate);
    EXPECT_EQ(fx.gf.numSamples(), 1u);
    EXPECT_EQ(fx.gf.getInitialGravityDir()(1), first(1));
    EXPECT_LT(angleBetween(V3(fx.gf.getAlignment().matrix() * estimate), V3(0, 0, -1)), 1e-5);
    EXPECT_EQ(angleOf(M3x3(fx.gf.getAlignment().matrix().T() * fx.gf.getAlignmentNew().matrix())), 0.0f);
    // Moving fast with a known gravity: no sample, no step; the estimate stays aligned.
    fx.gf.updateAlignment(estimate, V3(1.0f, 0, 0), kStill, V3());
    EXPECT_LT(angleBetween(V3(fx.gf.getAlignment().matrix() * estimate), V3(0, 0, -1)), 1e-5);
    fx.gf.replaceSamples(first);
    EXPECT_LT(angleOf(M3x3(fx.gf.getAlignment().matrix().T() * firstAlignment)), 1e-6);

    // On an empty filter the estimate is the first sample.
    Fixture empty;
    empty.gf.replaceSamples(estimate);
    EXPECT_EQ(empty.gf.getInitialGravityDir()(0), estimate(0));
    EXPECT_LT(angleBetween(V3(empty.gf.getAlignment().matrix() * estimate), V3(0, 0, -1)), 1e-5);
    LogCapture log(Logger::ERROR);
    empty.gf.replaceSamples(V3());
    empty.gf.replaceSamples(V3(0, INFINITY, -9.8f));
    EXPECT_EQ(log.count("GravityFilter: gravity sample refused"), 2u);
    EXPECT_EQ(empty.gf.numSamples(), 1u);
    EXPECT_LT(angleBetween(V3(empty.gf.getAlignment().matrix() * estimate), V3(0, 0, -1)), 1e-5);
}

TEST(GravityFilter, ResetAndReexpressedSamples) {
    Fixture fx;
    fx.gf.updateAlignment(V3(0, 0.5f, -9.8f), kStill, kStill, V3());
    const VIO::SO3Pose R = VIO::SO3Pose::exp(V3(0.2f, 0, 0));
    fx.gf.transformGravitySamplesInFilter(R);
    // The re-expressed mean is aligned onto the target again.
    const V3 moved(R.matrix() * V3(0, 0.5f, -9.8f));
    EXPECT_LT(angleBetween(V3(fx.gf.getAlignment().matrix() * moved), V3(0, 0, -1)), 1e-4);
    fx.gf.reset();
    EXPECT_EQ(fx.gf.numSamples(), 0u);
    LogCapture log(Logger::ERROR);
    fx.gf.getAlignment();  // no first sample: reported
    EXPECT_EQ(log.count("!AR::Math::isZero(initialGravityDir_s)"), 1u);
}

} // namespace
