/*
 * Checks the camera class against independent references: a double-precision formula for each lens
 * model, finite differences for covariance, and hand-computed values for XML text, hashes and
 * frustums. Many tests build their camera through initCamera, which feeds in one fixed set of
 * intrinsics; closedFormPixel repeats the same focal lengths and principal point as literals, so
 * the two must change together. Lens models come from one shared table, which tests either loop
 * over or index by position. The limit tests read the ends of the camera's own lookup tables and
 * then probe just inside or outside them.
 */
#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/XML.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

using AR::Common::Testing::LogCapture;

namespace {

using AR::CV::DistortionModel;
using CamF = AR::CV::Camera<float>;
using CamD = AR::CV::Camera<double>;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;

// Coefficients are held in double so that the reference formula loses nothing; initCamera rounds
// them to the camera's own precision. Slots that a model does not use must be zero:
// RefusesInvalidAndUnfittableModels shows a two-parameter model with a nonzero third coefficient
// being turned down.
struct ModelCase {
    DistortionModel model;
    std::array<double, 6> c;
};

// Tests pick entries by index, for example 0 for the linear lens, 3 for the rational one and 5 for
// the four-parameter fisheye. Append new cases at the end, because inserting one would silently
// switch those tests to another model.
const ModelCase kCases[] = {
    {AR::CV::LINEAR, {0, 0, 0, 0, 0, 0}},
    {AR::CV::RADIAL_2_PARAMETERS, {-0.2, 0.05, 0, 0, 0, 0}},
    {AR::CV::RADIAL_3_PARAMETERS, {-0.25, 0.08, -0.01, 0, 0, 0}},
    {AR::CV::RADIAL_6_PARAMETERS, {0.3, -0.02, 0.001, 0.5, 0.01, 0.002}},
    {AR::CV::FISHEYE_1_PARAMETER, {0.9, 0, 0, 0, 0, 0}},
    {AR::CV::FISHEYE_4_PARAMETERS, {-0.02, 0.003, -0.001, 0.0002, 0, 0}},
};

// The lens in closed form, double precision, written from the models.
std::array<double, 2> closedFormPixel(const ModelCase& mc, std::array<double, 2> t, double x, double y) {
    const double r = std::hypot(x, y);
    const auto& c = mc.c;
    double rd;
    switch (mc.model) {
    // Here c[0] is an angle in radians. With 0.9 and r = 0.55, 2 * 0.55 * tan(0.45) is about
    // 0.531, its arctangent 0.488, and rd about 0.543.
    case AR::CV::FISHEYE_1_PARAMETER: rd = std::atan(2 * r * std::tan(c[0] / 2)) / c[0]; break;
    case AR::CV::FISHEYE_4_PARAMETERS: {
        // This model's polynomial runs over the ray angle atan(r), not over the radius as in the
        // default branch.
        const double th = std::atan(r), q = th * th;
        rd = th * (1 + c[0] * q + c[1] * q * q + c[2] * q * q * q + c[3] * q * q * q * q);
        break;
    }
    case AR::CV::LINEAR: rd = r; break;
    default: {
        const double s = r * r;
        // One rational formula serves the two-, three- and six-parameter models, since zero
        // coefficients drop out and leave a denominator of 1. For {-0.2, 0.05} at r = 0.3, s is
        // 0.09 and the factor is 1 - 0.018 + 0.000405 = 0.982405.
        rd = r * (1 + c[0] * s + c[1] * s * s + c[2] * s * s * s) / (1 + c[3] * s + c[4] * s * s + c[5] * s * s * s);
    }
    }
    // At the centre rd / r would be 0 / 0, and the NaN would spread into both coordinates. The
    // replacement is the limit of the ratio for r going to 0: 2 * tan(c/2) / c for the
    // one-parameter fisheye, about 1.073 at 0.9, and 1 for the others.
    const double k = r > 0 ? rd / r : (mc.model == AR::CV::FISHEYE_1_PARAMETER ? 2 * std::tan(c[0] / 2) / c[0] : 1);
    double dx = k * x, dy = k * y;
    const double r2 = x * x + y * y;
    // The tangential shift is computed from the undistorted x and y and added after radial
    // scaling. With t = (0.002, -0.001) at (0.3, 0), dx changes by -0.001 * 0.27 = -0.00027 and dy
    // by 0.002 * 0.09 = 0.00018, roughly a tenth of a pixel.
    dx += 2 * t[0] * x * y + t[1] * (r2 + 2 * x * x);
    dy += t[0] * (r2 + 2 * y * y) + 2 * t[1] * x * y;
    return {400 * dx + 320, 410 * dy + 240};
}

// Returns the result of init instead of asserting on it, so tests can also use it for models that
// must be refused. Standard output is swallowed during init; the result is stored first so that
// the capture is closed before returning. GoogleTest allows one stdout capture at a time, so do
// not call this inside another.
template <class P>
bool initCamera(AR::CV::Camera<P>& cam, const ModelCase& mc, std::array<double, 2> t) {
    AR::Math::Vector<P, 6> c;
    for (int i = 0; i < 6; ++i) c[i] = P(mc.c[i]);
    testing::internal::CaptureStdout();
    const bool ok = cam.init(AR::Math::Vector<P, 2>(640, 480), AR::Math::Vector<P, 2>(400, 410),
                             AR::Math::Vector<P, 2>(320, 240), c, AR::Math::Vector<P, 2>(P(t[0]), P(t[1])), mc.model);
    testing::internal::GetCapturedStdout();
    return ok;
}

// Both directions are measured against the closed form before the round trip is tried, so that a
// forward and an inverse error which cancel each other cannot pass.
TEST(CameraRoundTrip, PixelToIdealToPixelAgainstTheClosedForm) {
    for (const auto& t : {std::array<double, 2>{0, 0}, std::array<double, 2>{0.002, -0.001}}) {
        for (const ModelCase& mc : kCases) {
            CamF cam;
            ASSERT_TRUE(initCamera(cam, mc, t)) << AR::CV::distortionModelName(mc.model);
            // Radius 0 exercises the centre, where a ratio of radii is undefined. The three angles
            // fall in the first, second and third quadrants, so both signs of x and y occur.
            for (double radius : {0.0, 0.004, 0.05, 0.3, 0.55}) {
                for (double angle : {0.3, 2.0, 4.5}) {
                    const double x = radius * std::cos(angle), y = radius * std::sin(angle);
                    const auto truth = closedFormPixel(mc, t, x, y);
                    V2 pixel, ideal, back;
                    ASSERT_TRUE(cam.tryIdeal2pixel(V2(float(x), float(y)), pixel));
                    EXPECT_NEAR(pixel[0], truth[0], 1e-3) << AR::CV::distortionModelName(mc.model);
                    EXPECT_NEAR(pixel[1], truth[1], 1e-3) << AR::CV::distortionModelName(mc.model);
                    ASSERT_TRUE(cam.tryPixel2ideal(V2(float(truth[0]), float(truth[1])), ideal));
                    // At a focal length of 400, 2e-6 in ideal coordinates is about 0.0008 pixel,
                    // in line with the 1e-3 pixel bound used for the forward direction.
                    EXPECT_NEAR(ideal[0], x, 2e-6);
                    EXPECT_NEAR(ideal[1], y, 2e-6);
                    ASSERT_TRUE(cam.tryIdeal2pixel(ideal, back));
                    EXPECT_NEAR(back[0], truth[0], 1e-3);
                    EXPECT_NEAR(back[1], truth[1], 1e-3);
                }
            }
            // Beyond either limit every conversion is refused.
            V2 out;
            // The tables are indexed by squared radius, hence the square roots. The distortion
            // table's end limits undistorted points, the undistortion table's end limits distorted
            // ones.
            const float sd = std::sqrt(cam.getDistortionTable().rangeEnd());
            const float su = std::sqrt(cam.getUndistortionTable().rangeEnd());
            // (0.6, 0.8) has length 1, so the scaled vector's radius is exactly the factor: one
            // percent past the limit.
            EXPECT_FALSE(cam.tryIdeal2pixel(V2(0.6f, 0.8f) * (sd * 1.01f), out));
            EXPECT_FALSE(cam.tryUndistort(V2(0.8f, -0.6f) * (su * 1.01f), out));
            // Subtracting 320 and dividing by 400 turns this pixel back into a distorted radius of
            // su * 1.01 on the x axis.
            EXPECT_FALSE(cam.tryPixel2ideal(V2(320 + 400 * su * 1.01f, 240), out));
        }
    }
}

TEST(CameraRoundTrip, DoubleInstanceAgrees) {
    for (const ModelCase& mc : kCases) {
        CamD cam;
        ASSERT_TRUE(initCamera(cam, mc, {0, 0}));
        const auto truth = closedFormPixel(mc, {0, 0}, 0.2, -0.3);
        AR::Math::Vector<double, 2> pixel;
        ASSERT_TRUE(cam.tryIdeal2pixel(AR::Math::Vector<double, 2>(0.2, -0.3), pixel));
        EXPECT_NEAR(pixel[0], truth[0], 1e-3);
        EXPECT_NEAR(pixel[1], truth[1], 1e-3);
    }
}

TEST(CameraLimits, BeyondTheTablesEveryConversionFails) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[2], {0, 0}));
    // Unlike in the round-trip test, su and sd are squared radii here; the root is taken where a
    // coordinate is needed.
    const float su = cam.getUndistortionTable().rangeEnd();
    const float sd = cam.getDistortionTable().rangeEnd();
    // (7, 7) is a marker: a refused conversion must leave the caller's output as it was.
    V2 out(7, 7);
    const float rEdge = std::sqrt(su);
    // The distorted radius at the table's upper end is refused, just inside is not.
    EXPECT_FALSE(cam.tryUndistortSymmetric(V2(rEdge, 0) * (1.0f + 1e-6f), out));
    EXPECT_EQ(out, V2(7, 7));
    EXPECT_TRUE(cam.tryUndistortSymmetric(V2(rEdge * 0.999f, 0), out));
    EXPECT_FALSE(cam.tryDistort(V2(std::sqrt(sd) * 1.001f, 0), out));
    // With depth 1 the perspective division changes nothing, so x is the ideal radius and the
    // distortion limit applies directly.
    EXPECT_FALSE(cam.tryProjectToPix(V3(std::sqrt(sd) * 1.001f, 0, 1), out));
}

