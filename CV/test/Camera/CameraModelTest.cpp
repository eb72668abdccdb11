/*
 * Exercises a camera's lens model in both directions, from ideal point to distorted point to pixel
 * and from distorted radius back to ideal radius. Expected values come from distortedRadius, a
 * separate statement of the lens formulas, or from closed forms worked out in the tests. Factors
 * take squared radii, and the model's two validity limits are squared radii too. Validation, limit
 * set-up and record translation report on standard output, so those tests capture it and often
 * compare the text. The shared models in kModels are const and are copied before a test alters
 * them.
 */
#include "AR/CV/Camera/CameraModel.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using AR::Common::Testing::LogCapture;

namespace {

using AR::CV::DistortionModel;
using Model = CamModel::CameraModel<double>;

// With these numbers an undistorted image corner lies at (320/400, 240/400) = (0.8, 0.6), which is
// radius 1. Tests that must keep the corner from limiting the range shorten the focal length
// instead of changing the size.
Model makeModel(DistortionModel m, std::array<double, 6> c, std::array<double, 2> t = {0, 0}) {
    Model model;
    model.mSize = {640, 480};
    model.mPrincipalPoint = {320, 240};
    model.mFocalLength = {400, 400};
    model.mRadialCoeffs = c;
    model.mTangentialCoeffs = t;
    model.mModel = m;
    return model;
}

// Distorted radius of an ideal radius r, written from the lens models.
double distortedRadius(const Model& m, double r) {
    const auto& c = m.mRadialCoeffs;
    const double s = r * r;
    switch (m.mModel) {
    case AR::CV::LINEAR: return r;
    case AR::CV::RADIAL_2_PARAMETERS:
    case AR::CV::RADIAL_3_PARAMETERS:
    case AR::CV::RADIAL_6_PARAMETERS:
        // One rational formula serves the three radial models, because the smaller ones leave
        // their unused coefficients at 0: with c3 to c5 zero the denominator is 1.
        return r * (1 + c[0] * s + c[1] * s * s + c[2] * s * s * s) / (1 + c[3] * s + c[4] * s * s + c[5] * s * s * s);
    case AR::CV::FISHEYE_1_PARAMETER: return std::atan(2 * r * std::tan(c[0] / 2)) / c[0];
    case AR::CV::FISHEYE_4_PARAMETERS: {
        const double th = std::atan(r);
        const double t = th * th;
        return th * (1 + c[0] * t + c[1] * t * t + c[2] * t * t * t + c[3] * t * t * t * t);
    }
    // A negated radius corresponds to a factor of -1, the answer the model gives for an unknown
    // lens type.
    default: return -r;
    }
}

// Tests pick entries by position: 0 linear, 1 to 3 radial with 2, 3 and 6 parameters, 4 and 5
// fisheye with 1 and 4. New models belong at the end, and each entry may fill only the
// coefficients its type allows, or validation refuses it.
const Model kModels[] = {
    makeModel(AR::CV::LINEAR, {0, 0, 0, 0, 0, 0}),
    makeModel(AR::CV::RADIAL_2_PARAMETERS, {-0.2, 0.05, 0, 0, 0, 0}),
    makeModel(AR::CV::RADIAL_3_PARAMETERS, {-0.25, 0.08, -0.01, 0, 0, 0}),
    makeModel(AR::CV::RADIAL_6_PARAMETERS, {0.3, -0.02, 0.001, 0.5, 0.01, 0.002}),
    makeModel(AR::CV::FISHEYE_1_PARAMETER, {0.9, 0, 0, 0, 0, 0}),
    makeModel(AR::CV::FISHEYE_4_PARAMETERS, {-0.02, 0.003, -0.001, 0.0002, 0, 0}),
};

TEST(CameraModelDistortion, FactorMatchesTheLensModelOnBothSidesOfTheSeries) {
    for (const Model& m : kModels) {
        // 0.00999, 0.01 and 0.0101 straddle a squared radius of 0.0001, so a jump between a
        // small-radius series and the full formula would show up here.
        for (double r : {0.0, 0.003, 0.00999, 0.01, 0.0101, 0.2, 0.7, 1.1}) {
            const double s = r * r;
            // At r = 0 the ratio would be 0/0, so a tiny radius stands in for the limit. That
            // limit is not 1 for every lens: the one-parameter fisheye with 0.9 gives 2 tan(0.45)
            // / 0.9, about 1.073.
            const double truth = r == 0 ? distortedRadius(m, 1e-7) / 1e-7 : distortedRadius(m, r) / r;
            EXPECT_NEAR(m.distortionFactor(s), truth, 1e-7) << AR::CV::distortionModelName(m.mModel) << " r=" << r;
        }
    }
}

TEST(CameraModelDistortion, FloatInstanceFollowsTheDoubleOne) {
    for (const Model& md : kModels) {
        CamModel::CameraModel<float> mf;
        // Only the coefficients and the type are carried over, so the factor must not depend on
        // size, focal length or the limits.
        for (int i = 0; i < 6; ++i) mf.mRadialCoeffs[i] = float(md.mRadialCoeffs[i]);
        mf.mModel = md.mModel;
        for (float s : {0.0f, 5e-5f, 0.3f, 1.0f})
            EXPECT_NEAR(mf.distortionFactor(s), md.distortionFactor(double(s)), 2e-6);
    }
}

TEST(CameraModelDistortion, UnknownModelGivesMinusOne) {
    Model m = makeModel(DistortionModel(6), {0.1, 0, 0, 0, 0, 0});
    EXPECT_EQ(m.distortionFactor(0.5), -1.0);
    EXPECT_EQ(m.undistortionFactor(0.5), -1.0);
    testing::internal::CaptureStdout();
    // Validation accepts a type it does not know, even with a nonzero coefficient. A true result
    // therefore does not promise usable factors; callers still have to handle the -1.
    EXPECT_TRUE(m.validateCoeffs());
    testing::internal::GetCapturedStdout();
}

TEST(CameraModelUndistortion, InvertsTheDistortion) {
    for (const Model& m : kModels) {
        for (double r : {0.0, 0.005, 0.05, 0.4, 0.9}) {
            const double rd = distortedRadius(m, r);
            const double s = rd * rd;
            // The argument is the squared distorted radius and the result is ideal over distorted
            // radius. For the two-parameter radial model at r = 0.9 the factor is 1 - 0.162 +
            // 0.0328 = 0.8708, so rd is 0.7837 and the expected value is 1 / 0.8708 = 1.148.
            const double u = m.undistortionFactor(s);
            const double expected = r == 0 ? 1.0 / m.distortionFactor(0.0) : r / rd;
            EXPECT_NEAR(u, expected, 2e-6) << AR::CV::distortionModelName(m.mModel) << " r=" << r;
        }
    }
}

TEST(CameraModelUndistortion, EstimateNeverExceedsTheDistortionLimit) {
    // Strong barrel distortion: without the clamp the estimate runs away.
    Model m = makeModel(AR::CV::RADIAL_2_PARAMETERS, {-0.4, 0, 0, 0, 0, 0});
    m.mDistortionLimit = 1.0;
    // No ideal radius distorts onto this input: r - 0.4 r^3 peaks at about 0.609, whose square
    // 0.37 is below 0.5. The inversion has no solution to settle on and must still return a finite
    // value.
    const double u = m.undistortionFactor(0.5);
    EXPECT_TRUE(std::isfinite(u));
    // 0.5 * u * u is the squared ideal radius the estimate stands for. The factor at the limit is
    // 1 - 0.4 = 0.6, so the bound is 1 / 0.36, about 2.78.
    EXPECT_LE(0.5 * u * u, 1.0 / (m.distortionFactor(1.0) * m.distortionFactor(1.0)) + 1e-12);
}

TEST(CameraModelPoint, TangentialTermAndPixel) {
    const Model m = makeModel(AR::CV::LINEAR, {0, 0, 0, 0, 0, 0}, {0.01, -0.02});
    const std::array<double, 2> x{0.3, -0.2};
    const double r2 = 0.09 + 0.04;
    // The first coefficient goes with the xy product in x and with the squared terms in y; the
    // second the other way round. Here tx = -0.0012 - 0.0062 = -0.0074 and ty = 0.0021 + 0.0024 =
    // 0.0045.
    const double tx = 2 * 0.01 * 0.3 * -0.2 + -0.02 * (r2 + 2 * 0.09);
    const double ty = 0.01 * (r2 + 2 * 0.04) + 2 * -0.02 * 0.3 * -0.2;
    const auto without = m.distortPoint(x, false);
    // The linear model leaves the radius alone, so with the flag off the point comes back
    // unchanged. With it on, the tangential shift applies even to this model.
    EXPECT_DOUBLE_EQ(without[0], 0.3);
    EXPECT_DOUBLE_EQ(without[1], -0.2);
    const auto with = m.distortPoint(x, true);
    EXPECT_NEAR(with[0], 0.3 + tx, 1e-15);
    EXPECT_NEAR(with[1], -0.2 + ty, 1e-15);
    const auto pixel = m.idealToPixel(x, true);
    EXPECT_NEAR(pixel[0], 400 * (0.3 + tx) + 320, 1e-12);
    EXPECT_NEAR(pixel[1], 400 * (-0.2 + ty) + 240, 1e-12);
}

TEST(CameraModelPoint, RunsOnDifferentiableScalars) {
    using AD = AR::Math::ad<float, 1>;
    CamModel::CameraModel<AD> m;
    m.mModel = AR::CV::FISHEYE_4_PARAMETERS;
    // Seeding derivative slot 0 here makes d.d[0] the derivative by the first coefficient. The
    // factor is theta (1 + c0 theta^2 + ...) / r, so that derivative is theta^3 / r: with r = 0.6
    // about 0.1578 / 0.6 = 0.263.
    m.mRadialCoeffs[0] = AD::variable(0.05f, 0);
    const AD s(0.36f);
    const AD d = m.distortionFactor(s);
    const float th = std::atan(0.6f);
    EXPECT_NEAR(d.d[0], th * th * th / 0.6f, 1e-5);

    // The pixel of an ideal point by the focal length: d(pixel)/d(fx) is the distorted x.
    m.mModel = AR::CV::RADIAL_2_PARAMETERS;
    // A plain constant replaces the seeded coefficient. Slot 0 now belongs to the focal length
    // alone; otherwise both derivatives would add up in it.
    m.mRadialCoeffs[0] = AD(-0.1f);
    m.mSize = {AD(640), AD(480)};
    m.mPrincipalPoint = {AD(320), AD(240)};
    m.mFocalLength = {AD::variable(400, 0), AD(400)};
    EXPECT_TRUE(m.validateCoeffs());
    const auto pixel = m.idealToPixel(std::array<AD, 2>{AD(0.3f), AD(0.4f)}, true);
    // The point (0.3, 0.4) has squared radius 0.25, so the factor is 0.975 and the derivative
    // 0.2925.
    EXPECT_NEAR(pixel[0].d[0], 0.3f * (1 - 0.1f * 0.25f), 1e-6);
}

struct ValidateCase {
    const char* what;
    Model model;
    bool ok;
    const char* message;
};

// Takes the model by value, so a change never reaches kModels. The plain function pointer accepts
// only lambdas without captures.
Model with(Model m, void (*change)(Model&)) {
    change(m);
    return m;
}

TEST(CameraModelValidate, FirstFailingCheckIsPrinted) {
    // Each case breaks one field of a valid model, except the last: it breaks size and focal
    // length together and expects only the focal message, which fixes the order of the checks. The
    // principal point must lie strictly inside, so 0 and 640 both fail. A NaN in an unused
    // coefficient counts as nonzero. Omega excludes both ends of its range, while 3.14, just below
    // pi, passes.
    const ValidateCase cases[] = {
        {"valid radial 6", kModels[3], true, ""},
        {"fx zero", with(kModels[0], [](Model& m) { m.mFocalLength[0] = 0; }), false,
         "Error: Focal length should be positive\n"},
        {"fy negative", with(kModels[0], [](Model& m) { m.mFocalLength[1] = -1; }), false,
         "Error: Focal length should be positive\n"},
        {"height zero", with(kModels[0], [](Model& m) { m.mSize[1] = 0; }), false,
         "Error: Size must be the image size in pixels\n"},
        {"cx on border", with(kModels[0], [](Model& m) { m.mPrincipalPoint[0] = 0; }), false,
         "Error: Principal point should be inside the image\n"},
        {"cx at width", with(kModels[0], [](Model& m) { m.mPrincipalPoint[0] = 640; }), false,
         "Error: Principal point should be inside the image\n"},
        {"cy at height", with(kModels[0], [](Model& m) { m.mPrincipalPoint[1] = 480; }), false,
         "Error: Principal point should be inside the image\n"},
        {"linear with coefficient", with(kModels[0], [](Model& m) { m.mRadialCoeffs[3] = 0.1; }), false,
         "Radial distortion vector for model LINEAR must have at most 0 nonzero coefficients\n"},
        {"radial 2 with c2", with(kModels[1], [](Model& m) { m.mRadialCoeffs[2] = 0.1; }), false,
         "Radial distortion vector for model RADIAL_2_PARAMETERS must have at most 2 nonzero coefficients\n"},
        {"fisheye 4 with NaN c4", with(kModels[5], [](Model& m) { m.mRadialCoeffs[4] = NAN; }), false,
         "Radial distortion vector for model FISHEYE_4_PARAMETERS must have at most 4 nonzero coefficients\n"},
        {"omega zero", with(kModels[4], [](Model& m) { m.mRadialCoeffs[0] = 0; }), false,
         "Omega parameter of 1-param fisheye model (0.000000) must be in the range (0, Pi)\n"},
        {"omega pi", with(kModels[4], [](Model& m) { m.mRadialCoeffs[0] = M_PI; }), false,
         "Omega parameter of 1-param fisheye model (3.141593) must be in the range (0, Pi)\n"},
        {"omega 3.14", with(kModels[4], [](Model& m) { m.mRadialCoeffs[0] = 3.14; }), true, ""},
        // Values that are no number fail their check too (an initialised camera would answer NaN pixels).
        {"fx NaN", with(kModels[0], [](Model& m) { m.mFocalLength[0] = NAN; }), false,
         "Error: Focal length should be positive\n"},
        {"fy infinite", with(kModels[0], [](Model& m) { m.mFocalLength[1] = INFINITY; }), false,
         "Error: Focal length should be positive\n"},
        {"width NaN", with(kModels[0], [](Model& m) { m.mSize[0] = NAN; }), false,
         "Error: Size must be the image size in pixels\n"},
        {"height infinite", with(kModels[0], [](Model& m) { m.mSize[1] = INFINITY; }), false,
         "Error: Size must be the image size in pixels\n"},
        {"cx NaN", with(kModels[0], [](Model& m) { m.mPrincipalPoint[0] = NAN; }), false,
         "Error: Principal point should be inside the image\n"},
        {"cy NaN", with(kModels[0], [](Model& m) { m.mPrincipalPoint[1] = NAN; }), false,
         "Error: Principal point should be inside the image\n"},
        {"omega NaN", with(kModels[4], [](Model& m) { m.mRadialCoeffs[0] = NAN; }), false,
         "Omega parameter of 1-param fisheye model (nan) must be in the range (0, Pi)\n"},
        {"focal before size", with(kModels[0], [](Model& m) { m.mSize[0] = 0; m.mFocalLength[0] = 0; }), false,
         "Error: Focal length should be positive\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const bool ok = c.model.validateCoeffs();
        fflush(stdout);
        EXPECT_EQ(ok, c.ok) << c.what;
        // The whole output is compared, so a second message after the first failure, or any text
        // for a valid model, fails the case.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.what;
    }
}

TEST(CameraModelRecord, ToIdlAndBack) {
    Model m = kModels[3];
    // Fractional sizes show that the record truncates: 639.9 becomes 639, not 640. The size is the
    // one value here that does not survive the round trip.
    m.mSize = {639.9, 479.2};
    m.mTangentialCoeffs = {0.001, -0.002};
    m.mDistortionLimit = 4.0;
    m.mUndistortionLimit = 2.25;
    const IntrinsicCameraCalibrationWQT rec = m.toIDL();
    EXPECT_EQ(rec.size[0], 639);
    EXPECT_EQ(rec.size[1], 479);
    // The record stores radii while the model keeps their squares: 4.0 is written as 2.0 and
    // squared again on the way back, 2.25 as 1.5.
    EXPECT_EQ(rec.distortion_limit, 2.0);
    EXPECT_EQ(rec.undistortion_limit, 1.5);
    EXPECT_EQ(rec.model, int32_t(AR::CV::RADIAL_6_PARAMETERS));
    const Model back(rec);
    EXPECT_EQ(back.mSize[0], 639);
    EXPECT_EQ(back.mFocalLength, m.mFocalLength);
    EXPECT_EQ(back.mPrincipalPoint, m.mPrincipalPoint);
    EXPECT_EQ(back.mRadialCoeffs, m.mRadialCoeffs);
    EXPECT_EQ(back.mTangentialCoeffs, m.mTangentialCoeffs);
    EXPECT_EQ(back.mDistortionLimit, 4.0);
    EXPECT_EQ(back.mUndistortionLimit, 2.25);
}

TEST(CameraModelRecord, RecordWithoutLimitsComputesThem) {
    IntrinsicCameraCalibrationWQT rec = kModels[2].toIDL();
    // A zero limit marks the record as having none, so the constructor works out the range itself
    // and prints what it found.
    rec.distortion_limit = 0;
    testing::internal::CaptureStdout();
    const Model m(rec);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Model RADIAL_3_PARAMETERS. Distortion is valid"), std::string::npos);
    EXPECT_LT(m.mDistortionLimit, 625.0);

    const IntrinsicCameraCalibrationWQT zeros{};
    testing::internal::CaptureStdout();
    const Model z(zeros);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // An all-zero record triggers no report, and both limits stay at the starting bound of 625, a
    // radius of 25.
    EXPECT_EQ(z.mDistortionLimit, 625.0);
    EXPECT_EQ(z.mUndistortionLimit, 625.0);
}

TEST(CameraModelRecord, TranslateCalibration) {
    IntrinsicCameraCalibrationWQT rec = kModels[1].toIDL();
    rec.distortion_limit = 1.2;
    const auto same = CamModel::translateCalibration(rec, 640, 480, 0, 0, 0, 0);
    ASSERT_TRUE(same.has_value());
    // Compares every byte through the 4-byte model field and leaves out the tail padding, whose
    // content is unspecified. An unchanged size without cropping must give back the same bits.
    EXPECT_EQ(memcmp(&*same, &rec, offsetof(IntrinsicCameraCalibrationWQT, model) + 4), 0);

    // Half size after cropping 20 pixels on the left and 10 on top.
    const auto half = CamModel::translateCalibration(rec, 300, 230, 20, 0, 10, 0);
    ASSERT_TRUE(half.has_value());
    EXPECT_EQ(half->size[0], 300);
    // The scale comes from the new size plus the crop: (300 + 20) / 640 and (230 + 10) / 480 are
    // both 0.5. Scaling comes first and the crop is subtracted afterwards, giving 160 - 20 = 140
    // and 120 - 10 = 110.
    EXPECT_DOUBLE_EQ(half->principal_point[0], 320 * 0.5 - 20);
    EXPECT_DOUBLE_EQ(half->principal_point[1], 240 * 0.5 - 10);
    EXPECT_DOUBLE_EQ(half->focal_length[1], 200);
    // Limits and coefficients are in focal-length units rather than pixels, so resizing and
    // cropping leave them alone.
    EXPECT_EQ(half->distortion_limit, 1.2);
    EXPECT_EQ(memcmp(half->radial_distortion, rec.radial_distortion, 84), 0); // up to the padding

    // The width -700 gives a negative scale that also differs from the vertical 0.5, yet the scale
    // message is expected: that check comes before the aspect ratio.
    struct {
        int w, h;
        bool ok;
        const char* start;
    } cases[] = {
        {320, 240, true, ""},
        {320, 240 + 0, true, ""},
        {10000, 240, false, "Cannot translate calibration. Aspect ratio must remain unchanged"},
        {-700, 240, false, "Cannot translate calibration. Impossible scale factor."},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const auto r = CamModel::translateCalibration(rec, c.w, c.h, 0, 0, 0, 0);
        fflush(stdout);
        EXPECT_EQ(r.has_value(), c.ok);
        // rfind from position 0 tests only the start of the output; an empty start matches any
        // text.
        EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(c.start, 0), 0u);
    }
    // Scales 0.5 and 0.50009 pass, 0.5 and 0.5002 do not.
    rec.size[0] = 100000;
    // With 100000 pixels a side, one pixel moves the scale by 0.00001, fine enough to probe both
    // sides of the allowed difference.
    rec.size[1] = 100000;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(CamModel::translateCalibration(rec, 50000, 50009, 0, 0, 0, 0).has_value());
    EXPECT_FALSE(CamModel::translateCalibration(rec, 50000, 50020, 0, 0, 0, 0).has_value());
    // A record without a size is refused instead of giving infinite focal lengths.
    rec.size[0] = 0;
    EXPECT_FALSE(CamModel::translateCalibration(rec, 640, 480, 0, 0, 0, 0).has_value());
    testing::internal::GetCapturedStdout();
}

// Crops and sizes near the int range: the new extent is summed without
// overflowing, so a consistent scale is still translated.
TEST(CameraModelRecord, TranslateCalibrationSumsPastTheIntRange) {
    IntrinsicCameraCalibrationWQT rec = kModels[1].toIDL();
    rec.size[0] = 1;
    rec.size[1] = 1;
    // The principal point has to move along with the size, since (320, 240) would lie outside a
    // one-pixel image.
    rec.principal_point[0] = 0.5;
    rec.principal_point[1] = 0.25;
    const int big = std::numeric_limits<int>::max();
    testing::internal::CaptureStdout();
    const auto r = CamModel::translateCalibration(rec, big, big, 1, 0, 1, 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size[0], big);
    // The extent is 2147483647 + 1 = 2^31, one more than an int holds, and dividing by a size of 1
    // makes it the scale. The crop of 1 is then subtracted.
    EXPECT_DOUBLE_EQ(r->principal_point[0], 0.5 * 2147483648.0 - 1);
    EXPECT_DOUBLE_EQ(r->principal_point[1], 0.25 * 2147483648.0 - 1);
}

TEST(CameraModelNames, ParseIsExactAndCaseSensitive) {
    LogCapture log(AR::Common::Logger::WARNING);
    DistortionModel m = AR::CV::LINEAR;
    EXPECT_TRUE(AR::CV::radialDistortionModelStringToEnum("RADIAL_2_PARAMETERS", m));
    EXPECT_EQ(m, AR::CV::RADIAL_2_PARAMETERS);
    EXPECT_TRUE(AR::CV::radialDistortionModelStringToEnum("FISHEYE_4_PARAMETERS", m));
    EXPECT_EQ(m, AR::CV::FISHEYE_4_PARAMETERS);
    EXPECT_FALSE(AR::CV::radialDistortionModelStringToEnum("radial_2_parameters", m));
    // A failed parse leaves the output at its earlier value, so callers must look at the return
    // value.
    EXPECT_EQ(m, AR::CV::FISHEYE_4_PARAMETERS);
    EXPECT_TRUE(log.contains("Radial distortion model radial_2_parameters not supported (use UPPERCASE)."));
    EXPECT_FALSE(AR::CV::radialDistortionModelStringToEnum("", m));
    EXPECT_STREQ(AR::CV::distortionModelName(7), "UNKNOWN");
}

// ---- validity limits -------------------------------------------------------

TEST(CameraModelLimits, LinearKeepsTheCornerBoundAndPrintsNothing) {
    Model m = kModels[0];
    m.mFocalLength = {10, 10}; // corner bound above 625
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(m.mDistortionLimit, 625.0);
    // The corner lies one pixel outside the image, at distance 320 + 1 and 240 + 1 from the
    // principal point: 32.1^2 + 24.1^2 is about 1611. The undistortion limit takes this value,
    // while the distortion limit stays capped at 625.
    const double corner = std::pow(321 / 10.0, 2) + std::pow(241 / 10.0, 2); // the (-1, -1) corner
    ASSERT_GT(corner, 625.0);
    EXPECT_NEAR(m.mUndistortionLimit, corner, 1e-9);
    m.setupValidDistortionRange(90);
    // The angle is the full field of view, so 90 degrees allows a radius of tan(45) = 1. At 180
    // the tangent has no finite value and the other bounds decide.
    EXPECT_NEAR(m.mDistortionLimit, 1.0, 1e-12);
}

TEST(CameraModelLimits, FisheyeOneParameter) {
    Model m = kModels[4];
    m.mRadialCoeffs[0] = 1.0;
    // (pi/2)^2 - 0.1 binds with a short focal length.
    Model wide = m;
    // The corner bound is now about 16.1, far above (pi/2)^2 - 0.1 = 2.37. With omega 1 the
    // distorted radius atan(...) / omega can never reach pi/2, so nothing beyond that has an ideal
    // radius.
    wide.mFocalLength = {100, 100};
    testing::internal::CaptureStdout();
    wide.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(wide.mUndistortionLimit, std::pow(M_PI / 2, 2) - 0.1, 1e-12);
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    const std::string out = testing::internal::GetCapturedStdout();
    const double corner = std::pow(321 / 400.0, 2) + std::pow(241 / 400.0, 2);
    // At focal length 400 the corner gives about 1.007, so this time the image binds and not the
    // lens.
    const double su = std::min(corner, std::pow(M_PI / 2, 2) - 0.1);
    EXPECT_NEAR(m.mUndistortionLimit, su, 1e-12);
    // s_d is the squared ideal radius that distorts onto sqrt(s_u).
    EXPECT_NEAR(distortedRadius(m, std::sqrt(m.mDistortionLimit)), std::sqrt(su), 1e-9);
    EXPECT_NE(out.find("Model FISHEYE_1_PARAMETER. Distortion is valid up-to a radius of"), std::string::npos);

    Model small = kModels[4];
    small.mRadialCoeffs[0] = 0.005;
    testing::internal::CaptureStdout();
    small.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    // For an omega this small the distortion limit keeps its starting value instead of being
    // derived from the undistortion limit as for omega 1; the latter is simply the corner.
    EXPECT_EQ(small.mDistortionLimit, 625.0);
    EXPECT_NEAR(small.mUndistortionLimit, std::pow(321 / 400.0, 2) + std::pow(241 / 400.0, 2), 1e-12);
}

TEST(CameraModelLimits, TurningRadialModelStopsBeforeTheTurn) {
    Model m = makeModel(AR::CV::RADIAL_2_PARAMETERS, {-0.5, 0, 0, 0, 0, 0});
    // The short focal length puts the corner at a squared radius of about 64, so the turn of the
    // curve ends the range and not the image.
    m.mFocalLength = {50, 50};
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    // rho = r - 0.5 r^3 turns at r = sqrt(2/3); the walk's secant slope stops within a step of it.
    const double rd = std::sqrt(m.mDistortionLimit);
    EXPECT_NEAR(rd, std::sqrt(2.0 / 3.0), 0.02);
    // The limit must be a whole number of 0.02 steps. The added 1e-9 keeps a value just under a
    // multiple from leaving a remainder close to 0.02.
    EXPECT_NEAR(std::fmod(rd + 1e-9, 0.02), 0.0, 1e-6);
    // Past the distorted radius reached at the limit, a distorted point would have no ideal point
    // in the valid range.
    EXPECT_LE(m.mUndistortionLimit, std::pow(distortedRadius(m, rd), 2) + 1e-12);
}

TEST(CameraModelLimits, ExactUndistortionEndsAtTheDistortedLimit) {
    Model m = makeModel(AR::CV::RADIAL_2_PARAMETERS, {0.01, 0, 0, 0, 0, 0});
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(90);
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(m.mDistortionLimit, 1.0, 1e-12);
    // The factor at 1 is 1.01, so the expected limit is 1.01^2 = 1.0201: the squared distorted
    // radius of the last valid ideal point.
    EXPECT_NEAR(m.mUndistortionLimit, m.mDistortionLimit * std::pow(m.distortionFactor(1.0), 2), 1e-12);
}

TEST(CameraModelLimits, RationalDenominatorRootCapsTheLimit) {
    // 1 - 0.1125 s^3 reaches 0.1 at s = 2.
    Model m = makeModel(AR::CV::RADIAL_6_PARAMETERS, {0, 0, 0, 0, 0, -0.1125});
    // Moves the corner bound to about 100, so the denominator decides the limit.
    m.mFocalLength = {40, 40};
    // This has to run first: it sets the starting limits that the next call lowers when it finds a
    // root.
    m.setupMaxDistortionRanges();
    testing::internal::CaptureStdout();
    m.setMaxDistortionLimits_6paramRadial();
    // The reported root is where the denominator falls to 0.1, not to zero: 0.1125 s^3 = 0.9 gives
    // s^3 = 8. The limit is then placed short of it, at 1.9.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Radial polynomial model: root of denominator at 2.000000\n");
    EXPECT_NEAR(m.mDistortionLimit, 1.9, 1e-6); // the cube roots of unity are single precision
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(m.mDistortionLimit, 1.9 + 1e-9);

    // 1 + 0.1 s + 0.1 s^2 never drops below 1 for s >= 0, so there is nothing to cap. The vanished
    // cubic term must neither print a root nor disturb the limit.
    Model noCubic = makeModel(AR::CV::RADIAL_6_PARAMETERS, {0, 0, 0, 0.1, 0.1, 0});
    noCubic.setupMaxDistortionRanges();
    testing::internal::CaptureStdout();
    noCubic.setMaxDistortionLimits_6paramRadial();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(noCubic.mDistortionLimit, 625.0);
}

TEST(CameraModelLimits, UnknownModelEndsAtZero) {
    Model m = makeModel(DistortionModel(7), {0, 0, 0, 0, 0, 0});
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    const std::string out = testing::internal::GetCapturedStdout();
    // An unknown type has a factor of -1 at every radius, so no range is usable and both limits
    // collapse to 0 instead of keeping 625.
    EXPECT_EQ(m.mDistortionLimit, 0.0);
    EXPECT_EQ(m.mUndistortionLimit, 0.0);
    EXPECT_NE(out.find("Model UNKNOWN. Distortion is valid up-to a radius of 0.0"), std::string::npos);
}

} // namespace
