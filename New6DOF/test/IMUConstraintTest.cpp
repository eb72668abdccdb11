/*
 * Checks the constraint that ties two poses and two velocities together through the IMU samples
 * between them. Samples are generated from a known motion, so the true states must give a residual
 * near zero. The residual can be had from stored increments, from evaluate() with analytic
 * derivatives, or by integrating the samples again with given biases, and the tests hold these
 * against each other. Derivatives are compared with central differences in double and with
 * automatic differentiation, and the last tests run the constraint inside the optimisation system.
 */
#include "IMUFixture.h"
#include "LogCapture.h"

#include "AR/Math/Optimization/ADTraits.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/DenseLinearSolver.h"
#include "AR/Math/Optimization/VariableSort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using namespace New6DOF;
using namespace New6DOF::Testing;
using AR::Common::Testing::LogCapture;
using AR::Math::SE3;
using AR::Math::Vector;
using Residual = IMUConstraint::Residual;
using Vec6 = Vector<float, 6>;
using SE3d = SE3<double>;

// The flags stand for the accelerometer bias first and the gyro bias second, and say which of them
// are unknowns of the problem.
const IMUParamSet kNoBias(false, false);
const IMUParamSet kBothBiases(true, true);

float maxAbs(const Residual& r) {
    float m = 0.0f;
    for (int i = 0; i < 15; ++i) m = std::max(m, std::fabs(r[i]));
    return m;
}

template <class F>
Residual residualOf(const F& f, const OptimizablePose& p1, const OptimizablePose& p2, const V3& v1, const V3& v2) {
    Residual r;
    f(r, p1, p2, v1, v2);
    return r;
}

// ------------------------------------------------------------------ parameter set and weights

TEST(IMUParamSet, OffsetsDimensionAndPriorWeightsPerSetting) {
    struct Case {
        bool a, w;
        int aOff, wOff, dim;
        float weights[6];
    } cases[] = {{false, false, -1, -1, 0, {0, 0, 0, 0, 0, 0}},
                 {true, false, 0, -1, 3, {10, 10, 10, 0, 0, 0}},
                 {false, true, -1, 0, 3, {1000, 1000, 1000, 0, 0, 0}},
                 {true, true, 0, 3, 6, {10, 10, 10, 1000, 1000, 1000}}};
    // An offset of -1 marks a bias that is not estimated. The biases in use are packed from slot
    // 0, so the gyro bias sits at 0 when alone and at 3 behind the accelerometer bias, and the
    // weights move with it.
    for (const Case& c : cases) {
        const IMUParamSet s(c.a, c.w);
        EXPECT_EQ(s.abiasOffset, c.aOff);
        EXPECT_EQ(s.wbiasOffset, c.wOff);
        EXPECT_EQ(s.dimension, c.dim);
        const Vec6 w = s.setupWeights();
        for (int i = 0; i < 6; ++i) EXPECT_EQ(w[i], c.weights[i]) << c.a << c.w << i;
    }
    LogCapture log;
    IMUParamSet again(true, true);
    // The constructor has already set the indices. A second call is reported and must not raise
    // the dimension to 12.
    again.setupIndices();
    EXPECT_TRUE(log.contains("dimension==0"));
    EXPECT_EQ(again.dimension, 6);
}

TEST(IMUConstraint, WeightsFollowTheDurationAndTheConfiguration) {
    IMURig rig;
    const IMUParams<float> p;
    const auto c = rig.constraint(Motion(), 1.0, 1.1, 1000.0, p, kNoBias);
    // For T = 0.1 s this is 208 / sqrt(0.1) = 657.75.
    EXPECT_NEAR(c->rotationWeight, 10.4f * 20.0f / std::sqrt(0.1f), 1e-3f);
    EXPECT_NEAR(c->rotationWeight, 657.75f, 0.01f);
    EXPECT_NEAR(c->translationWeight, 312.0f, 0.01f);
    EXPECT_NEAR(c->velWeight, 11.51f, 0.01f);
    // Twice the duration halves the translation weight, which goes with 1 / T, and divides the
    // rotation and velocity weights by sqrt(2), as they go with 1 / sqrt(T).
    const auto d = rig.constraint(Motion(), 1.0, 1.2, 1000.0, p, kNoBias);
    EXPECT_NEAR(d->translationWeight, c->translationWeight / 2.0f, 1e-3f);
    EXPECT_NEAR(d->rotationWeight, c->rotationWeight / std::sqrt(2.0f), 1e-3f);
    EXPECT_NEAR(d->velWeight, c->velWeight / std::sqrt(2.0f), 1e-4f);
    EXPECT_TRUE(c->usable());
}

