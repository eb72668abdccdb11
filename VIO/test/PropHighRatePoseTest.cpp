/*
 * Tests the high-rate pose: IMU pairs, about one per millisecond, propagate position, velocity and
 * rotation from the last camera states, and later camera states, stamped in the past, replace the
 * base while the recorded IMU history carries them to the present. A jump this causes is split:
 * the returned pose takes a limited part, and the rest goes into a correction, so that returned
 * position plus correction equals the propagated one. Closed forms and an analytic trajectory give
 * the truth for propagation; the rest covers refused samples, delays, overflow, the predictor's
 * coefficients and two threads.
 */
#include "VIO/PropHighRatePose.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "ImuSample.h"
#include "LogCapture.h"
#include "Trajectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::HRpose;
using VIO::M3x3;
using VIO::PropHighRatePose;
using VIO::V3;
using VIO::Testing::f;
using VIO::Testing::Trajectory;
using States = PropHighRatePose::HRPStates;

// The world's z axis points up, so a device at rest reads the opposite, (0, 0, 9.81), which is the
// accelerometer value most tests feed in.
const V3 kGravity(0, 0, -9.81f);

// The last argument is 1 for gyroscope samples and 0 for accelerometer samples throughout these
// tests.
const auto sample = VIO::Testing::imuSample;

// Rounds instead of truncating, so a product that falls just below a whole nanosecond does not
// give a stamp that is one too small.
int64_t ns(double seconds) { return int64_t(std::llround(seconds * 1e9)); }

// Harness around one PropHighRatePose. The params member is declared before hrp and so outlives
// it; one test changes params after construction and relies on the change taking effect.
struct Hrp {
    VIO::SensorFusionParameters params;
    std::unique_ptr<PropHighRatePose> hrp;
    HRpose pose;
    explicit Hrp(void (*tune)(VIO::SensorFusionParameters&) = nullptr) {
        // Settings made here are in place before the object is constructed from them.
        if (tune) tune(params);
        hrp = std::make_unique<PropHighRatePose>(params);
    }
    // Both samples carry the same time. The result goes to the member pose, which keeps its old
    // content when the update does not fill it, and the return value tells whether the pair was
    // accepted.
    bool pair(double t, const V3& gyro, const V3& accel) {
        return hrp->hrpImuUpdate(sample(ns(t), gyro, 1), sample(ns(t), accel, 0), pose, false);
    }
    // Hands over camera states with default biases and calibration; tests that need others fill
    // States themselves. The two false flags are orientationOnly and realigned.
    void camera(double t, const V3& T, const M3x3& R = M3x3(AR::Math::IdentityMatrix(3)), const V3& V = V3(),
                const VIO::SO3Pose& alignment = VIO::SO3Pose()) {
        States s;
        s.Gravity = kGravity;
        s.BodyPose.timeStamp = t;
        s.BodyPose.Tsb = T;
        s.BodyPose.Rsb = VIO::SO3Pose(R, AR::Math::detail::NoEnforce());
        s.BodyPose.Vsb = V;
        hrp->addCameraPose(s, alignment, false, false);
    }
};

// The largest difference of any matrix element, which for small errors is close to the error angle
// in radians.
double rotDiff(const M3x3& a, const VIO::Testing::Mat3d& b) {
    double worst = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) worst = std::max(worst, std::fabs(double(a(i, j)) - b.m[i][j]));
    return worst;
}

// exp of the rotation vector w in double.
VIO::Testing::Mat3d expd(double wx, double wy, double wz) {
    // The angle is also the divisor for the axis, so w must not be zero; the loops that call this
    // begin at 1 ms with a nonzero rate for that reason.
    const double a = std::sqrt(wx * wx + wy * wy + wz * wz);
    const double k[3] = {wx / a, wy / a, wz / a};
    VIO::Testing::Mat3d r;
    const double c = std::cos(a), s = std::sin(a);
    const double K[3][3] = {{0, -k[2], k[1]}, {k[2], 0, -k[0]}, {-k[1], k[0], 0}};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double kk = 0;
            for (int m = 0; m < 3; ++m) kk += K[i][m] * K[m][j];
            // Rodrigues' formula: I + sin(a) K + (1 - cos(a)) K^2, with K the cross-product matrix
            // of the unit axis.
            r.m[i][j] = (i == j ? 1.0 : 0.0) + s * K[i][j] + (1 - c) * kk;
        }
    return r;
}

// ---------------------------------------------------------------- IMU pairs

TEST(HrpImuUpdate, BeforeCameraStatesTheRecordStaysUntouched) {
    Hrp h;
    // A marker value: if an update wrote to the pose before camera states exist, the 7 would be
    // gone.
    h.pose.Tsb = V3(7, 7, 7);
    LogCapture log(Logger::ERROR);
    // 350 pairs exceed the 300 after which the lists are cut with an error, yet without a first
    // camera state there is no camera that could have stopped.
    for (int i = 1; i <= 350; ++i) ASSERT_TRUE(h.pair(i * 1e-3, V3(), V3(0, 0, 9.81f)));
    EXPECT_EQ(h.pose.Tsb(0), 7.0f);
    EXPECT_EQ(h.pose.timeStamp, 0.0);
    EXPECT_FALSE(h.hrp->getPose(h.pose));
    EXPECT_EQ(log.count("Has the camera stopped?"), 0u);
}

