/*
 * Checks the filter one step at a time on a real state manager: propagation from IMU samples,
 * process noise, pseudo-measurements, removal of a window pose, and starts from a reset or a
 * relocated pose. The tests build a Fixture, write inputs straight into its parameters, navigation
 * states and manager members, call a step, then read back the state, the covariance P or the
 * history. Expected values come from a second route, such as a copied state manager, index
 * arithmetic on an earlier P, or a formula worked out in the test. Several tests depend on call
 * order, because the manager carries gathered time and a running speed maximum from one call to
 * the next.
 */
#include "VIO/EkfManager.h"
#include "VIO/SensorFusionParameters.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::M3x3;
using VIO::V3;
using Params = VIO::SensorFusionParameters;

// The manager works on *sm by reference, so sm is declared first and destroyed last. Passing start
// = false lets a test change params before init(), which is needed for settings that decide which
// blocks the state has.
struct Fixture {
    Params params;
    std::unique_ptr<VIO::StateManager> sm = std::make_unique<VIO::StateManager>();
    std::unique_ptr<VIO::EkfManager> mgr;
    VIO::ResetState rs;
    explicit Fixture(bool start = true) {
        if (start) init();
    }
    // The parameters must reach the manager and the reset state before mgr->init() uses them. The
    // vector is an accelerometer sample at rest with z up.
    void init() {
        mgr = std::make_unique<VIO::EkfManager>(*sm);
        mgr->setParameters(&params, nullptr);
        rs.init(&params);
        mgr->init(0, rs, V3(0, 0, 9.81f));
    }
    VIO::State& state() { return sm->getState(); }
    VIO::State::NavigationStates& nav() { return sm->getState().getNavStates(); }
};

// Gyro and accelerometer noise differ by a factor of 80, so using one in place of the other shows
// up in the checks on Q.
const M3x3 kGyroNoise(1e-5f, 0, 0, 0, 1e-5f, 0, 0, 0, 1e-5f);
const M3x3 kAccelNoise(8e-4f, 0, 0, 0, 8e-4f, 0, 0, 0, 8e-4f);

TEST(EkfManager, CovarianceMovesOnlyOnForcedCalls) {
    Fixture fx;
    const VIO::Mnxn before = fx.state().P();
    fx.mgr->mCurrentGyro = V3(0.5f, -0.2f, 0.3f);
    fx.mgr->mCurrentAccel = V3(0.1f, 0.2f, 9.9f);
    // An unforced step of no length leaves no history entry, so the two 5 ms samples that follow
    // land at indices 0 and 1.
    fx.mgr->integrateStateAndCovariance(0, 0.0f, kGyroNoise, kAccelNoise, false, false);
    EXPECT_EQ(fx.mgr->getHistory().size(), 0u);
    for (int k = 0; k < 2; ++k) fx.mgr->integrateStateAndCovariance(0, 0.005f, kGyroNoise, kAccelNoise, false, false);
    EXPECT_EQ(fx.mgr->getHistory().size(), 2u);
    for (int i = 0; i < fx.state().size(); ++i) EXPECT_EQ(fx.state().P()(i, i), before(i, i));
    // Copied now because the forced step empties the history. The total will be 15 ms with its
    // middle at 7.5 ms; the entries at 5 and 10 ms are nominally equally near, and the later one
    // is expected.
    const M3x3 Rmid = fx.mgr->getHistory()[1].Rsb.matrix();  // t = 10 ms: nearest to 7.5 ms by the rule
    EXPECT_DOUBLE_EQ(fx.mgr->getHistory()[1].timeStamp, double(0.005f + 0.005f));

    // Third sample forced: propagation over 15 ms with the rotation at 10 ms.
    fx.mgr->integrateStateAndCovariance(0, 0.005f, kGyroNoise, kAccelNoise, true, false);
    EXPECT_EQ(fx.mgr->getHistory().size(), 0u);
    VIO::StateManager reference = *fx.sm;  // same biases and calibration
    VIO::PhiMatrix phi(AR::Math::IdentityMatrix(40));
    // Summed in the same float steps as the samples, not written as 0.015f, because the transition
    // matrices below are compared for exact equality.
    const float T = 0.005f + 0.005f + 0.005f;
    reference.computeStateTransitionMatrix(T, Rmid, fx.mgr->mCurrentAccel, fx.mgr->mCurrentGyro, phi);
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j) ASSERT_EQ(fx.mgr->getTransitionMatrix()(i, j), phi(i, j)) << i << "," << j;
    // Noise: variance times T on the diagonal, the gyro noise mapped into the rotation block.
    const VIO::Mnxn& Q = fx.mgr->getProcessNoise();
    EXPECT_FLOAT_EQ(Q(0, 0), fx.params.Processnoise.varWBias * T);
    EXPECT_FLOAT_EQ(Q(15, 15), fx.params.Processnoise.varGamma * T);
    // The noise is equal on all axes, so a rotation leaves it unchanged and the diagonal stays
    // 1e-5 * 0.015 = 1.5e-7.
    EXPECT_FLOAT_EQ(Q(4, 4), 1e-5f * T);
    EXPECT_FLOAT_EQ(Q(13, 13), 8e-4f * T);
    // Position gets no noise of its own. Its covariance changes through the coupling to velocity,
    // which the P(9, 12) check below looks for.
    EXPECT_EQ(Q(9, 9), 0.0f);
    EXPECT_NE(fx.state().P()(9, 12), before(9, 12));
}

