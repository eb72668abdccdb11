/*
 * Checks the integration of gyroscope and accelerometer samples into rotation, velocity and
 * position, together with a 9 x 9 covariance, against closed forms and reference computations in
 * double precision. Samples go in through preintegrate, which buffers the two streams, pairs them,
 * steps up to the frame time and leaves later samples for the next call; other tests call the
 * single steps directly. The covariance tests compare one update with a dense matrix model, and
 * the last groups cover inversion and factoring on finalisation and the shared instance count.
 * State order is rotation, velocity, position. Sample times are in nanoseconds, while the
 * preintegrator keeps its own in seconds.
 */
#include "SLAM/IMUPreintegrator.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using SLAM::IMUPreintegrator;
using V3 = IMUPreintegrator::V3;
using M3x3 = IMUPreintegrator::M3x3;
using M9x9 = IMUPreintegrator::M9x9;
using Samples = IMUPreintegrator::SensorMeasurementVector;
using Sample = AR::Common::SensorMeasurement<float>;

using D3 = std::array<double, 3>;
using D33 = std::array<std::array<double, 3>, 3>;
using D99 = std::array<std::array<double, 9>, 9>;

constexpr int64_t kMs = 1000000; // nanoseconds
// The start lies at 1 s, so it reads as 1.0 in the preintegrator's seconds, and samples a few
// milliseconds before it still have positive times.
constexpr int64_t kT0 = 1000 * kMs;

Sample sample(int64_t ns, int32_t type, float x, float y, float z) {
    Sample s;
    s.timeStamp.setAsNanoSeconds(static_cast<uint64_t>(ns));
    s.type = type;
    s.x = x;
    s.y = y;
    s.z = z;
    return s;
}

// Pairs at t0 + k * step (k = first..last): gyroscope first, as the front delivers them.
Samples pairs(int first, int last, int64_t step, const V3& accel, const V3& gyro) {
    // Both samples of a pair carry the same time and the same constant readings, so the expected
    // sums depend only on the number and length of the steps.
    Samples s;
    for (int k = first; k <= last; ++k) {
        s.push_back(sample(kT0 + k * step, AR::Common::SENSOR_GYRO, gyro[0], gyro[1], gyro[2]));
        s.push_back(sample(kT0 + k * step, AR::Common::SENSOR_ACCELEROMETER, accel[0], accel[1], accel[2]));
    }
    return s;
}

IMUPreintegrator::Ptr make(int64_t t0 = kT0) {
    // The last three constants are the values the constructor checks for; others would add error
    // lines and upset the tests that count messages.
    return IMUPreintegrator::Ptr(
        new IMUPreintegrator(t0, V3(0.0002f, 0.0002f, 0.0002f), V3(2.5e-6f, 2.5e-6f, 2.5e-6f), 0.1f, 0.1f, 0.5f));
}

// Rodrigues in double.
D33 expDouble(const D3& w) {
    const double t = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
    D33 r{};
    for (int i = 0; i < 3; ++i) r[i][i] = 1;
    // For a zero vector the factors below would be 0 / 0, so the identity is returned first.
    if (t == 0) return r;
    // R = I + a K + b K^2, with K the cross-product matrix of w. For w = (0, 0, t), K^2 is
    // diag(-t^2, -t^2, 0), so r[0][0] = 1 - (1 - cos t) = cos t and r[1][0] = sin t, as expected.
    const double a = std::sin(t) / t, b = (1 - std::cos(t)) / (t * t);
    const D33 k = {{{0, -w[2], w[1]}, {w[2], 0, -w[0]}, {-w[1], w[0], 0}}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double kk = 0;
            for (int m = 0; m < 3; ++m) kk += k[i][m] * k[m][j];
            r[i][j] += a * k[i][j] + b * kk;
        }
    return r;
}

template <class M>
void expectNear33(const M& actual, const D33& expected, double tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(actual(i, j), expected[i][j], tol) << i << "," << j;
}

void expectNear3(const V3& actual, const D3& expected, double tol) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tol) << i;
}

class IMUPreintegratorTest : public ::testing::Test {
protected:
    // The logger is reset before each test, since many of them count exact numbers of error lines.
    void SetUp() override { AR::Common::Testing::resetLogger(); }
};

// ---- integration steps -----------------------------------------------------

TEST_F(IMUPreintegratorTest, ConstantRateGivesTheExponentialOfTheWholeTurn) {
    auto p = make();
    const V3 w(0.3f, -0.2f, 0.5f);
    // Twenty 5 ms steps, the frame on the last sample; a later pair closes the tail.
    p->preintegrate(pairs(1, 21, 5 * kMs, V3(), w), kT0 + 20 * 5 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 20u);
    // Turns about one fixed axis add up, so twenty 5 ms steps must equal a single exponential of
    // rate times 0.1 s, that is of (0.03, -0.02, 0.05).
    expectNear33(p->mRotation, expDouble({0.3 * 0.1, -0.2 * 0.1, 0.5 * 0.1}), 2e-6);
    // The stored time is in seconds: 1 s start plus 100 ms gives 1.1.
    EXPECT_DOUBLE_EQ(p->mLastSensorTimeStamp, static_cast<double>(kT0 + 100 * kMs) * 1e-9);
}

TEST_F(IMUPreintegratorTest, ConstantForceAndGravityGiveTheEulerSums) {
    auto p = make();
    const V3 f(0.5f, -1.f, 2.f), g(0.f, 0.f, -9.81f);
    // Biases are zero and the matrices are identities, so the acceleration per step is just f + g.
    p->setIntegrationParams(V3(), V3(), M3x3(AR::Math::IdentityMatrix(3)), g, 0.0, M3x3(AR::Math::IdentityMatrix(3)),
                            M3x3(AR::Math::IdentityMatrix(3)));
    const int n = 10;
    const double h = 0.01;
    p->preintegrate(pairs(1, n, 10 * kMs, f, V3()), kT0 + n * 10 * kMs);
    // v_k = k h (f + g); the position takes the velocity before each step.
    for (int i = 0; i < 3; ++i) {
        // On z, a = 2 - 9.81 = -7.81. After ten 10 ms steps the velocity is -0.781. The position
        // sums the earlier velocities, 0 + 1 + ... + 9 = 45 times h^2 a, which is -0.0351.
        const double a = double(f[i]) + double(g[i]);
        EXPECT_NEAR(p->mVelocity[i], n * h * a, 1e-5) << i;
        EXPECT_NEAR(p->mPosition[i], h * h * a * n * (n - 1) / 2, 1e-6) << i;
    }
}

