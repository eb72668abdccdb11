/*
 * Exercises one tracked map point feature through its life: initialisation from a fresh
 * measurement or a stored map point, per-frame track updates, depth estimation, printing and
 * clearing. The tests read the feature's public fields directly, so they pin its internal state as
 * well as its return values. Apart from the rolling shutter and map point tests, which call init
 * themselves, each test starts from a Made, whose reference camera sits at the world origin. The
 * geometry is synthetic: a chosen world point is projected into cameras at chosen positions, which
 * makes the exact answer known in advance. Calls that should report a problem run while a
 * LogCapture is alive, and the test then searches the captured text.
 */
#include "Tracker3_5/MapPointFeature.h"

#include "LogCapture.h"
#include "MapFeatureScene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::DepthEst;
using VIO::FrameId;
using VIO::MapPointFeature;
using VIO::PointWithCov;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;

PointWithCov measurement(const V2& pix, const V2& cam, const FrameId& id) {
    PointWithCov m{id};
    m.pix = pix;
    m.cam = cam;
    m.cov(0, 0) = m.cov(1, 1) = 1e-5f;
    m.cov(0, 1) = m.cov(1, 0) = 0.0f;
    return m;
}

// The normalised location of a world point seen from a camera at position c
// with the world's axes.
V2 seen(const V3& X, const V3& c) { return V2((X(0) - c(0)) / (X(2) - c(2)), (X(1) - c(1)) / (X(2) - c(2))); }

// The result maps camera to world, with c as the camera centre. Callers that need world-to-camera,
// such as those feeding updateFilter, must invert it.
SE3Pose cameraAt(const V3& c) { return SE3Pose(AR::Math::SO3<float>(), c); }

// A feature made as the manager makes an image feature: measured in camera 0
// of the scene's frame at pixel (320, 240), reference view at the origin.
struct Made {
    VIO::Testing::MapFeatureWorld world;
    AR::CV::ImageStackT::ConstPtr stack;
    MapPointFeature f;
    FrameId id{VIO::Testing::kFrameTime, 0};

    // The default point lies on the optical axis, so its normalised location is (0, 0). The pixel
    // stays at (320, 240) for other points too; only the normalised location follows the point.
    explicit Made(const V3& point = V3(0.0f, 0.0f, 2.0f)) {
        stack = AR::CV::ImageStackT::create(*world.frame.pyramids.mImgPyrVector[0]);
        const PointWithCov m = measurement(V2(320.0f, 240.0f), seen(point, V3(0, 0, 0)), id);
        // A non-fatal check is needed here, because gtest's ASSERT macros return from the function
        // and cannot be used in a constructor.
        EXPECT_TRUE(f.init(m, point, 2002, world.frame.pyramids, stack, SE3Pose(), SE3Pose(), -1, nullptr));
    }
};

TEST(MapPointFeature, InitFromAMeasurementTracksItsCameraAndKeepsTheView) {
    Made s;
    EXPECT_EQ(s.f.mId, 2002);
    ASSERT_EQ(s.f.mCurrentTrack.size(), 2u);
    EXPECT_TRUE(s.f.getTrackStatus(s.id));
    EXPECT_FALSE(s.f.getTrackStatus(FrameId(VIO::Testing::kFrameTime, 1)));
    EXPECT_EQ(s.f.mObservation.frameId, s.id);
    EXPECT_EQ(s.f.mObservation.image.get(), s.stack.get());
    // One reference is held by the fixture and one by the feature's observation.
    EXPECT_EQ(s.stack->getRefCount(), 2);
    EXPECT_EQ(s.f.getNumObservations(), 1);
    EXPECT_EQ(s.f.mNumBundleAdjustedObservations, -1);
    {
        const MapPointFeature copy = s.f;
        MapPointFeature assigned;
        assigned = s.f;
        // The copy and the assigned feature each add a reference to the same stack, 2 + 2 = 4, so
        // the image data is shared and not duplicated. Leaving the block must give both back.
        EXPECT_EQ(s.stack->getRefCount(), 4);
        EXPECT_EQ(copy.mObservation.image.get(), s.stack.get());
        EXPECT_EQ(assigned.mObservation.image.get(), s.stack.get());
        EXPECT_EQ(assigned.mId, 2002);
        EXPECT_EQ(assigned.getNumObservations(), 1);
    }
    EXPECT_EQ(s.stack->getRefCount(), 2);
}

