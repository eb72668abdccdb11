#include "VIO/SensorProcessor.h"

#include "VIO/DetectZVFromIMU.h"
#include "VIO/EkfManager.h"
#include "VIO/ResetState.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/StateManager.h"

#include "ImuSample.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <memory>
#include <thread>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using VIO::M3x3;
using VIO::V3;
using Sample = AR::Common::SensorMeasurement<float>;

const auto sample = VIO::Testing::imuSample;

constexpr int64_t kMs = 1000000;

struct Rig {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    std::unique_ptr<VIO::EkfManager> ekf;
    VIO::ResetState rs;
    VIO::SensorProcessor sp;
    VIO::KPI::Stats stats;
    explicit Rig(bool initialiseFilter = true) {
        ekf = std::make_unique<VIO::EkfManager>(sm);
        ekf->setParameters(&params, nullptr);
        rs.init(&params);
        if (initialiseFilter) ekf->init(0, rs, V3(0, 0, 9.81f));
        sp.setParameters(&params);
    }
    VIO::State::NavigationStates& nav() { return sm.getState().getNavStates(); }
    void store(int64_t ns, const V3& gyro, const V3& accel) {
        ASSERT_TRUE(sp.storeSensorData(*ekf, sample(ns, gyro, 1), sample(ns, accel, 0)));
    }
    bool predict(int64_t camNs, bool initialised = true) {
        sp.getStoredIMU(*ekf, rs);
        return sp.predict(stats, *ekf, rs, initialised, camNs, false);
    }
};

TEST(SensorProcessorPredict, PiecewiseConstantAccelerationMatchesTheClosedForm) {
    Rig r;
    r.nav().Delta = 0.0f;
    const M3x3 R = r.nav().Rsb;
    const V3 G = r.nav().Gravity;
    const V3 T0 = r.nav().Tsb, V0 = r.nav().Vsb;
    // World acceleration a1 for the first 0.1 s, a2 after; the reading is R^T (a - G).
    const V3 a1(0.5f, -0.2f, 0.1f), a2(-0.3f, 0.4f, 0.0f);
    for (int i = 0; i <= 300; ++i) {
        const int64_t t = 1000 * kMs + i * kMs;
        // A reading acts over the interval ending at its time stamp.
        const V3 a = i <= 100 ? a1 : a2;
        r.store(t, V3(), V3(R.T() * V3(a - G)));
    }
    ASSERT_TRUE(r.predict(1200 * kMs));
    EXPECT_DOUBLE_EQ(r.sp.getLastIntegrationTime(), 1.2);
    const double T1 = 0.1, T2 = 0.1;
    for (int k = 0; k < 3; ++k) {
        const double v1 = V0(k) + a1(k) * T1;
        const double p = T0(k) + V0(k) * T1 + 0.5 * a1(k) * T1 * T1 + v1 * T2 + 0.5 * a2(k) * T2 * T2;
        EXPECT_NEAR(r.nav().Vsb(k), v1 + a2(k) * T2, 1e-4) << k;
        EXPECT_NEAR(r.nav().Tsb(k), p, 1e-5) << k;
    }
    // The pair at the cursor after the camera time stays for the next frame; earlier ones are gone.
    ASSERT_FALSE(r.sp.storedAccel().empty());
    EXPECT_EQ(r.sp.storedAccel()[0].getNanoSeconds(), 1201 * kMs);
    ASSERT_TRUE(r.predict(1300 * kMs));
    EXPECT_DOUBLE_EQ(r.sp.getLastIntegrationTime(), 1.3);
}

