/*
 * Checks the angle between the filter's gravity and the output's down, and the per-frame decision
 * on whether a start can be vouched for. Each frame brings a six-DoF flag, a speed, a gravity
 * variance and a tilt, and update answers with a verdict, while vouched() reports what has been
 * reached so far. The check remembers earlier frames until restart(), so the tables list whole
 * sequences whose order matters.
 */
#include "Tracker3_5/StartTiltCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using VIO::M3x3;
using VIO::StartTiltCheck;
using VIO::V3;
using Verdict = StartTiltCheck::Verdict;

constexpr float kDegree = 3.14159265f / 180.0f;
constexpr float kRestSpeed = 0.2f;         // the gravity filter's default
constexpr float kSettledVariance = 0.002f; // the gravity filter's default
const float kUnknown = INFINITY;           // no gravity block

// Gravity tilted by a about x, the rotation about x by r.
V3 tiltedGravity(float a) { return V3(0.0f, 9.81f * std::sin(a), -9.81f * std::cos(a)); }
// Applied to tiltedGravity(a) this gives y = 9.81 sin(a + r) and z = -9.81 cos(a + r), so the
// angles add up: r = -a brings gravity back to straight down and r = 0.1 tilts it 0.1 further.
M3x3 aboutX(float r) {
    M3x3 m(AR::Math::IdentityMatrix(3));
    m(1, 1) = std::cos(r);
    m(1, 2) = -std::sin(r);
    m(2, 1) = std::sin(r);
    m(2, 2) = std::cos(r);
    return m;
}

TEST(StartTiltCheck, TiltIsTheAngleFromTheOutputsDownInClosedForm) {
    const V3 down(0.0f, 0.0f, -1.0f);
    const M3x3 identity(AR::Math::IdentityMatrix(3));
    // The small angle is the hard one: 0.05 degrees is 0.00087 rad, whose cosine is only about six
    // float steps below 1, and one step there shifts the angle by some 7e-5, far over the 2e-6
    // allowed. The 120 degrees check that angles past a right angle are not folded back.
    for (const float a : {0.0f, 0.05f * kDegree, 1.0f * kDegree, 15.7f * kDegree, 120.0f * kDegree}) {
        SCOPED_TRACE(a);
        EXPECT_NEAR(StartTiltCheck::tilt(identity, tiltedGravity(a), down), a, 2e-6f);
        // The alignment turns the estimate back onto the down, or further away.
        EXPECT_NEAR(StartTiltCheck::tilt(aboutX(-a), tiltedGravity(a), down), 0.0f, 2e-6f);
        EXPECT_NEAR(StartTiltCheck::tilt(aboutX(0.1f), tiltedGravity(a), down), a + 0.1f, 2e-6f);
    }
    // Lengths do not matter.
    EXPECT_NEAR(StartTiltCheck::tilt(identity, tiltedGravity(0.2f) * 0.01f, down * 3.0f), 0.2f, 2e-6f);
    // A zero vector or a NaN component leaves no direction to measure. The result is NaN and not
    // 0, which would read as perfectly aligned.
    EXPECT_TRUE(std::isnan(StartTiltCheck::tilt(identity, V3(), down)));
    EXPECT_TRUE(std::isnan(StartTiltCheck::tilt(identity, V3(0.0f, NAN, -9.81f), down)));
    EXPECT_TRUE(std::isnan(StartTiltCheck::tilt(identity, tiltedGravity(0.1f), V3())));
}

// One frame's input and the expected answers after it. The verdict and vouched are separate:
// TakeFilterGravity can come with vouched true, when the estimate is good enough but the alignment
// goes on following it.
struct Step {
    bool sixDoF;
    float speed;
    float variance;
    float tiltDegrees;
    Verdict verdict;
    bool vouched;
};

