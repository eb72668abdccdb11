/*
 * Tests the stereo matcher stage by stage on small rigs, profiles and images made in place,
 * without a full matching run. The stages build on each other: an epipolar line becomes a chain of
 * pixels, each pixel gets a response, the maximum of that profile becomes a point on the line, and
 * the point becomes a depth with a deviation. Tests that need a matcher build a Matcher, whose
 * settings can be changed through cfg() between calls. The debug counters add up over the calls on
 * one Stereo object, so tests that expect exact counts start from a new one.
 */
#include "VIO/Stereo.h"

#include "LogCapture.h"
#include "StereoScene.h"
#include "VIO/PatchScores.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using namespace VIO;
using VIO::Testing::FloatRig;
using AR::Common::Testing::LogCapture;
using Match = Stereo::StereoFeatureMatch;
using Vec2I = AR::Math::Vec2I;
template <int N>
using Patch = AR::CV::SmallImage<unsigned char, N, N>;

// A matcher bound to its own parameters.
struct Matcher {
    // Stereo keeps the address of these parameters, so they are declared first and outlive it. A
    // copied Matcher would still point to the parameters of its source, which is why the tests
    // construct each one in place.
    SensorFusionParameters params;
    Stereo stereo;
    Matcher() { stereo.init(&params); }
    SensorFusionParameters::StereoConfig& cfg() { return params.StereoCfg; }
};

// The generator's default distortion-free rig in float.
FloatRig plainRig(double k1 = 0.0, double p1 = 0.0, double f = 0.0) {
    AR::SceneGen::RigConfig c;
    c.fx = c.fy = f;
    c.k1 = k1;
    c.p1 = p1;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    EXPECT_TRUE(AR::SceneGen::makeRig(c, rig));
    return VIO::Testing::toFloatRig(rig);
}

// EXPECT is used because a gtest ASSERT cannot return from a function that has a result. After a
// failure the caller goes on with whatever is in ideal.
V2 idealOf(const Stereo::FullCamera& cam, float x, float y) {
    V2 ideal;
    EXPECT_TRUE(cam.getIntrinsics().tryPixel2ideal(V2(x, y), ideal));
    return ideal;
}

MatchStrengthVector profileOf(std::initializer_list<float> values) {
    MatchStrengthVector v;
    for (float x : values) v.push_back(x);
    return v;
}

// The larger of the two coordinate steps: 0 for a repeated pixel, 1 for any of the eight
// neighbours, diagonals included, and 2 or more for a gap.
int chebyshev(const Vec2I& a, const Vec2I& b) { return std::max(std::abs(a(0) - b(0)), std::abs(a(1) - b(1))); }

// ------------------------------------------------------------------ epipolar line

#ifndef FOCAL
#define FOCAL 450.0
#endif
// Columns 100 to 110 are 11 sites, and the chain goes one site past each end, giving columns 99 to
// 111, or 13 pixels. The extra sites give a maximum at the end of the segment a neighbour on both
// sides. No inverse depths are stored because rolling shutter correction is off.
TEST(StereoEpipolarLine, HorizontalSegmentGivesThirteenPixels) {
    Matcher m;
    // At f = 400 the measured step comes out at one pixel without falling short of it.
    const FloatRig rig = plainRig(0.0, 0.0, 400.0);
    const auto& cam = rig[1];
    // The arguments are the near end, the far end and the point at infinity in ideal coordinates,
    // followed by their depths in the same order. Here the far end is also the point at infinity.
    const Stereo::EpipolarLine line(idealOf(cam, 100, 50), idealOf(cam, 110, 50), idealOf(cam, 110, 50), 1, 2, 2);
    PixelCoordVector px;
    InvDepthVector inv;
    m.stereo.setupEpipolarLine(line, cam, V2(), SE3Pose(), px, inv);
    ASSERT_EQ(px.size(), 13u);
    for (uint32_t i = 0; i < px.size(); ++i) EXPECT_EQ(px[i], Vec2I(99 + int(i), 50));
    EXPECT_TRUE(inv.empty());
    EXPECT_EQ(m.stereo.debugStats().numSitesRedundent.load(), 0);
    EXPECT_EQ(m.stereo.debugStats().numEpipolarLineSitesProjected.load(), 13);
    // The function returns ideal units per pixel, so multiplying by the focal length gives about 1
    // where there is no distortion.
    EXPECT_NEAR(m.stereo.computeIdealToPixelAtPoint(line, cam.getIntrinsics()) * cam.getIntrinsics().getCorrectedFocalLength(),
                1.0f, 1e-3f);
}