// A body turning at a constant rate about the direction of its specific force
// reads the same accelerometer vector throughout, while its world acceleration
// stays a: the filter lands on R0 exp(w T) and T0 + v0 T + a T^2 / 2. The
// gyroscope bias is taken off first.
TEST(SensorProcessorPredict, ConstantRateAndAccelerationMatchTheClosedForm) {
    Rig r;
    r.nav().Delta = 0.0f;
    const V3 bias(0.01f, -0.02f, 0.015f);
    r.nav().WBias = bias;
    r.nav().Vsb = V3(0.2f, -0.1f, 0.05f);
    const M3x3 R0 = r.nav().Rsb;
    const V3 G = r.nav().Gravity, T0 = r.nav().Tsb, V0 = r.nav().Vsb;
    const V3 a(0.4f, -0.3f, 0.2f);
    const V3 reading(R0.T() * V3(a - G));
    const V3 w(reading * (1.5f / AR::Math::length(reading)));
    for (int i = 0; i <= 200; ++i) r.store(1000 * kMs + i * kMs, V3(w + bias), reading);
    ASSERT_TRUE(r.predict(1200 * kMs));
    const double T = 0.2;
    const M3x3 truth = M3x3(R0 * VIO::expRotation(V3(w * float(T))));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.nav().Rsb(i / 3, i % 3), truth(i / 3, i % 3), 2e-5f) << i;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(r.nav().Vsb(k), V0(k) + a(k) * T, 1e-4) << k;
        EXPECT_NEAR(r.nav().Tsb(k), T0(k) + V0(k) * T + 0.5 * a(k) * T * T, 2e-5) << k;
    }
}

// The IMU need not be ahead of the aligned camera time (a positive time
// offset, an IMU delivered only up to the frame's stamp): the newest reading
// then carries state and covariance to the camera time, frame after frame.
TEST(SensorProcessorPredict, SamplesEndingBeforeTheAlignedCameraTimeStillReachIt) {
    Rig r;
    const float offset = 0.0006f;
    r.nav().Delta = offset;
    r.nav().Vsb = V3(1.0f, -0.5f, 0.25f);
    const M3x3 R = r.nav().Rsb;
    const V3 G = r.nav().Gravity;
    const V3 T0 = r.nav().Tsb, V0 = r.nav().Vsb;
    const V3 a(0.4f, 0.3f, -0.2f);
    const VIO::Mnxn& P = r.sm.getState().P();
    const float varV = P(12, 12);
    ASSERT_EQ(P(9, 12), 0.0f);
    for (int i = 0; i <= 200; ++i) r.store(1000 * kMs + i * kMs, V3(), V3(R.T() * V3(a - G)));
    ASSERT_TRUE(r.predict(1200 * kMs));
    EXPECT_NEAR(r.sp.getLastIntegrationTime(), 1.2 + offset, 1e-9);
    // From the first sample (1.0 s, where the integration starts) to the aligned camera time.
    const double T = 0.2 + offset;
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(r.nav().Vsb(k), V0(k) + a(k) * T, 2e-5) << k;
        EXPECT_NEAR(r.nav().Tsb(k), T0(k) + V0(k) * T + 0.5 * a(k) * T * T, 2e-6) << k;
    }
    // Propagated over the frame: position and velocity now correlate, P_pv = T * P_vv at first order.
    EXPECT_NEAR(P(9, 12), T * varV, 0.01 * T * varV);
    // The next frame again ends past the newest sample and is propagated too.
    for (int i = 201; i <= 233; ++i) r.store(1000 * kMs + i * kMs, V3(), V3(R.T() * V3(a - G)));
    const float pv = P(9, 12);
    ASSERT_TRUE(r.predict(1233 * kMs));
    EXPECT_NEAR(r.sp.getLastIntegrationTime(), 1.233 + offset, 1e-9);
    const double T2 = 0.233 + offset;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.nav().Tsb(k), T0(k) + V0(k) * T2 + 0.5 * a(k) * T2 * T2, 4e-6) << k;
    EXPECT_GT(P(9, 12), pv);
}

