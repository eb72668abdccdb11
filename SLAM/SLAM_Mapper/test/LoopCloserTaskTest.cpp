// The loop closer as a task, driven step by step with a scripted detector:
// priorities, the order in which keyframes are tested, the detector's input,
// the KPI counters and the hand-over of a found loop.
#include "BAScene.h"
#include "LoopScene.h"

#include "SLAM/Mapper/LoopCloser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace SLAM {
namespace Mapper {
namespace {

using Testing::LoopScene;

struct ScriptedDetector : Relocator::ILoopDetector {
    std::vector<uint16_t> tested;
    LoopDetectorTestKeyframeInput lastInput;
    Report answer;
    bool dump = true;
    ScriptedDetector() { answer.resetForTest(); }
    void testKeyframe(const std::string&, const LoopDetectorTestKeyframeInput& input, Report& report) override {
        tested.push_back(input.primaryKeyframeId);
        lastInput = input;
        report = answer;
    }
    void setDbgNumpyDump(bool enabled) override { dump = enabled; }
    bool getDbgNumpyDump() const override { return dump; }
};

struct Task : ::testing::Test {
    LoopScene scene{36, 0.002f, 500};
    LoopCloser closer{scene.config};
    AR::Common::SmartPtr<ScriptedDetector> detector{new ScriptedDetector()};