TEST(StereoEpipolarLine, ChainIsConnectedWithoutRepeatsUnderStrongDistortion) {
    for (double k1 : {0.0, -0.3, 0.25}) {
        Matcher m;
        const FloatRig rig = plainRig(k1, 0.001);
        const auto& cam = rig[1];
        // A long slanted segment towards the corner, where the distortion is strongest.
        const Stereo::EpipolarLine line(idealOf(cam, 330, 250), idealOf(cam, 120, 100), idealOf(cam, 120, 100), 1, 2, 2);
        PixelCoordVector px;
        InvDepthVector inv;
        m.stereo.setupEpipolarLine(line, cam, V2(), SE3Pose(), px, inv);
        ASSERT_GE(px.size(), 3u) << k1;
        // A distance of exactly 1 rules out both a gap and a repeat. A gap would leave pixels of
        // the line unscored, and a repeat would put a false plateau into the profile.
        for (uint32_t i = 1; i < px.size(); ++i) ASSERT_EQ(chebyshev(px[i - 1], px[i]), 1) << k1 << " at " << i;
        V2 end;
        ASSERT_TRUE(cam.getIntrinsics().tryIdeal2pixel(line.rightCamMax, end));
        // The chain may run about one site past the far end and is rounded to whole pixels, so it
        // is compared with some slack and not for equality.
        EXPECT_LE(std::fabs(px.back()(0) - end(0)), 2.5f);
        EXPECT_LE(std::fabs(px.back()(1) - end(1)), 2.5f);
        // Sites that fall on the pixel before them are dropped and counted here. A count above
        // zero shows that this case really occurred, so the check for repeats above was not passed
        // for lack of any.
        EXPECT_GT(m.stereo.debugStats().numSitesRedundent.load(), 0) << k1;
    }
}

TEST(StereoEpipolarLine, DistortionFailureEmptiesTheChain) {
    Matcher m;
    const FloatRig rig = plainRig(-0.3);
    const auto& cam = rig[1];
    // Far outside the field of view: the distortion table has no value.
    const Stereo::EpipolarLine line(V2(40.0f, 40.0f), V2(41.0f, 40.0f), V2(41.0f, 40.0f), 1, 2, 2);
    PixelCoordVector px;
    // The chain starts with a pixel in it, so an empty result shows that the failed call cleared
    // old content and did not merely add nothing.
    px.push_back(Vec2I(1, 1));
    InvDepthVector inv;
    m.stereo.setupEpipolarLine(line, cam, V2(), SE3Pose(), px, inv);
    EXPECT_TRUE(px.empty());
    EXPECT_EQ(m.stereo.debugStats().numFailBecauseCannotDistort.load(), 1);
}

// With rolling shutter each pixel needs its own inverse depth, so the two vectors must stay the
// same length even when pixels are dropped. Later steps use one index for both.
TEST(StereoEpipolarLine, RollingShutterKeepsOneInverseDepthPerPixel) {
    Matcher m;
    FloatRig rig = plainRig();
    auto& cam = rig[1];
    cam.getRSCorrector().rsCorrectionEnable = true;
    cam.getRSCorrector().setLineTime(3e-5f);
    cam.getRSCorrector().setReferenceRow(240);
    cam.getRSCorrector().setVelocity(V3(0.3f, 0.0f, 0.1f), V3(0.0f, 0.5f, 0.2f), 0);
    // Takes a point from the right camera to the shared reference and on into the left camera,
    // which is the direction the right depth calculation expects.
    const SE3Pose T = rig[0].getCamReferenceToLocal() * cam.getLocalToCamReference();
    const V2 leftIdeal(0.05f, 0.02f);
    const Stereo::DepthRange range(0.5f, 5.0f, 1.0f);
    Stereo::EpipolarLine line(V2(), V2(1, 0), V2(1, 0), -1, -1, -1);
    ASSERT_TRUE(m.stereo.computeIdealEpipolarLine({leftIdeal, V2(), FrameId(1, 0)}, rig[0], cam, range, line));
    PixelCoordVector px;
    InvDepthVector inv;
    m.stereo.setupEpipolarLine(line, cam, leftIdeal, T, px, inv);
    // At least three pixels are needed before the checks below index the second and the last but
    // one.
    ASSERT_GE(px.size(), 3u);
    EXPECT_EQ(inv.size(), px.size());
    // Depths run from about the near to the far end of the range.
    EXPECT_NEAR(1.0f / inv[1], 0.5f, 0.1f);
    // The bound is loose because far depths are coarse. With a 0.1 m baseline, depth 0.5 shifts
    // the ideal x by 0.2, depth 3 by 0.033 and depth 5 by 0.02, so a small step along the line
    // changes a far depth a lot.
    EXPECT_GT(1.0f / inv[inv.size() - 2], 3.0f);
}

// A vertical baseline leaves the x equation of the right depth at 0 for every
// line point: the walk skips each one and must still end.
TEST(StereoEpipolarLine, RollingShutterWalkThatProjectsNothingEnds) {
    Matcher m;
    FloatRig rig = plainRig();
    auto& cam = rig[1];
    cam.getRSCorrector().rsCorrectionEnable = true;
    cam.getRSCorrector().setLineTime(3e-5f);
    cam.getRSCorrector().setReferenceRow(240);
    SE3Pose T;
    T.translation() = V3(0.0f, 0.1f, 0.0f);
    const Stereo::EpipolarLine line(V2(0.0f, 0.0f), V2(0.1f, 0.05f), V2(0.1f, 0.05f), 1, 2, 2);
    PixelCoordVector px;
    px.push_back(Vec2I(1, 1));
    InvDepthVector inv;
    // With no x or z offset and no rotation the equation is depth * (right x - 0.5) = 0. Right x
    // only runs from 0 to 0.1 on this segment, so 0 is the only solution and no point gets a
    // usable depth.
    m.stereo.setupEpipolarLine(line, cam, V2(0.5f, 0.0f), T, px, inv);
    EXPECT_TRUE(px.empty());
    EXPECT_TRUE(inv.empty());
    // Skipped points are not counted as projected, so the counter stays at 0 although the walk
    // visited them.
    EXPECT_EQ(m.stereo.debugStats().numEpipolarLineSitesProjected.load(), 0);
}

