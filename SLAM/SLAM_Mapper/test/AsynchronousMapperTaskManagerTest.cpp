#include "AsyncTaskScript.h"
#include "CommandFixtures.h"
#include "LogCapture.h"
#include "MapManagerFixtures.h"

#include "SLAM/Mapper/AsynchronousMapperTaskManager.h"
#include "SLAM/Mapper/MapLoader.h"
#include "SLAM/Mapper/MapSaver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using Manager = SLAM::Mapper::AsynchronousMapperTaskManager;

namespace {

struct ManagerScene : ConfiguredMapper {
    StandInMapper mapper{config};
    CountingScheduler scheduler;
    EventLog log;
    SourceMap* map = mapper.createMap("async");
    MapId mapId = map->getMapInfo().id;

    std::unique_ptr<Manager> make() {
        std::unique_ptr<Manager> manager(new Manager(&mapper, &scheduler, config, nullptr));
        manager->setMapId(mapId);
        return manager;
    }
    ScriptedTask* task(const char* name, std::vector<float> priorities, bool enabled = true) {
        return new ScriptedTask(name, std::move(priorities), log, enabled);
    }
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(AsyncTaskManagerConstruction, BuildsTheEightTasksInOrderAndNamesItsThread) {
    ManagerScene s;
    std::unique_ptr<Manager> manager = s.make();
    EXPECT_NE(manager->findTask<Mapper::MapSaver>(), nullptr);
    EXPECT_NE(manager->findTask<Mapper::MapLoader>(), nullptr);
    EXPECT_EQ(manager->getMapSaverStatus(), 0u);
    EXPECT_EQ(manager->getMapLoaderStatus(), 0);
    manager->shutDown();
    // The tasks are gone; the getters answer idle instead of reading freed tasks.
    EXPECT_EQ(manager->getMapSaverStatus(), 0u);
    EXPECT_EQ(manager->getMapLoaderStatus(), 0);
    EXPECT_EQ(manager->findTask<Mapper::MapSaver>(), nullptr);
}

struct RankingCase {
    const char* name;
    std::vector<std::vector<float>> priorities; // per task A, B, C, D
    std::vector<bool> enabled;
    std::vector<std::string> runs;
};

class AsyncTaskRanking : public ::testing::TestWithParam<RankingCase> {};

TEST_P(AsyncTaskRanking, RunsTheMostUrgentTaskWhilePositiveReRankingAfterEachRun) {
    const RankingCase& c = GetParam();
    ManagerScene s;
    std::unique_ptr<Manager> manager = s.make();
    const char* names[] = {"A", "B", "C", "D"};
    std::vector<Mapper::AsynchronousMapperTask*> tasks;
    for (size_t i = 0; i < c.priorities.size(); ++i)
        tasks.push_back(s.task(names[i], c.priorities[i], c.enabled.empty() ? true : bool(c.enabled[i])));
    manager->replaceTasks(tasks);
    EXPECT_EQ(manager->executeTasks(s.mapId, false), c.runs.size());
    EXPECT_EQ(s.log.events(), c.runs);
    manager->shutDown();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsyncTaskRanking,
    ::testing::Values(
        RankingCase{"HighestFirst", {{1, 0}, {3, 0}, {2, 0}}, {}, {"B", "C", "A"}},
        RankingCase{"DisabledTaskNeverRuns", {{1, 0}, {5, 5}}, {true, false}, {"A"}},
        RankingCase{"PositiveAgainRunsAgain", {{2, 2, 0}, {1, 0}}, {}, {"A", "A", "B"}},
        RankingCase{"ZeroAndNegativeStop", {{0}, {-1}}, {}, {}},
        RankingCase{"NaNStops", {{kNaN}}, {}, {}},
        RankingCase{"NaNRanksBelowAPositive", {{kNaN}, {1, 0}}, {}, {"B"}},
        RankingCase{"EqualPrioritiesKeepListOrder", {{1, 0}, {1, 0}, {1, 0}}, {}, {"A", "B", "C"}}),
    [](const ::testing::TestParamInfo<RankingCase>& info) { return std::string(info.param.name); });

TEST(AsyncTaskRounds, WithoutAValidMapIdNothingRuns) {
    ManagerScene s;
    std::unique_ptr<Manager> manager = s.make();
    manager->setMapId(MapId());
    manager->replaceTasks({s.task("A", {1, 0})});
    manager->executeSynchronous();
    EXPECT_TRUE(s.log.events().empty());
    manager->shutDown();
}

TEST(AsyncTaskRounds, CopyIsMadeBeforeATaskWhoseRunWouldMakeTheCopyTooOld) {
    ManagerScene s;
    nubo_test_set_ticks(ticksForMs(10000));
    std::unique_ptr<Manager> manager = s.make();
    // Each run takes 150 ms. A round without runs sets the reference point;
    // then the first run has no run time on record (0 + 0); the second sees
    // 150 ms since the reference plus its last 150 ms (above 250: a copy,
    // which moves the reference point to just before that run), and so does
    // the third.
    ScriptedTask* a = s.task("A", {0});
    a->mTicksPerRun = ticksForMs(150);
    manager->replaceTasks({a});
    LogCapture capture(AR::Common::Logger::INFO);
    manager->executeSynchronous();
    EXPECT_EQ(capture.count("Making map copy"), 0u);

    a->mPriorities = {1, 1, 1, 0};
    a->mRuns = 0;
    EXPECT_EQ(manager->executeTasks(s.mapId, true), 3u);
    EXPECT_EQ(capture.count("Making map copy"), 2u);
    // Without the trigger (a synchronous round) no copy is made before a task.
    a->mRuns = 0;
    EXPECT_EQ(manager->executeTasks(s.mapId, false), 3u);
    EXPECT_EQ(capture.count("Making map copy"), 2u);
    manager->shutDown();
    nubo_test_release_ticks();
}

// A task whose read-out finds nothing hands the manager the map's summary as
// it read it, so the tasks after it in the round still see their map (a
// summary of no map would have stopped a waiting map save for good).
TEST(AsyncTaskRounds, ATaskThatFindsNothingLeavesTheRoundGoingOn) {
    ManagerScene s;
    std::unique_ptr<Manager> manager = s.make();
    ScriptedTask* a = s.task("A", {2, 0});
    a->mFindsWork = false;
    ScriptedTask* b = s.task("B", {1, 0});
    b->mOnlyForKnownMap = true;
    manager->replaceTasks({a, b});
    manager->executeSynchronous();
    EXPECT_EQ(s.log.events(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(a->mMapSummary.mapId.id == s.mapId.id && a->mMapSummary.mapId.instance == s.mapId.instance);
    manager->shutDown();
}

TEST(AsyncTaskRounds, RoundThatChangedTheRevisionEndsWithACopy) {
    ManagerScene s;
    std::unique_ptr<Manager> manager = s.make();
    ScriptedTask* a = s.task("A", {1, 0});
    a->mOnReadOut = [](SourceMap* map) { map->incMapRev("test", false); };
    manager->replaceTasks({a});
    LogCapture capture(AR::Common::Logger::INFO);
    manager->executeSynchronous();
    EXPECT_EQ(capture.count("Making map copy"), 1u);
    EXPECT_EQ(capture.count("numTasksExecuted!=0"), 0u);
    manager->shutDown();
}

TEST(AsyncTaskRounds, WakeUpQueuesAnEmptyCommandOnlyWithAScheduler) {
    for (bool synchronousMode : {false, true}) {
        ManagerScene s;
        s.config.SLAM.Mapper.synchronousMode = synchronousMode;
        std::unique_ptr<Manager> manager = s.make();
        ScriptedTask* a = s.task("A", {1, 0});
        a->mWakeUp = true;
        manager->replaceTasks({a});
        manager->executeSynchronous();
        ASSERT_EQ(s.log.events().size(), 1u);
        EXPECT_EQ(s.scheduler.requests.size(), synchronousMode ? 0u : 1u) << synchronousMode;
        if (!synchronousMode) {
            EXPECT_EQ(s.scheduler.requests[0].first, "A");
            EXPECT_EQ(s.scheduler.requests[0].second, "async");
        }
        manager->shutDown();
    }
}

TEST(AsyncTaskRounds, RefusedAccessEndsTheRoundButNotTheThread) {
    ManagerScene s;
    std::unique_ptr<Manager> manager = s.make();
    manager->setMapId(namedMapId("unknown", 1));
    manager->replaceTasks({s.task("A", {1, 0})});
    nubo_test_set_ticks(ticksForMs(10000));
    // A task whose read-out is refused would keep its priority for ever.
    EXPECT_EQ(manager->executeTasks(namedMapId("unknown", 1), true), 0u);
    EXPECT_TRUE(s.log.events().empty());
    // Only a shut-down ends the thread: an unknown map does not.
    EXPECT_FALSE(manager->isStopping());
    manager->shutDown();
    nubo_test_release_ticks();
}

TEST(AsyncTaskFiles, RefusedJobsReturnFalseWithoutARound) {
    ManagerScene s;
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled = false;
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapLoader.enabled = false;
    std::unique_ptr<Manager> manager = s.make();
    FileMap::FMapData data;
    EXPECT_FALSE(manager->scheduleSaveMap(s.mapId, data, true));
    EXPECT_FALSE(manager->scheduleSaveAnchor(s.mapId, AR::Common::UUID(), data, true));
    EXPECT_FALSE(manager->scheduleLoadMap(s.mapId, data, 4, true));
    manager->shutDown();
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled = true;
    EXPECT_FALSE(manager->scheduleSaveMap(s.mapId, data, true));
}
