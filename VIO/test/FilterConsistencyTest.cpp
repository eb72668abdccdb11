// Monte-Carlo consistency of the whole filter on the analytic trajectory:
// noisy IMU with bias walk at the configured variances, pose updates at 30 Hz.
#include "VIO/EkfManager.h"
#include "VIO/SensorFusionParameters.h"

#include "DenseProducts.h"
#include "LogCapture.h"
#include "Trajectory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>

namespace VIO {
namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using Testing::f;
using Testing::rotationError;
using Testing::Trajectory;


// Runs one trial and returns e^T P^-1 e over rotation, position and velocity, which averages 9 for
// a consistent filter. A refused update returns 1e9 instead, which lifts the mean of 50 runs to at
// least 2e7 and fails the test.
double runOnce(unsigned seed) {
    Trajectory traj;
    SensorFusionParameters params;
    params.Autocal.setAll(false);
    params.Pseudomeasurements.useGravityUpdate = false;
    params.Processnoise.varWBias = 1e-8f;
    params.Processnoise.varABias = 1e-6f;
    auto sm = std::make_unique<StateManager>();
    auto mgr = std::make_unique<EkfManager>(*sm);
    mgr->setParameters(&params, nullptr);
    State& s = sm->getState();
    State::NavigationStates& n = s.getNavStates();

    std::mt19937 rng(seed);
    std::normal_distribution<double> g01(0, 1);
    auto gauss3 = [&](double sd) { return V3(float(sd * g01(rng)), float(sd * g01(rng)), float(sd * g01(rng))); };

    // Initial errors drawn from the initial covariance.
    const double sdW = 1e-3, sdTh = 0.01, sdA = 0.01, sdP = 0.01, sdV = 0.01;
    // The order is gyro bias 0-2, rotation 3-5, accelerometer bias 6-8, position 9-11, velocity
    // 12-14. The idx table at the end picks from the same order, so the two must change together.
    float var0[15];
    for (int i = 0; i < 3; ++i) {
        var0[i] = float(sdW * sdW), var0[3 + i] = float(sdTh * sdTh), var0[6 + i] = float(sdA * sdA);
        var0[9 + i] = float(sdP * sdP), var0[12 + i] = float(sdV * sdV);
    }
    s.setErrorCovarMatrix(var0, 15);
    const double t0 = 0.2;
    V3 trueWBias(0.01f, -0.02f, 0.005f), trueABias(0.05f, -0.03f, 0.02f);
    // These start values are the truth with the drawn error taken off, so an error is truth minus
    // estimate; for the rotation that is a factor exp(-e) on the right. The errors formed at the
    // end have to keep this convention.
    n.WBias = trueWBias - gauss3(sdW);
    n.Abias = trueABias - gauss3(sdA);
    n.Rsb = f(traj.rotation(t0)) * expRotation(gauss3(sdTh) * -1.0f);
    n.Tsb = f(traj.position(t0)) - gauss3(sdP);
    n.Vsb = f(traj.velocity(t0)) - gauss3(sdV);
    n.Gravity = f(traj.g);

    const double imuRate = 240, dt = 1.0 / imuRate;
    const float Ng = 1e-5f, Na = 8e-4f;  // continuous-time densities
    const M3x3 gyroNoise(Ng, 0, 0, 0, Ng, 0, 0, 0, Ng), accelNoise(Na, 0, 0, 0, Na, 0, 0, 0, Na);
    const double sdPose = 0.01, sdRot = 0.01;
    PoseMeasurement::M6x6 poseCov;
    for (int i = 0; i < 6; ++i) poseCov(i, i) = float(i < 3 ? sdPose * sdPose : sdRot * sdRot);

    const int frames = 45, perFrame = 8;
    for (int k = 0; k < frames * perFrame; ++k) {
        // Sampling at the middle of the step makes a rate held constant over dt accurate to second
        // order.
        const double tm = t0 + (k + 0.5) * dt;
        trueWBias += gauss3(std::sqrt(double(params.Processnoise.varWBias) * dt));
        trueABias += gauss3(std::sqrt(double(params.Processnoise.varABias) * dt));
        // White noise of density N averaged over dt has variance N / dt: 1e-5 * 240 = 0.0024,
        // about 0.049 rad/s. The bias walk above grows with time and so takes its variance times
        // dt.
        mgr->mCurrentGyro = f(traj.bodyRate(tm)) + trueWBias + gauss3(std::sqrt(Ng / dt));
        mgr->mCurrentAccel = f(traj.specificForce(tm)) + trueABias + gauss3(std::sqrt(Na / dt));
        const bool frameEnd = (k + 1) % perFrame == 0;
        mgr->integrateStateAndCovariance(0, float(dt), gyroNoise, accelNoise, frameEnd, false);
        if (!frameEnd) continue;
        const double t = t0 + (k + 1) * dt;
        const M3x3 Rm = f(traj.rotation(t)) * expRotation(gauss3(sdRot));
        mgr->getPoseMeasurement().setPose(
            SE3Pose(SO3Pose(Rm, AR::Math::detail::NoEnforce()), f(traj.position(t)) + gauss3(sdPose)),
            poseCov);
        mgr->getPoseMeasurement().setupBodyPoseMeasurement(s);
        IMeasurement* list[] = {&mgr->getPoseMeasurement()};
        if (!mgr->newMeasurementsUpdate(AR::Common::ArrayView<IMeasurement*>(list, 1))) return 1e9;
    }
    const double T = t0 + frames * perFrame * dt;
    const V3 eTh = rotationError(n.Rsb, f(traj.rotation(T)));
    const V3 eP = f(traj.position(T)) - n.Tsb, eV = f(traj.velocity(T)) - n.Vsb;
    const double e[9] = {eTh(0), eTh(1), eTh(2), eP(0), eP(1), eP(2), eV(0), eV(1), eV(2)};
    const int idx[9] = {3, 4, 5, 9, 10, 11, 12, 13, 14};
    double P[9][9];
    // Cutting the block out of P before inverting marginalises over the biases; inverting the full
    // matrix first would condition on them and expect smaller errors.
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) P[i][j] = s.P()(idx[i], idx[j]);
    return Testing::quadraticFormOfInverse<9>(P, e);
}

TEST(FilterConsistency, MeanNEESOfRotationPositionVelocity) {
    LogCapture quiet(Logger::ERROR);
    const int runs = 50;
    double sum = 0;
    for (int r = 0; r < runs; ++r) sum += runOnce(1000u + unsigned(r));
    const double mean = sum / runs;
    // 95% band of a chi-squared with 9 * 50 degrees of freedom, divided by 50.
    EXPECT_GT(mean, 7.8);
    // The sum has deviation sqrt(2 * 450) = 30, or 0.6 after the division, so the band is 9 plus
    // or minus about 1.2. A mean above it tells of a covariance too small for the real errors, one
    // below it of a covariance too large.
    EXPECT_LT(mean, 10.2);
}

} // namespace
} // namespace VIO