// A camera time on a sample's stamp (a 20 Hz camera over a 1 kHz or 200 Hz
// IMU on one clock) is reached by that sample itself, and the frame's last
// step has no length: the covariance gathered over the frame is still
// propagated, frame after frame. Unpropagated, it shrank with every update
// until the filter took no notice of the images and drifted by metres.
TEST(SensorProcessorPredict, ACameraTimeOnASampleStampStillPropagatesTheCovariance) {
    struct Case {
        const char* name;
        int64_t ahead;  // ms of samples stored past each camera time
    } cases[] = {
        {"newest sample at the camera time", 0},
        {"samples past the camera time", 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.nav().Delta = 0.0f;
        r.nav().Vsb = V3(1.0f, -0.5f, 0.25f);
        const M3x3 R = r.nav().Rsb;
        const V3 G = r.nav().Gravity;
        const V3 T0 = r.nav().Tsb, V0 = r.nav().Vsb;
        const V3 a(0.4f, 0.3f, -0.2f);
        const V3 reading(R.T() * V3(a - G));
        const VIO::Mnxn& P = r.sm.getState().P();
        const float varV = P(12, 12);
        ASSERT_EQ(P(9, 12), 0.0f);
        for (int64_t i = 0; i <= 50 + c.ahead; ++i) r.store(1000 * kMs + i * kMs, V3(), reading);
        ASSERT_TRUE(r.predict(1050 * kMs));
        EXPECT_DOUBLE_EQ(r.sp.getLastIntegrationTime(), 1.05);
        const double T = 0.05;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.nav().Vsb(k), V0(k) + a(k) * T, 2e-5) << k;
        // Propagated over the frame: P_pv = T * P_vv at first order.
        EXPECT_NEAR(P(9, 12), T * varV, 0.01 * T * varV);
        const float pv = P(9, 12);
        for (int64_t i = 51 + c.ahead; i <= 100 + c.ahead; ++i) r.store(1000 * kMs + i * kMs, V3(), reading);
        ASSERT_TRUE(r.predict(1100 * kMs));
        const double T2 = 0.1;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(r.nav().Tsb(k), T0(k) + V0(k) * T2 + 0.5 * a(k) * T2 * T2, 4e-6) << k;
        EXPECT_GT(P(9, 12), pv);
    }
}

TEST(SensorProcessorPredict, FailuresAndTheirLines) {
    struct Case {
        const char* name;
        int64_t first, last, cam;  // sample range and camera time, ms
        bool second;               // a second frame at `cam` after one at `last`
        bool result;
        const char* line;
    } cases[] = {
        {"no samples", 0, -1, 100, false, false, "SensorProcessor::predictFeatures(): accelerometer or gyro empty!"},
        {"all samples after the camera", 200, 300, 100, false, false,
         "First camera ignored due to time misalignment."},
        {"camera before the last integration", 100, 300, 150, true, false,
         "Camera ignored due to time misalignment. dT = "},
        {"samples end before the camera", 100, 150, 200, false, true,
         "Last gyro or accel TS early (earlier than cam time)."},
    };
    for (const Case& c : cases) {
        Rig r;
        r.nav().Delta = 0.0f;
        for (int64_t t = c.first; t <= c.last; ++t) r.store(1000 * kMs + t * kMs, V3(), V3(0, 0, 9.81f));
        if (c.second) {
            ASSERT_TRUE(r.predict(1000 * kMs + 250 * kMs)) << c.name;
        }
        LogCapture log(Logger::DEBUG);
        EXPECT_EQ(r.predict(1000 * kMs + c.cam * kMs), c.result) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
}

TEST(SensorProcessorPredict, AGapIsOneLongStep) {
    Rig r;
    r.nav().Delta = 0.0f;
    for (int64_t t : {1000, 1001, 1002, 1302, 1303}) r.store(t * kMs, V3(), V3(0, 0, 9.81f));
    LogCapture log(Logger::ERROR);
    ASSERT_TRUE(r.predict(1303 * kMs));
    EXPECT_EQ(log.count("Long integration period: dT=0.300000s. Missing data or timestamp jump."), 1u);
}

// Beyond 0.3 s one reading says nothing of the motion: an initialised filter
// is not propagated across, whether the gap falls between two samples or
// between the last sample and the camera.
TEST(SensorProcessorPredict, AGapLongerThanTheBoundIsNotIntegrated) {
    struct Case {
        const char* name;
        int64_t after, cam;  // first sample after the gap and camera time, ms
        bool initialised;
        bool result, tooLong;
        const char* line;
    } cases[] = {
        {"between samples", 1400, 1400, true, false, true, "IMU gap of 0.398000s is too long to integrate"},
        {"before the camera", 1400, 1360, true, false, true, "IMU gap of 0.358000s is too long to integrate"},
        {"at the bound", 1302, 1302, true, true, false, nullptr},
        {"filter not started", 1400, 1400, false, true, false, nullptr},
    };
    for (const Case& c : cases) {
        Rig r;
        r.nav().Delta = 0.0f;
        const V3 G = r.nav().Gravity;
        const M3x3 R = r.nav().Rsb;
        // Still before the gap; after it a reading of 1 m/s^2 along x.
        for (int64_t t : {1000, 1001, 1002}) r.store(t * kMs, V3(), V3(R.T() * V3(-G)));
        for (int64_t t : {c.after, c.after + 1}) r.store(t * kMs, V3(0.5f, 0, 0), V3(R.T() * V3(V3(1, 0, 0) - G)));
        LogCapture log(Logger::ERROR);
        EXPECT_EQ(r.predict(c.cam * kMs, c.initialised), c.result) << c.name;
        EXPECT_EQ(r.sp.gapTooLong(), c.tooLong) << c.name;
        EXPECT_EQ(log.count("is too long to integrate"), c.line ? 1u : 0u) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name;
        }
        if (!c.tooLong) continue;
        // The filter stays where the still samples before the gap left it.
        EXPECT_DOUBLE_EQ(r.sp.getLastIntegrationTime(), 1.002) << c.name;
        EXPECT_LT(AR::Math::length(r.nav().Vsb), 1e-6f) << c.name;
        EXPECT_LT(AR::Math::length(r.nav().Tsb), 1e-6f) << c.name;
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.nav().Rsb(i / 3, i % 3), R(i / 3, i % 3), 1e-6f) << c.name;
    }
}

