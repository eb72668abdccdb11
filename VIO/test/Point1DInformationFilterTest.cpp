/*
 * Tests a Kalman filter that estimates one number, the inverse depth rho of a point seen at fixed
 * coordinates (u, v) in an anchor camera. setupFilter must come first; after that each
 * filterNewMeasurements call predicts, compares the projection into another camera with the
 * measured one, and either updates rho and its variance P or refuses and leaves both alone. The
 * tests compare projection, Jacobian and update with independent computations from the world
 * point, check the statistics over many noisy runs, and go through the refusals by return value,
 * state, counters and log text.
 */
#include "VIO/Point1DInformationFilter.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {

using AR::Common::Testing::LogCapture;
using VIO::Point1DInformationFilter;
using VIO::PointWithCov;
using VIO::SE3Pose;
using VIO::V2;
using VIO::V3;
using M3 = AR::Math::Matrix<float, 3, 3>;

// Poses map world to camera, so x = 0.1 moves points by +0.1 in the camera's frame, which means
// the camera itself sits at -0.1.
SE3Pose translation(float x, float y, float z) { return SE3Pose(AR::Math::SO3<float>(), V3(x, y, z)); }

// A rotation about z by a (world to camera).
SE3Pose pose(float a, V3 t) {
    const float c = std::cos(a), s = std::sin(a);
    return SE3Pose(AR::Math::SO3<float>(M3(c, -s, 0, s, c, 0, 0, 0, 1)), t);
}

// Equal variance on both axes and no correlation; tests that need another covariance overwrite its
// entries afterwards.
PointWithCov measurement(V2 z, float variance) {
    PointWithCov m;
    m.cam = z;
    m.cov(0, 0) = m.cov(1, 1) = variance;
    m.cov(0, 1) = m.cov(1, 0) = 0.0f;
    return m;
}

// The point's projection into a camera, computed from the world point.
V2 project(const SE3Pose& cam, const V3& world) {
    // Independent of the filter's own projection: rotate and translate into the camera, then
    // divide by the depth p(2), which must not be 0.
    const V3 p = cam.rotation().matrix() * world + cam.translation();
    return V2(p(0) / p(2), p(1) / p(2));
}

TEST(Point1DInformationFilter, SetupAndExampleProjection) {
    Point1DInformationFilter f;
    EXPECT_FALSE(f.isSetUp);
    f.setupFilter(SE3Pose(), V2(0, 0), 0.5f, 0.01f);
    EXPECT_TRUE(f.isSetUp);
    // The process noise does not follow the initial variance: it is 0.001 here with P = 0.01, and
    // the information-form test below adds the same 0.001 for other values of P.
    EXPECT_FLOAT_EQ(f.Q, 0.001f);
    f.setupFilter(SE3Pose(), V2(1, 1), 0.9f, 1.0f);  // ignored while set up
    EXPECT_EQ(f.inverseDepthCoordStateVec(2), 0.5f);

    V2 z;
    f.computeProjection(translation(0.1f, 0, 0), f.inverseDepthCoordStateVec, z);
    // rho = 0.5 puts the point at (0, 0, 2); shifted to (0.1, 0, 2) it projects to 0.1 / 2 = 0.05.
    // Along x the projection is 0.1 * rho, hence the derivative 0.1 below.
    EXPECT_FLOAT_EQ(z(0), 0.05f);
    EXPECT_FLOAT_EQ(z(1), 0.0f);
    f.computeMeasurementJacobian(translation(0.1f, 0, 0), f.inverseDepthCoordStateVec);
    EXPECT_FLOAT_EQ(f.J(0), 0.1f);
    EXPECT_FLOAT_EQ(f.J(1), 0.0f);

    f.predictionKalmanFilter();
    // Prediction leaves rho alone and adds Q to the variance: 0.01 + 0.001 = 0.011.
    EXPECT_FLOAT_EQ(f.Pminus, 0.011f);
    f.resetFilter();
    EXPECT_FALSE(f.isSetUp);
    // The same call that was ignored above takes effect now, because resetFilter cleared isSetUp.
    f.setupFilter(SE3Pose(), V2(1, 1), 0.9f, 1.0f);
    EXPECT_EQ(f.inverseDepthCoordStateVec(2), 0.9f);
}

