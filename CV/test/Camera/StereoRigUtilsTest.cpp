/*
 * Tests the stereo correspondence error through full cameras, which carry their own pose,
 * distortion and rolling-shutter state. A rig projects a point given in the reference frame into
 * both cameras, a test shifts one of the pixels, and the error is compared with a separate
 * computation or with another configuration of the same rig. The remaining cases cover parallel
 * rays, pixels that cannot be undistorted, and the condition for using the rolling-shutter model.
 */
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Stereo/StereoRigUtils.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using AR::Common::Testing::LogCapture;

namespace {

using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using V6 = AR::Math::Vector<float, 6>;
using SE3 = AR::Math::SE3<float>;
using FullCam = AR::CV::FullCamera<float>;
using Rig = AR::CV::StereoRigUtils<float>;

// The pose maps the reference frame into the camera, so a translation of -0.1 in x puts the camera
// centre at +0.1. Output printed by init is swallowed.
FullCam makeCamera(const char* name, const SE3& referenceToLocal, AR::CV::DistortionModel model, float k1,
                   bool rollingShutter) {
    FullCam cam{AR::CV::CamImageId(name)};
    testing::internal::CaptureStdout();
    const bool ok = cam.init(AR::CV::Camera<float>::makeModel(V2(640, 480), V2(400, 400), V2(320, 240),
                                                              V6(k1, 0, 0, 0, 0, 0), V2(0, 0), model),
                             referenceToLocal, AR::CV::CamImageId(name), rollingShutter, 2e-5f,
                             CaptureDetails{}, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return cam;
}

// Camera 1 sits 10 cm to the right of camera 0, turned slightly.
struct StereoRig {
    FullCam cam0, cam1;
    explicit StereoRig(AR::CV::DistortionModel model = AR::CV::RADIAL_2_PARAMETERS, float k1 = -0.1f,
                       bool rs0 = false, bool rs1 = false, const SE3& right = SE3(AR::Math::SO3<float>(V3(0, 0.02f, 0)),
                                                                                 V3(-0.1f, 0, 0)))
        : cam0(makeCamera("left", SE3(), model, k1, rs0)), cam1(makeCamera("right", right, model, k1, rs1)) {}

    // Takes x in the reference frame for either camera, which is also camera 0's frame because its
    // pose is the identity.
    V2 pixel(const FullCam& cam, const V3& x) const {
        V2 p;
        EXPECT_TRUE(cam.projectCameraToDevicePix(x, p));
        return p;
    }
    bool error(const V2& p0, const V2& p1, float& e, float d0 = 3, float d1 = 3) const {
        return Rig::computeStereoCorrespondenceError(p0, p1, cam0, cam1, d0, d1, e);
    }
};

TEST(StereoRigError, AProjectedPointAgreesAndAnOffsetShowsAsItsHalf) {
    const StereoRig rig;
    const V3 x(0.3f, -0.2f, 3.0f);
    // Starts at a value no error can have, so an output left unwritten fails the check.
    float e = -1;
    ASSERT_TRUE(rig.error(rig.pixel(rig.cam0, x), rig.pixel(rig.cam1, x), e));
    EXPECT_NEAR(e, 0.0f, 2e-3f);
    // Pinhole cameras side by side, camera 1's pixel moved off the epipolar
    // line: against the midpoint of the two rays, found here in double
    // precision from the normal equations of the closest points.
    const StereoRig rectified(AR::CV::LINEAR, 0, false, false, SE3(AR::Math::SO3<float>(), V3(-0.1f, 0, 0)));
    const V2 p0 = rectified.pixel(rectified.cam0, x), p1 = rectified.pixel(rectified.cam1, x);
    // The first three offsets are purely vertical; (3, 2) also shifts along the epipolar line,
    // which changes the triangulated depth as well.
    for (const V2& off : {V2(0, 1), V2(0, 4), V2(0, -6), V2(3, 2)}) {
        const V2 q = p1 + off;
        // Without distortion, undoing the principal point and focal length gives the ray directly.
        const double d0[3] = {(p0[0] - 320.0) / 400, (p0[1] - 240.0) / 400, 1};
        const double d1[3] = {(q[0] - 320.0) / 400, (q[1] - 240.0) / 400, 1};
        const double c[3] = {0.1, 0, 0};
        auto dot = [](const double* a, const double* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
        // s d0 - (c + t d1) orthogonal to d0 and d1.
        const double a00 = dot(d0, d0), a01 = -dot(d0, d1), a11 = dot(d1, d1);
        const double b0 = dot(c, d0), b1 = -dot(c, d1);
        // Not zero for these pixels: the point is at depth 3, so the disparity is 400 * 0.1 / 3 =
        // 13.3 pixels and the rays are not parallel.
        const double det = a00 * a11 - a01 * a01;
        const double s0 = (b0 * a11 - a01 * b1) / det, t = (a00 * b1 - a01 * b0) / det;
        double m[3];
        for (int i = 0; i < 3; ++i) m[i] = 0.5 * (s0 * d0[i] + c[i] + t * d1[i]);
        // Subtracting 0.1 moves the midpoint into camera 1, since the error is measured against
        // the pixel seen there.
        const double u = 400 * (m[0] - 0.1) / m[2] + 320, v = 400 * m[1] / m[2] + 240;
        ASSERT_TRUE(rectified.error(p0, q, e));
        EXPECT_NEAR(e, std::hypot(u - q[0], v - q[1]), 2e-3) << off[0] << " " << off[1];
        EXPECT_GT(e, 0.4f * std::fabs(off[1])) << "about half the vertical offset remains";
    }
}

// Identical directions in a rig without rotation never meet: not judged,
// error 0 and true.
TEST(StereoRigError, ParallelRaysAreNoFailure) {
    const StereoRig rig(AR::CV::LINEAR, 0, false, false, SE3(AR::Math::SO3<float>(), V3(-0.1f, 0, 0)));
    float e = -1;
    ASSERT_TRUE(rig.error(V2(400, 300), V2(400, 300), e));
    EXPECT_EQ(e, 0.0f);
}

TEST(StereoRigError, AnObservationOutsideTheUndistortionRangeIsReportedWithItsOwnCoordinates) {
    const StereoRig rig;
    const V3 x(0.1f, 0.1f, 2.0f);
    LogCapture log(AR::Common::Logger::VERBOSE);
    float e = -1;
    // The bad pixel is passed as the second observation here and as the first one below, so both
    // undistortion checks are reached and each must print its own coordinates.
    EXPECT_FALSE(rig.error(rig.pixel(rig.cam0, x), V2(-50, -60), e));
    EXPECT_TRUE(log.contains(
        "Stereo::computeStereoCorrespondenceError() - point -50.00 -60.00 is out of undistortable area"));
    log.clear();
    EXPECT_FALSE(rig.error(V2(-70, -80), rig.pixel(rig.cam1, x), e));
    EXPECT_TRUE(log.contains(
        "Stereo::computeStereoCorrespondenceError() - point -70.00 -80.00 is out of undistortable area"));
}

// The rolling-shutter model is used with both cameras' own velocities, and
// only when both have it on.
TEST(StereoRigError, RollingShutterOnlyWhenBothCamerasHaveIt) {
    const V3 x(0.3f, 0.25f, 2.5f);
    // Keeps the error well away from zero, so a change caused by motion can show in it.
    const V2 offset(0.7f, 1.5f);
    auto errorOf = [&](bool rs0, bool rs1, bool moving) {
        StereoRig rig(AR::CV::RADIAL_2_PARAMETERS, -0.1f, rs0, rs1);
        if (moving) {
            // Camera 1 only turns while its rows are read.
            AR::CV::RollingShutterCorrector<float>& rs = rig.cam1.getRSCorrector();
            // The flag is on while the velocity is set and then put back. Each moving case thus
            // holds the same motion and differs only in which cameras have the model enabled.
            const bool on = rs.rsCorrectionEnable;
            rs.rsCorrectionEnable = true;
            // 20 rad/s over a line time of 2e-5 s turns the camera by 0.0004 rad per row, about
            // 0.16 pixels at focal length 400.
            rs.setVelocity(V3(0, 0, 0), V3(0, 20.0f, 0), 0);
            rs.rsCorrectionEnable = on;
        }
        float e = -1;
        EXPECT_TRUE(rig.error(rig.pixel(rig.cam0, x), rig.pixel(rig.cam1, x) + offset, e, 2.5f, 2.5f));
        return e;
    };
    // The baseline has motion stored but both models off. Enabling a single camera must reproduce
    // it, which shows that the motion is then ignored.
    const float still = errorOf(false, false, true);
    EXPECT_FLOAT_EQ(errorOf(true, false, true), still);
    EXPECT_FLOAT_EQ(errorOf(false, true, true), still);
    EXPECT_NEAR(errorOf(true, true, false), still, 1e-3f) << "without motion the model changes nothing";
    EXPECT_GT(std::fabs(errorOf(true, true, true) - still), 0.01f) << "with motion it does";
}

} // namespace
