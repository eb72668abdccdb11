// The per-frame tracking-state decision: its table of cases at the
// boundaries, and the reference it keeps between frames.
#include "ComponentFixture.h"
#include "LogCapture.h"

#include "New6DOF/TrackingStateManager.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;
using T = TrackerCoreStates;

TEST(StateNames, EveryStateAndAnUnknownValue) {
    EXPECT_EQ(T::to_string(T::RESTART), "RESTART");
    EXPECT_EQ(T::to_string(T::TRY_START_TRACKING), "TRY_START_TRACKING");
    EXPECT_EQ(T::to_string(T::TRACKING), "TRACKING");
    EXPECT_EQ(T::to_string(T::TRACKING_FOR_LOOP_CLOSURE), "TRACKING_FOR_LOOP_CLOSURE");
    EXPECT_EQ(T::to_string(T::STATIONARY), "STATIONARY");
    LogCapture log(Logger::ERROR);
    EXPECT_EQ(T::to_string(T::TrackingState(9)), "");
    EXPECT_TRUE(log.contains("0 && \"Unhandled enum\""));
}

// A component of n keyframes 0.1 s apart; the newest at x metres. A window
// of one frame: the first good frame makes the start converged, so these
// cases see the restart rules alone (the start is the next suite's).
struct Decide : ::testing::Test {
    ComponentFixture f;
    TrackingStateManager manager{f.params};
    void SetUp() override { f.params.SWOptimization.slidingWindowLength = 1; }
    void grow(int n) {
        for (int i = 0; i < n; ++i)
            f.add(TimeStamp(f.component->numKeyframes() + 1) * 100 * kMs);
    }
    // The newest keyframe moved to x metres, at t seconds after the first.
    T::TrackingStateTransitions frame(int inliers, float x) {
        f.add(TimeStamp(f.component->numKeyframes() + 1) * 100 * kMs, poseAt(x));
        return manager.decideState_int(inliers, *f.component);
    }
};

TEST_F(Decide, FewKeyframesStayWhateverTheInliers) {
    for (int n = 0; n <= 2; ++n) {
        EXPECT_EQ(manager.decideState_int(0, *f.component), T::STAY) << n;
        EXPECT_EQ(manager.decideState_int(100, *f.component), T::STAY) << n;
        grow(1);
    }
    EXPECT_EQ(manager.decideState_int(0, *f.component), T::TO_RESTART);
}

TEST_F(Decide, WithResetOffTrackingHolds) {
    f.params.Reset.enabled = false;
    grow(3);
    EXPECT_EQ(manager.decideState_int(0, *f.component), T::TO_TRACKING);
}

TEST_F(Decide, AFailureBeforeAnyGoodFrameRestarts) {
    grow(3);
    LogCapture log(Logger::ERROR);
    EXPECT_EQ(manager.decideState_int(0, *f.component), T::TO_RESTART);
    EXPECT_TRUE(log.contains("Tracking failed to start"));
}

// After a good frame at 0.3 s (at the origin), a failure restarts only once
// it lasts longer than 0.4 s and has moved farther than 0.1 m.
TEST_F(Decide, FailuresAfterAGoodFrameByTimeAndDistance) {
    grow(2);
    ASSERT_EQ(frame(1, 0.0f), T::TO_TRACKING); // numMapFeatForOptimizerSuccess 1
    EXPECT_DOUBLE_EQ(manager.referenceTime, 0.3);
    const struct {
        int frames; // failing frames 0.1 s apart, the last one judged
        float x;
        T::TrackingStateTransitions code;
    } cases[] = {
        {1, 0.5f, T::TO_TRACKING},  // far, 0.1 s
        {4, 0.5f, T::TO_TRACKING},  // far, exactly 0.4 s
        {5, 0.5f, T::TO_RESTART},   // far, 0.5 s
        {5, 0.1f, T::TO_TRACKING},  // 0.5 s at exactly 0.1 m
        {5, 0.11f, T::TO_RESTART},
        {5, std::nanf(""), T::TO_TRACKING}, // NaN motion compares false
    };
    for (const auto& c : cases) {
        ComponentFixture g;
        g.params.SWOptimization.slidingWindowLength = 1;
        TrackingStateManager m(g.params);
        for (int i = 1; i <= 3; ++i)
            g.add(TimeStamp(i) * 100 * kMs);
        ASSERT_EQ(m.decideState_int(1, *g.component), T::TO_TRACKING);
        T::TrackingStateTransitions code = T::STAY;
        LogCapture log(Logger::ERROR);
        for (int i = 1; i <= c.frames; ++i) {
            g.add(TimeStamp(3 + i) * 100 * kMs, poseAt(c.x));
            code = m.decideState_int(0, *g.component);
        }
        EXPECT_EQ(code, c.code) << c.frames << " " << c.x;
        EXPECT_EQ(log.contains("Tracking failed over"), c.code == T::TO_RESTART);
        EXPECT_DOUBLE_EQ(m.referenceTime, 0.3); // failures keep the reference
    }
}