TEST(SensorProcessorPredict, CursorsStartAtThePairBeforeTheOtherStream) {
    Rig r;
    r.nav().Delta = 0.0f;
    // Accelerometer from 990 ms, gyroscope from 992.5 ms; all after the camera time of 900 ms.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(r.sp.storeSensorData(*r.ekf, sample((9925 + 10 * i) * kMs / 10, V3(), 1),
                                         sample((990 + i) * kMs, V3(0, 0, 9.81f), 0)));
    }
    r.predict(900 * kMs);
    // Everything before the cursors is dropped: the accelerometer keeps 992 ms on (the sample before 992.5).
    ASSERT_FALSE(r.sp.storedAccel().empty());
    EXPECT_EQ(r.sp.storedAccel()[0].getNanoSeconds(), 992 * kMs);
    EXPECT_EQ(r.sp.storedGyro()[0].getNanoSeconds(), 9925 * kMs / 10);
}

TEST(SensorProcessorGravity, AveragingWindowExcludesItsBounds) {
    Rig r(false);
    r.params.StateInit.windowInitIMUAverage = 0.00390625f;  // +-1953125 ns, exact in binary
    r.params.StateInit.imuCalib.delta = 0.0f;
    // Readings at the window's upper bound (excluded), inside it and outside it.
    const int64_t c = 1000 * kMs;
    r.store(c - 3 * kMs, V3(), V3(100, 0, 0));
    r.store(c - 1 * kMs, V3(), V3(1, 0, 9));
    r.store(c, V3(), V3(3, 0, 9));
    r.store(c + 1953125, V3(), V3(50, 0, 0));
    r.store(c + 3 * kMs, V3(), V3(100, 0, 0));
    r.predict(c, false);
    EXPECT_FLOAT_EQ(r.sp.getAveragedAccel()(0), 2.0f);
    EXPECT_FLOAT_EQ(r.sp.getAveragedAccel()(2), 9.0f);
}

