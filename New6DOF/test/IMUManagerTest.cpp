/*
 * Checks how the IMU manager takes its gravity, calibration and starting orientation, and how it
 * cuts the sample stream into constraints. Tests that need measurements push them into the rig's
 * high-rate pose first; the manager is built over that same object and is then asked about a time
 * those samples cover. Log captures stand beside the numeric checks because several conditions
 * show up as a message together with a fallback value. Each test, and each row of the orientation
 * table, builds its own rig, so samples and parameters don't carry over.
 */
#include "IMUFixture.h"
#include "LogCapture.h"

#include "VIO/CalibrationResult.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace New6DOF;
using namespace New6DOF::Testing;
using AR::Common::Testing::LogCapture;
using Mat3 = AR::Math::Matrix<float, 3, 3>;

// Samples of a constant accelerometer reading around t.
void feedGravity(HighRatePose& hrp, double t, const V3& accel) {
    // Eleven samples 10 ms apart surround t, so a query at t has data on both sides: t = 3 gives
    // 2.95 to 3.05 s. The pose written to out isn't used.
    VIO::HRpose out;
    for (int k = -5; k <= 5; ++k) {
        IMUMeasurement m;
        m.timestamp = t + 0.01 * k;
        m.accel = accel;
        hrp.imuHrpUpdate(m, out);
    }
}

// Compares exactly, with no tolerance. NaN differs from everything, itself included, so a matrix
// that holds one is never equal.
bool equal(const Mat3& a, const Mat3& b) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (a(i, j) != b(i, j)) return false;
    return true;
}

void expectOrthonormal(const OptimizableRotation& R) {
    const Mat3 p = R.matrix() * R.matrix().T();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0f : 0.0f, 1e-5f);
}

TEST(IMUManager, GravityComesFromTheConfiguration) {
    IMURig rig;
    EXPECT_EQ(rig.manager.getGravity_s(), V3(9.79f, 0.0f, 0.0f));
    EXPECT_EQ(rig.manager.getPc2b().translation(), V3(0, 0, 0));
}

// The loads go into one manager in turn, so the checks after the second also show that its values
// replace those of the first.
TEST(IMUManager, LoadingTheDeviceCalibration) {
    IMURig rig;
    VIO::CalibrationResult cal;
    VIO::IMUCalibration imu;
    imu.aBias = V3(0.1f, 0.0f, 0.0f);
    imu.ombc = V3(0.0f, 0.0f, 1.5f);
    imu.tbc = V3(0.01f, 0.02f, 0.03f);
    imu.ka = V3(0.01f, 0.0f, 0.0f);
    cal.setImuCalibration(imu);
    {
        LogCapture log;
        EXPECT_TRUE(rig.manager.loadDeviceCalibration(cal));
        // delta was left at its default here, which only draws a message: the load still returns
        // true.
        EXPECT_TRUE(log.contains("New6DOF won't work well with delta=0"));
        EXPECT_FALSE(log.contains("imuCalibration.aBias"));
    }
    const Mat3& R = rig.manager.getPc2b().rotation().matrix();
    // The rotation vector (0, 0, 1.5) is a turn of 1.5 rad about z, so the first column starts
    // with cos 1.5 = 0.071 and sin 1.5 = 0.997. The sign of the second entry tells the rotation
    // from its transpose.
    EXPECT_NEAR(R(0, 0), std::cos(1.5f), 1e-6f);
    EXPECT_NEAR(R(1, 0), std::sin(1.5f), 1e-6f);
    EXPECT_EQ(rig.manager.getPc2b().translation(), imu.tbc);
    EXPECT_FLOAT_EQ(rig.manager.getInitParams().accCorrection(0, 0), 1.0f / 1.01f);

    imu = VIO::IMUCalibration();
    imu.delta = 0.003f;
    cal.setImuCalibration(imu);
    LogCapture zeros;
    EXPECT_TRUE(rig.manager.loadDeviceCalibration(cal));
    // A zero bias and a zero ombc are each reported, yet the load is accepted, and the zero
    // rotation vector gives exactly the identity.
    EXPECT_TRUE(zeros.contains("!Math::isZero(imuCalibration.aBias)"));
    EXPECT_TRUE(zeros.contains("!Math::isZero(imuCalibration.ombc)"));
    EXPECT_FALSE(zeros.contains("delta=0"));
    EXPECT_TRUE(equal(rig.manager.getPc2b().rotation().matrix(), Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1)));

    // Not finite: refused, nothing changed.
    imu.aBias = V3(std::nanf(""), 0.0f, 0.0f);
    cal.setImuCalibration(imu);
    LogCapture refused;
    EXPECT_FALSE(rig.manager.loadDeviceCalibration(cal));
    EXPECT_EQ(rig.manager.getInitParams().getDelta(), 0.003f);
}