// A NaN coordinate lies in no table range: refused on every path.
TEST(CameraLimits, UndefinedCoordinatesAreRefused) {
    // Comparisons with NaN are false, so a check phrased as "refuse if r > end" would let it
    // through; range and depth checks have to be phrased as conditions for acceptance.
    const float nan = std::nanf("");
    for (const auto& t : {std::array<double, 2>{0, 0}, std::array<double, 2>{0.002, -0.001}}) {
        CamF cam;
        ASSERT_TRUE(initCamera(cam, kCases[1], t));
        V2 out;
        EXPECT_FALSE(cam.tryPixel2ideal(V2(nan, 240), out));
        EXPECT_FALSE(cam.tryIdeal2pixel(V2(0.1f, nan), out));
        EXPECT_FALSE(cam.tryProjectToPix(V3(0, 0, nan), out));
    }
}

TEST(CameraLimits, DepthThreshold) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[1], {0, 0}));
    V2 pixel(1, 1);
    // The smallest accepted depth is 0.01, inclusive: 0.0099 is refused and leaves the pixel
    // untouched, while 0.01 projects the axis point exactly onto the principal point.
    EXPECT_FALSE(cam.tryProjectToPix(V3(0, 0, 0.0099f), pixel));
    EXPECT_EQ(pixel, V2(1, 1));
    EXPECT_TRUE(cam.tryProjectToPix(V3(0, 0, 0.01f), pixel));
    EXPECT_EQ(pixel, V2(320, 240));

    LogCapture log(AR::Common::Logger::ERROR);
    V3 point;
    // Unprojecting at depth 0 logs an error but still returns true and yields a point with z = 0,
    // so the return value does not report a bad depth.
    EXPECT_TRUE(cam.tryUnprojectFromPix(V2(420, 240), point, 0));
    EXPECT_TRUE(log.contains("depth>0"));
    EXPECT_EQ(point[2], 0.0f);
    EXPECT_TRUE(cam.tryUnprojectFromPix(V2(320, 240 + 41), point, 2));
    // 41 pixels below the centre over a focal length of 410 is a distorted radius of 0.1. The
    // factor is looked up by the square of that, 0.01, and the result is scaled by the depth 2.
    EXPECT_NEAR(point[1], 2 * 0.1f * cam.getCamModel().undistortionFactor(0.01f), 1e-5);
}