TEST_F(IMUPreintegratorTest, BiasesAndMatricesEnterTheStep) {
    auto p = make();
    // The swap matrix sends x to y, so applying the gyroscope matrices to the wrong stream or
    // leaving them out changes the axis of the result, not just its size.
    const M3x3 swapXY(0.f, 1.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f, 1.f);
    const M3x3 twice(2.f, 0.f, 0.f, 0.f, 2.f, 0.f, 0.f, 0.f, 2.f);
    // theta = C G (w - bg) dt with C swapping x and y, G doubling; f = F (a - ba).
    p->setIntegrationParams(V3(0.1f, 0.f, 0.f), V3(0.f, 0.f, 1.f), swapXY, V3(), 0.0, twice, twice);
    // Gyroscope: 0.3 - 0.1 = 0.2, doubled to 0.4, times 0.5 s gives 0.2 rad, moved from x to y.
    // Accelerometer: (1, 0, 1) minus the bias (0, 0, 1) is (1, 0, 0), doubled and times 0.5 s
    // gives a velocity of 1.
    p->integrateInertialMeasurement(0.5f, V3(1.f, 0.f, 1.f), V3(0.3f, 0.f, 0.f));
    expectNear33(p->mRotation, expDouble({0.0, 0.2, 0.0}), 1e-6);
    expectNear3(p->mVelocity, {1.0, 0.0, 0.0}, 1e-6);
    // The position advances with the velocity before the step, which was zero.
    expectNear3(p->mPosition, {0.0, 0.0, 0.0}, 0.0);
}

TEST_F(IMUPreintegratorTest, SmallAndZeroRotationVectors) {
    auto p = make();
    // A zero rotation vector must give the exact identity, so the small-angle path may not divide
    // by the angle.
    p->integrateInertialMeasurement(1.f, V3(), V3());
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(p->mRotation(i, j), i == j ? 1.f : 0.f);
    // Below 0.01 rad the series is used; it matches the exponential closely.
    p->integrateInertialMeasurement(1.f, V3(), V3(0.004f, -0.003f, 0.006f));
    // The vector is 0.0078 rad long, below the switch to the series. The step before it left the
    // rotation at the identity, so the result is this exponential alone.
    expectNear33(p->mRotation, expDouble({0.004, -0.003, 0.006}), 1e-7);
}

TEST_F(IMUPreintegratorTest, RungeKuttaFollowsATurningForce) {
    // Body turning about z at w, force f along body x: v(T) = f/w (sin wT, 1 - cos wT, 0).
    auto p = make();
    // One hundred steps of 10 ms make 1 s and a turn of 2 rad, large enough for the direction of
    // the force to matter.
    const float w = 2.f, f = 3.f, dt = 0.01f;
    const int n = 100;
    // A step of zero length must leave the velocity at exactly zero.
    p->rungeKutta(0.f, V3(f, 0.f, 0.f), V3(0.f, 0.f, w));
    expectNear3(p->mVelocity, {0, 0, 0}, 0.0);
    for (int k = 0; k < n; ++k) p->rungeKutta(dt, V3(f, 0.f, 0.f), V3(0.f, 0.f, w));
    const double t = n * double(dt);
    // At 1 s the velocity is (1.364, 2.124, 0). Plain Euler steps of this size would miss x by
    // about 0.02, a thousand times the tolerance.
    expectNear3(p->mVelocity, {f / w * std::sin(w * t), f / w * (1 - std::cos(w * t)), 0}, 2e-5);
    // The time integral of the velocity formula, about (1.062, 0.818, 0).
    expectNear3(p->mPosition, {f / w * (1 - std::cos(w * t)) / w, f / w * (t - std::sin(w * t) / w), 0}, 2e-5);
    expectNear33(p->mRotation, expDouble({0, 0, w * t}), 2e-5);
}

TEST_F(IMUPreintegratorTest, ProcessInertialMeasurementsUpdatesTheCovarianceWithTheAccumulatedTime) {
    auto p = make();
    auto q = make();
    const V3 a(0.f, 0.f, 9.8f), w(0.1f, 0.2f, 0.3f);
    // With false the step is integrated and its time merely accumulated. With true the covariance
    // is updated over 0.01 + 0.02 = 0.03 s before the second step turns the rotation.
    p->processInertialMeasurements(a, w, 0.01, false);
    p->processInertialMeasurements(a, w, 0.02, true);
    // The same as integrating the first step and updating over both.
    q->integrateInertialMeasurement(0.01f, a, w);
    // The update sits between the two integrations because it uses the rotation reached so far;
    // after the second step the matrix would differ.
    q->updateCovariance(0.03f, a, w, q->mAccelNoise, q->mGyroNoise);
    q->integrateInertialMeasurement(0.02f, a, w);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) EXPECT_EQ(p->mCovariance(i, j), q->mCovariance(i, j));
    // The update consumes the accumulated time. Left over, it would be counted again in the next
    // one.
    EXPECT_EQ(p->mAccumulatedDt, 0.0);
}

// ---- pairing, buffering and the tail ---------------------------------------

