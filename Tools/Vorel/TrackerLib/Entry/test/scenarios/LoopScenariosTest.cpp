// The Tracker 3.5 back-end with its SLAM mapper through the remote-call
// surface, on a generated turn that brings the start view back after the rest
// of the room: the loop detector finds the start's keyframes again, the loop
// closer joins them, the pose jumps toward the truth, and the poses and the
// saved map are nearer the truth than those of the same recording with loop
// closing switched off; the same through Tracker 3.5's map cache. Truth is the
// generator's (its trajectory and its room's surfaces).
#include "MappingScenarios.h"
#include "RemoteFeeder.h"
#include "ScenarioDigest.h"

#include "mapsvcCmd.h"

#include "AR/Common/Logger.h"
#include "AR/Replay/Replay.h"
#include "AR/SceneGen/Metrics.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using AR::SceneGen::Mat3;
using EntryTesting::RemoteFeeder;
using VIO::EndToEnd::SE3d;

std::string jsonLogging(const std::string& jsonFile) {
    return "<Logging logToJSON=\"true\" JSONfilename=\"" + jsonFile + "\"/>";
}

std::string loopConfig(bool loopClosing, const std::string& jsonFile) {
    return MappingScenarios::steppedTracker35Config(loopClosing, jsonLogging(jsonFile));
}

std::string threadedLoopConfig(const std::string& jsonFile) {
    return MappingScenarios::threadedTracker35Config(true, jsonLogging(jsonFile));
}

// The generated stream kept in order, so that both runs see the same frames
// and the scene is rendered once.
class Recording : public AR::SceneGen::SequenceSink {
public:
    // Keeps what passes on its way to another sink.
    class Tee : public AR::SceneGen::SequenceSink {
    public:
        Tee(Recording& recording, AR::SceneGen::SequenceSink& next) : mRecording(recording), mNext(next) {}
        bool frame(int camera, int64_t tNs, const AR::CV::Image8& image) override {
            return mRecording.frame(camera, tNs, image) && mNext.frame(camera, tNs, image);
        }
        bool imu(const AR::SceneGen::ImuSample& sample) override {
            return mRecording.imu(sample) && mNext.imu(sample);
        }
        bool groundTruth(const AR::SceneGen::GroundTruthState& state) override {
            return mRecording.groundTruth(state) && mNext.groundTruth(state);
        }

    private:
        Recording& mRecording;
        AR::SceneGen::SequenceSink& mNext;
    };

    bool frame(int camera, int64_t tNs, const AR::CV::Image8& image) override {
        mEvents.push_back({Event::Frame, camera, tNs, mImages.size()});
        mImages.push_back(std::make_unique<AR::CV::Image8>(image));
        return true;
    }
    bool imu(const AR::SceneGen::ImuSample& sample) override {
        mEvents.push_back({Event::Imu, 0, 0, mImu.size()});
        mImu.push_back(sample);
        return true;
    }
    bool groundTruth(const AR::SceneGen::GroundTruthState& state) override {
        mEvents.push_back({Event::Truth, 0, 0, mTruth.size()});
        mTruth.push_back(state);
        return true;
    }
    bool playInto(AR::SceneGen::SequenceSink& sink) const {
        for (const Event& e : mEvents) {
            const bool ok = e.kind == Event::Frame ? sink.frame(e.camera, e.tNs, *mImages[e.index])
                            : e.kind == Event::Imu ? sink.imu(mImu[e.index])
                                                   : sink.groundTruth(mTruth[e.index]);
            if (!ok) return false;
        }
        return true;
    }

private:
    struct Event {
        enum Kind { Frame, Imu, Truth } kind;
        int camera;
        int64_t tNs;
        size_t index;
    };
    std::vector<Event> mEvents;
    std::vector<std::unique_ptr<AR::CV::Image8>> mImages;
    std::vector<AR::SceneGen::ImuSample> mImu;
    std::vector<AR::SceneGen::GroundTruthState> mTruth;
};

struct Outcome {
    size_t frames = 0, valid = 0;
    bool evaluated = false;
    AR::SceneGen::TrajectoryErrors errors;
    bool logged = false;
    AR::Replay::MapCounts map;
    VIO::EndToEnd::Run run;
    std::optional<AR::SceneGen::YawAlignment> tie;
    // The map saved after the last frame, against the truth.
    MappingScenarios::MapAgainstTruth saved;
    // The largest jump of a pose against the truth's motion since the frame
    // before (the correction a loop closure brings), the frame it came with,
    // and the errors of the frames before and after it.
    double jump = 0.0, beforeJump = 0.0, afterJump = 0.0;
    size_t jumpAt = 0;
};

