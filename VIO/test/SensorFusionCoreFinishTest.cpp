// The update finish of the sensor-fusion core: output pose, hand-over to the
// mapper, the relocalisation state machine and its test of a relocated pose,
// and the relocaliser query, all with the scripted mapper and relocaliser.
#include "ImuSample.h"
#include "SensorFusionCoreFakes.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace VIO {
namespace Testing {
namespace {

using Core = SensorFusionCore;
using AR::Common::Testing::LogCapture;

// An exact, whole-string search of the names the fake has recorded since its list was last
// cleared. A test that asks about one particular frame has to clear the list before that frame.
bool hasCall(const std::vector<std::string>& calls, const std::string& name) {
    return std::find(calls.begin(), calls.end(), name) != calls.end();
}

// A tracking core whose reset state already asks for relocalisation.
void makeLost(Core& core) {
    // The three writes belong together and no frame is run here, so the caller's next finish is
    // the one that acts on the request. Which way it goes depends on the relocaliser's keyframe
    // count, so set that before the finish.
    Access::setVIOState(core, Core::VIOSTATE_TRACKING);
    Access::stateVectorInitialized(core) = true;
    Access::resetState(core).mResetRequested = true;
}

// Traced by hand: the alignment has the rows (1,0,0), (0,0,-1) and (0,1,0), so the body position
// (1,2,3) comes out as (1,-3,2). Three different components make a swapped axis or a lost sign
// show up.
TEST(SensorFusionCoreFinish, OutputPoseIsTheBodyPoseInTheGravityAlignedFrame) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    alignQuarterTurnAboutX(*fx.core);
    Access::setVIOState(*fx.core, Core::VIOSTATE_TRACKING);
    Access::stateVectorInitialized(*fx.core) = true;
    State::NavigationStates& nav = Access::state(*fx.core).getNavStates();
    nav.Tsb = V3(1.0f, 2.0f, 3.0f);
    // With an identity body rotation the output rotation has to equal the alignment itself, which
    // separates a rotation error from a translation error.
    nav.Rsb = M3x3(AR::Math::IdentityMatrix(3));

    const TrackingStatus status = fx.finish();
    expectNear(status.pose.translation(), V3(1.0f, -3.0f, 2.0f));
    expectNear(status.pose.rotation().matrix(), rotX90());
    // finish() advances fx.t before it runs the update, so fx.t read afterwards is the time of the
    // frame just finished.
    EXPECT_EQ(Access::results(*fx.core).timestamp, fx.t);
    EXPECT_TRUE(hasCall(fx.mapper->calls, "postTrack"));
}

TEST(SensorFusionCoreFinish, StationaryFrameSkipsTheMapperButGetsAStatus) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    Access::setVIOState(*fx.core, Core::VIOSTATE_TRACKING);
    Access::stateVectorInitialized(*fx.core) = true;
    Access::state(*fx.core).getNavStates().Tsb = V3(0.5f, 0.0f, 0.0f);
    // The flag is passed straight to the update finish. The filter position must still reach the
    // status, which the 0.5 m along x shows; no gravity alignment was set, so x stays x.
    const TrackingStatus status = fx.finish(true);
    EXPECT_FALSE(hasCall(fx.mapper->calls, "postTrack"));
    EXPECT_NEAR(status.pose.translation()(0), 0.5f, 1e-6f);
}