TEST_F(IMUPreintegratorTest, TailStepIntegratesToTheFrameAndUpdatesTheCovarianceOnce) {
    auto p = make();
    const V3 a(0.f, 1.f, 0.f), w(0.f, 0.f, 0.4f);
    // Samples lie at 1 to 5 ms and the frame at 4.5 ms. Four steps end on samples, and the last
    // 0.5 ms uses the readings of the 5 ms pair.
    p->preintegrate(pairs(1, 5, kMs, a, w), kT0 + 4 * kMs + kMs / 2);
    // The counter covers steps that consume a pair, not the partial step up to the frame.
    EXPECT_EQ(p->mNumIntegrated, 4u);
    EXPECT_DOUBLE_EQ(p->mLastSensorTimeStamp, static_cast<double>(kT0 + 4 * kMs + kMs / 2) * 1e-9);
    EXPECT_EQ(p->mAccumulatedDt, 0.0);
    // The pair after the frame stays for the next call.
    ASSERT_EQ(p->mGyroMeasurements.size(), 1u);
    ASSERT_EQ(p->mAccelMeasurements.size(), 1u);
    EXPECT_EQ(p->mGyroMeasurements[0].getNanoSeconds(), kT0 + 5 * kMs);

    // Four 1 ms steps, then one covariance update over the whole 4.5 ms at the
    // rotation reached, then the last half millisecond.
    auto q = make();
    for (int k = 0; k < 4; ++k) q->integrateInertialMeasurement(0.001f, a, w);
    q->updateCovariance(0.0045f, a, w, q->mAccelNoise, q->mGyroNoise);
    q->integrateInertialMeasurement(0.0005f, a, w);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) EXPECT_NEAR(p->mCovariance(i, j), q->mCovariance(i, j), 1e-12) << i << "," << j;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(p->mVelocity[i], q->mVelocity[i], 1e-7);
        EXPECT_NEAR(p->mPosition[i], q->mPosition[i], 1e-9);
    }
}

TEST_F(IMUPreintegratorTest, SampleAtTheFrameTimeIsIntegratedInTheLoop) {
    auto p = make();
    p->preintegrate(pairs(1, 3, kMs, V3(1.f, 0.f, 0.f), V3()), kT0 + 3 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 3u);
    EXPECT_TRUE(p->mGyroMeasurements.empty());
    // No pair after the frame: the covariance waits, the time carries over.
    EXPECT_EQ(p->mCovariance(3, 3), 0.f);
    // The 3 ms stay accumulated, so the next covariance update will also span the steps taken
    // here.
    EXPECT_NEAR(p->mAccumulatedDt, 0.003, 1e-12);
}

TEST_F(IMUPreintegratorTest, UnequalCountsStopWithTheShorterStream) {
    auto p = make();
    // The streams arrive one after the other and not interleaved, so pairing cannot depend on
    // arrival order between the two types.
    Samples s;
    for (int k = 1; k <= 5; ++k) s.push_back(sample(kT0 + k * kMs, AR::Common::SENSOR_ACCELEROMETER, 0, 0, 1));
    for (int k = 1; k <= 3; ++k) s.push_back(sample(kT0 + k * kMs, AR::Common::SENSOR_GYRO, 0, 0, 0));
    p->preintegrate(s, kT0 + 10 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 3u);
    // The end time moves to the frame at 10 ms even though the last pair was at 3 ms, so the next
    // call starts counting from 10 ms.
    EXPECT_DOUBLE_EQ(p->mLastSensorTimeStamp, static_cast<double>(kT0 + 10 * kMs) * 1e-9);
    EXPECT_TRUE(p->mGyroMeasurements.empty());
    // Two accelerometer samples, at 4 and 5 ms, wait for gyroscope partners.
    ASSERT_EQ(p->mAccelMeasurements.size(), 2u);
    EXPECT_EQ(p->mAccelMeasurements[0].getNanoSeconds(), kT0 + 4 * kMs);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(p->mCovariance(i, i), 0.f);
}

TEST_F(IMUPreintegratorTest, AllSamplesAfterTheFrameIntegrateOnlyTheTail) {
    auto p = make();
    const V3 a(0.f, 0.f, 2.f);
    // The first pair, at 3 ms, lies beyond the frame at 1 ms. Its readings fill the step from the
    // start to the frame, giving a velocity of 2 * 0.001, but it is not consumed.
    p->preintegrate(pairs(3, 4, kMs, a, V3()), kT0 + 1 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 0u);
    EXPECT_NEAR(p->mVelocity[2], 2.f * 0.001f, 1e-9);
    EXPECT_GT(p->mCovariance(3, 3), 0.f);
    // Both pairs are still buffered, ready for the interval they belong to.
    EXPECT_EQ(p->mGyroMeasurements.size(), 2u);
}

TEST_F(IMUPreintegratorTest, EmptyCallIntegratesWhatWasLeft) {
    auto p = make();
    p->preintegrate(pairs(1, 4, kMs, V3(1.f, 0.f, 0.f), V3()), kT0 + 2 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 2u);
    // No new samples arrive, so the pairs at 3 and 4 ms kept from the first call supply these two
    // steps, and the velocity reaches 4 * 0.001.
    p->preintegrate(Samples(), kT0 + 4 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 4u);
    EXPECT_NEAR(p->mVelocity[0], 0.004f, 1e-7);
}

TEST_F(IMUPreintegratorTest, LateFrameIntegratesNothing) {
    auto p = make();
    p->preintegrate(pairs(1, 4, kMs, V3(1.f, 0.f, 0.f), V3()), kT0 + 2 * kMs + kMs / 2);
    const double last = p->mLastSensorTimeStamp;
    const V3 velocity = p->mVelocity;
    // The first call ended at 2.5 ms, so a frame at 1 ms would need a negative step. State, end
    // time and the two pairs at 3 and 4 ms must stay as they were.
    p->preintegrate(Samples(), kT0 + 1 * kMs);
    EXPECT_EQ(p->mLastSensorTimeStamp, last);
    EXPECT_EQ(p->mVelocity[0], velocity[0]);
    EXPECT_EQ(p->mNumIntegrated, 2u);
    EXPECT_EQ(p->mGyroMeasurements.size(), 2u);
}

