/*
 * Tests the pose constraint and the iterative refiner that minimises it, from single Jacobians up
 * to whole runs. SceneFixture builds correspondences from a known pose and attaches them to a
 * constraint, which keeps pointers into the fixture. The refiner asks a constraint for its error
 * and its normal equations, solves for a damped six-component step and keeps the step only if it
 * helps. Small artificial constraints replace the real one where a test has to force a particular
 * way for the run to end.
 */
#include "AR/CV/PoseConstraints.h"
#include "AR/CV/PoseRefiner.h"

#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using AR::Math::SE3;
using AR::Math::SO3;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using V6 = AR::Math::Vector<float, 6>;

// Holds just the optional fixed transform applied after the pose. The pointer is not owned, and
// null means that the pose itself is the camera.
struct Meta {
    SE3<float>* relPose = nullptr;
};
using Corr = AR::CV::Correspondence<V3, V2, Meta>;
using Constraint = AR::CV::IndexedPointObservationStereoPoseConstraint<float, float, Corr, unsigned int>;
using Refiner = AR::CV::SimplePoseRefiner<Constraint>;

// Independent double-precision projection of rel * exp(delta) * pose applied to x.
AR::Math::Vector<double, 2> projectPerturbed(const SE3<float>& pose, const SE3<float>* rel, const V3& x,
                                             const double (&delta)[6]) {
    const AR::Math::Vector<double, 6> d(delta[0], delta[1], delta[2], delta[3], delta[4], delta[5]);
    // The step sits between the fixed transform and the pose, so it changes the pose from the left
    // even when rel is set. Moving it outside rel would test a different derivative.
    SE3<double> p = SE3<double>::exp(d) * SE3<double>(pose);
    if (rel) p = SE3<double>(*rel) * p;
    const AR::Math::Vector<double, 3> pc = p * AR::Math::Vector<double, 3>(x);
    // There are no camera parameters here: observations are plain ratios x / z and y / z.
    return AR::Math::Vector<double, 2>(pc[0] / pc[2], pc[1] / pc[2]);
}

TEST(PoseConstraintJacobian, MatchesFiniteDifferencesOfTheLeftStep) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1, 1);
    SE3<float> rel(SO3<float>::exp(V3(0.05f, -0.2f, 0.1f)), V3(0.1f, 0.02f, -0.03f));
    for (SE3<float>* relPose : {static_cast<SE3<float>*>(nullptr), &rel}) {
        for (int trial = 0; trial < 10; ++trial) {
            const SE3<float> pose(SO3<float>::exp(V3(u(rng), u(rng), u(rng))), V3(u(rng), u(rng), u(rng)));
            // The point is chosen in camera coordinates first and then moved back through the
            // pose, so its depth is between 3 and 5 and the division stays well conditioned.
            const V3 x = pose.inverse() * V3(u(rng), u(rng), 4 + u(rng));
            Meta m;
            m.relPose = relPose;
            const Corr c(x, V2(0, 0), m);
            AR::Math::Matrix<float, 2, 6> J;
            Constraint::computePoseJacobian(c, pose, J);
            // Such a small step works only in double precision; in float most of the difference
            // would be lost to rounding.
            const double h = 1e-6;
            for (int k = 0; k < 6; ++k) {
                double plus[6] = {0, 0, 0, 0, 0, 0}, minus[6] = {0, 0, 0, 0, 0, 0};
                plus[k] = h;
                minus[k] = -h;
                // Differences of double projections: only the float Jacobian's rounding remains.
                const auto a = projectPerturbed(pose, relPose, x, plus), b = projectPerturbed(pose, relPose, x, minus);
                for (int r = 0; r < 2; ++r) {
                    const double fd = (a[r] - b[r]) / (2 * h);
                    // The tolerance is relative for derivatives above 1 in size and absolute below
                    // that, so entries near zero do not demand impossible precision.
                    EXPECT_NEAR(J(r, k), fd, 1e-4 * std::max(1.0, std::fabs(fd)))
                        << (relPose ? "rel " : "mono ") << trial << " row " << r << " col " << k;
                }
            }
        }
    }
}

