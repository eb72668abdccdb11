// Both back-ends with their SLAM mappers through the remote-call surface,
// after a loss and at a start in motion: a pose reported valid is one the
// back-end can vouch for, within 5 cm of the generator's truth under one
// alignment of the whole run (before and after the loss together); a loss is
// reported as the recovery it is; tracking comes back. The cases: a 2 s
// blackout on the random-texture loop, the pan and the walk under way at the
// first frame (the walk also at 20 Hz), a bright start at rest and in motion
// (Tracker 3.5), and one frame of a 10 or 33 rad/s gyroscope spike (inside
// the sensor's range) at rest and while moving.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"
#include "ScenarioDigest.h"

#include "AR/SceneGen/Metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using EntryTesting::RemoteFeeder;
using namespace MappingScenarios;

// The default back-end in step with the frames, as the mapping scenarios run it.
const std::string kDefaultInStep = steppedDefaultConfig();
// Tracker 3.5 as tracker35.xml ships it: the mapper's online camera calibration on.
constexpr bool kOnlineCalibration = true;
const std::string kDefaultMappingOff = VIO::EndToEnd::configXml("<Stateinit outputGravityDirection=\"0 0 -1\"/>");
// The default back-end with its mapper and relocaliser on their own threads.
const std::string kDefaultOnThreads = "<Config><SFConfig><SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>"
                                      "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";

struct Outcome {
    VIO::EndToEnd::Run run;
    std::vector<int32_t> statuses;
    size_t valid = 0;
    size_t firstValid = 0;  // the frame count when none
    // Of the valid frames, after one yaw-and-translation alignment of them all.
    double worst = 0.0;
    size_t worstAt = 0;
};

Outcome run(const AR::SceneGen::SequenceConfig& c, const std::string& config) {
    Outcome o;
    VIO::EndToEnd::Device device;
    EXPECT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    {
        RemoteFeeder feeder(o.run);
        EXPECT_EQ(feeder.init(config, device.xml), 1);
        EXPECT_TRUE(AR::SceneGen::generateSequence(c, feeder));
        feeder.finish();
        o.statuses = feeder.statuses;
    }
    const std::vector<VIO::EndToEnd::FrameResult>& frames = o.run.frames;
    EXPECT_EQ(o.statuses.size(), frames.size());
    std::vector<AR::SceneGen::Vec3> estimate, truth;
    o.firstValid = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].poseValid)
            continue;
        VIO::EndToEnd::SE3d t;
        if (!AR::SceneGen::interpolatePose(o.run.truth, frames[i].tNs, 10000000, t))
            continue;
        ++o.valid;
        o.firstValid = std::min(o.firstValid, i);
        estimate.push_back(frames[i].pose.translation());
        truth.push_back(t.translation());
    }
    AR::SceneGen::YawAlignment whole;
    if (estimate.empty() || !AR::SceneGen::alignYawTranslation(estimate, truth, whole))
        return o;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].poseValid)
            continue;
        const double e = positionError(o.run, whole, frames[i]);
        if (e > o.worst) {
            o.worst = e;
            o.worstAt = i;
        }
    }
    return o;
}

double seconds(const AR::SceneGen::SequenceConfig& c, int64_t tNs) { return double(tNs - c.startNs) * 1e-9; }

// Two seconds of black frames with the IMU going on, while the head comes
// back round its loop towards the mapped start, as in the mapping scenarios.
AR::SceneGen::SequenceConfig blackoutSequence() {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(12.0);
    c.variant = AR::SceneGen::Variant::Blackout;
    c.trajectory = AR::SceneGen::SequenceConfig::loopTrajectory();
    c.texture = AR::SceneGen::Texture::Random;
    AR::SceneGen::FaultPlan plan;
    plan.blackoutAt = 7.0;
    plan.blackoutSeconds = 2.0;
    c.faults = plan;
    return c;
}

struct Blackout {
    size_t black = 0, inRecovery = 0, validInRecovery = 0;
    size_t firstAfter = 0, regained = 0;  // regained: the first valid frame with status 3 after the black ones
};

