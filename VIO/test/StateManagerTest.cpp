/*
 * Checks the error-state filter piece by piece: the state index layout, growth and shrinkage of
 * the covariance, IMU propagation, error injection, reset and feature insertion. A small fixture
 * ties one parameter set to one StateManager, and the tests write navigation states and covariance
 * entries straight into it before calling the step under test. Expected values come from closed
 * forms, an analytic trajectory or central differences. The autocalibration flags decide the state
 * indices, so they have to be set before setParameters, and calibration states written directly
 * need updateCalibrationCache before the next propagation.
 */
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "LogCapture.h"
#include "Trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace VIO {
namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using Testing::f;
using Testing::rotationError;
using Testing::Trajectory;
using Params = SensorFusionParameters;

// Largest absolute entry, used as the matrix distance throughout. A NaN entry loses the comparison
// inside std::max and leaves the running maximum as it was, so NaN has to be tested for
// separately, as the zero-reading reset test does.
float maxAbs(const M3x3& m) {
    float x = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) x = std::max(x, std::fabs(m(i, j)));
    return x;
}
// Euclidean distance. Comparing it with exactly 0.0f, as some tests do, demands that every
// component is unchanged.
float dist(const V3& a, const V3& b) {
    const V3 d = a - b;
    return std::sqrt(AR::Math::dot(d, d));
}

// The manager is given a pointer to params, so both live in one object, and params is declared
// first so that it is destroyed last. Tests may edit params.EKF afterwards and see the effect
// without another call, but a change to the Autocal flags needs setParameters again because the
// state layout follows from them.
struct Filter {
    Params params;
    std::unique_ptr<StateManager> sm = std::make_unique<StateManager>();
    explicit Filter(bool allBlocks = false) {
        if (allBlocks) params.Autocal.setAll(true);
        sm->setParameters(&params, nullptr);
    }
    // Returns a reference to the live state, so a test that needs an earlier value has to copy it
    // before the next propagation.
    State::NavigationStates& nav() { return sm->getState().getNavStates(); }
};

