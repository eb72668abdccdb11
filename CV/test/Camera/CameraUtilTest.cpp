#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/CameraUtil.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

using AR::Common::Testing::LogCapture;

namespace {

using Cam = AR::CV::Camera<float>;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using V6 = AR::Math::Vector<float, 6>;

struct Lens {
    const char* name;
    V2 focal;
    V6 radial;
    V2 tangential;
    AR::CV::DistortionModel model;
};

bool initCamera(Cam& cam, const Lens& lens) {
    testing::internal::CaptureStdout();
    const bool ok = cam.init(V2(640, 480), lens.focal, V2(320, 240), lens.radial, lens.tangential, lens.model);
    testing::internal::GetCapturedStdout();
    return ok;
}

// The box of the pixels that unproject, through the camera's own unprojection.
AR::Math::Rectangle<float> boxOfUnprojected(const Cam& cam, const std::vector<V2>& pixels) {
    AR::Math::Rectangle<float> box(FLT_MAX, -FLT_MAX, FLT_MAX, -FLT_MAX);
    for (const V2& p : pixels) {
        V3 x;
        if (!cam.tryUnprojectFromPix(p, x, 1.0f)) continue;
        box.minX = std::min(box.minX, x[0]);
        box.maxX = std::max(box.maxX, x[0]);
        box.minY = std::min(box.minY, x[1]);
        box.maxY = std::max(box.maxY, x[1]);
    }
    return box;
}

// The fixed samples of a 640x480 image: two corners (one of them past the
// last pixel), the other two, the edge midpoints and the centre.
std::vector<V2> fixedSamples() {
    return {V2(0, 0),   V2(640, 480), V2(0, 479),   V2(639, 0),  V2(320, 0),
            V2(320, 479), V2(639, 240), V2(320, 240), V2(0, 240)};
}

void expectBox(const AR::Math::Rectangle<float>& got, const AR::Math::Rectangle<float>& want, float tol) {
    EXPECT_NEAR(got.minX, want.minX, tol);
    EXPECT_NEAR(got.maxX, want.maxX, tol);
    EXPECT_NEAR(got.minY, want.minY, tol);
    EXPECT_NEAR(got.maxY, want.maxY, tol);
}

// A pinhole seeing its whole image: the rectangle spanned by (0, 0) and
// (W, H), not (W - 1, H - 1). The field-of-view circle reaches past the
// image, where its points (which would unproject) are left out.
TEST(CamCoordBoundaries, PinholeIsTheImageRectangleInNormalisedCoordinates) {
    Cam cam;
    ASSERT_TRUE(initCamera(cam, {"pinhole", V2(400, 410), V6(), V2(0, 0), AR::CV::LINEAR}));
    ASSERT_GT(cam.getFOVPixels(), 240.0f) << "the circle leaves the image";
    LogCapture log(AR::Common::Logger::ERROR);
    const auto box = AR::CV::computeCamCoordApproxBoundaries(cam);
    expectBox(box, {-320.0f / 400, 320.0f / 400, -240.0f / 410, 240.0f / 410}, 1e-6f);
    EXPECT_TRUE(log.lines().empty());
}

// Distorted lenses: the box of the camera's own unprojection of the samples.
// Their corners lie past the undistortion range, so the edge midpoints bound
// the box, the left one as well as the right one.
TEST(CamCoordBoundaries, DistortedLensesAreTheBoxOfTheUnprojectedSamples) {
    const Lens lenses[] = {
        {"barrel", V2(400, 410), V6(-0.12f, 0.02f, 0, 0, 0, 0), V2(0, 0), AR::CV::RADIAL_3_PARAMETERS},
        {"barrel, tangential", V2(400, 410), V6(-0.12f, 0.02f, 0, 0, 0, 0), V2(0.004f, -0.003f),
         AR::CV::RADIAL_3_PARAMETERS},
        {"pincushion", V2(400, 410), V6(0.1f, 0, 0, 0, 0, 0), V2(0, 0), AR::CV::RADIAL_2_PARAMETERS},
    };
    for (const Lens& lens : lenses) {
        SCOPED_TRACE(lens.name);
        Cam cam;
        ASSERT_TRUE(initCamera(cam, lens));
        V3 corner;
        ASSERT_FALSE(cam.tryUnprojectFromPix(V2(0, 0), corner, 1.0f));
        const std::vector<V2> samples = fixedSamples();
        const auto box = AR::CV::computeCamCoordApproxBoundaries(cam);
        expectBox(box, boxOfUnprojected(cam, samples), 1e-6f);

        V3 left, right;
        ASSERT_TRUE(cam.tryUnprojectFromPix(V2(0, 240), left, 1.0f));
        ASSERT_TRUE(cam.tryUnprojectFromPix(V2(639, 240), right, 1.0f));
        EXPECT_LE(box.minX, left[0]);
        EXPECT_GE(box.maxX, right[0]);
        EXPECT_LT(box.minX, -0.7f) << "the left side is covered";
        // Barrel distortion pushes the edges out past the pinhole's, pincushion pulls them in.
        if (lens.radial[0] < 0)
            EXPECT_GT(box.maxX, 319.0f / 400);
        else
            EXPECT_LT(box.maxX, 319.0f / 400);
    }
}

// A fisheye whose valid circle lies inside the image columns: where the
// corners and edges no longer undistort, the circle's points on the image
// give the box, and their unprojections project back onto the circle.
TEST(CamCoordBoundaries, FisheyeTakesTheValidCirclePointsOnTheImage) {
    Cam cam;
    // fx > fy: the circle's left and right points lie inside the valid range.
    ASSERT_TRUE(initCamera(cam, {"fisheye", V2(160, 140), V6(0.9f, 0, 0, 0, 0, 0), V2(0, 0),
                                 AR::CV::FISHEYE_1_PARAMETER}));
    const float r = cam.getFOVPixels();
    ASSERT_LT(r, 320.0f);
    std::vector<V2> samples = fixedSamples();
    const V2 left(320 - r, 240), right(320 + r, 240);
    const auto fixedOnly = boxOfUnprojected(cam, samples);
    samples.push_back(left);
    samples.push_back(right);
    const auto box = AR::CV::computeCamCoordApproxBoundaries(cam);
    expectBox(box, boxOfUnprojected(cam, samples), 1e-5f);
    EXPECT_LT(box.minX, fixedOnly.minX) << "the circle widens the box";

    V2 back;
    ASSERT_TRUE(cam.tryProjectToPix(V3(box.minX, 0, 1), back));
    EXPECT_NEAR(back[0], left[0], 0.05f);
    EXPECT_NEAR(back[1], 240.0f, 0.05f);
}

TEST(CamCoordBoundaries, NothingUndistortedLogsTwiceAndReturnsTheEmptyBox) {
    const Cam cam; // empty tables: no pixel undistorts
    LogCapture log(AR::Common::Logger::ERROR);
    const auto box = AR::CV::computeCamCoordApproxBoundaries(cam);
    EXPECT_EQ(box.minX, FLT_MAX);
    EXPECT_EQ(box.maxX, -FLT_MAX);
    EXPECT_EQ(box.minY, FLT_MAX);
    EXPECT_EQ(box.maxY, -FLT_MAX);
    EXPECT_EQ(log.count("MapperBridge::computeCamCoordBoundaries: maxCamCoord not found"), 2u);
    EXPECT_FALSE(log.contains("not a rectangle"));
}

// Only the centre undistorts: a point, not a rectangle, reported and returned.
TEST(CamCoordBoundaries, ASinglePointIsReportedAsNoRectangle) {
    Cam cam;
    ASSERT_TRUE(initCamera(cam, {"narrow fisheye", V2(100, 100), V6(-0.02f, 0.003f, -0.001f, 0.0002f, 0, 0),
                                 V2(0, 0), AR::CV::FISHEYE_4_PARAMETERS}));
    LogCapture log(AR::Common::Logger::ERROR);
    const auto box = AR::CV::computeCamCoordApproxBoundaries(cam);
    expectBox(box, {0, 0, 0, 0}, 0.0f);
    EXPECT_EQ(log.count("MapperBridge::computeCamCoordBoundaries: minCamCoord = (0.000000, 0.000000), maxCamCoord = "
                        "(0.000000, 0.000000) - not a rectangle"),
              1u);
    EXPECT_FALSE(log.contains("maxCamCoord not found"));
}

// The one-parameter fisheye in closed form: the ideal radius of a distorted one.
double fisheyeIdealRadius(double distorted, double w) { return std::tan(w * distorted) / (2 * std::tan(w / 2)); }

// A fisheye whose field of view ends inside the image columns: the left and
// right pixels are a radius less one from the principal point, top and bottom
// clamped to rows 0 and H. The side planes through the centre and consecutive
// corners hold the rays inside and not those beyond.
TEST(CameraFrustumModel, FisheyeCornersAgainstTheClosedFormAndRaysInAndOut) {
    const float f = 100, w = 0.5f;
    Cam cam;
    ASSERT_TRUE(initCamera(cam, {"fisheye", V2(f, f), V6(w, 0, 0, 0, 0, 0), V2(0, 0), AR::CV::FISHEYE_1_PARAMETER}));
    const float rho = cam.getFOVPixels() - 1;
    ASSERT_GT(320 - rho, 0.0f);
    ASSERT_LT(240 - rho, 0.0f);
    const float d = 2.0f;
    const auto m = AR::CV::createFrustumModel(cam, d);
    const V3 LT = m[0], RT = m[1], RB = m[3], LB = m[5];
    for (const V3& c : {LT, RT, RB, LB}) EXPECT_FLOAT_EQ(c[2], d);
    const double side = d * fisheyeIdealRadius(rho / f, w), vertical = d * fisheyeIdealRadius(240 / f, w);
    EXPECT_NEAR(LT[0], -side, 2e-3 * side);
    EXPECT_NEAR(RT[0], side, 2e-3 * side);
    EXPECT_NEAR(LT[1], -vertical, 2e-3 * vertical);
    EXPECT_NEAR(LB[1], vertical, 2e-3 * vertical);
    EXPECT_EQ(RB, V3(RT[0], LB[1], d));

    const V3 corners[4] = {LT, RT, RB, LB};
    auto inside = [&](const V3& x) {
        for (int i = 0; i < 4; ++i)
            if (AR::Math::dot(AR::Math::cross(corners[i], corners[(i + 1) % 4]), x) < 0) return false;
        return true;
    };
    const float x = LT[0] / d, y = LT[1] / d;
    EXPECT_TRUE(inside(V3(0, 0, 1)));
    EXPECT_TRUE(inside(V3(0.99f * x, 0.99f * y, 1)));
    EXPECT_TRUE(inside(V3(-0.99f * x, -0.99f * y, 1)));
    EXPECT_FALSE(inside(V3(1.01f * x, 0, 1)));
    EXPECT_FALSE(inside(V3(-1.01f * x, 0, 1)));
    EXPECT_FALSE(inside(V3(0, 1.01f * y, 1)));
    EXPECT_FALSE(inside(V3(0, -1.01f * y, 1)));
    EXPECT_FALSE(inside(V3(0, 0, -1))) << "behind the camera";
}

TEST(CameraFrustumModel, FailedUnprojectionIsReportedOnceAndLeavesZeros) {
    const Cam cam;
    LogCapture log(AR::Common::Logger::ERROR);
    const auto m = AR::CV::createFrustumModel(cam, 1.0f);
    EXPECT_EQ(log.count("result == true"), 1u);
    for (const V3& p : m) EXPECT_EQ(p, V3(0, 0, 0));
}

} // namespace