// A stationary frame runs no tracking, so its in-state tracks still hold the
// last tracked frame. The pose score counts them as they stand, and no track
// is asked about a frame it was never prepared for (no assertion line of the
// status query).
TEST(SensorFusionCoreFinish, StationaryFrameCountsTracksAsLastMeasuredWithoutAnAssertion) {
    // The loop variable switches the mapper and the relocaliser together, so the two passes are a
    // core with both and a core with neither.
    for (bool relocator : {false, true}) {
        SCOPED_TRACE(relocator ? "with relocaliser" : "without relocaliser");
        FakesCore fx({relocator, relocator, ""});
        ASSERT_TRUE(fx.initialised);
        Access::setVIOState(*fx.core, Core::VIOSTATE_TRACKING);
        Access::stateVectorInitialized(*fx.core) = true;
        // Three features measured in the current frame: two in both cameras, one in cam1 only.
        InStateFeatureVector& features = Access::inState(*fx.core).features();
        for (int i = 0; i < 3; ++i) {
            InStateFeature f;
            f.mCurrentTrack.mTracks.resize(2);
            // Feature 2 starts at camera 1, so its camera 0 track never receives a measurement. A
            // count that demanded camera 0, or both cameras, would give 2 instead of 3.
            for (int c = i == 2 ? 1 : 0; c < 2; ++c) {
                // Stamped with the time before finish(true), which then moves the clock on by
                // 33333333 ns. During the finish these measurements are therefore one frame old,
                // as on a real stationary frame.
                PointWithCov m(FrameId(fx.t, c));
                m.pix = V2(10.0f + 5.0f * float(i), 20.0f);
                f.mCurrentTrack[c].init(m);
            }
            features.push_back(f);
        }
        // Opened after the features are built, so that the count covers the log lines of the
        // finish alone.
        LogCapture log(AR::Common::Logger::ERROR);
        fx.finish(true);
        EXPECT_EQ(log.count("mCurrentMeasurement.frameId == frameId"), 0u);
        EXPECT_EQ(Access::resetState(*fx.core).mNumInStateTracked, 3);
    }
}
// The pose is valid unless the threshold exceeds the score: p alone without a
// relocaliser, p times the map score m while tracking with one. The score of a
// first run becomes the threshold of the next runs.
TEST(SensorFusionCoreFinish, PoseIsValidUnlessTheThresholdExceedsTheScore) {
    // Each call builds a fresh core, because the threshold enters through the configuration. The
    // score is recomputed from the stored factors, independently of the threshold, and this lets
    // the first run supply the limit for the later ones.
    auto run = [](bool relocator, float threshold, float* score) {
        char text[64];
        // Nine significant digits are enough to bring any float back unchanged from text. With
        // fewer, the threshold could round to a neighbour of the score, and the equality case
        // below would test nothing.
        std::snprintf(text, sizeof(text), "<PoseQuality thresholdForGoodTracking=\"%.9g\"/>", double(threshold));
        FakesCore fx({true, relocator, text});
        EXPECT_TRUE(fx.initialised);
        Access::setVIOState(*fx.core, Core::VIOSTATE_TRACKING);
        Access::stateVectorInitialized(*fx.core) = true;
        const TrackingStatus status = fx.finish();
        const ResetState::Scores& s = Access::resetState(*fx.core).mScores;
        const float p = s.scorePD * s.scoreFeatTrack * s.scoreDepthVarMin * s.scoreGNSucceed;
        if (score) *score = relocator ? p * s.scoreMapFeatTrack : p;
        return status.quality.pose_valid;
    };
    for (bool relocator : {false, true}) {
        SCOPED_TRACE(relocator ? "with relocaliser" : "without relocaliser");
        float score = -1.0f;
        run(relocator, 0.0f, &score);
        // Also catches the initial -1, which would remain if the run had never written a score.
        ASSERT_GE(score, 0.0f);
        EXPECT_TRUE(run(relocator, score, nullptr));
        // The next float above the score is the smallest threshold that must fail. Together with
        // the line before, this pins the comparison: equal is valid, one step higher is not.
        EXPECT_FALSE(run(relocator, std::nextafter(score, 2.0f), nullptr));
    }
}

TEST(SensorFusionCoreFinish, OverlayImageIsWrittenOnlyWhenImagesAreAskedFor) {
    // Declared before the core so that it is destroyed after it; the directory then outlives the
    // object that writes into it.
    AR::Common::Testing::TempDir dir;
    FakesCore fx({true, true,
                  "<DebugConfig saveFeatureOverlayImages=\"true\" featureOverlayFilename=\"" + dir.path() +
                      "/overlay%05d.png\"/>"});
    ASSERT_TRUE(fx.initialised);
    // Counts only .png entries, each comparison adding 0 or 1, so another file in the directory
    // would not disturb the result.
    auto count = [&] {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) n += e.path().extension() == ".png";
        return n;
    };
    // The configuration already enables the overlay, so only the argument differs between the two
    // calls. The switch alone must not write a file.
    Access::updateDebugData(*fx.core, false);
    EXPECT_EQ(count(), 0u);
    Access::updateDebugData(*fx.core, true);
    EXPECT_EQ(count(), 1u);
}