TEST(MapPointFeature, InitWithRollingShutterComposesTheRowMotionFirst) {
    VIO::Testing::MapFeatureWorld world;
    const auto stack = AR::CV::ImageStackT::create(*world.frame.pyramids.mImgPyrVector[0]);
    const SE3Pose camToWorld(VIO::Testing::rotation(V3(0.1f, 0.0f, 0.0f)), V3(1.0f, 0.0f, 0.0f));
    // Both motions have a rotation and an offset, so they do not commute, and composing them in
    // the wrong order would show up in the comparison below.
    const SE3Pose rs(VIO::Testing::rotation(V3(0.0f, 0.02f, 0.0f)), V3(0.0f, 0.01f, 0.0f));
    MapPointFeature f;
    f.init(measurement(V2(320, 240), V2(0, 0), FrameId(VIO::Testing::kFrameTime, 0)), V3(1, 0, 2), 1,
           world.frame.pyramids, stack, camToWorld.inverse(), camToWorld, -1, &rs);
    // A point given in the row's camera frame lands where both motions put it.
    const V3 p(0.2f, -0.1f, 1.5f);
    const V3 expected = camToWorld * (rs * p);
    const V3 got = f.mObservation.cameraToWorld * p;
    // Going back through worldToCamera shows that the row motion went into both stored directions.
    // A plain inverse of camToWorld would not return p.
    const V3 back = f.mObservation.worldToCamera * got;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got(i), expected(i), 1e-5f);
        EXPECT_NEAR(back(i), p(i), 1e-5f);
    }
}

TEST(MapPointFeature, InitFromAMapPointCutsPatchesFromItsImageStack) {
    VIO::Testing::MapFeatureWorld world;
    VIO::MapPointData data;
    data.id = 77;
    data.pos3D = V3(0.5f, 0.25f, 3.0f);
    data.normal = V3(0.0f, 0.0f, -1.0f);
    data.hasNormal = true;
    data.numBundleAdjustedObservations = 4;
    data.bestObservation.pixel = V2(200.0f, 150.0f);
    data.bestObservation.camCoords = V2(-0.3f, -0.225f);
    data.bestObservation.frameId = FrameId(500, 1);
    data.bestObservation.cameraToWorld = cameraAt(V3(0.1f, 0.0f, 0.0f));
    // Derived from the other direction so that the two stay exact inverses of each other.
    data.bestObservation.worldToCamera = data.bestObservation.cameraToWorld.inverse();
    data.bestObservation.image = AR::CV::ImageStackT::create(*world.frame.pyramids.mImgPyrVector[0]);

    MapPointFeature f;
    ASSERT_TRUE(f.init(2, data));
    EXPECT_EQ(f.mId, 77);
    EXPECT_EQ(f.pos3D(), data.pos3D);
    EXPECT_TRUE(f.mHasPatchNormal);
    EXPECT_EQ(f.mNumBundleAdjustedObservations, 4);
    EXPECT_EQ(f.mCurrentTrack.size(), 2u);
    // Tracks exist for both cameras, but the stored view is an old one, so neither counts as
    // tracked yet.
    EXPECT_EQ(f.mCurrentTrack.numCamerasTracked(), 0);
    ASSERT_EQ(f.getNumObservations(), 1);
    EXPECT_EQ(f.getObservation().frameId, data.bestObservation.frameId);
    EXPECT_EQ(f.getObservation().pix, data.bestObservation.pixel);
    // The level-0 patch is the image around the view's pixel.
    const AR::CV::Image8& image = data.bestObservation.image->level(0);
    // Patch element (9, 9) is the view's pixel, so the patch begins 9 pixels to the left and
    // above, at column 191 and row 141. The index goes through the stride because a row in memory
    // may be longer than the image is wide.
    EXPECT_EQ(f.getObservation().patches[0].at(9, 9), image.pixels()[150 * image.stride() + 200]);

    // No image, or a pixel at the border: nothing to track from.
    VIO::MapPointData noImage = data;
    noImage.bestObservation.image.reset();
    EXPECT_FALSE(f.init(2, noImage));
    VIO::MapPointData atBorder = data;
    // With 9 pixels needed on the left, a patch around column 2 would begin at column -7, outside
    // the image.
    atBorder.bestObservation.pixel = V2(2.0f, 150.0f);
    EXPECT_FALSE(f.init(2, atBorder));
    // The feature held one observation from the successful init above; a failed init does not
    // leave that old one in place.
    EXPECT_EQ(f.getNumObservations(), 0);
}