// The steps run in order on one check. At rest it takes two six-DoF frames in a row: in the
// sequence with a broken count, frame 1 counts one, frame 2 clears it, and frames 3 and 4 count
// one and two. A tilt of 1.5 degrees holds the verdict back, 0.9 does not.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Frame sequences after a bootstrap and what the check makes of each frame.
TEST(StartTiltCheck, FirstSixDoFFramesDecideHowTheStartIsVouchedFor) {
    // While moving, vouching needs a low variance and a small tilt together: 0.019 with 0.3
    // degrees fails, 0.03 with 0.05 degrees fails, 0.019 with 0.05 degrees passes. Later tilts do
    // not withdraw it. Following ends at variance 0.002, so the settled limit itself counts as
    // settled, or after two frames at rest, the first of which still answers TakeFilterGravity.
    const Case cases[] = {
        {"at rest: two six-DoF frames below the static speed",
         {{false, 0.0f, 1.0f, 0.0f, Verdict::NotYet, false},
          {true, 0.003f, 1.0f, 0.0f, Verdict::NotYet, false},
          {true, 0.002f, 0.9f, 0.05f, Verdict::Vouched, true},
          {true, 0.9f, 0.5f, 5.0f, Verdict::Vouched, true}}},
        {"at rest but the filter's gravity already off the output's down",
         {{true, 0.01f, 1.0f, 1.5f, Verdict::NotYet, false},
          {true, 0.01f, 1.0f, 1.5f, Verdict::NotYet, false},
          {true, 0.01f, 1.0f, 0.9f, Verdict::Vouched, true}}},
        {"a frame not tracked in six DoF breaks the count at rest",
         {{true, 0.01f, 1.0f, 0.0f, Verdict::NotYet, false},
          {false, 0.01f, 1.0f, 0.0f, Verdict::NotYet, false},
          {true, 0.01f, 1.0f, 0.0f, Verdict::NotYet, false},
          {true, 0.01f, 1.0f, 0.0f, Verdict::Vouched, true}}},
        {"moving: the alignment follows until the estimate is known and settled",
         {{false, 0.0f, 1.0f, 0.0f, Verdict::NotYet, false},
          {true, 0.03f, 1.0f, 0.0f, Verdict::NotYet, false},
          {true, 0.6f, 0.9f, 10.8f, Verdict::TakeFilterGravity, false},
          {true, 0.7f, 0.019f, 0.3f, Verdict::TakeFilterGravity, false},
          {true, 0.7f, 0.03f, 0.05f, Verdict::TakeFilterGravity, false},
          {true, 0.7f, 0.019f, 0.05f, Verdict::TakeFilterGravity, true},
          {true, 0.7f, 0.015f, 0.5f, Verdict::TakeFilterGravity, true},
          {true, 0.6f, 0.002f, 0.01f, Verdict::Vouched, true},
          {true, 0.6f, 0.002f, 2.0f, Verdict::Vouched, true}}},
        {"moving, then found at rest: following ends",
         {{true, 0.5f, 0.9f, 5.0f, Verdict::TakeFilterGravity, false},
          {true, 0.1f, 0.5f, 1.0f, Verdict::TakeFilterGravity, false},
          {true, 0.05f, 0.4f, 0.5f, Verdict::Vouched, true},
          {true, 0.5f, 0.3f, 0.5f, Verdict::Vouched, true}}},
        {"moving without a gravity block: vouched for at rest only",
         {{true, 0.5f, kUnknown, 0.0f, Verdict::TakeFilterGravity, false},
          {true, 0.5f, kUnknown, 0.0f, Verdict::TakeFilterGravity, false},
          {true, 0.01f, kUnknown, 0.0f, Verdict::TakeFilterGravity, false},
          {true, 0.01f, kUnknown, 0.0f, Verdict::Vouched, true}}},
        {"gravity known before any six-DoF frame, aligned",
         {{false, 0.0f, 0.01f, 0.5f, Verdict::Vouched, true}}},
        {"gravity known before any six-DoF frame, off the output's down",
         {{false, 0.0f, 0.01f, 3.0f, Verdict::TakeFilterGravity, true},
          {false, 0.0f, 0.01f, 3.0f, Verdict::Vouched, true}}},
        {"an estimate that is not finite vouches for nothing",
         {{false, 0.0f, 0.01f, NAN, Verdict::NotYet, false},
          {true, 0.5f, 0.01f, NAN, Verdict::NotYet, false},
          {true, NAN, 0.01f, NAN, Verdict::NotYet, false},
          {true, 0.5f, NAN, 0.05f, Verdict::TakeFilterGravity, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartTiltCheck check;
        check.restart();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = c.steps[i];
            StartTiltCheck::Frame f;
            f.sixDoF = s.sixDoF;
            f.speed = s.speed;
            f.gravityVariance = s.variance;
            // The table is in degrees for reading, while the check takes radians as tilt() returns
            // them.
            f.tilt = s.tiltDegrees * kDegree;
            EXPECT_EQ(int(check.update(f, kRestSpeed, kSettledVariance)), int(s.verdict));
            EXPECT_EQ(check.vouched(), s.vouched);
        }
    }
}

TEST(StartTiltCheck, ARestartVouchesForNothing) {
    StartTiltCheck check;
    EXPECT_FALSE(check.vouched());
    StartTiltCheck::Frame known;
    known.gravityVariance = 0.0f;
    // A variance of 0 is within the settled limit, so this one frame is enough.
    EXPECT_EQ(int(check.update(known, kRestSpeed, kSettledVariance)), int(Verdict::Vouched));
    check.restart();
    EXPECT_FALSE(check.vouched());
    // Following ends with the restart too: a new filter at rest is vouched for at rest.
    StartTiltCheck::Frame moving;
    moving.sixDoF = true;
    moving.speed = 1.0f;
    moving.gravityVariance = 1.0f;
    EXPECT_EQ(int(check.update(moving, kRestSpeed, kSettledVariance)), int(Verdict::TakeFilterGravity));
    // Without this restart the first frame at rest would answer TakeFilterGravity, as in the
    // table's sequence that moves first, and not NotYet.
    check.restart();
    // Only the speed differs from the moving frame. The variance stays at 1, so being at rest for
    // two frames is what earns the final verdict.
    StartTiltCheck::Frame rest = moving;
    rest.speed = 0.0f;
    EXPECT_EQ(int(check.update(rest, kRestSpeed, kSettledVariance)), int(Verdict::NotYet));
    EXPECT_EQ(int(check.update(rest, kRestSpeed, kSettledVariance)), int(Verdict::Vouched));
}

} // namespace