TEST(PoseConstraintJacobian, AccumulationFillsTheUpperTriangleOnly) {
    AR::Math::Matrix<float, 2, 6> J;
    for (int r = 0; r < 2; ++r)
        for (int k = 0; k < 6; ++k) J(r, k) = float(1 + r * 6 + k);
    const V2 res(0.5f, -2);
    AR::Math::Matrix<float, 6, 6> H;
    // The 99 below the diagonal marks entries that must stay untouched, and the 1 elsewhere shows
    // that the call adds to H instead of overwriting it.
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) H(i, j) = j < i ? 99.0f : 1.0f;
    AR::Math::Vector<float, 6> g;
    // With weight 0.5 and first column (1, 7), g[0] becomes 0.5 * (1 * 0.5 + 7 * -2) = -6.75 and
    // H(0, 0) becomes 1 + 0.5 * (1 + 49) = 26.
    AR::CV::PoseConstraintsHelper::accumulateJacobian<float, float>(J, res, 0.5f, H, g);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(g[i], 0.5f * (J(0, i) * 0.5f + J(1, i) * -2.0f));
        for (int j = 0; j < 6; ++j) {
            if (j < i)
                EXPECT_EQ(H(i, j), 99.0f);
            else
                EXPECT_FLOAT_EQ(H(i, j), 1.0f + 0.5f * (J(0, i) * J(0, j) + J(1, i) * J(1, j)));
        }
    }
}

// n points seen by a camera at truth, observations with optional noise and outliers.
struct SceneFixture {
    // The pose the observations are made from, and so the answer a refinement should reach.
    SE3<float> truth;
    std::vector<Corr> corrs;
    // Indices of the correspondences in use, here simply 0 to n - 1.
    AR::Common::Vector<unsigned int> list;

    SceneFixture(unsigned n, float noise, unsigned outliers, SE3<float>* rel = nullptr, unsigned seed = 1) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1, 1);
        std::normal_distribution<float> nd(0, 1);
        truth = SE3<float>(SO3<float>::exp(V3(0.2f, -0.4f, 0.3f)), V3(0.3f, -0.1f, 0.5f));
        // With a fixed transform the points are seen from rel * truth, while the pose to be
        // recovered is still truth.
        const SE3<float> cam = rel ? *rel * truth : truth;
        const SE3<float> inv = cam.inverse();
        for (unsigned i = 0; i < n; ++i) {
            // Maps the random value from [-1, 1] to a depth from 2 to 6, so the points start in
            // front of the camera.
            const float z = 2 + 4 * (u(rng) + 1) / 2;
            const V3 pc(u(rng) * z * 0.5f, u(rng) * z * 0.5f, z);
            V2 obs(pc[0] / z + noise * nd(rng), pc[1] / z + noise * nd(rng));
            // Outliers replace the first observations, so a test can recognise them by index. They
            // fall in the same image range as good ones and cannot be told apart by position
            // alone.
            if (i < outliers) obs = V2(u(rng) * 0.5f, u(rng) * 0.5f);
            Meta m;
            m.relPose = rel;
            corrs.emplace_back(inv * pc, obs, m);
            list.push_back(i);
        }
    }
    // The constraint keeps the addresses of the list and the correspondences, so the fixture must
    // outlive it and corrs must not grow afterwards; changing entries in place is fine. A scale of
    // 0 asks for one derived from the residuals. A failed assertion here leaves only this helper,
    // not the calling test.
    void attach(Constraint& c, float scale = 0) {
        c.inliers = &list;
        ASSERT_TRUE(c.set(corrs.data(), list.size(), scale, 0));
    }
};

// The largest absolute difference over the nine rotation entries and the three translation
// entries, which is exactly 0 for identical poses.
float poseError(const SE3<float>& a, const SE3<float>& b) {
    float d = 0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            d = std::max(d, std::fabs(a.rotation().matrix()(i, j) - b.rotation().matrix()(i, j)));
        d = std::max(d, std::fabs(a.translation()[i] - b.translation()[i]));
    }
    return d;
}

// Moves the pose with the refiner's own update, so the start is about one such step away. The
// first three components shift the translation and the last three turn it.
SE3<float> perturbed(const SE3<float>& p, float scale) {
    return Refiner::updatePoseFromDelta(p, V6(0.1f, -0.08f, 0.05f, 0.04f, -0.03f, 0.05f) * scale);
}

TEST(PoseRefinerRun, NoiseFreeSceneConvergesToTheTruePose) {
    SE3<float> rel(SO3<float>::exp(V3(0.0f, 0.3f, 0.0f)), V3(-0.1f, 0, 0));
    for (SE3<float>* relPose : {static_cast<SE3<float>*>(nullptr), &rel}) {
        SceneFixture s(30, 0, 0, relPose);
        Refiner r;
        s.attach(r);
        // The refiner is also its own constraint, which is why it is passed to itself.
        ASSERT_TRUE(r.refine_int(perturbed(s.truth, 1), r));
        EXPECT_LT(poseError(r.pose, s.truth), 1e-4f);
        EXPECT_LT(r.error, 1e-4f);
        EXPECT_GT(r.initialError, r.error);
        EXPECT_GE(r.iterations, 2);
    }
}