TEST(MapPointFeature, PreparingAFrameMovesTheMeasurementAndClearsTheFlags) {
    Made s;
    // A reference, so the checks below see the live track entry after each call.
    auto& t = s.f.mCurrentTrack[0];
    t.mOutlier = t.mInlier = true;
    const FrameId next(2000, 0);
    {
        LogCapture log;
        s.f.prepareTrackingNewFrame(next, V2(-1.0f, -1.0f), false);
        EXPECT_FALSE(log.contains("!inView || isInit"));
    }
    EXPECT_EQ(t.mLastMeasuredLocationPix, V2(320.0f, 240.0f));
    EXPECT_EQ(t.mCurrentMeasurement.pix, V2(-1.0f, -1.0f));
    EXPECT_EQ(t.mCurrentMeasurement.frameId, next);
    EXPECT_FALSE(t.mTrackStatus || t.mInlier || t.mOutlier || t.mInView);
    {
        // A fresh capture, so that a message from the earlier call cannot satisfy this check.
        // Claiming the point is in view while giving (-1, -1) as its location is what triggers the
        // message.
        LogCapture log;
        s.f.prepareTrackingNewFrame(FrameId(3000, 0), V2(-1.0f, -1.0f), true);
        EXPECT_TRUE(log.contains("!inView || isInit"));
    }
    // An untracked result leaves no measurement behind.
    s.f.prepareTrackingNewFrame(FrameId(4000, 0), V2(100.0f, 100.0f), true);
    s.f.applyNewMeasurement(PointWithCov(FrameId(4000, 0)), false, false, 0.0f, nullptr);
    EXPECT_FALSE(t.mTrackStatus);
    // The measurement passed in carried time 4000, yet the track ends up with a default frame id.
    EXPECT_EQ(t.mCurrentMeasurement.frameId, FrameId());
}

TEST(MapPointFeature, TheDefaultPriorSetsUpTheInverseDepthFilter) {
    Made s;
    const float d = 2.0f;
    // An uncertainty in depth becomes one in inverse depth when divided by the depth squared. Here
    // sqrt(3) * 4 / 4 = sqrt(3), whose square is the variance of 3 expected in P, and the inverse
    // depth itself is 1 / 2 = 0.5.
    s.f.setDepthEstimate(DepthEst(d, std::sqrt(3.0f) * d * d, DepthEst::DEFAULTPRIOR, s.id), true);
    ASSERT_TRUE(s.f.mTriangulationFilter.isFilterSetup());
    EXPECT_FLOAT_EQ(s.f.mTriangulationFilter.getLatestInverseDepthValue(), 0.5f);
    EXPECT_NEAR(s.f.mTriangulationFilter.P, 3.0f, 1e-5f);
    EXPECT_EQ(s.f.getDepthEstimate(s.id).depthSource, DepthEst::DEFAULTPRIOR);
    // Without the flag only the track takes the estimate.
    Made t;
    t.f.setDepthEstimate(DepthEst(d, 0.1f, DepthEst::SET_FROM_STEREO, t.id), false);
    EXPECT_FALSE(t.f.mTriangulationFilter.isFilterSetup());
    EXPECT_EQ(t.f.getDepthEstimate(t.id).depth, d);
}