TEST_F(IMUPreintegratorTest, TimeOffsetMovesTheEnd) {
    auto p = make();
    // The offset is in seconds and is added to the frame time: a frame at 1 ms is integrated up to
    // 1 + 2 = 3 ms, hence three steps.
    p->setIntegrationParams(V3(), V3(), M3x3(AR::Math::IdentityMatrix(3)), V3(), 0.002,
                            M3x3(AR::Math::IdentityMatrix(3)), M3x3(AR::Math::IdentityMatrix(3)));
    p->preintegrate(pairs(1, 5, kMs, V3(), V3()), kT0 + 1 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 3u);
}

TEST_F(IMUPreintegratorTest, OlderSamplesOfOneStreamAreDroppedUnused) {
    auto p = make();
    Samples s;
    // Accelerometer at 1..4 ms, gyroscope from 3 ms: the accelerometer starts at 2 ms.
    for (int k = 1; k <= 4; ++k) s.push_back(sample(kT0 + k * kMs, AR::Common::SENSOR_ACCELEROMETER, 1, 0, 0));
    // The accelerometer sample at 1 ms is dropped, while the one at 2 ms, the last before the
    // first gyroscope sample, stays. That leaves three samples in each stream.
    for (int k = 3; k <= 5; ++k) s.push_back(sample(kT0 + k * kMs, AR::Common::SENSOR_GYRO, 0, 0, 0));
    p->preintegrate(s, kT0 + 10 * kMs);
    EXPECT_EQ(p->mNumIntegrated, 3u); // (2,3), (3,4), (4,5) by position
    EXPECT_TRUE(p->mAccelMeasurements.empty());
    ASSERT_EQ(p->mGyroMeasurements.size(), 0u);
}

TEST_F(IMUPreintegratorTest, UnknownTypeIsLoggedAndDropped) {
    auto p = make();
    Samples s = pairs(1, 1, kMs, V3(), V3());
    s.push_back(sample(kT0 + kMs, 7, 0, 0, 0));
    LogCapture log(Logger::ERROR);
    // The frame equals the start time, so nothing is integrated and the buffers show exactly what
    // was accepted: one sample of each known type.
    p->preintegrate(s, kT0);
    EXPECT_EQ(log.count("Unknown imu type 7"), 1u);
    EXPECT_EQ(p->mGyroMeasurements.size() + p->mAccelMeasurements.size(), 2u);
}

TEST_F(IMUPreintegratorTest, SampleBeforeTheStartIsReportedAndKept) {
    auto p = make();
    LogCapture log(Logger::ERROR);
    // The frame also lies before the start, so no step consumes the samples and their presence in
    // the buffer can be checked.
    p->preintegrate(pairs(-1, -1, kMs, V3(), V3()), kT0 - 5 * kMs);
    // The check runs per sample, so one pair gives two messages. The samples are stored
    // nevertheless.
    EXPECT_EQ(log.count("static_cast<TimeReal>(meas.timeStamp)*NS2S >= mFirstSensorTimeStamp"), 2u);
    EXPECT_EQ(p->mGyroMeasurements.size(), 1u);
}

TEST_F(IMUPreintegratorTest, SampleTooFarFromTheStartInvalidates) {
    auto p = make();
    // The limit falls between the samples at 2 ms and 3 ms, so the last pair of the call is the
    // one that trips it.
    p->mMaxIntegrationTime = 0.0025;
    p->preintegrate(pairs(1, 3, kMs, V3(1.f, 0.f, 0.f), V3()), kT0 + 3 * kMs);
    EXPECT_FALSE(p->mIsValid);
    // No pair was consumed, although two of them lie within the limit: the limit is checked while
    // buffering, ahead of any step.
    EXPECT_EQ(p->mNumIntegrated, 0u);
    EXPECT_EQ(p->mFirstSensorTimeStamp, -1.0);
    EXPECT_EQ(p->mLastSensorTimeStamp, -1.0);
    // The rest of that call was still buffered; later calls do nothing.
    EXPECT_EQ(p->mAccelMeasurements.size(), 3u);
    p->preintegrate(pairs(4, 4, kMs, V3(), V3()), kT0 + 4 * kMs);
    // The size is still 3, which shows both that invalidation leaves the buffers alone and that
    // the later call stored nothing.
    EXPECT_EQ(p->mAccelMeasurements.size(), 3u);
}

// ---- lifecycle ----------------------------------------------------------------

TEST_F(IMUPreintegratorTest, ConstructionValues) {
    auto p = make();
    EXPECT_DOUBLE_EQ(p->mFirstSensorTimeStamp, 1.0);
    // The noise vector passed to the constructor becomes the diagonal of a matrix, with zeros
    // elsewhere.
    EXPECT_EQ(p->mAccelNoise(0, 0), 0.0002f);
    EXPECT_EQ(p->mAccelNoise(0, 1), 0.f);
    EXPECT_EQ(p->mGyroNoise(2, 2), 2.5e-6f);
    EXPECT_EQ(p->mMaxIntegrationTime, 2e9);
    EXPECT_FALSE(p->mKeyframeId.isUniqueIdValid());
    EXPECT_FALSE(p->mKeyframeId.isSlotValid());
    EXPECT_TRUE(p->mIsValid && p->mStartedFresh && !p->mFinalized);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(p->mTransition(i, i), 1.f);
}

TEST_F(IMUPreintegratorTest, OtherConstantsAreReportedAndKept) {
    LogCapture log(Logger::ERROR);
    // The first and third constants differ from the expected 0.1 and 0.5, while the second
    // matches, hence exactly two messages.
    IMUPreintegrator::Ptr p(new IMUPreintegrator(0, V3(), V3(), 0.2f, 0.1f, 0.4f));
    EXPECT_EQ(log.count("AR_ASSERT mGyroAlpha == .1f"), 1u);
    EXPECT_EQ(log.count("AR_ASSERT mVsbAlpha == .5f"), 1u);
    EXPECT_EQ(log.lines().size(), 2u);
    // The value is stored as passed, widened from float: double(0.2f) is not the double 0.2, so
    // the comparison must go through float too.
    EXPECT_EQ(p->mGyroAlpha, double(0.2f));
}