// Compares the analytic derivative of the projection by rho with central differences, for cameras
// that differ from the anchor in rotation and translation.
TEST(Point1DInformationFilter, JacobianMatchesFiniteDifferences) {
    const SE3Pose anchor = pose(0.3f, V3(0.2f, -0.1f, 0.4f));
    const SE3Pose cameras[] = {pose(-0.2f, V3(0.5f, 0.1f, -0.3f)), pose(0.9f, V3(-0.3f, 0.2f, 0.1f)),
                               translation(0.0f, 0.0f, 0.3f)};
    for (const SE3Pose& cam : cameras)
        for (float rho : {0.2f, 0.7f, 1.5f}) {
            Point1DInformationFilter f;
            f.setupFilter(anchor, V2(0.1f, -0.2f), rho, 0.1f);
            const V3 X = f.inverseDepthCoordStateVec;
            f.computeMeasurementJacobian(cam, X);
            // The projections are floats, so the step is a compromise: a much smaller one would
            // drown the difference in rounding, a larger one would add curvature error.
            const double h = 1e-3;
            V2 zp, zm;
            f.computeProjection(cam, V3(X(0), X(1), float(rho + h)), zp);
            f.computeProjection(cam, V3(X(0), X(1), float(rho - h)), zm);
            for (int i = 0; i < 2; ++i) {
                const double fd = (zp(i) - zm(i)) / (2 * h);
                // The tolerance is relative for derivatives above 1 and absolute below, so
                // components near 0 do not demand impossible precision.
                EXPECT_NEAR(f.J(i), fd, 2e-3 * std::max(1.0, std::fabs(fd))) << rho << " " << i;
            }
        }
}

TEST(Point1DInformationFilter, ProjectionMatchesTheWorldPoint) {
    const SE3Pose anchor = pose(0.3f, V3(0.2f, -0.1f, 0.4f));
    Point1DInformationFilter f;
    f.setupFilter(anchor, V2(0.1f, -0.2f), 0.25f, 0.1f);
    const V3 world = f.getWorld3Dlocation();
    // The second camera is the anchor itself, where the projection has to give back (0.1, -0.2)
    // whatever the depth.
    for (const SE3Pose& cam : {pose(-0.2f, V3(0.5f, 0.1f, -0.3f)), anchor}) {
        V2 z;
        f.computeProjection(cam, f.inverseDepthCoordStateVec, z);
        const V2 truth = project(cam, world);
        EXPECT_NEAR(z(0), truth(0), 1e-5f);
        EXPECT_NEAR(z(1), truth(1), 1e-5f);
    }
}

TEST(Point1DInformationFilter, WorldLocation) {
    Point1DInformationFilter f;
    f.setupFilter(SE3Pose(), V2(0.1f, -0.2f), 0.25f, 0.1f);
    const V3 p = f.getWorld3Dlocation();
    // (0.1, -0.2, 1) / 0.25 = (0.4, -0.8, 4); with an identity anchor the camera frame is the
    // world frame.
    EXPECT_FLOAT_EQ(p(0), 0.4f);
    EXPECT_FLOAT_EQ(p(1), -0.8f);
    EXPECT_FLOAT_EQ(p(2), 4.0f);
    // Through a translated anchor: back to the anchor's frame gives (u, v, 1) / rho.
    Point1DInformationFilter g;
    const SE3Pose anchor = pose(0.5f, V3(1, 2, 3));
    g.setupFilter(anchor, V2(0.1f, -0.2f), 0.25f, 0.1f);
    const V3 w = g.getWorld3Dlocation();
    const V3 back = anchor.rotation().matrix() * w + anchor.translation();
    EXPECT_NEAR(back(0), 0.4f, 1e-5f);
    EXPECT_NEAR(back(2), 4.0f, 1e-5f);
}