// With both tangential coefficients zero the iterative undistortion has nothing to correct, so it
// must land on the direct radial solution.
TEST(CameraLimits, TangentialIterationEqualsSymmetricWithoutTangentialTerms) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[3], {0, 0}));
    V2 a, b;
    ASSERT_TRUE(cam.tryUndistortSymmetric(V2(0.3f, -0.2f), a));
    ASSERT_TRUE(cam.tryUndistortTangential(V2(0.3f, -0.2f), b));
    EXPECT_NEAR(a[0], b[0], 1e-7);
    EXPECT_NEAR(a[1], b[1], 1e-7);
}

TEST(CameraInit, RefusesInvalidAndUnfittableModels) {
    LogCapture log(AR::Common::Logger::ERROR);
    CamF cam;
    ModelCase bad = kCases[1];
    // The two-parameter model has no third coefficient, so a nonzero value there makes the
    // intrinsics invalid.
    bad.c[2] = 0.1;
    EXPECT_FALSE(initCamera(cam, bad, {0, 0}));
    EXPECT_TRUE(log.contains("Cannot initialize camera from invalid intrinsics"));
    // isInitialized() answers true although the only init on this camera was refused. Whether init
    // worked can be learned only from its return value.
    EXPECT_TRUE(cam.isInitialized());

    // A model value outside the enumeration passes the check but has empty
    // valid ranges: init fails and every conversion answers false.
    log.clear();
    CamModel::CameraModel<float> unknown;
    unknown.mSize = {640, 480};
    unknown.mPrincipalPoint = {320, 240};
    unknown.mFocalLength = {400, 400};
    unknown.mModel = DistortionModel(7);
    testing::internal::CaptureStdout();
    // The hand-filled model needs its valid ranges computed before it goes to init; for this
    // unknown model value they come out empty.
    unknown.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    CamF other;
    EXPECT_FALSE(other.init(unknown));
    EXPECT_TRUE(log.contains("Relative approximation error in distortion too high (inf)"));
    V2 out;
    EXPECT_FALSE(other.tryPixel2ideal(V2(320, 240), out));
    EXPECT_FALSE(other.tryIdeal2pixel(V2(0, 0), out));
}