TEST_F(IMUPreintegratorTest, CopyStartsWhereTheSourceStopped) {
    auto p = make();
    p->setIntegrationParams(V3(0.1f, 0.f, 0.f), V3(0.f, 0.2f, 0.f), M3x3(AR::Math::IdentityMatrix(3)) * 2.f,
                            V3(0.f, 0.f, -9.8f), 0.001, M3x3(AR::Math::IdentityMatrix(3)) * 3.f,
                            M3x3(AR::Math::IdentityMatrix(3)) * 4.f);
    // One pair of three is integrated, so the source has two pairs buffered and a last time later
    // than its first. The copy is checked on both.
    p->preintegrate(pairs(1, 3, kMs, V3(1.f, 0.f, 0.f), V3(0.f, 0.f, 0.5f)), kT0 + kMs);
    // These values are set by hand to differ from the integrated rotation and position, which
    // shows that the copy starts from the latest body pose and not from those fields.
    p->mLatestBodyPose = SLAM::Pose(AR::Math::SO3<float>::exp(V3(0.f, 0.3f, 0.f)), V3(1.f, 2.f, 3.f));
    p->mVelocity = V3(0.5f, 0.f, 0.f);
    p->setInertialNoise(V3(1.f, 2.f, 3.f), V3(4.f, 5.f, 6.f));
    const int before = IMUPreintegrator::mPreintegratorCount;

    IMUPreintegrator::Ptr c(new IMUPreintegrator(*p));
    EXPECT_EQ(IMUPreintegrator::mPreintegratorCount.load(), before + 1);
    // The copy covers the interval after the source: both of its times begin at the source's last
    // time.
    EXPECT_EQ(c->mFirstSensorTimeStamp, p->mLastSensorTimeStamp);
    EXPECT_EQ(c->mLastSensorTimeStamp, p->mLastSensorTimeStamp);
    expectNear33(c->mRotation, expDouble({0, 0.3, 0}), 1e-6);
    expectNear3(c->mPosition, {1, 2, 3}, 0.0);
    expectNear3(c->mVelocity, {0.5, 0, 0}, 0.0);
    // The source's current velocity becomes both the running and the initial velocity of the copy.
    expectNear3(c->mInitialVelocity, {0.5, 0, 0}, 0.0);
    expectNear3(c->mStartPose.translation(), {1, 2, 3}, 0.0);
    EXPECT_EQ(c->mGyroMeasurements.size(), p->mGyroMeasurements.size());
    EXPECT_EQ(c->mAccelNoise(2, 2), 3.f);
    EXPECT_EQ(c->mGyroNoise(1, 1), 5.f);
    // Biases, gravity, offset and matrices wait for setIntegrationParams.
    EXPECT_EQ(c->mGyroBias[0], 0.f);
    EXPECT_EQ(c->mGravity[2], 0.f);
    EXPECT_EQ(c->mTimeOffset, 0.0);
    EXPECT_EQ(c->mGyroOuterMatrix(0, 0), 1.f);
    EXPECT_EQ(c->mAccelMatrix(0, 0), 1.f);
    EXPECT_EQ(c->mNumIntegrated, 0u);
    EXPECT_EQ(c->mCovariance(0, 0), 0.f);
    EXPECT_FALSE(c->mStartedFresh);
    EXPECT_TRUE(c->mIsValid);
    // This drops the one reference to the copy, so its destructor has to bring the count back.
    c = nullptr;
    EXPECT_EQ(IMUPreintegrator::mPreintegratorCount.load(), before);
}

TEST_F(IMUPreintegratorTest, CopyOfAnInvalidOneIsReported) {
    auto p = make();
    p->setValid(false);
    // The capture begins after setValid, so it holds just what the copy constructor reports.
    LogCapture log(Logger::ERROR);
    IMUPreintegrator::Ptr c(new IMUPreintegrator(*p));
    EXPECT_EQ(log.count("AR_ASSERT other.mIsValid"), 1u);
}

