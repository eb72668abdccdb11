/*
 * Checks the bookkeeping of a single in-state feature: its default values, the age since its last
 * measurement, and what it takes over when created from an out-of-state feature. Tracking goes
 * through prepareTrackingNewFrame and then applyNewMeasurement for each frame, and the age test
 * follows that order.
 */
#include "VIO/InStateFeature.h"

#include "FeatureFrames.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

namespace VIO {
namespace {

using AR::Common::Testing::LogCapture;
using Testing::Frame;
using Testing::meas;
using Testing::Spawned;

TEST(InStateFeature, ConstructionAndClearGiveTheUnsetValues) {
    InStateFeature f;
    // Shared by both checks, so a new object and a cleared one are held to the same values.
    const auto expectUnset = [](const InStateFeature& g) {
        EXPECT_EQ(g.mAnchorPoseIdx, -1);
        EXPECT_EQ(g.mTimeSinceMeasured, -1.0);
        EXPECT_EQ(g.mRobustWeight, 0.0f);
        EXPECT_FALSE(g.mIsInverseDepth);
        EXPECT_EQ(g.mMaxAge, 0.5f);
        EXPECT_EQ(g.mNumConsecutiveClipped, 0);
        EXPECT_FALSE(g.mIsMapDuplicate);
    };
    expectUnset(f);
    f.mAnchorPoseIdx = 3;
    f.mTimeSinceMeasured = 2;
    f.mNumConsecutiveClipped = 4;
    f.mIsInverseDepth = f.mIsMapDuplicate = true;
    f.clear();
    expectUnset(f);
}

// A failed frame adds its time step to the age, a clipped one leaves the age alone and raises the
// clip counter, and a successful one sets both to zero.
TEST(InStateFeature, AgeIsSummedPerCameraCallAndFrozenByClipping) {
    Frame frame;
    InStateFeature f;
    ASSERT_TRUE(f.init(meas(80, 60, 100, 0), frame.pyramids, SE3Pose(), SE3Pose(), -1, 4, true, 9, 0.5f, nullptr));
    EXPECT_EQ(f.mTimeSinceMeasured, 0.0);
    EXPECT_EQ(f.mRobustWeight, 0.0f);
    struct Step {
        bool status, clipped;
        float dt;
        double age;
        int clippedCount;
    };
    // Expected ages are written as double(0.033f) because the float step is widened before it is
    // summed; the double literal 0.033 is a slightly different number.
    const Step steps[] = {
        {false, false, 0.033f, double(0.033f), 0},
        {false, false, 0.033f, double(0.033f) * 2, 0},
        {false, true, 0.033f, double(0.033f) * 2, 1},
        {false, true, 0.033f, double(0.033f) * 2, 2},
        {false, true, 0.033f, double(0.033f) * 2, 3},
        {true, false, 0.033f, 0.0, 0},
    };
    int64_t t = 100;
    for (const Step& s : steps) {
        t += 33;
        f.prepareTrackingNewFrame(FrameId(t, 0), V2(80, 60), true);
        f.applyNewMeasurement(s.status ? meas(80, 60, t, 0) : PointWithCov(FrameId(t, 0)), s.status, s.clipped, s.dt,
                              nullptr);
        EXPECT_DOUBLE_EQ(f.mTimeSinceMeasured, s.age) << t;
        EXPECT_EQ(f.mNumConsecutiveClipped, s.clippedCount) << t;
    }
    LogCapture log;
    f.prepareTrackingNewFrame(FrameId(t + 33, 0), V2(80, 60), true);
    // A negative step without a measurement logs the failed condition but is still added: the age
    // goes from 0 to -0.01.
    f.applyNewMeasurement(PointWithCov(FrameId(t + 33, 0)), false, false, -0.01f, nullptr);
    EXPECT_TRUE(log.contains("status || deltaFrameTime>=0"));
    EXPECT_DOUBLE_EQ(f.mTimeSinceMeasured, double(-0.01f));
}

TEST(InStateFeature, PromotionKeepsIdentityAndRefusesAnUntrackedFeature) {
    Spawned s;
    s.track(200, false, true);
    InStateFeature f;
    Frame later;
    // Gives the pyramids the same time, 200, as the track made above.
    for (auto& p : later.pyramids.mImgPyrVector) p->level(0).setDataTimestamp(200);
    ASSERT_TRUE(f.init(s.f, later.pyramids, SE3Pose(), SE3Pose(), 2, false, 0.7f, nullptr));
    EXPECT_EQ(f.getId(), 11);
    EXPECT_EQ(f.getFASTHarrisScore(), 7u);
    EXPECT_EQ(f.mAnchorPoseIdx, 2);
    EXPECT_EQ(f.mMaxAge, 0.7f);
    EXPECT_EQ(f.getSourceCameraIndex(), 1);

    // A default feature is tracked in no camera, so init returns false and logs the condition.
    OutStateFeature lost;
    LogCapture log;
    InStateFeature g;
    EXPECT_FALSE(g.init(lost, later.pyramids, SE3Pose(), SE3Pose(), 0, false, 0.5f, nullptr));
    EXPECT_TRUE(log.contains("osFeat.numCamerasTracked() > 0"));
}

} // namespace
} // namespace VIO
