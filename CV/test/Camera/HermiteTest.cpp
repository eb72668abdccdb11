/*
 * Checks a piecewise cubic interpolator and the analytic derivatives of lens distortion and
 * undistortion factors. A function to be fitted returns its value and writes its slope through the
 * second argument; setup raises the number of equal bins until the measured error meets the target
 * or the bin cap is reached, and evaluate then reads the stored cubics. The derivative cases
 * compare each analytic result with a central difference of the model's own factor function, over
 * one table of distortion models.
 */
#include "AR/CV/Camera/Hermite.h"
#include "AR/CV/CameraCalibration/RadialDistortionDerivatives.h"
#include "AR/CV/CameraCalibration/UndistortionDerivatives.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using AR::Common::Testing::LogCapture;

namespace {

using Spline = AR::CV::HermiteSplineInterpolation<double>;
using Range = AR::Math::Vector<double, 2>;
using Model = CamModel::CameraModel<double>;

// An exact cubic with its true slope, for example value 1.5 and slope -1.5 at x = 1. Fitting it
// should leave nothing but rounding error.
struct Cubic {
    double operator()(double x, double& d) const {
        d = 1 - 4 * x + 3 * 0.5 * x * x;
        return 2 + x - 2 * x * x + 0.5 * x * x * x;
    }
};

// Smooth everywhere but the last 1/64 of [0, 1], where it bends sharply.
struct SteepEnd {
    double operator()(double x, double& d) const {
        const double k = 400;
        // At x = 63/64 this is exp(-6.25), about 0.002, and at 1 it is 1. The slope therefore
        // climbs from about 1.15 to 81 within that last stretch.
        const double e = std::exp(k * (x - 1));
        d = 1 + 0.2 * k * e;
        return x + 0.2 * e;
    }
};

TEST(HermiteSpline, CubicIsReproducedByOneBin) {
    Spline spline;
    const double err = spline.setupHermiteCoeffs(Cubic(), Range(0.0, 3.0), false, 1024, 1e-9, 32);
    // Value and slope at both ends fix a cubic completely, so a single bin already meets the
    // target and no further splitting may happen.
    EXPECT_EQ(spline.numSegments(), 1u);
    EXPECT_LT(err, 1e-12);
    for (double x : {0.0, 0.7, 1.5, 2.999}) {
        double y = 0, d = 0;
        ASSERT_TRUE(spline.evaluate(x, y));
        EXPECT_NEAR(y, Cubic()(x, d), 1e-12);
    }
}

TEST(HermiteSpline, RangeIsHalfOpen) {
    Spline spline;
    spline.setupHermiteCoeffs(Cubic(), Range(1.0, 2.0), false, 1024, 1e-9, 32);
    // 42 is a marker: after a refused evaluate the output must still hold it, so callers keep
    // their previous value.
    double y = 42, d;
    EXPECT_TRUE(spline.evaluate(1.0, y));
    EXPECT_DOUBLE_EQ(y, Cubic()(1.0, d));
    y = 42;
    EXPECT_FALSE(spline.evaluate(2.0, y));
    EXPECT_FALSE(spline.evaluate(0.999, y));
    EXPECT_EQ(y, 42);
    EXPECT_TRUE(spline.evaluate(std::nextafter(2.0, 0.0), y));
    y = 42;
    // Every comparison with NaN is false, so a range check that only looks for values below or
    // above the limits would let it through.
    EXPECT_FALSE(spline.evaluate(std::nan(""), y));
    EXPECT_EQ(y, 42);
}

TEST(HermiteSpline, KnotsMatchValueAndSlope) {
    Spline spline;
    auto fn = [](double x, double& d) {
        d = std::cos(x);
        return std::sin(x);
    };
    spline.setupHermiteCoeffs(fn, Range(0.0, 3.0), false, 1024, 1e-8, 32);
    ASSERT_GT(spline.numSegments(), 4u);
    const double h = 3.0 / double(spline.numSegments());
    for (size_t i = 0; i < spline.numSegments(); ++i) {
        const auto& s = spline.segment(i);
        EXPECT_NEAR(s.start, i * h, 1e-12);
        // Each cubic is written in the distance from its bin's start, so a0 is the value and a1
        // the slope at that knot.
        EXPECT_NEAR(s.a0, std::sin(s.start), 1e-15);
        EXPECT_NEAR(s.a1, std::cos(s.start), 1e-15);
        // value and slope at the bin's right end
        const double v = s.a0 + h * (s.a1 + h * (s.a2 + h * s.a3));
        const double g = s.a1 + h * (2 * s.a2 + 3 * h * s.a3);
        EXPECT_NEAR(v, std::sin(s.start + h), 1e-12);
        EXPECT_NEAR(g, std::cos(s.start + h), 1e-10);
    }
}

TEST(HermiteSpline, UnreachableTargetStopsAtTheBinCap) {
    Spline spline;
    auto fn = [](double x, double& d) {
        // The slope at 0 is 0.5 / 0.001 = 500 and falls off quickly, which cubics on 1024 equal
        // bins cannot follow to 1e-14.
        d = 0.5 / std::sqrt(x + 1e-6);
        return std::sqrt(x + 1e-6);
    };
    // The last argument is the bin count from which a failing last bin may be dropped. 2048 lies
    // above the cap of 1024, so all 1024 segments must remain.
    const double err = spline.setupHermiteCoeffs(fn, Range(0.0, 1.0), false, 1024, 1e-14, 2048);
    EXPECT_EQ(spline.numSegments(), 1024u);
    EXPECT_GT(err, 1e-14);
}

TEST(HermiteSpline, FailingLastBinIsDroppedFromThirtyTwoBins) {
    Spline spline;
    const double err = spline.setupHermiteCoeffs(SteepEnd(), Range(0.0, 1.0), false, 1024, 1e-4, 32);
    EXPECT_LT(err, 1e-4);
    const size_t n = spline.numSegments();
    // One segment short of a power of two of at least 32: the last bin was dropped.
    EXPECT_GE(n + 1, 32u);
    // n + 1 and n share no bits only when n + 1 is a power of two, as with 64 and 63.
    EXPECT_EQ((n + 1) & n, 0u);
    // The last bin is served by the previous cubic, extended.
    double y;
    EXPECT_TRUE(spline.evaluate(0.9999, y));
    const auto& last = spline.segment(n - 1);
    const double t = 0.9999 - last.start;
    EXPECT_DOUBLE_EQ(y, last.a0 + t * (last.a1 + t * (last.a2 + t * last.a3)));

    // Below the exemption count every bin is tested, the steep one included.
    Spline strict;
    // A cap of 16 never reaches the 32 bins at which the last one may be dropped, so the fit stops
    // at the cap with every segment kept.
    strict.setupHermiteCoeffs(SteepEnd(), Range(0.0, 1.0), false, 16, 1e-4, 32);
    EXPECT_EQ(strict.numSegments(), 16u);
}

// A function that is undefined in one bin: the NaN is the error even when the bins
// after it are exact, so such a fit never counts as meeting its target.
TEST(HermiteSpline, UndefinedValueInAnEarlyBinIsTheError) {
    auto fn = [](double x, double& d) {
        const double y = Cubic()(x, d);
        return x > 0.1 && x < 0.2 ? std::nan("") : y;
    };
    Spline spline;
    // This call sets the range, but one bin is enough for a cubic; the next call refits with
    // eight, so that single bins can be tested.
    spline.setupHermiteCoeffs(Cubic(), Range(0.0, 1.0), false, 8, 1e-9, 32);
    spline.setupHermiteCoeffsInt(Cubic(), 8); // bin centres 0.0625, 0.1875, ...
    // Only bin 1, centred at 0.1875, falls into the undefined stretch. A running maximum kept with
    // a plain comparison would lose its NaN once later bins are added. Starting at bin 2 skips it
    // and gives a tiny error.
    EXPECT_TRUE(std::isnan(spline.testAccuracy(fn, false, 0, 8)));
    EXPECT_LT(spline.testAccuracy(fn, false, 2, 8), 1e-12);
}

TEST(HermiteSpline, BadArgumentsAreReported) {
    LogCapture log(AR::Common::Logger::ERROR);
    Spline spline;
    // The failure result is infinity, so a caller that compares the error with its target sees a
    // miss without a separate check.
    EXPECT_TRUE(std::isinf(spline.setupHermiteCoeffs(Cubic(), Range(0.0, 1.0), false, 0, 1e-6, 32)));
    EXPECT_FALSE(spline.isInit());
    EXPECT_TRUE(log.contains("MAX_BINS >= INIT_BINS"));
    EXPECT_TRUE(std::isinf(spline.setupHermiteCoeffs(Cubic(), Range(1.0, 1.0), false, 1024, 1e-6, 32)));
    EXPECT_TRUE(log.contains("rangeForApprox(1) > rangeForApprox(0)"));
    double y;
    EXPECT_FALSE(spline.evaluate(1.0, y));
    EXPECT_TRUE(log.contains("isInit()"));
    EXPECT_TRUE(log.contains("HermiteSplineInterpolation::Evaluate() - not initialized"));
}

// ---- derivatives -----------------------------------------------------------

Model model(AR::CV::DistortionModel m, std::array<double, 6> c) {
    Model r;
    r.mModel = m;
    r.mRadialCoeffs = c;
    return r;
}

// Both derivative tests walk this table. A new model that ignores some coefficients also needs an
// entry in the exact-zero condition below.
const Model kModels[] = {
    model(AR::CV::LINEAR, {0, 0, 0, 0, 0, 0}),
    model(AR::CV::RADIAL_2_PARAMETERS, {-0.2, 0.05, 0, 0, 0, 0}),
    model(AR::CV::RADIAL_3_PARAMETERS, {-0.25, 0.08, -0.01, 0, 0, 0}),
    model(AR::CV::RADIAL_6_PARAMETERS, {0.3, -0.02, 0.001, 0.5, 0.01, 0.002}),
    model(AR::CV::FISHEYE_1_PARAMETER, {0.9, 0, 0, 0, 0, 0}),
    model(AR::CV::FISHEYE_4_PARAMETERS, {-0.02, 0.003, -0.001, 0.0002, 0, 0}),
};

TEST(DistortionDerivative, MatchesCentralDifferences) {
    for (const Model& m : kModels) {
        // 9.9e-5 and 1.01e-4 sit on either side of 1e-4, so a change of formula there would be
        // covered. Even the smallest sample is larger than the step h, which keeps s - h positive.
        for (double s : {2e-5, 9.9e-5, 1.01e-4, 0.05, 0.6}) {
            AR::Math::Vector<double, 6> dc;
            double ds;
            const double d = AR::CV::CameraCalibration::distortionDerivative(m, s, dc, ds);
            EXPECT_NEAR(d, m.distortionFactor(s), 1e-9) << AR::CV::distortionModelName(m.mModel) << " s=" << s;
            const double h = 1e-7;
            const double fd = (m.distortionFactor(s + h) - m.distortionFactor(s - h)) / (2 * h);
            EXPECT_NEAR(ds, fd, 1e-5) << AR::CV::distortionModelName(m.mModel) << " s=" << s;
            for (int i = 0; i < 6; ++i) {
                Model up = m, down = m;
                const double hc = 1e-6;
                up.mRadialCoeffs[i] += hc;
                down.mRadialCoeffs[i] -= hc;
                // Coefficients that these models do not use must have a derivative of exactly 0,
                // not merely a small one.
                if (m.mModel == AR::CV::LINEAR || (m.mModel == AR::CV::FISHEYE_1_PARAMETER && i > 0) ||
                    (m.mModel == AR::CV::FISHEYE_4_PARAMETERS && i > 3)) {
                    EXPECT_EQ(dc[i], 0.0);
                    continue;
                }
                const double fdc = (up.distortionFactor(s) - down.distortionFactor(s)) / (2 * hc);
                EXPECT_NEAR(dc[i], fdc, 1e-6) << AR::CV::distortionModelName(m.mModel) << " s=" << s << " c" << i;
            }
        }
    }
}

TEST(DistortionDerivative, UnknownModelIsReported) {
    LogCapture log(AR::Common::Logger::ERROR);
    // The outputs start non-zero, so the zeros checked below show that the unknown-model path
    // writes them.
    AR::Math::Vector<double, 6> dc(1, 1, 1, 1, 1, 1);
    double ds = 5;
    EXPECT_EQ(AR::CV::CameraCalibration::distortionDerivative(model(AR::CV::DistortionModel(6), {}), 0.3, dc, ds), -1);
    EXPECT_TRUE(AR::Math::isZero(dc));
    EXPECT_EQ(ds, 0);
    EXPECT_TRUE(log.contains("Distortion model not handled in enum"));
}

// The field of view must lie in (0, pi); outside it the range check is reported and
// the derivatives are still computed.
TEST(DistortionDerivative, FieldOfViewOutsideItsRangeIsReported) {
    // 0.9 lies inside the range and 3.2 just above pi, so only the second may be reported, while
    // both must still give the right factor.
    for (double omega : {0.9, 3.2}) {
        LogCapture log(AR::Common::Logger::ERROR);
        AR::Math::Vector<double, 6> dc;
        double ds;
        const Model m = model(AR::CV::FISHEYE_1_PARAMETER, {omega, 0, 0, 0, 0, 0});
        EXPECT_NEAR(AR::CV::CameraCalibration::distortionDerivative(m, 0.3, dc, ds), m.distortionFactor(0.3), 1e-12);
        EXPECT_EQ(log.contains("omega > 0 && omega < P(AR_PI)"), omega > 3) << omega;
    }
}

TEST(UndistortDerivative, SlopeMatchesCentralDifferences) {
    for (const Model& m0 : kModels) {
        // The limit is changed on a copy because the table is const and shared between tests.
        Model m = m0;
        m.mDistortionLimit = 2.0;
        // The first sample minus h is 1e-4, so the difference stays out of the region below, where
        // the returned slope is held constant and would not match.
        for (double s : {1.01e-4, 0.01, 0.3, 0.8}) {
            double du;
            const double u = AR::CV::CameraCalibration::undistort(m, s, du);
            EXPECT_DOUBLE_EQ(u, m.undistortionFactor(s));
            const double h = 1e-6;
            const double fd = (m.undistortionFactor(s + h) - m.undistortionFactor(s - h)) / (2 * h);
            EXPECT_NEAR(du, fd, 1e-4) << AR::CV::distortionModelName(m.mModel) << " s=" << s;
        }
        // Below 1e-4: the slope at 1e-4 with the factor at s itself.
        double duSmall, duEdge;
        // At s = 0 the factor is still computed for s itself, as the inverse of the distortion
        // factor; only the slope is borrowed from 1e-4.
        const double u0 = AR::CV::CameraCalibration::undistort(m, 0.0, duSmall);
        AR::CV::CameraCalibration::undistort(m, 1e-4, duEdge);
        EXPECT_EQ(duSmall, duEdge);
        EXPECT_NEAR(u0, 1.0 / m.distortionFactor(0.0), 1e-12);
    }
}

} // namespace