Blackout blackoutFigures(const AR::SceneGen::SequenceConfig& c, const Outcome& o) {
    Blackout b;
    const std::vector<VIO::EndToEnd::FrameResult>& frames = o.run.frames;
    const double from = c.faults->blackoutAt, to = from + c.faults->blackoutSeconds;
    b.firstAfter = b.regained = frames.size();
    for (size_t i = 0; i < frames.size() && i < o.statuses.size(); ++i) {
        const double t = seconds(c, frames[i].tNs);
        if (t >= from && t < to) {
            ++b.black;
            b.inRecovery += o.statuses[i] == 1;
        }
        b.validInRecovery += o.statuses[i] == 1 && frames[i].poseValid;
        if (t >= to && b.firstAfter == frames.size())
            b.firstAfter = i;
        if (i >= b.firstAfter && b.regained == frames.size() && frames[i].poseValid && o.statuses[i] == 3)
            b.regained = i;
    }
    return b;
}

void printBlackout(const char* what, const Outcome& o, const Blackout& b) {
    std::printf("%s: %zu of %zu black frames in recovery, back %zu frames after them, %zu of %zu frames valid, "
                "worst valid %.4f m (frame %zu) under one alignment\n",
                what, b.inRecovery, b.black, b.regained - b.firstAfter, o.valid, o.run.frames.size(), o.worst,
                o.worstAt);
}

// The bounds the in-step runs keep: the loss reported as recovery, no valid
// pose in recovery, back within 20 frames of the light, and every valid pose
// of the run near the truth (within worstMetres). Tracker 3.5 otherwise
// resumed from its frozen position in a new map component and called those
// poses valid (0.43 m off).
void expectRecoveredWithoutAWrongPose(const Outcome& o, const Blackout& b, double worstMetres) {
    const std::vector<VIO::EndToEnd::FrameResult>& frames = o.run.frames;
    ASSERT_LT(b.firstAfter, frames.size());
    EXPECT_GT(b.inRecovery, b.black / 2) << "the loss is not reported as recovery";
    EXPECT_EQ(b.validInRecovery, 0u);
    EXPECT_LE(b.regained - b.firstAfter, 20u) << "not back within 20 frames of the light";
    EXPECT_LT(o.worst, worstMetres) << "frame " << o.worstAt << " valid but off the truth";
    EXPECT_TRUE(frames.back().poseValid);
}

TEST(RecoveryScenarios, Tracker35BlackoutIsReportedAsRecoveryAndNoWrongPoseIsValid) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    const AR::SceneGen::SequenceConfig c = blackoutSequence();
    const Outcome o = run(c, steppedTracker35Config(true, "", kOnlineCalibration));
    const Blackout b = blackoutFigures(c, o);
    printBlackout("Tracker 3.5 blackout", o, b);
    // Back in the old map the poses are 3.7 cm from the truth at worst (the
    // filter settling in the frames after the first pose taken); with the
    // first re-acquired pose taken unchecked they were 5.5 cm off.
    expectRecoveredWithoutAWrongPose(o, b, 0.045);
}

// The same sequence and configuration as the mapping scenarios' blackout,
// whose run the memory-checked build already makes.
TEST(RecoveryScenarios, DefaultBackEndBlackoutIsReportedAsRecoveryAndNoWrongPoseIsValid) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    const AR::SceneGen::SequenceConfig c = blackoutSequence();
    const Outcome o = run(c, kDefaultInStep);
    const Blackout b = blackoutFigures(c, o);
    printBlackout("default back-end blackout", o, b);
    expectRecoveredWithoutAWrongPose(o, b, 0.05);
}

// On the mapper's and the relocaliser's own threads the new map component
// joins the old map when the loop detector's thread gets to it, so how soon
// tracking comes back and how near the truth is printed; whatever the timing
// the loss is reported and no pose in recovery is valid.
TEST(RecoveryScenarios, Tracker35BlackoutOnTheMappersThreadsIsReportedAsRecovery) {
    const AR::SceneGen::SequenceConfig c = blackoutSequence();
    const Outcome o = run(c, threadedTracker35Config(true, "", kOnlineCalibration));
    const Blackout b = blackoutFigures(c, o);
    printBlackout("Tracker 3.5 blackout on threads", o, b);
    size_t answered = 0;
    for (const VIO::EndToEnd::FrameResult& f : o.run.frames) answered += f.returned;
    EXPECT_EQ(answered, o.run.frames.size());
    EXPECT_GT(b.inRecovery, b.black / 2) << "the loss is not reported as recovery";
    EXPECT_EQ(b.validInRecovery, 0u);
}

