/*
 * Tests how stationarity is decided from inertial samples and image verdicts. Samples update a
 * running mean and variance for each sensor, and the inertial decisions compare the largest axis
 * variance with a threshold. Verdicts from the feature tracks are recorded by rules that depend on
 * the previous record, and they also move the thresholds in small bounded steps. The high-rate
 * answer needs both sources to agree. The early tests drive the running state alone, the middle
 * ones the whole manager, and the later ones the thresholds, ending with the full loop from
 * verdict to inertial decision.
 */
#include "VIO/SensorFusionParameters.h"
#include "VIO/ZeroVelManager.h"
#include "VIO/ZeroVelThreshManager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using Sample = AR::Common::SensorMeasurement<float>;
using VIO::STATSTATE;
using Vec3F = VIO::ZeroVelManager::Vec3F;

Sample sample(float x, float y, float z) {
    Sample s;
    s.x = x;
    s.y = y;
    s.z = z;
    return s;
}

const Sample kAccelAtRest = sample(0.1f, -0.2f, 9.8f);
const Sample kGyroAtRest = sample(0.01f, 0.0f, -0.02f);

TEST(ZeroVelManagerSensorState, ConstantInputHasZeroVariance) {
    VIO::ZeroVelManager::SensorState s;
    // Infinity before the first sample keeps an unfed state from passing a "variance below
    // threshold" test.
    EXPECT_TRUE(std::isinf(s.maxVar()));
    for (int i = 0; i < 100; ++i)
        s.updateRunningMeanVar(Vec3F(1.0f, -2.0f, 3.0f), 1e-4f, 0.05f);
    // Compared exactly: a repeated value must leave no rounding residue in the variance.
    EXPECT_EQ(s.maxVar(), 0.0f);
    EXPECT_FLOAT_EQ(s.mean(1), -2.0f);
}

// A sample adds alpha d^2 to the variance, but no more than the threshold. For an outlier of 1, d
// is 0.95 and alpha d^2 is about 0.045, far above 3.6e-5, so the cap decides. The square of 1e20
// overflows a float to infinity and must still end at the same cap.
TEST(ZeroVelManagerSensorState, OneOutlierAddsAtMostTheThreshold) {
    const float threshold = 3.6e-5f, alpha = 0.05f;
    for (float outlier : {1.0f, 100.0f, 1e20f}) {
        VIO::ZeroVelManager::SensorState s;
        for (int i = 0; i < 10; ++i)
            s.updateRunningMeanVar(Vec3F(0.0f, 0.0f, 0.0f), threshold, alpha);
        s.updateRunningMeanVar(Vec3F(outlier, 0.0f, 0.0f), threshold, alpha);
        EXPECT_NEAR(s.maxVar(), threshold, threshold * 1e-5f) << outlier;
    }
}

TEST(ZeroVelManagerSensorState, SteadyVarianceOfWhiteNoise) {
    // With mean m' = (1 - a) m + a x and d = m' - x, E[d^2] for white noise of
    // variance s2 is (1 - a)^2 s2 (1 + a / (2 - a)) = 2 (1 - a)^2 s2 / (2 - a).
    const float alpha = 0.05f;
    // The squared deviations are near 1e-6, so the threshold of 1.0 passed below does not cap them
    // and the formula for the unclipped average applies.
    const double s2 = 1e-6;
    // The fixed seed makes the run repeatable with a given standard library, which matters for the
    // 2% tolerance at the end.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, float(std::sqrt(s2)));
    VIO::ZeroVelManager::SensorState s;
    double sum = 0.0;
    // The first 1000 updates are left out of the average because the state starts from a single
    // sample. The weight of that start after them is 0.95^1000, which is negligible.
    const int n = 200000, warmUp = 1000;
    for (int i = 0; i < n; ++i) {
        s.updateRunningMeanVar(Vec3F(0.5f + noise(rng), noise(rng), noise(rng)), 1.0f, alpha);
        if (i >= warmUp)
            sum += s.var(0);
    }
    // With these numbers the expected value is 2 x 0.9025 x 1e-6 / 1.95, about 9.26e-7, so
    // slightly less than the true variance of the noise.
    const double expected = 2.0 * (1 - alpha) * (1 - alpha) * s2 / (2 - alpha);
    EXPECT_NEAR(sum / (n - warmUp) / expected, 1.0, 0.02);
}