TEST(MapPointFeature, DepthEstimatesOfOneInstantReplaceEachOther) {
    Made s;
    s.f.setDepthEstimate(DepthEst(2.0f, 0.1f, DepthEst::SET_FROM_STEREO, s.id), false);
    s.f.setDepthEstimate(DepthEst(2.5f, 0.1f, DepthEst::SET_FROM_STEREO, s.id), false);
    EXPECT_EQ(s.f.getDepthEstimate(s.id).depth, 2.5f);
    // The other camera at the same instant, less sure: kept, with a warning.
    const FrameId right(VIO::Testing::kFrameTime, 1);
    // Written straight into camera 1's track but labelled with camera 0's frame id, so the next
    // call finds an estimate made by the other camera at the same instant. The uncertainty then
    // rises from 0.1 to 0.5, which causes the warning.
    s.f.mCurrentTrack[1].mDepthEstimate = DepthEst(2.0f, 0.1f, DepthEst::SET_FROM_STEREO, s.id);
    LogCapture log;
    s.f.setDepthEstimate(DepthEst(2.2f, 0.5f, DepthEst::SET_FROM_1DEKF, right), false);
    EXPECT_TRUE(log.contains("Depth uncertainty increases after stereo match"));
    EXPECT_EQ(s.f.getDepthEstimate(right).depth, 2.2f);
}

TEST(MapPointFeature, TriangulatesTheMidpointInsideTheDepthBounds) {
    struct Case {
        V3 point, secondCamera;
        bool accepted;
    };
    // The pairs 0.49 and 0.51, and 9.9 and 10.1, bracket the accepted depths at about 0.5 and 10.
    // Moving either bound past its pair breaks a case.
    const Case cases[] = {
        {V3(0.3f, -0.2f, 2.0f), V3(0.3f, 0.0f, 0.0f), true},
        {V3(-0.5f, 0.4f, 6.0f), V3(0.2f, 0.1f, 0.5f), true},
        {V3(0.0f, 0.0f, 0.51f), V3(0.2f, 0.0f, 0.0f), true},
        {V3(0.0f, 0.0f, 0.49f), V3(0.2f, 0.0f, 0.0f), false},
        {V3(0.0f, 0.0f, 9.9f), V3(0.5f, 0.0f, 0.0f), true},
        {V3(0.0f, 0.0f, 10.1f), V3(0.5f, 0.0f, 0.0f), false},
        // Behind the reference camera along its own axis: parallel rays.
        {V3(0.0f, 0.0f, 3.0f), V3(0.0f, 0.0f, -1.0f), false},
    };
    for (const Case& c : cases) {
        Made s(c.point);
        // A marker position far from every case, which shows that a rejected triangulation leaves
        // the stored location untouched.
        s.f.mSpatialFrame3Dlocation = V3(9.0f, 9.0f, 9.0f);
        EXPECT_EQ(s.f.triangulateFromTwoObservations(seen(c.point, c.secondCamera), cameraAt(c.secondCamera)),
                  c.accepted)
            << c.point(2);
        const V3 expected = c.accepted ? c.point : V3(9.0f, 9.0f, 9.0f);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.f.pos3D()(i), expected(i), 1e-4f) << c.point(2);
    }
    // Two skew rays: ray 1 is the z axis, ray 2 is (0.2 - 0.1 t, 0.02 t, t).
    // Its point nearest the axis has t = 0.02 / 0.0104; the nearest point of
    // the axis shares that z, and the result is half way between the two.
    Made s(V3(0.0f, 0.0f, 2.0f));
    ASSERT_TRUE(s.f.triangulateFromTwoObservations(V2(-0.1f, 0.02f), cameraAt(V3(0.2f, 0.0f, 0.0f))));
    // Setting the derivative of (0.2 - 0.1 t)^2 + (0.02 t)^2 to zero gives 0.0104 t = 0.02, so t
    // is about 1.923. The midpoint is then about (0.0038, 0.0192, 1.923).
    const float t = 0.02f / 0.0104f;
    EXPECT_NEAR(s.f.pos3D()(0), 0.5f * (0.2f - 0.1f * t), 1e-5f);
    EXPECT_NEAR(s.f.pos3D()(1), 0.5f * 0.02f * t, 1e-5f);
    EXPECT_NEAR(s.f.pos3D()(2), t, 1e-4f);
}