TEST(SensorFusionCoreFinish, LostTrackingRelocalisesWithABigMapAndResetsASmallOne) {
    struct Case {
        int keyframes;
        Core::VIOState next;
        bool resetMap;
    };
    // The two cases sit on either side of the limit: five keyframes are enough to relocalise, four
    // are not and ask for a map reset.
    for (const Case& c : {Case{5, Core::VIOSTATE_ACTIVATE_RELOCATOR, false}, Case{4, Core::VIOSTATE_INIT, true}}) {
        SCOPED_TRACE(c.keyframes);
        FakesCore fx({});
        ASSERT_TRUE(fx.initialised);
        fx.relocator->numKeyframes = c.keyframes;
        makeLost(*fx.core);
        fx.finish();
        EXPECT_EQ(Access::vioState(*fx.core), c.next);
        EXPECT_EQ(Access::results(*fx.core).shouldResetMap, c.resetMap);
        // The flag follows resetMap. Going to the relocaliser drops the filter state in this same
        // frame, whereas the map reset path leaves it marked as initialised at the end of the
        // frame.
        EXPECT_EQ(Access::stateVectorInitialized(*fx.core), c.resetMap);
        EXPECT_EQ(Access::stats(*fx.core).numTriggeredRelocalization, c.resetMap ? 0 : 1);
        EXPECT_EQ(Access::resetState(*fx.core).mRelocalizationCount, c.resetMap ? 0 : 1);
    }
}

// Without a relocaliser a pending reset is served on a quasi-static frame. The
// frame's pose came from the filter that is thrown away: reported valid, the
// IMU-rate poses after it (from a high-rate pose waiting for new states)
// would carry that validity too.
TEST(SensorFusionCoreFinish, AFrameThatResetsTheFilterReportsNoValidPose) {
    FakesCore fx({false, false, "<PoseQuality thresholdForGoodTracking=\"0\"/>"});
    ASSERT_TRUE(fx.initialised);
    HRpose pose;
    // 200 samples 1 ms apart, from 200 ms to 1 ms before the current frame, with one vector at
    // zero and the other constantly 9.81 along z. This is what a rig at rest delivers, and it
    // makes the high-rate pose quasi-static.
    for (int i = 0; i < 200; ++i) {
        const int64_t t = fx.t - 200000000 + int64_t(i) * 1000000;
        fx.core->imuUpdate(imuSample(t, V3(0.0f, 0.0f, 0.0f), 1), imuSample(t, V3(0.0f, 0.0f, 9.81f), 0), pose);
    }
    // A precondition of the test: if the rig did not count as still, the reset below would not be
    // served and the final checks would say nothing.
    ASSERT_TRUE(Access::highRatePose(*fx.core).isQuasiStat());
    Access::setVIOState(*fx.core, Core::VIOSTATE_TRACKING);
    Access::stateVectorInitialized(*fx.core) = true;
    // The first frame has to be valid, otherwise the invalid pose further down could come from the
    // score and not from the reset.
    EXPECT_TRUE(fx.finish().quality.pose_valid);  // a score of 0 meets a threshold of 0

    Access::resetState(*fx.core).mResetRequested = true;
    const TrackingStatus status = fx.finish();
    ASSERT_FALSE(Access::stateVectorInitialized(*fx.core));  // the reset was served
    EXPECT_FALSE(status.quality.pose_valid);
    // The status handed back and the copy kept in the results are checked separately, since both
    // have to carry the refusal.
    EXPECT_FALSE(Access::results(*fx.core).trackingStatus.quality.pose_valid);
}

