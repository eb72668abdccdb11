/*
 * Pins down how camera and IMU time stamps are graded OK, WARNING or FATAL, and what is logged for
 * each grade. A validator remembers the last stamps of each stream, so most cases first feed a
 * frame or pair at kT0, which has no predecessor to be compared with, and then a second one at a
 * chosen distance. Steps within a stream, the distance between gyro and accelerometer, and the
 * distance of the IMU from the last frame each have a warning limit and a fatal limit. A fatal
 * result sticks until reset(), so tables use a new validator per row.
 */
#include "TrackerInterface/ValidateTimestamps.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using AR::Common::Testing::LogCapture;
using TrackerInterface::ValidateTimestamps;
using Status = ValidateTimestamps::Status;

namespace {

// Nanoseconds in a millisecond: the limits are configured in milliseconds while stamps are in
// nanoseconds, so adding 1 to a multiple of kMs steps just over a limit.
constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 1000 * kMs;  // any positive start

// Only the stamp is set, as the value plays no part in these checks. A negative t goes through the
// unsigned cast as a huge number, and a test below expects it to be reported as -1 again.
AR::Common::SensorMeasurement<float> sample(int64_t t) {
    AR::Common::SensorMeasurement<float> m;
    m.timeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(t));
    return m;
}

// Takes the gyro first and the accelerometer second, whereas the messages checked below name the
// accelerometer first.
Status imu(ValidateTimestamps& v, int64_t gyro, int64_t accel) { return v.validateTimestampsOnIMU(sample(gyro), sample(accel)); }

// Attributes left out take the validator's defaults, so a test names just the limits it changes.
bool initFrom(ValidateTimestamps& v, const std::string& attributes) {
    AR::Common::ConfigNode root;
    EXPECT_TRUE(root.setFromXMLString(("<root><ValidateTimestamps " + attributes + "/></root>").c_str()));
    return v.init(root);
}

} // namespace

TEST(ValidateTimestampsInit, NoNodeKeepsDefaults) {
    ValidateTimestamps v;
    AR::Common::ConfigNode root;
    ASSERT_TRUE(root.setFromXMLString("<root/>"));
    // A missing node is not an error: init succeeds and validation stays on.
    EXPECT_TRUE(v.init(root));
    EXPECT_TRUE(v.enabled);
    EXPECT_EQ(v.maxAccelGyroDiff_ms, 10);
    EXPECT_EQ(v.maxIMUAfterCamera_ms, 100);
    EXPECT_EQ(v.maxTimeBetweenFrames_ms, 110);
    EXPECT_EQ(v.maxTimeBetweenImuSamples_ms, 10);
    EXPECT_EQ(v.fatalAccelGyroDiff_ms, 50);
    EXPECT_EQ(v.fatalIMUAfterCamera_ms, 500);
    EXPECT_EQ(v.fatalTimeBetweenFrames_ms, 500);
    EXPECT_EQ(v.fatalTimeBetweenImuSamples_ms, 20);
}

TEST(ValidateTimestampsInit, ASecondInitStartsFromTheDefaults) {
    ValidateTimestamps v;
    // Changes a flag and a pair of limits that the second init does not mention, so any value
    // carried over would show.
    ASSERT_TRUE(initFrom(v, "enabled=\"false\" maxTimeBetweenFrames_ms=\"300\" fatalTimeBetweenFrames_ms=\"900\""));
    ASSERT_FALSE(v.enabled);
    ASSERT_TRUE(initFrom(v, "maxIMUAfterCamera_ms=\"200\""));
    EXPECT_TRUE(v.enabled);
    EXPECT_EQ(v.maxTimeBetweenFrames_ms, 110);
    EXPECT_EQ(v.fatalTimeBetweenFrames_ms, 500);
    EXPECT_EQ(v.maxIMUAfterCamera_ms, 200);
    AR::Common::ConfigNode none;
    ASSERT_TRUE(none.setFromXMLString("<root/>"));
    ASSERT_TRUE(v.init(none));
    EXPECT_EQ(v.maxIMUAfterCamera_ms, 100);
}

