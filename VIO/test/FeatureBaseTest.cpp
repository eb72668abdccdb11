/*
 * Exercises a feature through its whole life: creation from a detection or a stored observation,
 * tracking over frames, depth and 3D location, copying, clearing and text output. Frame turns two
 * synthetic images into pyramids, meas supplies a detection, and init cuts the patches and starts
 * the tracks. After that, prepareTrackingNewFrame has to come before the measurement of the same
 * camera and frame, since the two frame ids are compared. A failed AR_ASSERT here is logged and
 * execution goes on, so tests open a LogCapture before the call and look for the text of the
 * condition.
 */
#include "Common/VIO/FeatureBase.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using AR::CV::CamImageId;
using AR::CV::Image8;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2I;
using VIO::DepthEst;
using VIO::FeatureBase;
using VIO::FrameId;
using VIO::PointWithCov;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;

// Forwards to applyNewMeasurementInternal and drops the float and the pose, so the tests see the
// bookkeeping of the base class with nothing added.
struct TestFeature : FeatureBase {
    void applyNewMeasurement(const PointWithCov& m, bool status, bool clipped, float, const SE3Pose*) override {
        applyNewMeasurementInternal(m, status, clipped);
    }
};

// Every pixel depends on its position and the seed, so a patch cut one pixel off, or from the
// other camera's image, gives differing values. The cast keeps the low 8 bits. Rows are addressed
// by bufferSize()(0), because the stored row length may be larger than w.
std::unique_ptr<Image8> texture(const char* cam, int64_t t, int w, int h, int seed) {
    auto im = std::make_unique<Image8>(Vec2I(w, h), static_cast<unsigned char>(0));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = static_cast<unsigned char>((x * 3 + y * 5 + seed) ^ (x * y >> 3));
    im->setCamId(CamImageId(cam));
    im->setDataTimestamp(t);
    return im;
}

// Pyramids of a 640 x 480 stereo frame at time t with the given level count.
struct Frame {
    // The images are declared before the pyramids, so they are built first and destroyed last.
    // setImages is handed raw pointers to them, and ownership stays here.
    std::unique_ptr<Image8> left, right;
    VIO::ImgPyramids pyramids;
    Frame(int64_t t, int levels) : left(texture("left", t, 640, 480, 1)), right(texture("right", t, 640, 480, 2)) {
        VIO::ImgPtrVector v;
        v.mImages.push_back(left.get());
        v.mImages.push_back(right.get());
        VIO::TaskPerCameraVector tasks;
        tasks.push_back({0, levels, true, true, true});
        tasks.push_back({1, levels, true, true, true});
        pyramids.setImages(v, tasks, false);
    }
};

// The camera coordinates follow from a focal length of 400 and a centre at (320, 240): pixel (300,
// 200) gives (-0.05, -0.1). With pix set, the measurement counts as initialised, in contrast to a
// PointWithCov built from a frame id alone.
PointWithCov meas(float x, float y, int64_t t, int cam) {
    PointWithCov m{FrameId(t, cam)};
    m.pix = V2(x, y);
    m.cam = V2((x - 320) / 400, (y - 240) / 400);
    m.cov(0, 0) = m.cov(1, 1) = 1e-6f;
    return m;
}

// Patch pixel (c, r) of level l against the level's pixel read directly; 128 outside.
void expectDirectCrop(const VIO::Patch18x18& p, const Image8& level, int x, int y) {
    for (int r = 0; r < 18; ++r)
        for (int c = 0; c < 18; ++c) {
            const int ix = x - 9 + c, iy = y - 9 + r;
            const bool in = ix >= 0 && iy >= 0 && ix < level.width() && iy < level.height();
            ASSERT_EQ(p.at(c, r), in ? level.pixels()[iy * level.bufferSize()(0) + ix] : 128)
                << "at " << x << "," << y << " pixel " << c << "," << r;
        }
}

