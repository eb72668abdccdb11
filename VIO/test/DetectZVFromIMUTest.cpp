/*
 * Feeds hand-built and simulated gyro lists, one per camera frame, to the IMU stationarity
 * detector and checks its variance, its decision and its log lines. Each list must have samples on
 * both sides of its frame time, and those up to that time form one summary. The variance stays
 * infinite until five summaries exist, after which each new one displaces the oldest. The tests
 * therefore add frames in time order and then query, with false for the exact threshold and true
 * for the loose one. A last test, independent of the detector, checks the text for each stationary
 * state.
 */
#include "VIO/DetectZVFromIMU.h"
#include "VIO/STATSTATE.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/SceneGen/Imu.h"
#include "AR/SceneGen/Trajectory.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using Sample = AR::Common::SensorMeasurement<float>;

// Must match the detector's warning text, because the tests count and search for it in the
// captured log.
const char* const kNoGyro = "No gyro measurements for variance computation";
// Nanoseconds in a millisecond; every time in these tests is in nanoseconds.
constexpr int64_t kMs = 1000000;

Sample gyro(int64_t tNs, float x, float y, float z) {
    Sample s;
    s.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(tNs));
    s.x = x;
    s.y = y;
    s.z = z;
    s.type = AR::Common::SENSOR_GYRO;
    return s;
}

// Samples every millisecond over [from, to], all reading (x, y, z).
VIO::SensorMeasurementVector constantList(int64_t from, int64_t to, float x = 0.02f, float y = -0.01f,
                                          float z = 0.005f) {
    // Both ends are included, so t - 30 ms to t + 2 ms gives 33 samples, 31 of them not after t.
    // The default rate is non-zero, so a detector that forgot to remove the mean would not see a
    // still body.
    VIO::SensorMeasurementVector v;
    for (int64_t t = from; t <= to; t += kMs)
        v.push_back(gyro(t, x, y, z));
    return v;
}

// A still body with a constant gyro rate (the bias) plus white noise, sampled
// at 1 kHz; frames at 30 Hz receive the samples since the previous frame and
// 3 ms beyond their own time, as the sensor processor hands them on.
struct GyroStream {
    std::vector<AR::SceneGen::ImuSample> samples;

    explicit GyroStream(double noiseVariance, uint32_t seed = 5) {
        const auto traj = AR::SceneGen::Trajectory::create(AR::SceneGen::TrajectoryConfig());
        AR::SceneGen::ImuConfig ic;
        ic.startNs = 100 * kMs;
        ic.endNs = 1000 * kMs;
        ic.noise.gyroNoiseVariance = noiseVariance;
        // The bias is far larger than the noise, so the variance comes out right only if the mean
        // is removed.
        ic.noise.gyroBias0 = AR::SceneGen::Vec3(0.3, -0.2, 0.1);
        ic.noise.seed = seed;
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor.
        EXPECT_TRUE(AR::SceneGen::sampleImu(*traj, ic, samples));
    }
    static int64_t frameTime(int frame) { return 200 * kMs + frame * 33333333; }
    // The frame's list and the count of its samples not after the frame.
    VIO::SensorMeasurementVector list(int frame, int& countUpToFrame) const {
        // Frame 0 has no predecessor and reaches back to the start of the stream, so its list is
        // about three times as long as the later ones. The lower bound is exclusive: a sample
        // exactly at the previous frame's time belongs to that frame.
        const int64_t from = frame == 0 ? 100 * kMs : frameTime(frame - 1);
        const int64_t t = frameTime(frame);
        VIO::SensorMeasurementVector v;
        countUpToFrame = 0;
        for (const auto& s : samples)
            if (s.tNs > from && s.tNs <= t + 3 * kMs) {
                v.push_back(gyro(s.tNs, float(s.gyro(0)), float(s.gyro(1)), float(s.gyro(2))));
                // The 3 ms tail is handed over again at the start of the next list. Counting only
                // up to t counts each sample once, as the summaries do.
                countUpToFrame += s.tNs <= t ? 1 : 0;
            }
        return v;
    }
};