// The first 15 indices are fixed, and the optional blocks follow in the order Gamma, Delta, Kg,
// Ka, Ng, Na, Ombg, Ombc, Tbc. Each takes 3 indices except Delta, which takes 1: with the defaults
// 15 + 3 + 1 + 3 + 3 = 25. A disabled block gets index -1 and takes no room, so Tbc moves down
// from 37 to 15 when it is the sole block enabled.
TEST(EKFOffsets, LayoutFollowsTheFlags) {
    struct Case {
        const char* name;
        void (*set)(Params::AutoCalParams&);
        int gamma, delta, kg, ka, ng, na, ombg, ombc, tbc, size;
    } cases[] = {
        {"defaults", [](Params::AutoCalParams&) {}, 15, 18, 19, 22, -1, -1, -1, -1, -1, 25},
        {"all", [](Params::AutoCalParams& a) { a.setAll(true); }, 15, 18, 19, 22, 25, 28, 31, 34, 37, 40},
        {"none", [](Params::AutoCalParams& a) { a.setAll(false); }, -1, -1, -1, -1, -1, -1, -1, -1, -1, 15},
        {"tbc only",
         [](Params::AutoCalParams& a) {
             a.setAll(false);
             a.estimateTbc = true;
         },
         -1, -1, -1, -1, -1, -1, -1, -1, 15, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Params p;
        c.set(p.Autocal);
        EKFOffsets o;
        o.setupStateIndicesFromConfig(p);
        EXPECT_EQ(o.Gamma, c.gamma);
        EXPECT_EQ(o.Delta, c.delta);
        EXPECT_EQ(o.Kg, c.kg);
        EXPECT_EQ(o.Ka, c.ka);
        EXPECT_EQ(o.Ng, c.ng);
        EXPECT_EQ(o.Na, c.na);
        EXPECT_EQ(o.Ombg, c.ombg);
        EXPECT_EQ(o.Ombc, c.ombc);
        EXPECT_EQ(o.Tbc, c.tbc);
        EXPECT_EQ(o.navStateSize(), c.size);
    }
    // An index of -1 marks a disabled block. Asking checkAndReturn for it logs the failed range
    // condition and still hands the value back unchanged.
    LogCapture log(Logger::ERROR);
    EXPECT_EQ(EKFOffsets::checkAndReturn(-1), -1);
    EXPECT_TRUE(log.contains("index>=MIN_STATE_SIZE && index <= MAX_NAV_STATE_SIZE"));
}

// The calibration matrix is upper triangular: 1 + k on the diagonal and n in the order (0,1),
// (0,2), (1,2). K is written out here by hand so that a swapped element of n shows up as a
// non-identity product.
TEST(State, CalibrationInverseIsTheInverse) {
    const V3 k(0.01f, -0.02f, 0.03f), n(0.004f, -0.003f, 0.002f);
    const M3x3 K(1 + k(0), n(0), n(1), 0, 1 + k(1), n(2), 0, 0, 1 + k(2));
    const M3x3 I = K * invertCalibrationMatrix(k, n);
    EXPECT_LT(maxAbs(I - M3x3(AR::Math::IdentityMatrix(3))), 1e-6f);
}

TEST(State, ValidateReportsBadValues) {
    State::NavigationStates ns;
    {
        // The capture lives in its own block so that the clean call is judged apart from the
        // failing one below.
        LogCapture log(Logger::ERROR);
        ns.validate();  // zero gravity is a good vector
        EXPECT_EQ(log.count("Tsb_ok && Gravity_ok && Rsb_ok"), 0u);
    }
    // One NaN component is enough to fail the check. Both the value of the offending vector and
    // the combined condition must reach the log.
    ns.Tsb(1) = std::nanf("");
    LogCapture log(Logger::ERROR);
    ns.validate();
    EXPECT_TRUE(log.contains("NavigationStates::validate() failing: Tsb = "));
    EXPECT_TRUE(log.contains("Tsb_ok && Gravity_ok && Rsb_ok"));
}

// Follows the size through additions and removals: 25 navigation entries, 6 for each window item
// and 3 for each feature, so two items and one feature give 40. Dropping an item gives 34, then
// dropping the feature gives 31.
TEST(State, WindowAndFeaturesKeepTheSize) {
    Filter flt;
    State& s = flt.sm->getState();
    EXPECT_EQ(s.size(), 25);
    // The timestamp is set before the item is added because the item takes over the frame time and
    // the navigation pose current at that moment.
    s.setFrameTimestamp(100);
    s.addSlidingWindowItem();
    flt.nav().Tsb = V3(1, 2, 3);
    s.setFrameTimestamp(200);
    s.addSlidingWindowItem();
    s.addFeature(V3(0.1f, 0.2f, 0.3f));
    EXPECT_EQ(s.size(), 25 + 12 + 3);
    s.deleteOldestSlidingWindowItem();
    // After the removal the second item has moved to slot 0, recognisable by time 200 and by the
    // position written between the two additions.
    EXPECT_EQ(s.getSlidingWindow()[0].timestamp, 200);
    EXPECT_EQ(s.getSlidingWindow()[0].Tsb(2), 3.0f);
    s.deleteFeature(0);
    EXPECT_EQ(s.size(), 31);
    EXPECT_EQ(s.numFeatures(), 0);
    LogCapture log(Logger::ERROR);
    s.deleteFeature(0);  // out of range: reported, nothing changes
    // The first call removes the last item, and the second meets an empty window and must leave
    // the size at 25.
    s.deleteOldestSlidingWindowItem();
    s.deleteOldestSlidingWindowItem();
    EXPECT_EQ(s.size(), 25);
    EXPECT_EQ(s.numSlidingWindowItems(), 0);
}

TEST(State, BodyPoseAndCovariance) {
    Filter flt;
    State& s = flt.sm->getState();
    // Entry (i, j) holds 100 * i + j, so a value read back names its source. The matrix is
    // deliberately not symmetric, which exposes swapped rows and columns.
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j) s.P()(i, j) = float(100 * i + j);
    // Scaled away from a rotation by 0.1 percent: the returned pose has to be orthonormalised,
    // which the row length check below confirms.
    flt.nav().Rsb = expRotation(V3(0.1f, 0.2f, 0.3f)) * 1.001f;
    flt.nav().Delta = 0.002f;
    SE3Pose pose;
    AR::Math::Matrix<float, 6, 6> cov;
    float delta = 0;
    s.getBodyPoseAndCov(pose, cov, delta);
    EXPECT_EQ(delta, 0.002f);
    // The 6x6 result joins the rotation block (indices 3 to 5) with the position block (9 to 11).
    // Thus cov(0, 3) is P(3, 9) = 309 and cov(5, 2) is P(11, 5) = 1105.
    EXPECT_EQ(cov(0, 0), 303.0f);
    EXPECT_EQ(cov(0, 3), 309.0f);
    EXPECT_EQ(cov(5, 2), 1105.0f);
    const M3x3& R = pose.rotation().matrix();
    const float rowLen = std::sqrt(R(0, 0) * R(0, 0) + R(0, 1) * R(0, 1) + R(0, 2) * R(0, 2));
    EXPECT_LT(std::fabs(rowLen - 1), 1e-5f);
}