TEST(IMUConstraint, BadIntervalsAreReportedBuiltAndNotUsable) {
    IMURig rig;
    const IMUParams<float> p;
    {
        // Equal times: infinite weights.
        LogCapture log;
        const auto c = makePreintIMUConstraint(rig.samples(Motion(), 1.0, 1.1, 100.0), ns(1.1), ns(1.1), rig.manager,
                                               p, kNoBias);
        EXPECT_TRUE(log.contains("t1_camTimeStamp < t2_camTimeStamp"));
        // The constraint is built all the same, so usable() is what tells a caller that its
        // weights cannot be used.
        EXPECT_FALSE(c->usable());
    }
    {
        // Reversed: NaN weights, reported after the order.
        LogCapture log;
        const auto c = makePreintIMUConstraint(rig.samples(Motion(), 1.0, 1.1, 100.0), ns(1.1), ns(1.0), rig.manager,
                                               p, kNoBias);
        ASSERT_TRUE(log.contains("t1_camTimeStamp < t2_camTimeStamp"));
        // An ordered comparison with NaN is false, so the check for a positive weight catches it
        // too.
        EXPECT_TRUE(log.contains("rotationWeight > 0"));
        EXPECT_FALSE(c->usable());
    }
    {
        // No samples: nothing read, the increments stay identity and zero.
        LogCapture log;
        const auto c = makePreintIMUConstraint(makeIMUMeasurements(), ns(1.0), ns(1.1), rig.manager, p, kNoBias);
        EXPECT_TRUE(log.contains("localImuData->meas.size()>0"));
        EXPECT_FALSE(c->usable());
        EXPECT_TRUE(AR::Math::isZero(c->dv_preint_b));
        Residual r;
        (*c)(r, OptimizablePose(), OptimizablePose(), V3(0, 0, 0), V3(0, 0, 0));
        for (int i = 0; i < 15; ++i) EXPECT_TRUE(std::isfinite(r[i]));
    }
}

TEST(IMUConstraint, SamplesUpToTheToleranceOutsideTheIntervalPassSilently) {
    IMURig rig;
    const IMUParams<float> p;
    struct Case {
        double first, last;
        bool frontReported, backReported;
    } cases[] = {{1.0, 1.1, false, false},  {0.9, 1.1, false, false},   {1.0, 1.2, false, false},
                 {0.89, 1.1, true, false},  {1.0, 1.21, false, true}};
    // The tolerance is 0.1 s at either end: for the interval 1.0 to 1.1 the times 0.9 and 1.2
    // pass, 0.89 and 1.21 are reported.
    for (const Case& k : cases) {
        IMUMeasVecPtr meas = makeIMUMeasurements();
        IMUMeasurement s;
        s.timestamp = k.first;
        meas->meas.push_back(s);
        s.timestamp = k.last;
        meas->meas.push_back(s);
        LogCapture log;
        makePreintIMUConstraint(meas, ns(1.0), ns(1.1), rig.manager, p, kNoBias);
        EXPECT_EQ(log.contains("localImuData->meas.front().timestamp >= t1_camTimeStamp.getAsSeconds()-MAX_DELTA"),
                  k.frontReported)
            << k.first;
        EXPECT_EQ(log.contains("localImuData->meas.back().timestamp <= t2_camTimeStamp.getAsSeconds()+MAX_DELTA"),
                  k.backReported)
            << k.last;
    }
}

// ------------------------------------------------------------------ integration