TEST(StereoEpipolarLine, IdealLineFromTheDepthRange) {
    Matcher m;
    const FloatRig rig = plainRig();
    const ImagePoint p{V2(0.1f, -0.05f), V2(), FrameId(1, 0)};
    Stereo::EpipolarLine line(V2(), V2(1, 0), V2(1, 0), -1, -1, -1);
    // Right camera 0.1 m to the right: x shifts by -0.1 / depth.
    ASSERT_TRUE(m.stereo.computeIdealEpipolarLine(p, rig[0], rig[1], Stereo::DepthRange(0.5f, 1000.0f, 1.0f), line));
    EXPECT_NEAR(line.rightCamMin(0), 0.1f - 0.2f, 1e-5f);
    EXPECT_NEAR(line.rightCamMax(0), 0.1f - 0.0001f, 1e-5f);
    EXPECT_EQ(line.rightCamInf, line.rightCamMax);
    EXPECT_EQ(line.rightCamInfDepth, line.rightCamMaxDepth);
    // With a far limit of 10 the far end moves to 0.1 - 0.01 = 0.09, but the point at infinity
    // must still be computed for depth 1000. In the call before, both limits were 1000 and the two
    // points were the same.
    ASSERT_TRUE(m.stereo.computeIdealEpipolarLine(p, rig[0], rig[1], Stereo::DepthRange(0.5f, 10.0f, 1.0f), line));
    EXPECT_NEAR(line.rightCamInf(0), 0.1f - 0.0001f, 1e-5f);
    EXPECT_NEAR(line.rightCamInfDepth, 1000.0f, 1e-2f);
    // The line comes as a, b, c with a * x + b * y + c = 0, so a point of the line put into it
    // must give about zero.
    const V3 abc = line.getLine();
    EXPECT_NEAR(abc(0) * line.rightCamMax(0) + abc(1) * line.rightCamMax(1) + abc(2), 0.0f, 1e-6f);
    EXPECT_NEAR(AR::Math::norm(line.direction()), 1.0f, 1e-6f);
    // 5 mm in front of the left camera is behind the 1 cm limit of the right one.
    EXPECT_FALSE(m.stereo.computeIdealEpipolarLine(p, rig[0], rig[1], Stereo::DepthRange(0.005f, 1000.0f, 1.0f), line));
}

// A depth range or left point that is not finite (an infinite
// "SFConfig.Stereo.infinityDepth" passes the parameter check) must not give a
// line: its length would size the pixel chain.
TEST(StereoEpipolarLine, NonFiniteDepthOrPointGivesNoLine) {
    Matcher m;
    const float inf = std::numeric_limits<float>::infinity();
    // This range takes its far end from the configuration, so the infinite value reaches the line
    // through the same path as a configured one.
    m.cfg().infinityDepth = inf;
    const FloatRig rig = plainRig();
    Stereo::EpipolarLine line(V2(), V2(1, 0), V2(1, 0), -1, -1, -1);
    const ImagePoint p{V2(0.1f, -0.05f), V2(), FrameId(1, 0)};
    EXPECT_FALSE(m.stereo.computeIdealEpipolarLine(p, rig[0], rig[1], Stereo::DepthRange(m.cfg()), line));
    const ImagePoint nan{V2(std::nanf(""), 0.0f), V2(), FrameId(1, 0)};
    EXPECT_FALSE(m.stereo.computeIdealEpipolarLine(nan, rig[0], rig[1], Stereo::DepthRange(0.5f, 10.0f, 1.0f), line));
    // A line that is not finite gives an empty chain.
    const Stereo::EpipolarLine bad(V2(0.0f, 0.0f), V2(inf, 0.0f), V2(inf, 0.0f), 1, 2, 2);
    PixelCoordVector px;
    px.push_back(Vec2I(1, 1));
    InvDepthVector inv;
    // The chain is checked separately from the line, because a caller can also construct an
    // EpipolarLine directly, as done here.
    m.stereo.setupEpipolarLine(bad, rig[1], V2(), SE3Pose(), px, inv);
    EXPECT_TRUE(px.empty());
}

// Without rotation the depth is the x offset divided by (left x - right x): 0.1 / (0.1 - 0.05) =
// 2. With equal x values the divisor is 0, and the result is the fixed depth 1000 instead of an
// infinity or NaN.
TEST(StereoEpipolarLine, RightDepthOfALinePoint) {
    Matcher m;
    const FloatRig rig = plainRig();
    const SE3Pose T = rig[0].getCamReferenceToLocal() * rig[1].getLocalToCamReference();
    // A point at depth 2 seen at left x = 0.1 lies at right x = 0.05.
    EXPECT_NEAR(m.stereo.calculateRightCamDepthForEpipolarLinePt(V2(0.1f, 0.0f), V2(0.05f, 0.0f), T), 2.0f, 1e-4f);
    // Identity rotation with left x = right x: the x equation is singular.
    EXPECT_EQ(m.stereo.calculateRightCamDepthForEpipolarLinePt(V2(0.1f, 0.0f), V2(0.1f, 0.0f), SE3Pose()), 1000.0f);
}

// ------------------------------------------------------------------ profile