// Without pairing the two streams are merged by time: one step per sample up
// to the camera time, each with the two current samples; the samples past
// the camera time stay stored.
TEST(SensorProcessorPredict, UnpairedStreamsStepAtEverySampleTime) {
    Rig r;
    r.params.StateInit.singleUpdatePerIMUMeasurement = false;
    r.nav().Delta = 0.0f;
    const M3x3 R = r.nav().Rsb;
    const V3 G = r.nav().Gravity, a(0.5f, 0, 0);
    // Accelerometer on even, gyroscope on odd milliseconds.
    for (int i = 0; i <= 5; ++i) {
        const int64_t t = (1000 + 2 * i) * kMs;
        ASSERT_TRUE(r.sp.storeSensorData(*r.ekf, sample(t + kMs, V3(), 1), sample(t, V3(R.T() * V3(a - G)), 0)));
    }
    ASSERT_TRUE(r.predict(1006 * kMs));
    // Steps at 1000 (dt 0) and 1001 ... 1006 ms; 1007 (gyroscope) and 1008 (accelerometer) stay.
    EXPECT_EQ(r.stats.numInertialMeasurements, 7);
    ASSERT_FALSE(r.sp.storedAccel().empty());
    ASSERT_FALSE(r.sp.storedGyro().empty());
    EXPECT_EQ(r.sp.storedAccel()[0].getNanoSeconds(), 1008 * kMs);
    EXPECT_EQ(r.sp.storedGyro()[0].getNanoSeconds(), 1007 * kMs);
    EXPECT_NEAR(r.nav().Vsb(0), 0.5 * 0.006, 1e-6);
}

// With no averaging window the bootstrap's gravity is the last reading
// handed to the filter: the final step's, the first past the camera time.
TEST(SensorProcessorGravity, WithoutAWindowTheLastReadingWins) {
    Rig r(false);
    r.params.StateInit.windowInitIMUAverage = 0.0f;
    r.params.StateInit.imuCalib.delta = 0.0f;
    for (int i = 0; i <= 10; ++i) r.store((1000 + i) * kMs, V3(), V3(float(i), 0, 9.81f));
    LogCapture log(Logger::INFO);
    ASSERT_TRUE(r.predict(1005 * kMs + kMs / 2, false));
    EXPECT_FLOAT_EQ(r.sp.getAveragedAccel()(0), 6.0f);
    EXPECT_TRUE(log.contains("Not re-initializing gravity. stateVectorInitialized=0"));
}

TEST(SensorProcessorGravity, NoSampleInTheWindow) {
    for (bool everyFrame : {false, true}) {
        Rig r(false);
        r.sp.averageGravityEveryFrame = everyFrame;
        r.params.StateInit.imuCalib.delta = 0.0f;
        r.store(1000 * kMs, V3(), V3(0, 0, 9.81f));
        r.predict(1000 * kMs, false);
        ASSERT_FLOAT_EQ(r.sp.getAveragedAccel()(2), 9.81f);
        for (int64_t t : {1010, 1020, 1100}) r.store(t * kMs, V3(), V3(0, 0, 5.0f));
        LogCapture log(Logger::ERROR);
        r.predict(1060 * kMs, false);  // window 1043.5 .. 1076.5 ms holds nothing
        EXPECT_FLOAT_EQ(r.sp.getAveragedAccel()(2), everyFrame ? 0.0f : 9.81f) << everyFrame;
        EXPECT_EQ(log.count("Averaged accel readings over no samples! Keeping old accel"), everyFrame ? 0u : 1u);
    }
}

TEST(SensorProcessorStore, RangeTests) {
    struct Case {
        V3 gyro, accel;
        float gyroVar[3], accelVar[3];
    };
    const float g2 = 34.0f * 34.0f, a2 = 60.0f * 60.0f;
    const Case cases[] = {
        {V3(34.0f, 0, 0), V3(60.0f, 0, 0), {g2, 1e-5f, 1e-5f}, {8e-4f, 8e-4f, 8e-4f}},
        {V3(0, -33.9f, 0), V3(0, 0, -60.01f), {1e-5f, 1e-5f, 1e-5f}, {a2, a2, a2}},
    };
    for (const Case& c : cases) {
        Rig r;
        r.sm.getState().getNavStates().Vsb = V3(1, 0, 0);  // no damping at speed
        LogCapture log(Logger::WARNING);
        r.store(5 * kMs, c.gyro, c.accel);
        r.sp.getStoredIMU(*r.ekf, r.rs);
        const Sample& g = r.sp.storedGyro()[0];
        const Sample& a = r.sp.storedAccel()[0];
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(g.noiseCov[4 * i], c.gyroVar[i]) << i;
            EXPECT_FLOAT_EQ(a.noiseCov[4 * i], c.accelVar[i]) << i;
        }
        EXPECT_EQ(g.noiseCov[1], 0.0f);
        EXPECT_EQ(log.contains("Gyro measurement range exceeded: 34.000000 > 34.000000"), c.gyroVar[0] == g2);
        EXPECT_EQ(log.contains("Accel measurement range exceeded: accel="), c.accelVar[0] == a2);
    }
}