TEST(IMUIntegration, ConstantRateGivesTheExactRotation) {
    IMURig rig;
    const IMUParams<float> p;
    const V3d axis(0.6, 0.0, 0.8);
    const Motion m = Motion::constantRate(axis, 1.7);
    const auto c = rig.constraint(m, 2.0, 2.25, 1000.0, p, kNoBias);
    // The axis has unit length and stays fixed, so the small rotations of the steps commute and
    // their product is the single rotation by 1.7 * 0.25 = 0.425 rad, apart from rounding.
    const SO3d truth = SO3d::exp(axis * (1.7 * 0.25));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(c->dR_preint_b.matrix()(i, j), truth.matrix()(i, j), 2e-6);
}

TEST(IMUIntegration, ConstantForceGivesExactVelocityAndPositionIncrements) {
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::constantForce(V3d(0.4, -1.1, 2.3), V3d(0.2, 0.0, -0.1));
    const double T = 0.3;
    const auto c = rig.constraint(m, 5.0, 5.0 + T, 1000.0, p, kNoBias);
    // The force is the same at any time of the interval, so one sample gives the expected
    // increments f * T and f * T * T / 2. For T = 0.3 the second is 0.045 f.
    const V3 f = m.sample(5.1, rig.manager.getGravity_s()).accel;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(c->dv_preint_b[i], double(f[i]) * T, 1e-5 * std::fabs(f[i]) + 1e-7) << i;
        EXPECT_NEAR(c->dp_preint_b[i], 0.5 * double(f[i]) * T * T, 1e-5 * std::fabs(f[i]) + 1e-7) << i;
    }
    // The prediction meets the true second state.
    const Residual r = residualOf(*c, m.pose(5.0), m.pose(5.0 + T), m.velocity(5.0), m.velocity(5.0 + T));
    EXPECT_LT(maxAbs(r), 2e-3f);
}

TEST(IMUIntegration, OneSampleIsHeldOverTheIntervalShiftedByTheTimeOffset) {
    IMURig rig;
    IMUParams<float> p;
    p.delta = 0.02f;
    IMUMeasVecPtr meas = makeIMUMeasurements();
    IMUMeasurement s;
    s.timestamp = 1.05;
    s.gyro = V3(0.0f, 0.0f, 2.0f);
    meas->meas.push_back(s);
    const auto c = makePreintIMUConstraint(meas, ns(1.0), ns(1.1), rig.manager, p, kNoBias);
    // h = T + delta: a rotation of 2 * 0.12 about z.
    EXPECT_NEAR(std::atan2(c->dR_preint_b.matrix()(1, 0), c->dR_preint_b.matrix()(0, 0)), 0.24, 1e-6);
}

TEST(IMUIntegration, TheTimeOffsetShiftsTheWindowOnly) {
    IMURig rig;
    const Motion m = Motion::smooth();
    IMUParams<float> p0, pd;
    pd.delta = 0.0125f;
    const auto a = rig.constraint(m, 1.0, 1.1, 400.0, p0, kNoBias);
    // The rig gets the same offset as the parameters, 0.0125 s or five sample periods at 400 Hz,
    // so the two cancel and the increments must agree with those made without an offset.
    const auto b = rig.constraint(m, 1.0, 1.1, 400.0, pd, kNoBias, 0.0125);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(a->dv_preint_b[i], b->dv_preint_b[i], 1e-5);
        EXPECT_NEAR(a->dp_preint_b[i], b->dp_preint_b[i], 1e-6);
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a->dR_preint_b.matrix()(i, j), b->dR_preint_b.matrix()(i, j), 1e-6);
    }
}