// From the first frame tied to the truth on: the frame whose position moved
// farthest from the truth's motion since the previous frame.
void findJump(Outcome& o) {
    if (!o.tie) return;
    const std::vector<VIO::EndToEnd::FrameResult>& frames = o.run.frames;
    const Mat3 turn = MappingScenarios::yawTurn(*o.tie);
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
        SE3d a, b;
        if (!frames[i - 1].poseValid || !frames[i].poseValid ||
            !AR::SceneGen::interpolatePose(o.run.truth, frames[i - 1].tNs, 10000000, a) ||
            !AR::SceneGen::interpolatePose(o.run.truth, frames[i].tNs, 10000000, b))
            continue;
        const double jump = AR::Math::length(turn * (frames[i].pose.translation() - frames[i - 1].pose.translation()) -
                                             (b.translation() - a.translation()));
        if (jump <= o.jump) continue;
        o.jump = jump;
        o.jumpAt = i;
    }
    if (o.jumpAt == 0) return;
    o.beforeJump = MappingScenarios::positionError(o.run, *o.tie, frames[o.jumpAt - 1]);
    o.afterJump = MappingScenarios::positionError(o.run, *o.tie, frames[o.jumpAt]);
}

// play: feeds the frames, IMU and truth to the sink; config: the back-end's
// configuration for the run's log file.
Outcome replayTurn(const std::function<bool(AR::SceneGen::SequenceSink&)>& play, const AR::SceneGen::SequenceConfig& c,
                   const VIO::EndToEnd::Device& device, const std::function<std::string(const std::string&)>& config) {
    AR::Common::Testing::TempDir dir;
    // Whatever the library writes beside its logs stays in the scratch folder.
    AR::Common::Testing::InFolder inside(dir.path());
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    VIO::EndToEnd::VectorUnits units;
    Outcome o;
    std::vector<uint8_t> map;
    {
        remote_call::Loopback transport(mapsvcCmd_skel_handle_invoke);
        remote_call::MapsvcClient mapsvc(transport);
        RemoteFeeder feeder(o.run);
        EXPECT_EQ(feeder.init(config(dir.file("run.json")), device.xml), 1);
        EXPECT_TRUE(play(feeder));
        feeder.finish();
        map = MappingScenarios::savedMap(mapsvc);
    }
    AR::Common::Testing::resetLogger();
    dsp_sdk_test::setMinLevel(0);
    o.frames = o.run.frames.size();
    const VIO::EndToEnd::Figures f = VIO::EndToEnd::evaluate(o.run, 0);
    o.valid = f.validFrames;
    o.evaluated = f.trajectoryOk;
    o.errors = f.trajectory;
    o.logged = AR::Replay::readMapperLog(dir.file("runMapper.json"), o.map);
    o.tie = MappingScenarios::tieAtFirstFrame(o.run);
    const std::optional<SE3d> mapTie = MappingScenarios::tieAtOldestKeyframe(map, o.run, c.rig.bodyToCam0);
    if (mapTie) o.saved = MappingScenarios::mapAgainstTruth(map, o.run, *mapTie, c.rig.bodyToCam0);
    findJump(o);
    return o;
}

void printOutcome(const char* what, const Outcome& o) {
    std::printf("%s: %zu/%zu valid, %zu loop closures, %zu keyframes, %zu map points, ATE %.4f m, end-point %.4f m, "
                "largest jump %.4f m at frame %zu (error %.4f m before, %.4f m after); saved map: %zu primary "
                "keyframes %.4f m rms (worst %.4f m, %.3f deg), %zu points off the surfaces by %.4f m (median), "
                "%.4f m (90 %%)\n",
                what, o.valid, o.frames, o.map.loopClosures, o.map.keyframes, o.map.mapPoints, o.errors.ateRmse,
                o.errors.endPointError, o.jump, o.jumpAt, o.beforeJump, o.afterJump, o.saved.keyframes,
                o.saved.keyframeRmse, o.saved.keyframeWorst, o.saved.keyframeAngleWorst * 180.0 / 3.14159265358979,
                o.saved.points, o.saved.pointMedian, o.saved.pointP90);
}