TEST(SensorFusionCoreFinish, PendingMapResetReturnsRightAfterTheMapperAndIsCleared) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    // An empty map is below the five keyframes needed to relocalise, so the lost core takes the
    // map reset path and leaves the request pending for the next frame.
    fx.relocator->numKeyframes = 0;
    makeLost(*fx.core);
    fx.finish();
    ASSERT_TRUE(Access::results(*fx.core).shouldResetMap);

    // The steps of fx.finish() are written out here because that helper starts from a fresh
    // status, and this test has to pass in one that already holds marker values.
    fx.setFrame(128);
    TrackingStatus status;
    status.quality.pose_valid = true;
    // Marker values that the finish would overwrite if it went on to the output pose. That they
    // survive shows it returned before that step.
    status.pose.translation() = V3(9.0f, 9.0f, 9.0f);
    // The first finish may have recorded postTrack as well; without clearing, the check below
    // could pass on the old entry.
    fx.mapper->calls.clear();
    Access::updateFinish(*fx.core, status);
    EXPECT_FALSE(Access::results(*fx.core).shouldResetMap);
    EXPECT_TRUE(hasCall(fx.mapper->calls, "postTrack"));
    EXPECT_TRUE(status.quality.pose_valid);
    EXPECT_EQ(status.pose.translation()(0), 9.0f);
}

TEST(SensorFusionCoreFinish, MapResetRequestIsClearedWithoutAMapper) {
    FakesCore fx({false, false, ""});
    ASSERT_TRUE(fx.initialised);
    Access::stateVectorInitialized(*fx.core) = true;
    Access::setVIOState(*fx.core, Core::VIOSTATE_TRACKING);
    Access::state(*fx.core).getNavStates().Tsb = V3(0.0f, 0.25f, 0.0f);
    // Set by hand, as this core has neither mapper nor relocaliser behind it. Unlike the case with
    // a mapper, the finish carries on, so the 0.25 m must arrive in the status.
    Access::results(*fx.core).shouldResetMap = true;
    const TrackingStatus status = fx.finish();
    EXPECT_FALSE(Access::results(*fx.core).shouldResetMap);
    EXPECT_NEAR(status.pose.translation()(1), 0.25f, 1e-6f);
}

TEST(SensorFusionCoreFinish, RelocatedPoseIsAppliedAndThenTested) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    const M3x3 R = SO3Pose(V3(0.0f, 0.0f, 0.3f)).matrix();
    Access::results(*fx.core).relocatedBodyPose = SE3Pose(SO3Pose(R), V3(1.0f, 2.0f, 3.0f));
    // Entering this state directly skips the relocaliser query, so the body pose placed in the
    // results above is all the finish has to start from.
    Access::setVIOState(*fx.core, Core::VIOSTATE_RELOCATED);
    fx.finish();
    EXPECT_EQ(Access::vioState(*fx.core), Core::VIOSTATE_TESTING_RELOCATED_POSE);
    // The test never sets this flag itself: the finish starts the filter from the relocated pose.
    // The same frame moves the state on by one step only, to testing the pose.
    EXPECT_TRUE(Access::stateVectorInitialized(*fx.core));
    const State::NavigationStates& nav = Access::state(*fx.core).getNavStates();
    expectNear(nav.Tsb, V3(1.0f, 2.0f, 3.0f));
    expectNear(nav.Rsb, R);
}