TEST(CameraInit, CorrectedFocalLengthAndCopies) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[1], {0, 0}));
    // The scalar is the mean of both focal lengths, (400 + 410) / 2. This lens has slope 1 at the
    // centre, so no correction shows.
    EXPECT_FLOAT_EQ(cam.getCorrectedFocalLength(), 405);
    EXPECT_FLOAT_EQ(cam.getInvFocalLengthVec()[0], 1.0f / 400);
    CamF fish;
    ASSERT_TRUE(initCamera(fish, kCases[4], {0, 0}));
    // The slope of the one-parameter fisheye at the centre, about 1.073, which raises the
    // corrected y focal length from 410 to about 440.1.
    const float d0 = 2 * std::tan(0.45f) / 0.9f;
    EXPECT_NEAR(fish.getCorrectedFocalLengthVec()[1], 410 * d0, 1e-3);

    CamF copy = cam.clone();
    // Replacing the source shows that the clone does not rely on tables that only the source keeps
    // alive.
    cam = CamF();
    V2 pixel;
    EXPECT_TRUE(copy.tryIdeal2pixel(V2(0.1f, 0.1f), pixel));
}

TEST(CameraCovariance, FiniteDifferenceJacobian) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[3], {0.001, 0.002}));
    // An off-axis pixel combined with a correlated covariance gives the off-diagonal terms of the
    // Jacobian a part in the result.
    const V2 pixel(500, 100);
    AR::Math::Matrix<float, 2, 2> cov(4, 1, 1, 3), out, outVar, diag(2, 0, 0, 2);
    V2 ideal, ideal2;
    ASSERT_TRUE(cam.tryUndistortFeatMeasCov(pixel, cov, ideal, out));
    EXPECT_NEAR(out(0, 1), out(1, 0), 1e-12);
    // J by central differences of the undistortion, one pixel apart.
    V2 ux0, ux1, uy0, uy1;
    // The two samples lie half a pixel either side, one pixel apart in total, so their plain
    // difference is already the derivative per pixel.
    ASSERT_TRUE(cam.tryPixel2ideal(pixel - V2(0.5f, 0), ux0));
    ASSERT_TRUE(cam.tryPixel2ideal(pixel + V2(0.5f, 0), ux1));
    ASSERT_TRUE(cam.tryPixel2ideal(pixel - V2(0, 0.5f), uy0));
    ASSERT_TRUE(cam.tryPixel2ideal(pixel + V2(0, 0.5f), uy1));
    const double j00 = ux1[0] - ux0[0], j10 = ux1[1] - ux0[1], j01 = uy1[0] - uy0[0], j11 = uy1[1] - uy0[1];
    // The diagonal of J * cov * J^T written out for cov = (4, 1; 1, 3). The 2 percent tolerance
    // leaves room for the finite differences.
    const double c00 = j00 * (4 * j00 + j01) + j01 * (j00 + 3 * j01);
    const double c11 = j10 * (4 * j10 + j11) + j11 * (j10 + 3 * j11);
    EXPECT_NEAR(out(0, 0), c00, 2e-2 * c00);
    EXPECT_NEAR(out(1, 1), c11, 2e-2 * c11);
    // The scalar overload takes a variance, not a standard deviation: 2 must give exactly the
    // result of the matrix diag(2, 2).
    ASSERT_TRUE(cam.tryUndistortFeatMeasCov(pixel, 2.0f, ideal2, outVar));
    AR::Math::Matrix<float, 2, 2> outDiag;
    ASSERT_TRUE(cam.tryUndistortFeatMeasCov(pixel, diag, ideal2, outDiag));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_EQ(outVar(i, j), outDiag(i, j));
}