TEST(ZeroVelManagerSensorState, SampleNotFiniteLeavesTheState) {
    // One bad axis of one sample must neither poison the running state for
    // good nor hide behind the other axes.
    const float inf = std::numeric_limits<float>::infinity();
    // Each axis is the bad one once, and both NaN and infinity occur, so a check that looks at one
    // axis or at NaN alone would fail here.
    for (const Vec3F& bad : {Vec3F(NAN, 0.0f, 0.0f), Vec3F(0.0f, NAN, 0.0f), Vec3F(0.0f, 0.0f, -inf)}) {
        VIO::ZeroVelManager::SensorState s;
        for (int i = 0; i < 10; ++i)
            s.updateRunningMeanVar(Vec3F(1.0f, 2.0f, 3.0f), 1e-4f, 0.05f);
        s.updateRunningMeanVar(bad, 1e-4f, 0.05f);
        // All three axes must be unchanged, so the sample is dropped as a whole and its finite
        // axes are not averaged in either.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(s.mean(i), float(i + 1));
            EXPECT_EQ(s.var(i), 0.0f);
        }
    }
    // A first sample that is not finite does not start the state either.
    VIO::ZeroVelManager::SensorState first;
    first.updateRunningMeanVar(Vec3F(0.0f, NAN, 0.0f), 1e-4f, 0.05f);
    EXPECT_FALSE(first.initialized);
}

// The field is set by hand because updateRunningMeanVar refuses such samples. Comparisons with NaN
// are false, so a plain maximum may lose it depending on its position; hence each axis takes a
// turn.
TEST(ZeroVelManagerSensorState, MaxVarIsNotANumberWhenAnyAxisIs) {
    for (int axis = 0; axis < 3; ++axis) {
        VIO::ZeroVelManager::SensorState s;
        s.initialized = true;
        s.var(axis) = NAN;
        EXPECT_TRUE(std::isnan(s.maxVar())) << axis;
    }
}

class ZeroVelManagerTest : public testing::Test {
protected:
    void feed(int n, const Sample& g = kGyroAtRest, const Sample& a = kAccelAtRest) {
        for (int i = 0; i < n; ++i)
            zv.addIMU(g, a);
    }
    // Must stay declared before zv: members are initialised in declaration order, and zv is
    // constructed from these parameters.
    VIO::SensorFusionParameters params;
    VIO::ZeroVelManager zv{params};
};

// One sample is enough, since a state started from it has no spread yet and its variance lies
// below both sets of thresholds.
TEST_F(ZeroVelManagerTest, NotStationaryBeforeTheFirstSample) {
    EXPECT_FALSE(zv.isStationaryFromIMU());
    EXPECT_FALSE(zv.isQuasiStat());
    feed(1);
    EXPECT_TRUE(zv.isStationaryFromIMU());
    EXPECT_TRUE(zv.isQuasiStat());
}

TEST_F(ZeroVelManagerTest, InertialDecisionsAreStrictAgainstTheirThresholds) {
    // Alternating +-d around a mean gives a settled variance of about d^2.
    struct Case {
        // Offsets to either side of the mean, to be read as squares. 0.009^2 = 8.1e-5 exceeds
        // 0.006^2 = 3.6e-5, so that row is not stationary. 0.15^2 = 0.0225 lies between 0.1^2 =
        // 0.01 and 0.2^2 = 0.04, so that row is only quasi-stationary, and 0.3^2 = 0.09 fails
        // both.
        float gyroStd, accelStd;
        bool stationary, quasi;
    } cases[] = {
        {0.0f, 0.0f, true, true},
        {0.004f, 0.05f, true, true},
        {0.009f, 0.05f, false, true},   // gyro above 0.006
        {0.004f, 0.15f, false, true},   // accel above 0.1
        // No gyro case for the reset's 0.1: each sample's share is capped at
        // threshold / alpha = 7.2e-4 < 0.1^2, so the gyro never fails it there.
        {0.004f, 0.3f, false, false},   // accel above the reset's 0.2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gyroStd << " " << c.accelStd);
        // A new manager for each case, so no variance carries over from the row before.
        VIO::ZeroVelManager m(params);
        // At an averaging rate of 0.05 the weight of the start falls to 0.95^400, about 1e-9, so
        // the decisions below see the settled variance.
        for (int i = 0; i < 400; ++i) {
            const float sg = i % 2 ? 1.0f : -1.0f;
            m.addIMU(sample(0.01f + sg * c.gyroStd, 0.0f, 0.0f), sample(0.0f, 0.0f, 9.8f + sg * c.accelStd));
        }
        EXPECT_EQ(m.isStationaryFromIMU(), c.stationary);
        EXPECT_EQ(m.isQuasiStat(), c.quasi);
    }
}