TEST_F(IMUPreintegratorTest, ResetAndInvalidationRestoreTheIntervalOnly) {
    struct Case {
        const char* name;
        void (*apply)(IMUPreintegrator&);
        double time;
        bool valid;
    } const cases[] = {
        {"reset", [](IMUPreintegrator& p) { p.reset(5.0); }, 5.0, true},
        {"invalidate", [](IMUPreintegrator& p) { p.setValid(false); }, -1.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make();
        // Biases, gravity, offset and matrices all differ from their defaults, so a field that is
        // not restored shows up in the checks below.
        p->setIntegrationParams(V3(1.f, 1.f, 1.f), V3(1.f, 1.f, 1.f), M3x3(), V3(0.f, 0.f, 1.f), 0.5, M3x3(), M3x3());
        p->processInertialMeasurements(V3(1.f, 0.f, 0.f), V3(0.f, 0.f, 1.f), 0.1, true);
        p->mLatestBodyPose.translation() = V3(7.f, 0.f, 0.f);
        p->mLatestAuxPose.translation() = V3(8.f, 0.f, 0.f);
        p->mInitialVelocity = V3(9.f, 0.f, 0.f);
        p->mGyroMeasurements.push_back(sample(kT0, AR::Common::SENSOR_GYRO, 0, 0, 0));
        c.apply(*p);
        EXPECT_EQ(p->mFirstSensorTimeStamp, c.time);
        // Both times move together: to the time passed on reset, or to -1 as the mark of an
        // invalid interval.
        EXPECT_EQ(p->mLastSensorTimeStamp, c.time);
        EXPECT_EQ(p->mIsValid, c.valid);
        EXPECT_EQ(p->mGyroBias[0], 0.f);
        EXPECT_EQ(p->mGravity[2], 0.f);
        EXPECT_EQ(p->mTimeOffset, 0.0);
        EXPECT_EQ(p->mGyroOuterMatrix(1, 1), 1.f);
        EXPECT_EQ(p->mVelocity[0], 0.f);
        EXPECT_EQ(p->mCovariance(0, 0), 0.f);
        EXPECT_EQ(p->mTransition(4, 4), 1.f);
        // The two poses are treated differently: this one goes back to zero translation, while the
        // latest body pose below keeps its 7.
        EXPECT_EQ(p->mLatestAuxPose.translation()[0], 0.f);
        // Kept: buffers, noise, poses, initial velocity.
        EXPECT_EQ(p->mGyroMeasurements.size(), 1u);
        EXPECT_EQ(p->mAccelNoise(0, 0), 0.0002f);
        EXPECT_EQ(p->mLatestBodyPose.translation()[0], 7.f);
        EXPECT_EQ(p->mInitialVelocity[0], 9.f);
    }
}

TEST_F(IMUPreintegratorTest, SetValidOnlyInvalidatesOnce) {
    auto p = make();
    p->setValid(false);
    // The odd value acts as a marker: if the second setValid(false) restored the defaults again,
    // the offset would be back at 0.
    p->mTimeOffset = 3.0; // changed while invalid
    p->setValid(false);
    EXPECT_EQ(p->mTimeOffset, 3.0);
    p->setValid(true);
    EXPECT_TRUE(p->mIsValid);
    // Setting the flag to true does not bring back the start time, which stays at -1; reset is the
    // call that sets a new one.
    EXPECT_EQ(p->mFirstSensorTimeStamp, -1.0);
    // An invalid preintegrator takes no samples.
    p->setValid(false);
    p->preintegrate(pairs(1, 2, kMs, V3(), V3()), kT0 + 2 * kMs);
    EXPECT_TRUE(p->mGyroMeasurements.empty());
}

TEST_F(IMUPreintegratorTest, BodyPoseTransformIsEndTimesInverseStart) {
    auto p = make();
    const D3 wEnd = {0.1, 0.2, -0.3}, wStart = {-0.4, 0.1, 0.2};
    const D33 rEnd = expDouble(wEnd), rStart = expDouble(wStart);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) p->mRotation(i, j) = float(rEnd[i][j]);
    p->mPosition = V3(1.f, 2.f, 3.f);
    p->mStartPose = SLAM::Pose(AR::Math::SO3<float>::exp(V3(-0.4f, 0.1f, 0.2f)), V3(-1.f, 0.5f, 2.f));
    const IMUPreintegrator::SE3Pose t = p->getBodyPoseTransform();
    // R_end R_start^T and p_end - R_end R_start^T t_start.
    D33 r{};
    // Reading rStart as [j][k] multiplies by its transpose, which for a rotation is the inverse.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[i][j] += rEnd[i][k] * rStart[j][k];
    const D3 ts = {-1, 0.5, 2};
    // The sum begins with the end position, and the loop subtracts the start translation turned by
    // the relative rotation.
    D3 tr = {1, 2, 3};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) tr[i] -= r[i][k] * ts[k];
    expectNear33(t.rotation().matrix(), r, 1e-6);
    expectNear3(t.translation(), tr, 1e-6);
}

TEST_F(IMUPreintegratorTest, BodyPoseOfAnInvalidOneIsReported) {
    auto p = make();
    p->setValid(false);
    LogCapture log(Logger::ERROR);
    // The assertion reports and returns here, so the call can be made on an invalid object and its
    // message counted.
    p->getBodyPoseTransform();
    EXPECT_EQ(log.count("AR_ASSERT mIsValid"), 1u);
}

// ---- covariance ---------------------------------------------------------------

struct Rng {
    // A fixed seed repeats the same draws on each run of the same build, so a failing trial can be
    // reproduced by its number.
    std::mt19937 gen{12345};
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen); }
    M3x3 matrix(float scale) {
        M3x3 m;
        // The result is the identity plus at most scale per entry, which resembles a calibration
        // matrix and, at the 0.05 used here, stays invertible.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) m(i, j) = (i == j ? 1.f : 0.f) + uniform(-scale, scale);
        return m;
    }
    // The order in which the three arguments are evaluated is left to the compiler, so tests may
    // not depend on which draw lands in which component.
    V3 vector(float scale) { return V3(uniform(-scale, scale), uniform(-scale, scale), uniform(-scale, scale)); }
    // Q Q^T + eps I.
    template <int N>
    AR::Math::Matrix<float, N, N> spd(float eps) {
        // Q Q^T alone may be singular. Adding eps to the diagonal raises each eigenvalue by eps,
        // so the result is positive definite and its smallest eigenvalue is at least eps.
        AR::Math::Matrix<float, N, N> q, r;
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) q(i, j) = uniform(-1.f, 1.f);
        for (int i = 0; i < N; ++i)
            for (int j = 0; j < N; ++j) {
                float s = i == j ? eps : 0.f;
                for (int k = 0; k < N; ++k) s += q(i, k) * q(j, k);
                r(i, j) = s;
            }
        return r;
    }
};

D99 toDouble(const M9x9& m) {
    D99 d{};
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) d[i][j] = m(i, j);
    return d;
}

D99 mul(const D99& a, const D99& b) {
    D99 c{};
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j)
            for (int k = 0; k < 9; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

D99 transpose(const D99& a) {
    D99 t{};
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) t[i][j] = a[j][i];
    return t;
}

template <class M>
D33 d33(const M& m) {
    D33 d{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) d[i][j] = m(i, j);
    return d;
}

D33 mul3(const D33& a, const D33& b) {
    D33 c{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) c[i][j] += a[i][k] * b[k][j];
    return c;
}

D33 tr3(const D33& a) {
    D33 t{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) t[i][j] = a[j][i];
    return t;
}