TEST(CameraFov, SaturatesAtTheValidArea) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[0], {0, 0}));
    EXPECT_NEAR(cam.getFOV(400), 2 * std::atan(0.5f), 1e-6);
    // In the linear model distorted and undistorted radii coincide, so the end of the undistortion
    // table gives the widest half angle directly as atan(rMax).
    const float rMax = std::sqrt(cam.getUndistortionTable().rangeEnd());
    // A million pixels reaches far past the valid area, so the angle stops at the table's limit
    // instead of growing towards 180 degrees.
    EXPECT_NEAR(cam.getFOV(1e6f), 2 * std::atan(rMax), 1e-5);
    EXPECT_NEAR(cam.getFOVPixels(), 405 * rMax, 1e-3);
}

// ---- XML element and hash --------------------------------------------------

std::string attr(const TiXmlElement* e, const char* name) {
    const char* v = e->Attribute(name);
    return v ? v : "<absent>";
}

// Lists names in document order, each followed by a space, so the comparisons fix the order of the
// attributes as well as their presence.
std::string attributeNames(const TiXmlElement* e) {
    std::string names;
    for (const TiXmlAttribute* a = e->FirstAttribute(); a; a = a->Next()) names += std::string(a->Name()) + " ";
    return names;
}

TEST(CameraXML, CurrentFormat) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[2], {0, 0}));
    std::unique_ptr<TiXmlElement> e(cam.toXMLNode(CamF::CURRENT_FORMAT));
    EXPECT_STREQ(e->Value(), "Calibration");
    // There is no tangential_distortion in this list because both terms are zero; the second
    // camera below shows it appearing once one is not.
    EXPECT_EQ(attributeNames(e.get()),
              "size principal_point focal_length model radial_distortion distortion_limit undistortion_limit ");
    EXPECT_EQ(attr(e.get(), "size"), "640 480 ");
    EXPECT_EQ(attr(e.get(), "focal_length"), "400 410 ");
    EXPECT_EQ(attr(e.get(), "model"), "RADIAL_3_PARAMETERS");
    // Numbers carry eight significant digits, which exposes the float rounding of 0.08 and 0.01,
    // and a space follows each value, including the last.
    EXPECT_EQ(attr(e.get(), "radial_distortion"), "-0.25 0.079999998 -0.0099999998 0 0 0 ");
    const std::string limit = attr(e.get(), "distortion_limit");
    // The difference counts the dot and everything after it: 1 + 6 = 7, which also rules out a
    // trailing space.
    EXPECT_EQ(limit.size() - limit.find('.'), 7u); // six decimals

    CamF tang;
    ASSERT_TRUE(initCamera(tang, kCases[0], {0.5, 0}));
    std::unique_ptr<TiXmlElement> t(tang.toXMLNode(CamF::CURRENT_FORMAT));
    EXPECT_EQ(attr(t.get(), "tangential_distortion"), "0.5 0 ");
}