TEST_F(ZeroVelManagerTest, HighRatePathWaitsForTheFeatureTracks) {
    feed(10);
    ASSERT_TRUE(zv.isStationaryFromIMU());
    EXPECT_FALSE(zv.isStationaryHRP());  // recorded MOVING at start
    zv.updateStationaryStateFromFeatureTracks(VIO::EXACTLY_STATIONARY);
    EXPECT_TRUE(zv.isStationaryHRP());
    // Both calls count as stationary although the first one returned false, so this counter does
    // not follow the returned answer. The inertial decision was true on both calls.
    EXPECT_EQ(zv.debug().numHRPCalls, 2);
    EXPECT_EQ(zv.debug().numHRPStationary, 2);
}

TEST_F(ZeroVelManagerTest, RecordingRules) {
    using S = STATSTATE;
    // The rows form one sequence: each starts from the state recorded by the row before, so they
    // cannot be reordered. MOVING and EXACTLY_STATIONARY are recorded as given, and UNKNOWN is
    // recorded as MOVING. NEAR_STATIONARY right after a recorded MOVING becomes UNKNOWN, and is
    // taken as it is after any other record in the table.
    struct Step {
        S in, recorded;
    } steps[] = {
        {S::NEAR_STATIONARY, S::UNKNOWN},  // after the initial MOVING
        {S::NEAR_STATIONARY, S::NEAR_STATIONARY},
        {S::UNKNOWN, S::MOVING},
        {S::NEAR_STATIONARY, S::UNKNOWN},
        {S::EXACTLY_STATIONARY, S::EXACTLY_STATIONARY},
        {S::NEAR_STATIONARY, S::NEAR_STATIONARY},
        {S::MOVING, S::MOVING},
        {S::EXACTLY_STATIONARY, S::EXACTLY_STATIONARY},
        {S::UNKNOWN, S::MOVING},
    };
    feed(5);
    int stationary = 0, i = 0;
    for (const Step& s : steps) {
        zv.updateStationaryStateFromFeatureTracks(s.in);
        EXPECT_EQ(zv.stationaryStateFromFeatures(), s.recorded) << i++;
        // Counts what was recorded, not what came in. The first row has a NEAR_STATIONARY input
        // but adds nothing, and the whole table gives 4.
        stationary += s.recorded == S::NEAR_STATIONARY || s.recorded == S::EXACTLY_STATIONARY;
    }
    EXPECT_EQ(zv.debug().numFeatureQueries, int(sizeof(steps) / sizeof(steps[0])));
    EXPECT_EQ(zv.debug().numFeatureStationary, stationary);
}

TEST_F(ZeroVelManagerTest, QuasiStationarityRuns) {
    VIO::ZeroVelManager::DebugZeroVel d;
    // The runs of false are 2 and 3 long and each is ended by a true. The current run is therefore
    // 0 at the end, while the maximum keeps the 3.
    for (bool qs : {false, false, true, false, false, false, true})
        d.updateQSStats(qs);
    EXPECT_EQ(d.numQSCalls, 7);
    EXPECT_EQ(d.numQS, 2);
    EXPECT_EQ(d.consecNotQS, 0);
    EXPECT_EQ(d.maxConsecNotQS, 3);
}

TEST_F(ZeroVelManagerTest, NonPositiveAveragingRateIsRefused) {
    for (float alpha : {0.0f, -0.05f, NAN}) {
        // Changed before m is built, since the manager under test takes its parameters at
        // construction. NaN is in the list because a test such as alpha <= 0 is false for it.
        params.HRP.runningAverageRate = alpha;
        VIO::ZeroVelManager m(params);
        LogCapture log(AR::Common::Logger::ERROR);
        for (int i = 0; i < 5; ++i)
            m.addIMU(kGyroAtRest, kAccelAtRest);
        EXPECT_FALSE(m.gyroState().initialized);
        EXPECT_FALSE(m.isStationaryFromIMU());
        // One error for five samples, and again one for the next manager, so the report is limited
        // per manager and not per process.
        EXPECT_EQ(log.count("runningAverageRate"), 1u);
    }
}