// Each stage starts from the state the previous one left, so the stages cannot be reordered
// freely. Passing WBias as the gyro reading makes the net body rate zero, which leaves pure
// translation with a closed form.
TEST(StateManager, RungeKuttaClosedForms) {
    Filter flt;
    State::NavigationStates& n = flt.nav();
    n.Gravity = V3(0, 0, -9.81f);
    n.WBias = V3(0.01f, 0, 0);
    n.Rsb = expRotation(V3(0.2f, -0.1f, 0.3f));
    const M3x3 R = n.Rsb;
    // At rest: the body force balances gravity.
    const V3 rest = R.T() * V3(0, 0, 9.81f);
    flt.sm->rungeKutta(0.01f, rest, n.WBias, false);
    EXPECT_LT(dist(n.Tsb, V3()), 1e-6f);
    EXPECT_LT(dist(n.Vsb, V3()), 1e-6f);
    EXPECT_LT(maxAbs(n.Rsb - R), 1e-7f);

    // Constant space acceleration c without rotation.
    const V3 c(0.5f, -1, 2);
    n.Vsb = V3(1, 0, 0);
    // Copies, because n refers to the live state and changes in the call below.
    const V3 v0 = n.Vsb, p0 = n.Tsb;
    const float dt = 0.02f;
    flt.sm->rungeKutta(dt, R.T() * (c - n.Gravity), n.WBias, false);
    EXPECT_LT(dist(n.Vsb, v0 + c * dt), 1e-5f);
    EXPECT_LT(dist(n.Tsb, p0 + v0 * dt + c * (0.5f * dt * dt)), 1e-6f);

    // Rotation only: position and velocity stay.
    const V3 p1 = n.Tsb, v1 = n.Vsb;
    // The last argument restricts the step to the rotation, so the large acceleration must have no
    // effect. The net rate of 1 - 0.01 = 0.99 rad/s over 0.02 s turns the body by about 0.02 rad,
    // far above the 1e-3 bound.
    flt.sm->rungeKutta(dt, V3(1, 2, 3), V3(1, 0, 0), true);
    EXPECT_EQ(dist(n.Tsb, p1), 0.0f);
    EXPECT_EQ(dist(n.Vsb, v1), 0.0f);
    EXPECT_GT(maxAbs(n.Rsb - R), 1e-3f);

    // A non-positive interval does nothing.
    const M3x3 R2 = n.Rsb;
    flt.sm->rungeKutta(0.0f, V3(1, 2, 3), V3(1, 0, 0), false);
    EXPECT_EQ(maxAbs(n.Rsb - R2), 0.0f);
}

// Largest entry of R^T R - I, which is zero for orthonormal columns. A reflection would pass as
// well, since this measures loss of orthonormality and not the sign of the determinant.
float orthonormalityError(const M3x3& r) {
    return maxAbs(r.T() * r - M3x3(AR::Math::IdentityMatrix(3)));
}

