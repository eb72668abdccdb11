/*
 * Checks the rolling-shutter corrector and the stereo correspondence error on a synthetic 640 x
 * 480 camera with focal length 400. A pixel goes through correct() to a 3D point and a corrected
 * pixel, and distort() takes the point back to the observed pixel, so the two are tested as
 * inverses. The stereo tests project known points into two poses and feed the resulting
 * coordinates to the triangulation or the error, first without correctors and then with them. Some
 * tests use a line time of one second, which turns row offsets directly into seconds.
 */
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/CV/Stereo/StereoRigUtils.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using AR::Common::Testing::LogCapture;

namespace {

using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using Cam = AR::CV::Camera<float>;
using RS = AR::CV::RollingShutterCorrector<float>;
using Vel = AR::CV::CameraVelocity<float>;

// Standard output is captured and dropped around init. GoogleTest allows one such capture at a
// time, so a caller must not hold its own. Passing k1 = 0 leaves the projection free of
// distortion.
Cam makeCamera(float k1 = -0.1f) {
    Cam cam;
    testing::internal::CaptureStdout();
    const bool ok = cam.init(V2(640, 480), V2(400, 400), V2(320, 240), AR::Math::Vector<float, 6>(k1, 0, 0, 0, 0, 0),
                             V2(0, 0), AR::CV::RADIAL_2_PARAMETERS);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return cam;
}

// A row's time offset is (row - 240) * 2e-5 s, so row 0 is read 4.8 ms before the reference row.
RS makeCorrector() {
    RS rs;
    rs.rsCorrectionEnable = true;
    rs.setLineTime(2e-5f);
    rs.setReferenceRow(240);
    return rs;
}

TEST(RollingShutter, ZeroVelocityIsThePlainCamera) {
    const Cam cam = makeCamera();
    const RS rs = makeCorrector();
    const V2 pixel(500, 100);
    V3 point;
    V2 pixelGS, idealGS, ideal;
    ASSERT_TRUE(rs.correct(point, pixelGS, idealGS, pixel, 3.0f, cam, 0));
    ASSERT_TRUE(cam.tryPixel2ideal(pixel, ideal));
    EXPECT_NEAR(point[0], ideal[0] * 3, 1e-5);
    EXPECT_NEAR(point[1], ideal[1] * 3, 1e-5);
    EXPECT_NEAR(point[2], 3, 1e-6);
    EXPECT_NEAR(pixelGS[0], 500, 1e-3);
    EXPECT_NEAR(pixelGS[1], 100, 1e-3);

    V2 projected, distorted;
    ASSERT_TRUE(cam.tryProjectToPix(point, projected));
    ASSERT_TRUE(rs.distort(distorted, point, cam, 0));
    // Without motion the result must equal the plain projection exactly, hence no tolerance.
    EXPECT_EQ(distorted, projected);
}

TEST(RollingShutter, ReferenceRowIsNotMoved) {
    const Cam cam = makeCamera();
    RS rs = makeCorrector();
    rs.setVelocity(V3(0.5f, -0.2f, 0.1f), V3(1.0f, 2.0f, -0.5f), 0);
    V3 point;
    V2 pixelGS, idealGS;
    // Row 240 is the reference row, so its time offset is zero and the velocity must not move the
    // pixel, however large it is.
    ASSERT_TRUE(rs.correct(point, pixelGS, idealGS, V2(100, 240), 2.0f, cam, 0));
    EXPECT_NEAR(pixelGS[0], 100, 1e-3);
    EXPECT_NEAR(pixelGS[1], 240, 1e-3);
}

TEST(RollingShutter, DistortInvertsCorrect) {
    const Cam cam = makeCamera();
    RS rs = makeCorrector();
    rs.setVelocity(V3(0.3f, 0.1f, -0.2f), V3(0.4f, -0.8f, 0.3f), 0);
    // Rows 30, 400 and 460 lie on both sides of the reference row, so negative and positive time
    // offsets are both covered.
    for (const V2& pixel : {V2(60, 30), V2(320, 400), V2(600, 460)}) {
        V3 point;
        V2 pixelGS, idealGS, back;
        ASSERT_TRUE(rs.correct(point, pixelGS, idealGS, pixel, 1.5f, cam, 0));
        EXPECT_NEAR(point[2], 1.5f, 1e-5);
        // Proves that the motion really shifts the pixel; without this the round trip below would
        // also pass if both calls did nothing.
        EXPECT_GT(std::hypot(pixelGS[0] - pixel[0], pixelGS[1] - pixel[1]), 0.3f);
        ASSERT_TRUE(rs.distort(back, point, cam, 0));
        EXPECT_NEAR(back[0], pixel[0], 0.05);
        EXPECT_NEAR(back[1], pixel[1], 0.05);
    }
}

TEST(RollingShutter, TransformAgainstTheRotationExponential) {
    RS rs = makeCorrector();
    // With one second per line, row 241 is exactly one second after the reference row, so the
    // expected rotation is simply exp(w).
    rs.setLineTime(1.0f);
    // The angles sit closely on both sides of 0.01, so a jump between a small-angle form and a
    // general one would show. The axis (0.6, -0.8, 0) has length one, which makes norm the angle
    // in radians.
    for (float norm : {0.005f, 0.0099f, 0.0101f, 0.3f}) {
        const V3 w = V3(0.6f, -0.8f, 0.0f) * norm;
        rs.setVelocity(V3(1, 2, 3), w, 0);
        const auto t = rs.getRSTransform(241.0f, false, 0);
        const auto inv = rs.getRSTransform(241.0f, true, 0);
        const AR::Math::SO3<double> truth = AR::Math::SO3<double>::exp(AR::Math::Vector<double, 3>(w));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(t.rotation().matrix()(i, j), truth.matrix()(i, j), 2e-7);
        EXPECT_EQ(t.translation(), V3(1, 2, 3));
        // The inverse form carries the plain negated translation, not the rotated -R^T t of a true
        // SE3 inverse; at angle 0.3 the two clearly differ.
        EXPECT_EQ(inv.translation(), V3(-1, -2, -3));
    }
}

TEST(RollingShutter, RefusedInputs) {
    const Cam cam = makeCamera();
    const RS rs = makeCorrector();
    V3 point;
    V2 a, b;
    EXPECT_FALSE(rs.correct(point, a, b, V2(100, 100), 0.0f, cam, 0));
    // The smallest depth distort accepts is 0.01 itself: 0.0099 is refused and the next line
    // passes.
    EXPECT_FALSE(rs.distort(a, V3(0, 0, 0.0099f), cam, 0));
    EXPECT_TRUE(rs.distort(a, V3(0, 0, 0.01f), cam, 0));

    LogCapture log(AR::Common::Logger::ERROR);
    RS off;
    // Only the logged message matters here, so the return value is dropped.
    off.distort(a, V3(0, 0, 1), cam, 0);
    EXPECT_TRUE(log.contains("rsCorrectionEnable"));
}

TEST(RollingShutter, NonConvergenceDiffersBetweenTheForms) {
    const Cam cam = makeCamera(0.0f);
    RS rs = makeCorrector();
    // At depth 5 the velocity below moves the image by 0.0125 * 400 / 5 = 1 pixel per second. With
    // one second per line, an error of one row in the estimate comes back as one row, so iterating
    // never shrinks it.
    rs.setLineTime(1.0f);
    // A row gain of exactly one: the row estimate swings between two values.
    const Vel fast{V3(0, 0.0125f, 0), V3(0, 0, 0)};
    rs.velocities()[0] = fast;
    LogCapture log(AR::Common::Logger::WARNING);
    V2 pixel;
    EXPECT_FALSE(rs.distort(pixel, V3(0, 0.1f, 5), cam, 0));
    EXPECT_TRUE(log.contains("Rolling shutter 'distort' failed to converge on pixel"));
    EXPECT_TRUE(log.contains("in 15 iterations. Should be rare."));
    log.clear();
    // The form that takes the velocity directly returns true and logs nothing for the same input,
    // so its result does not tell a caller that the iteration settled.
    EXPECT_TRUE(rs.distort(pixel, V3(0, 0.1f, 5), cam, fast));
    EXPECT_FALSE(log.contains("failed to converge"));
}

// ---- stereo ----------------------------------------------------------------

using Rig = AR::CV::StereoRigUtils<float>;
using SE3 = AR::Math::SE3<float>;

TEST(StereoTriangulation, MidPointOfTwoRays) {
    const SE3 left;
    const SE3 right(AR::Math::SO3<float>(AR::Math::Vector<float, 3>(0, 0.1f, 0)), V3(-0.1f, 0, 0));
    const V3 x(0.3f, -0.2f, 4.0f);
    // The poses map world to camera, and dividing by depth gives the ideal coordinates that the
    // triangulation takes.
    const V3 xr = right * x;
    V3 out;
    ASSERT_TRUE(Rig::triangulate3Dpoint(left, right, V2(x[0] / x[2], x[1] / x[2]), V2(xr[0] / xr[2], xr[1] / xr[2]),
                                        out));
    EXPECT_NEAR(out[0], x[0], 1e-4);
    EXPECT_NEAR(out[1], x[1], 1e-4);
    // Depth gets a looser bound than x and y because a baseline of 0.1 seen from 4 units away
    // fixes it only weakly.
    EXPECT_NEAR(out[2], x[2], 2e-3);

    LogCapture log(AR::Common::Logger::DEBUG);
    const SE3 shifted(AR::Math::SO3<float>(), V3(-0.1f, 0, 0));
    // Equal ideal coordinates in two unrotated cameras give identical directions, so no closest
    // point exists.
    EXPECT_FALSE(Rig::triangulate3Dpoint(left, shifted, V2(0.1f, 0.2f), V2(0.1f, 0.2f), out));
    EXPECT_TRUE(log.contains("Stereo match found parallel rays"));
}

struct StereoFixture {
    Cam cam = makeCamera();
    SE3 left;
    SE3 right{AR::Math::SO3<float>(), V3(-0.1f, 0, 0)};