// Frames of the trackability test: the relocated pose is being tested and
// each frame tracks tracked[i] map points (the last entry repeats) out of
// `selected` chosen ones.
TEST(SensorFusionCoreFinish, TrackabilityTestWaitsAccumulatesAndDecides) {
    struct Case {
        const char* name;
        int selected;
        std::vector<int> tracked;
        // Counted from 1 and including any frames spent waiting; the decision must fall on exactly
        // this frame.
        int framesToDecide;
        Core::VIOState decided;
        bool keptMotion = false; // a restart at the kept motion, not a relocalisation
    };
    // Each frame adds tracked/selected, and the sixth frame after the wait decides on the sum of
    // the five before it. With 5 of 10 this is 5 x 0.5 = 2.5, which passes; with a 4 on the fifth
    // it is 4 x 0.5 + 0.4 = 2.4, which fails. Waiting frames come on top: 2 + 6 = 8 and 4 + 6 =
    // 10. With nothing selected the fraction counts as 0.
    const Case cases[] = {
        {"passes at exactly 2.5", 10, {5}, 6, Core::VIOSTATE_TRACKING},
        {"fails just below 2.5", 10, {5, 5, 5, 5, 4}, 6, Core::VIOSTATE_ACTIVATE_RELOCATOR},
        {"waits two frames for the slice", 10, {0, 0, 5}, 8, Core::VIOSTATE_TRACKING},
        {"waits four frames, then gives up on the fifth with nothing tracked", 10, {0}, 5,
         Core::VIOSTATE_ACTIVATE_RELOCATOR},
        {"a slice on the fifth frame is tested", 10, {0, 0, 0, 0, 5}, 10, Core::VIOSTATE_TRACKING},
        {"nothing selected scores nothing", 0, {5}, 6, Core::VIOSTATE_ACTIVATE_RELOCATOR},
        {"a kept-motion restart with no map feature in view stands", 0, {0}, 10, Core::VIOSTATE_TRACKING, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakesCore fx({});
        ASSERT_TRUE(fx.initialised);
        Access::setVIOState(*fx.core, Core::VIOSTATE_TESTING_RELOCATED_POSE);
        Access::stateVectorInitialized(*fx.core) = true;
        Access::recoveryStartTimeMs(*fx.core) = 1234.0;
        Access::testingKeptMotion(*fx.core) = c.keptMotion;
        for (int frame = 1; frame <= c.framesToDecide; ++frame) {
            // The index stops at the last entry, so {5} means five on every frame and {5, 5, 5, 5,
            // 4} gives 4 again on frame 6.
            const int n = c.tracked[std::min(size_t(frame - 1), c.tracked.size() - 1)];
            AR::Common::Vector<uint32_t>& ids = Access::relocInlierIds(*fx.core);
            // Ids are only ever appended here, so the expected sums rely on the finish emptying
            // the list each frame. If it did not, 5 would become 10 on the second frame and the
            // 2.4 case would pass.
            for (int k = 0; k < n; ++k) ids.push_back(uint32_t(100 + k));
            Access::numMapFeaturesSelectedForTracking(*fx.core) = c.selected;
            fx.finish();
            if (frame < c.framesToDecide) {
                // Checked on every earlier frame, so a decision that comes too soon fails here
                // instead of being hidden by a right final state.
                ASSERT_EQ(Access::vioState(*fx.core), Core::VIOSTATE_TESTING_RELOCATED_POSE) << "frame " << frame;
            }
        }
        EXPECT_EQ(Access::vioState(*fx.core), c.decided);
        const bool passed = c.decided == Core::VIOSTATE_TRACKING;
        EXPECT_EQ(Access::stateVectorInitialized(*fx.core), passed);
        // Passing ends the recovery and clears its start time. After a failed test the recovery is
        // still running, so the start time has to stay as it was.
        EXPECT_EQ(Access::recoveryStartTimeMs(*fx.core), passed ? 0.0 : 1234.0);
        EXPECT_EQ(Access::stats(*fx.core).numIsSuccessfullyRelocated, passed ? 1 : 0);
        // The score and both frame counters return to zero whichever way the test ends. Anything
        // left over would be added to the next relocated pose's test.
        EXPECT_EQ(Access::relocatedPoseTrackabilityScore(*fx.core), 0.0f);
        EXPECT_EQ(Access::framesTestedRelocatedPose(*fx.core), 0);
        EXPECT_EQ(Access::framesWaitedForReloSlice(*fx.core), 0);
        EXPECT_FALSE(Access::parameters(*fx.core).PoseQuality.instantRecovery);
    }
}

TEST(SensorFusionCoreFinish, TrackabilityScoreAddsTheTrackedFractionPerFrame) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    Access::setVIOState(*fx.core, Core::VIOSTATE_TESTING_RELOCATED_POSE);
    Access::stateVectorInitialized(*fx.core) = true;
    // One id out of three selected gives 1/3 after a single frame. Having something tracked also
    // means the frame counts as tested and not as waiting.
    Access::numMapFeaturesSelectedForTracking(*fx.core) = 3;
    Access::relocInlierIds(*fx.core).push_back(7u);
    fx.finish();
    EXPECT_FLOAT_EQ(Access::relocatedPoseTrackabilityScore(*fx.core), 1.0f / 3.0f);
    EXPECT_EQ(Access::framesTestedRelocatedPose(*fx.core), 1);
}

