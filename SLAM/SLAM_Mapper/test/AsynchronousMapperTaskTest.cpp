#include "SLAM/Mapper/AsynchronousMapperTask.h"

#include "SLAM/KPI.h"

#include "CommandFixtures.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using SLAM::Mapper::AsynchronousMapperTask;

// A task whose steps are scripted and recorded.
struct ScriptedTask : AsynchronousMapperTask {
    AR_TYPE_IDENTITY(ScriptedTask, AsynchronousMapperTask);
    const char* getTaskName() const override { return "ScriptedTask"; }
    bool isEnabled() const override { return true; }
    float estimatePriority(const MapSummary& summary) override {
        mMapSummary = summary;
        // The post-increment makes each answer one higher than the last: from a waitCount of 0 the
        // first call returns 1, the second returns 2 and leaves the counter at 2. The counter
        // belongs to the base class, so a run that clears it starts the row again.
        return 1.f + float(mStats.waitCount++);
    }
    void executeReadOut(SourceMap* map) override {
        calls.push_back("read");
        // The map id is what tells the run that there is work; with work false it stays unset and
        // neither processing nor write-back follows.
        if (work)
            mWorkMapId = map->getMapInfo().id;
        // Only this field is written, so the tests can expect -1 in the other counters of the
        // event.
        mAsyncEvent.outlierDetector_numPointsProcessed = 7;
    }
    void executeProcessing() override { calls.push_back("process"); }
    void executeWriteBack(SourceMap* map) override {
        calls.push_back("write");
        // Raises the revision by one, which makes an applied write-back visible as a difference
        // between mapRevBefore and mapRevAfter.
        map->incMapRev("ScriptedTask", false);
    }
    bool work = true;
    std::vector<std::string> calls;
};

// Member order matters: the mapper is built from the base's config and the synthetic map from the
// mapper, so neither can move up.
struct TaskTest : ::testing::Test, ConfiguredMapper {
    StandInMapper mapper{config};
    SyntheticMap synthetic{mapper};
    KPI kpi;
    ScriptedTask task;
    MapId id() const { return synthetic.map->getMapInfo().id; }
    // The buffers have to be filled before outAsyncEvents is read. The result is a copy, which a
    // later fill does not change.
    std::vector<AsyncEvent> events() {
        kpi.fillSLAMKPIBuffers();
        return std::vector<AsyncEvent>(kpi.outAsyncEvents.begin(), kpi.outAsyncEvents.end());
    }
};

TEST_F(TaskTest, ACompletedRunReadsProcessesWritesAndReports) {
    AsynchronousMapperTask::MapSummary before;
    before.update(synthetic.map);
    // Two estimates bring waitCount to 2, so its return to 0 can be seen. They also store the
    // present revision in mMapSummary, so the summary check after the run holds only if the
    // write-back renewed it.
    task.estimatePriority(before);
    task.estimatePriority(before);
    ASSERT_EQ(task.mStats.waitCount, 2);
    const uint32_t revision = synthetic.map->getMapRevision();
    // The START line is logged at VERBOSE, so this capture has to go down to that level.
    LogCapture log(AR::Common::Logger::VERBOSE);
    task.execute(id(), &mapper, &kpi);
    EXPECT_EQ(task.calls, (std::vector<std::string>{"read", "process", "write"}));
    EXPECT_EQ(task.executeStep, AsynchronousMapperTask::IDLE);
    EXPECT_EQ(task.mStats.waitCount, 0) << "a run clears the wait count";
    EXPECT_EQ(task.mStats.mapRevBefore, int32_t(revision));
    EXPECT_EQ(task.mStats.mapRevAfter, int32_t(revision + 1));
    EXPECT_EQ(task.mMapSummary.mapRevision, task.mStats.mapRevAfter) << "the write-back refreshed the summary";
    // Exactly one match for each line: a step entered twice would give 2, a step left out 0.
    for (const char* line : {"AR VERBOSE: ScriptedTask START", "ScriptedTask::executeReadOut() START",
                             "ScriptedTask::executeReadOut() END", "ScriptedTask::executeWriteBack() START",
                             "ScriptedTask::executeWriteBack() END", "] DONE time overall: "})
        EXPECT_EQ(log.count(line), 1u) << line;
    EXPECT_EQ(log.count("| map rev " + std::to_string(revision) + " -> " + std::to_string(revision + 1)), 1u);

    const std::vector<AsyncEvent> e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_STREQ(e[0].name, "ScriptedTask");
    EXPECT_EQ(e[0].outlierDetector_numPointsProcessed, 7);
    EXPECT_EQ(e[0].outlierDetector_numOutlierPoints, -1);
    EXPECT_EQ(e[0].mappointObservFinder_numObservationAdded, -1);
    EXPECT_EQ(e[0].loopCloserBA_numVariables, -1);
    EXPECT_TRUE(e[0].loopCloserBA_convergenceReason.empty());
    // The statistics hold seconds and the event milliseconds: 0.002 s becomes 2.
    EXPECT_FLOAT_EQ(e[0].tOverall, task.mStats.tOverall * 1000.f);
    // The steps' whole microseconds never exceed the run's; the float seconds
    // scaled to milliseconds may, by a few units in the last place.
    EXPECT_GE(e[0].tOverall, (e[0].tRead + e[0].tProcess + e[0].tWrite) * (1.f - 1e-6f));

    // The next run starts from -1 again.
    task.work = false;
    task.execute(id(), &mapper, &kpi);
    EXPECT_EQ(task.mAsyncEvent.outlierDetector_numOutlierPoints, -1);
}