TEST(PoseRefinerRun, RobustWeightsRejectOutliers) {
    SceneFixture s(60, 0.002f, 8);
    Refiner r;
    s.attach(r);
    ASSERT_TRUE(r.refine_int(perturbed(s.truth, 0.3f), r));
    EXPECT_LT(poseError(r.pose, s.truth), 5e-3f);
    // The weight must be exactly zero, not just small: beyond its threshold the Tukey function is
    // cut off, so these points have no influence left on the solution.
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(r.infos[i].weight, 0.0f) << i;
}

TEST(PoseRefinerRun, ZeroMaxIterationsEvaluatesOnce) {
    SceneFixture s(10, 0, 0);
    Refiner r;
    s.attach(r);
    // With no steps allowed, the run still evaluates the start pose once, counts that as one
    // iteration and reports success with the pose unchanged.
    r.maxIterations = 0;
    const SE3<float> start = perturbed(s.truth, 1);
    ASSERT_TRUE(r.refine_int(start, r));
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(r.convergence.maxIterationsHit, 1);
    EXPECT_EQ(poseError(r.pose, start), 0.0f);
    EXPECT_EQ(r.error, r.initialError);
}

TEST(PoseRefinerRun, IterationLimitReportsOneMoreThanTheLimit) {
    SceneFixture s(20, 0, 0);
    Refiner r;
    s.attach(r);
    // One step is allowed and the start is far enough off that it cannot finish the job. The count
    // of 2 is that step plus the first evaluation.
    r.maxIterations = 1;
    ASSERT_TRUE(r.refine_int(perturbed(s.truth, 2), r));
    EXPECT_EQ(r.iterations, 2);
    EXPECT_EQ(r.convergence.maxIterationsHit, 1);
}

// Pulls the translation to a target with unit normal equations: each damped step
// leaves lambda / (1 + lambda) of the distance, so from 1 the steps are about 0.91,
// 0.09, 9e-4 and 9e-7, and the fourth is below the minimum step.
struct TargetConstraint : AR::CV::AbstractPoseConstraint<float> {
    V3 target{1, 0, 0};
    float evaluatePose(const SE3<float>& p, const bool, const bool) override {
        return AR::Math::length(V3(p.translation() - target));
    }
    void addConstraints(const SE3<float>& p, AR::Math::Matrix<float, 6, 6>& H, AR::Math::Vector<float, 6>& g) override {
        // With a unit matrix the undamped step would reach the target at once, so what remains is
        // due to damping alone. It falls tenfold after each accepted step: 0.1 leaves 0.091, then
        // 0.01 leaves about 9e-4.
        for (int i = 0; i < 6; ++i) H(i, i) = 1.0f;
        for (int i = 0; i < 3; ++i) g[i] = target[i] - p.translation()[i];
    }
};

TEST(PoseRefinerRun, StepSizeStopCountsOnlyTheAcceptedStepsBeforeIt) {
    AR::CV::PoseRefiner<float> r;
    TargetConstraint c;
    ASSERT_TRUE(r.refine_int(SE3<float>(), c));
    EXPECT_EQ(r.convergence.minDeltaChange, 1);
    // Three accepted steps plus one, in line with the runs above, where no step counts as 1 and
    // one step as 2.
    EXPECT_EQ(r.iterations, 4);
    EXPECT_NEAR(r.pose.translation()[0], 1.0f, 1e-6f);
    EXPECT_NEAR(r.initialError, 1.0f, 1e-6f);
}

// A constraint whose normal matrix is not positive definite even after damping.
struct NegativeConstraint : AR::CV::AbstractPoseConstraint<float> {
    float evaluatePose(const SE3<float>&, const bool, const bool) override { return 1.0f; }
    void addConstraints(const SE3<float>&, AR::Math::Matrix<float, 6, 6>& H, AR::Math::Vector<float, 6>& g) override {
        for (int i = 0; i < 6; ++i) {
            H(i, i) = -5.0f;
            g[i] = 1.0f;
        }
    }
};