// A minute of 200 Hz samples: the rounding of every step must not pile up
// until the navigation state stops being a rotation.
TEST(StateManager, RotationStaysARotationOverAMinuteOfSamples) {
    Filter flt;
    State::NavigationStates& n = flt.nav();
    n.Rsb = expRotation(V3(0.2f, -0.1f, 0.3f));
    const M3x3 R0 = n.Rsb;
    const V3 w(0.4f, -0.3f, 0.6f);
    const float dt = 0.005f;
    const int steps = 12000;
    // Opened before the loop so that a validation error logged during any of the 12000 steps is
    // seen at the end.
    LogCapture log(Logger::ERROR);
    float worst = 0;
    for (int k = 0; k < steps; ++k) {
        flt.sm->rungeKutta(dt, V3(0, 0, 0), w, false);
        // Tracks the worst step, because a drift that is corrected later would be invisible in the
        // final matrix.
        worst = std::max(worst, orthonormalityError(n.Rsb));
    }
    EXPECT_LT(worst, 4e-5f) << "kept near the first sign of drift, well below the check's 1e-4";
    EXPECT_FALSE(log.contains("NavigationStates::validate() failing"));
    // Constant body rate: R(t) = R0 Exp(w t).
    const V3 e = rotationError(R0 * expRotation(w * (dt * float(steps))), n.Rsb);
    // The rate of about 0.78 rad/s gives roughly 47 rad in 60 s, more than seven full turns. The
    // remaining error is therefore taken as the rotation between the two matrices and not as a
    // difference of angles.
    EXPECT_LT(std::sqrt(AR::Math::dot(e, e)), 5e-3f);
}

// The axis has unit length, so the factor is the rotation angle itself. The two angles lie just
// either side of 0.01, where the evaluation changes, and differ by 2e-7. A jump larger than 1e-6
// would come from the formulas and not from the angle.
TEST(StateManager, ExponentialIsContinuousAtTheSeriesThreshold) {
    const V3 axis(0.6f, -0.8f, 0.0f);
    const M3x3 below = expRotation(axis * 0.0099999f), above = expRotation(axis * 0.0100001f);
    EXPECT_LT(maxAbs(below - above), 1e-6f);
    // Against the rotation of the same vector through the axis-angle route.
    V3 ax;
    float angle = 0;
    AR::Math::matrix2AxisAngle(above, ax, angle);
    EXPECT_NEAR(angle, 0.0100001f, 1e-6f);
}

// Noise-free propagation of the analytic trajectory, samples mid-interval.
float propagationError(double rate, bool calibrated) {
    Trajectory traj;
    Filter flt(true);
    State::NavigationStates& n = flt.nav();
    const double t0 = 0.3, T = 1.0;
    n.Rsb = f(traj.rotation(t0));
    n.Tsb = f(traj.position(t0));
    n.Vsb = f(traj.velocity(t0));
    n.Gravity = f(traj.g);
    // IMU errors the model must undo: w_m = K_g Ombg^T w + b_g, a_m = K_a f + b_a.
    M3x3 Kg(AR::Math::IdentityMatrix(3)), Ka(AR::Math::IdentityMatrix(3));
    if (calibrated) {
        n.Kg = V3(0.01f, -0.02f, 0.015f);
        n.Ng = V3(0.003f, -0.002f, 0.004f);
        n.Ka = V3(-0.01f, 0.02f, 0.005f);
        n.Na = V3(0.002f, 0.001f, -0.003f);
        n.Ombg = expRotation(V3(0.01f, -0.02f, 0.005f));
        n.WBias = V3(0.01f, 0.02f, -0.01f);
        n.Abias = V3(0.1f, -0.05f, 0.2f);
        Kg = M3x3(1 + n.Kg(0), n.Ng(0), n.Ng(1), 0, 1 + n.Kg(1), n.Ng(2), 0, 0, 1 + n.Kg(2));
        Ka = M3x3(1 + n.Ka(0), n.Na(0), n.Na(1), 0, 1 + n.Ka(1), n.Na(2), 0, 0, 1 + n.Ka(2));
        // Needed after the direct writes above: propagation works with cached calibration, which
        // would otherwise still belong to the old states.
        flt.sm->updateCalibrationCache();
    }
    // The step count is rounded and dt recomputed from it, so the last step ends exactly at T. At
    // 200 Hz this gives 140 steps of 5 ms.
    const int steps = int(std::lround((T - t0) * rate));
    const double dt = (T - t0) / steps;
    for (int k = 0; k < steps; ++k) {
        // Sampling in the middle of the interval makes a constant reading represent the step to
        // second order. Sampling at its start would lag by half a step.
        const double tm = t0 + (k + 0.5) * dt;
        const V3 gyro = Kg * (n.Ombg.T() * f(traj.bodyRate(tm))) + n.WBias;
        const V3 acc = Ka * f(traj.specificForce(tm)) + n.Abias;
        // Checked once before any propagation, so that an error in undoing the gyro model is
        // reported directly and not just as drift.
        if (k == 0 && calibrated) {
            EXPECT_LT(dist(flt.sm->computeAngularVelocity(gyro), f(traj.bodyRate(tm))), 1e-5f);
        }
        flt.sm->rungeKutta(float(dt), acc, gyro, false);
    }
    const V3 eR = rotationError(f(traj.rotation(T)), n.Rsb);
    return dist(n.Tsb, f(traj.position(T))) + std::sqrt(AR::Math::dot(eR, eR));
}