// The figures of an in-step run for the digest.
void record(ScenarioDigest::Figures& d, const Outcome& o) {
    d.count("frames", o.frames);
    d.count("valid", o.valid);
    d.count("loopClosures", o.map.loopClosures);
    d.count("keyframes", o.map.keyframes);
    d.count("mapPoints", o.map.mapPoints);
    d.length("ate", o.errors.ateRmse);
    d.length("endPoint", o.errors.endPointError);
    d.length("jump", o.jump);
    d.count("jumpAt", o.jumpAt);
    if (o.saved.read) {
        d.count("savedKeyframes", o.saved.keyframes);
        d.length("savedKeyframeRmse", o.saved.keyframeRmse);
        d.count("savedPoints", o.saved.points);
        d.length("savedPointMedian", o.saved.pointMedian);
    }
    d.hash("poses", ScenarioDigest::poseHash(o.run));
}

// An in-step run with loop closing: every frame after the start's first two
// tracked (those wait for the start's tilt to be vouched for), a loop closed,
// the ATE and the end point within their bounds, and the pose after the
// closure near the truth.
void expectClosedLoop(const Outcome& o, double ate, double endPoint) {
    ASSERT_TRUE(o.evaluated);
    ASSERT_TRUE(o.logged) << "no mapper log";
    EXPECT_TRUE(o.map.mapperRan);
    EXPECT_EQ(o.valid, o.frames - MappingScenarios::kTracker35StartFramesNotValid);
    EXPECT_GE(o.map.loopClosures, 1u);
    EXPECT_LT(o.errors.ateRmse, ate);
    EXPECT_LT(o.errors.endPointError, endPoint);
    EXPECT_LT(o.afterJump, 0.005) << "the closure did not bring the pose to the truth";
}

// At the closure a correction of most of the drift, in the direction of the truth.
void expectCorrection(const Outcome& o) {
    // Above the largest jump of the run without loop closing (3.5 mm).
    EXPECT_GT(o.jump, 0.005) << "no correction at the closure";
    EXPECT_LT(o.afterJump, 0.45 * o.beforeJump) << "the correction did not bring the pose to the truth";
}

// One turn on the spot, 11 s, in the room of random cell greys.
AR::SceneGen::SequenceConfig turnSequence() {
    AR::SceneGen::SequenceConfig c = VIO::EndToEnd::noisySequence(11.0);
    c.trajectory = AR::SceneGen::SequenceConfig::turnTrajectory();
    c.texture = AR::SceneGen::Texture::Random;
    // Without supersampling the aliased texture costs the tracker centimetres.
    c.supersample = 2;
    return c;
}

// One turn on the spot with the random texture (on the checker every corner
// looks alike to the loop detector): with loop closing at least one loop is
// closed, the pose jumps toward the truth when it is, and the poses and the
// saved map are nearer the truth, over the run and at its end, than with it
// off. The bounds are the clean run's figures with a margin (printed): ATE
// 3.2 and 4.8 mm on and off, end point 4.1 mm, a correction of 6.3 mm that
// leaves 2.1 mm of the 6.9 mm error before it, saved keyframes 2.3 and 7.6 mm
// rms, points 10.5 mm off the surfaces (median). In step, so every figure
// also goes to the digest.
TEST(LoopScenarios, TurnBackToTheStartViewClosesALoopAndLowersTheError) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    const AR::SceneGen::SequenceConfig c = turnSequence();
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;

    // The first run takes the stream as it is rendered and keeps it; the second plays it back.
    Recording recording;
    const auto renderAndKeep = [&](AR::SceneGen::SequenceSink& sink) {
        Recording::Tee tee(recording, sink);
        return AR::SceneGen::generateSequence(c, tee);
    };
    const auto play = [&](AR::SceneGen::SequenceSink& sink) { return recording.playInto(sink); };
    const Outcome on = replayTurn(renderAndKeep, c, device, [](const std::string& log) { return loopConfig(true, log); });
    printOutcome("turn, loop closing on", on);
    ASSERT_NO_FATAL_FAILURE(expectClosedLoop(on, 0.004, 0.0052));
    expectCorrection(on);
    ASSERT_TRUE(on.saved.read) << "no map saved after the run";
    EXPECT_LT(on.saved.keyframeRmse, 0.0029);
    EXPECT_LT(on.saved.pointMedian, 0.014);
    ScenarioDigest::Figures digestOn("loop.on");
    record(digestOn, on);
    digestOn.check();
    // The memory-checked build closes the loop; the comparison, a second run
    // of the same length, is the plain build's.
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        return;
    const Outcome off = replayTurn(play, c, device, [](const std::string& log) { return loopConfig(false, log); });
    printOutcome("turn, loop closing off", off);
    ASSERT_TRUE(off.evaluated);
    ASSERT_TRUE(off.logged) << "no mapper log";
    EXPECT_EQ(off.valid, off.frames - MappingScenarios::kTracker35StartFramesNotValid);
    EXPECT_EQ(off.map.loopClosures, 0u);
    EXPECT_LT(off.errors.ateRmse, 0.006);
    // Without a closure no pose jumps (2.6 mm at most, the turn's own shake).
    EXPECT_LT(off.jump, 0.0035);
    ASSERT_TRUE(off.saved.read) << "no map saved after the run";
    EXPECT_LT(off.saved.keyframeRmse, 0.0095);
    EXPECT_LT(on.errors.ateRmse, off.errors.ateRmse);
    EXPECT_LT(on.errors.endPointError, off.errors.endPointError);
    EXPECT_LT(on.saved.keyframeRmse, off.saved.keyframeRmse);
    ScenarioDigest::Figures digestOff("loop.off");
    record(digestOff, off);
    digestOff.check();
}