TEST(HrpImuUpdate, TimeStampOrderAndBadSamples) {
    Hrp h;
    h.camera(1.0, V3());
    ASSERT_TRUE(h.pair(1.001, V3(), V3(0, 0, 9.81f)));
    ASSERT_TRUE(h.pair(1.002, V3(), V3(0, 0, 9.81f)));
    // Reference for the checks below: the newest gyroscope sample and the pose both stand at 1.002
    // s.
    EXPECT_DOUBLE_EQ(h.pose.timeStamp, 1.002);
    LogCapture log(Logger::ERROR);
    // Gyro going back: refused, nothing stored.
    EXPECT_FALSE(h.pair(1.0015, V3(), V3(0, 0, 9.81f)));
    EXPECT_EQ(log.count("Gyro timestamps decreasing: reject sample. Previous time 1.0020s, new sample time 1.0015s"),
              1u);
    // Equal stamp: not stored, the pose keeps its time.
    EXPECT_TRUE(h.pair(1.002, V3(1, 0, 0), V3(0, 0, 9.81f)));
    EXPECT_DOUBLE_EQ(h.pose.timeStamp, 1.002);
    // Accelerometer going back: that sample dropped, the pair processed.
    EXPECT_TRUE(h.hrp->hrpImuUpdate(sample(ns(1.003), V3(), 1), sample(ns(1.0005), V3(0, 0, 9.81f), 0), h.pose, false));
    EXPECT_EQ(log.count("Accel timestamps decreasing: reject sample."), 1u);
    EXPECT_DOUBLE_EQ(h.pose.timeStamp, 1.003);
    // Zero stamps and NaN: refused with an error line.
    const HRpose before = h.pose;
    EXPECT_FALSE(h.hrp->hrpImuUpdate(sample(0, V3(), 1), sample(ns(1.004), V3(), 0), h.pose, false));
    EXPECT_FALSE(h.pair(1.004, V3(NAN, 0, 0), V3(0, 0, 9.81f)));
    EXPECT_FALSE(h.pair(1.004, V3(), V3(0, INFINITY, 9.81f)));
    // One line each for the zero stamp, the NaN rate and the infinite acceleration.
    EXPECT_EQ(log.count("HRP: IMU pair refused"), 3u);
    EXPECT_EQ(h.pose.timeStamp, before.timeStamp);
    // A good pair must continue from 1.003 s. The position near 0 shows that nothing of the
    // refused values entered the state.
    ASSERT_TRUE(h.pair(1.004, V3(), V3(0, 0, 9.81f)));
    EXPECT_DOUBLE_EQ(h.pose.timeStamp, 1.004);
    EXPECT_NEAR(h.pose.Tsb(2), 0.0f, 1e-6f);
}

TEST(HrpImuUpdate, ListsWithoutCameraUpdatesAreCut) {
    Hrp h;
    h.camera(1.0, V3());
    LogCapture log(Logger::ERROR);
    // The gyroscope, accelerometer and pose lists have to stay equally long, since each accepted
    // pair adds one entry to each of them.
    auto expectSizes = [&h](size_t n) {
        const PropHighRatePose::StoredCounts c = h.hrp->storedCounts();
        EXPECT_EQ(c.gyro, n);
        EXPECT_EQ(c.accel, n);
        EXPECT_EQ(c.poses, n);
    };
    // Exactly at the limit: 300 entries stay without a message, and the 301st triggers the cut.
    for (int i = 1; i <= 300; ++i) h.pair(1.0 + i * 1e-3, V3(), V3(0, 0, 9.81f));
    expectSizes(300);  // up to 300 kept
    EXPECT_EQ(log.count("Has the camera stopped?"), 0u);
    h.pair(1.301, V3(), V3(0, 0, 9.81f));
    EXPECT_EQ(log.count("301 IMU samples since last pose update. Has the camera stopped?"), 3u);  // three lists
    expectSizes(200);  // the newest 200
    log.clear();
    // The cut goes down to 200 and not just to 300, so the next message is about a hundred samples
    // away instead of coming with every pair.
    h.pair(1.302, V3(), V3(0, 0, 9.81f));
    EXPECT_EQ(log.count("Has the camera stopped?"), 0u);
    expectSizes(201);
}

// ---------------------------------------------------------------- propagation against closed forms

TEST(HrpPropagation, ConstantRateGivesTheExponentialOnBothSidesOfTheSeries) {
    // The steps turn 0.002 to 0.03 rad, and over the 500 steps the body turns 1 to 15 rad, so a
    // small error per step would add up visibly.
    struct Case {
        double rate;  // rad/s about (1, 2, 2)/3; a step of 1 ms turns rate/1000 rad
    } cases[] = {{2.0}, {9.0}, {12.0}, {30.0}};
    for (const Case& c : cases) {
        Hrp h;
        h.camera(1.0, V3());
        const double n[3] = {1.0 / 3, 2.0 / 3, 2.0 / 3};
        const V3 w(float(c.rate * n[0]), float(c.rate * n[1]), float(c.rate * n[2]));
        for (int i = 1; i <= 500; ++i) {
            const double t = 1.0 + i * 1e-3;
            // Gravity-balanced: the accelerometer reads -R^T g, so the position must stay.
            const auto R = expd(w(0) * (t - 1.0), w(1) * (t - 1.0), w(2) * (t - 1.0));
            const V3 acc = f(VIO::Testing::mulT(R, VIO::Testing::Vec3d{0, 0, 9.81}));
            ASSERT_TRUE(h.pair(t, w, acc));
        }
        // The truth uses the float rates that were fed in, not c.rate, so rounding of the input
        // does not count as propagation error.
        const auto truth = expd(w(0) * 0.5, w(1) * 0.5, w(2) * 0.5);
        EXPECT_LT(rotDiff(h.pose.Rsb.matrix(), truth), 2e-5) << c.rate;
        EXPECT_LT(AR::Math::length(h.pose.Tsb), 1e-4f) << c.rate;
        EXPECT_LT(AR::Math::length(h.pose.Vsb), 1e-4f) << c.rate;
    }
}