TEST(StateManager, PropagationTracksTheAnalyticTrajectory) {
    // Four times the rate must at least halve the error. A fault independent of the step length,
    // such as a wrong sign, would not shrink this way.
    const float e200 = propagationError(200, false), e800 = propagationError(800, false);
    EXPECT_LT(e200, 2e-3f);
    EXPECT_LT(e800, e200 * 0.5f);
    // Scale, non-orthogonality, gyro misalignment and biases undone by the IMU model.
    EXPECT_NEAR(propagationError(800, true), e800, 1e-3f);
}

// Error of b against a in the error-state coordinates of the navigation block.
void navError(const State::NavigationStates& a, const State::NavigationStates& b, const EKFOffsets& o,
              float* e) {
    // Blocks up to index 12 sit at fixed positions, while the later ones use the offsets in o. The
    // caller must have enabled every block, because an offset of -1 would write in front of e, and
    // e needs room for all 40 entries.
    auto put = [&](int s, const V3& v) {
        for (int i = 0; i < 3; ++i) e[s + i] = v(i);
    };
    put(0, b.WBias - a.WBias);
    // Rotations enter as a three-element error and not as a matrix difference, matching the three
    // indices they occupy in the state.
    put(3, rotationError(a.Rsb, b.Rsb));
    put(6, b.Abias - a.Abias);
    put(9, b.Tsb - a.Tsb);
    put(12, b.Vsb - a.Vsb);
    put(o.Gamma, b.Gravity - a.Gravity);
    e[o.Delta] = b.Delta - a.Delta;
    put(o.Kg, b.Kg - a.Kg);
    put(o.Ka, b.Ka - a.Ka);
    put(o.Ng, b.Ng - a.Ng);
    put(o.Na, b.Na - a.Na);
    put(o.Ombg, rotationError(a.Ombg, b.Ombg));
    put(o.Ombc, rotationError(a.Ombc, b.Ombc));
    put(o.Tbc, b.Tbc - a.Tbc);
}

// Perturbs one error-state coordinate at a time, propagates, and compares the resulting difference
// with the matching column of phi. The nominal state has non-zero biases, scales and misalignments
// so that terms which vanish at the identity are exercised too.
TEST(StateManager, TransitionMatrixMatchesFiniteDifferences) {
    Filter nominal(true);
    State::NavigationStates& n = nominal.nav();
    n.Rsb = expRotation(V3(0.3f, -0.2f, 0.5f));
    n.Vsb = V3(0.5f, -0.3f, 0.2f);
    n.Gravity = V3(0.1f, 0.2f, -9.8f);
    n.WBias = V3(0.01f, -0.02f, 0.03f);
    n.Abias = V3(0.1f, 0.2f, -0.1f);
    n.Kg = V3(0.01f, -0.02f, 0.015f);
    n.Ng = V3(0.03f, -0.02f, 0.04f);
    n.Ka = V3(-0.01f, 0.02f, 0.005f);
    n.Na = V3(0.02f, 0.01f, -0.03f);
    n.Ombg = expRotation(V3(0.05f, -0.02f, 0.03f));
    nominal.sm->updateCalibrationCache();
    const V3 gyro(0.8f, -1.2f, 0.5f), acc(1.5f, -2.0f, 9.5f);
    const float dt = 0.005f;

    PhiMatrix phi(AR::Math::IdentityMatrix(40));
    // The rotation half way through the interval, built from the calibrated rate.
    // computeStateTransitionMatrix takes it as an argument, so it has to be formed from the state
    // before propagation.
    const M3x3 Rmid = n.Rsb * expRotation(nominal.sm->computeAngularVelocity(gyro) * (0.5f * dt));
    nominal.sm->computeStateTransitionMatrix(dt, Rmid, acc, gyro, phi);

    const EKFOffsets& o = nominal.sm->getState().getOffsets();
    // A trade-off: smaller steps lose digits in float, larger ones add curvature. It also stays
    // below the 0.0075 at which injection clamps Delta.
    const float eps = 2e-3f;
    for (int j = 0; j < 40; ++j) {
        float col[40] = {};
        for (float sign : {1.0f, -1.0f}) {
            // Fresh copies for every sign keep the nominal filter untouched, so each column starts
            // from the same state.
            StateManager start = *nominal.sm, pert = *nominal.sm;
            Vn dx;
            dx[j] = sign * eps;
            // The perturbation goes through the filter's own injection, so rotations are disturbed
            // in the same error coordinates that phi describes. No cache refresh follows here, so
            // injection has to bring the calibration up to date itself.
            pert.expandStateVector(dx);
            start.rungeKutta(dt, acc, gyro, false);
            pert.rungeKutta(dt, acc, gyro, false);
            float e[40] = {};
            navError(start.getState().getNavStates(), pert.getState().getNavStates(), o, e);
            // Summing both signs gives (e+ - e-) / (2 eps). For an unchanged state, 0.002 / 0.004
            // + 0.002 / 0.004 = 1, the diagonal of phi.
            for (int i = 0; i < 40; ++i) col[i] += sign * e[i] / (2 * eps);
        }
        for (int i = 0; i < 40; ++i) EXPECT_NEAR(phi(i, j), col[i], 2e-3f) << "row " << i << " col " << j;
    }
}