TEST(CameraXML, OldFormats) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, {AR::CV::RADIAL_3_PARAMETERS, {0.1, 0.01, 0, 0, 0, 0}}, {0, 0}));
    std::unique_ptr<TiXmlElement> e(cam.toXMLNode(CamF::OLD_FORMAT));
    EXPECT_EQ(attributeNames(e.get()), "size principal_point focal_length radial_distortion_8 ");
    // The tangential pair sits in slots 2 and 3, between the second and third radial coefficients.
    // The third coefficient is zero here but is written as 1e-8, not as 0.
    EXPECT_EQ(attr(e.get(), "radial_distortion_8"), "0.1 0.0099999998 0 0 9.9999999e-09 0 0 0 ");

    CamF fish;
    ASSERT_TRUE(initCamera(fish, kCases[5], {0, 0}));
    std::unique_ptr<TiXmlElement> f(fish.toXMLNode(CamF::CURRENT_AND_OLD_FORMAT));
    // In the combined format the shared attributes appear once, followed by the old ones and then
    // the current ones.
    EXPECT_EQ(attributeNames(f.get()), "size principal_point focal_length fish_eye radial_distortion_8 model "
                                       "radial_distortion distortion_limit undistortion_limit ");
    EXPECT_EQ(attr(f.get(), "fish_eye"), "true");
}

// The old eight-value layout depends on the model. The linear case drops all radial terms, and the
// four-parameter fisheye puts its own coefficients in slots 2 and 3, so the tangential pair is
// lost. The two-parameter case passes on even the coefficients it does not use.
TEST(CameraXML, OldVectorPerModel) {
    using V6 = AR::Math::Vector<double, 6>;
    using V8 = AR::Math::Vector<double, 8>;
    const AR::Math::Vector<double, 2> t(0.01, 0.02);
    const V6 c(0.1, 0.2, 0.3, 0.4, 0.5, 0.6);
    struct {
        DistortionModel model;
        AR::CV::OLD_DISTORTION_MODE mode;
        V8 vec;
    } cases[] = {
        {AR::CV::LINEAR, AR::CV::OLD_NONE, V8(0, 0, 0.01, 0.02, 0, 0, 0, 0)},
        {AR::CV::RADIAL_2_PARAMETERS, AR::CV::OLD_RADIAL_2_TANGENTIAL, V8(0.1, 0.2, 0.01, 0.02, 0.3, 0.4, 0.5, 0.6)},
        {AR::CV::RADIAL_6_PARAMETERS, AR::CV::OLD_RADIAL_6_TANGENTIAL, V8(0.1, 0.2, 0.01, 0.02, 0.3, 0.4, 0.5, 0.6)},
        {AR::CV::FISHEYE_1_PARAMETER, AR::CV::OLD_FISHEYE_1, V8(0.1, 0, 0.01, 0.02, 0, 0, 0, 0)},
        {AR::CV::FISHEYE_4_PARAMETERS, AR::CV::OLD_FISHEYE_4, V8(0.1, 0.2, 0.3, 0.4, 0, 0, 0, 0)},
    };
    for (const auto& k : cases) {
        V8 v;
        // Starts at a value that differs from the expected mode in all cases but the last, so a
        // mode left unset is noticed there.
        AR::CV::OLD_DISTORTION_MODE mode = AR::CV::OLD_FISHEYE_4;
        AR::CV::getOldDistortionVec(k.model, t, c, v, mode);
        EXPECT_EQ(mode, k.mode);
        EXPECT_EQ(v, k.vec) << AR::CV::distortionModelName(k.model);
    }
}