TEST(StereoProfile, MaximumAcceptance) {
    struct Case {
        std::vector<float> profile;
        bool accepted;
        // idx is the first sample of the plateau, and plateau counts the samples that follow it at
        // the same height: three times 120 gives 2. Both are also set when the profile is
        // rejected, except that they are 0 when no maximum was found.
        int idx, plateau;
        const char* why;
    } cases[] = {
        {{10, 104, 10}, false, 1, 0, "104 too weak"},
        {{10, 105, 10}, true, 1, 0, "105 passes"},
        {{10, 120, 120, 120, 10}, true, 1, 2, "plateau 2"},
        {{10, 120, 120, 120, 120, 10}, true, 1, 3, "plateau 3"},
        {{10, 120, 120, 120, 120, 120, 10}, false, 1, 4, "plateau 4 too flat"},
        {{10, 120, 10, 114, 10}, true, 1, 0, "second peak 6 below"},
        {{10, 120, 10, 114.1f, 10}, false, 1, 0, "second peak 5.9 below"},
        {{115, 10, 120, 10, 10}, false, 2, 0, "first sample counts as a peak"},
        {{10, 10, 120, 10, 115}, false, 2, 0, "last sample counts as a peak"},
        {{10, 120, -130, 10, 10}, false, 0, 0, "best next to -130"},
        {{120, 120}, false, 0, 0, "two samples"},
    };
    for (const Case& c : cases) {
        Matcher m;
        MatchStrengthVector p;
        for (float v : c.profile) p.push_back(v);
        SFType max;
        int idx, plateau;
        EXPECT_EQ(m.stereo.findMatchStrengthMaximum(p, Match(), max, idx, plateau), c.accepted) << c.why;
        EXPECT_EQ(idx, c.idx) << c.why;
        EXPECT_EQ(plateau, c.plateau) << c.why;
    }
}

// A configured acceptance score of 0 or below must not let a profile without
// any interior maximum through: its index 0 has no left neighbour to fit.
TEST(StereoProfile, NoMaximumIsTooWeakWhateverTheAcceptanceScore) {
    // None of these has a usable interior peak: too few samples, a peak between two -130 values, a
    // dip, or a flat run that never falls.
    const std::vector<float> profiles[] = {{}, {50}, {120, 120}, {-130, 120, -130}, {10, -5, 10}, {0, 0, 0}};
    // -200 lies below even the -130 marker, so no comparison with the acceptance score could
    // reject these profiles. The missing maximum has to be noticed by itself.
    for (int score : {0, -200}) {
        for (const auto& values : profiles) {
            Matcher m;
            m.cfg().minScoreForAcceptSAD = score;
            MatchStrengthVector p;
            for (float v : values) p.push_back(v);
            SFType max;
            int idx = -1, plateau = -1;
            EXPECT_FALSE(m.stereo.findMatchStrengthMaximum(p, Match(), max, idx, plateau))
                << "score " << score << ", " << values.size() << " samples";
            // Such a profile is counted as too weak, so it needs no counter of its own.
            EXPECT_EQ(m.stereo.debugStats().numFailBecauseTooWeak.load(), 1);
        }
    }
    // A real maximum below the usual score is still accepted when so configured.
    Matcher m;
    m.cfg().minScoreForAcceptSAD = 0;
    SFType max;
    int idx, plateau;
    EXPECT_TRUE(m.stereo.findMatchStrengthMaximum(profileOf({-20, 5, -20}), Match(), max, idx, plateau));
    EXPECT_EQ(idx, 1);
}

// Each profile fails for one reason only: 100 is below 105, the second has a plateau of 4, and in
// the third the rival 119 is only 1 below 120. One count each shows that a rejection is not booked
// twice.
TEST(StereoProfile, RejectionsAreCounted) {
    Matcher m;
    SFType max;
    int idx, plateau;
    m.stereo.findMatchStrengthMaximum(profileOf({10, 100, 10}), Match(), max, idx, plateau);
    m.stereo.findMatchStrengthMaximum(profileOf({10, 120, 120, 120, 120, 120, 10}), Match(), max, idx, plateau);
    m.stereo.findMatchStrengthMaximum(profileOf({10, 120, 10, 119, 10}), Match(), max, idx, plateau);
    EXPECT_EQ(m.stereo.debugStats().numFailBecauseTooWeak.load(), 1);
    EXPECT_EQ(m.stereo.debugStats().numFailBecauseFlatMax.load(), 1);
    EXPECT_EQ(m.stereo.debugStats().numFailBecauseAmbiguous.load(), 1);
}

// A sample lower than both neighbours is replaced by their mean, so 50 between 100 and 110 becomes
// 105. In the second case the fill to 80 makes the following 60 look like a dip as well, but it
// stays, so fills do not spread along the profile.
TEST(StereoProfile, DipsAreFilledBetweenValidNeighbours) {
    struct Case {
        std::vector<float> in, out;
    } cases[] = {
        {{100, 50, 110, 20, 30}, {100, 105, 110, 70, 30}},
        {{100, 50, 60, 70}, {100, 80, 60, 70}},  // the sample after a fill is not looked at
        {{-130, 50, 110, 60, 80}, {-130, 50, 110, 95, 80}},  // next to -130 stays
        {{100, 50}, {100, 50}},
    };
    for (const Case& c : cases) {
        MatchStrengthVector p;
        for (float v : c.in) p.push_back(v);
        remove1pxDips(p);
        ASSERT_EQ(p.size(), c.out.size());
        for (uint32_t i = 0; i < p.size(); ++i) EXPECT_FLOAT_EQ(p[i], c.out[i]) << i;
    }
    MatchStrengthVector p = profileOf({30, 60, 90, -130, 10});
    filterMatchStrengths(p);
    // The middle of the even ramp 30, 60, 90 must keep its value under smoothing. The 90 next to
    // -130 must stay exactly as it was, because mixing in the marker would pull a real score far
    // down.
    EXPECT_NEAR(p[1], 60.0f, 1e-3f);
    EXPECT_FLOAT_EQ(p[2], 90.0f);
}