// Error indices after the 25 navigation entries: the window item takes 25 to 30 with its position
// first, and the feature takes 31 to 33. Index 26 is therefore the item's y position and 33 the
// third feature parameter, 1 + 0.25 = 1.25.
TEST(StateManager, InjectionClampsDeltaAndMovesWindowAndFeatures) {
    Filter flt;
    flt.sm->getState().addSlidingWindowItem();
    flt.sm->getState().addFeature(V3(0.1f, 0.2f, 1.0f));
    Vn dx;
    dx[18] = 0.01f;  // Delta
    dx[25 + 1] = 0.5f;   // window position
    dx[25 + 6 + 2] = 0.25f;  // feature depth parameter
    flt.sm->expandStateVector(dx);
    EXPECT_FLOAT_EQ(flt.nav().Delta, 0.0075f);
    EXPECT_FLOAT_EQ(flt.sm->getState().getSlidingWindow()[0].Tsb(1), 0.5f);
    EXPECT_FLOAT_EQ(flt.sm->getState().getFeature(0)(2), 1.25f);
    // Cleared so that the window and feature corrections are not applied twice. Delta then goes
    // from 0.0075 by -0.03 to -0.0225 and is held at the lower limit -0.0075.
    dx = Vn();
    dx[18] = -0.03f;
    flt.sm->expandStateVector(dx);
    EXPECT_FLOAT_EQ(flt.nav().Delta, -0.0075f);
}