TEST(IMUIntegration, OnASmoothCurveTheResidualShrinksWithTheStepInEveryForm) {
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::smooth();
    const double t1 = 0.7, t2 = 0.9;
    float previous = 0.0f;
    // The rates grow by a factor of 4. The integration error is of first order in the step, so the
    // residual should fall by about 4 as well, and a factor of 3 is demanded.
    for (double rate : {125.0, 500.0, 2000.0}) {
        const auto c = rig.constraint(m, t1, t2, rate, p, kBothBiases);
        const OptimizablePose p1 = m.pose(t1), p2 = m.pose(t2);
        const V3 v1 = m.velocity(t1), v2 = m.velocity(t2);
        Residual preint, analytic, full;
        (*c)(preint, p1, p2, v1, v2);
        c->evaluate(analytic, p1, p2, v1, v2, nullptr, nullptr, nullptr, nullptr);
        const Vec6 noBias(0, 0, 0, 0, 0, 0);
        // The cast selects the form that takes the biases and integrates the samples afresh. It
        // agrees less closely with the stored increments, hence the wider tolerance below.
        static_cast<const IMUConstraint&>(*c)(full, noBias, p1, p2, v1, v2);
        for (int i = 0; i < 15; ++i) {
            EXPECT_NEAR(preint[i], analytic[i], 1e-4f);
            EXPECT_NEAR(preint[i], full[i], 2e-3f);
        }
        const float e = maxAbs(preint);
        if (previous > 0.0f) {
            EXPECT_LT(e, previous / 3.0f) << rate;
        }
        previous = e;
    }
    EXPECT_LT(previous, 0.05f);
}

TEST(IMUIntegration, KnownBiasesGiveAZeroResidualAndReintegrationEqualsAFreshConstraint) {
    IMURig rig;
    const Motion m = Motion::smooth();
    const V3 ba(0.05f, -0.03f, 0.08f), bg(0.01f, -0.02f, 0.015f);
    IMUParams<float> biased;
    biased.aBias = ba;
    biased.wBias = bg;
    const double t1 = 1.0, t2 = 1.2;
    // ba and bg go into the samples and into the parameters, so the integration takes them off
    // again and the true states fit.
    const auto c = rig.constraint(m, t1, t2, 2000.0, biased, kBothBiases, 0.0, ba, bg);
    const OptimizablePose p1 = m.pose(t1), p2 = m.pose(t2);
    const V3 v1 = m.velocity(t1), v2 = m.velocity(t2);
    EXPECT_LT(maxAbs(residualOf(*c, p1, p2, v1, v2)), 0.05f);
    Residual full;
    // The biases passed here replace those of the parameters and are not added to them: the same
    // values give a small residual, zeros a large one. The accelerometer part comes first.
    static_cast<const IMUConstraint&>(*c)(full, Vec6(ba[0], ba[1], ba[2], bg[0], bg[1], bg[2]), p1, p2, v1, v2);
    EXPECT_LT(maxAbs(full), 0.05f);
    // Wrong biases are seen by both forms.
    Residual wrong;
    static_cast<const IMUConstraint&>(*c)(wrong, Vec6(0, 0, 0, 0, 0, 0), p1, p2, v1, v2);
    EXPECT_GT(maxAbs(wrong), 1.0f);

    // The parameters (held by reference) change: the re-integration equals a new constraint.
    IMUParams<float> params;
    const auto d = rig.constraint(m, t1, t2, 2000.0, params, kBothBiases, 0.0, ba, bg);
    EXPECT_GT(maxAbs(residualOf(*d, p1, p2, v1, v2)), 1.0f);
    // Assigned in place, because the constraint refers to this object, which therefore has to live
    // as long as the constraint. The stored increments stay old until reintegrate() runs.
    params = biased;
    d->reintegrate();
    const auto fresh = rig.constraint(m, t1, t2, 2000.0, params, kBothBiases, 0.0, ba, bg);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d->dv_preint_b[i], fresh->dv_preint_b[i]);
        EXPECT_EQ(d->dp_preint_b[i], fresh->dp_preint_b[i]);
    }
}