TEST_F(ZeroVelManagerTest, SamplesNotFiniteAreSkippedWithOneWarning) {
    feed(20);
    ASSERT_TRUE(zv.isStationaryFromIMU());
    LogCapture log(AR::Common::Logger::WARNING);
    // First only the gyro sample is bad, then only the accelerometer sample. The ten bad pairs
    // share a single warning, and the earlier stationary decision survives them.
    feed(5, sample(0.01f, NAN, -0.02f));
    feed(5, kGyroAtRest, sample(0.1f, std::numeric_limits<float>::infinity(), 9.8f));
    EXPECT_TRUE(zv.isStationaryFromIMU());
    EXPECT_EQ(log.count("not finite"), 1u);
}

// Thresholds ------------------------------------------------------------

TEST(ZeroVelThresholdManager, StartsFromTheConfiguredStandardDeviations) {
    VIO::SensorFusionParameters p;
    const VIO::ZeroVelThresholdManager t(p);
    // The configured values are standard deviations while the thresholds are variances, hence the
    // squares. Each threshold may move between 1/16 and 16 times its start: for the accelerometer,
    // 0.01 / 16 = 6.25e-4 up to 0.16.
    EXPECT_FLOAT_EQ(t.gyro().getVarThreshold(), 0.006f * 0.006f);
    EXPECT_FLOAT_EQ(t.accel().getVarThreshold(), 0.1f * 0.1f);
    EXPECT_FLOAT_EQ(t.gyro().getMaxThreshold(), 16.0f * 0.006f * 0.006f);
    EXPECT_FLOAT_EQ(t.accel().getMinThreshold(), 0.01f / 16.0f);
    // The accelerometer variance is the first argument and the gyro variance the second. Both lie
    // just below their limits of 0.01 and 3.6e-5.
    EXPECT_TRUE(t.isStationary(0.0099f, 3.5e-5f));
    EXPECT_FALSE(t.isStationary(t.accel().getVarThreshold(), 3.5e-5f));  // strict
    EXPECT_FALSE(t.isStationary(0.0099f, t.gyro().getVarThreshold()));
    // A comparison with NaN is false, so an unusable variance can never count as standing still.
    EXPECT_FALSE(t.isStationary(NAN, 0.0f));
}

TEST(ZeroVelThresholdManager, NonPositiveStartIsReported) {
    VIO::SensorFusionParameters p;
    // A zero start is reported through a logged condition, and construction still completes.
    p.Pseudomeasurements.gyrThresh = 0.0f;
    LogCapture log;
    const VIO::ZeroVelThresholdManager t(p);
    EXPECT_TRUE(log.contains("initThresholdOnStd>0"));
}

TEST(ZeroVelThresholdManager, OneStepPerDisagreement) {
    const float t0 = 1.0f;  // std 1: variance threshold 1
    // A step is 1% of the threshold. MOVING with a variance below the threshold lowers it.
    // EXACTLY_STATIONARY raises it when the variance is above, and lowers it when the variance is
    // under half of it; from half up to the threshold itself nothing moves. NEAR_STATIONARY and
    // UNKNOWN give no step. A variance of zero or less is ignored unless the data set is marked as
    // simulated.
    struct Case {
        STATSTATE s;
        float var;
        bool simulated;
        float factor;
    } cases[] = {
        {VIO::MOVING, 0.5f, false, 0.99f},
        {VIO::MOVING, 1.0f, false, 1.0f},
        {VIO::MOVING, 2.0f, false, 1.0f},
        {VIO::EXACTLY_STATIONARY, 2.0f, false, 1.01f},
        {VIO::EXACTLY_STATIONARY, 1.0f, false, 1.0f},
        {VIO::EXACTLY_STATIONARY, 0.5f, false, 1.0f},   // not below threshold x 0.5
        {VIO::EXACTLY_STATIONARY, 0.4f, false, 0.99f},
        {VIO::NEAR_STATIONARY, 0.1f, false, 1.0f},
        {VIO::UNKNOWN, 5.0f, false, 1.0f},
        {VIO::MOVING, 0.0f, false, 1.0f},   // simulated-looking data: left alone
        {VIO::MOVING, -1.0f, false, 1.0f},
        {VIO::MOVING, 0.0f, true, 0.99f},
        {VIO::MOVING, NAN, false, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " " << c.var << " " << c.simulated);
        VIO::SensorFusionParameters p;
        p.DebugConfig.isSimulatedDataset = c.simulated;
        VIO::OneSensorZeroVelThresholdManager m(p, "gyro");
        m.init(std::sqrt(t0));
        LogCapture log(AR::Common::Logger::INFO);
        m.update(c.s, c.var);
        EXPECT_FLOAT_EQ(m.getVarThreshold(), t0 * c.factor);
        // The comparison of c.var with itself excludes NaN, for which !(c.var > 0) would be true
        // as well: NaN is skipped without this message.
        EXPECT_EQ(log.contains("gyro var=="), !(c.var > 0.0f) && !c.simulated && c.var == c.var);
        EXPECT_EQ(log.contains("Zero velocity update gyro threshold"), c.factor != 1.0f);
    }
}