TEST_F(TaskTest, NothingFoundEndsTheRunAfterTheReadOut) {
    task.work = false;
    LogCapture log(AR::Common::Logger::INFO);
    task.execute(id(), &mapper, &kpi);
    EXPECT_EQ(task.calls, (std::vector<std::string>{"read"}));
    // The marker stays at the step where the run ended; only a completed run goes back to IDLE.
    EXPECT_EQ(task.executeStep, AsynchronousMapperTask::READ_OUT);
    EXPECT_EQ(log.count("] Nothing to process after read-out time overall: "), 1u);
    EXPECT_EQ(task.mStats.tProcess, 0.f);
    EXPECT_EQ(task.mStats.tWrite, 0.f);
    EXPECT_TRUE(events().empty()) << "no KPI event";
}

TEST_F(TaskTest, AnUnknownMapRunsNoStep) {
    LogCapture log(AR::Common::Logger::INFO);
    // The mapper turns the request down before the task is called. The task's work flag is still
    // true, so the empty call list comes from the missing access, and the run ends with the same
    // message as one that found nothing.
    task.execute(namedMapId("absent", 1), &mapper, &kpi);
    EXPECT_TRUE(task.calls.empty());
    EXPECT_EQ(log.count("Mapper::requestExclusiveSourceMapAccess(): Map with id 'absent' does not exist"), 1u);
    EXPECT_EQ(log.count("Nothing to process after read-out"), 1u);
    EXPECT_TRUE(events().empty());
    task.execute(id(), nullptr, &kpi);
    EXPECT_TRUE(task.calls.empty()) << "no provider, no access";
}

// The write-back refused: the results stay unapplied, the run is done all the same.
TEST_F(TaskTest, ARefusedWriteBackStillEndsAsDone) {
    // A made-up revision marks the old summary: if the refused run kept one it had read from the
    // map, 12345 would be gone.
    AsynchronousMapperTask::MapSummary old;
    old.mapRevision = 12345;
    task.mMapSummary = old;
    const uint32_t revision = synthetic.map->getMapRevision();
    // Accesses are counted from 1: the first, for the read-out, is granted and the second, for the
    // write-back, is refused. Processing lies between them and needs no access, so it still runs.
    mapper.refuseAccessFrom = 2;
    LogCapture log(AR::Common::Logger::INFO);
    task.execute(id(), &mapper, &kpi);
    EXPECT_EQ(task.calls, (std::vector<std::string>{"read", "process"}));
    EXPECT_EQ(log.count("] DONE time overall: "), 1u);
    EXPECT_EQ(task.mStats.mapRevAfter, int32_t(revision));
    EXPECT_EQ(task.mStats.mapRevAfter, task.mStats.mapRevBefore);
    EXPECT_EQ(task.mMapSummary.mapRevision, 12345) << "the summary the task had before";
    EXPECT_EQ(synthetic.map->getMapRevision(), revision);
    EXPECT_EQ(events().size(), 1u);

    // Without a KPI record the run completes and hands nothing over.
    mapper.refuseAccessFrom = -1;
    // Without this the two calls of the refused run would stay in the list and the size would be 5
    // instead of 3.
    task.calls.clear();
    task.execute(id(), &mapper, nullptr);
    EXPECT_EQ(task.calls.size(), 3u);
    // The refused run's event was already fetched by the events() call above, so an empty list
    // means that this run added none.
    EXPECT_TRUE(events().empty());
}

TEST_F(TaskTest, TheEarlyExitFlagStopsEveryAccess) {
    task.mShallExitASAP = true;
    LogCapture log(AR::Common::Logger::INFO);
    task.execute(id(), &mapper, &kpi);
    EXPECT_TRUE(task.calls.empty());
    // The message comes from the task's own callback, so the mapper did grant the access; the task
    // leaves it before the read-out.
    EXPECT_EQ(log.count("AR INFO: ScriptedTask::onExclusiveSourceMapAccess(): Leaving early due to shallExitASAP()"),
              1u);
    EXPECT_EQ(log.count("Nothing to process after read-out"), 1u);
}

