#include "VIO/FrameUpkeep.h"

#include "VIO/StateManager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using VIO::AttitudeAtRestCheck;
using VIO::M3x3;
using VIO::V3;

constexpr double kPi = 3.14159265358979323846;
constexpr float kG = 9.81f;

// A device at rest with attitude R in a world whose gravity is -z: it reads
// R^T (0, 0, g) plus its bias. The state's attitude is turned by an angle
// about a horizontal axis, so that it makes 2 g sin(angle / 2) of the reading.
struct AtRest {
    VIO::State::NavigationStates state;
    V3 reading;
    explicit AtRest(double errorDegrees) {
        const M3x3 R = VIO::expRotation(V3(0.3f, -0.4f, 1.1f));
        const V3 bias(0.02f, -0.03f, 0.01f);
        reading = V3(R.T() * V3(0.0f, 0.0f, kG)) + bias;
        state.Rsb = M3x3(VIO::expRotation(V3(float(errorDegrees * kPi / 180.0), 0.0f, 0.0f)) * R);
        state.Abias = bias;
        state.Gravity = V3(0.0f, 0.0f, -kG);
    }
};

// A frame contradicts the prediction when fewer than a quarter of the held
// features agree with it and the images say otherwise: more than three
// quarters of at least two measured far outside the gate; half of the held
// (at least two) measured far or found away from the prediction where the
// old motion puts them; or three quarters of the held predicted out of
// view soon after the last frame. Features only lost say nothing, nor does a
// prediction across an IMU gap. The spike cases and the glitch (a clean pan
// on the checker room at 20 Hz, which the rule of fewer than a quarter
// agreeing alone took as a loss it never came back from) are figures of the
// default back-end on the generator's sequences.
TEST(PredictionAgreement, AFrameContradictsThePredictionOnlyWhenTheImagesSayOtherwise) {
    struct Case {
        const char* name;
        int held, outOfView, foundAway;
        double seconds, imuStep;  // the frame interval and the prediction's longest IMU step
        float gate;
        std::vector<float> innovations;  // normalised, squared
        bool contradicts;
    } cases[] = {
        {"spike at rest, 33 rad/s: all taken out of view", 20, 20, 0, 0.05, 0.005, 6.0f, {}, true},
        {"spike moving, 10 rad/s: the two measured far out", 19, 8, 0, 0.05, 0.005, 6.0f, {117.0f, 174.0f}, true},
        {"spike at rest, 10 rad/s: the four measured far out", 20, 9, 0, 0.05, 0.005, 6.0f,
         {21.6f, 31.0f, 39.7f, 68.8f}, true},
        {"a dark or blurred frame: nothing found", 19, 0, 0, 0.05, 0.005, 6.0f, {}, false},
        {"a clean pan's tracking glitch: 3 of the 4 measured agree", 15, 2, 0, 0.05, 0.005, 6.0f,
         {0.000979f, 0.00241f, 0.0345f, 190.0f}, false},
        {"a fast turn: those left in view agree", 16, 7, 0, 0.05, 0.005, 6.0f,
         {1.0f, 0.5f, 2.0f, 3.0f, 0.2f, 1.5f, 4.0f}, false},
        {"one measured, far out", 12, 0, 0, 0.05, 0.005, 6.0f, {50.0f}, false},
        {"3 of 4 measured far out", 16, 0, 0, 0.05, 0.005, 6.0f, {7.0f, 20.0f, 30.0f, 40.0f}, false},
        {"4 of 5 measured far out", 16, 0, 0, 0.05, 0.005, 6.0f, {7.0f, 20.0f, 30.0f, 40.0f, 50.0f}, true},
        {"measured beyond the gate but not far", 16, 0, 0, 0.05, 0.005, 6.0f, {8.0f, 9.0f, 10.0f, 12.0f, 13.5f}, false},
        {"a quarter agree though the rest are far", 16, 0, 0, 0.05, 0.005, 6.0f,
         {1.0f, 2.0f, 3.0f, 4.0f, 90.0f, 90.0f}, false},
        {"three quarters out of view", 16, 12, 0, 0.05, 0.005, 6.0f, {}, true},
        {"less than three quarters out of view", 16, 11, 0, 0.05, 0.005, 6.0f, {}, false},
        {"all out of view after a gap of 0.3 s", 20, 20, 0, 0.3, 0.005, 6.0f, {}, false},
        {"all out of view 0.1 s after the last", 20, 20, 0, 0.1, 0.005, 6.0f, {}, true},
        {"after an IMU gap: all measured far out", 20, 0, 0, 0.05, 0.3, 6.0f, {20.0f, 30.0f, 40.0f, 50.0f}, false},
        {"5 held, all out of view", 5, 5, 0, 0.05, 0.005, 6.0f, {}, false},
        {"6 held, all out of view", 6, 6, 0, 0.05, 0.005, 6.0f, {}, true},
        {"nothing held", 0, 0, 0, 0.05, 0.005, 6.0f, {}, false},
        {"spike moving: 10 found where the old motion puts them, 1 measured far, of 20", 20, 4, 10, 0.05, 0.005,
         6.0f, {0.3f, 189.0f}, true},
        {"spike moving: 7 found so and 3 measured far, of 20", 20, 8, 7, 0.05, 0.005, 6.0f,
         {1.0f, 20.0f, 30.0f, 40.0f}, true},
        {"spike turning: 14 of 20 taken out of view, 13 of them found where the old motion puts them", 20, 14, 13,
         0.033, 0.001, 6.0f, {0.5f, 40.0f}, true},
        {"6 of 20 found away or far", 20, 4, 5, 0.05, 0.005, 6.0f, {0.3f, 189.0f}, false},
        {"one of 8 found away", 8, 5, 1, 0.05, 0.005, 6.0f, {}, false},
        {"found away, though a quarter agree", 16, 0, 12, 0.05, 0.005, 6.0f, {1.0f, 2.0f, 3.0f, 4.0f}, false},
        {"a gate above the far point is the far point", 20, 0, 0, 0.05, 0.005, 20.0f, {14.0f, 15.0f, 16.0f}, false},
        {"beyond a gate above the far point", 20, 0, 0, 0.05, 0.005, 20.0f, {21.0f, 25.0f, 30.0f}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VIO::PredictionAgreement::Frame f;
        f.held = c.held;
        f.outOfView = c.outOfView;
        f.foundAway = c.foundAway;
        f.secondsSinceLast = c.seconds;
        f.longestImuStep = c.imuStep;
        VIO::PredictionAgreement::count(c.innovations, c.gate, f);
        EXPECT_EQ(f.measured, int(c.innovations.size()));
        EXPECT_EQ(VIO::PredictionAgreement::unconfirmed(f),
                  f.held >= 6 && 4 * f.agreeing < f.held && f.longestImuStep < 0.1);
        EXPECT_EQ(VIO::PredictionAgreement::confirms(f), f.held >= 6 && 4 * f.agreeing >= f.held);
        EXPECT_EQ(VIO::PredictionAgreement::contradicts(f), c.contradicts)
            << f.agreeing << " agreeing, " << f.far << " far";
    }
}

TEST(AttitudeAtRestCheck, TheStateAccelerationAtRestIsTheAttitudesError) {
    for (double degrees : {0.0, 10.0, 29.0, 60.0}) {
        const AtRest r(degrees);
        const float a = AR::Math::length(AttitudeAtRestCheck::stateAcceleration(r.state, r.reading));
        EXPECT_NEAR(a, 2.0 * kG * std::sin(degrees * kPi / 360.0), 1e-4) << degrees;
    }
}

// kFrames quasi-static frames in a row over kMaxAcceleration (5 m/s^2, an
// error of 29.4 degrees); a frame that is not quasi-static, or within the
// bound, starts the count again.
TEST(AttitudeAtRestCheck, FramesInARowAtRestOverTheBound) {
    struct Case {
        const char* name;
        double degrees;
        const char* quasiStatic;  // per frame, 'q' quasi-static
        const char* expected;     // per frame, 'x' contradicts
    } cases[] = {
        {"60 degrees at rest", 60.0, "qqqqq", "..xxx"},
        {"60 degrees, moving in between", 60.0, "qq.qqq", ".....x"},
        {"60 degrees, moving", 60.0, ".....", "....."},
        {"31 degrees at rest", 31.0, "qqq", "..x"},
        {"29 degrees at rest", 29.0, "qqqqq", "....."},
        {"10 degrees at rest", 10.0, "qqqqq", "....."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AtRest r(c.degrees);
        AttitudeAtRestCheck check;
        for (int i = 0; c.quasiStatic[i]; ++i)
            EXPECT_EQ(check.contradicts(r.state, r.reading, c.quasiStatic[i] == 'q'), c.expected[i] == 'x') << i;
    }
}

TEST(AttitudeAtRestCheck, AStateThatIsNotFiniteContradictsAndResetStartsAgain) {
    AtRest r(0.0);
    r.state.Gravity = V3(0.0f, std::numeric_limits<float>::quiet_NaN(), -kG);
    AttitudeAtRestCheck check;
    for (int i = 0; i < AttitudeAtRestCheck::kFrames - 1; ++i) EXPECT_FALSE(check.contradicts(r.state, r.reading, true));
    EXPECT_TRUE(check.contradicts(r.state, r.reading, true));
    check.reset();
    EXPECT_FALSE(check.contradicts(r.state, r.reading, true));
}

} // namespace
