/*
 * Drives the reset logic frame by frame and checks the scores, counters and log messages that lead
 * to a reset, a relocalisation or a new map component. Each test builds its own fixture, whose
 * parameters the reset state and the state manager share by pointer, so an edit to them after
 * construction still takes effect. Update calls turn feature counts and uncertainties into scores,
 * and the check calls then act on those scores and on the filter state. Counters and scores are
 * often set directly to reach a limit without running many frames.
 */
#include "VIO/ResetState.h"
#include "VIO/StateManager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::V3;
using Params = VIO::SensorFusionParameters;

struct Fixture {
    // Declared first so that it is destroyed last, since both other members are given its address.
    Params params;
    VIO::ResetState rs;
    std::unique_ptr<VIO::StateManager> sm = std::make_unique<VIO::StateManager>();
    Fixture() {
        sm->setParameters(&params, nullptr);
        rs.init(&params);
    }
};

TEST(ResetState, TrackingScoreFallsToAReset) {
    Fixture fx;
    EXPECT_FLOAT_EQ(fx.rs.mScores.avTracked, 4.0f);
    LogCapture log(Logger::ERROR);
    // With nothing tracked, each frame multiplies the average by 0.95: 4, 3.8, 3.61 and so on. The
    // score is the excess over 3 divided by 3, hence 0.8 / 3 after the first frame. The sixth
    // average, 2.94, is the first below 3, so the score reaches zero and the message appears only
    // then.
    const float expected[6] = {3.8f, 3.61f, 3.4295f, 3.258025f, 3.09512375f, 2.9403676f};
    for (int frame = 0; frame < 6; ++frame) {
        fx.rs.updatePoseScore(0, 0, true);
        EXPECT_NEAR(fx.rs.mScores.avTracked, expected[frame], 1e-5f) << frame;
        if (frame == 0) {
            EXPECT_NEAR(fx.rs.mScores.scoreFeatTrack, 0.8f / 3.0f, 1e-5f);
        }
        EXPECT_EQ(log.count("Reset because too few in-state features tracked"), frame < 5 ? 0u : 1u);
    }
    EXPECT_EQ(fx.rs.mScores.scoreFeatTrack, 0.0f);
    // False accompanies a reset, which is also counted.
    EXPECT_FALSE(fx.rs.checkAndUpdate(fx.sm->getState()));
    EXPECT_EQ(fx.rs.mResetCount, 1);
}

TEST(ResetState, GaussNewtonAndDepthScores) {
    Fixture fx;
    EXPECT_EQ(fx.rs.mGNFailCount, 48);
    fx.rs.updatePoseScore(5, 0, true);
    // The ratio is (51 - 48) / 51: the failure count starts close to its limit, so a fresh state
    // scores low until the count falls.
    EXPECT_FLOAT_EQ(fx.rs.mScores.scoreGNSucceed, 3.0f / 51.0f);
    const int frames = fx.params.Reset.numFramesDepthUncReset;
    // A count equal to the configured number of frames still leaves a small positive score; one
    // more makes the ratio zero and brings the whole pose score down with it.
    fx.rs.mDepthUncCount = frames;
    fx.rs.updatePoseScore(5, 0, true);
    EXPECT_FLOAT_EQ(fx.rs.mScores.scoreDepthVarMin, 1.0f / float(frames + 1));
    LogCapture log(Logger::ERROR);
    fx.rs.mDepthUncCount = frames + 1;
    EXPECT_EQ(fx.rs.updatePoseScore(5, 0, true), 0.0f);
    EXPECT_TRUE(log.contains("Reset because of insufficient constraint in translation in direction of camera axis"));
    // Not initialised: nothing is scored.
    EXPECT_EQ(fx.rs.updatePoseScore(5, 0, false), 0.0f);
}

TEST(ResetState, DepthUncertaintyCounter) {
    Fixture fx;
    fx.params.Reset.useZero1DvelUpdate = true;
    EXPECT_FALSE(fx.rs.updateDepthUncertScore(std::numeric_limits<float>::infinity()));
    EXPECT_EQ(fx.rs.mDepthUncCount, 0);
    // Above the threshold and growing by more than the factor every frame.
    float sigma = 1.5f;
    bool requested = false;
    // The values are 1.5, 1.8, 2.16 and 2.592. The first follows infinity and so is no growth,
    // which leaves three counted frames after four calls.
    for (int i = 0; i < 4; ++i, sigma *= 1.2f) requested = fx.rs.updateDepthUncertScore(sigma);
    EXPECT_EQ(fx.rs.mDepthUncCount, 3);
    EXPECT_TRUE(requested);
    // A single value below the threshold clears the count instead of lowering it by one.
    fx.rs.updateDepthUncertScore(0.5f);
    EXPECT_EQ(fx.rs.mDepthUncCount, 0);
}