TEST_F(TaskTest, AnAccessOutsideAReadOutOrWriteBackRunsNothing) {
    LogCapture log(AR::Common::Logger::ERROR);
    // None of the three values stands for a read-out or a write-back. The value is part of the
    // message, so each text is counted once although the capture spans the whole loop.
    for (uint8_t step : {uint8_t(1), uint8_t(3), uint8_t(9)}) {
        task.executeStep = step;
        task.onExclusiveSourceMapAccess(synthetic.map, nullptr);
        EXPECT_EQ(log.count("AR ERROR: ScriptedTask::onExclusiveSourceMapAccess(): invalid executeStep='" +
                            std::to_string(step) + "'"),
                  1u);
    }
    EXPECT_TRUE(task.calls.empty());
}

TEST_F(TaskTest, TypeIdentity) {
    EXPECT_STREQ(AsynchronousMapperTask::getClassTypeName(), "AsynchronousMapperTask");
    EXPECT_TRUE(task.isOfType(AsynchronousMapperTask::getClassType()));
    EXPECT_TRUE(task.isOfType(AR::Common::BaseType::getClassType()));
    EXPECT_TRUE(task.isOfType(ScriptedTask::getClassType()));
    // A sibling branch of the type tree: a shared root must not be enough for a match.
    EXPECT_FALSE(task.isOfType(SLAM::Mapper::MapCommand::getClassType()));
    // ScriptedTask does not override this, so the base's answer is tested.
    EXPECT_FALSE(task.needsMapperWakeUp());
}

// Counters, revisions and the newest keyframe ids by kind (loaded: time stamp of
// all ones for lastKeyframeId, KEYFRAME_LOADED for the finalized ones).
TEST_F(TaskTest, MapSummaryOfTheSyntheticMap) {
    // A reference, so the changes below reach the map's own keyframes, which update() then reads.
    auto& k = synthetic.keyframes;
    // Index 3 is turned into a loaded one below. That leaves 0 and 2 as finalized live keyframes,
    // of which 2 is the newer.
    for (size_t i : {size_t(0), size_t(2), size_t(3)})
        k[i]->finalized = true;
    k[3]->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~0ull); // loaded, as the map loader makes it
    k[3]->flags |= KEYFRAME_LOADED;
    AsynchronousMapperTask::MapSummary summary;
    EXPECT_FALSE(summary.mapId.isValid());
    EXPECT_FALSE(summary.lastKeyframeId.isUniqueIdValid());
    summary.update(synthetic.map);
    EXPECT_EQ(summary.mapId.id.str(), "synthetic");
    EXPECT_EQ(summary.numKeyframes, 5);
    EXPECT_EQ(summary.numKeyframesAdded, 5);
    EXPECT_EQ(summary.numMapPoints, 10);
    EXPECT_EQ(summary.mapRevision, int32_t(synthetic.map->getMapRevision()));
    EXPECT_EQ(summary.lastKeyframeId, k[4]->getId());
    EXPECT_EQ(summary.lastFinalizedKeyframeId, k[2]->getId()) << "4 is not finalized, 1 is a secondary";
    EXPECT_EQ(summary.lastFinalizedLoadedKeyframeId, k[3]->getId());

    // The same summary is used again on purpose: update() has to clear ids set by the first call
    // when no keyframe qualifies any more. Index 4 is now loaded too but still not finalized, so 3
    // remains the newest finalized loaded one.
    for (auto& keyframe : k) {
        keyframe->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~0ull);
        keyframe->flags |= KEYFRAME_LOADED;
    }
    summary.update(synthetic.map);
    EXPECT_FALSE(summary.lastKeyframeId.isUniqueIdValid()) << "only loaded keyframes";
    EXPECT_FALSE(summary.lastFinalizedKeyframeId.isUniqueIdValid());
    EXPECT_EQ(summary.lastFinalizedLoadedKeyframeId, k[3]->getId());
}

// A merge into the live component clears KEYFRAME_LOADED and leaves the time
// stamp: the keyframe is still no tracked one, but the loop closer, which keeps
// its books by the flag, must no longer be told it is an untested loaded one.
TEST_F(TaskTest, MapSummaryCountsAMergedLoadedKeyframeAsLiveForTheLoopCloser) {
    auto& k = synthetic.keyframes;
    // All five get the time stamp, but only index 0 gets the flag afterwards. The stamp alone thus
    // rules out a lastKeyframeId, while the flag splits the finalized ones into 0 on the loaded
    // side and 1 to 4 on the live side.
    for (auto& keyframe : k) {
        keyframe->finalized = true;
        keyframe->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~0ull);
    }
    k[0]->flags |= KEYFRAME_LOADED; // still in its loaded component
    AsynchronousMapperTask::MapSummary summary;
    summary.update(synthetic.map);
    EXPECT_FALSE(summary.lastKeyframeId.isUniqueIdValid()) << "none came from tracking";
    EXPECT_EQ(summary.lastFinalizedKeyframeId, k[4]->getId()) << "merged primaries";
    EXPECT_EQ(summary.lastFinalizedLoadedKeyframeId, k[0]->getId());
}

} // namespace