class DetectZVFromIMUTest : public testing::Test {
protected:
    void SetUp() override { det.init(&params); }
    // Declared before the detector, which is given its address, so that it is destroyed after it.
    VIO::SensorFusionParameters params;
    VIO::DetectZVFromIMU det;
};

TEST_F(DetectZVFromIMUTest, NeedsFiveFrameSummaries) {
    for (int frame = 0; frame < 5; ++frame) {
        // Queried before the frame is added, so the passes see 0 to 4 summaries; the fifth arrives
        // at the end of the last pass.
        EXPECT_TRUE(std::isinf(det.computeVariance())) << frame;
        EXPECT_FALSE(det.isStationaryFromIMU(false)) << frame;
        const int64_t t = 1000 * kMs + frame * 33 * kMs;
        det.addGyroMeasurements(constantList(t - 30 * kMs, t + 2 * kMs), t);
    }
    EXPECT_LT(std::fabs(det.computeVariance()), 1e-12f);
    EXPECT_TRUE(det.isStationaryFromIMU(false));
}

TEST_F(DetectZVFromIMUTest, PooledVarianceOfNoisyGyroMatchesItsSigma) {
    // Over N pooled samples the value is the per-axis sample variance (which
    // has mean sigma^2 (N - 1) / N) divided by N.
    for (double sigma2 : {1e-6, 1e-4}) {
        SCOPED_TRACE(sigma2);
        VIO::DetectZVFromIMU d;
        d.init(&params);
        const GyroStream stream(sigma2);
        int n = 0;
        for (int frame = 0; frame < 9; ++frame) {
            int count = 0;
            d.addGyroMeasurements(stream.list(frame, count), GyroStream::frameTime(frame));
            // Nine frames are added but only the last five, 4 to 8, are still held, so only their
            // samples enter N.
            if (frame >= 4)
                n += count;
        }
        ASSERT_GT(n, 150);
        // Undoes both factors: times N gives the biased variance, times N / (N - 1) the unbiased
        // one. With N near 167 the tolerance below is about 0.32, five standard deviations.
        const double sampleVar = double(d.computeVariance()) * n * n / (n - 1);
        // Relative sampling error of a variance pooled over 3 N values.
        EXPECT_NEAR(sampleVar / sigma2, 1.0, 5.0 * std::sqrt(2.0 / (3.0 * n)));
    }
}

TEST_F(DetectZVFromIMUTest, DecisionAgainstBothThresholds) {
    // Variance ~ sigma^2 / 167: far below 1e-8, between 1e-8 and 5e-7, above 5e-7.
    struct Case {
        double sigma2;
        // Expected answers for the arguments false and true, in that order.
        bool exact, loose;
    } cases[] = {{1e-7, true, true}, {1e-5, false, true}, {1e-3, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sigma2);
        VIO::DetectZVFromIMU d;
        d.init(&params);
        const GyroStream stream(c.sigma2);
        for (int frame = 0; frame < 5; ++frame) {
            int count = 0;
            d.addGyroMeasurements(stream.list(frame, count), GyroStream::frameTime(frame));
        }
        EXPECT_EQ(d.isStationaryFromIMU(false), c.exact);
        EXPECT_EQ(d.isStationaryFromIMU(true), c.loose);
    }
}

// Five frames of mean-zero samples whose pooled variance is exactly v: each
// frame holds 2K samples of alternating sign, (+-a, +-b, +-c), plus one after
// the frame time, with a^2 + b^2 + c^2 = 3 N v over the N = 10 K pooled samples.
// a, b, c are integers times 2^p, so every sum, square and quotient is exact.
struct ExactVarianceFrames {
    std::vector<VIO::SensorMeasurementVector> lists;
    std::vector<int64_t> times;

