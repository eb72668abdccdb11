/*
 * Drives the background descriptor job through its three steps on a rendered stereo scene. The
 * tests call setup to queue keyframes, runAsync to compute and finish to write the results into
 * the keyframes, mostly on one thread so that the state between steps can be checked. They cover
 * which keyframes are queued, that a camera is attempted once, and that the job survives changes
 * to its keyframes while it runs.
 */
#include "New6DOF/BackgroundDescriptorExtractor.h"

#include "SceneFixture.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;

// Holds one rendered image per camera, which addKeyframe stamps anew for each keyframe. The
// keyframes therefore show the same view and differ in time and in their number of keypoints.
struct Background : ::testing::Test {
    PlaneScene s;
    New6DOFParams params;
    MapComponent component{1, IMUParams<SFType>(), params};
    AR::CV::Image8 left, right;
    void SetUp() override {
        ASSERT_TRUE(s.build(2.0, 0.03));
        params.Descriptor.useNewRelocatorDescriptor = false;
        params.NCC.enabled = true; // the task makes vectors all the same
        left = s.render(PoseD(), 0, 0);
        right = s.render(PoseD(), 1, 0);
    }
    // A keyframe with images and raw keypoints per camera (a grid of n).
    KeyframePtr addKeyframe(TimeStamp t, int nLeft, int nRight) {
        auto kf = std::make_shared<Keyframe>(t);
        left.setDataTimestamp(t);
        right.setDataTimestamp(t);
        VIO::CamImageMap images;
        images.addImage(&left);
        images.addImage(&right);
        kf->imageData = ImageData::make(s.cameras, params, images);
        const int counts[2] = {nLeft, nRight};
        for (int c = 0; c < 2; ++c) {
            AllKeypoints& kp = kf->keypoints[s.cameras[uint32_t(c)].getCamId()];
            // The grid has 14 points per row: point 15 lies in column 1 of row 1, at (97, 101).
            // With 60 points there are five rows, reaching down to y = 224.
            for (int i = 0; i < counts[c]; ++i) kp.rawPoints.push_back(V2(60.0f + 37.0f * (i % 14), 60.0f + 41.0f * (i / 14)));
        }
        component.keyframes[t] = kf;
        return kf;
    }
    // Null means that the camera has no entry at all, which differs from an entry with an empty
    // descriptor list: the latter is left by an attempt that found nothing.
    const ExtractedFeatOneFrame* described(const KeyframePtr& kf, int c) const {
        auto it = kf->extractedFeat.featuresAllFrames.find(s.cameras[uint32_t(c)].getCamId());
        return it == kf->extractedFeat.featuresAllFrames.end() ? nullptr : &it->second;
    }
};

TEST_F(Background, QueuesOnlyInactiveKeyframesWithEnoughUndescribedKeypoints) {
    BackgroundDescriptorExtractor task(params, nullptr, s.cameras);
    EXPECT_FALSE(task.setup(component)); // no keyframes
    const KeyframePtr mixed = addKeyframe(1, 10, 60); // left below 20, right above
    const KeyframePtr poor = addKeyframe(2, 5, 19);
    const KeyframePtr active = addKeyframe(3, 60, 60);
    // Keeps the newest keyframe, at time 3, out of the queue although both its cameras have enough
    // keypoints.
    component.activeWindowSize = 1;
    ASSERT_TRUE(task.setup(component));
    // Only the keyframe at time 1 is left: one camera with enough points is sufficient, while 5
    // and 19 both fall short.
    EXPECT_EQ(task.pending.size(), 1u);
    EXPECT_EQ(task.estimateNumFrames(), 0);
    LogCapture log(Logger::DEBUG);
    task.runAsync();
    // The 10 is the left camera's grid: the right camera got the keyframe queued, and the left one
    // has too few points of its own.
    EXPECT_TRUE(log.contains("Filtered keypoints is empty. Should be very rare. 10 unfiltered"));
    EXPECT_TRUE(task.pending.empty());
    EXPECT_EQ(described(mixed, 1), nullptr); // nothing written before finish
    task.finish();
    ASSERT_NE(described(mixed, 1), nullptr);
    const auto& descs = described(mixed, 1)->descriptors;
    EXPECT_GT(descs.size(), 30u);
    for (const DescriptorPtr& d : descs) {
        EXPECT_EQ(d->type(), 0); // vectors, although NCC mode is on
        EXPECT_TRUE(d->getLocation().isInit());
        EXPECT_FALSE(d->getLocation().cam == VIO::UNINIT_2D_POINT);
        EXPECT_EQ(d->getKeyframe(), mixed);
    }
    EXPECT_TRUE(described(mixed, 0) == nullptr || described(mixed, 0)->descriptors.empty());
    EXPECT_EQ(described(poor, 1), nullptr);
    EXPECT_EQ(described(active, 0), nullptr);
    // Described once: not queued again.
    EXPECT_FALSE(task.setup(component));
}