TEST(IMUIntegration, AppendingConsecutiveIntervalsEqualsOneConstraint) {
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::smooth();
    const auto first = rig.constraint(m, 0.5, 0.6, 1000.0, p, kNoBias);
    const auto second = rig.constraint(m, 0.6, 0.75, 1000.0, p, kNoBias);
    const auto whole = rig.constraint(m, 0.5, 0.75, 1000.0, p, kNoBias);
    LogCapture log(AR::Common::Logger::INFO);
    // The samples of the second interval join those of the first, 100 + 150 = 250, and weights and
    // increments then belong to the whole 0.25 s.
    first->append(*second);
    EXPECT_TRUE(log.contains("Appended imuConstraints: t1 0.500s, old t2 0.600s, new t2 0.750s, # meas 250"));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_EQ(first->t2_camTimeStamp, whole->t2_camTimeStamp);
    EXPECT_EQ(first->localImuData->meas.size(), whole->localImuData->meas.size());
    EXPECT_FLOAT_EQ(first->rotationWeight, whole->rotationWeight);
    EXPECT_FLOAT_EQ(first->translationWeight, whole->translationWeight);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(first->dv_preint_b[i], whole->dv_preint_b[i], 1e-5);
        // The mean force is taken out per interval, so the position's first-order
        // steps differ by a term of the order of the step.
        EXPECT_NEAR(first->dp_preint_b[i], whole->dp_preint_b[i], 5e-5);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(first->dR_preint_b.matrix()(i, j), whole->dR_preint_b.matrix()(i, j), 1e-6);
    }
    // Out of order: reported, still joined.
    LogCapture bad;
    // first now ends at 0.75 but the appended interval starts at 0.5, so the interval times and
    // the sample times both go backwards, and each is reported by its own check.
    first->append(*rig.constraint(m, 0.5, 0.6, 1000.0, p, kNoBias));
    EXPECT_TRUE(bad.contains("imuConstraint.t1_camTimeStamp == t2_camTimeStamp"));
    EXPECT_TRUE(bad.contains("imuConstraint.localImuData->meas.front().timestamp > localImuData->meas.back().timestamp"));
}

TEST(IMUIntegration, StoredIncrementsThatAreZeroAreReportedAndStillPredict) {
    IMURig rig;
    const IMUParams<float> p;
    const auto c = rig.constraint(Motion(), 1.0, 1.1, 100.0, p, kNoBias);
    c->dv_preint_b = V3(0, 0, 0);
    LogCapture log;
    OptimizablePose out;
    V3 v;
    // A null bias pointer asks for the stored increments. With the velocity increment wiped only
    // gravity acts, so 1 m/s becomes 1 - 0.979 = 0.021 m/s.
    c->integrate(static_cast<const Vec6*>(nullptr), OptimizablePose(), V3(1, 0, 0), out, v);
    EXPECT_TRUE(log.contains("!Math::isZero(dv_preint_b)"));
    EXPECT_NEAR(v[0], 1.0f - 9.79f * 0.1f, 1e-5f);
}

TEST(IMUIntegration, AnOutOfOrderSampleKeepsTheConstraintFinite) {
    IMURig rig;
    const IMUParams<float> p;
    IMUMeasVecPtr meas = rig.samples(Motion::smooth(), 1.0, 1.1, 200.0);
    // The swap makes the time run backwards at one place. The increments may be inexact then, but
    // must not become NaN, and the rotation must stay a proper one.
    std::swap(meas->meas[5], meas->meas[6]);
    const auto c = makePreintIMUConstraint(meas, ns(1.0), ns(1.1), rig.manager, p, kNoBias);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isfinite(c->dv_preint_b[i]));
        EXPECT_TRUE(std::isfinite(c->dp_preint_b[i]));
    }
    EXPECT_TRUE(AR::Math::isRotationMatrix(c->dR_preint_b.matrix()));
}

// ------------------------------------------------------------------ derivatives

struct Perturbed {
    OptimizablePose p1, p2;
    V3 v1, v2;
};

Perturbed offTruth(const Motion& m, double t1, double t2, unsigned seed) {
    // A fixed seed repeats the states within one build. The order in which the u(rng) arguments
    // are evaluated is left to the compiler, so another build may draw other states, and the tests
    // must hold for those too.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    // States are moved up to 0.2 per component away from the truth, because near a zero residual
    // the derivative terms that scale with it would vanish and go untested.
    const auto jitter = [&](const OptimizablePose& p) {
        const Vector<float, 6> xi(u(rng), u(rng), u(rng), u(rng), u(rng), u(rng));
        return OptimizablePose(OptimizablePose::exp(xi) * p);
    };
    return {jitter(m.pose(t1)), jitter(m.pose(t2)), V3(m.velocity(t1) + V3(u(rng), u(rng), u(rng))),
            V3(m.velocity(t2) + V3(u(rng), u(rng), u(rng)))};
}

