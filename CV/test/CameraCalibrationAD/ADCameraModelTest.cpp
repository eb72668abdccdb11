// The camera chain on ad scalars: values against the float camera model, derivatives
// against central differences in double of the intrinsics' own step rule.
#include "CalibrationFixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

using namespace AR::CV;
using namespace AR::CV::CameraCalibration;
using namespace AR::CV::CameraCalibration::Testing;
using AR::Math::ad;
using AR::Math::Optimization::ad_traits;
using AR::Math::Optimization::update_traits;

namespace {

// Each Tag is an integral_constant, so TypeParam::value is known at compile time and can serve as
// a template argument of the camera types in the test bodies.
template <class Tag>
class ADCameraChain : public ::testing::Test {};
TYPED_TEST_SUITE(ADCameraChain, AllModels);

// Ideal points from the centre to the edge of a wide lens, across both fisheye branches.
const std::array<std::array<double, 2>, 5> kIdealPoints = {
    {{0.0, 0.0}, {0.004, -0.006}, {0.3, -0.2}, {-0.6, 0.45}, {0.9, 0.7}}};

TYPED_TEST(ADCameraChain, PixelAndDerivativesMatchTheFloatModelAndCentralDifferences) {
    constexpr DistortionModel M = TypeParam::value;
    using Cam = OptimizableCam<float, M, true>;
    constexpr int D = Cam::DIMS;
    // With two radial coefficients D is 7 (one focal, two principal point, two radial, two
    // tangential), so the ideal point sits in lanes 7 and 8 and N is 9. The offset 0 given to make
    // and the lanes given to variable must keep to this layout.
    constexpr int N = D + 2; // the intrinsics, then the ideal point
    using A = ad<float, N>;
    const IntrinsicParamSet set = allFree();
    const Cam cam(cameraOf(M), &set);
    const auto lifted = ad_traits<N, Cam>::make(&cam, 0);
    // The differences need double: near a focal length of 400, floats are about 3e-5 apart, so a
    // step of 1e-6 would be rounded away and the focal difference would come out as zero.
    const OptimizableCam<double, M, true> camD = toDouble(cam);

    for (const auto& p : kIdealPoints) {
        const std::array<A, 2> x = {A::variable(float(p[0]), D), A::variable(float(p[1]), D + 1)};
        const std::array<A, 2> px = lifted.model.idealToPixel(x, true);
        const std::array<float, 2> pf = cam.model.idealToPixel(std::array<float, 2>{float(p[0]), float(p[1])}, true);
        // The tolerance grows with the pixel value: about 0.32 at pixel 322, 0.001 near zero.
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(px[i].v, pf[i], 1e-3f * (1 + std::fabs(pf[i])));

        const double h = 1e-6;
        const auto pixelAt = [&](const OptimizableCam<double, M, true>& c, double x0, double x1) {
            return c.model.idealToPixel(std::array<double, 2>{x0, x1}, true);
        };
        for (int j = 0; j < D; ++j) {
            // Starting from zeros for each j makes plus and minus differ from camD in lane j
            // alone. Stepping through update_traits moves fx and fy together for j = 0, which is
            // what the shared focal lane on the ad side stands for.
            double step[D] = {};
            OptimizableCam<double, M, true> plus, minus;
            step[j] = h;
            update_traits<OptimizableCam<double, M, true>>::update(plus, camD, step);
            step[j] = -h;
            update_traits<OptimizableCam<double, M, true>>::update(minus, camD, step);
            const auto a = pixelAt(plus, p[0], p[1]), b = pixelAt(minus, p[0], p[1]);
            for (int i = 0; i < 2; ++i) {
                const double fd = (a[i] - b[i]) / (2 * h);
                // Relative for large derivatives and absolute for small ones: a derivative of 1
                // may be off by 0.004, a zero one by 0.002.
                EXPECT_NEAR(px[i].d[j], fd, 2e-3 * (1 + std::fabs(fd))) << "intrinsic " << j << " row " << i;
            }
        }
        // Now the camera stays fixed and one ideal coordinate moves at a time; its derivative lies
        // behind the intrinsics, in lane D + j.
        for (int j = 0; j < 2; ++j) {
            const double dx = j == 0 ? h : 0, dy = j == 1 ? h : 0;
            const auto a = pixelAt(camD, p[0] + dx, p[1] + dy), b = pixelAt(camD, p[0] - dx, p[1] - dy);
            for (int i = 0; i < 2; ++i) {
                const double fd = (a[i] - b[i]) / (2 * h);
                EXPECT_NEAR(px[i].d[D + j], fd, 2e-3 * (1 + std::fabs(fd))) << "ideal coordinate " << j;
            }
        }
    }
}

TYPED_TEST(ADCameraChain, HeldParametersCarryNoDerivative) {
    constexpr DistortionModel M = TypeParam::value;
    using Cam = OptimizableCam<float, M, true>;
    constexpr int D = Cam::DIMS;
    IntrinsicParamSet set = allFree();
    // These settings hold lane 0 (focal) and the last two lanes (tangential), and leave only the
    // first distortion coefficient, lane 3, free. With two radial coefficients D is 7, so the loop
    // over held coefficients checks just lane 4.
    set.focalLength = false;
    set.tangential = false;
    set.numDistortionParams = 1;
    const Cam cam(cameraOf(M), &set);
    const auto lifted = ad_traits<D, Cam>::make(&cam, 0);
    // The point is made from plain floats and seeds no lane, so any derivative in px comes from
    // the intrinsics.
    const auto px = lifted.model.idealToPixel(std::array<ad<float, D>, 2>{{0.3f, -0.2f}}, true);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(px[i].d[0], 0.f);
        EXPECT_EQ(px[i].d[D - 1], 0.f);
        EXPECT_EQ(px[i].d[D - 2], 0.f);
        for (int j = 4; j < D - 2; ++j) EXPECT_EQ(px[i].d[j], 0.f) << "coefficient lane " << j;
    }
    // The principal point is added last to the pixel, so while free it has derivative 1 in its own
    // row. This shows that the zeros above come from holding parameters, not from a camera lifted
    // without any lanes.
    EXPECT_EQ(px[0].d[1], 1.f);
    EXPECT_EQ(px[1].d[2], 1.f);
}