TEST(SensorProcessorStore, BadPairsAreRefused) {
    Rig r;
    LogCapture log(Logger::ERROR);
    EXPECT_FALSE(r.sp.storeSensorData(*r.ekf, sample(0, V3(), 1), sample(5, V3(), 0)));
    EXPECT_FALSE(r.sp.storeSensorData(*r.ekf, sample(5, V3(NAN, 0, 0), 1), sample(5, V3(), 0)));
    EXPECT_FALSE(r.sp.storeSensorData(*r.ekf, sample(5, V3(), 1), sample(5, V3(0, 0, INFINITY), 0)));
    EXPECT_EQ(log.count("SensorProcessor: IMU pair refused"), 3u);
    r.sp.getStoredIMU(*r.ekf, r.rs);
    EXPECT_TRUE(r.sp.storedGyro().empty());
}

TEST(SensorProcessorStore, LongListsAreCutToTheNewest1000) {
    for (bool propagated : {false, true}) {
        Rig r;
        r.nav().Delta = 0.0f;
        if (propagated) {
            r.store(1 * kMs, V3(), V3(0, 0, 9.81f));
            r.store(2 * kMs, V3(), V3(0, 0, 9.81f));
            ASSERT_TRUE(r.predict(2 * kMs));
        }
        LogCapture log(Logger::WARNING);
        for (int i = 0; i < 2001; ++i) r.store(10 * kMs + i * kMs, V3(), V3(0, 0, 9.81f));
        EXPECT_EQ(log.count("Truncating IMU vector size from 2001 to 1000 (are camera frames being dropped?)"),
                  propagated ? 2u : 0u);
        r.sp.getStoredIMU(*r.ekf, r.rs);
        EXPECT_EQ(r.sp.storedGyro().size(), 1000u);
        EXPECT_EQ(r.sp.storedGyro().back().getNanoSeconds(), 2010 * kMs);
        EXPECT_EQ(r.sp.storedGyro()[0].getNanoSeconds(), 1011 * kMs);
    }
}

TEST(SensorProcessorStore, GapStatisticsAndEraseRule) {
    Rig r;
    for (int64_t t : {1000000, 2000000, 2000000, 3500000}) r.store(t, V3(), V3(0, 0, 9.81f));
    EXPECT_EQ(r.sp.debugTiming().numShortAlignmentEvents, 1u);  // the repeated stamp
    EXPECT_EQ(r.sp.debugTiming().numLongAlignmentEvents, 1u);   // 1.5 ms
    EXPECT_EQ(r.sp.debugTiming().minGyroTimeGap, 0.0);
    EXPECT_NEAR(r.sp.debugTiming().maxAccelTimeGap, 0.0015, 1e-12);
    VIO::TSensorMeasurementVector v;
    for (int64_t t : {5, 6, 7, 6}) v.push_back(sample(t, V3(), 1));
    VIO::eraseEarlierSensorMeas(v, 7);
    ASSERT_EQ(v.size(), 2u);  // only the leading run
    EXPECT_EQ(v[1].getNanoSeconds(), 6);
}

TEST(SensorProcessorCleanup, DropsSamplesBeforeTheAlignedTime) {
    Rig r;
    r.nav().Delta = 0.005f;
    for (int i = 0; i < 20; ++i) r.store(1000 * kMs + i * kMs, V3(), V3(0, 0, 9.81f));
    r.sp.getStoredIMU(*r.ekf, r.rs);
    r.sp.cleanupSensorData(*r.ekf, true, 1005 * kMs);
    ASSERT_FALSE(r.sp.storedGyro().empty());
    EXPECT_EQ(r.sp.storedGyro()[0].getNanoSeconds(), 1010 * kMs);
    EXPECT_NEAR(r.sp.getLastIntegrationTime(), 1.010, 1e-9);
}