TEST(ResetState, MisconfiguredWindowsStillReset) {
    Fixture fx;
    fx.params.Reset.numFramesZeroMeas = 0;  // would be a NaN average that scores 1
    LogCapture log(Logger::ERROR);
    fx.rs.updatePoseScore(0, 0, true);
    EXPECT_EQ(fx.rs.mScores.scoreFeatTrack, 0.0f);
    // One more than -1 gives a ratio with a zero denominator, which is logged and scored as 0
    // instead of being divided.
    fx.params.Reset.numFramesDepthUncReset = -1;
    EXPECT_EQ(fx.rs.updatePoseScore(0, 0, true), 0.0f);
    EXPECT_EQ(VIO::ResetState::Scores::ratio(0, 0), 0.0f);
    EXPECT_TRUE(log.contains("a > 0 && b >= 0 && a >= b"));
}

TEST(ResetState, StationaryKeepsTrackingScore) {
    Fixture fx;
    fx.rs.setStationary();
    // Twice the minimum of 3, so six tracked features hold the average there and give (6 - 3) / 3
    // = 1.
    EXPECT_FLOAT_EQ(fx.rs.mScores.avTracked, 6.0f);
    fx.rs.updatePoseScore(6, 0, true);
    EXPECT_EQ(fx.rs.mScores.scoreFeatTrack, 1.0f);
}

TEST(ResetState, SavesOnlyGoodSlowStates) {
    struct Case {
        float speed, goodShare;
        int tracked;
        bool saved;
    } cases[] = {
        {0.05f, 0.8f, 6, true},
        {0.1f, 0.8f, 6, false},   // at the speed limit
        {0.05f, 0.5f, 6, false},  // good share not above one half
        {0.05f, 0.8f, 3, false},  // pose quality not above 0.9
    };
    for (const Case& c : cases) {
        Fixture fx;
        // Without this the starting count of 48 would keep the pose quality far below 0.9 and no
        // case could save.
        fx.rs.mGNFailCount = 0;
        fx.rs.setStationary();
        fx.sm->getState().getNavStates().Vsb = V3(c.speed, 0, 0);
        fx.sm->getState().P()(4, 4) = 0.25f;
        // Forty frames let the average settle: with 3 tracked it decays from 6 to about 3.39, a
        // score near 0.13, while with 6 it stays at full score.
        for (int i = 0; i < 40; ++i) fx.rs.updatePoseScore(c.tracked, 0, true);
        fx.rs.percGoodFeatures = c.goodShare;
        fx.rs.checkAndUpdate(fx.sm->getState());
        EXPECT_EQ(fx.rs.hasGoodResetState, c.saved) << c.speed << " " << c.goodShare << " " << c.tracked;
        if (c.saved) {
            EXPECT_EQ(fx.rs.mSavedCovDiag.size(), 25u);
            EXPECT_EQ(fx.rs.mSavedCovDiag[4], 0.25f);
            EXPECT_EQ(fx.rs.mSavedNavStates.Vsb(0), c.speed);
        }
    }
}

TEST(ResetState, RelocalisationLooksAtMapFeatures) {
    Fixture fx;
    // With resets disabled, checkAndUpdate() returns true even though the map score is zero; the
    // relocalisation check still returns false.
    fx.params.Reset.enabled = false;
    LogCapture log(Logger::ERROR);
    for (int i = 0; i < 600; ++i) fx.rs.updateMapFeatScore(true, 0, false, true);
    EXPECT_EQ(fx.rs.mScores.scoreMapFeatTrack, 0.0f);
    EXPECT_TRUE(log.contains("Relocalization because too few map features tracked"));
    EXPECT_TRUE(fx.rs.checkAndUpdate(fx.sm->getState()));
    EXPECT_FALSE(fx.rs.checkIfRelocateAndUpdate(fx.sm->getState()));
    fx.rs.resetMapFeatScore();
    EXPECT_FALSE(fx.rs.mResetRequested);
    EXPECT_EQ(fx.rs.updateMapFeatScore(true, 0, false, false), 0.0f);
}


TEST(ResetState, BootstrapFixesTheInitialValuesOnce) {
    Fixture fx;
    fx.rs.reset(V3(0, 0, -9.8f), 100);
    // The second call must leave the first gravity and timestamp in place.
    fx.rs.reset(V3(0, 0, -9.7f), 200);
    EXPECT_EQ(fx.rs.mInitTimestamp, 100);
    EXPECT_EQ(fx.rs.mSavedGravity(2), -9.8f);
    EXPECT_TRUE(fx.rs.mInitDone);
}

