// The default back-end ("3.2", made by the back-end factory) end to end on
// rendered 12 s stereo + 1 kHz IMU sequences with known truth: accuracy
// figures on the clean and the noisy variant, and the fault run.
#include "EndToEnd.h"
#include "SensorFusionCoreTestAccess.h"

#include "LogCapture.h"
#include "TempDir.h"

#include "AR/Common/Logger.h"
#include "TrackerInterface/HeadTrackerFactory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

namespace {

using AR::SceneGen::Variant;
using VIO::EndToEnd::FrameResult;
using VIO::EndToEnd::Run;

const double kSeconds = 12.0;
const double kStill = 2.0;
const double kDegree = 3.14159265358979 / 180.0;

// A sanitized build runs a frame several times slower (AddressSanitizer
// about 3 times, ThreadSanitizer about 10): the long runs of the harder
// motions stay in the plain build, and one short run takes their paths
// (rolling shutter, the pan, a blackout and the recovery) through
// AddressSanitizer. ThreadSanitizer gets the back-end's threads from the
// clean, noisy and fault runs. AR_LONG_END_TO_END=1 runs everything in any build.
using VIO::EndToEnd::kSanitized;
using VIO::EndToEnd::kThreadSanitized;
using VIO::EndToEnd::runEverything;
#define SKIP_LONG_RUN_WHEN_SANITIZED()                                                                   \
    if (kSanitized && !runEverything())                                                                  \
    GTEST_SKIP() << "a long end-to-end run: the plain build runs it, the AddressSanitizer one the short run"
#define SKIP_SHORT_RUN_WHEN_THREAD_SANITIZED()                                                           \
    if (kThreadSanitized && !runEverything())                                                            \
    GTEST_SKIP() << "the short end-to-end run: the plain and the AddressSanitizer builds run it"

int64_t at(const AR::SceneGen::SequenceConfig& c, double seconds) {
    return c.startNs + int64_t(std::llround(seconds * 1e9));
}

AR::SceneGen::SequenceConfig sequence(Variant variant) {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = kSeconds;
    c.variant = variant;
    // Edges of one grey step are enough for the trackers; no supersampling keeps the run short.
    c.supersample = 1;
    return c;
}

struct Outcome {
    Run run;
    VIO::EndToEnd::Figures figures;
    std::vector<std::string> jsonLines;
    bool created = false;
};

// What a run changes beside the sequence: the filter's log level (DEBUG for
// a LogCapture of the caller, else errors only; the console gets none of
// it), the feeder's suspend and resume times, further SFConfig elements and
// test access to the back-end before the first frame.
struct RunOptions {
    bool verbose = false;
    std::function<void(VIO::EndToEnd::Feeder&)> hooks;
    std::string sfConfig;
    std::function<void(VIO::SensorFusionCore&)> core;
};

// One run with the per-frame JSON log written into a scratch folder. The
// output frame is the generator's world: gravity along -z.
Outcome runSequence(const AR::SceneGen::SequenceConfig& c, const RunOptions& options = {}) {
    Outcome out;
    VIO::EndToEnd::VectorUnits units;
    AR::Common::Testing::TempDir dir;
    const std::string json = dir.file("vio.json");
    VIO::EndToEnd::Device device;
    EXPECT_TRUE(device.load(c)) << device.xml;
    AR::Common::ConfigNode config;
    const std::string xml = VIO::EndToEnd::configXml(
        "<Logging logToJSON=\"true\" JSONfilename=\"" + json + "\" level=\"" +
        std::string(options.verbose ? "3" : "1") + "\" logNumIMU=\"true\" logZUPT=\"true\" logPoseQualityInfo=\"true\"/><Visualize path=\"" +
        dir.path() + "/\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>" + options.sfConfig);
    EXPECT_TRUE(config.setFromXMLString(xml.c_str())) << xml;
    // The console would take every filter line and the vision kernels' SDK lines.
    AR::Common::Logger& logger = AR::Common::Logger::getInstance();
    logger.setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    {
        auto tracker = TrackerInterface::HeadTrackerFactory::create(config, device.calibration, device.camIdView(),
                                                                    nullptr);
        out.created = tracker != nullptr;
        if (!tracker) {
            logger.setFlag(AR::Common::Logger::FLAG_CONSOLE, true);
            dsp_sdk_test::setMinLevel(0);
            return out;
        }
        if (options.core) {
            auto* core = dynamic_cast<VIO::SensorFusionCore*>(tracker.get());
            EXPECT_NE(core, nullptr) << "the factory made another back-end";
            if (core) options.core(*core);
        }
        VIO::EndToEnd::Feeder feeder(*tracker, device, out.run);
        if (options.hooks) options.hooks(feeder);
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
    }
    logger.setFlag(AR::Common::Logger::FLAG_CONSOLE, true);
    dsp_sdk_test::setMinLevel(0);
    std::ifstream in(json);
    for (std::string line; std::getline(in, line);) out.jsonLines.push_back(line);
    out.figures = VIO::EndToEnd::evaluate(out.run, at(c, kStill));
    return out;
}

// Frames from the first valid pose on; all of them must have it, none may
// carry a failure bit, every JSON line parses and there is one per frame.
void expectSteadyTracking(const Outcome& o, const AR::SceneGen::SequenceConfig& c) {
    ASSERT_FALSE(o.run.frames.empty());
    size_t first = o.run.frames.size();
    for (size_t i = 0; i < o.run.frames.size(); ++i) {
        EXPECT_TRUE(o.run.frames[i].returned) << i;
        if (first == o.run.frames.size() && o.run.frames[i].poseValid) first = i;
    }
    ASSERT_LT(first, o.run.frames.size()) << "never bootstrapped";
    // The filter starts during the still start.
    EXPECT_LT(o.run.frames[first].tNs, at(c, kStill));
    for (size_t i = first; i < o.run.frames.size(); ++i) {
        EXPECT_TRUE(o.run.frames[i].poseValid) << "frame " << i;
        EXPECT_EQ(o.run.frames[i].failBits, 0u) << "frame " << i;
    }
    // Bootstrap attempts end the frame before its record.
    EXPECT_EQ(o.jsonLines.size(), o.run.frames.size() - first);
    for (const std::string& line : o.jsonLines) EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
}

// "numImu" of each record counts the IMU steps integrated for that frame:
// one per sample pair since the previous record's frame, give or take the
// sample at a stamp (integrated with its frame, or after a stationary frame
// as the next frame's first step of length 0). Over the moving frames the
// counts add up to the samples streamed over them.
void expectImuStepsCounted(const Outcome& o) {
    ASSERT_GT(o.jsonLines.size(), 2u);
    int64_t previous = -1, counted = 0, streamed = 0;
    for (const std::string& line : o.jsonLines) {
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(record.contains("t") && record.contains("numImu") && record.contains("stopUpdates")) << line;
        const int64_t t = record["t"].get<int64_t>(), steps = record["numImu"].get<int64_t>();
        // A frame found stationary drops its samples unintegrated.
        if (record["stopUpdates"].get<double>() != 0.0) {
            EXPECT_EQ(steps, 0) << "record at " << t;
        } else if (previous >= 0) {
            int64_t samples = 0;
            for (const VIO::EndToEnd::ImuResult& r : o.run.imu) samples += r.tNs > previous && r.tNs <= t ? 1 : 0;
            EXPECT_NEAR(double(steps), double(samples), 1.0) << "record at " << t;
            counted += steps;
            streamed += samples;
        }
        previous = t;
    }
    EXPECT_GT(streamed, 1000);
    EXPECT_NEAR(double(counted), double(streamed), 2.0);
}

void report(const char* name, const VIO::EndToEnd::Figures& f) {
    std::printf("%s: %zu valid frames, ATE %.4f m, drift %.4f /m over %zu segments, gravity %.3f deg, "
                "IMU-rate RMSE %.4f m, max jump %.4f m / %.3f deg, cameraUpdate median %.1f p95 %.1f max %.1f ms\n",
                name, f.validFrames, f.trajectory.ateRmse, f.trajectory.driftPerMetre, f.trajectory.segments,
                f.trajectory.maxGravityErrorRad / kDegree, f.imuRate.positionRmse, f.imuRate.maxJumpMetres,
                f.imuRate.maxJumpRad / kDegree, f.medianMs, f.p95Ms, f.maxMs);
}

struct Limits {
    double ate, drift, gravityDeg, imuRmse, jumpMetres, jumpDeg;
};

void expectWithin(const VIO::EndToEnd::Figures& f, const Limits& l) {
    ASSERT_TRUE(f.trajectoryOk);
    ASSERT_TRUE(f.imuRateOk);
    EXPECT_GT(f.trajectory.segments, 0u);
    EXPECT_LT(f.trajectory.ateRmse, l.ate);
    EXPECT_LT(f.trajectory.driftPerMetre, l.drift);
    EXPECT_LT(f.trajectory.maxGravityErrorRad, l.gravityDeg * kDegree);
    EXPECT_LT(f.imuRate.positionRmse, l.imuRmse);
    EXPECT_LT(f.imuRate.maxJumpMetres, l.jumpMetres);
    EXPECT_LT(f.imuRate.maxJumpRad, l.jumpDeg * kDegree);
}

// Limits: the first good run's figures plus margin.
struct Case {
    const char* name;
    Variant variant;
    Limits limits;
};
const Case kCases[] = {
    // First good run: ATE 1.7 mm, drift 0.27 %, gravity 0.15 deg, IMU-rate RMSE 1.9 mm, jump 0.12 mm / 0.056 deg.
    {"NoiseFree", Variant::NoiseFree, {0.005, 0.008, 0.5, 0.006, 0.0002, 0.2}},
    // First good run: ATE 1.1 mm, drift 0.11 %, gravity 0.16 deg, IMU-rate RMSE 1.5 mm, jump 0.10 mm / 0.066 deg.
    {"Noisy", Variant::Noisy, {0.005, 0.005, 0.5, 0.006, 0.0002, 0.2}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SensorFusionCoreEndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(SensorFusionCoreEndToEnd, TracksWithinTheFigures) {
    const AR::SceneGen::SequenceConfig c = sequence(GetParam().variant);
    const Outcome o = runSequence(c);
    ASSERT_TRUE(o.created);
    expectSteadyTracking(o, c);
    report(GetParam().name, o.figures);
    expectWithin(o.figures, GetParam().limits);
    expectImuStepsCounted(o);
}

INSTANTIATE_TEST_SUITE_P(Variants, SensorFusionCoreEndToEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Frames of the run with stamps in [from, to).
std::vector<FrameResult> between(const Run& run, int64_t from, int64_t to) {
    std::vector<FrameResult> out;
    for (const FrameResult& f : run.frames)
        if (f.tNs >= from && f.tNs < to) out.push_back(f);
    return out;
}

size_t validIn(const std::vector<FrameResult>& frames) {
    size_t n = 0;
    for (const FrameResult& f : frames) n += f.returned && f.poseValid ? 1 : 0;
    return n;
}

// The noisy sequence with a 300 ms IMU gap, a repeated camera stamp, three
// dark frame pairs, one half-size pair and a suspension asked for 0.2 s
// before the sensors stop for 0.96 s (resume asked when they come back).
// Without a relocaliser on this host suspend and resume are refused, so the
// sensor stop is a plain gap for the filter.
TEST(SensorFusionCoreEndToEndFaults, EachFaultIsReportedAndTrackingGoesOn) {
    const AR::SceneGen::SequenceConfig c = sequence(Variant::Faults);
    const AR::SceneGen::FaultPlan f = AR::SceneGen::defaultFaults(kSeconds);
    const int64_t suspendAt = at(c, f.suspendAt - 0.2), resumeAt = at(c, f.suspendAt + f.suspendSeconds);
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    RunOptions options;
    options.verbose = true;
    options.hooks = [&](VIO::EndToEnd::Feeder& feeder) {
        feeder.suspendFromNs = suspendAt;
        feeder.resumeAtNs = resumeAt;
    };
    const Outcome o = runSequence(c, options);
    ASSERT_TRUE(o.created);
    const VIO::EndToEnd::Run& run = o.run;
    report("faults", o.figures);
    const int64_t frame = int64_t(1e9 / c.rig.rateHz);
    const auto allValid = [](const std::vector<FrameResult>& frames) {
        return !frames.empty() && validIn(frames) == frames.size();
    };

    EXPECT_TRUE(allValid(between(run, at(c, kStill), at(c, f.imuGapAt))));

    // IMU gap: the prediction has nothing to integrate, says so and gives
    // no pose; tracking goes on once the samples are back.
    EXPECT_GT(log.count("Integration to cam will fail"), 0u);
    EXPECT_GT(log.count("SensorProcessor::predictFeatures(): accelerometer or gyro empty!"), 0u);
    // (The last frame of the gap is handed over with the first sample after it.)
    const std::vector<FrameResult> inGap =
        between(run, at(c, f.imuGapAt) + frame, at(c, f.imuGapAt + f.imuGapSeconds) - frame);
    ASSERT_FALSE(inGap.empty());
    for (const FrameResult& r : inGap) {
        EXPECT_TRUE(r.returned);
        EXPECT_FALSE(r.poseValid);
    }
    // Repeated stamp: the one frame sent with the stamp of the frame before it. It is named and
    // answered without a pose (it has no place on the IMU timeline); every other frame has one.
    size_t repeated = 0, repeats = 0;
    for (size_t i = 1; i < run.frames.size(); ++i)
        if (run.frames[i].tNs == run.frames[i - 1].tNs) {
            repeated = i;
            ++repeats;
        }
    ASSERT_EQ(repeats, 1u);
    EXPECT_TRUE(run.frames[repeated].returned);
    EXPECT_FALSE(run.frames[repeated].poseValid);
    EXPECT_EQ(log.count("FrameTime::newFrameUpdate: Time is not increasing"), 1u);
    std::vector<FrameResult> upToRepeat;
    for (size_t i = 0; i < repeated; ++i)
        if (run.frames[i].tNs >= at(c, f.imuGapAt + f.imuGapSeconds + 0.1)) upToRepeat.push_back(run.frames[i]);
    EXPECT_TRUE(allValid(upToRepeat));
    EXPECT_TRUE(allValid(between(run, at(c, f.repeatedStampAt), at(c, f.darkAt))));

    // Dark frames (grey / 16) with a valid pose: tracked through, no light bits.
    const std::vector<FrameResult> dark = between(run, at(c, f.darkAt), at(c, f.darkAt) + f.darkFrames * frame);
    ASSERT_EQ(dark.size(), size_t(f.darkFrames));
    for (const FrameResult& r : dark) {
        EXPECT_TRUE(r.returned && r.poseValid);
        EXPECT_EQ(r.failBits & 0x07u, 0u);
    }

    // Wrong size: the one refused frame, with its reason; tracking goes on.
    size_t refused = 0;
    for (const FrameResult& r : run.frames)
        if (!r.returned) {
            ++refused;
            EXPECT_GE(r.tNs, at(c, f.wrongSizeAt));
            EXPECT_LT(r.tNs, at(c, f.wrongSizeAt) + frame);
        }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(log.count("Input frame size does not match calibration size. Input 320 240, calibration 640 480"), 1u);
    EXPECT_TRUE(allValid(between(run, at(c, f.wrongSizeAt) + frame, suspendAt)));

    // Up to the sensor stop the faults cost no accuracy worth the name
    // (first good run: ATE 2.8 mm, gravity 0.93 deg).
    VIO::EndToEnd::Run upToStop = run;
    upToStop.frames = between(run, at(c, kStill), suspendAt);
    const VIO::EndToEnd::Figures before = VIO::EndToEnd::evaluate(upToStop, at(c, kStill));
    ASSERT_TRUE(before.trajectoryOk);
    EXPECT_LT(before.trajectory.ateRmse, 0.006);
    EXPECT_LT(before.trajectory.maxGravityErrorRad, 2.0 * kDegree);

    // Suspend and resume refused, each with its reason; the sensor stop is
    // named and every frame after it is answered.
    EXPECT_FALSE(run.suspendAnswer);
    EXPECT_FALSE(run.resumeAnswer);
    EXPECT_EQ(log.count("suspendTracking: called when relocator is not enabled"), 1u);
    EXPECT_EQ(log.count("resumeTracking: called when relocator is not enabled"), 1u);
    EXPECT_EQ(log.count("Long integration period"), 1u);
    const std::vector<FrameResult> after = between(run, resumeAt, at(c, kSeconds));
    EXPECT_GT(after.size(), 50u);
    for (const FrameResult& r : after) EXPECT_TRUE(r.returned);

    // The head moved while the sensors were stopped: the filter is not carried
    // across, says so once, bootstraps again and gives no pose until its
    // scores are back; from then on it tracks in a frame of its own.
    EXPECT_EQ(log.count("is too long to integrate"), 1u);
    EXPECT_EQ(log.count("Bootstrap succeeded after 1 attempts"), 2u);
    ASSERT_GT(after.size(), 2u);
    EXPECT_FALSE(after[0].poseValid);
    EXPECT_FALSE(after[1].poseValid);
    size_t back = 0;
    while (back < after.size() && !after[back].poseValid) ++back;
    ASSERT_LT(back, after.size()) << "tracking never came back";
    EXPECT_LT(after[back].tNs, resumeAt + int64_t(1.5e9));
    EXPECT_TRUE(allValid(std::vector<FrameResult>(after.begin() + std::ptrdiff_t(back), after.end())));
    // Every valid pose after the stop, with its own alignment (first good
    // run: ATE 0.5 mm, gravity 0.09 deg; carried across the stop: metres and 18 deg).
    VIO::EndToEnd::Run sinceStop = run;
    sinceStop.frames = after;
    const VIO::EndToEnd::Figures since = VIO::EndToEnd::evaluate(sinceStop, resumeAt);
    ASSERT_TRUE(since.trajectoryOk);
    EXPECT_EQ(since.validFrames, after.size() - back);
    EXPECT_LT(since.trajectory.ateRmse, 0.006);
    EXPECT_LT(since.trajectory.maxGravityErrorRad, 2.0 * kDegree);

    // A JSON record for every frame that reached the update: all but the
    // refused one, the repeated stamp, the bootstrap attempts, the frames
    // without IMU and the frame across the stop.
    EXPECT_EQ(o.jsonLines.size(), validIn(between(run, 0, resumeAt)) + after.size() - 2);
}

// ------------------------------------------------------------ hard motions
// A pan (yaw +-65 degrees, 10 s period) and a walk (about 4 m of path with
// head turns) on the noisy variant: features leave the view and new ones are
// promoted all the time. Each also with a rolling-shutter rig (30 us between
// rows, 14.4 ms to read a frame out) and the filter's correction on.

enum class Motion { Pan, Walk };

AR::SceneGen::SequenceConfig hardSequence(Motion motion, double lineTime, uint32_t seed = 1) {
    AR::SceneGen::SequenceConfig c = sequence(Variant::Noisy);
    c.trajectory = motion == Motion::Pan ? AR::SceneGen::SequenceConfig::panTrajectory()
                                         : AR::SceneGen::SequenceConfig::walkTrajectory();
    c.rig.lineTime = lineTime;
    // Seed 1 is the default IMU noise (its seed 2); other seeds change both.
    c.seed = seed;
    c.imuNoise.seed = seed + 1;
    return c;
}

struct HardCase {
    const char* name;
    Motion motion;
    double lineTime;
    Limits limits;
};
// Limits: about twice the worst of the clean runs with noise seeds 1, 2 and 3
// (the test runs seed 1; Release and AddressSanitizer builds give the same
// figures), in the comment as ATE, drift, gravity, IMU-rate RMSE, jump.
const HardCase kHardCases[] = {
    // 4.1 / 2.5 / 2.1 mm, 0.80 / 0.47 / 0.38 %, 0.14 / 0.37 / 0.15 deg, 4.3 / 2.6 / 1.7 mm, <= 0.1 mm / 0.058 deg.
    {"Pan", Motion::Pan, 0.0, {0.008, 0.015, 0.75, 0.009, 0.0005, 0.2}},
    // 2.8 / 3.4 / 2.7 mm, 0.34 / 0.39 / 0.25 %, 0.18 / 0.42 / 0.12 deg, 3.0 / 3.8 / 2.9 mm, <= 0.5 mm / 0.053 deg.
    {"Walk", Motion::Walk, 0.0, {0.007, 0.008, 0.85, 0.0075, 0.001, 0.2}},
    // 1.7 / 2.0 / 2.8 mm, 0.30 / 0.31 / 0.49 %, 0.11 / 0.35 / 0.14 deg, 2.0 / 2.5 / 3.0 mm, <= 0.1 mm / 0.157 deg.
    {"PanRollingShutter", Motion::Pan, 30e-6, {0.006, 0.01, 0.7, 0.006, 0.0005, 0.35}},
    // 1.7 / 2.7 / 2.1 mm, 0.18 / 0.22 / 0.22 %, 0.10 / 0.37 / 0.13 deg, 1.8 / 2.8 / 2.4 mm, <= 0.5 mm / 0.089 deg.
    {"WalkRollingShutter", Motion::Walk, 30e-6, {0.0055, 0.005, 0.75, 0.006, 0.001, 0.2}},
};

void PrintTo(const HardCase& c, std::ostream* os) { *os << c.name; }

class SensorFusionCoreHardMotion : public ::testing::TestWithParam<HardCase> {};

TEST_P(SensorFusionCoreHardMotion, TracksWithinTheFigures) {
    SKIP_LONG_RUN_WHEN_SANITIZED();
    const AR::SceneGen::SequenceConfig c = hardSequence(GetParam().motion, GetParam().lineTime);
    const Outcome o = runSequence(c);
    ASSERT_TRUE(o.created);
    report(GetParam().name, o.figures);
    expectSteadyTracking(o, c);
    expectWithin(o.figures, GetParam().limits);
}

INSTANTIATE_TEST_SUITE_P(Motions, SensorFusionCoreHardMotion, ::testing::ValuesIn(kHardCases),
                         [](const ::testing::TestParamInfo<HardCase>& info) { return std::string(info.param.name); });

// The sliding-window update alone: the in-state features are tracked and
// kept but give the filter no measurement (a test seam), so on the pan the
// out-of-state features' window updates carry the estimate by themselves.
// Clean runs, seeds 1 / 2 / 3: ATE 8.2 / 10.1 / 8.6 mm, drift 1.4 / 1.9 /
// 1.6 %, gravity 1.4 / 1.4 / 0.7 deg, IMU-rate RMSE 13 / 17 / 14 mm, jumps
// 0.3 mm and up to 5.3 deg (the high-rate pose is corrected by the window
// updates only). With the window update switched off the IMU alone is left
// (about a metre off); a sign error in the window-position Jacobian or in the
// velocity's rotation block of the state transition costs 5 cm to metres.
TEST(SensorFusionCoreSlidingWindowOnly, TracksThePan) {
    SKIP_LONG_RUN_WHEN_SANITIZED();
    const AR::SceneGen::SequenceConfig c = hardSequence(Motion::Pan, 0.0);
    RunOptions options;
    options.core = [](VIO::SensorFusionCore& core) { VIO::SensorFusionCoreTestAccess::skipInStateUpdate(core) = true; };
    const Outcome o = runSequence(c, options);
    ASSERT_TRUE(o.created);
    report("sliding window only", o.figures);
    expectSteadyTracking(o, c);
    expectWithin(o.figures, {0.02, 0.035, 2.8, 0.035, 0.001, 10.0});
}

// The pose over a blackout from dark to light: valid up to the dark, lost
// from 0.5 s into it (the IMU carries the pose a few frames, not through
// it), back within 45 frames (1.5 s) of light and valid from then on; the
// stretches before the dark and after the recovery, each with its own
// alignment, within the given ATE and gravity error.
void expectLostAndRecovered(const Outcome& o, const AR::SceneGen::SequenceConfig& c, int64_t dark, int64_t light,
                            double ate, double gravityDeg, const char* name) {
    const VIO::EndToEnd::Run& run = o.run;
    std::string quality;
    for (const FrameResult& r : run.frames) quality += r.poseValid ? '1' : '0';
    SCOPED_TRACE(quality);

    const std::vector<FrameResult> before = between(run, at(c, kStill), dark);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(validIn(before), before.size());
    const std::vector<FrameResult> lost = between(run, dark + int64_t(0.5e9), light);
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(validIn(lost), 0u);

    const std::vector<FrameResult> after = between(run, light, at(c, c.durationSeconds));
    size_t back = 0;
    while (back < after.size() && !after[back].poseValid) ++back;
    ASSERT_LT(back, after.size()) << "tracking never came back";
    EXPECT_LT(back, 45u) << "frames to recover";
    for (size_t i = back; i < after.size(); ++i)
        EXPECT_TRUE(after[i].poseValid) << "frame " << i << " after the recovery";

    VIO::EndToEnd::Run upToDark = run, recovered = run;
    upToDark.frames = before;
    recovered.frames.assign(after.begin() + std::ptrdiff_t(back), after.end());
    const VIO::EndToEnd::Figures b = VIO::EndToEnd::evaluate(upToDark, at(c, kStill));
    const VIO::EndToEnd::Figures r = VIO::EndToEnd::evaluate(recovered, recovered.frames.front().tNs);
    report((std::string(name) + ", before").c_str(), b);
    report((std::string(name) + ", recovered").c_str(), r);
    std::printf("%s: recovered %zu frames after the light came back\n", name, back);
    ASSERT_TRUE(b.trajectoryOk && r.trajectoryOk);
    for (const VIO::EndToEnd::Figures* figures : {&b, &r}) {
        EXPECT_LT(figures->trajectory.ateRmse, ate);
        EXPECT_LT(figures->trajectory.maxGravityErrorRad, gravityDeg * kDegree);
    }
}

// Both cameras black for 2 s while the IMU goes on (the default motion, so
// that the recovered filter sees quasi-static frames, which used to reset it
// again one frame after each bootstrap). The pose is lost in the dark, comes
// back within 1.5 s of light and then stays, as good as a clean run
// (first good run: back after 35 frames; ATE 1.2 / 0.9 mm, gravity 0.15 /
// 0.20 deg before and after).
TEST(SensorFusionCoreBlackout, LosesThePoseAndRecoversSteadily) {
    SKIP_LONG_RUN_WHEN_SANITIZED();
    AR::SceneGen::SequenceConfig c = sequence(Variant::Blackout);
    c.durationSeconds = 14.0;
    const AR::SceneGen::FaultPlan f = AR::SceneGen::defaultFaults(c.durationSeconds);
    const Outcome o = runSequence(c);
    ASSERT_TRUE(o.created);
    expectLostAndRecovered(o, c, at(c, f.blackoutAt), at(c, f.blackoutAt + f.blackoutSeconds), 0.005, 0.5,
                           "blackout");
}

// The paths of the long runs in a few seconds, so that the AddressSanitizer
// build takes them too: a rolling-shutter rig on the pan, both cameras black
// for a second once the head turns, the IMU going on (first good run: back
// 37 frames after the light).
TEST(SensorFusionCoreShortRun, RollingShutterPanThroughABlackout) {
    SKIP_SHORT_RUN_WHEN_THREAD_SANITIZED();
    AR::SceneGen::SequenceConfig c = hardSequence(Motion::Pan, 30e-6);
    c.variant = Variant::Blackout;
    c.durationSeconds = 6.0;
    AR::SceneGen::FaultPlan f = AR::SceneGen::defaultFaults(c.durationSeconds);
    f.blackoutAt = 3.0;
    f.blackoutSeconds = 1.0;
    c.faults = f;
    const Outcome o = runSequence(c);
    ASSERT_TRUE(o.created);
    expectLostAndRecovered(o, c, at(c, f.blackoutAt), at(c, f.blackoutAt + f.blackoutSeconds), 0.005, 0.5,
                           "short run");
}

// A gyroscope spike (10 rad/s about the optical axis, one frame at 20 Hz):
// the features the filter held turn about the image centre in its
// prediction, few of them out of view, and the tracker finds almost none
// where they are predicted. Searched for where the motion of the frames
// before puts them, half of them or more are found there, away from the
// prediction: the frame contradicts it, and a new filter starts at once where
// that motion puts the device, in the same world (first good run: the loss on
// the spike's frame, 16 of 19 found away, the pose back 0.1 s later, every
// valid pose within 1.9 cm of the truth; not searched for, the loss came two
// frames later, with 7 features held, and the worst valid pose was 4.4 cm off).
TEST(SensorFusionCoreGyroSpike, IsFlaggedByTheFeaturesFoundWhereTheOldMotionPutsThem) {
    SKIP_SHORT_RUN_WHEN_THREAD_SANITIZED();
    AR::SceneGen::SequenceConfig c = sequence(Variant::Noisy);
    c.durationSeconds = 4.0;
    c.rig.rateHz = 20.0;
    c.texture = AR::SceneGen::Texture::Random;
    AR::SceneGen::FaultPlan f;
    f.gyroSpikeAt = 3.0;
    f.gyroSpikeRadPerS = 10.0;
    f.gyroSpikeAxis = 2;
    c.faults = f;
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    const Outcome o = runSequence(c);
    ASSERT_TRUE(o.created);
    const std::vector<FrameResult>& frames = o.run.frames;
    size_t spike = 0;
    while (spike < frames.size() && frames[spike].tNs < at(c, f.gyroSpikeAt)) ++spike;
    ASSERT_LT(spike + 2, frames.size());
    EXPECT_TRUE(frames[spike - 1].poseValid);
    EXPECT_FALSE(frames[spike].poseValid) << "the spike's frame is not flagged";

    // The loss's line names what the images said: found away, not measured far nor out of view.
    int agreeing = 0, held = 0, far = 0, measured = 0, away = 0, outOfView = 0;
    size_t losses = 0;
    for (const std::string& line : log.lines()) {
        const size_t k = line.find("Reset because the IMU prediction and the images disagree: ");
        if (k == std::string::npos) continue;
        ++losses;
        EXPECT_EQ(std::sscanf(line.c_str() + k,
                              "Reset because the IMU prediction and the images disagree: %d of the %d features held "
                              "agree with it, %d of %d measured far outside their gate, %d found away from it where "
                              "the old motion puts them, %d predicted out of view",
                              &agreeing, &held, &far, &measured, &away, &outOfView),
                  6)
            << line;
    }
    ASSERT_EQ(losses, 1u);
    EXPECT_GE(2 * away, held);
    EXPECT_LT(4 * outOfView, 3 * held);
    EXPECT_FALSE(measured >= 2 && 4 * far > 3 * measured);

    size_t back = spike;
    while (back < frames.size() && !frames[back].poseValid) ++back;
    ASSERT_LT(back, frames.size()) << "never back";
    EXPECT_LE(frames[back].tNs - frames[spike].tNs, int64_t(0.5e9));
    std::vector<AR::SceneGen::Vec3> estimate, truth;
    for (size_t i = 0; i < frames.size(); ++i) {
        VIO::EndToEnd::SE3d t;
        if (i >= back) {
            EXPECT_TRUE(frames[i].poseValid) << "frame " << i;
        }
        if (!frames[i].poseValid || !AR::SceneGen::interpolatePose(o.run.truth, frames[i].tNs, 10000000, t))
            continue;
        estimate.push_back(frames[i].pose.translation());
        truth.push_back(t.translation());
    }
    AR::SceneGen::YawAlignment whole;
    ASSERT_TRUE(AR::SceneGen::alignYawTranslation(estimate, truth, whole));
    const AR::Math::SO3<double> yaw = AR::Math::SO3<double>::exp(AR::SceneGen::Vec3(0.0, 0.0, whole.yaw));
    double worst = 0.0;
    for (size_t i = 0; i < estimate.size(); ++i)
        worst = std::max(worst, AR::Math::length(yaw * estimate[i] + whole.translation - truth[i]));
    size_t flagged = spike;
    while (flagged < frames.size() && frames[flagged].poseValid) ++flagged;
    std::printf("gyro spike about the optical axis: flagged %zu frames after its frame, %d of %d found away, back "
                "%.2f s after it, worst valid %.4f m under one alignment\n",
                flagged - spike, away, held, double(frames[back].tNs - frames[spike].tNs) * 1e-9, worst);
    EXPECT_LT(worst, 0.05);
}

// A small in-state budget, as a device short of time would run the filter:
// four features in the state and the rest out of it, window updates also
// when the state is full (eight per keyframe), and a pose still reported
// with one in-state feature tracked. The sliding window then carries a good
// part of the estimate. One seed's figures scatter (ATE 5 to 11 mm on clean
// runs), so the limit is on the mean over three noise seeds: clean 7.9 mm;
// without the window update 18.1 mm, with the velocity's rotation block of
// the state transition of the wrong sign 15.0 mm.
TEST(SensorFusionCoreSmallInStateBudget, TracksThePanOverThreeSeeds) {
    SKIP_LONG_RUN_WHEN_SANITIZED();
    RunOptions options;
    options.sfConfig = "<Features maxInState=\"4\"/><Delaylineupdate maxUpdatesWithFullState=\"8\"/>"
                       "<PoseQuality minNumISFeatTrack=\"1\"/>";
    double ate = 0.0;
    const uint32_t seeds[] = {1, 2, 3};
    for (uint32_t seed : seeds) {
        SCOPED_TRACE(seed);
        const AR::SceneGen::SequenceConfig c = hardSequence(Motion::Pan, 0.0, seed);
        const Outcome o = runSequence(c, options);
        ASSERT_TRUE(o.created);
        report(("small in-state budget, seed " + std::to_string(seed)).c_str(), o.figures);
        expectSteadyTracking(o, c);
        ASSERT_TRUE(o.figures.trajectoryOk);
        EXPECT_LT(o.figures.trajectory.ateRmse, 0.02);
        ate += o.figures.trajectory.ateRmse;
    }
    EXPECT_LT(ate / double(std::size(seeds)), 0.0105) << "mean ATE over the seeds";
}

} // namespace