TEST(SensorProcessorReset, TheResetRotationFollowsTheGyroscope) {
    Rig r;
    r.rs.mInitDone = true;
    r.rs.mInitRotation = M3x3(AR::Math::IdentityMatrix(3));
    r.rs.mInitTimestamp = 1000 * kMs;
    r.rs.mSavedWBias = V3(0, 0, 0.1f);
    for (int i = 1; i <= 100; ++i) r.store(1000 * kMs + i * kMs, V3(0, 0, 1.1f), V3(0, 0, 9.81f));
    r.sp.getStoredIMU(*r.ekf, r.rs);
    // 1 rad/s about z for 0.1 s.
    EXPECT_NEAR(r.rs.mInitRotation(1, 0), std::sin(0.1), 1e-5);
    EXPECT_NEAR(r.rs.mInitRotation(0, 0), std::cos(0.1), 1e-5);
    EXPECT_EQ(r.rs.mInitTimestamp, 1100 * kMs);
}

// The gyroscope calibration of the filter state applies as in the filter's
// own body rate: each sample turns the reset rotation by exp(w dt) with w
// the state manager's angular velocity of that reading.
TEST(SensorProcessorReset, TheResetRotationUsesTheFiltersGyroscopeCalibration) {
    Rig r;
    VIO::State::NavigationStates& n = r.nav();
    n.Ombg = VIO::expRotation(V3(0.05f, -0.1f, 0.2f));
    n.KgInv = M3x3(1.05f, 0.02f, 0.0f, -0.01f, 0.96f, 0.03f, 0.0f, 0.01f, 1.02f);
    n.WBias = V3(0.01f, 0.02f, -0.03f);
    r.rs.mInitDone = true;
    r.rs.mInitRotation = M3x3(AR::Math::IdentityMatrix(3));
    r.rs.mInitTimestamp = 1000 * kMs;
    r.rs.mSavedWBias = n.WBias;
    M3x3 expected(AR::Math::IdentityMatrix(3));
    for (int i = 1; i <= 50; ++i) {
        const V3 g(0.3f + 0.01f * float(i), -0.5f, 0.8f);
        r.store(1000 * kMs + i * kMs, g, V3(0, 0, 9.81f));
        expected = M3x3(expected * VIO::expRotation(V3(r.sm.computeAngularVelocity(g) * 1e-3f)));
    }
    r.sp.getStoredIMU(*r.ekf, r.rs);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(r.rs.mInitRotation(i / 3, i % 3), expected(i / 3, i % 3), 1e-5f) << i;
}

} // namespace

namespace {

TEST(SensorProcessorThreads, StoringOverlapsPrediction) {
    Rig r;
    r.nav().Delta = 0.0f;
    VIO::DetectZVFromIMU detector;
    detector.init(&r.params);
    std::atomic<int64_t> latest{0};
    std::atomic<int> frames{0};
    std::atomic<bool> done{false};
    std::thread imu([&] {
        for (int i = 1; i <= 2000; ++i) {
            const int64_t t = 1000 * kMs + i * kMs;
            r.sp.storeSensorData(*r.ekf, sample(t, V3(0, 0, 0.1f), 1), sample(t, V3(0, 0, 9.81f), 0));
            latest = t;
            // Keep within a few frames of the camera thread, as a live sensor would.
            for (int spin = 0; spin < 100000 && i / 33 > frames.load() + 3; ++spin) std::this_thread::yield();
        }
        done = true;
    });
    int64_t lastCam = 0;
    int succeeded = 0;
    while (!done.load()) {
        const int64_t cam = latest.load() - 5 * kMs;
        if (cam - lastCam < 33 * kMs) {
            std::this_thread::yield();
            continue;
        }
        r.sp.initFrame(*r.ekf, r.rs, detector, cam);
        if (r.sp.predict(r.stats, *r.ekf, r.rs, true, cam, false)) ++succeeded;
        lastCam = cam;
        ++frames;
    }
    imu.join();
    EXPECT_GT(succeeded, 10);
    EXPECT_NEAR(r.sp.getLastIntegrationTime(), double(lastCam) * 1e-9, 1e-9);
}

} // namespace