    explicit ExactVarianceFrames(float v) {
        int e = 0;
        const double f = std::frexp(double(v), &e);
        // frexp gives f in [0.5, 1), so M holds all 24 bits of the float's mantissa and nothing is
        // rounded. For 1e-8f, e = -26, M = 11258999 and E = -50.
        const int64_t M = int64_t(std::ldexp(f, 24));  // v = M 2^E
        const int E = e - 24;
        const int twoP = E % 2 == 0 ? E : E - 1;
        for (int K = 1; K <= 4; ++K) {
            const int64_t I = 3 * 10 * K * M * (E == twoP ? 1 : 2);
            int64_t x = 0, y = 0, z = 0;
            if (!threeSquares(I, x, y, z))
                continue;  // I = 4^a (8 b + 7)
            const float a = float(std::ldexp(double(x), twoP / 2)), b = float(std::ldexp(double(y), twoP / 2)),
                        c = float(std::ldexp(double(z), twoP / 2));
            for (int frame = 0; frame < 5; ++frame) {
                const int64_t t = 1000 * kMs + frame * 33 * kMs;
                VIO::SensorMeasurementVector list;
                // For K = 1 the times are t - 1 ms, t and t + 1 ms with signs -, +, -. The first
                // two are pooled and cancel to a zero mean; the third only supplies the sample
                // needed after the frame.
                for (int j = 0; j <= 2 * K; ++j) {
                    const float s = j % 2 ? 1.0f : -1.0f;
                    list.push_back(gyro(t - (2 * K - 1 - j) * kMs, s * a, s * b, s * c));
                }
                lists.push_back(list);
                times.push_back(t);
            }
            return;
        }
        ADD_FAILURE() << "no three squares for " << v;
    }

    // Legendre: n is a sum of three squares unless it is 4^a (8 b + 7).
    static bool threeSquares(int64_t n, int64_t& x, int64_t& y, int64_t& z) {
        int64_t odd = n;
        // Strips the factors 4^a: 28 becomes 7 and is rejected. The test for odd > 0 keeps n = 0
        // from looping forever.
        while (odd > 0 && odd % 4 == 0)
            odd /= 4;
        if (odd % 8 == 7)
            return false;
        // Searches from the largest x down, and y only while it is at least as large as the z left
        // over, so orderings of one triple are not retried. For n = 6 it finds 2, 1, 1.
        for (x = int64_t(std::sqrt(double(n))); x >= 0; --x)
            for (y = int64_t(std::sqrt(double(n - x * x))); y >= 0 && 2 * y * y >= n - x * x; --y) {
                const int64_t r = n - x * x - y * y;
                // The root is rounded and then checked in integers, so floating-point error cannot
                // accept a wrong triple.
                z = int64_t(std::llround(std::sqrt(double(r))));
                if (z * z == r)
                    return true;
            }
        return false;
    }
};

TEST_F(DetectZVFromIMUTest, ThresholdsAreStrictAtEquality) {
    const float exact = params.Pseudomeasurements.exactStationarityGyrVarThresh;
    const float loose = params.Pseudomeasurements.looseStationarityGyrVarThresh;
    // The table below is built around these defaults; a changed default should fail here first.
    ASSERT_EQ(exact, 1e-8f);
    ASSERT_EQ(loose, 5e-7f);
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        bool second;
        float var;
        bool stationary;
    } cases[] = {
        {false, std::nextafter(exact, 0.0f), true},
        {false, exact, false},
        {false, std::nextafter(exact, inf), false},
        {true, std::nextafter(loose, 0.0f), true},
        {true, loose, false},
        {true, std::nextafter(loose, inf), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.var << (c.second ? " second" : " first"));
        VIO::DetectZVFromIMU d;
        d.init(&params);
        const ExactVarianceFrames frames(c.var);
        for (size_t f = 0; f < frames.lists.size(); ++f)
            d.addGyroMeasurements(frames.lists[f], frames.times[f]);
        // Exact equality is the precondition of the case: were the variance one step off, the
        // decision would say nothing about the comparison at the threshold.
        ASSERT_EQ(d.computeVariance(), c.var);
        EXPECT_EQ(d.isStationaryFromIMU(c.second), c.stationary);
    }
}