// The reset request that sent the core relocating is served by a relocated
// pose that passed its test: the next tracking frame does not relocate again.
TEST(SensorFusionCoreFinish, APassedRelocatedPoseKeepsTracking) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    // Five keyframes is the smallest map that sends a lost core to the relocaliser. The same count
    // makes a reset request that was left standing visible at the end, as it would send the core
    // there again.
    fx.relocator->numKeyframes = 5;
    makeLost(*fx.core);
    fx.finish();
    ASSERT_EQ(Access::vioState(*fx.core), Core::VIOSTATE_ACTIVATE_RELOCATOR);
    Access::setVIOState(*fx.core, Core::VIOSTATE_TESTING_RELOCATED_POSE);
    // Going to the relocaliser dropped the filter state, so the flag must be raised again before
    // the test frames. The query and the applying of its pose are skipped here.
    Access::stateVectorInitialized(*fx.core) = true;
    // All 10 selected points are tracked, so a frame scores 1.0 and five of them reach 5.0, well
    // above the 2.5 needed.
    auto frame = [&] {
        AR::Common::Vector<uint32_t>& ids = Access::relocInlierIds(*fx.core);
        for (uint32_t k = 0; k < 10; ++k) ids.push_back(100 + k);
        Access::numMapFeaturesSelectedForTracking(*fx.core) = 10;
        fx.finish();
    };
    // Five scored frames plus the one that decides.
    for (int i = 0; i < 6; ++i) frame();
    ASSERT_EQ(Access::vioState(*fx.core), Core::VIOSTATE_TRACKING);
    EXPECT_FALSE(Access::resetState(*fx.core).mResetRequested);
    for (int i = 0; i < 3; ++i) {
        frame();
        EXPECT_EQ(Access::vioState(*fx.core), Core::VIOSTATE_TRACKING) << "tracking frame " << i + 1;
    }
}

// All components are non-zero and differ from each other, so a wrong multiplication order or a
// missing inverse cannot cancel out. Tests call it again for the expected value instead of keeping
// a copy.
SE3Pose scriptedCameraPose() { return SE3Pose(SO3Pose(V3(0.1f, -0.2f, 0.3f)), V3(0.5f, -1.0f, 2.0f)); }