TEST(Point1DInformationFilter, ConvergesToTheTrueDepth) {
    const V3 world(0.3f, -0.2f, 4.0f);  // anchor = world frame
    std::mt19937 rng(7);
    const float sigma = 0.002f;
    std::normal_distribution<float> noise(0.0f, sigma);
    Point1DInformationFilter f;
    // The start at rho = 0.5, depth 2, is off by 0.25 from the true 1 / 4. The initial variance
    // 0.1, a deviation of about 0.32, covers that error.
    f.setupFilter(SE3Pose(), V2(world(0) / world(2), world(1) / world(2)), 0.5f, 0.1f);
    for (int k = 1; k <= 40; ++k) {
        // The baseline grows with k. At k = 40 the camera has moved 0.8 sideways, which shifts the
        // point by 0.8 / 4 = 0.2 in the image, a hundred times the noise.
        const SE3Pose cam = translation(-0.02f * k, 0.005f * k, 0);
        V2 z = project(cam, world);
        z = V2(z(0) + noise(rng), z(1) + noise(rng));
        ASSERT_TRUE(f.filterNewMeasurements(measurement(z, sigma * sigma), cam)) << k;
    }
    EXPECT_EQ(f.numUpdates, 40);
    EXPECT_FALSE(f.hadRejection);
    EXPECT_NEAR(1.0f / f.inverseDepthCoordStateVec(2), 4.0f, 0.2f);
    EXPECT_LT(f.P, 0.01f);
}

// Monte Carlo: with Q = 0 the filter's variance must describe its actual error.
TEST(Point1DInformationFilter, VarianceMatchesTheSpread) {
    // The starting deviation is sqrt(0.0025) = 0.05, so a start at or below zero inverse depth
    // would be five deviations away.
    const float rhoTrue = 0.25f, P0 = 0.0025f, sigma = 0.003f;
    const V2 uv(0.1f, 0.05f);
    const V3 world(uv(0) / rhoTrue, uv(1) / rhoTrue, 1.0f / rhoTrue);
    std::mt19937 rng(11);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    const int runs = 2000;
    double nees = 0, meanP = 0, sq = 0;
    for (int run = 0; run < runs; ++run) {
        Point1DInformationFilter f;
        // The initial error is drawn from the very variance the filter is told, otherwise the
        // comparison at the end would not test the filter's own bookkeeping.
        f.setupFilter(SE3Pose(), uv, rhoTrue + std::sqrt(P0) * unit(rng), P0);
        // The point does not move, so process noise would make P larger than the real error and
        // pull the normalised error below 1. It has to be set after setupFilter, which assigns Q.
        f.Q = 0.0f;
        for (int k = 1; k <= 5; ++k) {
            const SE3Pose cam = translation(-0.03f * k, 0, 0);
            V2 z = project(cam, world);
            z = V2(z(0) + sigma * unit(rng), z(1) + sigma * unit(rng));
            f.filterNewMeasurements(measurement(z, sigma * sigma), cam);
        }
        const double e = f.inverseDepthCoordStateVec(2) - rhoTrue;
        // The squared error in units of the claimed variance: it averages 1 if P is honest, more
        // if the filter is overconfident, less if it is too cautious.
        nees += e * e / f.P;
        sq += e * e;
        meanP += f.P;
    }
    nees /= runs;
    // The mean over 2000 runs has a deviation of sqrt(2 / 2000) = 0.032, so the tolerance is
    // nearly four deviations wide; the fixed seed keeps the result repeatable.
    EXPECT_NEAR(nees, 1.0, 0.12);                 // chi-square(1) mean, 2000 runs
    EXPECT_NEAR(sq / meanP, 1.0, 0.12);
}

