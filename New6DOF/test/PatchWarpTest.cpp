/*
 * Tests how a patch is carried from a keyframe into the current view. computeWarpMat turns a
 * point, its normal and two camera poses into a 2x2 matrix, and extractPatch uses that matrix to
 * step through the keyframe image, one patch per pyramid level. The truth comes from intersecting
 * viewing rays with a known plane in double precision, and from comparing the extracted patch with
 * the rendered current view. The remaining tests cover refused inputs, image borders, number range
 * and the direction from a feature to its camera.
 */
#include "New6DOF/PatchWarp.h"

#include "New6DOF/MapFeature.h"
#include "SceneFixture.h"

#include "LogCapture.h"
#include "VIO/PatchScores.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;
using V3d = AR::Math::Vector<double, 3>;
using V2d = AR::Math::Vector<double, 2>;

// Two rig poses looking at the plane z = 2 from different places.
struct TwoViews : ::testing::Test {
    PlaneScene s;
    // The warp functions take the opposite direction, rig to world, which is why the tests pass
    // the inverses.
    PoseD keyframeFromWorld, currentFromWorld; // world to rig
    void SetUp() override {
        ASSERT_TRUE(s.build(2.0, 0.03, -0.05));
        keyframeFromWorld = PoseD(axisAngle(0.2, 1, 0.1, 0.12), V3d(0.05, -0.02, 0.1)).inverse();
        currentFromWorld = PoseD(axisAngle(-0.3, 0.4, 1, 0.35), V3d(-0.25, 0.1, -0.3)).inverse();
    }
    // The keyframe pixel of the plane point seen at current pixel u (camera 0).
    V2d keyframePixelOf(const V2d& u) const {
        const auto& cam = s.rig[0].getIntrinsics();
        AR::Math::Vector<double, 2> ideal;
        EXPECT_TRUE(cam.tryPixel2ideal(u, ideal));
        const PoseD worldFromCurrent = currentFromWorld.inverse();
        const V3d c = worldFromCurrent.translation();
        const V3d d = worldFromCurrent.rotation().matrix() * V3d(ideal(0), ideal(1), 1.0);
        // Solves c_z + t * d_z = depth for the ray through u. The direction d is not normalized,
        // so t is the depth along the camera's axis and not the distance.
        const double t = (s.depth - c(2)) / d(2);
        const V3d X = c + d * t;
        // Into the keyframe's frame. Camera 0 is treated as sitting at the rig origin, so dividing
        // by q(2) gives its ideal coordinates directly.
        const V3d q = keyframeFromWorld * X;
        AR::Math::Vector<double, 2> pix;
        EXPECT_TRUE(cam.tryIdeal2pixel(V2d(q(0) / q(2), q(1) / q(2)), pix));
        return pix;
    }
    V3 worldPointAt(const V2d& u) const {
        const auto& cam = s.rig[0].getIntrinsics();
        AR::Math::Vector<double, 2> ideal;
        EXPECT_TRUE(cam.tryPixel2ideal(u, ideal));
        const PoseD w = currentFromWorld.inverse();
        const V3d d = w.rotation().matrix() * V3d(ideal(0), ideal(1), 1.0);
        // The same ray and plane intersection as in keyframePixelOf, so both helpers describe one
        // point.
        const V3d X = w.translation() + d * ((s.depth - w.translation()(2)) / d(2));
        return V3(float(X(0)), float(X(1)), float(X(2)));
    }
};

TEST_F(TwoViews, WarpMatchesFiniteDifferencesOfThePlaneHomography) {
    const V3 normal(0.0f, 0.0f, -1.0f); // facing the cameras
    for (const V2d& u : {V2d(320, 240), V2d(150, 120), V2d(500, 380)}) {
        const V3 X = worldPointAt(u);
        AR::Math::Matrix22F W;
        ASSERT_TRUE(computeWarpMat(normal, toFloat(keyframeFromWorld.inverse()), toFloat(currentFromWorld.inverse()),
                                   s.cameras[0], s.cameras[0], X, W));
        // Half a pixel to each side makes a difference over one whole pixel, and the symmetric
        // form cancels the second-order term of the homography.
        const double h = 0.5;
        const V2d dx = (keyframePixelOf(u + V2d(h, 0)) - keyframePixelOf(u - V2d(h, 0))) * (1.0 / (2 * h));
        const V2d dy = (keyframePixelOf(u + V2d(0, h)) - keyframePixelOf(u - V2d(0, h))) * (1.0 / (2 * h));
        // Column 0 of W is the keyframe motion per current pixel in x, column 1 the motion per
        // pixel in y. The views are rolled against each other, so a transposed or inverted W would
        // not pass.
        EXPECT_NEAR(W(0, 0), dx(0), 0.01);
        EXPECT_NEAR(W(1, 0), dx(1), 0.01);
        EXPECT_NEAR(W(0, 1), dy(0), 0.01);
        EXPECT_NEAR(W(1, 1), dy(1), 0.01);
    }
}