// The same turn in step with Tracker 3.5's map cache between the tracker and
// the mapper bridge: the tracker tracks the slices that the cache cuts from
// its own copy of the map, so the loop still closes and the poses stay as
// near the truth as through the bridge (clean: ATE 1.2 mm, end point 3.4 mm;
// the drift before the closure, 1.4 mm, is below the turn's shake, so there
// is no correction to see). Its figures go to the digest.
TEST(LoopScenarios, TurnBackToTheStartViewThroughTheMapCacheClosesTheLoopToo) {
    // The memory-checked build runs the cache's code in its unit tests; a
    // second turn would double the longest run of that stage.
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain build runs it";
    const AR::SceneGen::SequenceConfig c = turnSequence();
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    const auto play = [&](AR::SceneGen::SequenceSink& sink) { return AR::SceneGen::generateSequence(c, sink); };
    const Outcome o = replayTurn(play, c, device, [](const std::string& log) {
        return MappingScenarios::withTracker35MapCache(loopConfig(true, log));
    });
    printOutcome("turn through the map cache", o);
    ASSERT_NO_FATAL_FAILURE(expectClosedLoop(o, 0.0025, 0.0045));
    // The map cache saves no map.
    EXPECT_FALSE(o.saved.read);
    ScenarioDigest::Figures digest("loop.mapCache");
    record(digest, o);
    digest.check();
}

// The same turn with the mapper on its own threads, as the device runs it:
// the loop detector, the loop closer and the bundle adjustment run beside the
// frames. Which keyframes the detector gets to test follows the load, so the
// loops closed are printed; whatever the timing every frame after the
// start's first two is tracked, the mapper ran and its log is whole, and the
// poses and the saved map's points are near the truth. On a loaded machine the mapper falls behind the frames
// and the drift before the closure grows (clean runs: ATE 8-22 mm, up to 63
// mm under load; points 9-16 mm off the surfaces), so the bounds are loose.
TEST(LoopScenarios, TurnBackToTheStartViewOnTheMappersThreadsKeepsEveryFrameAfterTheStartTracked) {
    const AR::SceneGen::SequenceConfig c = turnSequence();
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    // Straight from the generator, which renders the next frame while this one is tracked.
    const auto play = [&](AR::SceneGen::SequenceSink& sink) { return AR::SceneGen::generateSequence(c, sink); };
    const Outcome on = replayTurn(play, c, device, threadedLoopConfig);
    printOutcome("turn on the mapper's threads", on);
    ASSERT_TRUE(on.evaluated);
    ASSERT_TRUE(on.logged) << "no mapper log";
    EXPECT_TRUE(on.map.mapperRan);
    EXPECT_GT(on.map.keyframes, 0u);
    EXPECT_EQ(on.valid, on.frames - MappingScenarios::kTracker35StartFramesNotValid);
    EXPECT_LT(on.errors.ateRmse, 0.08);
    ASSERT_TRUE(on.saved.read) << "no map saved after the run";
    EXPECT_LT(on.saved.pointMedian, 0.03);
}

} // namespace