TEST(CameraXML, VectorText) {
    EXPECT_EQ(AR::CV::vecToXMLString(AR::Math::Vector<double, 3>(0.123456789, 1, 0.5)), "0.12345679 1 0.5 ");
    EXPECT_EQ(AR::CV::matrixToRowMajorXMLString(AR::Math::Matrix<float, 3, 3>(AR::Math::IdentityMatrix(3))),
              "1 0 0 0 1 0 0 0 1 ");
}

TEST(CameraHash, FnvOfZerosIsSeedTimesPrimePowers) {
    const unsigned long long prime = 0x100000001b3ULL;
    const unsigned long long seed = 0xcbf29ce484222325ULL;
    unsigned long long expected = seed;
    // XOR with a zero byte changes nothing, so each of the 48 bytes contributes one multiplication
    // by the prime. Unsigned overflow wraps modulo 2^64, which the hash relies on.
    for (int i = 0; i < 48; ++i) expected *= prime;
    EXPECT_EQ(AR::Common::fnv1(std::array<unsigned char, 48>{}, seed), expected);
    // XOR before multiply: one byte 0x61 from the FNV-1a reference vector for "a".
    EXPECT_EQ(AR::Common::fnv1(std::array<unsigned char, 1>{0x61}, seed), 0xaf63dc4c8601ec8cULL);
}

TEST(CameraHash, CoversFocalPrincipalAndRadialOnly) {
    CamF a, b, c;
    ASSERT_TRUE(initCamera(a, kCases[1], {0, 0}));
    ASSERT_TRUE(initCamera(b, kCases[1], {0.001, 0}));
    const unsigned long long seed = 0xcbf29ce484222325ULL;
    // The cameras differ only in a tangential term, so equal hashes do not mean equal cameras.
    EXPECT_EQ(a.getHash(seed), b.getHash(seed));
    ModelCase changed = kCases[1];
    // The change of 1e-7 is about 27 float steps near 0.05, so it survives the conversion to float
    // and must alter the hash.
    changed.c[1] = 0.0500001;
    ASSERT_TRUE(initCamera(c, changed, {0, 0}));
    EXPECT_NE(a.getHash(seed), c.getHash(seed));
    // 40 bytes of floats: fx, fy, cx, cy, c0..c5.
    const float values[10] = {400, 410, 320, 240, -0.2f, 0.05f, 0, 0, 0, 0};
    std::array<unsigned char, 40> bytes;
    memcpy(bytes.data(), values, 40);
    EXPECT_EQ(a.getHash(seed), AR::Common::fnv1(bytes, seed));
    CamD d;
    ASSERT_TRUE(initCamera(d, kCases[1], {0, 0}));
    // The same intrinsics held in double hash differently, so hashes can be compared only between
    // cameras of the same precision.
    EXPECT_NE(d.getHash(seed), a.getHash(seed));
}

TEST(CameraUtil, ChangeSizeScalesTheIntrinsics) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[3], {0.001, 0}));
    testing::internal::CaptureStdout();
    const auto half = AR::CV::changeSize(cam, V2(320, 240));
    testing::internal::GetCapturedStdout();
    // Focal length and principal point scale with the image, here by one half. The distortion
    // coefficients act on normalized coordinates and so must stay as they are.
    EXPECT_EQ(half->getOriginalFocalLength(), V2(200, 205));
    EXPECT_EQ(half->getPrincipalPoint(), V2(160, 120));
    EXPECT_EQ(half->getRadialDistortionCoeffs(), cam.getRadialDistortionCoeffs());
    EXPECT_EQ(half->getTangentialDistortionCoeffs(), cam.getTangentialDistortionCoeffs());
    V2 p1, p2;
    ASSERT_TRUE(cam.tryIdeal2pixel(V2(0.2f, 0.1f), p1));
    ASSERT_TRUE(half->tryIdeal2pixel(V2(0.2f, 0.1f), p2));
    EXPECT_NEAR(p2[0], p1[0] / 2, 1e-3);
}