// Gravity alone leaves the turn about itself open, so each row also lists the forward vector
// expected back. The last two rows measure gravity along that very vector, where it offers no
// second direction to build a rotation from.
TEST(IMUManager, InitialOrientationMapsTheMeasuredGravityOntoTheConfiguredOne) {
    struct Case {
        const char* name;
        V3 configured;
        V3 measured;
        V3 forward;
    } cases[] = {
        {"default", V3(1, 0, 0), V3(1, 0, 0), V3(0, 0, -1)},
        {"tilted", V3(1, 0, 0), V3(0.8f, 0.6f, 0.0f), V3(0, 0, -1)},
        {"up", V3(0, 0, 1), V3(0.0f, 0.6f, 0.8f), V3(1, 0, 0)},
        {"down", V3(0, 0, -1), V3(0.0f, 0.0f, -2.0f), V3(1, 0, 0)},
        {"measured along forward, x = 0", V3(1, 0, 0), V3(0, 0, -1), V3(0, 0, -1)},
        {"measured along forward, x != 0", V3(0, 0, 1), V3(1, 0, 0), V3(1, 0, 0)},
    };
    for (const Case& c : cases) {
        IMURig rig;
        // The rig's own manager was built with the default direction, so the changed one goes to a
        // second manager over the same high-rate pose, which is where feedGravity puts the
        // samples.
        rig.params.IMU.gravityDirection_s = c.configured;
        IMUManager manager(rig.params.IMU, *rig.hrp);
        feedGravity(*rig.hrp, 3.0, c.measured * 9.8f);
        V3 forward;
        LogCapture log;
        const OptimizableRotation R = manager.initOrientation(ns(3.0), forward);
        EXPECT_FALSE(log.contains("AR_ASSERT")) << c.name;
        EXPECT_EQ(forward, c.forward) << c.name;
        // Only the direction counts: the "down" row measures (0, 0, -2), which becomes (0, 0, -1)
        // before it is mapped.
        const V3 mg = c.measured * (1.0f / AR::Math::length(c.measured));
        const V3 mapped = R * mg;
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(mapped[i], c.configured[i], 1e-5f) << c.name;
        expectOrthonormal(R);
        // The mapped vector can't show a turn about gravity. With measured and configured
        // directions equal, the whole matrix has to be the identity, which checks that turn too.
        if (std::string(c.name) == "default") {
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) EXPECT_NEAR(R.matrix()(i, j), i == j ? 1.0f : 0.0f, 1e-6f);
        }
    }
}

TEST(IMUManager, WithoutSamplesTheOrientationsStayFinite) {
    IMURig rig;
    V3 forward;
    LogCapture log;
    const OptimizableRotation R = rig.manager.initOrientation(ns(3.0), forward);
    EXPECT_TRUE(log.contains("count > 0"));
    EXPECT_TRUE(log.contains("for the initial orientation: identity used"));
    EXPECT_TRUE(equal(R.matrix(), Mat3(1, 0, 0, 0, 1, 0, 0, 0, 1)));
    // Differs from the identity, so keeping the current orientation can't be mistaken for the
    // identity fallback above.
    const OptimizableRotation current = OptimizableRotation::exp(V3(0.1f, 0.2f, 0.3f));
    const OptimizableRotation kept = rig.manager.initOrientationNearCurrentOrientation(ns(3.0), current);
    EXPECT_TRUE(equal(kept.matrix(), current.matrix()));
}

TEST(IMUManager, OrientationNearTheCurrentOneCorrectsOnlyTheGravity) {
    IMURig rig;
    const V3 measured(0.0f, 0.6f, 0.8f);
    feedGravity(*rig.hrp, 2.0, measured * 9.8f);
    // Already right: returned as it is.
    const OptimizableRotation right(AR::Math::makeso3FromTo(measured, V3(1, 0, 0)));
    const OptimizableRotation same = rig.manager.initOrientationNearCurrentOrientation(ns(2.0), right);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(same.matrix()(i, j), right.matrix()(i, j), 1e-5f);
    // Off by a tilt: afterwards the gravity maps onto the configured direction.
    const OptimizableRotation off = OptimizableRotation::exp(V3(0.0f, 0.3f, 0.0f)) * right;
    LogCapture log;
    const OptimizableRotation fixed = rig.manager.initOrientationNearCurrentOrientation(ns(2.0), off);
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    const V3 mapped = fixed * measured;
    // Before the correction, off takes measured to about (0.955, 0, -0.296), the x axis turned 0.3
    // rad about y. The vector has unit length, so x within 1e-5 of 1 also keeps y and z near zero.
    EXPECT_NEAR(mapped[0], 1.0f, 1e-5f);
    expectOrthonormal(fixed);
}

TEST(IMUManager, ConsecutiveConstraintsShareNoSample) {
    IMURig rig;
    VIO::HRpose out;
    for (int k = 0; k <= 300; ++k) {
        IMUMeasurement m;
        m.timestamp = 1.0 + k * 0.001;
        m.accel = V3(9.79f, 0, 0);
        rig.hrp->imuHrpUpdate(m, out);
    }
    IMUParams<float> p;
    rig.hrp->addCameraPose(OptimizablePose(), V3(0, 0, 0), ns(1.0), p, rig.manager.getGravity_s());
    const IMUParamSet set(false, false);
    const IMUConstraintPtr a = rig.manager.makeIMUConstraint(ns(1.0), ns(1.1), p, set);
    const IMUConstraintPtr b = rig.manager.makeIMUConstraint(ns(1.1), ns(1.2), p, set);
    // Both vectors must hold samples before back() and front() are read below, hence ASSERT rather
    // than EXPECT.
    ASSERT_GT(a->localImuData->meas.size(), 0u);
    ASSERT_GT(b->localImuData->meas.size(), 0u);
    EXPECT_LT(a->localImuData->meas.back().timestamp, b->localImuData->meas.front().timestamp);
    // The 1 ms grid has 201 points from 1.0 to 1.2 s with both ends counted, so the sample at the
    // shared time 1.1 may count only once.
    EXPECT_EQ(a->localImuData->meas.size() + b->localImuData->meas.size(), 201u);
    EXPECT_NE(a->localImuData, b->localImuData);
    LogCapture log;
    // An empty interval logs the failed condition and still yields an object, so callers have to
    // ask usable() and not just test for null.
    const IMUConstraintPtr equal = rig.manager.makeIMUConstraint(ns(1.2), ns(1.2), p, set);
    EXPECT_TRUE(log.contains("camTime1 < camTime2"));
    ASSERT_NE(equal, nullptr);
    EXPECT_FALSE(equal->usable());
}

} // namespace