TEST(ZeroVelThresholdManager, GrowsGeometricallyUpToItsRange) {
    VIO::SensorFusionParameters p;
    VIO::OneSensorZeroVelThresholdManager m(p, "gyro");
    const float t0 = 0.006f * 0.006f;
    m.init(0.006f);
    double expected = t0;
    for (int n = 1; n <= 400; ++n) {
        // Twice the current threshold always disagrees with the verdict, so each call raises it by
        // 1% until the cap. 1.01^n passes 16 at n = 279, and the remaining calls check that it
        // stays there.
        m.update(VIO::EXACTLY_STATIONARY, 2.0f * m.getVarThreshold());
        expected = std::min(expected * 1.01, 16.0 * t0);
        ASSERT_NEAR(m.getVarThreshold() / expected, 1.0, 1e-4) << n;
    }
    EXPECT_FLOAT_EQ(m.getVarThreshold(), 16.0f * t0);
    // Going down covers a factor of 256, from 16 t0 to t0 / 16. That takes about 552 steps of
    // 0.99, so 700 calls reach the lower end and stay on it.
    for (int n = 0; n < 700; ++n)
        m.update(VIO::MOVING, 1e-3f * m.getVarThreshold());
    EXPECT_FLOAT_EQ(m.getVarThreshold(), t0 / 16.0f);
}

TEST(ZeroVelThresholdManager, LogsTheThresholdsEvery300thCall) {
    // The pace is one for the whole process, so whatever ran before, any 600
    // consecutive calls hold two lines, 300 calls apart.
    const char* const text = "Adaptive zero velocity thresholds";
    VIO::SensorFusionParameters p;
    VIO::ZeroVelThresholdManager t(p);
    LogCapture log(AR::Common::Logger::DEBUG);
    std::vector<int> loggedAt;
    for (int i = 0; i < 600; ++i) {
        const size_t before = log.count(text);
        // UNKNOWN does not adapt the thresholds, so both log lines show the starting deviations.
        t.update(VIO::UNKNOWN, 0.5f, 0.5f);
        if (log.count(text) > before)
            loggedAt.push_back(i);
    }
    ASSERT_EQ(loggedAt.size(), 2u);
    EXPECT_EQ(loggedAt[1] - loggedAt[0], 300);
    EXPECT_EQ(log.count("Adaptive zero velocity thresholds: accel std thresh 0.100000, gyro std thresh 0.006000"), 2u);

    // Any 300 consecutive calls include one whose turn it is to log, so finding no text here shows
    // that the line is below WARNING level.
    LogCapture quiet(AR::Common::Logger::WARNING);
    for (int i = 0; i < 300; ++i)
        t.update(VIO::UNKNOWN, 0.5f, 0.5f);
    EXPECT_FALSE(quiet.contains(text));
}

TEST_F(ZeroVelManagerTest, ThresholdsFollowTheImageVerdict) {
    // Gyro variance ~ (0.009)^2, above the 0.006^2 start: each EXACTLY_STATIONARY
    // verdict raises the gyro threshold until the inertial test agrees.
    for (int i = 0; i < 400; ++i)
        zv.addIMU(sample(0.01f + (i % 2 ? 0.009f : -0.009f), 0.0f, 0.0f), kAccelAtRest);
    ASSERT_FALSE(zv.isStationaryFromIMU());
    // Taken before the verdicts start. Those change the thresholds but add no samples, so g stays
    // fixed while the gyro threshold climbs towards it.
    const double g = zv.gyroState().maxVar(), t0 = zv.thresholds().gyro().getVarThreshold();
    int n = 0;
    // The limit of 100 ends the loop if the two never agree. It leaves room: even the full ratio
    // 0.009^2 / 0.006^2 = 2.25 needs only 82 steps of 1%.
    for (; n < 100 && !zv.isStationaryFromIMU(); ++n)
        zv.updateStationaryStateFromFeatureTracks(VIO::EXACTLY_STATIONARY);
    EXPECT_TRUE(zv.isStationaryFromIMU());
    // The first n with t0 1.01^n > g (the settled variance is a little below 0.009^2).
    EXPECT_EQ(n, int(std::ceil(std::log(g / t0) / std::log(1.01))));
}

} // namespace