TEST(CameraUtil, Frustum) {
    CamF cam;
    ASSERT_TRUE(initCamera(cam, kCases[0], {0, 0}));
    AR::CV::CameraFrustum<float> f;
    f.set(cam, AR::Math::SE3<float>(), 0.01f, 100.0f);
    // A point is inside a plane when normal · p is at least the offset. The near plane reads z >=
    // 0.01, and the far plane, with its normal reversed, -z >= -100. The four side planes pass
    // through the camera centre, hence offset 0 at the identity pose.
    EXPECT_EQ(f.plane(0).normal, V3(0, 0, 1));
    EXPECT_FLOAT_EQ(f.plane(0).offset, 0.01f);
    EXPECT_EQ(f.plane(1).normal, V3(0, 0, -1));
    EXPECT_FLOAT_EQ(f.plane(1).offset, -100.0f);
    for (int i = 2; i < 6; ++i) EXPECT_FLOAT_EQ(f.plane(i).offset, 0.0f);
    EXPECT_TRUE(f.contains(V3(0, 0, 5)));
    // Rays through the image corners lie on the side planes; beyond them, outside.
    EXPECT_TRUE(f.contains(V3(-319.0f / 400, -239.0f / 410, 1)));
    EXPECT_FALSE(f.contains(V3(-321.0f / 400, 0, 1)));
    EXPECT_FALSE(f.contains(V3(0, 241.0f / 410, 1)));
    EXPECT_FALSE(f.contains(V3(0, 0, 200)));

    // Moved camera: the world point in front of it is inside.
    const AR::Math::SE3<float> pose(AR::Math::SO3<float>(), V3(10, 0, 0));
    f.set(cam, pose, 0.01f, 100.0f);
    EXPECT_TRUE(f.contains(V3(10, 0, 1)));
    EXPECT_FALSE(f.contains(V3(0, 0, 1)));
}

TEST(CameraUtil, CameraIdNames) {
    EXPECT_EQ(AR::CV::cameraIdToString(0), "left");
    EXPECT_EQ(AR::CV::cameraIdToString(1), "right");
    EXPECT_EQ(AR::CV::cameraIdToString(7), "cam7");
}

} // namespace

namespace {

// A pinhole camera seeing well past its image: the frustum's pixels are the
// image's edge midpoints (clamped to 0 and W, H), unprojected at the depth.
TEST(CameraUtil, FrustumModelIsTheRectangleAtTheDepthAndItsFourEdges) {
    AR::CV::Camera<float> cam;
    ASSERT_TRUE(cam.init(AR::CV::Camera<float>::makeModel(V2(640, 480), V2(400, 400), V2(300, 250),
                                                          AR::Math::Vector<float, 6>(), V2(0, 0), AR::CV::LINEAR)));
    // 340 is the largest distance from the principal point to an image edge (300 left, 340 right,
    // 250 up, 230 down). A valid radius beyond it means all four sides are cut at the image
    // border.
    ASSERT_GT(cam.getFOVPixels() - 1.f, 340.f) << "the clamps apply";
    const float d = 0.05f;
    // The principal point is off centre, so the sides differ: L = -0.0375 and R = 0.0425, T =
    // -0.03125 and B = 0.02875. Swapped or mirrored sides would therefore show.
    const float L = (0.f - 300.f) / 400.f * d, R = (640.f - 300.f) / 400.f * d;
    const float T = (0.f - 250.f) / 400.f * d, B = (480.f - 250.f) / 400.f * d;
    const AR::Math::Vec3F O(0, 0, 0), LT(L, T, d), RT(R, T, d), RB(R, B, d), LB(L, B, d);
    // Consecutive pairs are line segments: four edges around the rectangle, then four rays from
    // the camera centre. The rays go to LT, RT, LB, RB, which is not the order in which the
    // rectangle is walked.
    const AR::Math::Vec3F expected[16] = {LT, RT, RT, RB, RB, LB, LB, LT, O, LT, O, RT, O, LB, O, RB};
    const auto model = AR::CV::createFrustumModel(cam, d);
    for (int i = 0; i < 16; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(model[size_t(i)][k], expected[i][k], 1e-6f) << i << " " << k;
}

} // namespace