TEST_F(Background, FramesPerTenKeyframesAndCamerasAttemptedOnce) {
    for (int t = 1; t <= 9; ++t) addKeyframe(t, 30, 0);
    BackgroundDescriptorExtractor nine(params, nullptr, s.cameras);
    ASSERT_TRUE(nine.setup(component));
    // The estimate is whole tens of queued keyframes: 9 gives 0 and 10 gives 1.
    EXPECT_EQ(nine.estimateNumFrames(), 0);
    addKeyframe(10, 30, 0);
    BackgroundDescriptorExtractor ten(params, nullptr, s.cameras);
    ASSERT_TRUE(ten.setup(component));
    EXPECT_EQ(ten.estimateNumFrames(), 1);
    // A flat camera yields nothing; it is still not queued again.
    const KeyframePtr flat = addKeyframe(20, 0, 0);
    // The pixels are overwritten inside the keyframe's own pyramid, so the shared left image is
    // not the one being edited here. Rows are stepped by the buffer width, which may exceed the
    // image width.
    auto& image = const_cast<AR::CV::Image8&>(flat->imageData->getImgPyramid(s.cameras[0].getCamId()).level(0));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.pixels()[y * image.bufferSize()(0) + x] = 90;
    // Thirty points are enough to be queued, so the empty result comes from the uniform image and
    // not from the count.
    for (int i = 0; i < 30; ++i) flat->keypoints[s.cameras[0].getCamId()].rawPoints.push_back(V2(100.0f + i, 100));
    BackgroundDescriptorExtractor second(params, nullptr, s.cameras);
    // The two earlier tasks were set up but not run, so their keyframes are still undescribed and
    // can be queued again.
    ASSERT_TRUE(second.setup(component));
    second.runAsync();
    second.finish();
    // The entry must exist even though it is empty, as it is what marks the camera as attempted.
    EXPECT_TRUE(described(flat, 0)->descriptors.empty());
    EXPECT_FALSE(second.setup(component));
}

// Kept keyframes are compressed to the cameras their features need, or give
// up their images: only the cameras still held are described, once, and a
// keyframe without usable images is never queued (nor reported).
TEST_F(Background, KeyframesWithoutTheirImagesAreNotQueued) {
    const KeyframePtr oneCamera = addKeyframe(1, 60, 60);
    const KeyframePtr noImages = addKeyframe(2, 60, 60);
    CamIdList keepRight;
    keepRight.push_back(s.cameras[1].getCamId());
    oneCamera->imageData->compress(keepRight, 1);
    // The keypoints stay in place, so the missing images alone must keep this keyframe out.
    noImages->imageData.reset();
    LogCapture log(Logger::ERROR);
    BackgroundDescriptorExtractor task(params, nullptr, s.cameras);
    ASSERT_TRUE(task.setup(component));
    ASSERT_EQ(task.pending.size(), 1u);
    EXPECT_EQ(task.pending[0].lock(), oneCamera);
    task.runAsync();
    task.finish();
    EXPECT_GT(described(oneCamera, 1)->descriptors.size(), 30u);
    EXPECT_EQ(described(oneCamera, 0), nullptr);
    EXPECT_EQ(described(noImages, 0), nullptr);
    // Repeated because setup is called again and again in use: the undescribed left camera must
    // not bring the keyframe back.
    for (int round = 0; round < 3; ++round)
        EXPECT_FALSE(task.setup(component)) << round;
    EXPECT_EQ(log.count("AR_ASSERT"), 0u);
}

TEST_F(Background, AnExtractorThatCannotDescribeQueuesNothing) {
    // Set before the task is built. The keyframe has 60 points per camera and would qualify
    // otherwise.
    params.Descriptor.useNewRelocatorDescriptor = true;
    LogCapture log(Logger::ERROR);
    BackgroundDescriptorExtractor task(params, nullptr, s.cameras);
    addKeyframe(1, 60, 60);
    EXPECT_FALSE(task.setup(component));
}

// The tracking thread removes a keyframe, empties another's images and
// writes keyframe fields while the mapper thread works on its copies.
TEST_F(Background, KeyframesChangingDuringTheJob) {
    BackgroundDescriptorExtractor task(params, nullptr, s.cameras);
    const KeyframePtr a = addKeyframe(1, 60, 60), b = addKeyframe(2, 60, 60);
    KeyframePtr c = addKeyframe(3, 60, 60);
    // Setup has to finish before the thread starts: whatever the job needs from the keyframes must
    // be taken here, since they are changed below without a lock.
    ASSERT_TRUE(task.setup(component));
    std::thread mapper([&] { task.runAsync(); });
    component.keyframes.erase(3);
    // With the map entry erased as well, the test holds no reference to this keyframe any more, so
    // the job may find it gone.
    c.reset();
    CamIdList none;
    b->imageData->compress(none, 1);
    b->imageData.reset();
    a->pose_s = OptimizablePose(AR::Math::SO3<float>(), V3(1, 2, 3));
    a->keypoints[s.cameras[0].getCamId()].rawPoints.clear();
    // Joining first keeps finish, which writes to the keyframes, from overlapping with runAsync.
    mapper.join();
    task.finish();
    // The keypoints of one and the images of the other were removed above, so full results show
    // that the job worked from what setup took.
    EXPECT_GT(described(a, 0)->descriptors.size(), 30u);
    EXPECT_GT(described(b, 1)->descriptors.size(), 30u);
}

} // namespace