TEST(HrpPropagation, ZeroRateLeavesTheRotation) {
    Hrp h;
    // A start away from identity, so that a pose reset to identity would be noticed.
    const M3x3 R0 = VIO::expRotation(V3(0.1f, 0.2f, 0.3f));
    h.camera(1.0, V3(), R0);
    for (int i = 1; i <= 10; ++i) h.pair(1.0 + i * 1e-3, V3(), V3(0, 0, 9.81f));
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(h.pose.Rsb.matrix()(i, j), R0(i, j), 1e-6f);
}

TEST(HrpPropagation, ConstantAccelerationGivesHalfATSquared) {
    Hrp h;
    const V3 a(0.5f, -1.0f, 2.0f), v0(0.1f, 0.0f, -0.2f);
    h.camera(1.0, V3(1, 2, 3), M3x3(AR::Math::IdentityMatrix(3)), v0);
    // The body axes equal the world axes here, so the reading is simply a - g: along z 2 + 9.81 =
    // 11.81.
    const V3 reading(a - kGravity);
    for (int i = 1; i <= 400; ++i) h.pair(1.0 + i * 1e-3, V3(), reading);
    const double T = 0.4;
    for (int k = 0; k < 3; ++k) {
        const double base = k + 1;
        // For x: 1 + 0.1 * 0.4 + 0.5 * 0.5 * 0.16 = 1.08, with a final velocity of 0.1 + 0.5 * 0.4
        // = 0.3.
        EXPECT_NEAR(h.pose.Tsb(k), base + v0(k) * T + 0.5 * a(k) * T * T, 2e-5) << k;
        EXPECT_NEAR(h.pose.Vsb(k), v0(k) + a(k) * T, 2e-5) << k;
    }
}