TEST(MapPointFeature, TheFilterRefinesDepthUntilABaselineTriangulatesIt) {
    const V3 truth(0.1f, 0.05f, 3.0f);
    Made s(truth);
    // The prior starts at depth 2 while the true depth is 3, so the filter has a real error to
    // correct.
    s.f.setDepthEstimate(DepthEst(2.0f, std::sqrt(3.0f) * 4.0f, DepthEst::DEFAULTPRIOR, s.id), true);
    // Short baselines: the filter moves the point along the reference ray.
    for (int k = 1; k <= 4; ++k) {
        // The camera moves sideways from 0.02 to 0.08, and none of these steps may be enough to
        // mark the feature as converged.
        const V3 c(0.02f * float(k), 0.0f, 0.0f);
        const SE3Pose pose = cameraAt(c).inverse();
        s.f.updateFilter(measurement(V2(0, 0), seen(truth, c), FrameId(1000 + k, 0)), &pose);
        EXPECT_FALSE(s.f.isFilterConverged());
    }
    EXPECT_NEAR(s.f.pos3D()(2), truth(2), 0.3f);
    EXPECT_GT(std::fabs(s.f.pos3D()(2) - 2.0f), 0.5f);
    // 0.3 m away: triangulated and fixed.
    const V3 far(0.3f, 0.0f, 0.0f);
    const SE3Pose farPose = cameraAt(far).inverse();
    s.f.updateFilter(measurement(V2(0, 0), seen(truth, far), FrameId(2000, 0)), &farPose);
    ASSERT_TRUE(s.f.isFilterConverged());
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.f.pos3D()(i), truth(i), 1e-3f);
    // Converged: later measurements, even absurd ones, change nothing.
    s.f.updateFilter(measurement(V2(0, 0), V2(5.0f, -5.0f), FrameId(3000, 0)), &farPose);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s.f.pos3D()(i), truth(i), 1e-3f);
    // Never set up: reported, nothing done.
    Made u;
    LogCapture log;
    u.f.updateFilter(measurement(V2(0, 0), V2(0, 0), FrameId(2000, 0)), &farPose);
    EXPECT_TRUE(log.contains("mTriangulationFilter.isFilterSetup()"));
    // The location is still the one given at init.
    EXPECT_EQ(u.f.pos3D()(2), 2.0f);
}

TEST(MapPointFeature, KeepsTheFirstKeyframeObservation) {
    Made s;
    s.f.setKfObservation(measurement(V2(10, 20), V2(0, 0), FrameId(1, 0)));
    s.f.setKfObservation(measurement(V2(30, 40), V2(0, 0), FrameId(2, 0)));
    EXPECT_EQ(s.f.mKfObservation.pix, V2(10, 20));
}

TEST(MapPointFeature, TextNamesIdLocationAndView) {
    Made s;
    s.f.mId = 7;
    const std::string text = s.f.to_string();
    // Searching backwards from position 0 can only match at the very start, so this tests for a
    // prefix.
    EXPECT_EQ(text.rfind("Feature 7\t3D location=", 0), 0u) << text;
    EXPECT_NE(text.find("\tObservationFeatureObservation: Time=0.000s Cam 0 image location (320.000000,240.000000)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(s.f.mCurrentTrack[1].to_string(), "Not in view\n");
}

TEST(MapPointFeature, ClearForgetsEverything) {
    Made s;
    s.f.setDepthEstimate(DepthEst(2.0f, 1.0f, DepthEst::DEFAULTPRIOR, s.id), true);
    // Sets the flags by hand so that clear has something to reset.
    s.f.mMarkedForRemoval = s.f.mFilterConverged = true;
    s.f.clear();
    EXPECT_EQ(s.f.mId, -1);
    EXPECT_FALSE(s.f.mTriangulationFilter.isFilterSetup());
    EXPECT_FALSE(s.f.mMarkedForRemoval || s.f.mFilterConverged);
    EXPECT_EQ(s.f.mObservation.image.get(), nullptr);
    // Only the fixture's own reference remains, so clear has released the feature's hold on the
    // image.
    EXPECT_EQ(s.stack->getRefCount(), 1);
    // The per-camera entries survive clearing; only their tracked state is gone.
    EXPECT_EQ(s.f.mCurrentTrack.size(), 2u);
    EXPECT_EQ(s.f.mCurrentTrack.numCamerasTracked(), 0);
}

} // namespace