TEST_F(TwoViews, ExtractedPatchLooksLikeTheCurrentView) {
    const AR::CV::Image8 keyframeImage = s.render(keyframeFromWorld.inverse(), 0, 1);
    const AR::CV::Image8 currentImage = s.render(currentFromWorld.inverse(), 0, 2);
    for (const V2d& u : {V2d(320, 240), V2d(250, 190), V2d(400, 170)}) {
        AR::Math::Matrix22F W;
        ASSERT_TRUE(computeWarpMat(V3(0, 0, -1), toFloat(keyframeFromWorld.inverse()),
                                   toFloat(currentFromWorld.inverse()), s.cameras[0], s.cameras[0], worldPointAt(u), W));
        const V2d k = keyframePixelOf(u);
        ExtractedPatches patches;
        ASSERT_TRUE(extractPatch(V2(float(k(0)), float(k(1))), keyframeImage, W, 0, patches));
        ASSERT_EQ(patches.size(), 1u);
        // Patch entry (4, 4) is the centre, so the corner at u - 4 puts that entry on pixel u.
        const float ncc = VIO::getNCC(patches[0], AR::Math::Vec2I(int(u(0)) - 4, int(u(1)) - 4), currentImage);
        EXPECT_GT(ncc, 120.0f) << u(0) << " " << u(1);
    }
}

TEST_F(TwoViews, WarpRefusals) {
    // The sevens are a marker: a refused warp must leave the output as it was, which is checked
    // below.
    AR::Math::Matrix22F W(7, 7, 7, 7);
    // The point at the mid-point of the two centres.
    const PoseD a = keyframeFromWorld.inverse(), b = currentFromWorld.inverse();
    // A zero normal is replaced by the direction from the point to this mid-point. With the point
    // placed exactly there, that vector has no length and no direction.
    const V3 mid = (toFloat(a).translation() + toFloat(b).translation()) * 0.5f;
    {
        LogCapture log(Logger::ERROR);
        EXPECT_FALSE(computeWarpMat(V3(0, 0, 0), toFloat(a), toFloat(b), s.cameras[0], s.cameras[0], mid, W));
        EXPECT_TRUE(log.contains("This happens when the point is reanchored into the latest keyframe, e.g. on flyaway"));
        EXPECT_TRUE(log.contains("pointForNormalization_s "));
    }
    // A normal facing away, and a NaN normal (used as given; refused, never a NaN warp).
    const V3 X = worldPointAt(V2d(320, 240));
    EXPECT_FALSE(computeWarpMat(V3(0, 0, 1), toFloat(a), toFloat(b), s.cameras[0], s.cameras[0], X, W));
    EXPECT_FALSE(computeWarpMat(V3(NAN, 0, -1), toFloat(a), toFloat(b), s.cameras[0], s.cameras[0], X, W));
    EXPECT_EQ(W(0, 0), 7.0f);
    // A zero normal is the unit vector from the point to the mid-point.
    const V3 toMid = mid - X;
    AR::Math::Matrix22F zero, explicitMid;
    ASSERT_TRUE(computeWarpMat(V3(0, 0, 0), toFloat(a), toFloat(b), s.cameras[0], s.cameras[0], X, zero));
    ASSERT_TRUE(computeWarpMat(toMid * (1.0f / AR::Math::norm(toMid)), toFloat(a), toFloat(b), s.cameras[0],
                               s.cameras[0], X, explicitMid));
    // Exact equality holds only if the function forms the unit vector with the same float
    // operations as the test, a multiplication by the reciprocal of the norm.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(zero(i / 2, i % 2), explicitMid(i / 2, i % 2));
}