// Raw readings through biases, scale/misalignment and the gyroscope-to-body
// rotation: the body turns at a constant rate w while its world acceleration
// stays a, so the pose is R0 exp(w t) and T0 + v0 t + a t^2 / 2.
TEST(HrpPropagation, CalibrationAndBiasesAreAppliedInTheirOrder) {
    using VIO::Testing::Mat3d;
    const Mat3d A = expd(0.02, -0.03, 0.01);                                        // gyro to body
    const Mat3d B{{{1.02, 0.01, 0.0}, {0.0, 0.97, -0.02}, {0.015, 0.0, 1.01}}};     // gyro correction
    const Mat3d K{{{0.99, 0.0, 0.02}, {-0.01, 1.03, 0.0}, {0.0, 0.01, 0.98}}};      // accel correction
    const double bw[3] = {0.01, -0.02, 0.03}, ba[3] = {0.1, -0.05, 0.2};
    const double w[3] = {0.4, -0.9, 1.3}, a[3] = {0.3, -0.6, 0.2}, v0[3] = {0.2, 0.1, -0.1};
    // Inverse by cofactors. The cyclic indices (j + 1) % 3 and (j + 2) % 3 already give the right
    // signs, so no alternating factor is needed.
    const auto inverse = [](const Mat3d& m) {
        Mat3d r;
        const double det = m.m[0][0] * (m.m[1][1] * m.m[2][2] - m.m[1][2] * m.m[2][1]) -
                           m.m[0][1] * (m.m[1][0] * m.m[2][2] - m.m[1][2] * m.m[2][0]) +
                           m.m[0][2] * (m.m[1][0] * m.m[2][1] - m.m[1][1] * m.m[2][0]);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
                r.m[i][j] = (m.m[r0][c0] * m.m[r1][c1] - m.m[r0][c1] * m.m[r1][c0]) / det;
            }
        return r;
    };
    const auto apply = [](const Mat3d& m, const double* v, double* out) {
        for (int i = 0; i < 3; ++i) out[i] = m.m[i][0] * v[0] + m.m[i][1] * v[1] + m.m[i][2] * v[2];
    };
    const auto toF = [](const Mat3d& m) { return VIO::Testing::f(m); };
    // The raw gyroscope reading that the calibration turns into w: B^-1 A^T w + bw.
    const Mat3d Binv = inverse(B), Kinv = inverse(K), At = inverse(A);
    // Undoes the calibration from the outside in. Forward it is w = A B (raw - bw), so the test
    // applies A^T, then B^-1, and adds the bias last; another order would give a different rate.
    double u[3], rawW[3];
    apply(At, w, u);
    apply(Binv, u, rawW);
    for (int i = 0; i < 3; ++i) rawW[i] += bw[i];

    Hrp h;
    States s;
    s.Gravity = kGravity;
    s.wBias = V3(float(bw[0]), float(bw[1]), float(bw[2]));
    s.aBias = V3(float(ba[0]), float(ba[1]), float(ba[2]));
    s.gyroToBody = toF(A);
    s.gyroCorrection = toF(B);
    s.accelCorrection = toF(K);
    const Mat3d R0 = expd(0.3, -0.2, 0.5);
    s.BodyPose.timeStamp = 1.0;
    s.BodyPose.Tsb = V3(1, 2, 3);
    s.BodyPose.Rsb = VIO::SO3Pose(toF(R0), AR::Math::detail::NoEnforce());
    s.BodyPose.Vsb = V3(float(v0[0]), float(v0[1]), float(v0[2]));
    // Goes to addCameraPose directly, because the camera() helper fills in neither biases nor
    // calibration.
    h.hrp->addCameraPose(s, VIO::SO3Pose(), false, false);

    const int steps = 300;
    for (int i = 1; i <= steps; ++i) {
        const double t = i * 1e-3;
        // The true attitude at the end of the step: the rate is given in body axes, so the turn
        // multiplies R0 from the right.
        const Mat3d R = VIO::Testing::mul(R0, expd(w[0] * t, w[1] * t, w[2] * t));
        // Raw accel: K^-1 R^T (a - g) + ba.
        const VIO::Testing::Vec3d body = VIO::Testing::mulT(R, VIO::Testing::Vec3d{a[0] - kGravity(0), a[1] - kGravity(1),
                                                                                 a[2] - kGravity(2)});
        const double fb[3] = {body.x, body.y, body.z};
        // Here the forward order is K (raw - ba). The gyroscope-to-body rotation is absent: the
        // accelerometer's axes serve as the body's.
        double rawA[3];
        apply(Kinv, fb, rawA);
        for (int k = 0; k < 3; ++k) rawA[k] += ba[k];
        ASSERT_TRUE(h.pair(1.0 + t, V3(float(rawW[0]), float(rawW[1]), float(rawW[2])),
                           V3(float(rawA[0]), float(rawA[1]), float(rawA[2]))));
    }
    const double T = steps * 1e-3;
    EXPECT_LT(rotDiff(h.pose.Rsb.matrix(), VIO::Testing::mul(R0, expd(w[0] * T, w[1] * T, w[2] * T))), 2e-5);
    for (int k = 0; k < 3; ++k) {
        // For x at T = 0.3: 1 + 0.2 * 0.3 + 0.5 * 0.3 * 0.09 = 1.0735.
        EXPECT_NEAR(h.pose.Tsb(k), (k + 1) + v0[k] * T + 0.5 * a[k] * T * T, 5e-5) << k;
        EXPECT_NEAR(h.pose.Vsb(k), v0[k] + a[k] * T, 5e-5) << k;
    }
}

TEST(HrpPropagation, ExactlyStationaryHoldsTheVelocityAtZero) {
    Hrp h;
    const V3 rate(0, 0, 0.5f);  // constant: no variance
    // Fed before any camera state, so that the variance is known by the time the stationary state
    // is asked for below.
    for (int i = 1; i <= 600; ++i) h.pair(i * 1e-3, rate, V3(0, 0, 9.81f));  // the IMU variance settles
    EXPECT_EQ(h.hrp->updateStationaryState(VIO::EXACTLY_STATIONARY), VIO::EXACTLY_STATIONARY);
    // The states claim 1 m/s while the IMU is steady, so a velocity of 0 afterwards can only come
    // from the stationary hold. They lie 0.1 s before the newest pair, which allows roughly 0.1 m
    // of motion.
    h.camera(0.5, V3(), M3x3(AR::Math::IdentityMatrix(3)), V3(1, 0, 0));
    for (int i = 601; i <= 610; ++i) h.pair(i * 1e-3, rate, V3(0, 0, 9.81f));
    ASSERT_TRUE(h.hrp->getPose(h.pose));
    EXPECT_EQ(h.pose.Vsb(0), 0.0f);
    EXPECT_LT(std::fabs(h.pose.Tsb(0)), 0.2f);  // only the integration up to the first stationary step
    // The comparison after one more pair is exact: a held position does not take even a tiny step.
    const float x = h.pose.Tsb(0);
    h.pair(0.611, rate, V3(0, 0, 9.81f));
    EXPECT_EQ(h.pose.Tsb(0), x);                 // position held
    EXPECT_GT(std::fabs(h.pose.Rsb.matrix()(0, 1)), 0.0f);  // the rotation still follows the gyroscope
}

TEST(HrpOutput, CorrectionThenGravityAlignment) {
    for (bool estimate : {true, false}) {
        VIO::SensorFusionParameters p;
        p.Autocal.estimateGravity = estimate;
        PropHighRatePose hrp(p);
        States s;
        s.Gravity = kGravity;
        s.BodyPose.timeStamp = 1.0;
        s.BodyPose.Tsb = V3(1, 0, 0);
        // A quarter turn about z, which takes the position (1, 0, 0) to (0, 1, 0).
        const VIO::SO3Pose G(VIO::expRotation(V3(0, 0, 1.5707964f)), AR::Math::detail::NoEnforce());
        hrp.addCameraPose(s, G, false, false);
        HRpose out;
        ASSERT_TRUE(hrp.getPose(out));
        // The alignment is applied to the returned pose only while gravity is being estimated;
        // otherwise the same G has no effect on it.
        if (estimate) {
            EXPECT_NEAR(out.Tsb(0), 0.0f, 1e-6f);
            EXPECT_NEAR(out.Tsb(1), 1.0f, 1e-6f);
            EXPECT_NEAR(out.Rsb.matrix()(1, 0), 1.0f, 1e-6f);
        } else {
            EXPECT_EQ(out.Tsb(0), 1.0f);
            EXPECT_EQ(out.Rsb.matrix()(1, 0), 0.0f);
        }
    }
}