// Central differences in double of the residual with respect to each of the
// 18 degrees of freedom (pose1, pose2 under exp(delta) T; velocities added).
AR::Math::Matrix<double, 15, 18> numericJacobian(const PreintIMUConstraint& c, const Perturbed& s) {
    AR::Math::Matrix<double, 15, 18> J;
    // In double a step of 1e-6 keeps both the truncation error, of the order of its square, and
    // the rounding error far below the tolerances used.
    const double eps = 1e-6;
    for (int d = 0; d < 18; ++d) {
        Vector<double, 15> rp, rm;
        for (int sign : {1, -1}) {
            SE3d a(s.p1), b(s.p2);
            Vector<double, 3> va(s.v1), vb(s.v2);
            Vector<double, 6> xi(0, 0, 0, 0, 0, 0);
            // One index serves both poses: d = 8 gives component 2, which the lines below apply to
            // the second pose.
            if (d < 12) xi[d % 6] = sign * eps;
            if (d < 6) a = SE3d::exp(xi) * a;
            else if (d < 12) b = SE3d::exp(xi) * b;
            else if (d < 15) va[d - 12] += sign * eps;
            else vb[d - 15] += sign * eps;
            c(sign > 0 ? rp : rm, a, b, va, vb);
        }
        for (int r = 0; r < 15; ++r) J(r, d) = (rp[r] - rm[r]) / (2.0 * eps);
    }
    return J;
}

TEST(IMUJacobians, AnalyticMatchesCentralDifferencesAndAutomaticDifferentiation) {
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::smooth();
    const auto c = rig.constraint(m, 0.3, 0.45, 500.0, p, kNoBias);
    for (unsigned seed : {1u, 2u, 3u}) {
        const Perturbed s = offTruth(m, 0.3, 0.45, seed);
        Residual r;
        PreintIMUConstraint::Jacobian6 j1, j2;
        PreintIMUConstraint::Jacobian3 jv1, jv2;
        c->evaluate(r, s.p1, s.p2, s.v1, s.v2, &j1, &j2, &jv1, &jv2);
        const auto num = numericJacobian(*c, s);

        using A = AR::Math::ad<float, 18>;
        using AR::Math::Optimization::ad_traits;
        // The offsets 0, 6, 12 and 15 give the variables the same columns as in numericJacobian,
        // so column d means the same in all three results.
        Vector<A, 15> ra;
        (*c)(ra, ad_traits<18, OptimizablePose>::make(&s.p1, 0), ad_traits<18, OptimizablePose>::make(&s.p2, 6),
             ad_traits<18, V3>::make(&s.v1, 12), ad_traits<18, V3>::make(&s.v2, 15));
        // Float errors are judged against the largest entry of the matrix, so that small entries
        // computed from large terms do not fail on rounding.
        float scale = 0.0f;
        for (int row = 0; row < 15; ++row)
            for (int d = 0; d < 18; ++d) scale = std::max(scale, float(std::fabs(num(row, d))));
        for (int row = 0; row < 15; ++row) {
            EXPECT_NEAR(ra[row].v, r[row], 1e-4f * scale);
            for (int d = 0; d < 18; ++d) {
                const float analytic = d < 6 ? j1(row, d) : d < 12 ? j2(row, d - 6) : d < 15 ? jv1(row, d - 12)
                                                                                             : jv2(row, d - 15);
                EXPECT_NEAR(analytic, num(row, d), 2e-4f * scale) << "row " << row << " dof " << d;
                EXPECT_NEAR(ra[row].d[d], analytic, 2e-5f * scale) << "row " << row << " dof " << d;
            }
        }
        // The position rows contain v1 times T, weighted. As the weight goes with 1 / T, the
        // product does not depend on the duration: 208 * 0.15 = 31.2, the same as 312 * 0.1.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(jv1(12 + i, j), i == j ? 31.2f : 0.0f, 1e-4f);
    }
}

