#include "AR/SceneGen/Imu.h"
#include "AR/SceneGen/Sequence.h"
#include "AR/SceneGen/Trajectory.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace AR {
namespace SceneGen {
namespace {

Trajectory makeDefault(uint32_t seed = 1) {
    TrajectoryConfig c;
    c.seed = seed;
    c.start = Math::SE3<double>(Math::SO3<double>(Vec3(0.3, -0.2, 0.5)), Vec3(1.0, 2.0, 1.5));
    return *Trajectory::create(c);
}

double maxAbs(const Vec3& v) { return std::max(std::fabs(v[0]), std::max(std::fabs(v[1]), std::fabs(v[2]))); }

Vec3 vee(const Mat3& m) { return Vec3(0.5 * (m(2, 1) - m(1, 2)), 0.5 * (m(0, 2) - m(2, 0)), 0.5 * (m(1, 0) - m(0, 1))); }

double rotationAngle(const Mat3& a, const Mat3& b) {
    const Mat3 d = a.T() * b;
    // atan2 keeps small angles exact where acos of the trace would not.
    return std::atan2(Math::length(vee(d)), 0.5 * (d(0, 0) + d(1, 1) + d(2, 2) - 1.0));
}

// Times in the still part, the ramp, near its two ends (where the third
// derivative jumps, so not on them) and the full motion.
const double kTimes[] = {0.5, 2.001, 2.3, 2.5, 2.999, 3.001, 3.7, 6.1};

// The default motion, then with a walk and a yaw sweep on top, then with a
// steady turn besides.
std::vector<Trajectory> motions() {
    TrajectoryConfig c = makeDefault().config();
    c.sweepAmplitude = Vec3(0.8, 1.3, 0.2);
    c.sweepFrequency = Vec3(0.09, 0.06, 0.5);
    c.yawAmplitude = 1.1;
    c.yawFrequency = 0.1;
    TrajectoryConfig turning = c;
    turning.yawRate = 0.9;
    return {makeDefault(), *Trajectory::create(c), *Trajectory::create(turning)};
}

TEST(Trajectory, DerivativesMatchCentralDifferences) {
    const double h = 1e-5;
    for (const Trajectory& traj : motions())
    for (double t : kTimes) {
        SCOPED_TRACE(t);
        const TrajectoryState s = traj.at(t), sp = traj.at(t + h), sm = traj.at(t - h);
        EXPECT_LT(maxAbs(s.v - (sp.p - sm.p) / (2 * h)), 1e-7);
        EXPECT_LT(maxAbs(s.a - (sp.v - sm.v) / (2 * h)), 1e-6);
        const Mat3 dR = (sp.R - sm.R) * (1.0 / (2 * h));
        EXPECT_LT(maxAbs(s.omega - vee(s.R.T() * dR)), 1e-7);
    }
}

TEST(Trajectory, MotionStartsAndEndsItsRampWithoutJumps) {
    const double e = 1e-9;
    for (const Trajectory& traj : motions())
    for (double t : {2.0, 3.0}) {
        SCOPED_TRACE(t);
        const TrajectoryState a = traj.at(t - e), b = traj.at(t + e);
        EXPECT_LT(maxAbs(a.v - b.v), 1e-6);
        EXPECT_LT(maxAbs(a.a - b.a), 1e-6);
        EXPECT_LT(maxAbs(a.omega - b.omega), 1e-6);
    }
    // The motion is really there after the ramp.
    const Trajectory traj = makeDefault();
    EXPECT_GT(maxAbs(traj.at(3.5).v), 0.01);
    EXPECT_GT(maxAbs(traj.at(3.5).omega), 0.01);
}

// The sweeps start from the still pose (no phase) and reach their size: the
// yaw about world z by its amplitude a quarter period after the ramp, the
// walk by metres.
TEST(Trajectory, SweepsTurnAboutGravityAndWalkMetres) {
    TrajectoryConfig c;
    c.positionAmplitude = Vec3(0.0, 0.0, 0.0);
    c.attitudeAmplitude = Vec3(0.0, 0.0, 0.0);
    c.yawAmplitude = 1.1;
    c.yawFrequency = 0.1;
    c.sweepAmplitude = Vec3(1.5, 0.0, 0.0);
    c.sweepFrequency = Vec3(0.1, 0.0, 0.0);
    c.start = Math::SE3<double>(Math::SO3<double>(Vec3(0.3, -0.2, 0.5)), Vec3(1.0, 2.0, 1.5));
    const Trajectory traj = *Trajectory::create(c);
    const double peak = 2.0 + 2.5; // still, then a quarter of the 10 s period
    const TrajectoryState s = traj.at(peak);
    const Mat3 turn = s.R * c.start.rotation().matrix().T();
    EXPECT_NEAR(std::atan2(turn(1, 0), turn(0, 0)), 1.1, 1e-12);
    EXPECT_NEAR(turn(2, 2), 1.0, 1e-12);
    EXPECT_NEAR(s.p[0] - 1.0, 1.5, 1e-12);
    EXPECT_LT(maxAbs(traj.at(2.0).p - c.start.translation()), 1e-15);
}

// The loop's lap closes: without head motion the pose a lap after the ramp's
// start is the still pose, and half-way the view is turned far from it.
TEST(Trajectory, LoopLapReturnsToItsStart) {
    TrajectoryConfig c = SequenceConfig::loopTrajectory();
    const Math::SE3<double> start = c.start;
    const double lapEnd = c.stillSeconds + SequenceConfig::kLoopSeconds;
    {
        const Trajectory loop = *Trajectory::create(c);
        // With the head motion the return is within its amplitudes.
        EXPECT_LT(maxAbs(loop.at(lapEnd).p - start.translation()), 0.25);
    }
    c.positionAmplitude = Vec3(0.0, 0.0, 0.0);
    c.attitudeAmplitude = Vec3(0.0, 0.0, 0.0);
    const Trajectory lap = *Trajectory::create(c);
    const TrajectoryState end = lap.at(lapEnd);
    EXPECT_LT(maxAbs(end.p - start.translation()), 1e-12);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(end.R(i, j), start.rotation().matrix()(i, j), 1e-12);
    const TrajectoryState half = lap.at(c.stillSeconds + 0.5 * SequenceConfig::kLoopSeconds);
    const Mat3 turn = half.R * start.rotation().matrix().T();
    EXPECT_NEAR(std::atan2(turn(1, 0), turn(0, 0)), 3.14159265358979323846 / 2.0, 1e-12);
    EXPECT_GT(Math::length(half.p - start.translation()), 0.7);
    // It is a lap, not a line: a quarter of the way it is off to the side.
    EXPECT_GT(lap.at(c.stillSeconds + 0.25 * SequenceConfig::kLoopSeconds).p[0] - start.translation()[0], 0.45);
}

// The turn comes round: without head motion the attitude is the still one
// again once the turn has made a full circle (the ramp costs half its length),
// it faces backwards half-way, and the body stays where it stood.
TEST(Trajectory, TurnComesRoundToItsStartView) {
    TrajectoryConfig c = SequenceConfig::turnTrajectory();
    c.positionAmplitude = Vec3(0.0, 0.0, 0.0);
    c.attitudeAmplitude = Vec3(0.0, 0.0, 0.0);
    const Trajectory turn = *Trajectory::create(c);
    const Mat3 start = c.start.rotation().matrix();
    const double rampStart = c.stillSeconds, settled = c.stillSeconds + 0.5 * c.blendSeconds;
    struct Case {
        double t, yaw; // yaw turned from the start view, -pi .. pi
    };
    const double pi = 3.14159265358979323846;
    const Case cases[] = {{rampStart, 0.0},
                          {settled + 0.25 * SequenceConfig::kTurnSeconds, 0.5 * pi},
                          {settled + 0.5 * SequenceConfig::kTurnSeconds, pi},
                          {settled + SequenceConfig::kTurnSeconds, 0.0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.t);
        const TrajectoryState s = turn.at(k.t);
        const Mat3 d = s.R * start.T();
        EXPECT_NEAR(std::remainder(std::atan2(d(1, 0), d(0, 0)) - k.yaw, 2.0 * pi), 0.0, 1e-12);
        EXPECT_NEAR(d(2, 2), 1.0, 1e-12) << "about gravity only";
        EXPECT_LT(maxAbs(s.p - c.start.translation()), 1e-15);
    }
    EXPECT_NEAR(turn.at(settled + 1.0).omega[1], -2.0 * pi / SequenceConfig::kTurnSeconds, 1e-12)
        << "the body's y points down: a turn to the left is about its -y";
}

TEST(Trajectory, StillPartRestsAtTheStartPoseAndFeelsOnlyGravity) {
    const Trajectory traj = makeDefault();
    const Math::SE3<double>& start = traj.config().start;
    for (double t : {-1.0, 0.0, 1.0, 1.999}) {
        SCOPED_TRACE(t);
        const TrajectoryState s = traj.at(t);
        EXPECT_LT(maxAbs(s.p - start.translation()), 1e-15);
        EXPECT_LT(rotationAngle(s.R, start.rotation().matrix()), 1e-12);
        Vec3 gyro, accel;
        traj.imu(t, gyro, accel);
        EXPECT_LT(maxAbs(gyro), 1e-15);
        // At rest the accelerometer reads the reaction to gravity: up, 9.81.
        EXPECT_LT(maxAbs(start.rotation().matrix() * accel - Vec3(0.0, 0.0, 9.81)), 1e-12);
    }
}

// The filter holds each reading over the period that ends at its stamp
// (one Runge-Kutta step with the reading constant). Integrated that way from
// the true state, the sampled readings must come back to the closed-form pose
// and velocity seconds later: readings of the stamp's instant would run half
// a period ahead, a camera-IMU time offset that is not there.
TEST(Trajectory, ReadingsHeldOverTheirPeriodsReturnToTheTrajectory) {
    TrajectoryConfig pan;
    pan.yawAmplitude = 1.1;
    pan.yawFrequency = 0.1;
    const Trajectory traj = *Trajectory::create(pan);
    for (double rate : {200.0, 1000.0}) {
        SCOPED_TRACE(rate);
        ImuConfig ic;
        ic.rateHz = rate;
        ic.startNs = 1500000000;
        ic.endNs = 6000000001;
        std::vector<ImuSample> imu;
        ASSERT_TRUE(sampleImu(traj, ic, imu));
        ASSERT_EQ(imu.size(), size_t(std::llround(4.5 * rate)) + 1);

        const TrajectoryState s0 = traj.at(1.5);
        Mat3 R = s0.R;
        Vec3 p = s0.p, v = s0.v;
        const Vec3 g = traj.gravityVector();
        for (size_t k = 1; k < imu.size(); ++k) {
            const double dt = double(imu[k].tNs - imu[k - 1].tNs) * 1e-9;
            const Vec3& w = imu[k].gyro;
            const Vec3& f = imu[k].accel;
            const Mat3 Rh = R * Math::SO3<double>::exp(w * (0.5 * dt)).matrix();
            const Mat3 R1 = R * Math::SO3<double>::exp(w * dt).matrix();
            const Vec3 a0 = R * f + g, ah = Rh * f + g, a1 = R1 * f + g;
            p = p + v * dt + (a0 * (1.0 / 6.0) + ah * (1.0 / 3.0)) * (dt * dt);
            v = v + (a0 * (1.0 / 6.0) + ah * (2.0 / 3.0) + a1 * (1.0 / 6.0)) * dt;
            R = R1;
        }
        const TrajectoryState s1 = traj.at(6.0);
        EXPECT_LT(maxAbs(p - s1.p), 2e-5);
        EXPECT_LT(maxAbs(v - s1.v), 2e-5);
        EXPECT_LT(rotationAngle(R, s1.R), 2e-6);
    }
}

TEST(Trajectory, SeedChoosesThePhases) {
    const Trajectory a = makeDefault(7), b = makeDefault(7), c = makeDefault(8);
    EXPECT_EQ(maxAbs(a.at(4.0).p - b.at(4.0).p), 0.0);
    EXPECT_GT(maxAbs(a.at(4.0).p - c.at(4.0).p), 1e-3);
}

TEST(Trajectory, RefusesParametersOutOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        void (*edit)(TrajectoryConfig&);
    };
    static double sNan;
    sNan = nan;
    const Case cases[] = {
        {"negative still", [](TrajectoryConfig& c) { c.stillSeconds = -1.0; }},
        {"negative ramp", [](TrajectoryConfig& c) { c.blendSeconds = -0.1; }},
        {"negative frequency", [](TrajectoryConfig& c) { c.attitudeFrequency[1] = -0.2; }},
        {"zero gravity", [](TrajectoryConfig& c) { c.gravity = 0.0; }},
        {"nan amplitude", [](TrajectoryConfig& c) { c.positionAmplitude[2] = sNan; }},
        {"nan yaw", [](TrajectoryConfig& c) { c.yawAmplitude = sNan; }},
        {"infinite yaw rate", [](TrajectoryConfig& c) { c.yawRate = HUGE_VAL; }},
        {"negative sweep frequency", [](TrajectoryConfig& c) { c.sweepFrequency[0] = -0.1; }},
        {"negative yaw frequency", [](TrajectoryConfig& c) { c.yawFrequency = -0.1; }},
        {"infinite still", [](TrajectoryConfig& c) { c.stillSeconds = HUGE_VAL; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TrajectoryConfig c;
        k.edit(c);
        Common::Testing::LogCapture log;
        EXPECT_FALSE(Trajectory::create(c).has_value());
        EXPECT_TRUE(log.contains("Trajectory refused"));
    }
}

} // namespace
} // namespace SceneGen
} // namespace AR