TEST(ValidateTimestampsInit, BoundPairsCheckedInOrder) {
    // A warning limit may equal its fatal limit, as the first row shows, but not exceed it: 501
    // against the default 500 is refused. A null message means that only the return value is
    // checked.
    struct {
        const char* attributes;
        bool ok;
        const char* message;
    } table[] = {
        {"maxTimeBetweenFrames_ms=\"500\" fatalTimeBetweenFrames_ms=\"500\"", true, nullptr},
        {"maxIMUAfterCamera_ms=\"501\"", false,
         "Need maxIMUAfterCamera_ms<=fatalIMUAfterCamera_ms. maxIMUAfterCamera_ms = 501, fatalIMUAfterCamera_ms = 500."},
        {"maxAccelGyroDiff_ms=\"51\"", false, "Need maxAccelGyroDiff_ms<=fatalAccelGyroDiff_ms"},
        {"maxTimeBetweenFrames_ms=\"501\"", false, "Need maxTimeBetweenFrames_ms<=fatalTimeBetweenFrames_ms"},
        {"maxTimeBetweenImuSamples_ms=\"21\"", false,
         "Need maxTimeBetweenImuSamples_ms<=fatalTimeBetweenImuSamples_ms"},
        // Two bad pairs: the IMU-after-camera pair is reported first.
        {"maxTimeBetweenFrames_ms=\"501\" fatalIMUAfterCamera_ms=\"1\"", false,
         "Need maxIMUAfterCamera_ms<=fatalIMUAfterCamera_ms"},
        {"maxAccelGyroDiff_ms=\"99\" maxTimeBetweenImuSamples_ms=\"99\"", false,
         "Need maxAccelGyroDiff_ms<=fatalAccelGyroDiff_ms"},
        {"fatalTimeBetweenImuSamples_ms=\"soon\"", false, "Error parsing int"},
        {"enabled=\"maybe\"", false, "Error parsing true/false"},
    };
    for (const auto& row : table) {
        ValidateTimestamps v;
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(initFrom(v, row.attributes), row.ok) << row.attributes;
        if (row.message) {
            // Exactly one line, also for the rows with two bad pairs: checking stops at the first
            // pair that fails.
            EXPECT_EQ(log.lines().size(), 1u) << row.attributes;
            EXPECT_TRUE(log.contains(row.message)) << row.attributes;
        }
    }
}

TEST(ValidateTimestamps, DisabledPassesEverythingAndStoresNothing) {
    ValidateTimestamps v;
    ASSERT_TRUE(initFrom(v, "enabled=\"false\""));
    LogCapture log(AR::Common::Logger::ERROR);
    // A negative stamp, and the zero pair below, would be fatal with validation on.
    EXPECT_EQ(v.validateTimestampsOnCam(-5), ValidateTimestamps::OK);
    EXPECT_EQ(v.validateTimestampsOnCam(kT0), ValidateTimestamps::OK);
    EXPECT_EQ(imu(v, 0, 0), ValidateTimestamps::OK);
    EXPECT_TRUE(log.lines().empty());
    // Nothing was stored: enabling again sees first stamps only.
    v.enabled = true;
    // Had kT0 been stored, this would be a 10 s step, far over the fatal 500 ms.
    EXPECT_EQ(v.validateTimestampsOnCam(kT0 + 10000 * kMs), ValidateTimestamps::OK);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ValidateTimestamps, CameraSteps) {
    // Steps above 0 and up to 110 ms pass. Beyond that the size of the step decides, whatever its
    // sign: -100 ms warns although it is under 110 ms, because time ran backwards, and -600 ms is
    // fatal like anything over 500 ms. Messages round to milliseconds, so 110 ms + 1 ns prints as
    // 0.110s and 500 ms + 1 ns as 0.500s.
    struct {
        int64_t step;
        Status status;
        const char* gapMessage;  // null for none
    } table[] = {
        {110 * kMs, ValidateTimestamps::OK, nullptr},
        {1, ValidateTimestamps::OK, nullptr},
        {110 * kMs + 1, ValidateTimestamps::WARNING, "Dropped data: 0.110s gap between camera at 1.000s and 1.110s"},
        {0, ValidateTimestamps::WARNING, "Dropped data: 0.000s gap between camera at 1.000s and 1.000s"},
        {-100 * kMs, ValidateTimestamps::WARNING, "Dropped data: -0.100s gap between camera at 1.000s and 0.900s"},
        {500 * kMs, ValidateTimestamps::WARNING, "Dropped data: 0.500s gap between camera at 1.000s and 1.500s"},
        {500 * kMs + 1, ValidateTimestamps::FATAL, "Dropped data: 0.500s gap between camera at 1.000s and 1.500s"},
        {-600 * kMs, ValidateTimestamps::FATAL, "Dropped data: -0.600s gap between camera at 1.000s and 0.400s"},
    };
    for (const auto& row : table) {
        ValidateTimestamps v;
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(v.validateTimestampsOnCam(kT0), ValidateTimestamps::OK);
        EXPECT_TRUE(log.lines().empty()) << "first frame";
        // This second frame is compared with the one at kT0, so the step is exactly the row's
        // value.
        EXPECT_EQ(v.validateTimestampsOnCam(kT0 + row.step), row.status) << row.step;
        if (row.gapMessage) {
            EXPECT_TRUE(log.contains(row.gapMessage)) << row.step;
        } else {
            EXPECT_FALSE(log.contains("Dropped data")) << row.step;
        }
    }
}