TEST(StereoProfile, InterpolatedLocation) {
    Matcher m;
    PixelCoordVector px;
    // Each sample moves two columns and one row, so an offset must show twice as large in x as in
    // y, and mixing up the axes would be noticed.
    for (int i = 0; i < 6; ++i) px.push_back(Vec2I(100 + 2 * i, 50 + i));
    InvDepthVector inv;
    SFType depth;
    // The parabola through 120, 121, 60: offset (60 - 120) / 124 = -0.484.
    V2 p = m.stereo.interpolateMaxLocation(2, 0, px, inv, profileOf({10, 120, 121, 60, 10, 0}), depth, false);
    const float off = -60.0f / 124.0f;
    EXPECT_NEAR(p(0), 104.0f + 2.0f * off, 1e-4f);
    EXPECT_NEAR(p(1), 52.0f + off, 1e-4f);
    // Without rolling shutter there are no inverse depths to interpolate, and the depth is set to
    // 1000.
    EXPECT_EQ(depth, 1000.0f);
    // Plateaus: idx + plateau / 2.
    p = m.stereo.interpolateMaxLocation(1, 2, px, inv, profileOf({10, 120, 120, 120, 10, 0}), depth, false);
    EXPECT_EQ(p, V2(104.0f, 52.0f));
    // Half of 3 is kept as 1.5, not cut to 1: position 2.5 lies midway between the third and
    // fourth pixel.
    p = m.stereo.interpolateMaxLocation(1, 3, px, inv, profileOf({10, 120, 120, 120, 120, 0}), depth, false);
    EXPECT_EQ(p, V2(105.0f, 52.5f));
    // A strongly one-sided peak is clamped to half a sample.
    p = m.stereo.interpolateMaxLocation(2, 0, px, inv, profileOf({0, 120, 120.0f, -100, 0, 0}), depth, false);
    // The offset is (-100 - 120) / 440 = -0.5, which moves x from 104 to 103.
    EXPECT_NEAR(p(0), 103.0f, 1e-4f);
    // With rolling shutter the depth is interpolated in inverse depth.
    for (float d : {1.0f, 2.0f, 4.0f, 8.0f, 16.0f, 32.0f}) inv.push_back(1.0f / d);
    m.stereo.interpolateMaxLocation(1, 1, px, inv, profileOf({10, 120, 120, 10, 0, 0}), depth, true);
    // Position 1.5 lies between depths 2 and 4. The mean of 0.5 and 0.25 is 0.375, so the depth is
    // 2.67, whereas averaging the depths would give 3.
    EXPECT_NEAR(depth, 1.0f / (0.5f * (0.5f + 0.25f)), 1e-4f);
}

// ------------------------------------------------------------------ response

template <int N>
void checkResponses() {
    Matcher m;
    // The configured size has to agree with the template size of the patches passed in below.
    m.cfg().patchSize = N;
    AR::CV::Image8 image(Vec2I(640, 48), 255);
    Patch<N> same, zeros;
    for (auto& p : same.data) p = 255;
    for (auto& p : zeros.data) p = 0;
    constexpr int h = N / 2;
    // The score is 127 minus the mean absolute difference: 127 for equal blocks and 127 - 255 =
    // -128 for black against white. That leaves -130 free to mark a window outside the image.
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(h, h), image), 127.0f) << N;
    EXPECT_NEAR(m.stereo.getSADResponse(zeros, Vec2I(20, 20), image), -128.0f, 1e-3f) << N;
    // One column and row more margin right and below than the window needs.
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(h - 1, h), image), -130.0f) << N;
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(h, h - 1), image), -130.0f) << N;
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(640 - h - 1, 20), image), 127.0f) << N;
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(640 - h, 20), image), -130.0f) << N;
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(20, 48 - h), image), -130.0f) << N;
    // The four positions above that returned -130 are each counted once, and the accepted ones are
    // not.
    EXPECT_EQ(m.stereo.debugStats().numSitesOutsideIm.load(), 4) << N;

    // A random window: the mean absolute difference, and NCC against a second method.
    std::mt19937 rng(N);
    // The generator is seeded with the patch size, so a failure can be repeated. Rows are
    // addressed through bufferSize, which may be wider than the image.
    AR::CV::Image8 noise(Vec2I(64, 64), 0);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) noise.pixels()[y * noise.bufferSize()(0) + x] = uint8_t(rng());
    Patch<N> patch;
    for (auto& p : patch.data) p = uint8_t(rng());
    double sad = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            // The window starts N / 2 pixels left of and above the given position, so pixel (0, 0)
            // of the patch meets (20 - h, 20 - h) of the image.
            const double a = patch.at(c, r), b = noise.pixels()[(20 - h + r) * noise.bufferSize()(0) + 20 - h + c];
            sad += std::fabs(a - b);
            sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
        }
    EXPECT_NEAR(m.stereo.getSADResponse(patch, Vec2I(20, 20), noise), 127.0 - sad / (N * N), 1e-3) << N;
    // Measure 0 selects NCC. The expected value is the covariance over the root of both variances,
    // in double precision, scaled by 128.
    m.cfg().matchingMeasure = 0;
    const double n = N * N;
    const double ncc = (sab / n - sa * sb / (n * n)) /
                       std::sqrt((saa / n - sa * sa / (n * n)) * (sbb / n - sb * sb / (n * n)));
    EXPECT_NEAR(m.stereo.getSADResponse(patch, Vec2I(20, 20), noise), 128.0 * ncc, 1e-3) << N;
    // Both blocks are constant, so the variances are 0 and the quotient would be 0 / 0. The
    // response must be a plain 0.
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(20, 20), image), 0.0f) << "flat blocks " << N;
    m.cfg().matchingMeasure = 2;
    LogCapture log;
    EXPECT_EQ(m.stereo.getSADResponse(same, Vec2I(20, 20), image), -1.0f);
    EXPECT_EQ(log.count("Unhandled matching measure"), 1u);
}