// One update against the information form, in double: 1/P = 1/P- + J^T R^-1 J
// and rho = rho- + P J^T R^-1 (z - z^). The Joseph form with the full R must
// agree, correlated R included.
TEST(Point1DInformationFilter, OneUpdateEqualsTheInformationForm) {
    // The first case by hand: J = (0.1, 0), so the information is 0.01 / 1e-4 = 100 and 1/P =
    // 1/0.011 + 100 gives P = 0.00524. The residual 0.052 - 0.05 = 0.002 gives a score of 2, so
    // rho moves from 0.5 to about 0.5105.
    const struct {
        SE3Pose anchor, camera;
        V2 uv, z;
        float rho, P, r00, r01, r11;
    } cases[] = {
        {SE3Pose(), translation(0.1f, 0, 0), V2(0, 0), V2(0.052f, 0.001f), 0.5f, 0.01f, 1e-4f, 0.0f, 1e-4f},
        {SE3Pose(), translation(0.1f, 0, 0), V2(0.02f, 0.1f), V2(0.058f, 0.101f), 0.4f, 0.02f, 2e-4f, 1.2e-4f, 1e-4f},
        {pose(0.3f, V3(0.2f, -0.1f, 0.4f)), pose(-0.2f, V3(0.5f, 0.1f, -0.3f)), V2(0.1f, -0.05f), V2(0.225f, -0.006f), 0.3f, 0.05f,
         1e-3f, -4e-4f, 5e-4f},
        {SE3Pose(), translation(0.05f, 0.08f, -0.02f), V2(-0.1f, 0.2f), V2(-0.049f, 0.284f), 1.0f, 0.1f, 3e-4f, 2e-4f, 2e-4f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "rho " << c.rho << " P " << c.P);
        Point1DInformationFilter f;
        f.setupFilter(c.anchor, c.uv, c.rho, c.P);
        PointWithCov m;
        m.cam = c.z;
        m.cov(0, 0) = c.r00;
        m.cov(0, 1) = m.cov(1, 0) = c.r01;
        m.cov(1, 1) = c.r11;
        ASSERT_TRUE(f.filterNewMeasurements(m, c.camera));

        // Prediction and its derivative from the world point, by central differences.
        const auto zAt = [&](double rho) {
            // From (u, v) and rho to the anchor's frame, then through the inverse of the
            // world-to-anchor pose, so that the reference shares no projection code with the
            // filter.
            const V3 pa(c.uv(0) / float(rho), c.uv(1) / float(rho), 1.0f / float(rho));
            const V3 world = c.anchor.rotation().matrix().T() * (pa - c.anchor.translation());
            return project(c.camera, world);
        };
        const double h = 1e-3;
        const V2 z0 = zAt(c.rho), zp = zAt(c.rho + h), zm = zAt(c.rho - h);
        const double J[2] = {(double(zp(0)) - zm(0)) / (2 * h), (double(zp(1)) - zm(1)) / (2 * h)};
        const double y[2] = {double(c.z(0)) - z0(0), double(c.z(1)) - z0(1)};
        const double det = double(c.r00) * c.r11 - double(c.r01) * c.r01;
        // The 2 x 2 inverse written out, off-diagonal terms included; dropping them would go
        // unnoticed only in the first case, where r01 is 0.
        const double Ri[2][2] = {{c.r11 / det, -c.r01 / det}, {-c.r01 / det, c.r00 / det}};
        double info = 0, score = 0;
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 2; ++k) {
                info += J[i] * Ri[i][k] * J[k];
                score += J[i] * Ri[i][k] * y[k];
            }
        // The variance after the prediction step, with the filter's Q of 0.001 added.
        const double Pminus = double(c.P) + 0.001;
        const double P = 1.0 / (1.0 / Pminus + info);
        EXPECT_NEAR(f.P, P, 1e-3 * P);
        EXPECT_NEAR(f.inverseDepthCoordStateVec(2), c.rho + P * score, 1e-3 * std::fabs(P * score) + 1e-6);
        EXPECT_LT(f.P, Pminus);
    }
}