TEST(ValidateTimestamps, FatalLatchesUntilReset) {
    ValidateTimestamps v;
    LogCapture log(AR::Common::Logger::ERROR);
    v.validateTimestampsOnCam(kT0);
    EXPECT_EQ(v.validateTimestampsOnCam(kT0 + 501 * kMs), ValidateTimestamps::FATAL);
    EXPECT_EQ(log.count("Fatal timestamp error. Stopping 6DOF."), 1u);
    log.clear();
    // One millisecond after the previous frame would be a normal step, but the earlier fatal
    // result decides. The IMU call below is refused too, so the latch is shared by both streams.
    EXPECT_EQ(v.validateTimestampsOnCam(kT0 + 502 * kMs), ValidateTimestamps::FATAL);
    EXPECT_EQ(imu(v, kT0 + 502 * kMs, kT0 + 502 * kMs), ValidateTimestamps::FATAL);
    EXPECT_EQ(log.count("Cannot recover from fatal timestamp validation error. Restart 6DOF."), 2u);
    // One line per refused call and nothing else: no further check reports while the latch is set.
    EXPECT_EQ(log.lines().size(), 2u);

    // After reset the next frame and pair are first stamps again.
    v.reset();
    log.clear();
    // Without the reset this 90 s jump would be fatal. The pair below lies 5 ms after the frame,
    // inside the allowed 100 ms.
    EXPECT_EQ(v.validateTimestampsOnCam(kT0 + 90000 * kMs), ValidateTimestamps::OK);
    EXPECT_EQ(imu(v, kT0 + 90000 * kMs + 5 * kMs, kT0 + 90000 * kMs + 5 * kMs), ValidateTimestamps::OK);
    EXPECT_TRUE(log.lines().empty());
}

TEST(ValidateTimestamps, NonPositiveStampsAreFatalAndNotStored) {
    {
        ValidateTimestamps v;
        LogCapture log(AR::Common::Logger::ERROR);
        v.validateTimestampsOnCam(kT0);
        // Zero is refused as well as negative values, whatever the step from the last frame.
        EXPECT_EQ(v.validateTimestampsOnCam(0), ValidateTimestamps::FATAL);
        EXPECT_TRUE(log.contains("validate_timestamps: Camera timestamp is 0"));
        v.reset();
    }
    ValidateTimestamps v;
    LogCapture log(AR::Common::Logger::ERROR);
    // One bad stamp is enough, although the gyro's 5 is positive.
    EXPECT_EQ(imu(v, 5, -1), ValidateTimestamps::FATAL);
    EXPECT_TRUE(log.contains("validate_timestamps: IMU timestamps are -1 5"));  // accelerometer first
}