    Task() { closer.setLoopDetector(Relocator::ILoopDetector::Ptr(detector.get())); }
    AsynchronousMapperTask::MapSummary summary() {
        AsynchronousMapperTask::MapSummary s;
        s.update(scene.map.get());
        return s;
    }
    // A second-camera keyframe (uid 100) at the newest keyframe's pose, in its stereo group.
    auto addSecondaryToNewest() {
        Testing::KeyframeRecipe s;
        s.uid = 100;
        s.flags = 0;
        s.cameraIndex = 1;
        s.camera = Testing::keyframeCamera(scene.rig, 1);
        s.cameraToWorld = scene.keyframes.back()->getInversePose();
        auto secondary = Testing::addKeyframe(*scene.map, s);
        KeyframeIdStereoVector group;
        group.push_back(secondary->getId());
        EXPECT_TRUE(scene.map->addStereoKeyframeGroup(scene.keyframes.back()->getId(), group));
        return secondary;
    }
    // One run as the task manager does it, without the exclusive-access provider.
    uint16_t run() {
        closer.resetCountingKPI();
        closer.mWorkMapId = MapId();
        closer.executeReadOut(scene.map.get());
        if (!closer.mWorkMapId.isValid()) return 0xFFFF;
        const uint16_t id = closer.testKeyframeInput.primaryKeyframeId;
        closer.executeProcessing();
        closer.executeWriteBack(scene.map.get());
        return id;
    }
};

TEST_F(Task, PriorityGrowsWhileWaitingAndFallsBackAfterARun) {
    EXPECT_FLOAT_EQ(closer.estimatePriority(summary()), 0.55f);
    EXPECT_FLOAT_EQ(closer.estimatePriority(summary()), 0.60f);
    EXPECT_FLOAT_EQ(closer.estimatePriority(summary()), 0.65f);
    run();
    EXPECT_FLOAT_EQ(closer.estimatePriority(summary()), 0.55f);
}

TEST_F(Task, NothingToDoMeansPriorityZero) {
    struct Case {
        const char* name;
        int keyframes; // summary count
        bool detector, waiting;
    } cases[] = {{"two keyframes", 2, true, false}, {"no detector", 36, false, false}, {"loop waits", 36, true, true}};
    for (const Case& c : cases) {
        LoopCloser task(scene.config);
        if (c.detector) task.setLoopDetector(Relocator::ILoopDetector::Ptr(detector.get()));
        task.mapperWakeUpNeeded = c.waiting;
        auto s = summary();
        s.numKeyframes = c.keyframes;
        EXPECT_EQ(task.estimatePriority(s), 0.f) << c.name;
    }
}

TEST_F(Task, LiveKeyframesNewestFirstThenThePassedOverOnesNewestFirst) {
    // Keyframes 32..35 not finalised yet: 31 is the newest candidate.
    for (int i = 32; i < 36; ++i) scene.keyframes[size_t(i)]->finalized = false;
    EXPECT_EQ(run(), 31);
    EXPECT_EQ(closer.getMapData(scene.map->getMapInfo().id).pendingKeyframes.size(), 31u);
    EXPECT_EQ(run(), 30);
    EXPECT_EQ(run(), 29);
    for (int i = 32; i < 36; ++i) scene.keyframes[size_t(i)]->finalized = true;
    EXPECT_EQ(run(), 35); // a new live keyframe comes before the queue
    EXPECT_EQ(run(), 34);
}

TEST_F(Task, LoadedKeyframesFirstOldestFirst) {
    for (int i : {7, 3, 12}) scene.keyframes[size_t(i)]->flags |= KEYFRAME_LOADED;
    EXPECT_EQ(run(), 3);
    EXPECT_EQ(run(), 7);
    EXPECT_EQ(run(), 12);
    EXPECT_EQ(run(), 35);
}

// Loaded keyframes carry the flag and the time stamp of all ones. Once their
// component is merged into the live one the flag is gone: the ones not tested
// yet are tested as live keyframes, and no read-out comes up empty.
TEST_F(Task, LoadedKeyframesMergedBeforeTheirTestAreTestedAsLiveOnes) {
    for (int i : {3, 7, 12}) {
        scene.keyframes[size_t(i)]->flags |= KEYFRAME_LOADED;
        scene.keyframes[size_t(i)]->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~0ull);
    }
    ASSERT_GT(closer.estimatePriority(summary()), 0.f);
    EXPECT_EQ(run(), 3);
    for (int i : {3, 7, 12}) scene.keyframes[size_t(i)]->flags &= ~uint32_t(KEYFRAME_LOADED);
    scene.map->incMapRev("merge", false);
    size_t runs = 0, empty = 0;
    while (closer.estimatePriority(summary()) > 0.f && runs < 100) {
        ++runs;
        if (run() == 0xFFFF) ++empty;
    }
    EXPECT_EQ(empty, 0u) << "read-outs without a candidate";
    // 3 was tested as a loaded keyframe; as a live one it is tested again.
    EXPECT_EQ(runs, 36u);
    std::vector<uint16_t> tested = detector->tested;
    std::sort(tested.begin(), tested.end());
    tested.erase(std::unique(tested.begin(), tested.end()), tested.end());
    EXPECT_EQ(tested.size(), 36u) << "every keyframe";
    EXPECT_EQ(closer.estimatePriority(summary()), 0.f);
}

TEST_F(Task, AGroupWaitsForItsSecondaryAndARemovedOneDoesNotBlock) {
    // Keyframe 35 gets a secondary that is not finalised yet.
    auto secondary = addSecondaryToNewest();
    EXPECT_FALSE(checkifKfGroupisFinalized(scene.map.get(), scene.keyframes.back()->getId()));
    EXPECT_EQ(run(), 34);
    scene.map->getKeyframeSet().removeKeyframe(secondary->getId());
    EXPECT_TRUE(checkifKfGroupisFinalized(scene.map.get(), scene.keyframes.back()->getId()));
}

// The newest keyframe waits for its secondary and every other one was tested:
// the task has nothing to run for until the map changes, and does not claim
// the task thread meanwhile (a map load waiting for its own task would never run).
TEST_F(Task, AGroupWaitingForItsSecondaryLeavesTheTaskIdleUntilTheMapChanges) {
    auto secondary = addSecondaryToNewest();
    secondary->finalized = false;
    ASSERT_FALSE(checkifKfGroupisFinalized(scene.map.get(), scene.keyframes.back()->getId()));
    size_t tested = 0;
    while (closer.estimatePriority(summary()) > 0.f && tested < 100 && run() != 0xFFFF) ++tested;
    EXPECT_EQ(tested, 35u) << "every keyframe but the waiting one";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(closer.estimatePriority(summary()), 0.f) << "asked again " << i;
    secondary->finalized = true;
    scene.map->incMapRev("test", false);
    EXPECT_FLOAT_EQ(closer.estimatePriority(summary()), 0.55f);
    EXPECT_EQ(run(), 35);
}

TEST_F(Task, InputAndCountersOfATestThatFindsNothing) {
    EXPECT_EQ(run(), 35);
    ASSERT_EQ(detector->tested.size(), 1u);
    const auto& in = detector->lastInput;
    EXPECT_FALSE(detector->dump);
    ASSERT_EQ(in.keyframeIds.size(), 1u);
    EXPECT_EQ(in.cameraToReference.size(), 1u);
    // The keyframe and its covisible neighbours are excluded; the far side of the ring is allowed.
    EXPECT_TRUE(in.ignoredKeyframes.count(35));
    EXPECT_TRUE(in.ignoredKeyframes.count(34));
    EXPECT_FALSE(in.ignoredKeyframes.count(17));
    EXPECT_GT(in.allowedCount, 0u);
    EXPECT_EQ(closer.mAsyncEvent.loopDetector_result, 0);
    EXPECT_EQ(closer.mAsyncEvent.loopDetector_candidateKfId, 35);
    EXPECT_EQ(closer.mAsyncEvent.loopDetector_numOfComponents, int(scene.map->getConnCompCount()));
    EXPECT_FALSE(closer.needsMapperWakeUp());
}

TEST_F(Task, AFoundLoopWaitsForTheClosingAndDropsOlderLiveKeyframes) {
    for (int i = 32; i < 36; ++i) scene.keyframes[size_t(i)]->finalized = false;
    run(); // 31 tested, 0..30 queued
    for (int i = 32; i < 36; ++i) scene.keyframes[size_t(i)]->finalized = true;
    detector->answer = scene.scriptedReport();
    EXPECT_EQ(run(), 35);
    EXPECT_EQ(closer.mAsyncEvent.loopDetector_result, 1);
    EXPECT_EQ(closer.mAsyncEvent.loopDetector_inliers, int(scene.duplicates.size()));
    EXPECT_TRUE(closer.needsMapperWakeUp());
    // Every older live keyframe waiting in the queue is dropped.
    EXPECT_EQ(closer.getMapData(scene.map->getMapInfo().id).pendingKeyframes.size(), 0u);
    EXPECT_EQ(closer.estimatePriority(summary()), 0.f);
    EXPECT_EQ(run(), 0xFFFF); // a forced read-out changes nothing
    EXPECT_EQ(detector->tested.size(), 2u);
    closer.closeLoop(scene.map.get());
    EXPECT_FALSE(closer.needsMapperWakeUp());
    EXPECT_TRUE(closer.report.inliers.empty());
}

TEST_F(Task, WithEveryEntryCovisibleTheDetectorIsNotCalled) {
    Testing::StereoScene small(4, 300, false); // four neighbouring keyframes that all share points
    for (auto& k : small.primaries) k->finalized = true;
    LoopCloser task(small.config);
    AR::Common::SmartPtr<ScriptedDetector> d(new ScriptedDetector());
    task.setLoopDetector(Relocator::ILoopDetector::Ptr(d.get()));
    task.resetCountingKPI();
    task.executeReadOut(small.map.get());
    ASSERT_TRUE(task.mWorkMapId.isValid());
    task.executeProcessing();
    task.executeWriteBack(small.map.get());
    EXPECT_TRUE(d->tested.empty());
    EXPECT_EQ(task.mAsyncEvent.loopDetector_inliers, -1);
    EXPECT_EQ(task.mAsyncEvent.loopDetector_numCandidates, -1);
    EXPECT_EQ(task.getMapData(small.map->getMapInfo().id).lastTestedKeyframe, 6);
}

TEST_F(Task, AClearedMapIsTestedAfreshThoughItsKeyframeIdsStartAgain) {
    while (run() != 0xFFFF) {
    }
    ASSERT_EQ(detector->tested.size(), 36u);
    const uint16_t generation = scene.map->getMapInfo().id.instance;
    scene.map->clear();
    ASSERT_NE(scene.map->getMapInfo().id.instance, generation);
    // The new generation's keyframes take the low ids again.
    for (int i = 0; i < 4; ++i) {
        Testing::KeyframeRecipe s;
        s.uid = uint16_t(i);
        s.camera = Testing::keyframeCamera(scene.rig, 0);
        s.cameraToWorld = LoopScene::cameraToWorldAt(0.1f * float(i));
        Testing::addKeyframe(*scene.map, s)->finalized = true;
    }
    EXPECT_GT(closer.estimatePriority(summary()), 0.f);
    EXPECT_EQ(run(), 3);
    EXPECT_EQ(closer.getMapData(scene.map->getMapInfo().id).lastTestedKeyframe, 3);
    EXPECT_EQ(run(), 2);
}

TEST_F(Task, WithoutDetectorNoInputIsBuilt) {
    LoopCloser task(scene.config);
    task.executeReadOut(scene.map.get());
    EXPECT_FALSE(task.mWorkMapId.isValid());
    EXPECT_TRUE(task.testKeyframeInput.keyframeIds.empty());
}

} // namespace
} // namespace Mapper
} // namespace SLAM