TEST_F(DetectZVFromIMUTest, OnlyTheLastFiveFramesCount) {
    const int64_t t0 = 1000 * kMs, dt = 33 * kMs;
    // Adds a frame alternating around 0.1 by the amplitude. With 0.05 in one of five frames of 31
    // pooled samples, the variance is about 31 * 0.0025 / (3 * 155^2) = 1.1e-6, far above the
    // exact threshold of 1e-8.
    auto add = [&](int frame, float amplitude) {
        const int64_t t = t0 + frame * dt;
        VIO::SensorMeasurementVector v;
        int k = 0;
        for (int64_t s = t - 30 * kMs; s <= t + 2 * kMs; s += kMs, ++k)
            v.push_back(gyro(s, 0.1f + (k % 2 ? amplitude : -amplitude), 0.0f, 0.0f));
        det.addGyroMeasurements(v, t);
    };
    for (int f = 0; f < 5; ++f)
        add(f, 0.0f);
    EXPECT_TRUE(det.isStationaryFromIMU(false));
    add(5, 0.05f);
    // Frame 5 is still among the last five up to frame 9, whose window is 5 to 9.
    for (int f = 6; f < 10; ++f) {
        add(f, 0.0f);
        EXPECT_FALSE(det.isStationaryFromIMU(false)) << f;
    }
    add(10, 0.0f);  // the shaken frame drops out
    EXPECT_TRUE(det.isStationaryFromIMU(false));
}

TEST_F(DetectZVFromIMUTest, MatchesATwoPassVarianceOfTheLastFiveFrames) {
    // Frames of different lengths (some far shorter than the 30 ms window; a
    // frame needs a sample before its time), a large constant rate plus
    // noise; the first frame drops out.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 2e-3);
    // Frame 0 is displaced by the sixth, leaving 2 + 17 + 3 + 45 + 8 = 75 samples. The longest
    // frame spans 44 ms, less than the 50 ms between frames, so lists do not overlap.
    const int lengths[] = {30, 2, 17, 3, 45, 8};
    std::vector<std::vector<std::array<double, 3>>> kept;
    const int64_t t0 = 1000 * kMs;
    for (int f = 0; f < 6; ++f) {
        const int64_t t = t0 + f * 50 * kMs;
        VIO::SensorMeasurementVector v;
        std::vector<std::array<double, 3>> frame;
        for (int k = lengths[f] - 1; k >= 0; --k) {
            // Rounded to float before being kept, so the reference works on the very values the
            // detector receives.
            const float x = float(3.0 + noise(rng)), y = float(-1.5 + noise(rng)), z = float(noise(rng));
            v.push_back(gyro(t - k * kMs, x, y, z));
            frame.push_back({double(x), double(y), double(z)});
        }
        v.push_back(gyro(t + kMs, 9.0f, 9.0f, 9.0f));  // after the frame: not summarised
        det.addGyroMeasurements(v, t);
        if (f > 0)
            kept.push_back(frame);
    }
    // First pass: mean holds plain sums here and is divided by n only where it is used below.
    double n = 0, mean[3] = {0, 0, 0};
    for (const auto& frame : kept)
        for (const auto& s : frame) {
            for (int i = 0; i < 3; ++i)
                mean[i] += s[i];
            ++n;
        }
    double sq = 0;
    for (const auto& frame : kept)
        for (const auto& s : frame)
            for (int i = 0; i < 3; ++i)
                sq += (s[i] - mean[i] / n) * (s[i] - mean[i] / n);
    // Dividing by 3 n averages the squares over samples and axes; the further n gives the
    // detector's scale.
    const double expected = sq / n / (3.0 * n);
    EXPECT_NEAR(det.computeVariance() / expected, 1.0, 1e-5);
}

TEST_F(DetectZVFromIMUTest, NaNSampleFailsSafeUntilItsFrameDropsOut) {
    const int64_t t0 = 1000 * kMs, dt = 33 * kMs;
    for (int f = 0; f < 10; ++f) {
        const int64_t t = t0 + f * dt;
        VIO::SensorMeasurementVector v = constantList(t - 30 * kMs, t + kMs);
        if (f == 4)
            v[3].y = NAN;
        det.addGyroMeasurements(v, t);
        // Frames 0 to 3 are not stationary for want of five summaries, frames 4 to 8 because the
        // NaN is in the window. At frame 9 the window is 5 to 9, so the NaN must leave no trace in
        // any state carried between frames.
        EXPECT_EQ(det.isStationaryFromIMU(false), f >= 9) << f;
    }
}