// ---------------------------------------------------------------- hand-over and correction

// A still device: the pose is only moved by the camera states.
struct Still : Hrp {
    double t = 1.0;
    Still() { camera(1.0, V3()); }
    // Sends pairs 1 ms apart up to and including until. The 1e-9 margin absorbs the rounding that
    // builds up in t, which would otherwise drop the last pair.
    void run(double until) {
        while (t + 1e-3 < until + 1e-9) {
            t += 1e-3;
            pair(t, V3(), V3(0, 0, 9.81f));
        }
    }
    // The propagated position the correction is measured from.
    V3 propagated() {
        HRpose p;
        EXPECT_TRUE(hrp->getPose(p));
        return V3(p.Tsb + hrp->correction());
    }
};

TEST(HrpCorrection, StatesLessThanAMillisecondNewerAreIgnored) {
    Still s;
    s.run(1.1);
    // Only 0.5 ms after the states of 1.0 s, so its 0.5 m must not show; the same position stamped
    // 1.05 s is taken over.
    s.camera(1.0005, V3(0.5f, 0, 0));
    EXPECT_NEAR(s.propagated()(0), 0.0f, 1e-6f);
    s.camera(1.05, V3(0.5f, 0, 0));
    EXPECT_GT(s.propagated()(0), 0.4f);
}

TEST(HrpCorrection, StepBackAlongAnOpposedJump) {
    Still s;
    s.run(1.1);
    // L is the part of a jump the returned pose takes at once for a still device, and keep is the
    // share of the correction left after each hand-over.
    const float L = s.params.HRP.maxJumpDueToCamPose, keep = 1.0f - s.params.HRP.factorToPreventCorrectionGrowth;
    // Choose the jump so that the correction becomes exactly 0.05 m.
    const float j = 0.05f / keep + L;
    // The correction first takes j - L = 0.05 / keep, and the growth share then reduces it to
    // 0.05.
    s.camera(1.05, V3(j, 0, 0));
    EXPECT_NEAR(s.hrp->correction()(0), 0.05f, 1e-6f);
    // The returned position moved by L, then the correction lost its growth share.
    EXPECT_NEAR(s.hrp->lastJumpLength(), j - 0.05f, 1e-6f);
    s.run(1.2);
    const V3 p0 = s.propagated();
    // The propagated position steps back by 0.03 and the correction shrinks from 0.05 to 0.02 by
    // the same amount, so the returned position stays where it was. Only the growth share taken
    // off afterwards moves it.
    s.camera(1.15, V3(p0(0) - 0.03f, 0, 0));  // 0.03 m opposite to the correction
    EXPECT_NEAR(s.hrp->correction()(0), 0.02f * keep, 2e-6f);
    EXPECT_NEAR(s.hrp->correction()(1), 0.0f, 1e-7f);
}

// A 0.1 m jump at 1 m/s with the filter states 50 ms late: L = 0.3 * 1 * 0.05 = 0.015 m.
// Without the clamp the returned pose moves by L and the correction takes the other
// 0.085 m; with the clamp at 0.08 m the pose also takes what the clamp cuts off.
TEST(HrpCorrection, AJumpAtSpeedMovesThePoseByTheLimit) {
    struct Case {
        float maxCorrection;
        float jump;        // of the returned pose
        float correction;  // before the growth share is taken off
        size_t warnings;
    } cases[] = {
        {1.0f, 0.015f, 0.085f, 0},
        {0.08f, 0.02f, 0.08f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxCorrection);
        Hrp h;
        // Set after construction: the hand-over has to read the limit from params at the time it
        // is used.
        h.params.HRP.maxCorrectionLength = c.maxCorrection;
        h.camera(1.0, V3(), M3x3(AR::Math::IdentityMatrix(3)), V3(1, 0, 0));
        for (double t = 1.0; t < 1.1 - 1e-9;) h.pair(t += 1e-3, V3(), V3(0, 0, 9.81f));
        LogCapture log(Logger::WARNING);
        // At 1 m/s the device is at 0.05 m at 1.05 s, so the extra 0.1 m is the jump the hand-over
        // has to deal with.
        h.camera(1.05, V3(0.05f + 0.1f, 0, 0), M3x3(AR::Math::IdentityMatrix(3)), V3(1, 0, 0));
        const float keep = 1.0f - h.params.HRP.factorToPreventCorrectionGrowth;
        const float correction = c.correction * keep;
        // With the limit at 0.08 the clamp cuts off 0.005, so the returned pose moves 0.015 +
        // 0.005 = 0.02 before the growth share is added.
        EXPECT_NEAR(h.hrp->correction()(0), correction, 5e-6f);
        // The share taken off the correction moves the pose as well.
        EXPECT_NEAR(h.hrp->lastJumpLength(), c.jump + (c.correction - correction), 5e-6f);
        EXPECT_EQ(log.count("Preventing any further growth."), c.warnings);
    }
}