TEST(ExtractPatch, LevelsScaleTheWarpAndFailuresCutThePatches) {
    AR::CV::Image8 im(AR::Math::Vec2I(64, 48), 0);
    // Rows lie bufferSize()(0) bytes apart, which need not be the width of 64. The slopes differ,
    // 3 in x and 5 in y, so swapped axes change the values.
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) im.pixels()[y * im.bufferSize()(0) + x] = static_cast<unsigned char>(3 * x + 5 * y);
    const AR::Math::Matrix22F I(1, 0, 0, 1);
    ExtractedPatches patches;
    ASSERT_TRUE(extractPatch(V2(30, 24), im, I, 0, patches));
    ASSERT_TRUE(extractPatch(V2(30, 24), im, I, 1, patches));
    ASSERT_TRUE(extractPatch(V2(30, 24), im, I, 2, patches));
    ASSERT_EQ(patches.size(), 3u);
    // Level 2 steps four pixels per template pixel, unsmoothed.
    EXPECT_EQ(patches[2].at(5, 4), im.pixels()[24 * im.bufferSize()(0) + 34]);
    EXPECT_EQ(patches[2].at(4, 5), im.pixels()[28 * im.bufferSize()(0) + 30]);
    // Near the border level 2 leaves the image: levels 0 and 1 stay.
    ExtractedPatches edge;
    // The patch starts four entries left of its centre. At level 1 that is 8 pixels, so x = 4 is
    // still inside, but at level 2 it is 16 pixels and x = -4.
    ASSERT_TRUE(extractPatch(V2(12, 24), im, I, 0, edge));
    ASSERT_TRUE(extractPatch(V2(12, 24), im, I, 1, edge));
    EXPECT_FALSE(extractPatch(V2(12, 24), im, I, 2, edge));
    EXPECT_EQ(edge.size(), 2u);
    // A warp 16.16 cannot hold fails the level without sampling.
    LogCapture log(Logger::ERROR);
    ExtractedPatches big;
    // Level 2 multiplies the warp by 4, so 10000 becomes 40000, above the 16.16 limit of just
    // under 32768.
    EXPECT_FALSE(extractPatch(V2(30, 24), im, AR::Math::Matrix22F(10000, 0, 0, 1), 2, big));
    EXPECT_TRUE(log.contains("AR::Math::norm_max(scaledCurrent2keyframe) < AR::Math::Fx32::MAX_VALUE"));
    // The list started empty, so its size after a failure is the number of the failed level, not
    // the count of earlier successes.
    EXPECT_EQ(big.size(), 2u);
    EXPECT_FALSE(extractPatch(V2(30, 24), im, AR::Math::Matrix22F(NAN, 0, 0, 1), 0, big));
}

TEST(ComputeNormal, PointsFromTheFeatureToTheKeyframeCamera) {
    PlaneScene s;
    ASSERT_TRUE(s.build());
    Keyframe kf(1);
    // pose_s maps world to rig, so this puts the rig origin at (1, 2, 3) with a turn of 0.3 about
    // y.
    kf.pose_s = toFloat(PoseD(axisAngle(0, 1, 0, 0.3), AR::Math::Vector<double, 3>(1, 2, 3)).inverse());
    // The null descriptor shows that the normal depends only on the feature's location.
    const MapFeature f(1, V3(1, 2, 8), nullptr);
    V3 centre;
    const V3 n = computeNormalWithLocation(f, kf, s.cameras[1], centre);
    // cam1 sits 0.1 along the rig's x axis.
    const V3 expectedCentre = kf.pose_s.get(false).inverse() * V3(0.1f, 0, 0);
    EXPECT_NEAR(AR::Math::norm(V3(centre - expectedCentre)), 0.0f, 1e-5f);
    const V3 d = expectedCentre - V3(1, 2, 8);
    EXPECT_NEAR(AR::Math::norm(V3(n - d * (1.0f / AR::Math::norm(d)))), 0.0f, 1e-5f);
    EXPECT_NEAR(AR::Math::norm(V3(computeNormal(f, kf, s.cameras[1]) - n)), 0.0f, 1e-7f);
}

} // namespace