// The samples may reach the camera time themselves: a forced step of no
// length then propagates the covariance over the time gathered, with the
// transition and noise of a forced step over it, and leaves the state; with
// nothing gathered it changes nothing.
TEST(EkfManager, AForcedStepOfNoLengthPropagatesWhatWasGathered) {
    Fixture fx;
    const VIO::Mnxn before = fx.state().P();
    // Nothing has been gathered yet, so this covers the empty case: a forced call must not add
    // noise for zero time.
    fx.mgr->integrateStateAndCovariance(0, 0.0f, kGyroNoise, kAccelNoise, true, false);
    for (int i = 0; i < fx.state().size(); ++i) EXPECT_EQ(fx.state().P()(i, i), before(i, i));

    fx.mgr->mCurrentGyro = V3(0.5f, -0.2f, 0.3f);
    fx.mgr->mCurrentAccel = V3(0.1f, 0.2f, 9.9f);
    for (int k = 0; k < 3; ++k) fx.mgr->integrateStateAndCovariance(0, 0.005f, kGyroNoise, kAccelNoise, false, false);
    const M3x3 Rmid = fx.mgr->getHistory()[1].Rsb.matrix();
    // Taken after the last sample, so the comparison below proves that the forced step does not
    // integrate position or velocity a second time.
    const VIO::State::NavigationStates n = fx.nav();
    fx.mgr->integrateStateAndCovariance(0, 0.0f, kGyroNoise, kAccelNoise, true, false);
    EXPECT_EQ(fx.mgr->getHistory().size(), 0u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(fx.nav().Tsb(k), n.Tsb(k));
        EXPECT_EQ(fx.nav().Vsb(k), n.Vsb(k));
    }
    const float T = 0.005f + 0.005f + 0.005f;
    VIO::StateManager reference = *fx.sm;
    VIO::PhiMatrix phi(AR::Math::IdentityMatrix(40));
    reference.computeStateTransitionMatrix(T, Rmid, fx.mgr->mCurrentAccel, fx.mgr->mCurrentGyro, phi);
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j) ASSERT_EQ(fx.mgr->getTransitionMatrix()(i, j), phi(i, j)) << i << "," << j;
    EXPECT_FLOAT_EQ(fx.mgr->getProcessNoise()(13, 13), 8e-4f * T);
    EXPECT_GT(fx.state().P()(12, 12), before(12, 12));
    EXPECT_NE(fx.state().P()(9, 12), before(9, 12));

    // Gathered time is used up: another one changes nothing.
    const VIO::Mnxn after = fx.state().P();
    // If the forced step above had left its 15 ms in place, this call would propagate them again
    // and the variances would grow.
    fx.mgr->integrateStateAndCovariance(0, 0.0f, kGyroNoise, kAccelNoise, true, false);
    for (int i = 0; i < fx.state().size(); ++i) EXPECT_EQ(fx.state().P()(i, i), after(i, i));
}