TEST(ValidateTimestamps, ImuSteps) {
    // Both sensors move by the same step and no frame is sent, so the distance between sensors and
    // the camera checks cannot affect the result. Up to 10 ms passes, up to 20 ms warns, and one
    // nanosecond more is fatal; a repeated stamp warns.
    struct {
        int64_t step;
        Status status;
    } table[] = {
        {10 * kMs, ValidateTimestamps::OK},
        {10 * kMs + 1, ValidateTimestamps::WARNING},
        {20 * kMs, ValidateTimestamps::WARNING},
        {20 * kMs + 1, ValidateTimestamps::FATAL},
        {0, ValidateTimestamps::WARNING},
    };
    for (const auto& row : table) {
        ValidateTimestamps v;
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(imu(v, kT0, kT0), ValidateTimestamps::OK);
        EXPECT_EQ(imu(v, kT0 + row.step, kT0 + row.step), row.status) << row.step;
        // Two lines because gyro and accelerometer each report their gap, even when the result is
        // fatal.
        EXPECT_EQ(log.count("Dropped data"), row.status == ValidateTimestamps::OK ? 0u : 2u) << row.step;
        EXPECT_TRUE(row.status == ValidateTimestamps::OK || log.contains("gap between accel at")) << row.step;
    }
}

TEST(ValidateTimestamps, CrossStreamChecks) {
    // Camera at kT0, then one IMU pair: gyro at kT0 + g, accel at kT0 + a.
    struct {
        // Offsets from the camera frame. Sensors 10 ms apart pass, 11 ms warn and 51 ms are fatal.
        // The IMU must be later than the frame by more than 0 and at most 100 ms: offset 0 already
        // counts as behind, 1 ns is enough. On either side, exactly 500 ms still warns and one
        // nanosecond more is fatal.
        int64_t g, a;
        Status status;
        const char* message;
    } table[] = {
        {5 * kMs, 15 * kMs, ValidateTimestamps::OK, nullptr},
        {5 * kMs, 16 * kMs, ValidateTimestamps::WARNING, "last accel(1.016s) and gyro(1.005s) timestamps too far apart"},
        {5 * kMs, 56 * kMs, ValidateTimestamps::FATAL, "timestamps too far apart"},
        {0, 0, ValidateTimestamps::WARNING, "IMU has fallen behind camera. Last cam 1.000s, IMU 1.000s."},
        {1, 1, ValidateTimestamps::OK, nullptr},
        {100 * kMs, 100 * kMs, ValidateTimestamps::OK, nullptr},
        {100 * kMs + 1, 100 * kMs + 1, ValidateTimestamps::WARNING, "too long after last cam timestamp (1.000s)"},
        {500 * kMs + 1, 500 * kMs + 1, ValidateTimestamps::FATAL, "too long after last cam timestamp"},
        {-500 * kMs - 1, -500 * kMs - 1, ValidateTimestamps::FATAL, "IMU has fallen behind camera"},
        {-500 * kMs, -500 * kMs, ValidateTimestamps::WARNING, "IMU has fallen behind camera"},
    };
    for (const auto& row : table) {
        ValidateTimestamps v;
        LogCapture log(AR::Common::Logger::ERROR);
        // This is the first frame and the pair below is the first pair, so no step check can add
        // to the result.
        EXPECT_EQ(v.validateTimestampsOnCam(kT0), ValidateTimestamps::OK);
        EXPECT_EQ(imu(v, kT0 + row.g, kT0 + row.a), row.status) << row.g << " " << row.a;
        if (row.message) {
            EXPECT_TRUE(log.contains(row.message)) << row.message;
        } else {
            // A null message requires an empty log, not just the absence of one text.
            EXPECT_TRUE(log.lines().empty()) << row.g << " " << row.a;
        }
    }
}

TEST(ValidateTimestamps, AccelGyroWarningSkipsTheImuCameraChecks) {
    ValidateTimestamps v;
    LogCapture log(AR::Common::Logger::ERROR);
    v.validateTimestampsOnCam(kT0);
    // 11 ms apart and both far behind the camera: only the pair message.
    EXPECT_EQ(imu(v, kT0 - 300 * kMs, kT0 - 289 * kMs), ValidateTimestamps::WARNING);
    // The camera checks would have added a line for 300 ms behind; a single line shows they were
    // not reached.
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("too far apart"));
}