// The patch size is a template argument, so each size needs its own call and cannot be looped
// over.
TEST(StereoResponse, EveryPatchSize) {
    checkResponses<8>();
    checkResponses<10>();
    checkResponses<12>();
    checkResponses<14>();
    checkResponses<16>();
}

TEST(StereoResponse, NccContrastThreshold) {
    AR::CV::Image8 image(Vec2I(16, 16), 0);
    Patch<8> p;
    // 64 sum x^2 - (sum x)^2 for a two-level block of 32 a's and 32 b's is 1024 (a - b)^2.
    for (int i = 0; i < 64; ++i) p.data[i] = uint8_t(i % 2 ? 10 : 20);  // 102400: just above
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) image.pixels()[y * image.bufferSize()(0) + x] = uint8_t(x % 2 ? 10 : 20);
    EXPECT_NEAR(getNCC(p, Vec2I(0, 0), image), 128.0f, 1e-3f);
    // One column further the 10s and 20s change places, which is a perfect negative correlation.
    // The position is the upper left corner of the window here, not its middle as in
    // getSADResponse.
    EXPECT_NEAR(getNCC(p, Vec2I(1, 0), image), -128.0f, 1e-3f);
    for (int i = 0; i < 64; ++i) p.data[i] = uint8_t(i % 2 ? 10 : 19);  // 82944: too flat
    // A difference of 9 gives 1024 * 81 = 82944, below the contrast limit, so the score is 0
    // although the pattern still matches.
    EXPECT_EQ(getNCC(p, Vec2I(0, 0), image), 0.0f);
}

// ------------------------------------------------------------------ reconstruction and triangulation

TEST(StereoTriangulation, DepthAndItsDeviation) {
    Matcher m;
    const FloatRig rig = plainRig();
    // Right camera 0.1 m to the right: a left ideal (0.1, 0) at depth z shows at (0.1 - 0.1 / z, 0).
    auto rightAt = [](float z) { return V2(0.1f - 0.1f / z, 0.0f); };
    struct Case {
        // z1 is the depth at the maximum and z2 the depth a small step nearer. The gap 0.001 gives
        // a deviation of 0.02 and passes, the gap 0.0004 would give only 0.008 and is refused, and
        // a negative depth lies behind the camera.
        float z1, z2;
        bool ok;
    } cases[] = {{2.0f, 1.999f, true}, {2.0f, 1.9996f, false}, {-2.0f, -2.1f, false}};
    for (const Case& c : cases) {
        Stereo::StereoMaxPos mp;
        mp.cam = rightAt(c.z1);
        mp.camMinusDelta = rightAt(c.z2);
        mp.frameId = FrameId(77, 1);
        DepthEst out;
        ASSERT_EQ(m.stereo.checkTriangulateAndStorePointNew(rig, 0, V2(0.1f, 0.0f), mp, out), c.ok) << c.z2;
        if (!c.ok) continue;
        EXPECT_NEAR(out.depth, c.z1, 1e-3f);
        EXPECT_NEAR(out.depthStd, (c.z1 - c.z2) * 20.0f, 2e-3f);
        EXPECT_EQ(out.depthSource, DepthEst::SET_FROM_STEREO);
        // The maximum was found in camera 1, but the depth is measured from the left camera, so
        // the frame keeps its number 77 and gets camera index 0.
        EXPECT_EQ(out.frameId, FrameId(77, 0));
    }
    // A NaN location never becomes a depth.
    Stereo::StereoMaxPos bad;
    bad.cam = V2(NAN, 0.0f);
    bad.camMinusDelta = rightAt(2.0f);
    bad.frameId = FrameId(77, 1);
    DepthEst out;
    EXPECT_FALSE(m.stereo.checkTriangulateAndStorePointNew(rig, 0, V2(0.1f, 0.0f), bad, out));
}