TEST(EkfManager, AlternativeNoiseScalesWithTheCubeOverTheStep) {
    Fixture fx;
    VIO::Mnxn Q;
    const M3x3 I(AR::Math::IdentityMatrix(3));
    // With total time and step equal, the cube over the step reduces to a square: 0.01^3 / 0.01 =
    // 1e-4.
    fx.mgr->createProcessNoiseMatrix(0.01f, 0.01f, I, 0, kGyroNoise, kAccelNoise, Q);
    EXPECT_FLOAT_EQ(Q(6, 6), fx.params.Processnoise.varABias * 1e-4f);
    fx.mgr->createProcessNoiseMatrix(0.02f, 0.005f, I, 0, kGyroNoise, kAccelNoise, Q);
    // 0.02^3 / 0.005 = 1.6e-3, four times the plain square 4e-4. Swapped time arguments would give
    // 6.25e-6 instead, so this case fixes their order too.
    EXPECT_FLOAT_EQ(Q(12, 12), 8e-4f * 0.02f * 0.02f * 0.02f / 0.005f);
}

TEST(EkfManager, ZeroVelocityDecision) {
    Fixture fx;
    fx.params.Pseudomeasurements.useZeroVelocityUpdate = true;
    // 0.01^2 = 0.0001 lies below 0.03^2 = 0.0009, so NEAR_STATIONARY is refused and counted as
    // skipped, while EXACTLY_STATIONARY is accepted at the same speed.
    fx.nav().Vsb = V3(0.01f, 0, 0);
    EXPECT_FALSE(fx.mgr->needZeroVelocityUpdate(VIO::NEAR_STATIONARY));
    EXPECT_EQ(fx.mgr->getZeroVelStats().lowSpeedZeroVelUpdatesSkipped, 1);
    EXPECT_TRUE(fx.mgr->needZeroVelocityUpdate(VIO::EXACTLY_STATIONARY));
    EXPECT_FALSE(fx.mgr->needZeroVelocityUpdate(VIO::MOVING));
    // With zero velocity and a running maximum of only 0.0001, even EXACTLY_STATIONARY is refused.
    fx.nav().Vsb = V3();
    EXPECT_FALSE(fx.mgr->needZeroVelocityUpdate(VIO::EXACTLY_STATIONARY));
    // 0.05^2 = 0.0025 passes the limit. The call is made for this side effect, so its result is
    // ignored; the maximum then outlives the return to zero velocity and lets the last check
    // succeed.
    fx.nav().Vsb = V3(0.05f, 0, 0);
    fx.mgr->needZeroVelocityUpdate(VIO::UNKNOWN);  // raises the running maximum above 0.03^2
    fx.nav().Vsb = V3();
    EXPECT_TRUE(fx.mgr->needZeroVelocityUpdate(VIO::NEAR_STATIONARY));
}

