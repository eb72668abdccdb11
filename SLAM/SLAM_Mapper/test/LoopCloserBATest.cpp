// The loop-closure bundle adjustment task on a perturbed stereo scene.
#include "BAScene.h"

#include "SLAM/Mapper/LoopCloserBA.h"

#include <gtest/gtest.h>

namespace SLAM {
namespace Mapper {
namespace {

using Testing::StereoScene;

// Drives the asynchronous bundle adjustment task by hand, without its task manager. A test leaves
// a record in the closer's pending input, estimatePriority moves it into the task, and runSteps
// then does read-out, processing and write-back on the scene's map. The priority has to be asked
// before the steps run, because that call is what takes the record. Results are judged from the
// keyframe poses, the task's event counters and the sizes passed to the slice listener.
struct Listener : SourceMapSliceListener {
    size_t keyframes = 0, points = 0;
    void listen(const SourceMapSlice&) override {}
    void listen(const KeyframeIdVector& k, const MapPointIdVector& p) override {
        keyframes = k.size();
        points = p.size();
    }
};

struct BATask : ::testing::Test {
    StereoScene scene{24, 500};
    LoopCloser closer{scene.config};
    std::unique_ptr<LoopCloserBA> task;
    Listener listener;

    BATask() {
        // Set before the task is built, so that its constructor already gets a configuration with
        // the loop closer enabled.
        scene.config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled = true;
        task.reset(new LoopCloserBA(scene.config));
        task->loopCloser = &closer;
        task->mSliceListener = &listener;
    }
    // Both numbers are unique ids, but the other one is halved to index the primaries, whose ids
    // are the even numbers: 40 gives primaries[20]. The lock is the one that guards the closer's
    // pending input.
    void leaveRecord(int reference, int other, bool loopClosure) {
        std::lock_guard<std::mutex> lock(closer.asyncBAMutex);
        closer.pendingAsyncBAInput.valid = true;
        closer.pendingAsyncBAInput.referenceKeyframe = KeyframeId(KeyframeId::UniqueId(uint16_t(reference)));
        closer.pendingAsyncBAInput.otherKeyframe = scene.primaries[size_t(other / 2)]->getId();
        closer.pendingAsyncBAInput.isLoopClosure = loopClosure;
    }
    // Clearing the work map id first makes a valid id afterwards proof that the read-out found
    // work. A failed ASSERT leaves only this helper: processing and write-back are skipped, yet
    // the calling test goes on.
    void runSteps() {
        task->resetCountingKPI();
        task->mWorkMapId = MapId();
        task->executeReadOut(scene.map.get());
        ASSERT_TRUE(task->mWorkMapId.isValid());
        task->executeProcessing();
        task->executeWriteBack(scene.map.get());
    }
};

TEST_F(BATask, ARecordIsTakenOnceAndRunOnce) {
    AsynchronousMapperTask::MapSummary s;
    EXPECT_EQ(task->estimatePriority(s), 0.f);
    leaveRecord(46, 40, false);
    EXPECT_EQ(task->estimatePriority(s), 1.f);
    EXPECT_EQ(task->estimatePriority(s), 1.f) << "an outranked record waits";
    AsyncBAInput left;
    EXPECT_FALSE(closer.getAsyncBAInput(left)) << "the closer's record was taken";
    runSteps();
    EXPECT_EQ(task->estimatePriority(s), 0.f);
    // Never given a loop closer, so it has nowhere to take a record from and must report zero.
    LoopCloserBA unlinked(scene.config);
    EXPECT_EQ(unlinked.estimatePriority(s), 0.f);
}

TEST_F(BATask, MapConnectionOptimisesTheNeighbourhoodOnly) {
    AR::Math::Vector<float, 6> twist;
    twist[0] = 0.03f, twist[4] = 0.01f;
    scene.perturbPrimary(21, twist);
    // Nothing of the neighbourhood is held but what lies outside it: judge the
    // relative pose of two neighbours, which the gauge does not change.
    auto relative = [&](size_t a, size_t b) { return scene.primaries[a]->getPose() * scene.primaries[b]->getInversePose(); };
    const Pose trueRelative = scene.truePoses[21] * scene.truePoses[22].inverse();
    const float before = Testing::poseDifference(relative(21, 22), trueRelative);
    std::vector<Pose> poses;
    for (const auto& k : scene.primaries) poses.push_back(k->getPose());
    // Id 42 is primaries[21], the perturbed keyframe, and 46 is primaries[23], the last of the 24.
    // The pair 21 and 22 judged below therefore lies at the loop itself.
    leaveRecord(46, 42, false);
    AsynchronousMapperTask::MapSummary s;
    ASSERT_EQ(task->estimatePriority(s), 1.f);
    runSteps();
    EXPECT_GT(task->mAsyncEvent.loopCloserBA_numVariables, 0);
    EXPECT_GT(task->mAsyncEvent.loopCloserBA_numConstraints, 0);
    EXPECT_GT(task->mAsyncEvent.loopCloserBA_numIterations, 0);
    EXPECT_FALSE(task->mAsyncEvent.loopCloserBA_convergenceReason.empty());
    EXPECT_LT(Testing::poseDifference(relative(21, 22), trueRelative), 0.5f * before);
    // Keyframe 0 (unique id 0) is far from the loop: outside the active set, not written back.
    EXPECT_FALSE(task->activeKeyframes.count(0));
    EXPECT_TRUE(Testing::bitIdentical(scene.primaries[0]->getPose(), poses[0]));
    // Secondaries follow their primary through the rig.
    EXPECT_LT(Testing::poseDifference(scene.secondaries[21]->getPose(),
                                      scene.rightOfLeft * scene.primaries[21]->getPose()),
              1e-5f);
    EXPECT_GT(listener.keyframes, 0u);
    EXPECT_GT(listener.points, 0u);
}

TEST_F(BATask, LoopClosureWithFullBAMakesEveryKeyframeActiveAndHoldsIdZero) {
    AR::Math::Vector<float, 6> twist;
    twist[1] = 0.02f;
    scene.perturbPrimary(0, twist);
    // Taken after the perturbation: bit equality at the end shows that the keyframe was held where
    // it stood, not pulled back towards its true pose.
    const Pose zero = scene.primaries[0]->getPose();
    leaveRecord(46, 40, true);
    AsynchronousMapperTask::MapSummary s;
    ASSERT_EQ(task->estimatePriority(s), 1.f);
    runSteps();
    EXPECT_EQ(task->activeKeyframes.size(), scene.map->getNumKeyframes());
    EXPECT_TRUE(Testing::bitIdentical(scene.primaries[0]->getPose(), zero));
}

} // namespace
} // namespace Mapper
} // namespace SLAM