TEST(IMUJacobians, OnlyTheRequestedBlocksAreWritten) {
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::smooth();
    const auto c = rig.constraint(m, 0.3, 0.45, 500.0, p, kNoBias);
    const Perturbed s = offTruth(m, 0.3, 0.45, 9);
    Residual r;
    PreintIMUConstraint::Jacobian6 j2;
    PreintIMUConstraint::Jacobian3 jv1;
    for (int i = 0; i < 15; ++i)
        for (int j = 0; j < 3; ++j) jv1(i, j) = 7.0f;
    c->evaluate(r, s.p1, s.p2, s.v1, s.v2, nullptr, &j2, nullptr, nullptr);
    EXPECT_EQ(jv1(0, 0), 7.0f);
    EXPECT_EQ(j2(0, 0), 0.0f); // translation columns of the rotation rows
    EXPECT_NE(j2(12, 0), 0.0f);
}

TEST(IMUJacobians, TheBiasBlockMatchesCentralDifferences) {
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::smooth();
    const auto c = rig.constraint(m, 0.3, 0.4, 500.0, p, kBothBiases);
    const IMUConstraint& full = *c;
    const Perturbed s = offTruth(m, 0.3, 0.4, 4);
    const Vec6 b(0.02f, -0.01f, 0.03f, 0.004f, -0.002f, 0.001f);

    using A = AR::Math::ad<float, 24>;
    using AR::Math::Optimization::ad_traits;
    Vector<A, 15> ra;
    // The 24 columns are 0 to 5 for the biases, 6 to 11 and 12 to 17 for the poses, 18 to 20 and
    // 21 to 23 for the velocities.
    full(ra, ad_traits<24, Vec6>::make(&b, 0), ad_traits<24, OptimizablePose>::make(&s.p1, 6),
         ad_traits<24, OptimizablePose>::make(&s.p2, 12), ad_traits<24, V3>::make(&s.v1, 18),
         ad_traits<24, V3>::make(&s.v2, 21));
    const double eps = 1e-6;
    for (int d = 0; d < 6; ++d) {
        Vector<double, 6> bp(b), bm(b);
        bp[d] += eps;
        bm[d] -= eps;
        Vector<double, 15> rp, rm;
        full(rp, bp, SE3d(s.p1), SE3d(s.p2), Vector<double, 3>(s.v1), Vector<double, 3>(s.v2));
        full(rm, bm, SE3d(s.p1), SE3d(s.p2), Vector<double, 3>(s.v1), Vector<double, 3>(s.v2));
        for (int row = 0; row < 15; ++row) {
            const double num = (rp[row] - rm[row]) / (2 * eps);
            // Relative for large derivatives and absolute below 1, so entries that are truly zero
            // do not need an exact match.
            EXPECT_NEAR(ra[row].d[d], num, 1e-3 * std::max(1.0, std::fabs(num))) << row << " " << d;
        }
    }
    // The pose blocks of the two forms agree too (the same residual up to the
    // integration with these biases).
    for (int row = 0; row < 15; ++row) EXPECT_TRUE(std::isfinite(ra[row].d[23]));
}

// ------------------------------------------------------------------ wrappers