TEST(SensorFusionCoreFinish, RelocaliserAnswerNeedsMoreThan30InliersAndARatioAboveAQuarter) {
    struct Case {
        int inliers;
        float ratio;
        IVIORelocator::Result expected;
    };
    // Both limits are strict: 31 inliers pass but 30 fail even at a ratio of 0.9, and a ratio of
    // exactly 0.25, which a float holds without rounding, fails with 31.
    for (const Case& c : {Case{31, 0.26f, IVIORelocator::SUCCESS}, Case{30, 0.9f, IVIORelocator::FAILED},
                          Case{31, 0.25f, IVIORelocator::FAILED}}) {
        SCOPED_TRACE(std::to_string(c.inliers) + " inliers, ratio " + std::to_string(c.ratio));
        FakesCore fx({});
        ASSERT_TRUE(fx.initialised);
        fx.relocator->results = {IVIORelocator::SUCCESS};
        fx.relocator->inlierRatio = c.ratio;
        fx.relocator->pose = scriptedCameraPose();
        // Dated to the current frame so that the age limit on answers plays no part in these
        // cases.
        fx.relocator->timestamp = fx.t;
        for (int k = 0; k < c.inliers; ++k) {
            fx.relocator->inlierIds.push_back(uint32_t(k));
            fx.relocator->inlierPositions.push_back(V3(float(k), 0.0f, 1.0f));
        }
        EXPECT_EQ(Access::updateRelocator(*fx.core), c.expected);
        EXPECT_TRUE(hasCall(fx.relocator->calls, "relocate"));
        const Results& r = Access::results(*fx.core);
        // The count, ratio and ids are expected in the refused cases too: an answer that fails on
        // inliers or ratio still leaves its numbers behind, unlike one refused for its age.
        EXPECT_EQ(r.relocNumInliers, c.inliers);
        EXPECT_EQ(r.relocInlierRatio, c.ratio);
        EXPECT_EQ(Access::relocInlierIds(*fx.core).size(), uint32_t(c.inliers));
        if (c.expected != IVIORelocator::SUCCESS) continue;
        const SE3Pose T_sc = scriptedCameraPose();
        // Despite its name, this field holds the camera's pose as the relocaliser gave it;
        // relocatedCameraPose is the inverted one.
        expectNear(r.relocatedCameraPoseInverse.translation(), T_sc.translation());
        expectNear(r.relocatedCameraPoseInverse.rotation().matrix(), T_sc.rotation().matrix());
        // The camera-from-world pose undoes the camera's pose.
        const SE3Pose round = r.relocatedCameraPose * T_sc;
        expectNear(round.translation(), V3());
        expectNear(round.rotation().matrix(), M3x3(AR::Math::IdentityMatrix(3)));
        // The body pose: the camera's pose followed by the camera-to-body transform.
        const SE3Pose T_cb = r.cameraToBodyPose;
        // Written out as R_sc * t_cb + t_sc, with the matching rotation product below, so the
        // expected values do not depend on the pose class's own multiplication.
        expectNear(r.relocatedBodyPose.translation(),
                   V3(T_sc.rotation().matrix() * T_cb.translation() + T_sc.translation()));
        expectNear(r.relocatedBodyPose.rotation().matrix(),
                   M3x3(T_sc.rotation().matrix() * T_cb.rotation().matrix()));
    }
}

// The answer names the frame that started the request. The filter starts at
// its pose with no velocity and carries it through the IMU samples since, so
// an answer for a frame more than 0.1 s before the current one is not taken,
// and the next request is answered on the frame's thread.
TEST(SensorFusionCoreFinish, RelocaliserAnswerForAFrameMoreThanATenthOfASecondOldIsNotTaken) {
    struct Case {
        int64_t ageNs;
        IVIORelocator::Result expected;
    };
    // The limit is inclusive: an age of exactly 100000000 ns is accepted and a single nanosecond
    // more is refused.
    for (const Case& c : {Case{0, IVIORelocator::SUCCESS}, Case{100000000, IVIORelocator::SUCCESS},
                          Case{100000001, IVIORelocator::FAILED}, Case{300000000, IVIORelocator::FAILED}}) {
        SCOPED_TRACE("answer " + std::to_string(c.ageNs) + " ns old");
        FakesCore fx({});
        ASSERT_TRUE(fx.initialised);
        // Changed after the initialisation because the fixture always writes
        // asynchronousMode="false" into its configuration.
        Access::parameters(*fx.core).Relocator.asynchronousMode = true;
        fx.relocator->results = {IVIORelocator::SUCCESS};
        fx.relocator->inlierRatio = 0.5f;
        fx.relocator->pose = scriptedCameraPose();
        fx.relocator->timestamp = fx.t - c.ageNs;
        // 40 inliers at a ratio of 0.5 clear both other limits, which leaves the age as the only
        // possible ground for a refusal.
        for (int k = 0; k < 40; ++k) {
            fx.relocator->inlierIds.push_back(uint32_t(k));
            fx.relocator->inlierPositions.push_back(V3(float(k), 0.0f, 1.0f));
        }
        LogCapture log(AR::Common::Logger::INFO);
        EXPECT_EQ(Access::updateRelocator(*fx.core), c.expected);
        const bool refused = c.expected != IVIORelocator::SUCCESS;
        EXPECT_EQ(log.count("too old to carry to this frame: relocalising again"), refused ? 1u : 0u);
        const Results& r = Access::results(*fx.core);
        EXPECT_EQ(r.relocNumInliers, refused ? 0 : 40);
        // A refused answer leaves no inliers for the mapper's slice either.
        EXPECT_EQ(Access::relocInlierIds(*fx.core).size(), refused ? 0u : 40u);
        if (refused) expectNear(r.relocatedCameraPoseInverse.translation(), V3(), 0.0f);
        else expectNear(r.relocatedCameraPoseInverse.translation(), scriptedCameraPose().translation());
        // After a refusal the next request runs on the frame's thread, whose
        // answer is for its own frame; then the relocaliser's thread again.
        EXPECT_EQ(fx.relocator->calls.back(), "relocateAsync");
        // From here on the answer belongs to the current frame, so the next two requests must
        // succeed and differ only in the way they are made.
        fx.relocator->timestamp = fx.t;
        EXPECT_EQ(Access::updateRelocator(*fx.core), IVIORelocator::SUCCESS);
        EXPECT_EQ(fx.relocator->calls.back(), refused ? "relocate" : "relocateAsync");
        // The fallback to the frame's thread lasts for one request; this second one has to be
        // asynchronous again in all four cases.
        EXPECT_EQ(Access::updateRelocator(*fx.core), IVIORelocator::SUCCESS);
        EXPECT_EQ(fx.relocator->calls.back(), "relocateAsync");
    }
}