// Pan and walk under way at the first frame (no still time, no ramp): the
// first valid pose comes within a second and every valid pose is near the
// truth. The default back-end's first pose waits for 13 keyframes: after its
// start the Gauss-Newton failure count is 48 (50 - 2, "SFConfig.Reset.
// numKeyframesNoGN"), which only a device found still clears at once, and the
// pose is valid once each keyframe has taken one off (1.0 s on both motions);
// that rule is kept, so its bound is 1.5 s.
TEST(RecoveryScenarios, AStartInMotionIsTrackedWithinASecondNearTheTruth) {
    // The start takes no path the other scenarios do not take under the sanitizers.
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    struct Case {
        const char* name;
        bool walk;
        bool tracker35;
        double firstValidWithin;  // s
    };
    const Case cases[] = {
        {"Tracker 3.5, pan", false, true, 1.0},
        {"Tracker 3.5, walk", true, true, 1.0},
        {"default back-end, pan", false, false, 1.5},
        {"default back-end, walk", true, false, 1.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(2.5);
        c.trajectory = k.walk ? AR::SceneGen::SequenceConfig::walkTrajectory()
                              : AR::SceneGen::SequenceConfig::panTrajectory();
        c.trajectory.stillSeconds = 0.0;
        c.trajectory.blendSeconds = 0.0;
        const std::string config = k.tracker35 ? steppedTracker35Config(true, "", kOnlineCalibration) : kDefaultInStep;
        const Outcome o = run(c, config);
        ASSERT_FALSE(o.run.frames.empty());
        ASSERT_GE(o.run.truth.size(), 2u);
        const AR::SceneGen::Vec3 v =
            (o.run.truth[1].worldFromBody.translation() - o.run.truth[0].worldFromBody.translation()) *
            (1e9 / double(o.run.truth[1].tNs - o.run.truth[0].tNs));
        ASSERT_LT(o.firstValid, o.run.frames.size()) << "never valid";
        const double first = seconds(c, o.run.frames[o.firstValid].tNs) - seconds(c, o.run.frames[0].tNs);
        std::printf("%s from the first frame (%.2f m/s): first valid pose after %.3f s, %zu of %zu frames valid, "
                    "worst valid %.4f m under one alignment\n",
                    k.name, AR::Math::length(v), first, o.valid, o.run.frames.size(), o.worst);
        EXPECT_GT(AR::Math::length(v), 0.1) << "the sequence does not start in motion";
        EXPECT_LE(first, k.firstValidWithin);
        EXPECT_LT(o.worst, 0.05) << "frame " << o.worstAt;
    }
}

// The walk under way at the first frame at 30 Hz and at 20 Hz, the rate of
// real recordings, whose frame times fall on IMU sample stamps: every valid
// pose is near the truth at both rates.
TEST(RecoveryScenarios, Tracker35TracksAt20HzAsAt30Hz) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    for (const double rate : {30.0, 20.0}) {
        SCOPED_TRACE(rate);
        AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(5.0);
        c.trajectory = AR::SceneGen::SequenceConfig::walkTrajectory();
        c.trajectory.stillSeconds = 0.0;
        c.trajectory.blendSeconds = 0.0;
        c.rig.rateHz = rate;
        const Outcome o = run(c, steppedTracker35Config(false));
        std::printf("Tracker 3.5, walk at %.0f Hz: %zu of %zu frames valid, worst valid %.4f m (frame %zu) under one "
                    "alignment\n",
                    rate, o.valid, o.run.frames.size(), o.worst, o.worstAt);
        EXPECT_GT(o.valid, o.run.frames.size() * 3 / 4);
        EXPECT_LT(o.worst, 0.05) << "frame " << o.worstAt << " valid but off the truth";
    }
}

// A bright start of Tracker 3.5 as tracker35.xml ships it, at the real
// recording's 752x480 and 20 Hz in a room of the random texture. The rows: a
// bright room (every grey times 1.45, clipped; a sampled mean of about 178
// over the 135 of "SFConfig.Reset.overexposureThreshold") at rest and with
// the walk under way at the first frame; and the camera's auto-exposure
// settling from three times over to the room's own in the first 2.5 s while
// the walk gets under way after its 2 s of rest: the image mean, still over
// the threshold, stops falling frame after frame at 2.35 s, while the device
// accelerates at some 3 m/s^2, and the filter starts there. The rule every
// row keeps: the first valid pose within its bound (clean runs: 0.30 s at
// rest, 1.00 s under way, 2.95 s with the exposure settling), nine in ten of
// the frames after it valid, and every valid pose within 5 cm of the truth
// under one alignment of the run and within 1.2 degrees of its tilt (clean:
// 0.75 at worst). The over-exposure delay otherwise held the bright room
// without any pose for good, and the start in the walk's acceleration tilted
// the output by 16.7 degrees, its poses 0.29 m off and reported valid.
struct BrightRow {
    const char* name;
    const char* section;      // of the digest
    bool still;               // the walk after its 2 s of rest; else under way at the first frame
    AR::SceneGen::Exposure exposure;
    double seconds;           // of the recording
    double firstValidWithin;  // s from the first frame
};