TEST(EkfManager, PseudoMeasurementOrder) {
    Fixture fx;
    fx.params.Pseudomeasurements.useZeroVelocityUpdate = true;
    fx.params.Reset.useZero1DvelUpdate = true;
    // A one-shot request: appendPseudoMeasurements clears the flag once it has added the
    // measurement, as checked below.
    fx.mgr->mUseConstantVelocity1D = true;
    fx.mgr->startFrame();
    fx.nav().Vsb = V3(0.2f, 0, 0);
    VIO::MeasurementList list;
    fx.mgr->appendPseudoMeasurements(VIO::EXACTLY_STATIONARY, list);
    ASSERT_EQ(list.size(), 4u);
    // The casts give null for another type, so these four checks fix both the kinds and their
    // order in the list.
    EXPECT_NE(dynamic_cast<VIO::ZeroVelocityMeasurement*>(list[0]), nullptr);
    EXPECT_NE(dynamic_cast<VIO::PositionMeasurement*>(list[1]), nullptr);
    EXPECT_NE(dynamic_cast<VIO::ConstantVelocity1DMeasurement*>(list[2]), nullptr);
    EXPECT_NE(dynamic_cast<VIO::GravityLengthMeasurement*>(list[3]), nullptr);
    EXPECT_FALSE(fx.mgr->mUseConstantVelocity1D);
    EXPECT_TRUE(fx.mgr->newMeasurementsUpdate(AR::Common::ArrayView<VIO::IMeasurement*>(list.begin(), list.size())));
    // Only a pull towards zero is required, since the exact result depends on the configured
    // variances.
    EXPECT_LT(std::fabs(fx.nav().Vsb(0)), 0.2f);

    // On the running maximum at zero speed: a zero row with a zero innovation, no NaN.
    fx.nav().Vsb = V3(0.1f, 0, 0);
    // MOVING is refused, yet the call still records 0.1^2 = 0.01 as the running maximum. Without
    // it, NEAR_STATIONARY at zero speed would add no zero-velocity measurement.
    fx.mgr->needZeroVelocityUpdate(VIO::MOVING);
    fx.nav().Vsb = V3();
    VIO::MeasurementList still;
    fx.mgr->appendPseudoMeasurements(VIO::NEAR_STATIONARY, still);
    ASSERT_GE(still.size(), 1u);
    EXPECT_EQ(still[0]->getInnovation()[0], 0.0f);
    EXPECT_TRUE(fx.mgr->newMeasurementsUpdate(AR::Common::ArrayView<VIO::IMeasurement*>(still.begin(), still.size())));
    EXPECT_TRUE(AR::Math::isGoodVector(fx.nav().Vsb, true));

    // No gravity block: no gravity-length measurement.
    Fixture noGravity(false);
    // Must be set before init(), which builds the state without the gravity block. The update is
    // requested all the same, to show that the missing block wins.
    noGravity.params.Autocal.estimateGravity = false;
    noGravity.params.Pseudomeasurements.useGravityUpdate = true;
    noGravity.init();
    VIO::MeasurementList none;
    noGravity.mgr->appendPseudoMeasurements(VIO::MOVING, none);
    EXPECT_EQ(none.size(), 0u);
}

TEST(EkfManager, DeleteIMUStateAgainstDenseRebuild) {
    Fixture fx;
    VIO::State& s = fx.state();
    for (int k = 0; k < 3; ++k) s.addSlidingWindowItem();
    for (int f = 0; f < 2; ++f) s.addFeature(V3(float(f), 0, 1));
    const int n = s.size();
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-1, 1);
    // Random symmetric values make a row or column moved to the wrong place visible. The matrix
    // need not be a valid covariance, because deletion only moves entries.
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j) s.P()(i, j) = s.P()(j, i) = u(rng);
    VIO::InStateFeatureVector features;
    features.push_back(VIO::InStateFeature());
    features.push_back(VIO::InStateFeature());
    features[0].setAnchorIndex(0);
    features[1].setAnchorIndex(2);
    const VIO::Mnxn before = s.P();
    // features[0] is still anchored in window pose 0, the one to be removed, so the call must
    // refuse and leave size and covariance alone.
    EXPECT_FALSE(fx.mgr->deleteIMUState(features));
    EXPECT_EQ(s.size(), n);
    EXPECT_EQ(s.P()(30, 31), before(30, 31));

    features[0].setAnchorIndex(1);
    ASSERT_TRUE(fx.mgr->deleteIMUState(features));
    // Removing pose 0 moves the later poses down by one, so the anchors follow: 1 becomes 0 and 2
    // becomes 1.
    EXPECT_EQ(features[0].getAnchorIndex(), 0);
    EXPECT_EQ(features[1].getAnchorIndex(), 1);
    ASSERT_EQ(s.size(), n - 6);
    EXPECT_EQ(s.numSlidingWindowItems(), 2);
    for (int i = 0; i < n - 6; ++i)
        for (int j = 0; j < n - 6; ++j) {
            // The removed pose held rows and columns 25 to 30. Index 24 maps to itself and index
            // 25 to old index 31, which covers the remaining poses and the features behind them.
            const int oi = i < 25 ? i : i + 6, oj = j < 25 ? j : j + 6;
            ASSERT_EQ(s.P()(i, j), before(oi, oj)) << i << "," << j;
        }
}