TEST(StateManager, ResetFromAnAccelerometerReading) {
    {
        // Without gravity estimation the rotation is aligned with gravity: a reading along body -z
        // puts gravity along body +z, which maps onto the output direction -x.
        Filter flt;
        flt.params.Autocal.estimateGravity = false;
        flt.params.Pseudomeasurements.useGravityUpdate = false;
        // Called again because dropping gravity changes the layout: 25 - 3 = 22 entries. Position
        // keeps index 9, since it lies before the optional blocks.
        flt.sm->setParameters(&flt.params, nullptr);
        flt.sm->resetStateAndCovariance(SE3Pose(), V3(), V3(0, 0, -9.81f), false);
        EXPECT_LT(dist(flt.nav().Rsb * V3(0, 0, 1), V3(-1, 0, 0)), 1e-5f);
        EXPECT_LT(dist(flt.nav().Gravity, V3(-9.79f, 0, 0)), 1e-4f);
        EXPECT_EQ(flt.sm->getState().size(), 22);
        EXPECT_FLOAT_EQ(flt.sm->getState().P()(9, 9), 0.0625f);
    }
    {
        // With gravity estimated the given rotation is ignored and the current one kept.
        Filter flt;
        const M3x3 before = flt.nav().Rsb;
        // The translation is still taken from the pose. The gravity direction is opposite to the
        // reading, with the magnitude 9.79 and not the measured 9.81.
        flt.sm->resetStateAndCovariance(SE3Pose(SO3Pose(V3(0.3f, 0, 0)), V3(1, 2, 3)), V3(), V3(0, 0, 9.81f),
                                        false);
        EXPECT_EQ(maxAbs(flt.nav().Rsb - before), 0.0f);
        EXPECT_EQ(flt.nav().Tsb(2), 3.0f);
        EXPECT_LT(dist(flt.nav().Gravity, V3(0, 0, -9.79f)), 1e-4f);
    }
    // A zero vector has no direction to normalise, so both modes must detect it before dividing.
    for (bool estimateGravity : {true, false}) {
        // A zero reading: logged, no NaN, the given rotation kept when aligning.
        Filter flt;
        flt.params.Autocal.estimateGravity = estimateGravity;
        flt.params.Pseudomeasurements.useGravityUpdate = estimateGravity;
        flt.sm->setParameters(&flt.params, nullptr);
        LogCapture log(Logger::ERROR);
        const SO3Pose Rp(V3(0.1f, 0.2f, 0.3f));
        flt.sm->resetStateAndCovariance(SE3Pose(Rp, V3()), V3(), V3(), false);
        EXPECT_TRUE(log.contains("Initial gravity vector is 0"));
        EXPECT_TRUE(AR::Math::isGoodVector(flt.nav().Gravity));
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::isnan(flt.nav().Rsb(i, i)));
        if (!estimateGravity) {
            EXPECT_EQ(maxAbs(flt.nav().Rsb - Rp.matrix()), 0.0f);
        }
    }
}

TEST(StateManager, DampingFactor) {
    Filter flt;
    flt.params.EKF.dampUpdateBelowSpeed = 0.5f;
    flt.params.EKF.covDampingFactor = 20;
    const struct {
        float speed, factor;
    } cases[] = {{0, 20}, {0.25f, 10.5f}, {0.5f, 1}, {2, 1}};
    for (const auto& c : cases) {
        flt.nav().Vsb = V3(0, c.speed, 0);
        EXPECT_FLOAT_EQ(flt.sm->covDampingFactor(), c.factor);
    }
    // A limit of zero switches damping off. At zero speed the ratio would be 0 / 0, so this case
    // must not reach the division.
    flt.params.EKF.dampUpdateBelowSpeed = 0;
    flt.nav().Vsb = V3();
    EXPECT_EQ(flt.sm->covDampingFactor(), 1.0f);
}

TEST(StateManager, NewFeatureParameterAndCovariance) {
    Filter flt;
    State& s = flt.sm->getState();
    // Fills the columns that the new feature will occupy with a non-zero value, so the test
    // notices if its cross terms are not cleared.
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 28; ++j) s.P()(i, j) = 7;
    const M2x2 C(1e-4f, 2e-5f, 2e-5f, 3e-4f);
    const float thr = flt.params.robust.depthParamThreshold;
    // A depth at or above the threshold is stored as its inverse, with the deviation scaled by 1 /
    // depth^2. Smaller depths are stored as a logarithm with deviation std / depth. The call
    // returns the state size after the insertion.
    EXPECT_EQ(flt.sm->appendNewFeature(V3(0.1f, 0.2f, thr), 0.4f, C), 28);
    EXPECT_FLOAT_EQ(s.getFeature(0)(2), 1.0f / thr);
    EXPECT_FLOAT_EQ(s.P()(27, 27), (0.4f / (thr * thr)) * (0.4f / (thr * thr)));
    EXPECT_EQ(s.P()(3, 26), 0.0f);
    EXPECT_EQ(s.P()(26, 25), 2e-5f);
    EXPECT_EQ(flt.sm->appendNewFeature(V3(0.1f, 0.2f, 1.0f), 0.5f, C), 31);
    EXPECT_FLOAT_EQ(s.getFeature(1)(2), 0.0f);  // ln 1
    EXPECT_FLOAT_EQ(s.P()(30, 30), 0.25f);
    LogCapture log(Logger::ERROR);
    // Zero, negative and NaN depths have neither a usable logarithm nor inverse. They are refused,
    // and the size stays 31.
    EXPECT_EQ(flt.sm->appendNewFeature(V3(0.1f, 0.2f, 0.0f), 0.5f, C), 31);
    EXPECT_EQ(flt.sm->appendNewFeature(V3(0.1f, 0.2f, -1.0f), 0.5f, C), 31);
    EXPECT_EQ(flt.sm->appendNewFeature(V3(0.1f, 0.2f, std::nanf("")), 0.5f, C), 31);
    EXPECT_EQ(s.numFeatures(), 2);
}

