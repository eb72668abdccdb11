/*
 * Feeds synthetic IMU samples and camera poses to the high rate pose classes and checks the
 * predicted pose, the state changes and the sample buffer. The usual order is feed() for samples,
 * camera() to anchor the prediction, moveIMU() to take the samples of a camera interval out of the
 * buffer, and pose() to read the result. Most samples are those of a body at rest, so a good
 * prediction stays where it is. The last test feeds and moves samples from two threads.
 */
#include "IMUFixture.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iostream>
#include <set>
#include <thread>

namespace {

using namespace New6DOF;
using namespace New6DOF::Testing;
using AR::Common::Testing::LogCapture;
using State = HighRatePose::HRPState;

const V3 kGravity(9.79f, 0.0f, 0.0f);

IMUMeasurement restSample(double t) {
    IMUMeasurement m;
    m.timestamp = t;
    m.accel = kGravity; // body axes aligned with the world at rest
    return m;
}

struct HRPFixture {
    explicit HRPFixture(uint8_t algorithm) {
        params.HRP.algorithm = algorithm;
        hrp = HighRatePose::makeHighRatePose(params.HRP);
    }
    // Rest samples every millisecond in (from, to].
    void feed(double from, double to) {
        VIO::HRpose out;
        // Counts in whole milliseconds, so that adjoining intervals neither repeat nor skip a
        // sample: feed(0.99, 1.0) sends 0.991 to 1.000 and feed(1.0, 1.05) goes on with 1.001.
        for (long k = std::lround(from * 1000) + 1; k <= std::lround(to * 1000); ++k)
            hrp->imuHrpUpdate(restSample(double(k) / 1000.0), out);
    }
    void camera(const OptimizablePose& bodyToWorld, double t, const V3& velocity = V3(0, 0, 0)) {
        hrp->addCameraPose(bodyToWorld, velocity, ns(t), imuParams, kGravity);
    }
    VIO::HRpose pose() {
        VIO::HRpose out;
        EXPECT_TRUE(hrp->getPose(out));
        return out;
    }
    // Has to be declared before hrp, and so outlive it: a change to params.HRP after construction
    // still reaches the object, as the trace test shows with logUpdates.
    New6DOFParams params;
    IMUParams<float> imuParams;
    std::unique_ptr<HighRatePose> hrp;
};

// Turned about the gravity axis, so that the rest samples stay consistent with it.
OptimizablePose offsetPose(float metres, float degrees) {
    const V3 w(degrees * 3.14159265f / 180.0f, 0.0f, 0.0f);
    return OptimizablePose(AR::Math::SO3<float>::exp(w), V3(metres, 0.0f, 0.0f));
}

float translationError(const VIO::HRpose& p, const OptimizablePose& q) {
    return AR::Math::length(V3(p.Tsb - q.translation()));
}

// ------------------------------------------------------------------ factory and states

TEST(HighRatePose, FactoryBuildsTheVariantOfTheAlgorithm) {
    New6DOFParams params;
    for (int algorithm = 0; algorithm <= 3; ++algorithm) {
        params.HRP.algorithm = uint8_t(algorithm);
        LogCapture log;
        const auto hrp = HighRatePose::makeHighRatePose(params.HRP);
        EXPECT_EQ(dynamic_cast<SmoothHighRatePose*>(hrp.get()) != nullptr, algorithm == 0);
        EXPECT_EQ(dynamic_cast<PIDHighRatePose*>(hrp.get()) != nullptr, algorithm == 1 || algorithm == 2);
        EXPECT_EQ(hrp == nullptr, algorithm == 3);
        EXPECT_EQ(log.contains("Unhandled enum option"), algorithm == 3);
    }
}

TEST(HighRatePose, BeforeTheFirstCameraPoseSamplesAreOnlyBuffered) {
    for (uint8_t algorithm : {0, 1}) {
        HRPFixture f(algorithm);
        EXPECT_TRUE(f.hrp->hasIMU(ns(5.0))); // even with nothing buffered
        VIO::HRpose out;
        out.timeStamp = 42.0;
        EXPECT_FALSE(f.hrp->imuHrpUpdate(restSample(1.0), out));
        EXPECT_EQ(out.timeStamp, 42.0);
        EXPECT_FALSE(f.hrp->getPose(out));
        OptimizablePose p;
        EXPECT_FALSE(f.hrp->get3DOFPoseAtTime(ns(1.0), p));
        EXPECT_EQ(f.hrp->numBuffered(), 1u);
        EXPECT_EQ(f.hrp->getState(), State::UNINITIALIZED);
    }
}

TEST(HighRatePose, HasIMUAfterTheFirstCameraPoseLooksAtTheOldestSample) {
    HRPFixture f(1);
    LogCapture log;
    f.camera(OptimizablePose(), 1.0); // nothing buffered: reported, no crash
    EXPECT_TRUE(log.contains("unassignedMeasurements.size() > 0"));
    EXPECT_EQ(f.hrp->getState(), State::SIX_DOF);
    EXPECT_FALSE(f.hrp->hasIMU(ns(1.0)));
    f.feed(1.0, 1.01);
    // The oldest sample is 1.001. A time before it gives false and a later one true, even 3.0, far
    // past the newest sample at 1.010.
    EXPECT_FALSE(f.hrp->hasIMU(ns(1.0005)));
    EXPECT_TRUE(f.hrp->hasIMU(ns(1.001)));
    EXPECT_TRUE(f.hrp->hasIMU(ns(3.0)));
}

TEST(HighRatePose, AnOlderSampleIsLoggedAppendedAndLeavesThePose) {
    HRPFixture f(1);
    f.feed(0.99, 1.0);
    f.camera(OptimizablePose(), 1.0);
    // The camera pose has dropped 0.991 to 0.999 and kept 1.000. These three samples make the 4
    // that the message counts, and the late one becomes the fifth.
    f.feed(1.0, 1.003);
    const VIO::HRpose before = f.pose();
    LogCapture log;
    VIO::HRpose out;
    EXPECT_TRUE(f.hrp->imuHrpUpdate(restSample(1.001), out));
    EXPECT_TRUE(log.contains("4 meas. Last TS 1.0030, new TS 1.0010"));
    EXPECT_TRUE(log.contains("imuMeas.timestamp >= unassignedMeasurements.back().timestamp"));
    EXPECT_EQ(out.timeStamp, before.timeStamp);
    EXPECT_EQ(out.Tsb, before.Tsb);
    EXPECT_EQ(f.hrp->numBuffered(), 5u);
}

TEST(HighRatePose, GravityWindowIsStrictAndCorrected) {
    HRPFixture f(1);
    const double t = 2.0;
    VIO::HRpose out;
    // The window reaches 0.2 s to both sides with the ends left out, so of the five samples the
    // ones with 2, 3 and 4 count.
    const double times[] = {t - 0.2, t - 0.19, t, t + 0.19, t + 0.2};
    for (int i = 0; i < 5; ++i) {
        IMUMeasurement m;
        m.timestamp = times[i];
        m.accel = V3(float(i + 1), 0.0f, 0.0f);
        f.hrp->imuHrpUpdate(m, out);
    }
    // The correction of the parameters in force applies.
    f.imuParams.aBias = V3(0.5f, 0.0f, 0.0f);
    f.imuParams.accCorrection(0, 0) = 2.0f;
    f.camera(OptimizablePose(), 1.0); // drops nothing: every sample is later
    // The bias is taken off before the scale is applied, and the result is a sum and not a mean: 2
    // * (1.5 + 2.5 + 3.5) = 15. Its direction is meaningful, its length depends on the number of
    // samples.
    const V3 g = f.hrp->getGravityDirection_b(t);
    EXPECT_FLOAT_EQ(g[0], 2.0f * ((2 - 0.5f) + (3 - 0.5f) + (4 - 0.5f)));
    LogCapture log;
    const V3 none = f.hrp->getGravityDirection_b(10.0);
    EXPECT_TRUE(log.contains("count > 0"));
    EXPECT_TRUE(AR::Math::isZero(none));
}

TEST(HighRatePose, MoveIMUTakesTheIntervalWithBothBoundsAndDropsTheOlder) {
    HRPFixture f(1);
    f.imuParams.delta = 0.25f;
    VIO::HRpose out;
    for (double t : {1.25, 1.5, 1.75, 2.0, 2.25}) f.hrp->imuHrpUpdate(restSample(t), out);
    f.camera(OptimizablePose(), 1.0); // IMU time 1.25: nothing earlier to drop
    ASSERT_EQ(f.hrp->numBuffered(), 5u);
    IMUMeasVector meas;
    // Camera times plus delta give IMU times: 1.25 to 1.75 becomes 1.5 to 2.0, and both ends are
    // taken.
    f.hrp->moveIMU(ns(1.25), ns(1.75), meas);
    ASSERT_EQ(meas.size(), 3u);
    EXPECT_EQ(meas[0].timestamp, 1.5);
    EXPECT_EQ(meas[2].timestamp, 2.0);
    EXPECT_EQ(f.hrp->numBuffered(), 1u); // 2.25 stays; 1.25 (camera 1.0) was dropped
    // An interval without samples: reported, meas untouched, the older samples still leave.
    LogCapture log;
    IMUMeasVector none;
    // In IMU time this is 2.75 to 3.25. The sample left at 2.25 is older and goes, which empties
    // the buffer.
    f.hrp->moveIMU(ns(2.5), ns(3.0), none);
    EXPECT_TRUE(log.contains("meas.size() > 0"));
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(f.hrp->numBuffered(), 0u);
    EXPECT_FALSE(f.hrp->hasIMU(ns(9.0)));
}

TEST(HighRatePose, CameraPosesPruneTheBufferOnlyOutsideSixDof) {
    HRPFixture f(1);
    // Sends 150 samples, 0.901 to 1.050. The first camera pose arrives outside SIX_DOF and drops
    // those before 1.000, leaving 51.
    f.feed(0.9, 1.05);
    f.camera(OptimizablePose(), 1.0);
    EXPECT_EQ(f.hrp->numBuffered(), 51u); // 1.0 .. 1.05 kept
    f.camera(OptimizablePose(), 1.04);
    EXPECT_EQ(f.hrp->numBuffered(), 51u); // SIX_DOF: moveIMU removes, not the camera pose
    // In THREE_DOF the same camera time does prune, and 1.040 to 1.050 remain: 11 samples.
    f.hrp->set3dof();
    f.camera(OptimizablePose(), 1.04);
    EXPECT_EQ(f.hrp->numBuffered(), 11u);
}

TEST(HighRatePose, ThreeDofStateAndReset) {
    HRPFixture f(1);
    f.feed(0.99, 1.0);
    f.camera(offsetPose(0.3f, 0.0f), 1.0);
    f.feed(1.0, 1.05);
    f.hrp->set3dof();
    EXPECT_EQ(f.hrp->getState(), State::THREE_DOF);
    f.hrp->set3dof();
    EXPECT_EQ(f.hrp->getState(), State::THREE_DOF);
    OptimizablePose p;
    ASSERT_TRUE(f.hrp->get3DOFPoseAtTime(ns(1.02), p));
    EXPECT_NEAR(p.translation()[0], 0.3f, 1e-4f);
    // The reset forgets the poses but not the samples: the one at 1.000 and the 50 after it stay
    // in the buffer.
    f.hrp->resetState();
    EXPECT_EQ(f.hrp->getState(), State::UNINITIALIZED);
    EXPECT_EQ(f.hrp->numBuffered(), 51u);
    EXPECT_FALSE(f.hrp->get3DOFPoseAtTime(ns(1.02), p));
    f.hrp->set3dof(); // not from UNINITIALIZED
    EXPECT_EQ(f.hrp->getState(), State::UNINITIALIZED);
}

TEST(HighRatePose, TraceLinesOnStandardOutputKeepItsPrecision) {
    HRPFixture f(1);
    f.params.HRP.logUpdates = true;
    // Sets an unusual precision first, so the test sees whether the trace code puts back what it
    // found.
    const std::streamsize precision = std::cout.precision(4);
    testing::internal::CaptureStdout();
    VIO::HRpose out;
    f.hrp->imuHrpUpdate(restSample(1.0123456789), out);
    f.camera(offsetPose(0.5f, 0.0f), 1.0);
    f.hrp->set3dof();
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::cout.precision(), 4);
    std::cout.precision(precision);
    // 9.79f is not exact: widened to double and printed with 12 significant digits it reads
    // 9.78999996185.
    EXPECT_NE(text.find("IMUUPDATE 1.0123456789 9.78999996185 0 0 0 0 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("POSEUPDATE 1000000000 0.5 0 0 0 0 0 0 0 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("SET3DOF\n"), std::string::npos) << text;
}

// ------------------------------------------------------------------ smooth

TEST(SmoothHighRatePose, AnOffsetCameraPoseCausesNoJumpAndIsHeldAtRest) {
    HRPFixture f(0);
    f.feed(0.99, 1.0);
    f.camera(OptimizablePose(), 1.0);
    EXPECT_EQ(AR::Math::length(f.hrp->getCorrection()), 0.0f); // the first pose is taken as it is
    f.feed(1.0, 1.12);
    IMUMeasVector moved;
    // In SIX_DOF a camera pose leaves the buffer alone, so the samples of the interval are moved
    // out before the next pose is added.
    f.hrp->moveIMU(ns(1.0), ns(1.1), moved);
    const VIO::HRpose before = f.pose();
    // The difference between the prediction and the new camera pose goes into the correction, not
    // into the output. That is why the pose stays equal to within 1e-6 while the correction holds
    // more than 4 of the 5 cm.
    f.camera(offsetPose(0.05f, 2.0f), 1.1);
    const VIO::HRpose after = f.pose();
    EXPECT_NEAR(AR::Math::length(V3(after.Tsb - before.Tsb)), 0.0f, 1e-6f);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(after.Rsb.matrix()(i, j), before.Rsb.matrix()(i, j), 1e-6f);
    const V3 correction = f.hrp->getCorrection();
    EXPECT_GT(AR::Math::length(correction), 0.04f);
    // The correction rate is zero at zero speed, so 0.38 s at rest leave the correction exactly
    // equal.
    f.feed(1.12, 1.5); // at rest nothing shrinks it
    EXPECT_EQ(f.hrp->getCorrection(), correction);
    EXPECT_NEAR(translationError(f.pose(), OptimizablePose()), 0.0f, 1e-4f);
}

TEST(SmoothHighRatePose, CorrectionRatesAreSpeedLimitedAndNeverOvershoot) {
    New6DOFParams params;
    SmoothHighRatePose smooth(params.HRP);
    smooth.correction = OptimizablePose(AR::Math::SO3<float>::exp(V3(0.1f, 0.0f, 0.0f)), V3(0.0f, 1.0f, 0.0f));
    struct Case {
        float speed, dT, translationRate, rotationRate;
    } cases[] = {{1.0f, 0.001f, 0.046605f, 0.1f}, {0.05f, 0.001f, 0.000075f, 0.005f}, {0.0f, 0.001f, 0.0f, 0.0f}};
    // From speed 1.0 to 0.05 the rotation rate falls by the same factor of 20, the translation
    // rate by about 620, and at standstill both are zero.
    for (const Case& c : cases) {
        const auto rate = smooth.getCorrectionRate(V3(c.speed, 0.0f, 0.0f), c.dT);
        EXPECT_NEAR(AR::Math::length(rate.translation), c.translationRate, 1e-6f) << c.speed;
        EXPECT_NEAR(AR::Math::length(rate.rotation), c.rotationRate, 1e-5f) << c.speed;
        if (c.speed > 0.0f) {
            EXPECT_LT(rate.translation[1], 0.0f); // towards the identity
            EXPECT_LT(rate.rotation[0], 0.0f);
        }
    }
    // A correction below one step's limit ends exactly at the identity.
    smooth.correction = OptimizablePose(AR::Math::SO3<float>(), V3(0.0f, 1e-5f, 0.0f));
    // Here the whole 1e-5 m can go in one step: -1e-5 / 0.001 s = -0.01 m/s. A larger rate would
    // carry the correction past the identity.
    const auto rate = smooth.getCorrectionRate(V3(1.0f, 0.0f, 0.0f), 0.001f);
    EXPECT_FLOAT_EQ(rate.translation[1], -0.01f);
}

TEST(SmoothHighRatePose, ANonFiniteTranslationIsReportedAndStillReturned) {
    HRPFixture f(0);
    f.feed(0.99, 1.0);
    const float nan = std::nanf("");
    f.camera(OptimizablePose(AR::Math::SO3<float>(), V3(nan, 0.0f, 0.0f)), 1.0);
    LogCapture log;
    VIO::HRpose out;
    EXPECT_TRUE(f.hrp->getPose(out));
    EXPECT_TRUE(log.contains("Math::isGoodVector(poseToReturn.Tsb)"));
}

// ------------------------------------------------------------------ PID

// Camera poses every 33 ms at a pose held away from the start; the error
// between each camera pose and the pose predicted for it.
std::vector<float> pidErrors(uint8_t algorithm, const OptimizablePose& target, int frames) {
    HRPFixture f(algorithm);
    f.feed(0.99, 1.0);
    f.camera(OptimizablePose(), 1.0);
    std::vector<float> errors;
    double t = 1.0;
    for (int k = 0; k < frames; ++k) {
        f.feed(t, t + 0.033);
        IMUMeasVector moved;
        f.hrp->moveIMU(ns(t), ns(t + 0.033), moved);
        t += 0.033;
        // Measured before the camera pose of the same time is added, so the first value is the
        // full offset and value k shows the effect of k poses at the target.
        errors.push_back(translationError(f.pose(), target));
        f.camera(target, t);
    }
    return errors;
}

TEST(PIDHighRatePose, CorrectionShrinksAnOffsetOverFrames) {
    const std::vector<float> e = pidErrors(1, offsetPose(0.05f, 2.0f), 90);
    EXPECT_NEAR(e[0], 0.05f, 1e-4f);
    EXPECT_LT(e.back(), 0.2f * e[0]);
}

TEST(PIDHighRatePose, ResettingVariantEqualsAReset) {
    const OptimizablePose target = offsetPose(0.05f, 2.0f);
    // Variant 2 takes over the camera pose at once, so the error is gone from the second frame on,
    // without the slow approach of variant 1.
    const std::vector<float> e = pidErrors(2, target, 5);
    for (size_t k = 1; k < e.size(); ++k) EXPECT_NEAR(e[k], 0.0f, 1e-5f) << k;
    // The same as a fresh object given only that camera pose.
    HRPFixture a(2), b(2);
    a.feed(0.99, 1.0);
    a.camera(OptimizablePose(), 1.0);
    a.feed(1.0, 1.05);
    a.camera(target, 1.04);
    b.feed(1.0, 1.05);
    b.camera(target, 1.04);
    EXPECT_EQ(a.pose().Tsb, b.pose().Tsb);
    EXPECT_EQ(a.pose().timeStamp, b.pose().timeStamp);
}

TEST(PIDHighRatePose, LargeTranslationChangesAreLogged) {
    struct Case {
        float offset;
        bool logged;
    } cases[] = {{0.05f, false}, {0.2f, true}};
    for (const Case& c : cases) {
        HRPFixture f(1);
        f.feed(0.99, 1.0);
        f.camera(OptimizablePose(), 1.0);
        f.feed(1.0, 1.033);
        LogCapture log;
        f.camera(offsetPose(c.offset, 0.0f), 1.033);
        EXPECT_EQ(log.contains("HRP Translation change transChange_s="), c.logged) << c.offset;
    }
}

TEST(PIDHighRatePose, HistoryIsTrimmedAndStatisticsSkipEmptyControllers) {
    New6DOFParams params;
    PIDHighRatePose pid(params.HRP);
    IMUParams<float> p;
    pid.addCameraPose(OptimizablePose(), V3(0, 0, 0), ns(1.0), p, kGravity); // one entry (nothing buffered)
    VIO::HRpose out;
    for (int k = 1; k <= 2000; ++k) pid.imuHrpUpdate(restSample(1.0 + k * 0.001), out);
    // One entry from the camera pose and 2000 updates went in. The 1001 that remain span one
    // second of millisecond samples with both ends.
    EXPECT_EQ(pid.poseHistory.size(), 1001u);
    EXPECT_EQ(pid.score(), 0.0f);
    TrackerCoreStatistics stats(params, "", "test");
    pid.logStats(stats);
    const auto maxCorrection = stats.performanceStats.getTotal("AngularVelocityMaxCorrection");
    EXPECT_EQ(maxCorrection.count, 1);
    EXPECT_EQ(maxCorrection.sum, 0.0f);
    EXPECT_EQ(stats.performanceStats.getTotal("VelocityRMSCorrection").count, 0); // 0/0 adds nothing
}

TEST(PIDHighRatePose, ControllerUpdateAndStatistics) {
    PIDHighRatePose::PIDController c("Test", 2.0f, 0.5f, 0.1f);
    c.update(V3(1.0f, 0.0f, 0.0f), 0.0f); // no time step: no integral, no derivative
    EXPECT_FLOAT_EQ(c.output[0], 2.0f);
    // Step by step: integral -1 * 0.5 = -0.5, derivative (-1 - 1) / 0.5 = -4, output 2 * -1 + 0.5
    // * -0.5 + 0.1 * -4 = -2.65.
    c.update(V3(-1.0f, 0.0f, 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(c.integral[0], -0.5f);
    EXPECT_FLOAT_EQ(c.output[0], -2.0f - 0.25f + 0.1f * (-2.0f / 0.5f));
    // The error changes sign at the second update, so its output of -2.65 enters squared, 7.0225.
    // The output starts from zero, so the first change counts as 2 squared.
    const auto& d = c.debugCorrection;
    EXPECT_EQ(d.count, 2u);
    EXPECT_FLOAT_EQ(d.sumSqError[0], 2.0f);
    EXPECT_FLOAT_EQ(d.sumSqOutputAtSignChange[0], c.output[0] * c.output[0]);
    EXPECT_FLOAT_EQ(d.sumSqOutputChange[0], 4.0f + (c.output[0] - 2.0f) * (c.output[0] - 2.0f));
}

// ------------------------------------------------------------------ threads

TEST(HighRatePoseThreaded, FeedingAndMovingInParallelMovesEachSampleOnce) {
    HRPFixture f(1);
    f.feed(0.99, 1.0);
    f.camera(OptimizablePose(), 1.0);
    const int total = 3000;
    std::atomic<int> fed{0};
    std::thread feeder([&] {
        VIO::HRpose out;
        for (int k = 1; k <= total; ++k) {
            f.hrp->imuHrpUpdate(restSample(1.0 + k * 0.001), out);
            // Stored after the update returns, so a reader that sees k finds the samples up to k
            // already in the buffer.
            fed = k;
        }
    });
    // Intervals between half milliseconds, up to what has been fed so far.
    std::vector<double> moved;
    int k0 = 0;
    while (k0 < total) {
        const int k1 = fed.load();
        if (k1 == k0) {
            std::this_thread::yield();
            continue;
        }
        IMUMeasVector meas;
        // With inclusive bounds, a limit that falls on a sample could hand it out twice. Half
        // milliseconds avoid this: if 7 samples have been fed, the interval is 1.0005 to 1.0075,
        // and the next one starts between samples 7 and 8.
        f.hrp->moveIMU(ns(1.0 + (k0 + 0.5) * 0.001), ns(1.0 + (k1 + 0.5) * 0.001), meas);
        for (const IMUMeasurement& m : meas) moved.push_back(m.timestamp);
        k0 = k1;
    }
    feeder.join();
    // A sample moved twice would make the set smaller than the list, a lost one the list shorter
    // than 3000. The sample at 1.000 is not among them: it is older than the first interval and
    // gets dropped.
    const std::set<double> unique(moved.begin(), moved.end());
    EXPECT_EQ(unique.size(), moved.size());
    EXPECT_EQ(moved.size(), size_t(total));
    EXPECT_EQ(f.hrp->numBuffered(), 0u);
}

} // namespace