TEST(SensorFusionCoreFinish, FailedRelocaliserQueryZeroesTheRelocatedCameraPose) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    // Old values are put in first, because results that were empty from the start could not show
    // that a failed query clears them.
    Access::results(*fx.core).relocatedCameraPoseInverse = scriptedCameraPose();
    Access::results(*fx.core).relocNumInliers = 50;
    fx.relocator->results = {IVIORelocator::FAILED_OTHER};
    // The relocaliser's own failure code must come back unchanged and not be folded into the
    // general FAILED.
    EXPECT_EQ(Access::updateRelocator(*fx.core), IVIORelocator::FAILED_OTHER);
    const Results& r = Access::results(*fx.core);
    EXPECT_EQ(r.relocNumInliers, 0);
    expectNear(r.relocatedCameraPoseInverse.translation(), V3(), 0.0f);
    // The rotation is cleared to the zero matrix, not to identity, so after a failure this pose is
    // no usable transform. The tolerance of 0 demands exact zeros.
    expectNear(r.relocatedCameraPoseInverse.rotation().matrix(), M3x3(), 0.0f);
}

TEST(SensorFusionCoreFinish, RelocaliserQueryWithoutARelocaliserFailsWithAnError) {
    FakesCore fx({true, false, ""});
    ASSERT_TRUE(fx.initialised);
    // The fixture fills this pointer only when the core asks the factory for a relocaliser. With
    // the relocaliser disabled it stays null and must not be dereferenced.
    ASSERT_EQ(fx.relocator, nullptr);
    LogCapture log;
    EXPECT_EQ(Access::updateRelocator(*fx.core), IVIORelocator::FAILED);
    EXPECT_TRUE(log.contains("SensorFusionCore::updateRelocator called without relocator enabled."));
}

TEST(SensorFusionCoreFinish, MapResetFromRelocalisationResetsFilterAndRelocaliser) {
    FakesCore fx({});
    ASSERT_TRUE(fx.initialised);
    // Start values that differ from the expected ones, so that the checks below prove the reset
    // wrote them. The reset is called directly, without a frame around it.
    Access::recoveryStartTimeMs(*fx.core) = 500.0;
    Access::stateVectorInitialized(*fx.core) = true;
    Access::resetFromRelocalization(*fx.core);
    EXPECT_EQ(Access::recoveryStartTimeMs(*fx.core), 0.0);
    EXPECT_EQ(Access::stats(*fx.core).numTriggeredMapReset, 1);
    EXPECT_EQ(Access::resetState(*fx.core).mOtherResetCount, 1);
    EXPECT_FALSE(Access::stateVectorInitialized(*fx.core));
    // The relocaliser has to be told as well; otherwise it could go on answering from the map that
    // is being thrown away.
    EXPECT_TRUE(hasCall(fx.relocator->calls, "reset"));
}

} // namespace
} // namespace Testing
} // namespace VIO
