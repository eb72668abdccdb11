#include "AR/SceneGen/Metrics.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace AR {
namespace SceneGen {
namespace {

using SE3 = Math::SE3<double>;
using SO3 = Math::SO3<double>;

const double kPi = 3.14159265358979323846;

Mat3 rz(double a) { return Mat3(std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1); }

// Truth on a circle of radius 2 (16 poses, 0.1 s apart); the estimate is the
// truth in a frame turned by a yaw and shifted, then perturbed in a way whose
// best alignment and RMSE are known exactly: radial offsets (no net force or
// torque on the fit), alternating heights (zero mean), and a height error at
// the last pose that the other fifteen balance with a fifteenth of it each
// (zero mean: the end point keeps all of it).
TEST(Metrics, AteAfterYawAndTranslationAlignmentIsTheClosedForm) {
    struct Case {
        const char* name;
        double radial, zStep, zEnds, ate, endPoint;
    };
    const Case cases[] = {{"exact", 0, 0, 0, 0, 0},
                          {"radial", 0.03, 0, 0, 0.03, 0.03},
                          {"height", 0, 0.02, 0, 0.02, 0.02},
                          {"both", 0.03, 0.04, 0, 0.05, 0.05},
                          {"end", 0, 0, 0.045, 0.045 / std::sqrt(15.0), 0.045}};
    const double yaw = 0.7;
    const Vec3 shift(0.5, -1.0, 0.2);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<StampedPose> truth, est;
        for (int i = 0; i < 16; ++i) {
            const double a = 2.0 * kPi * i / 16.0;
            const Vec3 p(2.0 * std::cos(a), 2.0 * std::sin(a), 1.0);
            const double ends = i == 15 ? k.zEnds : -k.zEnds / 15.0;
            const Vec3 q = p + Vec3(std::cos(a), std::sin(a), 0.0) * k.radial +
                           Vec3(0, 0, (i % 2 ? 1 : -1) * k.zStep + ends);
            const SO3 r(Vec3(0.1, 0.2, a));
            truth.push_back({int64_t(i) * 100000000, SE3(r, p)});
            // truth = Rz(yaw) est + shift.
            est.push_back({int64_t(i) * 100000000,
                           SE3(SO3(rz(yaw).T() * r.matrix()), rz(yaw).T() * (q - shift))});
        }
        TrajectoryErrors e;
        ASSERT_TRUE(evaluateTrajectory(est, truth, 1.0, 200000000, e));
        EXPECT_EQ(e.pairs, 16u);
        EXPECT_NEAR(e.alignment.yaw, yaw, 1e-12);
        EXPECT_NEAR(e.alignment.translation[0], shift[0], 1e-12);
        EXPECT_NEAR(e.alignment.translation[2], shift[2], 1e-12);
        EXPECT_NEAR(e.ateRmse, k.ate, 1e-12);
        EXPECT_NEAR(e.endPointError, k.endPoint, 1e-12);
        // A yaw leaves gravity alone.
        EXPECT_LT(e.maxGravityErrorRad, 1e-12);
    }
}

// A straight walk at 1 m/s measured 1% long drifts 1% per metre, whatever
// the segment length.
TEST(Metrics, ScaleErrorDriftsByItsFractionPerMetre) {
    std::vector<StampedPose> truth, est;
    for (int i = 0; i <= 80; ++i) {
        const double x = 0.125 * i;
        truth.push_back({int64_t(i) * 125000000, SE3(SO3(), Vec3(x, 0.0, 1.0))});
        est.push_back({int64_t(i) * 125000000, SE3(SO3(), Vec3(1.01 * x, 0.0, 1.0))});
    }
    for (double segment : {1.0, 2.5}) {
        SCOPED_TRACE(segment);
        TrajectoryErrors e;
        ASSERT_TRUE(evaluateTrajectory(est, truth, segment, 200000000, e));
        EXPECT_NEAR(e.driftPerMetre, 0.01, 1e-12);
        EXPECT_EQ(e.segments, segment == 1.0 ? 73u : 61u);
    }
    TrajectoryErrors e;
    ASSERT_TRUE(evaluateTrajectory(est, truth, 20.0, 200000000, e));
    EXPECT_EQ(e.segments, 0u);
    EXPECT_EQ(e.driftPerMetre, 0.0);
}

TEST(Metrics, GravityErrorIsTheTilt) {
    const Mat3 truth = SO3(Vec3(0.2, -0.1, 1.0)).matrix();
    struct Case {
        Vec3 w; // estimate = exp(w) * truth, a turn of the world
        double angle;
    };
    // A turn about a horizontal axis tilts by its angle; one about the vertical does not.
    const Case cases[] = {{Vec3(0.1, 0, 0), 0.1}, {Vec3(0.15, -0.2, 0), 0.25}, {Vec3(0, 0, 0.9), 0.0}};
    for (const Case& c : cases) EXPECT_NEAR(gravityErrorRad(SO3::exp(c.w).matrix() * truth, truth), c.angle, 1e-12);
    EXPECT_NEAR(gravityErrorRad(rz(1.3) * truth, truth), 0.0, 1e-12);
}

TEST(Metrics, TruthIsInterpolatedBetweenRows) {
    const std::vector<StampedPose> truth = {{0, SE3(SO3(), Vec3(0, 0, 0))},
                                            {100, SE3(SO3(Vec3(0, 0, 0.4)), Vec3(1, 2, 3))},
                                            {1000, SE3(SO3(), Vec3(5, 5, 5))}};
    SE3 p;
    ASSERT_TRUE(interpolatePose(truth, 25, 200, p));
    EXPECT_NEAR(p.translation()[1], 0.5, 1e-12);
    EXPECT_NEAR(p.rotation().matrix()(1, 0), std::sin(0.1), 1e-12);
    ASSERT_TRUE(interpolatePose(truth, 100, 200, p));
    EXPECT_NEAR(p.translation()[2], 3.0, 1e-15);
    EXPECT_FALSE(interpolatePose(truth, 500, 200, p)); // rows 900 ns apart
    EXPECT_FALSE(interpolatePose(truth, -1, 200, p));
    EXPECT_FALSE(interpolatePose(truth, 1001, 2000, p));
}

TEST(Metrics, RefusesWhatCannotBeMeasured) {
    const std::vector<StampedPose> truth = {{0, SE3()}, {10, SE3()}, {20, SE3()}};
    const std::vector<StampedPose> outside = {{30, SE3()}, {40, SE3()}};
    const std::vector<StampedPose> backwards = {{0, SE3()}, {10, SE3()}, {10, SE3()}};
    TrajectoryErrors e;
    Common::Testing::LogCapture log;
    EXPECT_FALSE(evaluateTrajectory(outside, truth, 1.0, 100, e));
    EXPECT_TRUE(log.contains("0 poses have ground truth"));
    EXPECT_FALSE(evaluateTrajectory(truth, backwards, 1.0, 100, e));
    EXPECT_TRUE(log.contains("do not increase at row 2"));
    EXPECT_FALSE(evaluateTrajectory(truth, truth, 0.0, 100, e));
    EXPECT_TRUE(log.contains("segment length"));
    YawAlignment a;
    EXPECT_FALSE(alignYawTranslation({Vec3()}, {}, a));
    // One point: pure translation.
    ASSERT_TRUE(alignYawTranslation({Vec3(1, 2, 3)}, {Vec3(0, 0, 0)}, a));
    EXPECT_EQ(a.yaw, 0.0);
    EXPECT_EQ(a.translation[1], -2.0);
}

// IMU-rate poses: the truth on a level circle, the estimate the truth after a
// vertical step and a turn about the body x axis from sample 7 on. A vertical
// offset leaves the best yaw at 0, so the jump is the step itself.
TEST(Metrics, ImuRateJumpIsTheStepBeyondTheTruthsMotion) {
    struct Case {
        const char* name;
        double step, turn;
    };
    const Case cases[] = {{"none", 0, 0}, {"position", 0.05, 0}, {"attitude", 0, 0.1}, {"both", 0.02, 0.03}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<StampedPose> truth, est;
        for (int i = 0; i < 20; ++i) {
            const double a = 2.0 * kPi * i / 20.0;
            const SE3 g(SO3(Vec3(0.1, 0.2, a)), Vec3(std::cos(a), std::sin(a), 1.5));
            truth.push_back({int64_t(i) * 1000000, g});
            const bool after = i >= 7;
            est.push_back({int64_t(i) * 1000000,
                           SE3(SO3(g.rotation().matrix() * SO3::exp(Vec3(after ? k.turn : 0, 0, 0)).matrix()),
                               g.translation() + Vec3(0, 0, after ? k.step : 0))});
        }
        ImuRateErrors e;
        ASSERT_TRUE(evaluateImuRatePoses(est, truth, 2000000, e));
        EXPECT_EQ(e.pairs, 20u);
        EXPECT_NEAR(e.alignment.yaw, 0.0, 1e-12);
        EXPECT_NEAR(e.maxJumpMetres, k.step, 1e-12);
        EXPECT_NEAR(e.maxJumpRad, k.turn, 1e-9);
        EXPECT_NEAR(e.maxRotationErrorRad, k.turn, 1e-9);
        // 13 of 20 poses off by the step, less the mean the translation takes up.
        EXPECT_NEAR(e.positionRmse, k.step * std::sqrt(13.0 / 20.0 * 7.0 / 20.0), 1e-12);
        if (k.step > 0) {
            EXPECT_EQ(e.maxJumpAtNs, 7000000);
        }
    }
}

TEST(Metrics, ImuRateRefusesStampsGoingBackwards) {
    const std::vector<StampedPose> truth = {{0, SE3()}, {10, SE3()}, {20, SE3()}};
    const std::vector<StampedPose> backwards = {{10, SE3()}, {5, SE3()}};
    ImuRateErrors e;
    Common::Testing::LogCapture log;
    EXPECT_FALSE(evaluateImuRatePoses(backwards, truth, 100, e));
    EXPECT_TRUE(log.contains("estimate stamps go backwards at row 1"));
    EXPECT_FALSE(evaluateImuRatePoses({{30, SE3()}}, truth, 100, e));
    EXPECT_TRUE(log.contains("IMU-rate errors refused: 0 poses have ground truth"));
}

} // namespace
} // namespace SceneGen
} // namespace AR