// The motion is the distance between the camera positions: a camera that
// only turns, 1 m from the origin, has not moved; one that moves while it
// turns has.
TEST_F(Decide, TheMotionSinceTheReferenceIsTheDistanceBetweenPositions) {
    const struct {
        float x, deg;
        T::TrackingStateTransitions code;
    } cases[] = {
        {1.0f, 90.0f, T::TO_TRACKING},
        {1.0f, 180.0f, T::TO_TRACKING},
        {1.05f, 90.0f, T::TO_TRACKING},
        {1.2f, 90.0f, T::TO_RESTART},
    };
    for (const auto& c : cases) {
        ComponentFixture g;
        g.params.SWOptimization.slidingWindowLength = 1;
        TrackingStateManager m(g.params);
        for (int i = 1; i <= 3; ++i)
            g.add(TimeStamp(i) * 100 * kMs, poseAt(1.0f));
        ASSERT_EQ(m.decideState_int(1, *g.component), T::TO_TRACKING);
        T::TrackingStateTransitions code = T::STAY;
        for (int i = 1; i <= 5; ++i) {
            g.add(TimeStamp(3 + i) * 100 * kMs, poseAt(c.x, c.deg));
            code = m.decideState_int(0, *g.component);
        }
        EXPECT_EQ(code, c.code) << c.x << " " << c.deg;
    }
}

TEST_F(Decide, TheTrackedCountOfTheLogSkipsShortTracksAndPlaceholders) {
    grow(3);
    const TimeStamp t1 = 100 * kMs, t2 = 200 * kMs, t3 = 300 * kMs;
    f.feature({t1, t2, t3}, V3(0, 0, 2), 320, 240, true); // two cameras measured
    f.feature({t2, t3});                                   // too short
    MapFeaturePtr placeholder = f.feature({t1, t2, t3});
    placeholder->clearOutlierAssignment(t3);
    LogCapture log(Logger::DEBUG);
    EXPECT_EQ(manager.decideState_int(1, *f.component), T::TO_TRACKING);
    EXPECT_TRUE(log.contains("DecideState: numInliers 1 numTrackedMapFeat 2"));
    manager.clearReference();
    EXPECT_EQ(manager.referenceTime, 0.0);
}

// The start: the pose is valid only once a whole sliding window of frames
// in a row was tracked; a frame without inliers starts the count again (and
// keeps the pose invalid while the start's reference holds it from a
// restart); once converged a short failure keeps tracking; a restart starts
// the count afresh.
TEST(DecideStart, ValidOnceAWholeWindowOfFramesInARowWasTracked) {
    ComponentFixture f;
    ASSERT_EQ(f.params.SWOptimization.slidingWindowLength, 6);
    TrackingStateManager manager(f.params);
    int t = 0;
    const auto frame = [&](int inliers) {
        f.add(TimeStamp(++t) * 10 * kMs);
        return manager.decideState_int(inliers, *f.component);
    };
    frame(50);
    frame(50); // two keyframes: no decision yet
    const struct {
        int inliers;
        T::TrackingStateTransitions code;
    } frames[] = {
        {50, T::STAY}, {50, T::STAY}, {0, T::STAY},  {50, T::STAY}, {50, T::STAY}, {50, T::STAY},
        {50, T::STAY}, {50, T::STAY}, {50, T::TO_TRACKING}, {0, T::TO_TRACKING}, {50, T::TO_TRACKING},
    };
    for (size_t i = 0; i < sizeof(frames) / sizeof(frames[0]); ++i)
        EXPECT_EQ(frame(frames[i].inliers), frames[i].code) << i;
    manager.clearReference();
    EXPECT_FALSE(manager.converged);
    ComponentFixture g;
    for (int i = 1; i <= 3; ++i)
        g.add(TimeStamp(i) * 10 * kMs);
    EXPECT_EQ(manager.decideState_int(50, *g.component), T::STAY);
}

} // namespace