// Measurements or poses that carry no usable number are refused, the estimate
// and its variance untouched.
TEST(Point1DInformationFilter, NonFiniteInputIsRefused) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    PointWithCov unset;  // an infinite covariance
    unset.cam = V2(0.05f, 0);
    const struct {
        const char* what;
        PointWithCov m;
        SE3Pose camera;
    } cases[] = {
        {"NaN coordinates", measurement(V2(nan, 0), 1e-4f), translation(0.1f, 0, 0)},
        {"NaN covariance", measurement(V2(0.05f, 0), nan), translation(0.1f, 0, 0)},
        {"infinite covariance", unset, translation(0.1f, 0, 0)},
        {"infinite coordinates", measurement(V2(inf, 0), 1e-4f), translation(0.1f, 0, 0)},
        // Finite, but the step overflows the inverse depth to +inf.
        {"huge coordinates", measurement(V2(1e38f, 0), 1e-4f), translation(0.1f, 0, 0)},
        {"NaN pose", measurement(V2(0.05f, 0), 1e-4f), translation(nan, 0, 0)},
        // The point (depth 2) lies in the observing camera's image plane.
        {"point in the image plane", measurement(V2(0.05f, 0), 1e-4f), translation(0, 0, -2.0f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new filter for each case, so that hadRejection and the state can only come from this
        // one measurement.
        Point1DInformationFilter f;
        f.setupFilter(SE3Pose(), V2(0, 0), 0.5f, 0.01f);
        LogCapture log;
        EXPECT_FALSE(f.filterNewMeasurements(c.m, c.camera));
        EXPECT_TRUE(f.hadRejection);
        EXPECT_EQ(f.inverseDepthCoordStateVec(2), 0.5f);
        // Still 0.01 and not the predicted 0.011: a refusal also takes back the prediction's
        // noise.
        EXPECT_EQ(f.P, 0.01f);
        EXPECT_EQ(f.numUpdates, 0);
    }
}

TEST(Point1DInformationFilter, RejectionsKeepTheVariance) {
    {
        // Anchor and camera coincide: J = 0, rho stays; S = R.
        Point1DInformationFilter f;
        f.setupFilter(SE3Pose(), V2(0, 0), 0.5f, 0.01f);
        // A measurement that says nothing about depth is still accepted. The gain is 0, so P ends
        // at the predicted 0.01 + 0.001.
        ASSERT_TRUE(f.filterNewMeasurements(measurement(V2(0.01f, 0), 1e-4f), SE3Pose()));
        EXPECT_EQ(f.J(0), 0.0f);
        EXPECT_EQ(f.inverseDepthCoordStateVec(2), 0.5f);
        EXPECT_FLOAT_EQ(f.P, 0.011f);
    }
    {
        // ... and with R = 0 the innovation covariance is singular.
        Point1DInformationFilter f;
        f.setupFilter(SE3Pose(), V2(0, 0), 0.5f, 0.01f);
        LogCapture log(AR::Common::Logger::INFO);
        EXPECT_FALSE(f.filterNewMeasurements(measurement(V2(0, 0), 0.0f), SE3Pose()));
        EXPECT_TRUE(log.contains("Non-positive eigenvalues in Point1DInformationFilter. cameraCoords="));
        EXPECT_TRUE(log.contains("Lambda="));
        EXPECT_FALSE(log.contains("eigenV( 0 ) >"));  // 0 is within the tolerance
        EXPECT_TRUE(log.contains("updateKalmanFilter (1D EKF) rejected bad measurement"));
        EXPECT_TRUE(f.hadRejection);
        EXPECT_EQ(f.P, 0.01f);
        EXPECT_EQ(f.numUpdates, 0);
    }
    {
        // A negative covariance is no covariance.
        Point1DInformationFilter f;
        f.setupFilter(SE3Pose(), V2(0, 0), 0.5f, 0.01f);
        LogCapture log;
        // J P J^T adds only 0.01 * 0.011 = 1.1e-4 to the -1 on the diagonal, so both eigenvalues
        // stay near -1, far past the tolerance of -1e-4.
        EXPECT_FALSE(f.filterNewMeasurements(measurement(V2(0, 0), -1.0f), translation(0.1f, 0, 0)));
        EXPECT_TRUE(log.contains("eigenV( 0 ) > SFType(-1e-4f*std::max<SFType>(1, fabs(eigenV(1))))"));
    }
    {
        // No eigendecomposition: a strongly non-symmetric R.
        Point1DInformationFilter f;
        f.setupFilter(SE3Pose(), V2(0, 0), 0.5f, 0.01f);
        PointWithCov m = measurement(V2(0, 0), 1e-4f);
        // Entries of 1 and -1 across a small, nearly equal diagonal make both eigenvalues complex,
        // so there is no real decomposition to check.
        m.cov(0, 1) = 1.0f;
        m.cov(1, 0) = -1.0f;
        LogCapture log;
        EXPECT_FALSE(f.filterNewMeasurements(m, translation(0.1f, 0, 0)));
        EXPECT_TRUE(log.contains(" has no eigendecomposition"));
        EXPECT_EQ(f.P, 0.01f);
    }
    {
        // Ill-conditioned: one direction far better known than the other.
        Point1DInformationFilter f;
        f.setupFilter(SE3Pose(), V2(0, 0), 0.5f, 0.01f);
        // The measurement equals the prediction 0.1 * 0.5 = 0.05, so the refusal is due to the
        // covariance and not to a large residual.
        PointWithCov m = measurement(V2(0.05f, 0), 1.0f);
        m.cov(1, 1) = 3e-7f;  // a ratio of about 3e6, still resolved in float
        LogCapture log(AR::Common::Logger::INFO);
        // The counters are shared by the filters of the whole process, so the test compares with
        // the value before instead of an absolute number.
        const int before = Point1DInformationFilter::debugInformation().numRejectedForIllConditioned;
        EXPECT_FALSE(f.filterNewMeasurements(m, translation(0.1f, 0, 0)));
        EXPECT_TRUE(log.contains("System ill-conditioned: EVs"));
        EXPECT_EQ(Point1DInformationFilter::debugInformation().numRejectedForIllConditioned, before + 1);
    }
}

TEST(Point1DInformationFilter, NegativeDepthIsRejectedAndTheOldDepthKept) {
    Point1DInformationFilter f;
    // The prediction is 0.1 * 0.1 = 0.01 and the residual -0.51. With P = 10 the gain is close to
    // 1 / 0.1 = 10, so the step of about -5.1 would take rho from 0.1 to about -5.
    f.setupFilter(SE3Pose(), V2(0, 0), 0.1f, 10.0f);
    // Observed far to the other side: the update would push rho below 0.
    LogCapture log(AR::Common::Logger::INFO);
    const int before = Point1DInformationFilter::debugInformation().numNegativeDepths;
    EXPECT_FALSE(f.filterNewMeasurements(measurement(V2(-0.5f, 0), 1e-4f), translation(0.1f, 0, 0)));
    EXPECT_TRUE(log.contains("Negative depth"));
    EXPECT_EQ(Point1DInformationFilter::debugInformation().numNegativeDepths, before + 1);
    EXPECT_EQ(f.inverseDepthCoordStateVec(2), 0.1f);
    EXPECT_EQ(f.P, 10.0f);
    // The next good measurement still updates.
    EXPECT_TRUE(f.filterNewMeasurements(measurement(V2(0.01f, 0), 1e-4f), translation(0.1f, 0, 0)));
}

TEST(Point1DInformationFilter, BadInitialDepth) {
    Point1DInformationFilter f;
    LogCapture log(AR::Common::Logger::INFO);
    // Zero inverse depth means a point at infinity: the setup logs it, and later measurements are
    // refused even though this one is ordinary.
    f.setupFilter(SE3Pose(), V2(0, 0), 0.0f, 0.01f);
    EXPECT_TRUE(log.contains("initInverseDepth > 0"));
    EXPECT_FALSE(f.filterNewMeasurements(measurement(V2(0.01f, 0), 1e-4f), translation(0.1f, 0, 0)));
    EXPECT_TRUE(log.contains("updateKalmanFilter (1D EKF) rejected bad measurement"));
    (void)f.getWorld3Dlocation();
    EXPECT_TRUE(log.contains("inverseDepthCoordStateVec( 2 ) != 0.0f"));
}

TEST(Point1DInformationFilter, ExitLinesOnlyAfterMeasurements) {
    Point1DInformationFilter::DebugInformationFilter counters;
    // With no measurements counted the summary is empty, so a run that did not use the filter
    // prints nothing.
    EXPECT_EQ(counters.summary(), "");
    counters.numMeasurements = 3;
    counters.numNegativeDepths = 1;
    EXPECT_EQ(counters.summary(), "Point1DInformationFilter: numMeasurements 3\n"
                                  "Point1DInformationFilter: numRejectedForIllConditioned 0\n"
                                  "Point1DInformationFilter: numNegativeDepths 1\n");
    counters.numMeasurements = 0;  // keeps this local object's destructor quiet
}

} // namespace
