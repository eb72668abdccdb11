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

// Fewer than a quarter of the held features within the gate contradict the
// prediction; a frame with fewer than six held features says nothing.
TEST(PredictionAgreement, AFrameContradictsThePredictionWhenFewHeldFeaturesAgree) {
    struct Case {
        const char* name;
        int held;
        std::vector<float> innovations;  // normalised, squared
        bool contradicts;
    } cases[] = {
        // A gyroscope spike: 12 of 16 predicted out of view, the 4 measured far out.
        {"16 held, 4 measured far beyond the gate", 16, {147.0f, 90.0f, 160.0f, 300.0f}, true},
        {"19 held, none measured", 19, {}, true},
        {"16 held, 3 within the gate", 16, {1.0f, 2.0f, 6.0f, 40.0f, 50.0f}, true},
        {"16 held, 4 within the gate", 16, {1.0f, 2.0f, 5.9f, 6.0f, 40.0f}, false},
        {"16 held, 8 of 9 measured within", 16, {1.0f, 0.5f, 2.0f, 3.0f, 0.2f, 1.5f, 4.0f, 0.9f, 30.0f}, false},
        {"5 held, none measured", 5, {}, false},
        {"6 held, one within", 6, {0.5f, 20.0f}, true},
        {"nothing held", 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int agreeing = VIO::PredictionAgreement::agreeing(c.innovations, 6.0f);
        EXPECT_EQ(VIO::PredictionAgreement::contradicts(c.held, agreeing), c.contradicts) << agreeing;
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