// A constraint no step can improve: the same error everywhere.
struct FlatConstraint : AR::CV::AbstractPoseConstraint<float> {
    // Counts how often the normal equations are built, which equals the number of steps tried.
    int systems = 0;
    float evaluatePose(const SE3<float>&, const bool, const bool) override { return 1.0f; }
    void addConstraints(const SE3<float>&, AR::Math::Matrix<float, 6, 6>& H, AR::Math::Vector<float, 6>& g) override {
        ++systems;
        for (int i = 0; i < 6; ++i) {
            H(i, i) = 1.0f;
            // The gradient must not be zero: a step of about 0.09 is large enough that the run
            // ends for lack of improvement and not for a tiny step.
            g[i] = 0.1f;
        }
    }
};

// Damping 0.1 fails, 1.0 is retried and fails, then the run ends at the start pose.
TEST(PoseRefinerRun, TwoRejectedStepsEndTheRunAtTheStartPose) {
    AR::CV::PoseRefiner<float> r;
    FlatConstraint c;
    // The start differs from the identity, so a result left at its default value would be noticed.
    const SE3<float> start(SO3<float>::exp(V3(0, 0.2f, 0)), V3(1, 0, 0));
    EXPECT_TRUE(r.refine_int(start, c));
    // The retry with stronger damping builds the equations again instead of reusing the first
    // ones. Ending without improvement still counts as a successful run, unlike a failed solve.
    EXPECT_EQ(c.systems, 2);
    EXPECT_EQ(r.convergence.noImprovement, 1);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(poseError(r.pose, start), 0.0f);
}

TEST(PoseRefinerRun, NonPositivePivotFailsAndKeepsTheStartPose) {
    AR::CV::PoseRefiner<float> r;
    NegativeConstraint c;
    const SE3<float> start(SO3<float>::exp(V3(0.1f, 0, 0)), V3(1, 2, 3));
    // The solve fails on the first system, so the run returns false, but the output pose must
    // still hold the start and not a partial result.
    EXPECT_FALSE(r.refine_int(start, c));
    EXPECT_EQ(r.convergence.failedSolve, 1);
    EXPECT_EQ(poseError(r.pose, start), 0.0f);
}

TEST(PoseConstraintScale, TukeyThresholdFromTheResiduals) {
    // Observations offset by known amounts at the true pose: squared errors d^2.
    const struct {
        std::vector<float> offsets;
        // Zero means that the threshold is derived from the residuals; any other value is used
        // directly.
        float fixedScale;
        // The threshold is stored squared. Five residuals use the middle one, 0.03; with four, the
        // two middle squares 0.0004 and 0.0009 are averaged. Three are too few for an estimate and
        // give a huge value that leaves each weight at practically 1. The fixed 0.05 gives 0.05 *
        // 0.05 = 0.0025.
        float expectedC2;
    } cases[] = {
        {{0.01f, 0.02f, 0.03f, 0.04f, 0.05f}, 0, std::pow(4.6851f * 1.4826f * (1 + 5.0f / 4) * 0.03f, 2.0f)},
        {{0.04f, 0.01f, 0.03f, 0.02f}, 0,
         std::pow(4.6851f * 1.4826f * (1 + 5.0f / 2) * std::sqrt((0.0004f + 0.0009f) / 2), 2.0f)},
        {{0.01f, 0.2f, 0.3f}, 0, 1e30f},
        {{0.01f, 0.02f, 0.03f, 0.04f, 0.05f}, 0.05f, 0.0025f},
    };
    for (const auto& c : cases) {
        SceneFixture s(unsigned(c.offsets.size()), 0, 0);
        // Only the first image coordinate moves and the scene has no noise, so each squared error
        // is just the square of its offset.
        for (size_t i = 0; i < c.offsets.size(); ++i) s.corrs[i].img()[0] += c.offsets[i];
        Constraint k;
        s.attach(k, c.fixedScale);
        const float rms = k.evaluatePose(s.truth, false, true);
        EXPECT_NEAR(k.tukeyThreshSquared, c.expectedC2, 1e-4f * c.expectedC2) << c.offsets.size();
        double sum = 0;
        for (size_t i = 0; i < c.offsets.size(); ++i) {
            const float e = c.offsets[i] * c.offsets[i];
            sum += e;
            EXPECT_NEAR(k.errors[i], e, 1e-6f);
            // With the fixed threshold 0.0025, an offset of 0.03 gives (1 - 0.0009 / 0.0025)^2 =
            // 0.4096, and 0.05 lies on the border and gives 0.
            const float w = e <= c.expectedC2 ? (1 - e / c.expectedC2) * (1 - e / c.expectedC2) : 0.0f;
            EXPECT_NEAR(k.infos[i].weight, w, 1e-3f) << i;
        }
        // The returned error is the plain root mean square over all the points; weights do not
        // enter, so rejected points still raise it.
        EXPECT_NEAR(rms, std::sqrt(sum / c.offsets.size()), 1e-6);
    }
}