// set() stores a state with a strided covariance diagonal; a pose-score reset keeps it, a full reset drops it.
TEST(ResetState, SavedStateAcrossScoreResets) {
    Fixture fx;
    VIO::State& s = fx.sm->getState();
    for (int i = 0; i < s.size(); ++i) s.P()(i, i) = float(i);
    // An off-diagonal value next to the diagonal: entry 1 of the saved diagonal must be 1, not 99.
    s.P()(0, 1) = 99;
    VIO::State::NavigationStates ns = s.getNavStates();
    ns.WBias = V3(0.1f, 0, 0);
    fx.rs.set(ns, VIO::ResetState::CovDiagonal(&s.P()(0, 0), uint32_t(s.size())));
    ASSERT_EQ(fx.rs.mSavedCovDiag.size(), size_t(s.size()));
    EXPECT_EQ(fx.rs.mSavedCovDiag[1], 1.0f);
    EXPECT_EQ(fx.rs.mSavedCovDiag[24], 24.0f);
    EXPECT_EQ(fx.rs.mSavedWBias(0), 0.1f);
    EXPECT_TRUE(fx.rs.hasGoodResetState && fx.rs.mBiasGravitySaved);
    fx.rs.mIsPosDef = false;
    fx.rs.resetPoseScore();
    EXPECT_TRUE(fx.rs.hasGoodResetState);
    EXPECT_TRUE(fx.rs.mIsPosDef);
    // The order of the two full resets matters. The first finds a good state and drops it but
    // keeps bias and gravity; the second finds none and drops those as well.
    fx.rs.reset();
    EXPECT_FALSE(fx.rs.hasGoodResetState);
    EXPECT_TRUE(fx.rs.mBiasGravitySaved);  // had a good state: bias and gravity stay
    fx.rs.reset();
    EXPECT_FALSE(fx.rs.mBiasGravitySaved);
}

TEST(ResetState, NewMapComponentScores) {
    Fixture fx;
    EXPECT_EQ(fx.rs.updatePoseScore3x(false), 1.0f);
    EXPECT_FALSE(fx.rs.checkForStateCovReset(fx.sm->getState()));
    LogCapture log(Logger::INFO);
    fx.rs.mIsPosDef = false;
    EXPECT_EQ(fx.rs.updatePoseScore3x(true), 0.0f);
    EXPECT_TRUE(log.contains("Start new map component because either the state or innovation covariance isn't "
                             "positive definite"));
    // True means that a reset is needed here, the opposite sense to checkAndUpdate().
    EXPECT_TRUE(fx.rs.checkForStateCovReset(fx.sm->getState()));
    fx.rs.resetMapFeatScore();
    EXPECT_EQ(fx.rs.mScores.scorePD, 1.0f);
    EXPECT_FALSE(fx.rs.checkForStateCovReset(fx.sm->getState()));
}


// Frame counts configured at the int limits score as very long windows; nothing overflows.
TEST(ResetState, FrameCountsAtTheIntLimits) {
    const int kMax = std::numeric_limits<int>::max();
    Fixture fx;
    fx.params.Reset.numFramesDepthUncReset = kMax;
    fx.params.Reset.numKeyframesNoGN = kMax;
    fx.params.PoseQuality.minNumISFeatTrack = kMax;
    fx.params.PoseQuality.minNumMapFeatTrack = kMax;
    fx.rs.init(&fx.params);
    EXPECT_EQ(fx.rs.mGNFailCount, kMax - 2);
    EXPECT_EQ(fx.rs.mScores.avTracked, float(kMax));
    fx.rs.updatePoseScore(5, 0, true);
    EXPECT_EQ(fx.rs.mScores.scoreDepthVarMin, 1.0f);
    // The count is only 3 below its limit of 2^31, so the difference has to be taken in integers;
    // rounded to float first, both would be equal and the score would be 0.
    EXPECT_GT(fx.rs.mScores.scoreGNSucceed, 0.0f);
    fx.rs.updateMapFeatScore(true, 5, true, true);
    fx.rs.setStationary();
    // Doubling the minimum would overflow an int, so the average stops at the largest int.
    EXPECT_EQ(fx.rs.mScores.avTracked, float(kMax));
    fx.params.Reset.numKeyframesNoGN = std::numeric_limits<int>::min();
    fx.rs.reset();
    // Subtracting 2 from the smallest int would wrap to a huge positive count; the result stays at
    // the lower limit.
    EXPECT_EQ(fx.rs.mGNFailCount, std::numeric_limits<int>::min());
}

} // namespace