TEST_F(DetectZVFromIMUTest, SamplesMustSurroundTheFrameTime) {
    const int64_t t = 1000 * kMs;
    struct Case {
        const char* name;
        VIO::SensorMeasurementVector list;
    } cases[] = {
        {"empty", VIO::SensorMeasurementVector()},
        {"ends before", constantList(t - 30 * kMs, t - kMs)},
        {"ends at the frame", constantList(t - 30 * kMs, t)},
        {"starts after", constantList(t + kMs, t + 30 * kMs)},
        {"starts at the frame", constantList(t, t + 30 * kMs)},
    };
    // Four valid summaries first, so that a wrongly accepted list would be the fifth and make the
    // variance finite.
    for (int f = 0; f < 4; ++f)
        det.addGyroMeasurements(constantList(t - 30 * kMs, t + kMs), t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the count of one covers that case alone.
        LogCapture log(AR::Common::Logger::WARNING);
        det.addGyroMeasurements(c.list, t);
        EXPECT_EQ(log.count(kNoGyro), 1u);
        EXPECT_TRUE(std::isinf(det.computeVariance()));  // still four summaries
    }
    LogCapture log(AR::Common::Logger::WARNING);
    // A valid list is still accepted after the rejected ones and completes the five.
    det.addGyroMeasurements(constantList(t - 30 * kMs, t + kMs), t);
    EXPECT_FALSE(log.contains(kNoGyro));
    EXPECT_FALSE(std::isinf(det.computeVariance()));
}

TEST_F(DetectZVFromIMUTest, SamplesAfterTheFrameAreNotSummarised) {
    // Frame-local still samples, then a burst after the frame time that must
    // stay out of the summary.
    const int64_t t0 = 1000 * kMs;
    for (int f = 0; f < 5; ++f) {
        const int64_t t = t0 + f * 33 * kMs;
        VIO::SensorMeasurementVector v = constantList(t - 30 * kMs, t);
        // This sample also supplies the one needed after the frame time; without it the list,
        // which ends at t, would be rejected.
        v.push_back(gyro(t + kMs, 50.0f, -50.0f, 50.0f));
        det.addGyroMeasurements(v, t);
    }
    EXPECT_TRUE(det.isStationaryFromIMU(false));
}

TEST_F(DetectZVFromIMUTest, ReportsTheUnsetStopFlagAndLogsTheDecision) {
    // Changed after SetUp has called init, so the detector must read the parameters when queried
    // and not a copy taken at init.
    params.Pseudomeasurements.stopUpdatesWhenStationaryFromIMU = false;
    LogCapture log(AR::Common::Logger::INFO);
    det.isStationaryFromIMU(false);
    // The logged name is spelled with a capital M, unlike the member set above; the match is on
    // the log text.
    EXPECT_TRUE(log.contains("params->PseudoMeasurements.stopUpdatesWhenStationaryFromIMU"));
    // No frame was added, hence the infinite variance, and the single query gives 0 of 1.
    EXPECT_TRUE(log.contains("0/1 calls stationary from IMU. Currently moving. var inf"));
}

TEST(StationaryStateToString, EveryValue) {
    struct Case {
        // An int, so that values outside the enumerators can be cast in; these must log an
        // assertion and still return the error text.
        int value;
        const char* text;
    } cases[] = {{0, "STATSTATE::UNKNOWN"},
                 {1, "STATSTATE::MOVING"},
                 {2, "STATSTATE::NEAR_STATIONARY"},
                 {3, "STATSTATE::EXACTLY_STATIONARY"},
                 {4, "STATSTATE_ERROR"},
                 {-1, "STATSTATE_ERROR"}};
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_STREQ(VIO::stationaryStateToString(VIO::STATSTATE(c.value)), c.text);
        EXPECT_EQ(log.contains("AR_ASSERT"), c.value < 0 || c.value > 3) << c.value;
    }
}

} // namespace