TEST(EkfManager, ResetWithPoseOnlyKeepsTheRest) {
    Fixture fx;
    fx.params.Reset.resetWithPoseOnly = true;
    fx.rs.hasGoodResetState = true;
    fx.rs.mSavedNavStates.Tsb = V3(1, 2, 3);
    fx.rs.mInitRotation = VIO::expRotation(V3(0, 0, 0.3f));
    // Velocity and accelerometer bias get values that a full initialisation from the saved states
    // would overwrite, so finding them afterwards proves that only the pose was taken.
    fx.nav().Vsb = V3(0.5f, 0, 0);
    fx.nav().Abias = V3(0.1f, 0, 0);
    const VIO::Mnxn before = fx.state().P();
    fx.mgr->init(5, fx.rs, V3(0, 0, 9.81f));
    EXPECT_EQ(fx.nav().Tsb(2), 3.0f);
    EXPECT_EQ(fx.nav().Rsb(0, 1), fx.rs.mInitRotation(0, 1));
    EXPECT_EQ(fx.nav().Vsb(0), 0.5f);
    EXPECT_EQ(fx.nav().Abias(0), 0.1f);
    EXPECT_EQ(fx.state().P()(3, 3), before(3, 3));
    EXPECT_EQ(fx.rs.mResetPosition(1), 2.0f);
}

TEST(EkfManager, BootstrapAndRelocation) {
    // Must exist before the Fixture, whose constructor already runs the bootstrap that could log
    // the error.
    LogCapture log(Logger::ERROR);
    Fixture fx;
    // The sample passed to init() has length 9.81, but gravity in the state has length 9.79, so
    // the sample's length is not taken over.
    EXPECT_NEAR(std::sqrt(AR::Math::dot(fx.nav().Gravity, fx.nav().Gravity)), 9.79f, 1e-4f);
    EXPECT_EQ(log.count("AR::Math::norm(gravityInState) > 9"), 0u);
    fx.rs.mSavedGravity = V3(0, 0, -9.8f);
    LogCapture info(Logger::INFO);
    // With the last argument true, gravity comes from mSavedGravity. The next test passes false
    // and gets the gravity of the saved navigation states.
    fx.mgr->initFromRelocatedPose(7, V3(1, 0, 0), VIO::expRotation(V3(0.1f, 0, 0)), fx.rs, true);
    EXPECT_EQ(fx.nav().Tsb(0), 1.0f);
    EXPECT_FLOAT_EQ(fx.nav().Gravity(2), -9.8f);
    EXPECT_EQ(info.count(" SFLOG: RESET 7 "), 1u);
}


// With a good saved state the relocalised pose keeps the saved biases, calibration
// and their variances; pose and velocity variances start again from the configuration.
TEST(EkfManager, RelocationRestoresTheSavedState) {
    Fixture fx;
    VIO::ResetState& rs = fx.rs;
    rs.hasGoodResetState = true;
    VIO::State::NavigationStates& saved = rs.mSavedNavStates;
    // Starts from a complete valid state, so the fields not set below stay consistent.
    saved = fx.nav();
    saved.WBias = V3(0.01f, -0.02f, 0.03f);
    saved.Abias = V3(0.1f, 0.2f, -0.1f);
    saved.Gravity = V3(0.1f, 0, -9.78f);
    saved.Ka = V3(0.01f, 0, -0.02f);
    saved.Tsb = V3(5, 5, 5);
    rs.mSavedCovDiag.assign(25, 0.0f);
    // Each variance encodes its own index, for example 8e-3 at index 7, so a value restored to the
    // wrong place is noticed.
    for (int i = 0; i < 25; ++i) rs.mSavedCovDiag[size_t(i)] = 1e-3f * float(i + 1);
    fx.nav().Vsb = V3(1, 0, 0);
    const V3 T(1, 2, 3);
    const M3x3 R = VIO::expRotation(V3(0.1f, -0.2f, 0.3f));
    fx.mgr->initFromRelocatedPose(7, T, R, rs, false);

    const VIO::State::NavigationStates& n = fx.nav();
    EXPECT_EQ(n.Tsb(1), 2.0f);
    EXPECT_EQ(n.Rsb(0, 1), R(0, 1));
    EXPECT_EQ(saved.Tsb(2), 3.0f);  // the saved pose became the relocalised one
    EXPECT_EQ(n.Vsb(0), 0.0f);
    EXPECT_EQ(n.WBias(1), -0.02f);
    EXPECT_EQ(n.Abias(2), -0.1f);
    EXPECT_EQ(n.Ka(2), -0.02f);
    EXPECT_FLOAT_EQ(n.Gravity(2), -9.78f);
    // Ka(2) = -0.02 gives a scale of 1 - 0.02 = 0.98, and the cache must hold its inverse.
    EXPECT_FLOAT_EQ(n.KaInv(2, 2), 1.0f / 0.98f);  // the calibration cache follows Ka
    const VIO::State& s = fx.state();
    ASSERT_EQ(s.size(), 25);
    const auto& u = fx.params.Initialuncertainty;
    // Indices 1, 7, 18 and 23 expect the saved variance, 1e-3 * (index + 1); the others expect the
    // configured one.
    const struct {
        int index;
        float variance;
    } diag[] = {{1, 2e-3f},  {4, u.var0OmSB}, {7, 8e-3f}, {10, u.var0Tsb},
                {13, u.var0Vsb}, {18, 19e-3f}, {23, 24e-3f}, {16, u.var0Gamma}};  // gravity: not withGravity
    for (const auto& d : diag) EXPECT_FLOAT_EQ(s.P()(d.index, d.index), d.variance) << d.index;
    // Only a diagonal was saved, so rotation and position start without correlation.
    EXPECT_EQ(s.P()(3, 9), 0.0f);
}