// One focal parameter moves fx and fy alike; the lifted camera keeps both as stored, so with
// fx != fy the derivative is that of the cost's own camera (v moves by yd, not by a fy = fx).
TEST(ADCameraChain, LiftedCameraKeepsUnequalFocalLengthsAndSharesTheirLane) {
    using Cam = OptimizableCam<float, RADIAL_2_PARAMETERS, true>;
    const IntrinsicParamSet set = allFree();
    CamModel::CameraModel<float> model = cameraOf(RADIAL_2_PARAMETERS);
    model.mFocalLength = {400.f, 420.f};
    const Cam cam(model, &set);
    // Offset 15 puts the seven intrinsics in lanes 15 to 21: focal 15, principal point 16 and 17,
    // radial 18 and 19, tangential 20 and 21.
    const auto lifted = ad_traits<22, Cam>::make(&cam, 15); // the slots of SE3 extrinsics
    EXPECT_EQ(lifted.model.mFocalLength[1].v, 420.f);
    EXPECT_EQ(lifted.model.mFocalLength[0].d[15], 1.f);
    EXPECT_EQ(lifted.model.mFocalLength[1].d[15], 1.f);
    EXPECT_EQ(lifted.model.mPrincipalPoint[0].d[16], 1.f);
    EXPECT_EQ(lifted.model.mRadialCoeffs[1].d[19], 1.f);
    EXPECT_EQ(lifted.model.mTangentialCoeffs[1].d[21], 1.f);
    const auto px = lifted.model.idealToPixel(std::array<ad<float, 22>, 2>{{0.3f, -0.2f}}, true);
    const auto pf = cam.model.idealToPixel(std::array<float, 2>{0.3f, -0.2f}, true);
    EXPECT_NEAR(px[1].v, pf[1], 1e-3f);
    // The row is v = fy * yd + 238, so its focal derivative yd is the offset from 238 divided by
    // the stored fy of 420.
    EXPECT_NEAR(px[1].d[15], (pf[1] - 238.f) / 420.f, 1e-6f);
}

TEST(ADCameraChain, FisheyeAngleBelowItsFloorHasNoDerivative) {
    using Cam = OptimizableCam<float, FISHEYE_1_PARAMETER, true>;
    const IntrinsicParamSet set = allFree();
    CamModel::CameraModel<float> model = cameraOf(FISHEYE_1_PARAMETER);
    // At an angle of exactly zero the fisheye formula would be 0 / 0; the expected value below
    // uses an angle of 1e-4 instead.
    model.mRadialCoeffs[0] = 0.f;
    const Cam cam(model, &set);
    const auto lifted = ad_traits<6, Cam>::make(&cam, 0);
    // The argument is the squared radius, so 0.25 means r = 0.5.
    const auto f = lifted.model.distortionFactor(ad<float, 6>(0.25f));
    // Lane 3 is the angle, the first slot after focal length and principal point. Under the floor
    // the factor is that of a constant angle, hence an exact zero.
    EXPECT_EQ(f.d[3], 0.f);
    // This is atan(2 * r * tan(w / 2)) / w / r with r = 0.5 and w = 1e-4, which is very nearly 1.
    EXPECT_NEAR(f.v, std::atan(2 * 0.5f * std::tan(0.5e-4f)) / 1e-4f / 0.5f, 1e-4f);
}

} // namespace