    V2 project(const SE3& pose, const V3& x) const {
        V2 p;
        EXPECT_TRUE(cam.tryProjectToPix(pose * x, p));
        return p;
    }
    bool error(const V2& l, const V2& r, float& e) const {
        // The four null pointers take the places of the two correctors and two velocities, which
        // selects the path without rolling shutter.
        return Rig::computeStereoCorrespondenceError(l, r, cam, cam, left, right, 1, 1, e, nullptr, nullptr, nullptr,
                                                     nullptr);
    }
};

TEST(StereoError, ExactMatchAndOffsets) {
    StereoFixture f;
    const V3 x(0.2f, 0.1f, 3);
    const V2 l = f.project(f.left, x), r = f.project(f.right, x);
    float e = -1;
    ASSERT_TRUE(f.error(l, r, e));
    EXPECT_NEAR(e, 0, 2e-3);
    // A vertical offset cannot be explained by the horizontal baseline.
    ASSERT_TRUE(f.error(l, r + V2(0, 2), e));
    // The midpoint of the two rays shares the 2 pixel offset between both views, leaving about 1
    // pixel in the right one.
    EXPECT_NEAR(e, 1.0f, 0.05f);
    // Parallel rays: error 0 and true.
    ASSERT_TRUE(f.error(V2(320, 240), V2(320, 240), e));
    EXPECT_EQ(e, 0);
}

TEST(StereoError, PointsBehindTheLeftCamera) {
    StereoFixture f;
    // Rays that cross at z = -10 and at z = -1.
    for (float z : {-10.0f, -1.0f}) {
        const V3 x(0.5f, 0.0f, z);
        const V3 xr = f.right * x;
        // Dividing by the negative depth gives the forward rays whose backward extensions meet at
        // x.
        const V2 il(x[0] / x[2], x[1] / x[2]), ir(xr[0] / xr[2], xr[1] / xr[2]);
        V2 l, r;
        ASSERT_TRUE(f.cam.tryIdeal2pixel(il, l));
        ASSERT_TRUE(f.cam.tryIdeal2pixel(ir, r));
        float e = -1;
        const bool ok = f.error(l, r, e);
        // The far substitute misses the right pixel by nearly 40 pixels for z = -1 but only by
        // about 4 for z = -10. The first must be refused, the second accepted.
        if (z == -1.0f) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        // Replaced by the point 1000 along the left ray, weight one half.
        const V3 far = V3(il[0], il[1], 1) * 1000.0f;
        const V2 predicted = f.project(f.right, far);
        EXPECT_NEAR(e, 0.5f * std::hypot(predicted[0] - r[0], predicted[1] - r[1]), 1e-2);
    }
}

TEST(StereoError, RollingShutterPath) {
    StereoFixture f;
    RS rs = makeCorrector();
    const Vel still;
    const V3 x(0.2f, 0.1f, 3);
    const V2 l = f.project(f.left, x), r = f.project(f.right, x);
    float e = -1;
    ASSERT_TRUE(Rig::computeStereoCorrespondenceError(l, r, f.cam, f.cam, f.left, f.right, 3, 3, e, &rs, &rs, &still,
                                                      &still));
    EXPECT_NEAR(e, 0, 2e-3);
    // An observation outside the undistortable area fails.
    EXPECT_FALSE(Rig::computeStereoCorrespondenceError(V2(-5000, 0), r, f.cam, f.cam, f.left, f.right, 3, 3, e, &rs,
                                                       &rs, &still, &still));
}

} // namespace
