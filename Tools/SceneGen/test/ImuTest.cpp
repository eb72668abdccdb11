/*
 * Checks sampleImu against Trajectory::meanImu, the closed form of the mean reading over one
 * sample period. Subtracting it from a sample leaves bias and white noise, which the tests compare
 * with zero, with given variances or with known draws. Stamps are whole nanoseconds and meanImu
 * takes seconds, hence the factor 1e-9; its period of 1e-3 belongs to the default rate of 1000 Hz
 * and has to change with it.
 */
#include "AR/SceneGen/Imu.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace AR {
namespace SceneGen {
namespace {

Trajectory makeDefault() { return *Trajectory::create(TrajectoryConfig()); }

TEST(Imu, StampsFollowTheRateFromStartToEnd) {
    const Trajectory traj = makeDefault();
    struct Case {
        double rate;
        int64_t start, end;
        std::vector<int64_t> stamps;
    };
    // The end is exclusive, and each stamp is rounded from the start anew. At 3 Hz the second
    // period ends at 666666666.67, giving 666666667, where adding the rounded 333333333 twice
    // would give 666666666; the third falls on the end and is left out. An empty span succeeds
    // with no samples.
    const Case cases[] = {
        {1000.0, 0, 5000000, {0, 1000000, 2000000, 3000000, 4000000}},
        {1000.0, 7, 2000008, {7, 1000007, 2000007}},
        {3.0, 0, 1000000000, {0, 333333333, 666666667}},
        {1000.0, 100, 100, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ImuConfig ic;
        ic.rateHz = c.rate;
        ic.startNs = c.start;
        ic.endNs = c.end;
        std::vector<ImuSample> out;
        ASSERT_TRUE(sampleImu(traj, ic, out));
        std::vector<int64_t> stamps;
        for (const ImuSample& s : out) stamps.push_back(s.tNs);
        EXPECT_EQ(stamps, c.stamps);
    }
}

TEST(Imu, NoiseFreeReadingsAreTheClosedFormMeansOfTheirPeriods) {
    const Trajectory traj = makeDefault();
    ImuConfig ic;
    ic.startNs = 2500000000;
    ic.endNs = 2510000000;
    std::vector<ImuSample> out;
    ASSERT_TRUE(sampleImu(traj, ic, out));
    ASSERT_EQ(out.size(), 10u);
    for (const ImuSample& s : out) {
        Vec3 g, a;
        traj.meanImu(double(s.tNs) * 1e-9, 1e-3, g, a);
        EXPECT_LT(Math::length(s.gyro - g), 1e-12);
        EXPECT_LT(Math::length(s.accel - a), 1e-12);
        EXPECT_EQ(Math::sqrLength(s.gyroBias), 0.0);
    }
}

// Sample variance in two passes, the mean first; dividing by n - 1 keeps it unbiased and needs at
// least two values. For {1, 3} the mean is 2, the squares sum to 2 and the result is 2.
double variance(const std::vector<double>& x) {
    double m = 0, q = 0;
    for (double v : x) m += v;
    m /= double(x.size());
    for (double v : x) q += (v - m) * (v - m);
    return q / double(x.size() - 1);
}

// White noise and the bias steps have the variances asked for (sample
// estimates over 3 x 20000 draws, about 1% standard error).
TEST(Imu, NoiseAndBiasWalkHaveTheGivenVariances) {
    const Trajectory traj = makeDefault();
    ImuConfig ic;
    ic.endNs = 20000000000;
    ic.noise.gyroNoiseVariance = 1e-5;
    ic.noise.accelNoiseVariance = 8e-4;
    ic.noise.gyroBiasWalkVariance = 4e-6;
    ic.noise.accelBiasWalkVariance = 9e-4;
    ic.noise.gyroBias0 = Vec3(0.01, -0.02, 0.03);
    std::vector<ImuSample> out;
    ASSERT_TRUE(sampleImu(traj, ic, out));
    ASSERT_EQ(out.size(), 20000u);
    EXPECT_EQ(Math::sqrLength(out[0].gyroBias - ic.noise.gyroBias0), 0.0);
    std::vector<double> gn, an, gb, ab;
    for (size_t k = 0; k < out.size(); ++k) {
        Vec3 g, a;
        traj.meanImu(double(out[k].tNs) * 1e-9, 1e-3, g, a);
        // A reading is mean plus bias plus white noise, so the bias held in the sample has to come
        // off too, or its walk would widen the noise estimate.
        const Vec3 dg = out[k].gyro - g - out[k].gyroBias, da = out[k].accel - a - out[k].accelBias;
        for (int i = 0; i < 3; ++i) {
            gn.push_back(dg[i]);
            an.push_back(da[i]);
            if (k > 0) {
                gb.push_back(out[k].gyroBias[i] - out[k - 1].gyroBias[i]);
                ab.push_back(out[k].accelBias[i] - out[k - 1].accelBias[i]);
            }
        }
    }
    EXPECT_NEAR(variance(gn) / 1e-5, 1.0, 0.04);
    EXPECT_NEAR(variance(an) / 8e-4, 1.0, 0.04);
    // The walk variance is per second: one step of 1e-3 s has 4e-6 * 1e-3 = 4e-9. The white noise
    // variances above are per sample and take no such factor.
    EXPECT_NEAR(variance(gb) / (4e-6 * 1e-3), 1.0, 0.04);
    EXPECT_NEAR(variance(ab) / (9e-4 * 1e-3), 1.0, 0.04);

    std::vector<ImuSample> again;
    ASSERT_TRUE(sampleImu(traj, ic, again));
    EXPECT_EQ(Math::sqrLength(again.back().accel - out.back().accel), 0.0);
    ic.noise.seed += 1;
    ASSERT_TRUE(sampleImu(traj, ic, again));
    EXPECT_GT(Math::sqrLength(again.back().accel - out.back().accel), 0.0);
}

// A seed's noise is the same whichever compiler built the generator: the
// first sample's noise, per axis, as the recordings so far hold it (digits of
// the build these figures come from; a compiler that evaluates the draws in
// another order swaps the x and z axes).
TEST(Imu, ASeedGivesTheSameNoisePerAxisOnEveryCompiler) {
    const Trajectory traj = makeDefault();
    ImuConfig ic;
    ic.endNs = 1000000;
    ic.noise.seed = 7;
    ic.noise.gyroNoiseVariance = 1.0;
    ic.noise.accelNoiseVariance = 1.0;
    std::vector<ImuSample> out;
    ASSERT_TRUE(sampleImu(traj, ic, out));
    ASSERT_EQ(out.size(), 1u);
    Vec3 g, a;
    traj.meanImu(double(out[0].tNs) * 1e-9, 1e-3, g, a);
    const Vec3 gyro = out[0].gyro - g, accel = out[0].accel - a;
    const double expected[6] = {-0.29608034464613703, 2.2455127170531162, 0.32190059610581417,
                                 -0.17517063265971053, 1.272210773164703, 0.63989637797644683};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(gyro[i], expected[i], 1e-12) << "gyro axis " << i;
        EXPECT_NEAR(accel[i], expected[3 + i], 1e-12) << "accel axis " << i;
    }
}

TEST(Imu, GapDropsOnlyTheSamplesInside) {
    const Trajectory traj = makeDefault();
    ImuConfig ic;
    ic.endNs = 1000000000;
    ic.noise.gyroNoiseVariance = 1e-4;
    ic.noise.gyroBiasWalkVariance = 1e-4;
    std::vector<ImuSample> full, gapped;
    ASSERT_TRUE(sampleImu(traj, ic, full));
    // The gap is a start and a length, so it covers 0.4 s up to but not including 0.7 s, 300
    // samples. The dropped samples must still use up their draws and bias steps, or the readings
    // after the gap would differ from the full run.
    ic.gaps.push_back(ImuGap{400000000, 300000000});
    ASSERT_TRUE(sampleImu(traj, ic, gapped));
    ASSERT_EQ(gapped.size(), full.size() - 300);
    size_t j = 0;
    for (const ImuSample& s : full) {
        if (s.tNs >= 400000000 && s.tNs < 700000000) continue;
        ASSERT_LT(j, gapped.size());
        EXPECT_EQ(gapped[j].tNs, s.tNs);
        EXPECT_EQ(Math::sqrLength(gapped[j].gyro - s.gyro), 0.0);
        ++j;
    }
    EXPECT_EQ(gapped[399].tNs, 399000000);
    EXPECT_EQ(gapped[400].tNs, 700000000);
}

TEST(Imu, RefusesBadOptions) {
    const Trajectory traj = makeDefault();
    struct Case {
        const char* name;
        void (*edit)(ImuConfig&);
    };
    // Each edit spoils one thing in a configuration that is otherwise valid. NaN needs its own
    // case because ordered comparisons with it are false, so a test for rate <= 0 lets it through.
    // A year at 1000 Hz would be about 3.2e10 samples.
    const Case cases[] = {
        {"zero rate", [](ImuConfig& c) { c.rateHz = 0.0; }},
        {"nan rate", [](ImuConfig& c) { c.rateHz = std::nan(""); }},
        {"end before start", [](ImuConfig& c) { c.startNs = 10; c.endNs = 5; }},
        {"negative variance", [](ImuConfig& c) { c.noise.accelBiasWalkVariance = -1e-6; }},
        {"negative gap", [](ImuConfig& c) { c.gaps.push_back(ImuGap{0, -1}); }},
        {"a year of samples", [](ImuConfig& c) { c.endNs = int64_t(365) * 86400 * 1000000000; }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ImuConfig ic;
        ic.endNs = 1000000;
        k.edit(ic);
        // Three stale samples, so that the empty check below shows that a refused call clears its
        // output.
        std::vector<ImuSample> out(3);
        Common::Testing::LogCapture log;
        EXPECT_FALSE(sampleImu(traj, ic, out));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.contains("IMU sampling refused"));
    }
}

} // namespace
} // namespace SceneGen
} // namespace AR