AR::SceneGen::Exposure brightRoom() {
    AR::SceneGen::Exposure e;
    e.gain = e.startGain = 1.45;
    return e;
}

AR::SceneGen::Exposure settlingExposure() {
    AR::SceneGen::Exposure e;
    e.startGain = 3.0;
    e.settleSeconds = 2.5;
    return e;
}

const BrightRow kBrightRows[] = {
    {"bright room, at rest", "brightStart.atRest", true, brightRoom(), 4.0, 0.5},
    {"bright room, the walk under way", "brightStart.underWay", false, brightRoom(), 4.0, 1.5},
    {"exposure settling as the walk gets under way", "brightStart.exposureSettling", true, settlingExposure(), 6.0,
     4.0},
};

AR::SceneGen::SequenceConfig brightSequence(const BrightRow& row) {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(row.seconds);
    c.rig.width = 752;
    c.rig.height = 480;
    c.rig.rateHz = 20.0;
    c.texture = AR::SceneGen::Texture::Random;
    c.exposure = row.exposure;
    c.trajectory = AR::SceneGen::SequenceConfig::walkTrajectory();
    if (!row.still) {
        c.trajectory.stillSeconds = 0.0;
        c.trajectory.blendSeconds = 0.0;
    }
    return c;
}

struct BrightFigures {
    double firstValid = HUGE_VAL;  // s from the first frame
    size_t validAfterFirst = 0, framesAfterFirst = 0;
    // Of the valid frames: the angle between the body's up as reported and
    // as the truth has it (the output's z is up, as the truth's world).
    double worstTilt = 0.0;  // rad
};

double tiltError(const VIO::EndToEnd::Run& run, const VIO::EndToEnd::FrameResult& f) {
    VIO::EndToEnd::SE3d truth;
    if (!AR::SceneGen::interpolatePose(run.truth, f.tNs, 10000000, truth))
        return HUGE_VAL;
    const AR::SceneGen::Mat3 estimated = f.pose.rotation().matrix(), actual = truth.rotation().matrix();
    double cosine = 0.0;
    for (int k = 0; k < 3; ++k) cosine += estimated(2, k) * actual(2, k);
    return std::acos(std::max(-1.0, std::min(1.0, cosine)));
}

BrightFigures brightFigures(const AR::SceneGen::SequenceConfig& c, const Outcome& o) {
    BrightFigures b;
    const std::vector<VIO::EndToEnd::FrameResult>& frames = o.run.frames;
    if (o.firstValid >= frames.size())
        return b;
    b.firstValid = seconds(c, frames[o.firstValid].tNs);
    for (size_t i = o.firstValid; i < frames.size(); ++i) {
        ++b.framesAfterFirst;
        b.validAfterFirst += frames[i].poseValid;
        if (frames[i].poseValid)
            b.worstTilt = std::max(b.worstTilt, tiltError(o.run, frames[i]));
    }
    return b;
}

void runBrightRow(const BrightRow& row, const char* mode, const std::string& config, bool digest) {
    SCOPED_TRACE(row.name);
    const AR::SceneGen::SequenceConfig c = brightSequence(row);
    const Outcome o = run(c, config);
    const BrightFigures b = brightFigures(c, o);
    std::printf("bright start, %s, %s: first valid pose after %.2f s, %zu of the %zu frames from it valid, %zu of %zu "
                "frames valid, worst valid %.4f m (frame %zu) under one alignment, worst tilt %.2f degrees\n",
                mode, row.name, b.firstValid, b.validAfterFirst, b.framesAfterFirst, o.valid, o.run.frames.size(),
                o.worst, o.worstAt, b.worstTilt * 180.0 / 3.14159265358979);
    EXPECT_LE(b.firstValid, row.firstValidWithin) << "no pose valid in time";
    EXPECT_GT(b.validAfterFirst, b.framesAfterFirst * 9 / 10) << "not tracking after the first valid pose";
    EXPECT_LT(o.worst, 0.05) << "frame " << o.worstAt << " valid but off the truth";
    EXPECT_LT(b.worstTilt, 1.2 * 3.14159265358979 / 180.0) << "a valid pose tilted";
    if (!digest)
        return;
    ScenarioDigest::Figures d(row.section);
    d.count("frames", o.run.frames.size());
    d.count("valid", o.valid);
    d.count("firstValid", o.firstValid);
    d.length("worstError", o.worst);
    d.hash("poses", ScenarioDigest::poseHash(o.run));
    d.check();
}