// The full transition and noise of one step in double, built as dense matrices.
void denseStep(const IMUPreintegrator& p, double dt, const V3& accel, const V3& gyro, const M3x3& qa,
               const M3x3& qg, D99& a, D99& n) {
    // The inner matrix acts on the gyroscope reading first, then the outer one, the order used for
    // both the turn and its noise.
    const D33 cg = mul3(d33(p.mGyroOuterMatrix), d33(p.mGyroInnerMatrix));
    D3 theta{};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) theta[i] += cg[i][k] * (double(gyro[k]) - p.mGyroBias[k]) * dt;
    // The rotation error is carried over by the transpose of this step's rotation.
    const D33 dRt = tr3(expDouble(theta));
    const D3 f = {double(accel[0]) - p.mAccelBias[0], double(accel[1]) - p.mAccelBias[1],
                  double(accel[2]) - p.mAccelBias[2]};
    // Multiplying this matrix by a vector x gives the cross product f x x.
    const D33 skew = {{{0, -f[2], f[1]}, {f[2], 0, -f[0]}, {-f[1], f[0], 0}}};
    const D33 rf = mul3(d33(p.mRotation), d33(p.mAccelMatrix));
    // A small rotation error turns the measured force, so the velocity error changes by -R F [f]x
    // times the error and dt. The minus sign and dt are applied when the block is filled in.
    const D33 b = mul3(rf, skew);
    // Noise passes through the same matrices as the signal, M Q M^T, here with M = C G and on the
    // next line with M = R F.
    const D33 nr = mul3(mul3(cg, d33(qg)), tr3(cg));
    const D33 nv = mul3(mul3(rf, d33(qa)), tr3(rf));
    a = D99{};
    n = D99{};
    for (int i = 0; i < 3; ++i) {
        // Rows and columns 0 to 2 are rotation, 3 to 5 velocity, 6 to 8 position. Position takes
        // over velocity times dt and gets no noise of its own; it becomes uncertain through the
        // velocity.
        a[3 + i][3 + i] = 1;
        a[6 + i][6 + i] = 1;
        a[6 + i][3 + i] = dt;
        for (int j = 0; j < 3; ++j) {
            a[i][j] = dRt[i][j];
            a[3 + i][j] = -b[i][j] * dt;
            n[i][j] = nr[i][j] * dt;
            n[3 + i][3 + j] = nv[i][j] * dt;
        }
    }
}

TEST_F(IMUPreintegratorTest, CovarianceFollowsTheDenseReference) {
    Rng rng;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        auto p = make();
        p->setIntegrationParams(rng.vector(0.05f), rng.vector(0.2f), rng.matrix(0.05f), V3(0.f, 0.f, -9.81f), 0.0,
                                rng.matrix(0.05f), rng.matrix(0.05f));
        // A rotation far from the identity is set directly, so that leaving R out of the velocity
        // blocks, or transposing it, cannot pass unnoticed.
        p->mRotation = AR::Math::SO3<float>::exp(rng.vector(2.f)).matrix();
        p->mCovariance = rng.spd<9>(0.1f);
        // A random transition instead of the identity shows that the step is multiplied from the
        // left onto what has been gathered before.
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) p->mTransition(i, j) = rng.uniform(-1.f, 1.f);
        const M3x3 qa = rng.spd<3>(0.01f), qg = rng.spd<3>(0.01f);
        const V3 accel = rng.vector(10.f), gyro = rng.vector(3.f);
        const float dt = rng.uniform(0.f, 0.05f);

        D99 a, n;
        // The reference has to be computed before updateCovariance runs, since it and the two
        // products below read the covariance and transition that the update replaces.
        denseStep(*p, dt, accel, gyro, qa, qg, a, n);
        D99 expected = mul(mul(a, toDouble(p->mCovariance)), transpose(a));
        const D99 transition = mul(a, toDouble(p->mTransition));
        double scale = 0;
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) {
                expected[i][j] += n[i][j];
                // The tolerance scales with the largest expected entry, because float rounding
                // grows with the size of the terms summed, even where an entry itself is small.
                scale = std::max(scale, std::fabs(expected[i][j]));
            }

        p->updateCovariance(dt, accel, gyro, qa, qg);
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) {
                EXPECT_NEAR(p->mCovariance(i, j), expected[i][j], 2e-6 * scale) << i << "," << j;
                // Symmetry is required exactly and not within a tolerance, so rounding cannot
                // build up a skew over many updates.
                EXPECT_EQ(p->mCovariance(i, j), p->mCovariance(j, i));
                EXPECT_NEAR(p->mTransition(i, j), transition[i][j], 2e-5) << i << "," << j;
            }
    }
}

TEST_F(IMUPreintegratorTest, ZeroStepChangesNothing) {
    Rng rng;
    auto p = make();
    p->mCovariance = rng.spd<9>(0.1f);
    const M9x9 before = p->mCovariance;
    // With dt = 0 the step matrix is the identity and the noise is zero, so P becomes I P I^T + 0
    // whatever the readings are.
    p->updateCovariance(0.f, rng.vector(10.f), rng.vector(3.f), rng.spd<3>(0.01f), rng.spd<3>(0.01f));
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            EXPECT_FLOAT_EQ(p->mCovariance(i, j), before(i, j));
            EXPECT_EQ(p->mTransition(i, j), i == j ? 1.f : 0.f);
        }
}

TEST_F(IMUPreintegratorTest, ZeroCovarianceBecomesTheNoiseAndTheVelocityCouplesToTheRotation) {
    auto p = make();
    const float dt = 0.01f;
    const V3 accel(0.f, 0.f, 9.81f);
    // From a zero covariance the product term vanishes and just the noise remains: 2.5e-6 * 0.01 =
    // 2.5e-8 for rotation, 0.0002 * 0.01 = 2e-6 for velocity, and zero for position.
    p->updateCovariance(dt, accel, V3(), p->mAccelNoise, p->mGyroNoise);
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            float n = 0.f;
            if (i == j && i < 3) n = 2.5e-6f * dt;
            if (i == j && i >= 3 && i < 6) n = 0.0002f * dt;
            EXPECT_NEAR(p->mCovariance(i, j), n, 1e-12) << i << "," << j;
        }
    // Zero rate: dR = I, and the velocity row holds -[a]x dt.
    EXPECT_EQ(p->mTransition(0, 0), 1.f);
    // Row 0 of [a]x is (0, -9.81, 0), so with the minus sign entry (3, 1) is +0.0981, and entry
    // (4, 0) is its mirror, -0.0981.
    EXPECT_NEAR(p->mTransition(3, 1), 9.81f * dt, 1e-6);
    EXPECT_NEAR(p->mTransition(4, 0), -9.81f * dt, 1e-6);
    EXPECT_EQ(p->mTransition(5, 2), 0.f);
    EXPECT_NEAR(p->mTransition(6, 3), dt, 0.f);
}