TEST(HrpCorrection, AJumpAtSpeedIsLimitedAndTheCorrectionClamped) {
    // 1 m/s along x, filter states 50 ms late: L = 0.3 * 1 * 0.05 = 0.015 m.
    Hrp h;
    h.camera(1.0, V3(), M3x3(AR::Math::IdentityMatrix(3)), V3(1, 0, 0));
    double t = 1.0;
    for (; t < 1.1 - 1e-9;) h.pair(t += 1e-3, V3(), V3(0, 0, 9.81f));
    LogCapture log(Logger::WARNING);
    h.camera(1.05, V3(0.05f + 0.1f, 0, 0), M3x3(AR::Math::IdentityMatrix(3)), V3(1, 0, 0));
    const float keep = 1.0f - h.params.HRP.factorToPreventCorrectionGrowth;
    EXPECT_NEAR(h.hrp->correction()(0), 0.08f * keep, 2e-5f);
    // The message gives the length before the clamp, 0.1 - 0.015 = 0.085, although only 0.08 is
    // kept.
    EXPECT_EQ(log.count("HRP correction length 0.085m"), 1u);
    EXPECT_EQ(log.count("Preventing any further growth."), 1u);
    // Still over the limit next frame: no second warning in the same episode.
    for (; t < 1.2 - 1e-9;) h.pair(t += 1e-3, V3(), V3(0, 0, 9.81f));
    HRpose p;
    h.hrp->getPose(p);
    // The position reached at 1.2 s plus 0.1 m is given for 1.15 s, and 50 ms at 1 m/s add another
    // 0.05 m. The jump of 0.15 m keeps the correction over its limit, so the episode goes on.
    h.camera(1.15, V3(p.Tsb(0) + h.hrp->correction()(0) + 0.1f, 0, 0), M3x3(AR::Math::IdentityMatrix(3)),
             V3(1, 0, 0));
    EXPECT_EQ(log.count("Preventing any further growth."), 1u);
}

TEST(HrpCorrection, FollowsAnAnalyticTrajectoryWithLatency) {
    for (double latency : {0.0, 0.05}) {
        Hrp h([](VIO::SensorFusionParameters& p) { p.Autocal.estimateGravity = false; });
        const Trajectory tr;
        // Exact states of the trajectory at camera time tc. Being free of noise, they leave
        // integration and hand-over as the sources of error.
        auto states = [&](double tc) {
            States s;
            s.Gravity = kGravity;
            s.BodyPose.timeStamp = tc;
            s.BodyPose.Tsb = f(tr.position(tc));
            s.BodyPose.Vsb = f(tr.velocity(tc));
            s.BodyPose.Rsb = VIO::SO3Pose(f(tr.rotation(tc)), AR::Math::detail::NoEnforce());
            return s;
        };
        const double t0 = 1.0;
        h.hrp->addCameraPose(states(t0), VIO::SO3Pose(), false, false);
        float worstPos = 0, worstJumpOverL = 0;
        double worstRot = 0;
        for (int i = 1; i <= 2000; ++i) {
            const double t = t0 + i * 1e-3;
            // The reading at t holds over the interval ending at t: sample the middle for second order.
            ASSERT_TRUE(h.pair(t, f(tr.bodyRate(t - 5e-4)), f(tr.specificForce(t - 5e-4))));
            // New camera states every 33 pairs, about 30 per second, each of them latency seconds
            // old.
            if (i % 33 == 0) {
                // Read before the hand-over, because the limit on the jump depends on the speed at
                // that moment.
                const float speed = AR::Math::length(h.pose.Vsb);
                h.hrp->addCameraPose(states(t - latency), VIO::SO3Pose(), false, false);
                // The permitted jump grows with speed and delay but has a floor. With no latency
                // the second term is 0 and only the floor counts.
                const float L = std::max(h.params.HRP.maxJumpDueToCamPose,
                                         speed * h.params.HRP.maxJumpRelToSpeed * float(latency));
                if (i > 66)  // from the first states that meet a recorded history
                    worstJumpOverL = std::max(worstJumpOverL, h.hrp->lastJumpLength() - L);
            }
            // Checked after every pair, so the smoothed pose has to stay within 5 mm between
            // hand-overs as well.
            worstPos = std::max(worstPos, AR::Math::length(V3(h.pose.Tsb - f(tr.position(t)))));
            worstRot = std::max(worstRot, rotDiff(h.pose.Rsb.matrix(), tr.rotation(t)));
        }
        EXPECT_LT(worstPos, 5e-3f) << latency;
        EXPECT_LT(worstRot, 2e-3) << latency;
        EXPECT_LE(worstJumpOverL, 1e-6f) << latency;
    }
}