// The covariance is in ideal units, so multiplying by the squared focal length brings it back to
// pixels. Uncorrected, both axes carry the configured variance. Corrected, the variance across the
// line is 100 times that along it, and with a line along x this leaves the off-diagonal at 0.
TEST(StereoTriangulation, MeasurementCovariance) {
    Matcher m;
    const FloatRig rig = plainRig();
    const auto& cam = rig[1].getIntrinsics();
    const float f = cam.getCorrectedFocalLength();
    const float v = m.params.Measurementnoise.varPixelNoise;
    Stereo::Mat22 cov;
    ASSERT_TRUE(m.stereo.makeFeatMeasCov(V2(320, 240), cam, V2(1, 0), cov));
    EXPECT_NEAR(cov(0, 0) * f * f, v, 1e-4f);
    EXPECT_NEAR(cov(1, 1) * f * f, v, 1e-4f);
    m.cfg().correctStereoMeasurementCovariance = true;
    ASSERT_TRUE(m.stereo.makeFeatMeasCov(V2(320, 240), cam, V2(1, 0), cov));
    EXPECT_NEAR(cov(0, 0) * f * f, v, 1e-4f);
    EXPECT_NEAR(cov(1, 1) * f * f, 100.0f * v, 1e-2f);
    EXPECT_NEAR(cov(0, 1), 0.0f, 1e-9f);
}

TEST(StereoReconstruction, MaximumOnAndBeyondTheLine) {
    Matcher m;
    const FloatRig rig = plainRig();
    const auto& cam = rig[1];
    const float f = cam.getIntrinsics().getCorrectedFocalLength();
    // A horizontal line ending at infinity at pixel x = 300.
    const Stereo::EpipolarLine line(idealOf(cam, 200, 240), idealOf(cam, 300, 240), idealOf(cam, 300, 240), 0.5f,
                                    1000.0f, 1000.0f);
    // The cases lie on both sides of each limit without fixing it exactly: 1 px off the line
    // passes and 3 px does not, 1.5 px beyond infinity passes and 2.5 px does not.
    struct Case {
        V2 pixel;
        bool ok;
        float x;
    } cases[] = {
        {V2(250, 241.0f), true, 250.0f},  // projected onto the line
        {V2(250, 243.0f), false, 0},      // 3 px off the line
        {V2(301.5f, 240), true, 300.0f},  // 1.5 px beyond infinity: clamped
        {V2(302.5f, 240), false, 0},      // 2.5 px beyond
    };
    for (const Case& c : cases) {
        Stereo::StereoMaxPos mp;
        ASSERT_EQ(m.stereo.reconstructStereoMax(1000.0f, c.pixel, line, cam, FrameId(5, 1), mp), c.ok) << c.pixel(0);
        if (!c.ok) continue;
        EXPECT_NEAR(mp.pix(0), c.x, 1e-3f);
        EXPECT_NEAR(mp.pix(1), 240.0f, 1e-3f);
        // About 0.1 px back towards the near end.
        EXPECT_NEAR((mp.cam(0) - mp.camMinusDelta(0)) * f, 0.1f, 1e-3f);
        EXPECT_EQ(mp.frameId, FrameId(5, 1));
    }
}

// ------------------------------------------------------------------ records and resorting

TEST(StereoRecords, DepthRangeFromTheFeature) {
    Matcher m;
    struct Case {
        float d, s, min, max;
    } cases[] = {{2.0f, 0.5f, 0.5f, 3.5f}, {0.2f, 0.1f, 0.2f, 0.5f}, {2000.0f, 1.0f, 1997.0f, 2000.0f}};
    const FrameId id(10, 0);
    for (const Case& c : cases) {
        struct F : FeatureBase {
            void applyNewMeasurement(const PointWithCov&, bool, bool, float, const SE3Pose*) override {}
        } f;
        f.mCurrentTrack.mTracks.resize(2);
        f.mCurrentTrack[0].mDepthEstimate = DepthEst(c.d, c.s, DepthEst::SET_FROM_STEREO, id);
        const Stereo::DepthRange r(m.cfg(), f, id);
        EXPECT_FLOAT_EQ(r.getMinDepth(), c.min) << c.d;
        EXPECT_FLOAT_EQ(r.getMaxDepth(), c.max) << c.d;
        EXPECT_FLOAT_EQ(r.getPredictedDepth(), c.d);
        m.cfg().useDepthPrior = false;
        const Stereo::DepthRange plain(m.cfg(), f, id);
        EXPECT_FLOAT_EQ(plain.getMinDepth(), 0.3f);
        EXPECT_FLOAT_EQ(plain.getMaxDepth(), 1000.0f);
        EXPECT_FLOAT_EQ(plain.getPredictedDepth(), 1.0f);
        // One Matcher serves all cases, so the prior has to be switched on again for the next one.
        m.cfg().useDepthPrior = true;
    }
    // A negative predicted depth stands for none given, and the middle of the range is used: (1 +
    // 3) / 2 = 2.
    EXPECT_FLOAT_EQ(Stereo::DepthRange(1.0f, 3.0f, -1.0f).getPredictedDepth(), 2.0f);
}