TEST(FeatureBase, PatchesMatchADirectCrop) {
    // The expected counts fit a margin of 4 pixels at each level and a cap of 3 patches. (630,
    // 240) passes at 640 wide (630 < 636) and at 320 wide (315 < 316), but fails at 160 wide
    // (157.5 >= 156), which leaves 2. (8, 8) becomes (4, 4) and then (2, 2), also 2. With 8
    // levels, (100.5, 200.7) still yields 3.
    const struct {
        float x, y;
        int levels;
        int patches;
    } cases[] = {
        {4.0f, 4.0f, 4, 1},    {3.9f, 100.0f, 4, 0},  {100.5f, 200.7f, 4, 3}, {630.0f, 240.0f, 4, 2},
        {635.9f, 240.0f, 4, 1}, {636.0f, 240.0f, 4, 0}, {320.0f, 475.9f, 4, 1}, {100.5f, 200.7f, 2, 2},
        {100.5f, 200.7f, 8, 3}, {8.0f, 8.0f, 4, 2},
    };
    for (const auto& c : cases) {
        Frame frame(1000, c.levels);
        TestFeature f;
        const bool ok = f.init(meas(c.x, c.y, 1000, 0), V3(0, 0, 0), 5, 77, frame.pyramids, SE3Pose(), SE3Pose(), nullptr);
        EXPECT_EQ(ok, c.patches > 0) << c.x << "," << c.y;
        EXPECT_EQ(f.getNumObservations(), c.patches > 0 ? 1 : 0);
        // Without patches there is no observation to read, so the checks below would have nothing
        // to work on.
        if (!ok)
            continue;
        const VIO::Observation& o = f.getObservation();
        // This has to be fatal: the loop below indexes the patches up to the expected count.
        ASSERT_EQ(o.getScalelevel(), c.patches) << c.x << "," << c.y << " levels " << c.levels;
        EXPECT_EQ(o.pix, V2(c.x, c.y));
        EXPECT_EQ(o.frameId, FrameId(1000, 0));
        // The position is divided by the scale first and then truncated, not rounded: y = 200.7
        // becomes 200, 100 (from 100.35) and 50 (from 50.175).
        for (int l = 0; l < c.patches; ++l)
            expectDirectCrop(o.patches[l], frame.pyramids.mImgPyrVector[0]->level(l), int(c.x / float(1 << l)),
                             int(c.y / float(1 << l)));
    }
    // (4, 4): the window -5..12 leaves 5 rows and columns of fill.
    Frame frame(1000, 4);
    TestFeature f;
    ASSERT_TRUE(f.init(meas(4, 4, 1000, 0), V3(0, 0, 0), 1, 1, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    // Patch column 4 is image column 4 - 9 + 4 = -1, the last one outside, and the same holds for
    // row 4. Patch pixel (5, 5) is then image pixel (0, 0), the first real one.
    EXPECT_EQ(f.getObservation().patches[0].at(4, 10), 128);
    EXPECT_EQ(f.getObservation().patches[0].at(10, 4), 128);
    EXPECT_EQ(f.getObservation().patches[0].at(5, 5), frame.left->pixels()[0]);
}

TEST(FeatureBase, InitFromADetection) {
    Frame frame(2000, 4);
    TestFeature f;
    LogCapture log;
    ASSERT_TRUE(f.init(meas(300, 200, 2000, 1), V3(1, 2, 3), 42, 900, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_EQ(f.getId(), 42);
    EXPECT_EQ(f.getFASTHarrisScore(), 900u);
    EXPECT_EQ(f.getSourceCameraIndex(), 1);
    EXPECT_EQ(f.getNumFramesMeasured(), 1);
    // Init counts as one measured frame but leaves the last measured time stamp at -1; it takes a
    // later measurement to set it.
    EXPECT_EQ(f.getLastMeasuredTimestamp(), -1);
    // Both cameras get a track although camera 1 alone made the detection. The size check is fatal
    // because both entries are indexed next.
    ASSERT_EQ(f.mCurrentTrack.size(), 2u);
    EXPECT_TRUE(f.mCurrentTrack[1].mTrackStatus);
    EXPECT_FALSE(f.mCurrentTrack[0].mTrackStatus);
    EXPECT_EQ(f.getObservation().frameId, FrameId(2000, 1));
    EXPECT_TRUE(f.has3Dlocation());
    EXPECT_EQ(f.get3Dlocation(), V3(1, 2, 3));
}

TEST(FeatureBase, InitWithExtraPoseStoresTheSourceCameraPose) {
    Frame frame(2000, 4);
    const SE3Pose second(AR::Math::SO3<float>(AR::Math::Matrix<float, 3, 3>(0, -1, 0, 1, 0, 0, 0, 0, 1)), V3(1, 0, 0));
    const SE3Pose extra(AR::Math::SO3<float>(), V3(0.1f, 0, 0));
    TestFeature f;
    // The order of the product matters. The reverse, extra * second, would have the translation
    // (1.1, 0, 0) and fail both checks on it.
    ASSERT_TRUE(f.init(meas(300, 200, 2000, 0), V3(0, 0, 0), 1, 1, frame.pyramids, SE3Pose(), second, &extra));
    // second * extra by hand: R = Rz(90), t = R * (0.1, 0, 0) + (1, 0, 0) = (1, 0.1, 0).
    const SE3Pose& p = f.getObservation().second;
    EXPECT_NEAR(p.translation()(0), 1.0f, 1e-6f);
    EXPECT_NEAR(p.translation()(1), 0.1f, 1e-6f);
    // The pair holds a pose and its inverse. Here the inverse translation is (-0.1, 1, 0), which
    // cancels the rotated (1, 0.1, 0).
    const SE3Pose& q = f.getObservation().first;
    const V3 back = q.rotation() * p.translation() + q.translation();  // Q maps P's origin to 0
    EXPECT_NEAR(AR::Math::norm(back), 0.0f, 1e-6f);
}

// This overload takes no pyramids: the patches come from the observation passed in and are not cut
// again. Patch 1 carries a marker value to show that it arrives unchanged.
TEST(FeatureBase, InitFromAStoredObservation) {
    VIO::Observation obs;
    obs.pix = V2(11, 12);
    obs.patches.resize(2);
    obs.patches[1].data[5] = 9;
    obs.frameId = FrameId(3, 0);
    TestFeature f;
    EXPECT_TRUE(f.init(meas(50, 60, 10, 0), V3(1, 1, 1), 3, 4, 2, obs));
    EXPECT_EQ(f.getNumObservations(), 1);
    EXPECT_EQ(f.getObservation().patches[1].data[5], 9);
    EXPECT_EQ(f.mCurrentTrack.size(), 2u);
    LogCapture log;
    // A second init on the same feature reports that one observation is kept per feature, yet
    // succeeds and leaves the count at 1. The capture starts after the first init, so the messages
    // belong to this call.
    EXPECT_TRUE(f.init(meas(50, 60, 10, 0), V3(1, 1, 1), 3, 4, 2, obs));
    EXPECT_TRUE(log.contains("To use multiple observations per feature change ObservationVector"));
    EXPECT_TRUE(log.contains("AR_ASSERT 0"));
    EXPECT_EQ(f.getNumObservations(), 1);
}

TEST(FeatureBase, AddObservationReplaces) {
    Frame first(1000, 3), later(2000, 3);
    TestFeature f;
    ASSERT_TRUE(f.init(meas(100, 100, 1000, 0), V3(0, 0, 0), 1, 1, first.pyramids, SE3Pose(), SE3Pose(), nullptr));
    // addObservation receives no position or frame id. It takes both from the current measurement,
    // so the track has to be prepared and measured first.
    f.prepareTrackingNewFrame(FrameId(2000, 0), V2(110, 100), true);
    f.applyNewMeasurementInternal(meas(110, 100, 2000, 0), true, false);
    {
        LogCapture log;
        EXPECT_TRUE(f.addObservation(*later.pyramids.mImgPyrVector[0], SE3Pose(), SE3Pose(), true));
        EXPECT_FALSE(log.contains("To use multiple observations"));
    }
    EXPECT_EQ(f.getObservation().frameId, FrameId(2000, 0));
    EXPECT_EQ(f.getObservation().pix, V2(110, 100));
    // Near the border: refused, the observation stays.
    f.prepareTrackingNewFrame(FrameId(2001, 0), V2(2, 100), true);
    // x = 2 lies inside the 4 pixel margin of level 0, so not even one patch fits. The measurement
    // itself is accepted, but the earlier observation must survive the refusal.
    f.applyNewMeasurementInternal(meas(2, 100, 2001, 0), true, false);
    EXPECT_FALSE(f.addObservation(*later.pyramids.mImgPyrVector[0], SE3Pose(), SE3Pose(), true));
    EXPECT_EQ(f.getObservation().pix, V2(110, 100));
}

TEST(FeatureBase, BadLocationsCutNoPatch) {
    Frame frame(1000, 3);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN fails every ordered comparison, and the huge values do not fit an int, for which the
    // conversion is undefined in C++. The range therefore has to be checked on the floats before
    // any cast.
    for (V2 pix : {V2(nan, 100), V2(1e12f, 100), V2(-1e12f, 5), V2(100, 1e14f)}) {
        TestFeature f;
        // Starts from a valid measurement and replaces the pixel position alone, so the refusal
        // can have no other cause.
        PointWithCov m = meas(100, 100, 1000, 0);
        m.pix = pix;
        LogCapture log;
        EXPECT_FALSE(f.init(m, V3(0, 0, 0), 1, 1, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
        EXPECT_EQ(f.getNumObservations(), 0);
    }
    // A camera without pyramid: reported, no observation.
    TestFeature f;
    LogCapture log;
    EXPECT_FALSE(f.init(meas(100, 100, 1000, 4), V3(0, 0, 0), 1, 1, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    EXPECT_TRUE(log.contains("isAvailable(cameraIdx)"));
}

TEST(FeatureBase, TrackLifecycle) {
    Frame frame(1000, 3);
    TestFeature f;
    ASSERT_TRUE(f.init(meas(100, 100, 1000, 0), V3(0, 0, 0), 8, 1, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    // The location (0, 0, 0) stands for "not set", which is why passing it to init leaves the
    // feature without one.
    EXPECT_FALSE(f.has3Dlocation());  // in-state features start without a location
    LogCapture log;
    struct Step {
        int64_t t;
        bool left, right;  // measured in each camera this frame
        int framesAfter;
    } steps[] = {{2000, true, true, 2}, {3000, false, false, 2}, {4000, false, true, 3}, {5000, true, false, 4}};
    for (const Step& s : steps) {
        // All cameras are prepared before any is measured. Preparing clears the track status and
        // puts the camera in view, as the two checks after the loop show.
        for (int cam = 0; cam < 2; ++cam)
            f.prepareTrackingNewFrame(FrameId(s.t, cam), V2(100, 100), true);
        EXPECT_FALSE(f.mCurrentTrack[0].mTrackStatus);
        EXPECT_EQ(f.mCurrentTrack.numCamerasInView(), 2);
        for (int cam = 0; cam < 2; ++cam) {
            const bool ok = cam == 0 ? s.left : s.right;
            // A failed track must come with an uninitialised measurement, because the status has
            // to agree with isInit().
            PointWithCov m = ok ? meas(100, 100, s.t, cam) : PointWithCov(FrameId(s.t, cam));
            f.applyNewMeasurement(m, ok, cam == 1, 0.0f, nullptr);
        }
        EXPECT_EQ(f.getNumFramesMeasured(), s.framesAfter) << s.t;
        EXPECT_EQ(f.mCurrentTrack.numCamerasTracked(), int(s.left) + int(s.right));
        // Camera 1 is flagged as clipped in each step, including those where it is not measured,
        // so clipping is counted independently of tracking success.
        EXPECT_EQ(f.mCurrentTrack.numCamerasClipped(), 1);
        if (!s.left) {  // a failed track leaves no frame id behind for the next prepare
            EXPECT_EQ(f.mCurrentTrack[0].mCurrentMeasurement.frameId, FrameId());
        }
    }
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_EQ(f.getLastMeasuredTimestamp(), 5000);
    EXPECT_EQ(f.getMeasuredLocation(0).frameId, FrameId(5000, 0));
    EXPECT_EQ(f.mCurrentTrack[0].mLastMeasuredLocationPix, V2(-1, -1));  // frame 4000 failed in camera 0

    // An outlier keeps its measurement readable although untracked.
    f.mCurrentTrack[0].mTrackStatus = false;
    f.mCurrentTrack[0].mOutlier = true;
    EXPECT_EQ(f.getMeasuredLocation(0).pix, V2(100, 100));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    // With neither flag set the measurement may no longer be asked for, and the access is
    // reported. The result is of no interest here.
    f.mCurrentTrack[0].mOutlier = false;
    (void)f.getMeasuredLocation(0);
    EXPECT_TRUE(log.contains("mTrackStatus || mOutlier"));
}

TEST(FeatureBase, MeasurementOfAnotherFrameIsReported) {
    TestFeature f;
    Frame frame(1000, 3);
    ASSERT_TRUE(f.init(meas(100, 100, 1000, 0), V3(0, 0, 0), 8, 1, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    f.prepareTrackingNewFrame(FrameId(2000, 0), V2(100, 100), true);
    LogCapture log;
    f.applyNewMeasurementInternal(meas(100, 100, 3000, 0), true, false);
    // The ids differ (3000 against 2000) but print alike: time stamps are in nanoseconds and the
    // text shows milliseconds, so both round to 0.000s.
    EXPECT_TRUE(log.contains("Meas loc id != predicted loc id: meas=Time=0.000s Cam 0  pred=Time=0.000s Cam 0  status=1 id=8"));
    EXPECT_TRUE(log.contains("measLoc.frameId == mCurrentMeasurement.frameId"));
    // Claims success with a measurement that was never filled in, the contradiction the status
    // check looks for.
    f.applyNewMeasurementInternal(PointWithCov(FrameId(2000, 0)), true, false);
    EXPECT_TRUE(log.contains("status == measLoc.isInit()"));
    // Going back in time and predicting outside the image are reported.
    f.prepareTrackingNewFrame(FrameId(500, 0), V2(-1, -1), true);
    EXPECT_TRUE(log.contains("!inView || isInit(predictedloc)"));
    EXPECT_TRUE(log.contains("mCurrentMeasurement.frameId.getTimestamp() <= frameId.getTimestamp()"));
    // A camera without track is reported by the container.
    f.prepareTrackingNewFrame(FrameId(600, 3), V2(1, 1), true);
    EXPECT_TRUE(log.contains("index<current_size"));
}


// The status query answers for the frame the track holds; a tracked track
// asked about another frame is reported, the unset time stamp asks about the
// track as it stands.
TEST(FeatureBase, TrackStatusIsAskedForTheFrameItHolds) {
    TestFeature f;
    Frame frame(1000, 3);
    ASSERT_TRUE(f.init(meas(100, 100, 1000, 0), V3(0, 0, 0), 8, 1, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    struct Case {
        FrameId asked;
        bool reported;
    } cases[] = {
        {FrameId(1000, 0), false},
        {FrameId(AR::Common::UNINIT_TIMESTAMP, 0), false},
        {FrameId(2000, 0), true},  // a later frame: the track was not prepared for it
        {FrameId(1000, 1), true},  // another camera's frame
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The answer is true in all four cases: asking about the wrong frame adds a report but
        // does not change the returned status.
        EXPECT_TRUE(f.mCurrentTrack[0].getTrackStatus(c.asked)) << c.asked.to_string();
        EXPECT_EQ(log.contains("AR_ASSERT !mTrackStatus"), c.reported) << c.asked.to_string();
    }
}
TEST(FeatureBase, BestMeasurementCamera) {
    Frame frame(1000, 3);
    const struct {
        int source;
        bool left, right;
        int best;
    } cases[] = {{1, true, true, 1}, {0, true, true, 0}, {1, true, false, 0}, {0, false, true, 1}, {0, false, false, -1}};
    for (const auto& c : cases) {
        TestFeature f;
        ASSERT_TRUE(f.init(meas(100, 100, 1000, c.source), V3(0, 0, 0), 1, 1, frame.pyramids, SE3Pose(), SE3Pose(),
                           nullptr));
        for (int cam = 0; cam < 2; ++cam) {
            // Prepares the same time stamp that init used. This is allowed, since time may stand
            // still but not go back.
            f.prepareTrackingNewFrame(FrameId(1000, cam), V2(100, 100), true);
            const bool ok = cam == 0 ? c.left : c.right;
            f.applyNewMeasurementInternal(ok ? meas(100, 100, 1000, cam) : PointWithCov(FrameId(1000, cam)), ok, false);
        }
        EXPECT_EQ(f.getBestMeasurementCameraIndex(frame.pyramids), c.best) << c.source << c.left << c.right;
    }
    TestFeature f;
    EXPECT_EQ(f.getBestMeasurementCameraIndex(VIO::ImgPyramids()), -1);
}

TEST(FeatureBase, ThreeDLocation) {
    TestFeature f;
    EXPECT_FALSE(f.has3Dlocation());
    {
        LogCapture log;
        // The location is stored despite the message. The norm check stays silent because 1 + 4 +
        // 0 = 5 is above zero.
        f.set3DLocation(V3(1, 2, 0));
        EXPECT_TRUE(log.contains("Set feature 3D location 1.000000 2.000000 0.000000 in spatial frame (old position "
                                 "0.000000 0.000000 0.000000). This may be an error or may occur by chance"));
        EXPECT_FALSE(log.contains("squaredNorm"));
        EXPECT_EQ(f.get3Dlocation(), V3(1, 2, 0));
    }
    LogCapture log;
    // The zero vector is reported and stored all the same, which turns the feature back into one
    // without a location.
    f.set3DLocation(V3(0, 0, 0));
    EXPECT_TRUE(log.contains("AR::Math::squaredNorm(loc_s) > 0"));
    EXPECT_FALSE(f.has3Dlocation());
    (void)f.get3Dlocation();
    EXPECT_TRUE(log.contains("has3Dlocation()"));
    f.set3DLocation(V3(1, 1, 1));
    f.clear();
    EXPECT_FALSE(f.has3Dlocation());
}

TEST(FeatureBase, DepthEstimates) {
    Frame frame(1000, 3);
    TestFeature f;
    ASSERT_TRUE(f.init(meas(100, 100, 1000, 0), V3(0, 0, 0), 1, 1, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    const FrameId left(1000, 0), right(1000, 1);
    {
        // Captures from VERBOSE up for the messages about matching twice. The second estimate for
        // the same frame and source is reported and then replaces the first.
        LogCapture log(AR::Common::Logger::VERBOSE);
        f.setDepthEstimate(DepthEst(2.0f, 0.1f, DepthEst::SET_FROM_STEREO, left));
        EXPECT_FALSE(log.contains("AR_ASSERT"));
        EXPECT_EQ(f.getDepthEstimate(left).depth, 2.0f);
        f.setDepthEstimate(DepthEst(2.5f, 0.1f, DepthEst::SET_FROM_STEREO, left));
        EXPECT_TRUE(log.contains("WARNING we stereo match OOS features 2x"));
        EXPECT_TRUE(log.contains("ERROR We found a different depth to the first time we matched!"));
        EXPECT_EQ(f.getDepthEstimate(left).depth, 2.5f);
    }
    {
        // The other camera's track starts from its own default estimate.
        LogCapture log;
        // Tracks keep their estimates apart: a deviation of 0.2 is no increase here, although the
        // left track already holds 0.1.
        f.setDepthEstimate(DepthEst(2.0f, 0.2f, DepthEst::SET_FROM_STEREO, right));
        EXPECT_FALSE(log.contains("Depth uncertainty increases"));
        f.setDepthEstimate(DepthEst(2.0f, 0.3f, DepthEst::SET_FROM_1DEKF, right));  // same frame: no message
        EXPECT_FALSE(log.contains("Depth uncertainty increases"));
        // The stereo partner's estimate of the same instant, less certain.
        f.mCurrentTrack[1].setDepthEstimate(DepthEst(2.5f, 0.5f, DepthEst::SET_FROM_EKF_EST, left));
        // The estimate went straight to track 1, because the feature's own setter picks the track
        // by the camera in the frame id and would have chosen track 0.
        EXPECT_FALSE(log.contains("AR_ASSERT"));
        EXPECT_TRUE(log.contains("Depth uncertainty increases after stereo match (depth 2.000000m std 0.300000m to "
                                 "depth 2.500000m std 0.500000m)."));
        // Time 900 is older than the stored 1000, and PREDICTED does not rank above the stored
        // source, so both halves of the condition fail.
        f.setDepthEstimate(DepthEst(2.0f, 0.3f, DepthEst::PREDICTED, FrameId(900, 1)));
        EXPECT_TRUE(log.contains("newDepth.frameId.getTimestamp() > mDepthEstimate.frameId.getTimestamp() || "
                                 "newDepth.depthSource > mDepthEstimate.depthSource"));
    }
    {
        // A bad estimate is stored after its report; a non-finite one is refused.
        LogCapture log;
        f.setDepthEstimate(DepthEst(-1.0f, 0.1f, DepthEst::PREDICTED, FrameId(2000, 0)));
        EXPECT_TRUE(log.contains("Error bad depth estimate Time=0.000s Cam 0 PREDICTED depthEstimate=-1.000000 m"));
        EXPECT_EQ(f.mCurrentTrack[0].mDepthEstimate.depth, -1.0f);
        // The infinite depth leaves the stored -1 in place, so the track still belongs to frame
        // 2000. The query for frame 4000 then breaks two rules: the frame differs and the depth is
        // not valid.
        f.setDepthEstimate(DepthEst(std::numeric_limits<float>::infinity(), 0.1f, DepthEst::PREDICTED,
                                    FrameId(3000, 0)));
        EXPECT_EQ(f.mCurrentTrack[0].mDepthEstimate.depth, -1.0f);
        (void)f.getDepthEstimate(FrameId(4000, 0));
        EXPECT_TRUE(log.contains("mDepthEstimate.frameId == frameId"));
        EXPECT_TRUE(log.contains("mCurrentTrack.getDepthEstimate(frameId).depthEstValid()"));
    }
}

TEST(FeatureBase, CopyAndClear) {
    Frame frame(1000, 3);
    TestFeature f;
    ASSERT_TRUE(f.init(meas(100, 100, 1000, 0), V3(1, 2, 3), 9, 5, frame.pyramids, SE3Pose(), SE3Pose(), nullptr));
    f.setMapped(true);
    // The copy must own its patches and tracks: clearing it below may not reach the original,
    // whose id is checked last.
    TestFeature copy = f;
    EXPECT_EQ(copy.getObservation().getScalelevel(), 3);
    for (int i = 0; i < 18 * 18; ++i)
        ASSERT_EQ(copy.getObservation().patches[2].data[i], f.getObservation().patches[2].data[i]);
    EXPECT_TRUE(copy.mapped());
    copy.clear();
    EXPECT_EQ(copy.getId(), -1);
    EXPECT_EQ(copy.getSourceCameraIndex(), -1);
    EXPECT_EQ(copy.getNumObservations(), 0);
    EXPECT_EQ(copy.getNumFramesMeasured(), 0);
    EXPECT_FALSE(copy.mapped());
    // Clearing resets the tracks but keeps one per camera.
    EXPECT_EQ(copy.mCurrentTrack.size(), 2u);
    EXPECT_FALSE(copy.mCurrentTrack[0].mTrackStatus);
    EXPECT_EQ(copy.mCurrentTrack[0].mPredictedLocationPix, V2(-1, -1));
    EXPECT_EQ(f.getId(), 9);
}

TEST(FeatureBase, Texts) {
    PointWithCov p{FrameId(1, 0)};
    p.pix = V2(10, 20);
    p.cov(0, 0) = 4e-6f;
    p.cov(1, 1) = 1e-6f;
    p.cov(0, 1) = p.cov(1, 0) = 0.0f;
    // det = 4e-12, its fourth root 1.41421e-3, times 250.
    EXPECT_EQ(p.to_string(), " Detected 2D=(10.000000,20.000000) Current 2D covariance=(0.000004, 0.000000)\n"
                             "(0.000000, 0.000001)\n Feature localisation SD=0.353553px (assuming f=250.000000)\n");

    TestFeature f;
    // A feature without observations prints its unset id -1 and an observation count; after init
    // the observation itself is printed instead.
    EXPECT_EQ(f.to_string(), "Feature -1\t3D location=(0.000000,0.000000,0.000000)\tFAST/Harris score=0"
                             "\tNumFramesMeasured=0\n0 observations:\n");
    Frame frame(1500000000LL, 3);
    ASSERT_TRUE(f.init(meas(100, 50, 1500000000LL, 1), V3(1, 2, 3), 4, 99, frame.pyramids, SE3Pose(), SE3Pose(),
                       nullptr));
    EXPECT_EQ(f.to_string(), "Feature 4\t3D location=(1.000000,2.000000,3.000000)\tFAST/Harris score=99"
                             "\tNumFramesMeasured=1 Init FeatureObservation: Time=1.500s Cam 1 image location "
                             "(100.000000,50.000000)\n");
    const std::string tracks = f.mCurrentTrack.to_string();
    // rfind with position 0 returns 0 exactly if the text starts with the given string, so the
    // rest of the track text is left open.
    EXPECT_EQ(tracks.rfind("Tracked in 1 of 2 cameras\n0: Not in view\n1: Last 2D=(-1.000000,-1.000000) Predicted "
                           "2D=(100.000000,50.000000) Detected 2D=(100.000000,50.000000)",
                           0),
              0u);
    f.prepareTrackingNewFrame(FrameId(1600000000LL, 1), V2(101, 50), true);
    // Preparing moves the detected position (100, 50) to "Last" and stores the new prediction. The
    // track reads as not tracked until a measurement is applied.
    EXPECT_EQ(f.mCurrentTrack[1].to_string(),
              "Last 2D=(100.000000,50.000000) Predicted 2D=(101.000000,50.000000) NOT TRACKED\n");
}

TEST(FeatureBase, FeatureLogIsSwitchedOff) {
    TestFeature f;
    LogCapture log;
    // Setting a directory and logging a message are both expected to report an unmet condition
    // while saving of feature logs is off.
    f.setDebugDirectory("f1");
    EXPECT_TRUE(log.contains("FeatureDebugLogger::SAVE_FEATURE_LOG_FILES() && mDebugLogDir.length()==0"));
    f.logMessage("hello", 5, true);
    EXPECT_TRUE(log.contains("isLoggingToFile()"));
}

} // namespace