TEST(HrpCorrection, OrientationOnlyAndRealignedUpdatesComputeNoCorrection) {
    auto run = [](bool orientationOnly, bool realigned) {
        Hrp h;
        States s;
        s.Gravity = kGravity;
        s.BodyPose.timeStamp = 1.0;
        h.hrp->addCameraPose(s, VIO::SO3Pose(), orientationOnly, realigned);
        double t = 1.0;
        // Turning at 1 rad/s about z, not moving.
        while (t < 1.1 - 1e-9) {
            t += 1e-3;
            h.hrp->hrpImuUpdate(sample(ns(t), V3(0, 0, 1), 1), sample(ns(t), V3(0, 0, 9.81f), 0), h.pose,
                                orientationOnly);
        }
        // The rotation agrees with the history, 1 rad/s for 0.05 s, while the position is 0.2 m
        // off. A normal update would turn part of that into a correction.
        s.BodyPose.timeStamp = 1.05;
        s.BodyPose.Tsb = V3(0.2f, 0, 0);
        s.BodyPose.Rsb = VIO::SO3Pose::exp(V3(0, 0, 0.05f));
        h.hrp->addCameraPose(s, VIO::SO3Pose(), orientationOnly, realigned);
        HRpose p;
        EXPECT_TRUE(h.hrp->getPose(p));
        return std::make_pair(p, h.hrp->correction());
    };
    // One flag at a time: first orientation only, then realigned.
    for (auto flags : {std::make_pair(true, false), std::make_pair(false, true)}) {
        const auto r = run(flags.first, flags.second);
        EXPECT_EQ(AR::Math::length(r.second), 0.0f) << flags.first;
        // The history's 0.05 rad since the camera time is carried onto the new states.
        EXPECT_NEAR(r.first.Rsb.matrix()(1, 0), std::sin(0.1f), 1e-4f) << flags.first;
        // Position: kept from the new states (orientation only) or taken over in full (realigned).
        EXPECT_NEAR(r.first.Tsb(0), 0.2f, 1e-5f) << flags.first;
    }
}

TEST(HrpCorrection, DelayedUpdatesWaitForTheirReleaseTimeOrAreDropped) {
    // Hand-overs now wait in a queue until the gyroscope time has passed their release time, 50 ms
    // after the propagated time at which they arrived.
    Hrp h([](VIO::SensorFusionParameters& p) { p.SplitSim.lrpHrpLatencyInMs = 50; });
    h.camera(1.0, V3());  // queued too: release at 0 + 0.05
    h.pair(1.001, V3(), V3(0, 0, 9.81f));
    ASSERT_TRUE(h.hrp->getPose(h.pose));
    double t = 1.001;
    for (; t < 1.1 - 1e-9;) h.pair(t += 1e-3, V3(), V3(0, 0, 9.81f));
    h.camera(1.05, V3(0.3f, 0, 0));  // propagated time 1.1: released by the first gyro after 1.15
    for (; t < 1.15 - 1e-9;) h.pair(t += 1e-3, V3(), V3(0, 0, 9.81f));
    // At 1.15 s the update is still waiting and the position has not moved; the next pair, at
    // 1.151 s, releases it.
    EXPECT_NEAR(h.pose.Tsb(0), 0.0f, 1e-6f);
    h.pair(t += 1e-3, V3(), V3(0, 0, 9.81f));
    // Returned position plus correction is the propagated position, which must have reached the
    // new states at 0.3 m however the jump was split.
    EXPECT_GT(h.hrp->correction()(0) + h.pose.Tsb(0), 0.29f);

    Hrp d([](VIO::SensorFusionParameters& p) {
        p.SplitSim.lrpHrpLatencyInMs = 50;
        p.SplitSim.lrpHrpPacketDropPct = 100;
    });
    LogCapture log(Logger::DEBUG);
    // With a drop rate of 100 percent even the first states are lost, so the pairs that follow
    // have nothing to start from and getPose fails.
    d.camera(1.0, V3());
    for (int i = 1; i <= 100; ++i) d.pair(1.0 + i * 1e-3, V3(), V3(0, 0, 9.81f));
    EXPECT_FALSE(d.hrp->getPose(d.pose));
    EXPECT_EQ(log.count("Dropping hrp update event"), 1u);
}

TEST(HrpCorrection, ANonFinitePoseIsWithheldAndTheNextStatesReinitialise) {
    Still s;
    s.run(1.01);
    s.camera(1.0105, V3(), M3x3(AR::Math::IdentityMatrix(3)), V3(3.4e38f, 0, 0));
    LogCapture log(Logger::ERROR);
    // Finite readings on the edge of the float range make the velocity overflow.
    s.hrp->hrpImuUpdate(sample(ns(1.011), V3(), 1), sample(ns(1.011), V3(3e38f, 0, 0), 0), s.pose, false);
    // A millisecond at 3e38 adds 3e35 to a velocity of 3.4e38, which passes the largest float of
    // about 3.4028e38. Each reading is finite by itself, so the check on incoming samples does not
    // catch this.
    s.hrp->hrpImuUpdate(sample(ns(1.012), V3(), 1), sample(ns(1.012), V3(3e38f, 0, 0), 0), s.pose, false);
    HRpose p;
    EXPECT_FALSE(s.hrp->getPose(p));
    EXPECT_GE(log.count("HRP pose not finite"), 1u);
    // The two pairs above bypassed run(), so its clock is set by hand. Otherwise it would go on
    // from 1.01 s and send decreasing stamps, which are refused.
    s.t = 1.012;
    s.camera(1.012, V3(0.25f, 0, 0));
    s.run(1.02);
    ASSERT_TRUE(s.hrp->getPose(p));
    EXPECT_NEAR(p.Tsb(0), 0.25f, 1e-5f);
    // Starting afresh leaves no correction: there is no valid earlier pose from which a jump could
    // be measured.
    EXPECT_EQ(s.hrp->correction()(0), 0.0f);
}