TEST(StateManager, BootstrapFeatures) {
    Filter flt;
    State& s = flt.sm->getState();
    // One diagonal and one off-diagonal entry: bootstrapping keeps the variance but drops the
    // correlation.
    s.P()(3, 3) = 0.5f;
    s.P()(3, 4) = 0.1f;
    Vec2Vector points;
    points.push_back(V2(0.1f, 0.2f));
    points.push_back(V2(-0.1f, 0.3f));
    DepthEstimateVector depths;
    depths.push_back(DepthEst(2.0f, 0.5f, DepthEst::SET_FROM_STEREO, FrameId()));
    depths.push_back(DepthEst(-1.0f, 0.5f, DepthEst::SET_FROM_STEREO, FrameId()));  // bad depth
    Cov2Vector covs;
    covs.push_back(M2x2(1e-4f, 0, 0, 2e-4f));
    covs.push_back(M2x2(3e-4f, 0, 0, 4e-4f));
    // The three vectors are matched by position. Depth 2 with deviation 0.5 gives ln 2 and
    // variance (0.5 / 2)^2 = 0.0625. The negative depth does not drop its feature, which gets the
    // configured log depth and a variance of 4 instead.
    flt.sm->setInitialCamMeasurements(points, depths, covs);
    EXPECT_EQ(s.size(), 31);
    EXPECT_FLOAT_EQ(s.getFeature(0)(2), std::log(2.0f));
    EXPECT_FLOAT_EQ(s.getFeature(1)(2), flt.params.Features.logDepthBootstrap);
    EXPECT_FLOAT_EQ(s.P()(3, 3), 0.5f);
    EXPECT_EQ(s.P()(3, 4), 0.0f);
    EXPECT_FLOAT_EQ(s.P()(27, 27), 0.0625f);
    EXPECT_FLOAT_EQ(s.P()(30, 30), 4.0f);
    EXPECT_FLOAT_EQ(s.P()(29, 29), 4e-4f);
}

// deleteFeatures against the covariance rebuilt densely from the kept indices.
TEST(StateManager, DeleteFeaturesCompactsTheCovariance) {
    Filter flt;
    State& s = flt.sm->getState();
    // Moves the features to index 31, so the test also covers the window block that deletion must
    // leave alone.
    s.addSlidingWindowItem();
    const int nf = 5;
    for (int i = 0; i < nf; ++i) s.addFeature(V3(float(i), 0, 1));
    const int n = s.size();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) s.P()(i, j) = s.P()(j, i) = u(rng);
    const Mnxn before = s.P();
    // A kept feature between two deleted ones and a kept run at the end make the compaction move
    // blocks by different distances.
    const bool keep[nf] = {false, true, false, true, true};
    InstateFeatBoolVector flags;
    for (bool k : keep) flags.push_back(k);
    flt.sm->deleteFeatures(flags);
    int idx[148], m = 0;
    // Lists the old index of each surviving row: 0 to 30, then 34 to 36, 40 to 42 and 43 to 45, 40
    // in all.
    for (int i = 0; i < 31; ++i) idx[m++] = i;
    for (int f = 0; f < nf; ++f)
        if (keep[f])
            for (int c = 0; c < 3; ++c) idx[m++] = 31 + 3 * f + c;
    ASSERT_EQ(s.size(), m);
    EXPECT_EQ(s.numFeatures(), 3);
    EXPECT_EQ(s.getFeature(0)(0), 1.0f);
    for (int i = 0; i < m; ++i)
        for (int j = i; j < m; ++j) ASSERT_EQ(s.P()(i, j), before(idx[i], idx[j])) << i << "," << j;

    // One flag for three features: the mismatch is logged and nothing is deleted.
    LogCapture log(Logger::ERROR);
    InstateFeatBoolVector wrong;
    wrong.push_back(false);
    flt.sm->deleteFeatures(wrong);
    EXPECT_EQ(s.numFeatures(), 3);
    EXPECT_TRUE(log.contains("featureStatus.size() == (size_t)mState.numFeatures()"));
}

} // namespace
} // namespace VIO