// The IMU noise enters the rotation and velocity errors through the same matrices as the
// biases do (the transition matrix's bias columns, checked against finite differences):
// Q_rot = T M N_g M^T with -T M the gyro-bias block, Q_vel = T A N_a A^T with -T A the
// accelerometer-bias block.
TEST(EkfManager, ImuNoiseEntersLikeTheBiases) {
    Fixture fx(false);
    // Set before init() so that the state is built with every calibration block enabled.
    fx.params.Autocal.setAll(true);
    fx.init();
    VIO::State::NavigationStates& n = fx.nav();
    n.Kg = V3(0.01f, -0.02f, 0.015f);
    n.Ng = V3(0.03f, -0.02f, 0.04f);
    n.Ka = V3(-0.01f, 0.02f, 0.005f);
    n.Na = V3(0.02f, 0.01f, -0.03f);
    n.Ombg = VIO::expRotation(V3(0.05f, -0.02f, 0.03f));
    // The calibration was written directly into the states, so the cached matrices derived from it
    // must be refreshed before either computation below.
    fx.sm->updateCalibrationCache();
    const M3x3 R = VIO::expRotation(V3(0.3f, -0.2f, 0.5f));
    // Unequal axes and off-diagonal terms make a missing or transposed mapping visible, which
    // noise equal on all axes would hide.
    const M3x3 Ng(2e-5f, 1e-6f, 0, 1e-6f, 1e-5f, 0, 0, 0, 3e-5f);
    const M3x3 Na(8e-4f, 0, 1e-5f, 0, 6e-4f, 0, 1e-5f, 0, 9e-4f);
    const float T = 0.03f;
    VIO::PhiMatrix phi(AR::Math::IdentityMatrix(40));
    fx.sm->computeStateTransitionMatrix(T, R, V3(0.5f, 1, 9.8f), V3(0.3f, -0.2f, 0.1f), phi);
    VIO::Mnxn Q;
    fx.mgr->createProcessNoiseMatrix_new(T, R, 0, Ng, Na, Q);
    const struct {
        int row, biasCol;
        const M3x3& N;
    } blocks[] = {{3, 0, Ng}, {12, 6, Na}};
    for (const auto& b : blocks)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                double s = 0;
                for (int k = 0; k < 3; ++k)
                    for (int l = 0; l < 3; ++l)
                        s += double(phi(b.row + i, b.biasCol + k)) * b.N(k, l) * phi(b.row + j, b.biasCol + l);
                // The bias block is -T M, so the sum is T^2 M N M^T: the signs cancel and one
                // division by T leaves the expected noise. Entries are around 3e-7, so 1e-11 is a
                // tight bound.
                EXPECT_NEAR(Q(b.row + i, b.row + j), s / T, 1e-11) << b.row << ": " << i << "," << j;
            }
}

} // namespace