// ---------------------------------------------------------------- learned predictor

TEST(HrpPredictor, CoefficientsAreComputedForEverySampleWhenEnabled) {
    Hrp h([](VIO::SensorFusionParameters& p) { p.DLPosePrediction.enabled = true; });
    h.pair(1.001, V3(0.2f, 0, 0), V3(0.5f, 0, 9.81f));  // before camera states too
    // Only shows that coefficients were written; a pose left alone would sum to 0, as the disabled
    // case below confirms.
    float sum = 0;
    for (float c : h.pose.DLPosePredCoeffs) sum += std::fabs(c);
    EXPECT_GT(sum, 0.0f);
    EXPECT_EQ(h.pose.timeStamp, 0.0);  // the pose itself stays unfilled

    Hrp off;
    off.pair(1.001, V3(0.2f, 0, 0), V3(0.5f, 0, 9.81f));
    for (float c : off.pose.DLPosePredCoeffs) EXPECT_EQ(c, 0.0f);
}

TEST(HrpPredictor, ErrorLogOfConstantVelocityCoefficients) {
    struct Case {
        // Evaluation comes after 120 poses, so 240 poses allow two. At 0.1 ms the second would
        // come only 12 ms after the first, inside the hold-off, which leaves one.
        double step;  // s between poses
        size_t evaluations;
    } cases[] = {{1e-3, 2}, {1e-4, 1}};  // 120 poses of 0.1 ms stay within the 15 ms hold-off
    for (const Case& c : cases) {
        Hrp h;
        h.camera(1.0, V3());
        const V3 v(0.4f, -0.3f, 0.2f);
        LogCapture log(Logger::ERROR);
        for (int n = 0; n < 240; ++n) {
            HRpose p;
            p.timeStamp = 1.0 + n * c.step;
            p.Tsb = V3(v * float(n * c.step));
            // Constant velocity: the translation over t tenths of a second is v * 0.1 * t.
            for (int k = 0; k < 3; ++k) p.DLPosePredCoeffs[k] = 0.1f * v(k);
            h.hrp->computeDLPosePredError(p);
            // After 119 poses nothing may have been logged yet.
            if (n == 118) {
                EXPECT_EQ(log.count("FromDsp"), 0u);
            }
        }
        // One evaluation writes ten lines, for delays of 10 to 100 in steps of 10.
        EXPECT_EQ(log.count("FromDsp"), 10u * c.evaluations) << c.step;
        for (int s = 10; s <= 100; s += 10)
            EXPECT_EQ(log.count("sample delay " + std::to_string(s) + " Trans error(mm) 0.00"), c.evaluations) << s;
        EXPECT_EQ(log.count("Rot Err(deg) 0.000000"), 10u * c.evaluations);
    }
}

// ---------------------------------------------------------------- threads

TEST(HrpThreads, ImuAndCameraThreadsOverlap) {
    // Without latency the camera thread changes the pose directly; with 50 ms the updates pass
    // through the queue that the IMU side empties.
    for (int latency : {0, 50}) {
        VIO::SensorFusionParameters p;
        p.SplitSim.lrpHrpLatencyInMs = latency;
        PropHighRatePose hrp(p);
        // Carries the newest IMU time to the camera thread, which has no clock of its own.
        std::atomic<int64_t> latestNs{ns(1.0)};
        std::atomic<bool> done{false};
        States s0;
        s0.Gravity = kGravity;
        s0.BodyPose.timeStamp = 1.0;
        hrp.addCameraPose(s0, VIO::SO3Pose(), false, false);
        // Written by the IMU thread alone and read after both joins, so it does not need to be
        // atomic.
        bool monotonic = true;
        std::thread imu([&] {
            HRpose pose;
            double last = 0;
            for (int i = 1; i <= 3000; ++i) {
                const int64_t t = ns(1.0 + i * 1e-3);
                hrp.hrpImuUpdate(sample(t, V3(0, 0, 0.1f), 1), sample(t, V3(0, 0, 9.81f), 0), pose, false);
                // A hand-over running at the same moment must not make the returned time go
                // backwards.
                if (pose.timeStamp < last) monotonic = false;
                last = pose.timeStamp;
                latestNs = t;
            }
            done = true;
        });
        std::thread camera([&] {
            double lastSent = 1.0;
            while (!done) {
                const double now = double(latestNs.load()) * 1e-9;
                // Measured in IMU time, not real time, since the IMU loop runs as fast as it can.
                // As lastSent is the stamp of the states, 20 ms back, the next hand-over comes
                // once more than 13 ms of IMU time have passed.
                if (now - lastSent > 0.033) {
                    States s = s0;
                    s.BodyPose.timeStamp = lastSent = now - 0.02;
                    hrp.addCameraPose(s, VIO::SO3Pose(), false, false);
                    // Reads the pose and the stationary state from this thread too, so that
                    // reading overlaps with the propagation.
                    HRpose out;
                    hrp.getPose(out);
                    hrp.stationaryState();
                }
                std::this_thread::yield();
            }
        });
        imu.join();
        camera.join();
        EXPECT_TRUE(monotonic) << latency;
    }
}

} // namespace