TEST(BrightStartScenarios, Tracker35InStep) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    for (const BrightRow& row : kBrightRows)
        runBrightRow(row, "in step", steppedTracker35Config(true, "", kOnlineCalibration), true);
}

// The same rows on the mapper's threads, as the device runs them: the timing
// moves the figures, so they go to no digest, but the bounds are the same.
TEST(BrightStartScenarios, Tracker35OnThreads) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    for (const BrightRow& row : kBrightRows)
        runBrightRow(row, "on threads", threadedTracker35Config(true, "", kOnlineCalibration), false);
}

// The gyroscope spike of a real recording (the IMU's x reading of one frame
// at 10 or 33 rad/s, inside the sensor's range), on both back-ends, at rest
// and while moving, at the recording's 20 Hz frames and 200 Hz IMU, with ten
// times the generator's IMU noise (a device whose motors run). The rule every
// row keeps: no pose reported valid is more than 5 cm from the truth under
// one alignment of the whole run (before and after the spike together); the
// spike (at 33 rad/s it leaves the attitude some 90 degrees off, at 10 rad/s
// some 30) is flagged (a frame not valid) within 2 frames; tracking is back
// for good within 2 s of the spike. The in-step form runs the mappers and relocalisers on the
// frame's call (the default back-end also with mapping off, at rest: without
// a map to relocalise against, a filter reset while moving starts a world of
// its own); the threaded form on their own threads, with the same rule.
struct SpikeRow {
    const char* name;
    bool moving;
    double radPerSecond;
};

const SpikeRow kSpikeRows[] = {
    {"at rest, 10 rad/s", false, 10.0},
    {"at rest, 33 rad/s", false, 33.0},
    {"moving, 10 rad/s", true, 10.0},
    {"moving, 33 rad/s", true, 33.0},
};

// The spike's frame is one the default back-end would take as a keyframe
// (its features lost at once), and after it the hand-held device is not
// found still enough for a reset filter's start to be cleared at once.
constexpr double kSpikeAt = 3.25;          // s
constexpr double kSpikeWorstValid = 0.05;  // m
constexpr size_t kSpikeFlaggedWithin = 2;  // frames after the spike's
constexpr double kSpikeBackWithin = 2.0;   // s

AR::SceneGen::SequenceConfig spikeSequence(const SpikeRow& row) {
    AR::SceneGen::SequenceConfig c = twentyHertzSequence(5.5);
    if (row.moving) {
        // Walking with the head turning, under way a second after the start.
        c.trajectory = AR::SceneGen::SequenceConfig::walkTrajectory();
        c.trajectory.stillSeconds = 1.0;
    } else {
        // Held in the hand: a twentieth of the default head motion (5 mm, 0.6 degrees).
        c.trajectory.positionAmplitude = c.trajectory.positionAmplitude * 0.05;
        c.trajectory.attitudeAmplitude = c.trajectory.attitudeAmplitude * 0.05;
    }
    AR::SceneGen::FaultPlan f;
    f.gyroSpikeAt = kSpikeAt;
    f.gyroSpikeRadPerS = row.radPerSecond;
    c.faults = f;
    return c;
}

struct SpikeFigures {
    size_t spikeFrame = 0;  // the first frame pair whose IMU samples carry the spike
    size_t validBefore = 0, framesBefore = 0;
    size_t flaggedAfter = SIZE_MAX;  // frames from the spike's to the first not valid one
    double backAfter = HUGE_VAL;     // s from the spike to the run's last stretch of valid frames
    size_t validOff = 0;             // valid frames more than kSpikeWorstValid off
    double truthSpeed = 0.0;         // m/s at the spike
};

