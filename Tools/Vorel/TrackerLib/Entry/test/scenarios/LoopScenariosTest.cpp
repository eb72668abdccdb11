// The Tracker 3.5 back-end with its SLAM mapper through the remote-call
// surface, on a generated turn that brings the start view back after the rest
// of the room: the loop detector finds the start's keyframes again, the loop
// closer joins them, and the poses after it are nearer the truth than those of
// the same recording with loop closing switched off. Truth is the generator's.
#include "MappingScenarios.h"
#include "RemoteFeeder.h"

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
#include <string>
#include <vector>

namespace {

using EntryTesting::RemoteFeeder;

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
};

// play: feeds the frames, IMU and truth to the sink; config: the back-end's
// configuration for the run's log file.
Outcome replayTurn(const std::function<bool(AR::SceneGen::SequenceSink&)>& play, const VIO::EndToEnd::Device& device,
                   const std::function<std::string(const std::string&)>& config) {
    AR::Common::Testing::TempDir dir;
    // Whatever the library writes beside its logs stays in the scratch folder.
    AR::Common::Testing::InFolder inside(dir.path());
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    AR::Common::Logger::getInstance().setFlag(AR::Common::Logger::FLAG_CONSOLE, false);
    dsp_sdk_test::setMinLevel(1000);
    VIO::EndToEnd::VectorUnits units;
    VIO::EndToEnd::Run run;
    Outcome o;
    {
        RemoteFeeder feeder(run);
        EXPECT_EQ(feeder.init(config(dir.file("run.json")), device.xml), 1);
        EXPECT_TRUE(play(feeder));
        feeder.finish();
    }
    AR::Common::Testing::resetLogger();
    dsp_sdk_test::setMinLevel(0);
    o.frames = run.frames.size();
    const VIO::EndToEnd::Figures f = VIO::EndToEnd::evaluate(run, 0);
    o.valid = f.validFrames;
    o.evaluated = f.trajectoryOk;
    o.errors = f.trajectory;
    o.logged = AR::Replay::readMapperLog(dir.file("runMapper.json"), o.map);
    return o;
}

void printOutcome(const char* what, const Outcome& o) {
    std::printf("%s: %zu/%zu valid, %zu loop closures, %zu keyframes, ATE %.4f m, end-point %.4f m\n", what, o.valid,
                o.frames, o.map.loopClosures, o.map.keyframes, o.errors.ateRmse, o.errors.endPointError);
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
// closed, and the poses are nearer the truth, over the run and at its end,
// after the same yaw and translation alignment, than with it off.
TEST(LoopScenarios, TurnBackToTheStartViewClosesALoopAndLowersTheError) {
    if (VIO::EndToEnd::kThreadSanitized && !VIO::EndToEnd::runEverything())
        GTEST_SKIP() << "the plain and the memory-checked builds run it";
    const AR::SceneGen::SequenceConfig c = turnSequence();
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;

    Recording recording;
    ASSERT_TRUE(AR::SceneGen::generateSequence(c, recording));
    const auto play = [&](AR::SceneGen::SequenceSink& sink) { return recording.playInto(sink); };
    const Outcome on = replayTurn(play, device, [](const std::string& log) { return loopConfig(true, log); });
    printOutcome("turn, loop closing on", on);
    ASSERT_TRUE(on.evaluated);
    ASSERT_TRUE(on.logged) << "no mapper log";
    EXPECT_TRUE(on.map.mapperRan);
    EXPECT_EQ(on.valid, on.frames);
    EXPECT_GE(on.map.loopClosures, 1u);
    // The memory-checked build closes the loop; the comparison, a second run
    // of the same length, is the plain build's.
    if (VIO::EndToEnd::kSanitized && !VIO::EndToEnd::runEverything())
        return;
    const Outcome off = replayTurn(play, device, [](const std::string& log) { return loopConfig(false, log); });
    printOutcome("turn, loop closing off", off);
    ASSERT_TRUE(off.evaluated);
    ASSERT_TRUE(off.logged) << "no mapper log";
    EXPECT_EQ(off.valid, off.frames);
    EXPECT_EQ(off.map.loopClosures, 0u);
    EXPECT_LT(on.errors.ateRmse, off.errors.ateRmse);
    EXPECT_LT(on.errors.endPointError, off.errors.endPointError);
}

// The same turn with the mapper on its own threads, as the device runs it:
// the loop detector, the loop closer and the bundle adjustment run beside the
// frames. Which keyframes the detector gets to test follows the load, so the
// loops closed are printed; whatever the timing every frame is tracked, the
// mapper ran and its log is whole.
TEST(LoopScenarios, TurnBackToTheStartViewOnTheMappersThreadsKeepsEveryFrameTracked) {
    const AR::SceneGen::SequenceConfig c = turnSequence();
    VIO::EndToEnd::Device device;
    ASSERT_TRUE(device.load(c)) << device.xml;
    // Straight from the generator, which renders the next frame while this one is tracked.
    const auto play = [&](AR::SceneGen::SequenceSink& sink) { return AR::SceneGen::generateSequence(c, sink); };
    const Outcome on = replayTurn(play, device, threadedLoopConfig);
    printOutcome("turn on the mapper's threads", on);
    ASSERT_TRUE(on.evaluated);
    ASSERT_TRUE(on.logged) << "no mapper log";
    EXPECT_TRUE(on.map.mapperRan);
    EXPECT_GT(on.map.keyframes, 0u);
    EXPECT_EQ(on.valid, on.frames);
}

} // namespace