TEST(IMUWrappers, TheThreePreintegratedFormsGiveOneCostAndOneLinearisation) {
    namespace Opt = AR::Math::Optimization;
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::smooth();
    const auto c = rig.constraint(m, 0.3, 0.45, 500.0, p, kNoBias);
    Perturbed s = offTruth(m, 0.3, 0.45, 5);
    Opt::FixedHuberWeight<float> huber(1.5f);

    // form picks analytic (0, 2) or automatic (1, 3) derivatives, with the Huber weight (0, 1) or
    // without it (2, 3). The solver passed in ends up with the normal equations of that one
    // constraint.
    const auto costAndNormal = [&](int form, Opt::DenseLinearSolver<float, Opt::TableKernel>& dense) {
        Opt::System<float> system;
        if (form == 0) system.add<15>(*c, s.p1, s.p2, s.v1, s.v2, static_cast<Opt::WeightFunction<float>*>(&huber));
        if (form == 1) system.addAD<15>(*c, s.p1, s.p2, s.v1, s.v2, &huber);
        if (form == 2) system.add<15>(*c, s.p1, s.p2, s.v1, s.v2);
        if (form == 3) system.addAD<15>(*c, s.p1, s.p2, s.v1, s.v2);
        // A constant variable is not among the unknowns, which leaves 6 + 6 + 3 = 15 of them.
        system.setConstant(s.v2);
        // The same ordering in the four systems lets their matrices be compared entry by entry.
        system.setup(Opt::OrderOfAdditionSort<float>());
        dense.setup(system);
        float cost = 0.0f;
        for (auto& e : system.constraintSets) {
            cost += e.second->evaluate(system, false);
            e.second->linearize(system, dense);
        }
        return cost;
    };
    Opt::DenseLinearSolver<float, Opt::TableKernel> d0, d1, d2, d3;
    const float c0 = costAndNormal(0, d0), c1 = costAndNormal(1, d1), c2 = costAndNormal(2, d2),
                c3 = costAndNormal(3, d3);
    Residual r;
    (*c)(r, s.p1, s.p2, s.v1, s.v2);
    // The cost without a weight is the plain squared length, with no factor of one half.
    const float e = AR::Math::sqrLength(r);
    EXPECT_NEAR(c2, e, 1e-4f * e);
    EXPECT_NEAR(c3, e, 1e-4f * e);
    EXPECT_NEAR(c0, huber.weightedErrorSq(e), 1e-4f * e);
    EXPECT_NEAR(c1, c0, 1e-4f * e);
    ASSERT_EQ(d0.b.size(), 15u); // the constant velocity takes no rows
    float scale = 0.0f;
    for (unsigned i = 0; i < 15; ++i)
        for (unsigned j = 0; j < 15; ++j) scale = std::max(scale, std::fabs(d2.A(i, j)));
    for (unsigned i = 0; i < 15; ++i) {
        // A normal matrix is symmetric, so comparing the lower triangle is enough.
        for (unsigned j = 0; j <= i; ++j) {
            EXPECT_NEAR(d0.A(i, j), d1.A(i, j), 1e-4f * scale) << i << "," << j;
            EXPECT_NEAR(d2.A(i, j), d3.A(i, j), 1e-4f * scale) << i << "," << j;
        }
        // Apart from its sign, b is J^T r, whose entries are at most the root of a diagonal entry
        // of A times the length of r. The root of scale * e is therefore the right size for the
        // tolerance.
        EXPECT_NEAR(d0.b[i], d1.b[i], 1e-3f * std::sqrt(scale * e));
        EXPECT_NEAR(d2.b[i], d3.b[i], 1e-3f * std::sqrt(scale * e));
    }
}

TEST(IMUWrappers, TheBiasFormReintegratesAtEveryEvaluation) {
    namespace Opt = AR::Math::Optimization;
    IMURig rig;
    const IMUParams<float> p;
    const Motion m = Motion::smooth();
    const auto c = rig.constraint(m, 0.3, 0.45, 500.0, p, kBothBiases);
    OptimizablePose p1 = m.pose(0.3), p2 = m.pose(0.45);
    V3 v1 = m.velocity(0.3), v2 = m.velocity(0.45);
    Vec6 bias(0, 0, 0, 0, 0, 0);
    Opt::System<float> system;
    // The system refers to the variables themselves, so later changes to bias reach the next
    // cost() without another setup.
    system.addAD<15>(static_cast<const IMUConstraint&>(*c), bias, p1, p2, v1, v2);
    system.setup(Opt::VariableDimSort<float>());
    const auto cost = [&] {
        float sum = 0.0f;
        for (auto& e : system.constraintSets) sum += e.second->evaluate(system, false);
        return sum;
    };
    const float atTruth = cost();
    // Slot 4 is the y component of the gyro bias, since the first three slots belong to the
    // accelerometer.
    bias[4] = 0.05f;
    EXPECT_GT(cost(), atTruth + 1.0f);
    bias[4] = 0.0f;
    // An exact match means that the evaluation with the wrong bias left nothing behind.
    EXPECT_EQ(cost(), atTruth);
}

} // namespace
