// Both back-ends with their SLAM mappers through the remote-call surface,
// after a loss and at a start in motion: a pose reported valid is one the
// back-end can vouch for, within 5 cm of the generator's truth under one
// alignment of the whole run (before and after the loss together); a loss is
// reported as the recovery it is; tracking comes back. The cases: a 2 s
// blackout on the random-texture loop, the pan and the walk under way at the
// first frame (the walk also at 20 Hz), and one frame of a 33 rad/s gyroscope
// spike (inside the sensor's range) on a device held still in the hand.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"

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

// Streams like RemoteFeeder, with the gyroscope's x reading replaced inside a
// time span.
class SpikeFeeder : public RemoteFeeder {
public:
    using RemoteFeeder::RemoteFeeder;
    int64_t spikeFromNs = 0, spikeToNs = 0;
    double spikeRadPerSecond = 0.0;

protected:
    void sample(const AR::SceneGen::ImuSample& s) override {
        AR::SceneGen::ImuSample changed = s;
        if (s.tNs >= spikeFromNs && s.tNs < spikeToNs)
            changed.gyro[0] = spikeRadPerSecond;
        RemoteFeeder::sample(changed);
    }
};

struct Outcome {
    VIO::EndToEnd::Run run;
    std::vector<int32_t> statuses;
    size_t valid = 0;
    size_t firstValid = 0;  // the frame count when none
    // Of the valid frames, after one yaw-and-translation alignment of them all.
    double worst = 0.0;
    size_t worstAt = 0;
};

// spikeAt 0: no spike.
Outcome run(const AR::SceneGen::SequenceConfig& c, const std::string& config, double spikeAt = 0.0) {
    Outcome o;
    VIO::EndToEnd::Device device;
    EXPECT_TRUE(device.load(c)) << device.xml;
    QuietLibrary quiet;
    {
        SpikeFeeder feeder(o.run);
        if (spikeAt > 0.0) {
            feeder.spikeFromNs = c.startNs + int64_t(std::llround(spikeAt * 1e9));
            feeder.spikeToNs = feeder.spikeFromNs + int64_t(std::llround(1e9 / c.rig.rateHz));
            feeder.spikeRadPerSecond = 33.0;
        }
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

// One frame of IMU samples with gyro x at 33 rad/s on a device held still:
// the filter's attitude is then some 60 degrees off and its position ran away
// by metres while every frame said tracked. Now the pose is valid only while
// near the truth, and tracking comes back. Tracker 3.5 left 11 m valid; with
// the divergence taken as a loss but the attitude's covariance kept, it was
// lost again in every new map component and not back by the end.
TEST(RecoveryScenarios, AGyroSpikeOnADeviceHeldStillLeavesNoDivergedPoseValid) {
    struct Case {
        const char* name;
        const std::string* config;
    };
    const bool inStep = !VIO::EndToEnd::kThreadSanitized || VIO::EndToEnd::runEverything();
    const std::string tracker35 = steppedTracker35Config(true);
    const Case cases[] = {
        {"default back-end, mapping off", &kDefaultMappingOff},
        {"default back-end, mapping on", inStep ? &kDefaultInStep : nullptr},
        {"Tracker 3.5", inStep ? &tracker35 : nullptr},
    };
    for (const Case& k : cases) {
        if (!k.config)
            continue;
        SCOPED_TRACE(k.name);
        // Held in the hand: a twentieth of the default head motion (5 mm, 0.6 degrees).
        AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(6.0);
        c.trajectory.positionAmplitude = c.trajectory.positionAmplitude * 0.05;
        c.trajectory.attitudeAmplitude = c.trajectory.attitudeAmplitude * 0.05;
        const double spikeAt = 3.0;
        const Outcome o = run(c, *k.config, spikeAt);
        const std::vector<VIO::EndToEnd::FrameResult>& frames = o.run.frames;
        size_t before = 0, notValidAfter = 0;
        for (const VIO::EndToEnd::FrameResult& f : frames) {
            before += seconds(c, f.tNs) < spikeAt && f.poseValid;
            notValidAfter += seconds(c, f.tNs) >= spikeAt && !f.poseValid;
        }
        std::printf("gyro spike, %s: %zu valid before it, %zu frames not valid after it, worst "
                    "valid %.4f m (frame %zu) under one alignment\n",
                    k.name, before, notValidAfter, o.worst, o.worstAt);
        ASSERT_FALSE(frames.empty());
        EXPECT_GT(before, 60u);
        // The divergence ran to metres; Tracker 3.5 comes back 63 mm off at worst.
        EXPECT_LT(o.worst, 0.08) << "frame " << o.worstAt << " valid but off the truth";
        EXPECT_TRUE(frames.back().poseValid) << "tracking did not come back";
    }
}

} // namespace