// A NaN depth leaves the match open, so a later valid one can still be stored. Once found, a
// second result is logged and ignored, and the depth stays 2 until clearSolution is called.
TEST(StereoRecords, MatchFoundOnceAndOnlyWithAValidDepth) {
    Match match(0, V2(10, 10), 5, Stereo::DepthRange(), "");
    LogCapture log;
    match.setMatchFound(PointWithCov(FrameId(1, 1)), DepthEst(NAN, 0.1f, DepthEst::SET_FROM_STEREO, FrameId(1, 0)));
    EXPECT_FALSE(match.foundMatch());
    match.setMatchFound(PointWithCov(FrameId(1, 1)), DepthEst(2.0f, 0.1f, DepthEst::SET_FROM_STEREO, FrameId(1, 0)));
    EXPECT_TRUE(match.foundMatch());
    match.setMatchFound(PointWithCov(FrameId(1, 1)), DepthEst(3.0f, 0.1f, DepthEst::SET_FROM_STEREO, FrameId(1, 0)));
    EXPECT_EQ(match.getDepthEst().depth, 2.0f);
    EXPECT_EQ(log.count("!foundMatch()"), 1u);
    match.clearSolution();
    EXPECT_FALSE(match.foundMatch());
    EXPECT_EQ(match.mDepthEst.depthSource, DepthEst::UNINIT);
}

TEST(StereoRecords, ResortKeepsFailedMatchesOnlyWhenTooFewWereFound) {
    struct Case {
        int found;
        bool keepsFailed;
    } cases[] = {{20, true}, {30, false}};
    for (const Case& c : cases) {
        Matcher m;
        Stereo::StereoFeatureMatchVector v;
        for (int i = 0; i < 60; ++i) {
            Match match(0, V2(float(i), 0), i + 1, Stereo::DepthRange(), "");
            // Only even positions are found, so found and failed matches alternate at the start
            // and the sorting has something to move.
            if (i % 2 == 0 && i / 2 < c.found)
                match.setMatchFound(PointWithCov(FrameId(1, 1)),
                                    DepthEst(1.0f, 0.1f, DepthEst::SET_FROM_STEREO, FrameId(1, 0)));
            v.push_back(match);
        }
        m.stereo.resortFeatures(100, 50, v);
        ASSERT_EQ(v.size(), c.keepsFailed ? 60u : uint32_t(c.found)) << c.found;
        for (int i = 0; i < c.found; ++i) {
            EXPECT_TRUE(v[uint32_t(i)].foundMatch());
            // The scores were i + 1 for i = 0, 2, 4 and so on, so the found matches must read 1,
            // 3, 5 in this order.
            EXPECT_EQ(v[uint32_t(i)].mKeypointScore, 2 * i + 1);  // their order is kept
        }
        if (c.keepsFailed) {
            EXPECT_FALSE(v[uint32_t(c.found)].foundMatch());
        }
    }
}

} // namespace

namespace {

struct TrackedPoint : FeatureBase {
    void applyNewMeasurement(const PointWithCov&, bool, bool, float, const SE3Pose*) override {}
};

// A point 2 m ahead seen by both cameras. The mid-point of two rays that
// miss each other by a vertical offset d in the right image reprojects d / 2
// away from the right measurement; an offset along the (horizontal) epipolar
// line only changes the depth. Outliers have both tracks marked.
TEST(StereoCorrespondence, RightMeasurementAgainstTheTriangulatedPoint) {
    const FloatRig rig = plainRig();
    const V3 X(0.1f, -0.05f, 2.0f);
    V2 pix[2];
    for (int c = 0; c < 2; ++c) {
        const V3 p = rig[uint32_t(c)].getCamReferenceToLocal() * X;
        ASSERT_TRUE(rig[uint32_t(c)].getIntrinsics().tryIdeal2pixel(V2(p(0) / p(2), p(1) / p(2)), pix[c]));
    }
    const FrameId left(1000, 0), right(1000, 1);
    // Half the vertical offset is compared with maxError: 4 gives 2 and passes at 2.5 but fails at
    // 1.9, and 6 gives 3 and fails in both directions. The sideways offset of 5 passes because it
    // is taken up by the depth.
    const struct {
        float dx, dy, maxError;
        bool inlier;
    } table[] = {{0, 0, 2.5f, true},   {0, 4.0f, 2.5f, true}, {0, 6.0f, 2.5f, false}, {0, -6.0f, 2.5f, false},
                 {0, 5.0f, 2.0f, false}, {5.0f, 0, 2.5f, true}, {0, 4.0f, 1.9f, false}};
    for (const auto& t : table) {
        // The check writes to the tracks, so each row starts with a new feature.
        TrackedPoint f;
        f.mCurrentTrack.mTracks.resize(2);
        for (int c = 0; c < 2; ++c) {
            PointWithCov m(c == 0 ? left : right);
            m.pix = pix[c];
            if (c == 1) m.pix = V2(pix[1](0) + t.dx, pix[1](1) + t.dy);
            f.mCurrentTrack[c].mCurrentMeasurement = m;
            f.mCurrentTrack[c].mTrackStatus = true;
            f.mCurrentTrack[c].mDepthEstimate = DepthEst(2.0f, 0.1f, DepthEst::SET_FROM_STEREO, m.frameId);
        }
        EXPECT_EQ(Stereo::checkStereoCorrespondenceInlier(f, rig, t.maxError, left, right), t.inlier) << t.dx << " " << t.dy;
        // Both tracks must agree after the check, so a rejected pair is not left with one camera
        // still tracking.
        for (int c = 0; c < 2; ++c) {
            EXPECT_EQ(f.mCurrentTrack[c].mTrackStatus, t.inlier);
            EXPECT_EQ(f.mCurrentTrack[c].mOutlier, !t.inlier);
        }
    }
}

} // namespace