SpikeFigures spikeFigures(const AR::SceneGen::SequenceConfig& c, const Outcome& o) {
    SpikeFigures s;
    const std::vector<VIO::EndToEnd::FrameResult>& frames = o.run.frames;
    const int64_t spikeNs = c.startNs + int64_t(std::llround(kSpikeAt * 1e9));
    s.spikeFrame = frames.size();
    for (size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].tNs < spikeNs) {
            ++s.framesBefore;
            s.validBefore += frames[i].poseValid;
        } else if (s.spikeFrame == frames.size()) {
            s.spikeFrame = i;
        }
        if (s.spikeFrame < frames.size() && s.flaggedAfter == SIZE_MAX && !frames[i].poseValid)
            s.flaggedAfter = i - s.spikeFrame;
    }
    size_t lastStretch = frames.size();
    while (lastStretch > 0 && frames[lastStretch - 1].poseValid) --lastStretch;
    if (lastStretch < frames.size())
        s.backAfter = std::max(0.0, seconds(c, frames[lastStretch].tNs) - kSpikeAt);
    std::vector<AR::SceneGen::Vec3> estimate, truth;
    for (const VIO::EndToEnd::FrameResult& f : frames) {
        VIO::EndToEnd::SE3d t;
        if (f.poseValid && AR::SceneGen::interpolatePose(o.run.truth, f.tNs, 10000000, t)) {
            estimate.push_back(f.pose.translation());
            truth.push_back(t.translation());
        }
    }
    AR::SceneGen::YawAlignment whole;
    if (!estimate.empty() && AR::SceneGen::alignYawTranslation(estimate, truth, whole))
        for (const VIO::EndToEnd::FrameResult& f : frames)
            s.validOff += f.poseValid && positionError(o.run, whole, f) > kSpikeWorstValid;
    VIO::EndToEnd::SE3d a, b;
    if (AR::SceneGen::interpolatePose(o.run.truth, spikeNs - 25000000, 10000000, a) &&
        AR::SceneGen::interpolatePose(o.run.truth, spikeNs + 25000000, 10000000, b))
        s.truthSpeed = AR::Math::length(b.translation() - a.translation()) / 0.05;
    return s;
}

void runSpikeRows(const char* backEnd, const std::string& config, bool atRestOnly = false) {
    for (const SpikeRow& row : kSpikeRows) {
        if (atRestOnly && row.moving) continue;
        SCOPED_TRACE(row.name);
        const AR::SceneGen::SequenceConfig c = spikeSequence(row);
        const Outcome o = run(c, config);
        const SpikeFigures s = spikeFigures(c, o);
        std::printf("gyro spike, %s, %s (%.2f m/s): %zu of %zu valid before it, first not valid %s%zu frames after "
                    "it, back for good %.2f s after it, %zu of %zu frames valid, %zu valid more than %.2f m off, "
                    "worst valid %.4f m (frame %zu, spike at frame %zu) under one alignment\n",
                    backEnd, row.name, s.truthSpeed, s.validBefore, s.framesBefore,
                    s.flaggedAfter == SIZE_MAX ? "never: " : "", s.flaggedAfter == SIZE_MAX ? 0 : s.flaggedAfter,
                    s.backAfter, o.valid, o.run.frames.size(), s.validOff, kSpikeWorstValid, o.worst, o.worstAt,
                    s.spikeFrame);
        ASSERT_LT(s.spikeFrame, o.run.frames.size());
        EXPECT_EQ(row.moving, s.truthSpeed > 0.1) << "the device is not as the row says";
        EXPECT_GT(s.validBefore, s.framesBefore / 2) << "not tracking before the spike";
        EXPECT_LT(o.worst, kSpikeWorstValid) << "frame " << o.worstAt << " valid but off the truth";
        EXPECT_LE(s.flaggedAfter, kSpikeFlaggedWithin) << "the spike is not flagged";
        EXPECT_LE(s.backAfter, kSpikeBackWithin) << "not back for good within 2 s of the spike";
    }
}

TEST(GyroSpikeScenarios, DefaultBackEndInStep) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    runSpikeRows("default back-end in step", kDefaultInStep);
    runSpikeRows("default back-end, mapping off", kDefaultMappingOff, true);
}

TEST(GyroSpikeScenarios, Tracker35InStep) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    runSpikeRows("Tracker 3.5 in step", steppedTracker35Config(true, "", kOnlineCalibration));
}

TEST(GyroSpikeScenarios, DefaultBackEndOnThreads) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the thread-checked builds run it";
    runSpikeRows("default back-end on threads", kDefaultOnThreads);
}

TEST(GyroSpikeScenarios, Tracker35OnThreads) {
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the thread-checked builds run it";
    runSpikeRows("Tracker 3.5 on threads", threadedTracker35Config(true, "", kOnlineCalibration));
}

} // namespace