TEST(ValidateTimestamps, ImuCameraWarningLoggedOncePerEpisode) {
    ValidateTimestamps v;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(v.validateTimestampsOnCam(kT0), ValidateTimestamps::OK);
    // Pairs 10 ms apart stay just inside the step limit, so the warnings come only from being 110
    // to 130 ms past the frame. The result stays WARNING each time although one line is logged.
    for (int64_t t : {110, 120, 130})
        EXPECT_EQ(imu(v, kT0 + t * kMs, kT0 + t * kMs), ValidateTimestamps::WARNING) << t;
    EXPECT_EQ(log.count("too long after last cam"), 1u);
    // A frame that brings the streams together passes all checks and re-arms the report.
    EXPECT_EQ(v.validateTimestampsOnCam(kT0 + 100 * kMs), ValidateTimestamps::OK);
    // With the last frame now at 100 ms, the pair at 200 ms is exactly 100 ms later and still
    // passes; the one at 210 ms is 110 ms later and starts a new episode.
    for (int64_t t = 140; t <= 200; t += 10)
        EXPECT_EQ(imu(v, kT0 + t * kMs, kT0 + t * kMs), ValidateTimestamps::OK) << t;
    EXPECT_EQ(imu(v, kT0 + 210 * kMs, kT0 + 210 * kMs), ValidateTimestamps::WARNING);
    EXPECT_EQ(log.count("too long after last cam"), 2u);
}

TEST(ValidateTimestamps, FatalImuCameraLoggedWhenTheReportIsSpent) {
    ValidateTimestamps v;
    LogCapture log(AR::Common::Logger::ERROR);
    v.validateTimestampsOnCam(kT0);
    Status s = ValidateTimestamps::OK;
    // The first pair already warns and uses up the report, so the fatal line has to appear in
    // spite of that.
    int64_t t = kT0 + 150 * kMs;
    // The camera stands still while the IMU runs ahead in steps that pass. The loop ends only on
    // FATAL, and t has moved on by one more step by then, hence the subtraction below.
    for (; s != ValidateTimestamps::FATAL; t += 10 * kMs)
        s = imu(v, t, t);
    EXPECT_EQ(t - 10 * kMs, kT0 + 510 * kMs);  // the first pair more than 500 ms ahead
    // Logged at 150 ms and at 510 ms; the warnings from 160 to 500 ms in between are silent.
    EXPECT_EQ(log.count("too long after last cam"), 2u) << "the first warning and the fatal result";
    EXPECT_EQ(log.count("Dropped data"), 0u);
}

// A camera thread and an IMU thread in loose lockstep (within 20 ms): never a
// fatal result, and no data race (run under TSan).
TEST(ValidateTimestamps, CameraAndImuThreadsTogether) {
    ValidateTimestamps v;
    // Each counter rises after its stamp has been validated, so the other thread waits for
    // finished calls and not for started ones.
    std::atomic<int> camFrames{0}, imuPairs{0}, fatal{0};
    LogCapture log(AR::Common::Logger::ERROR);
    std::thread camera([&] {
        for (int i = 1; i <= 200; ++i) {
            // Frame i is stamped 10 * i ms and pair j is stamped j ms, so the camera waits while
            // it would be over 20 ms ahead of the finished pairs. The two waits cannot hold
            // together: this one needs 10 * camFrames > imuPairs + 10, the other needs imuPairs >
            // 10 * camFrames + 19.
            while (10 * i > imuPairs + 20 && imuPairs < 2000)
                std::this_thread::yield();
            // The comparison adds 1 or 0. Warnings are not counted, since the interleaving can
            // place a pair at or before the last frame.
            fatal += v.validateTimestampsOnCam(kT0 + i * 10 * kMs) == ValidateTimestamps::FATAL;
            ++camFrames;
        }
    });
    std::thread imuThread([&] {
        for (int j = 1; j <= 2000; ++j) {
            while (j > 10 * camFrames + 20 && camFrames < 200)
                std::this_thread::yield();
            fatal += imu(v, kT0 + j * kMs, kT0 + j * kMs) == ValidateTimestamps::FATAL;
            ++imuPairs;
        }
    });
    // Both threads must be joined before fatal is read and before the locals they capture by
    // reference go away.
    camera.join();
    imuThread.join();
    EXPECT_EQ(fatal.load(), 0);
}