// ---- finalisation -------------------------------------------------------------

TEST_F(IMUPreintegratorTest, FinalizeInvertsAndFactorsAPositiveDefiniteCovariance) {
    Rng rng;
    for (int trial = 0; trial < 10; ++trial) {
        SCOPED_TRACE(trial);
        auto p = make();
        // The 0.5 on the diagonal bounds the smallest eigenvalue, which keeps the float inverse
        // accurate enough for the checks.
        p->mCovariance = rng.spd<9>(0.5f);
        LogCapture log(Logger::ERROR);
        p->finalizeIntegration();
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(p->mFinalized && p->mIsValid);
        const D99 c = toDouble(p->mCovariance), prec = toDouble(p->mPrecision);
        const D99 l = toDouble(p->getSquaredPrecisionMatrix());
        // Two properties are tested: the precision times the covariance is the identity, and the
        // lower triangular factor times its transpose gives the precision back.
        const D99 pc = mul(prec, c), llt = mul(l, transpose(l));
        double precScale = 0;
        // The factor is compared relative to the largest precision entry, as the precision can be
        // large where the covariance is small.
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j) precScale = std::max(precScale, std::fabs(prec[i][j]));
        for (int i = 0; i < 9; ++i) {
            EXPECT_GT(l[i][i], 0.0);
            for (int j = 0; j < 9; ++j) {
                EXPECT_NEAR(pc[i][j], i == j ? 1.0 : 0.0, 1e-3) << i << "," << j;
                EXPECT_NEAR(llt[i][j], prec[i][j], 1e-4 * precScale) << i << "," << j;
                if (j > i) {
                    EXPECT_EQ(l[i][j], 0.0);
                }
            }
        }
    }
}

TEST_F(IMUPreintegratorTest, FinalizeRunsOnce) {
    Rng rng;
    auto p = make();
    p->mCovariance = rng.spd<9>(0.5f);
    p->finalizeIntegration();
    const M9x9 precision = p->mPrecision, factor = p->mSqrPrecision;
    // A different covariance is put in place, so a second computation would change both results.
    // That they stay equal shows that the finalised state stops it.
    p->mCovariance = rng.spd<9>(2.f);
    p->finalizeIntegration();
    for (int i = 0; i < 9; ++i)
        for (int j = 0; j < 9; ++j) {
            EXPECT_EQ(p->mPrecision(i, j), precision(i, j));
            EXPECT_EQ(p->mSqrPrecision(i, j), factor(i, j));
        }
}

// Covariances that give no usable weight: both checks report, and the
// preintegrator leaves the bundle adjustment with an ERROR line.
TEST_F(IMUPreintegratorTest, UnusableCovarianceIsReportedAndInvalidates) {
    // A zero covariance has no inverse, so both checks fail. The second case, diag(1, 1, 1, 1, -1,
    // 1, 1, 1, 1), is its own inverse and passes the first check, but has no real factor L L^T and
    // fails the second.
    struct Case {
        const char* name;
        M9x9 (*covariance)();
        size_t checksFailing;
    } const cases[] = {
        {"never updated", [] { return M9x9(); }, 2},
        {"indefinite",
         [] {
             M9x9 c(AR::Math::IdentityMatrix(9));
             c(4, 4) = -1.f;
             return c;
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make();
        p->mCovariance = c.covariance();
        LogCapture log(Logger::ERROR);
        p->finalizeIntegration();
        // Finalisation counts as done even when it fails, so validity has to be asked for
        // separately.
        EXPECT_TRUE(p->mFinalized);
        EXPECT_FALSE(p->mIsValid);
        // The factor check fails in both cases, so subtracting it leaves 1 or 0 messages for the
        // inverse check.
        EXPECT_EQ(log.count("1e-3 > AR::Math::norm_max(covariance * precision"), c.checksFailing - 1);
        EXPECT_EQ(log.count("1e-3 > AR::Math::norm_max(precision - sqrPrecision * sqrPrecision.T())"), 1u);
        EXPECT_EQ(log.count("the preintegrator is marked invalid"), 1u);
    }
}

TEST_F(IMUPreintegratorTest, FactorStopsAtTheFirstNonPositivePivot) {
    auto p = make();
    M9x9 c(AR::Math::IdentityMatrix(9));
    c(4, 4) = -1.f;
    p->mCovariance = c;
    // The failing check would write error lines, which this test expects and does not look at.
    LogCapture quiet(Logger::OFF);
    p->finalizeIntegration();
    // The precision equals this covariance, so the pivots are 1, 1, 1, 1, -1. The factor is filled
    // up to index 3, and from the negative pivot on the diagonal stays zero.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p->mSqrPrecision(i, i), 1.f);
    for (int i = 4; i < 9; ++i) EXPECT_EQ(p->mSqrPrecision(i, i), 0.f);
}

TEST_F(IMUPreintegratorTest, PrecisionBeforeFinalizingIsReported) {
    auto p = make();
    LogCapture log(Logger::ERROR);
    p->getSquaredPrecisionMatrix();
    EXPECT_EQ(log.count("AR_ASSERT mFinalized"), 1u);
}

// ---- threads ------------------------------------------------------------------

TEST_F(IMUPreintegratorTest, CountStaysRightAcrossThreads) {
    // The count is compared with its value at the start and not with zero, since other live
    // objects may be included in it.
    const int before = IMUPreintegrator::mPreintegratorCount;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            // Each round builds two objects, 3200 over all threads. The third pointer shares the
            // copy and must neither raise the count nor let the object be destroyed twice.
            for (int i = 0; i < 200; ++i) {
                auto p = make();
                IMUPreintegrator::Ptr copy(new IMUPreintegrator(*p));
                IMUPreintegrator::Ptr shared = copy;
            }
        });
    // The pointers live inside the thread bodies, so after the joins each object is gone and the
    // count can be read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(IMUPreintegrator::mPreintegratorCount.load(), before);
}

} // namespace