TEST(PoseConstraintScale, WithoutUpdateTheLastScaleStays) {
    SceneFixture s(5, 0, 0);
    Constraint k;
    s.attach(k, 0.05f);
    k.evaluatePose(s.truth, false, true);
    ASSERT_FLOAT_EQ(k.tukeyThreshSquared, 0.0025f);
    // The new scale would give 0.01, so a threshold that was recomputed despite the false flag
    // would show.
    k.fixedScale = 0.1f;
    k.evaluatePose(s.truth, false, false);
    EXPECT_FLOAT_EQ(k.tukeyThreshSquared, 0.0025f);
}

TEST(PoseConstraintSet, RefusesFewerThanTheMinimumAndChangesNothing) {
    SceneFixture s(8, 0, 0);
    Constraint k;
    k.inliers = &s.list;
    ASSERT_TRUE(k.set(s.corrs.data(), 8, 0, 6));
    EXPECT_EQ(k.infos.size(), 8u);
    // Pointer, count and scale all differ from the accepted call, so a refusal that had already
    // stored one of them would be caught below.
    EXPECT_FALSE(k.set(s.corrs.data() + 1, 5, 0.5f, 6));
    EXPECT_EQ(k.correspondences, s.corrs.data());
    EXPECT_EQ(k.infos.size(), 8u);
    EXPECT_EQ(k.fixedScale, 0.0f);
}

TEST(PoseConstraintEvaluate, PointsBehindTheCameraGetNoWeightButCount) {
    SceneFixture s(6, 0, 0);
    // Mirror one point through the camera centre: same observation, negative depth.
    const V3 pc = s.truth * s.corrs[2].obj();
    // Negating all three coordinates leaves x / z and y / z as they were, so the residual stays
    // zero and only the sign of the depth can reveal the point.
    s.corrs[2].obj() = s.truth.inverse() * V3(-pc[0], -pc[1], -pc[2]);
    Constraint k;
    s.attach(k);
    // Lines logged by earlier tests could otherwise satisfy the search below.
    dsp_sdk_test::clearLog();
    const float rms = k.evaluatePose(s.truth, false, true);
    EXPECT_EQ(k.infos[2].weight, 0.0f);
    EXPECT_LT(k.infos[2].invDepth, 0.0f);
    EXPECT_NEAR(rms, 0.0f, 1e-5f); // the mirrored point projects onto its observation
    bool logged = false;
    for (const auto& l : dsp_sdk_test::logLines())
        logged = logged || l.text.find("Projecting point behind camera in PointObservationPoseConstraint::project") !=
                               std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(PoseConstraintEvaluate, AnInlierListLongerThanTheSetEntriesIsCut) {
    SceneFixture s(8, 0, 0);
    Constraint k;
    k.inliers = &s.list;
    // The list names eight entries but only six are set, so indices 6 and 7 must not be used: the
    // per-point storage ends at 6.
    ASSERT_TRUE(k.set(s.corrs.data(), 6, 0, 0));
    const float rms = k.evaluatePose(s.truth, false, true);
    EXPECT_NEAR(rms, 0.0f, 1e-5f);
    EXPECT_EQ(k.infos.size(), 6u);
}

TEST(PoseRefinerStatistics, LoggedOnlyWhenARunSucceededOrFailed) {
    dsp_sdk_test::clearLog();
    { AR::CV::PoseRefiner<float> idle; }
    // The statistics are written when a refiner is destroyed, hence the inner scopes that end
    // before the log is read. An idle one must stay silent.
    for (const auto& l : dsp_sdk_test::logLines()) EXPECT_EQ(l.text.find("IRLS runs"), std::string::npos);
    {
        AR::CV::PoseRefiner<float> r;
        // Three successes and one failed solve make four runs, 75 percent. The average divides the
        // nine iterations by the three successful runs, not by all four.
        r.convergence.succeededRuns = 3;
        r.convergence.totalIterations = 9;
        r.convergence.failedSolve = 1;
    }
    bool first = false;
    for (const auto& l : dsp_sdk_test::logLines())
        first = first || l.text.find("3/4 IRLS runs succeeded (75.00 percent). Average 3.00 iterations.") !=
                             std::string::npos;
    EXPECT_TRUE(first);
}

} // namespace
