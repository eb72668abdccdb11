#include "SLAM/Mapper/MapCommandManager.h"

#include "SLAM/Mapper/MapCommands/MapCommandEmpty.h"

#include "CommandFixtures.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using Mapper::MapCommand;

// Holds the configuration and a mapper built from it. A test that needs other settings changes
// config first and then replaces the mapper.
struct QueueTest : ::testing::Test, ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper;
    QueueTest() { mapper.reset(new StandInMapper(config)); }

    // Looks the id up at the time of the call. Clearing a map moves it to a new generation, so an
    // id stored earlier can differ from the one returned here.
    MapId idOf(const SourceMap* map) const { return map->getMapInfo().id; }
    void schedule(std::unique_ptr<MapCommand> command, const char* caller = "test") {
        mapper->commands.scheduleMapCommand(caller, std::move(command));
    }
};


// Properties x the map the command names: whether it runs, its result, the
// revision, the two sets, the failure text and its level.
TEST_F(QueueTest, PropertiesAgainstTheMapTheCommandNames) {
    // The four ways a command's id can relate to the existing map. EMPTY_ID has no branch below
    // and simply leaves the id as constructed.
    enum Target { SAME, OTHER_GENERATION, MISSING, EMPTY_ID };
    const unsigned properties[] = {0, 1, 2, 5, 9, 17};
    for (unsigned p : properties) {
        for (Target target : {SAME, OTHER_GENERATION, MISSING, EMPTY_ID}) {
            // A fresh mapper for each of the 6 x 4 = 24 combinations keeps revisions, id sets and
            // voter counts of one case out of the next.
            mapper.reset(new StandInMapper(config));
            SourceMap* map = mapper->createMap("m");
            MapId commandId;
            if (target == SAME) {
                commandId = idOf(map);
            } else if (target == OTHER_GENERATION) {
                commandId = idOf(map);
                // The id was copied before the clear, so the command names generation 1 while the
                // map is already at generation 2.
                mapper->manager->clearSourceMap(idOf(map)); // the map moves to generation 2
            } else if (target == MISSING) {
                commandId = SLAM::Testing::namedMapId("absent", 1);
            }
            // Moves the revision once before the baseline is taken, so the later check measures
            // only what the command adds.
            map->incMapRev("test", false);
            const uint32_t revision = map->getMapRevision();
            // This bit decides whether a command aimed at an older generation still runs on the
            // map's current one.
            const bool follows = p & MapCommand::FOLLOWS_MAP_GENERATION;
            const bool runs = target == SAME || (target == OTHER_GENERATION && follows);
            // A command that runs raises the revision unless it carries one of the two keep bits.
            // The same condition governs the changed set and the voter call checked below.
            const bool raises = runs && !(p & (MapCommand::KEEPS_REVISION_DESTROY | MapCommand::KEEPS_REVISION_READ));
            // The failure line is expected only when the map exists under another generation and
            // the command does not follow it. A missing map or an empty id produces no such line.
            const bool failureText = target == OTHER_GENERATION && !runs;

            LogCapture log(AR::Common::Logger::VERBOSE);
            auto* recording = new RecordingSubscriber();
            // Keeps a reference of its own, so the recorded values can still be read after the
            // queue has deleted the command.
            Mapper::MapCommandSubscriber::Ptr hold(recording);
            auto* command = new ScriptedCommand(p, 1);
            command->mMapId = commandId;
            command->setSubscriber(recording);
            // Stays at -1 if the action is not reached, which separates a skipped command from one
            // that ran.
            int executed = -1;
            command->mAction = [&](Mapper::Mapper*, ScriptedCommand& c) {
                executed = c.mExecuted;
                // For a followed generation the id has been updated before execution: the command
                // was queued with generation 1 and sees 2 here.
                EXPECT_EQ(c.mMapId.instance, idOf(map).instance) << "a command runs on the map's own id";
            };
            schedule(std::unique_ptr<MapCommand>(command));
            // Taken after the setup, because only voter calls made during the batch count.
            const int voterCallsBefore = mapper->voterCalls;
            // The return value tells that the batch held a command, not that the command ran. It
            // is true for a missing map too.
            EXPECT_TRUE(mapper->commands.executeMapCommands());

            const std::string where = "properties " + std::to_string(p) + " target " + std::to_string(int(target));
            EXPECT_EQ(executed, runs ? 1 : -1) << where;
            // Start and finish are reported once even for a command that is skipped. Its
            // subscriber then gets the result 0.
            EXPECT_EQ(recording->starts, 1) << where;
            EXPECT_EQ(recording->finishes, 1) << where;
            EXPECT_EQ(recording->finishedWith, runs ? 1 : 0) << where;
            EXPECT_EQ(recording->resultAtFinish, runs ? 1 : 0) << where;
            EXPECT_EQ(map->getMapRevision(), revision + (raises ? 1u : 0u)) << where;
            EXPECT_EQ(mapper->commands.getChangedMapIds().size(), raises ? 1u : 0u) << where;
            if (raises) {
                EXPECT_EQ(mapper->commands.getChangedMapIds().count(idOf(map)), 1u) << where;
            }
            EXPECT_EQ(mapper->voterCalls - voterCallsBefore, raises ? 1 : 0) << where;
            // The clear in the setup happened outside the queue, so its new generation does not
            // show up as a new map id.
            EXPECT_EQ(mapper->commands.getNewMapIds().size(), 0u) << where;
            EXPECT_EQ(log.count("AR WARNING: MapManager::applyMapCommand(): Command 'ScriptedCommand' failed: scripted"),
                      failureText ? 1u : 0u)
                << where;
            EXPECT_EQ(log.count("willCreateNewMap"), 0u) << where;
        }
    }
}

TEST_F(QueueTest, ResultsAboveOneAreDescribedAndFailuresLoggedByWhetherTheCommandExpectsThem) {
    // A null line means that no result or failure line may appear. The expected value 1000 matches
    // none of the scripted results, while the fourth case expects its own -1 and so drops from
    // WARNING to DEBUG.
    const struct {
        int result;
        int expected;
        const char* line;
        bool changes;
    } cases[] = {
        {2, 1000, "AR INFO: MapManager::applyMapCommand(): Command 'ScriptedCommand' result: 'second success'", true},
        {1, 1000, nullptr, true},
        {-1, 1000, "AR WARNING: MapManager::applyMapCommand(): Command 'ScriptedCommand' failed: scripted", false},
        {-1, -1, "AR DEBUG: MapManager::applyMapCommand(): Command 'ScriptedCommand' failed: scripted", false},
        {0, 1000, "AR WARNING: MapManager::applyMapCommand(): Command 'ScriptedCommand' failed: scripted", false},
    };
    for (const auto& c : cases) {
        mapper.reset(new StandInMapper(config));
        SourceMap* map = mapper->createMap("m");
        const uint32_t revision = map->getMapRevision();
        auto* command = new ScriptedCommand(1, c.result);
        command->mExpected = c.expected;
        command->mMapId = idOf(map);
        LogCapture log(AR::Common::Logger::INFO);
        schedule(std::unique_ptr<MapCommand>(command));
        mapper->commands.executeMapCommands();
        if (c.line) {
            EXPECT_EQ(log.count(c.line), 1u) << c.result << " " << c.expected;
        }
        // Adds up both kinds of line, so an extra message with another level or text is caught as
        // well.
        EXPECT_EQ(log.count("' result: '") + log.count("' failed: "), c.line ? 1u : 0u) << c.result;
        // Results above zero count as a change: 2 and 1 raise the revision by one, while 0 and -1
        // leave it alone.
        EXPECT_EQ(map->getMapRevision(), revision + (c.changes ? 1u : 0u)) << c.result;
    }
}

// start, execution, revision, result line, own KPI log, voter, copy, KPI
// record, new-map report, finish, deletion.
TEST_F(QueueTest, OneCommandsEffectsComeInOrder) {
    // The KPI settings come before the logger and the mapper, since both are constructed from this
    // config.
    config.SLAM.KPILogger.enabled = true;
    config.SLAM.KPILogger.target = SLAM::KPI_TARGET_CONSOLE;
    Mapper::MapperKPILogger::Ptr kpi(new Mapper::MapperKPILogger(config));
    mapper.reset(new StandInMapper(config, kpi.get()));
    EventLog events;
    mapper->events = &events;
    SourceMap* map = mapper->createMap("m");
    for (int i = 0; i < 3; ++i)
        map->incMapRev("test", false);

    LogCapture quiet(AR::Common::Logger::INFO);
    {
        // Turns log lines into events for this scope only, so logged steps and callbacks end up in
        // one common sequence.
        LogEvents lines(events);
        Mapper::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber(&events));
        // The result 2 is chosen because a plain 1 writes no result line, and that step would then
        // be missing from the sequence.
        auto* command = new ScriptedCommand(1, 2, &events);
        command->mMapId = idOf(map);
        command->setSubscriber(subscriber.get());
        schedule(std::unique_ptr<MapCommand>(command));
        mapper->commands.executeMapCommands();
    }
    // The first "queue kpi" belongs to the scheduling and the second to taking the command out.
    // Deletion comes after the finish callback, so a subscriber can still read the command while
    // it is being told the result.
    const std::vector<std::string> expected = {"queue kpi",  "queue kpi", "start", "execute",    "revision", "result line",
                                               "own kpi",    "voter",     "copy",  "kpi record", "finish 2", "deleted"};
    EXPECT_EQ(events.events(), expected);

    // A command that leaves its map under a new id: reported after the KPI
    // record, before the finish.
    events.clear();
    for (int i = 0; i < 3; ++i)
        map->incMapRev("test", false);
    {
        LogEvents lines(events);
        Mapper::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber(&events));
        // Result 1 writes no result line, so the second expected sequence goes from "revision"
        // straight to "own kpi".
        auto* command = new ScriptedCommand(5, 1, &events);
        command->mMapId = idOf(map);
        command->setSubscriber(subscriber.get());
        command->mAction = [&](Mapper::Mapper* m, ScriptedCommand&) {
            m->getMapManager()->clearSourceMap(idOf(map));
            // This also drops the two queue entries, "start" and the "execute" recorded before the
            // action, so "execute" is added again and the expected list begins there.
            events.clear(); // the clear's own copy refresh is no step of the queue
            events.add("execute");
        };
        schedule(std::unique_ptr<MapCommand>(command));
        mapper->commands.executeMapCommands();
    }
    const std::vector<std::string> renewed = {"execute", "revision",   "own kpi", "voter",   "copy",
                                              "kpi record", "new map", "finish 1", "deleted"};
    EXPECT_EQ(events.events(), renewed);
    EXPECT_EQ(mapper->commands.getNewMapIds().size(), 1u);
    EXPECT_EQ(mapper->commands.getNewMapIds().begin()->instance, 2);
}

TEST_F(QueueTest, ANewMapIdWithoutTheRenewBitIsReportedAndStillRecorded) {
    // The value 5 includes the bit that announces a new map generation and 1 does not. The action
    // clears the map in both cases.
    for (unsigned p : {1u, 5u}) {
        mapper.reset(new StandInMapper(config));
        SourceMap* map = mapper->createMap("m");
        auto* command = new ScriptedCommand(p, 1);
        command->mMapId = idOf(map);
        command->mAction = [&](Mapper::Mapper* m, ScriptedCommand&) { m->getMapManager()->clearSourceMap(idOf(map)); };
        LogCapture log(AR::Common::Logger::INFO);
        schedule(std::unique_ptr<MapCommand>(command));
        mapper->commands.executeMapCommands();
        // The assertion text is logged only for the command without the bit. Execution goes on
        // afterwards, so the new id is recorded either way.
        EXPECT_EQ(log.count("AR_ASSERT willCreateNewMap"), p == 1 ? 1u : 0u) << p;
        EXPECT_EQ(log.count("MapManager::applyMapCommand(): Execute resulted in new map with id 'm'"), 1u) << p;
        // Has to stop the test on failure, because the next line dereferences begin(), which is
        // invalid for an empty set.
        ASSERT_EQ(mapper->commands.getNewMapIds().size(), 1u) << p;
        EXPECT_EQ(mapper->commands.getNewMapIds().begin()->instance, 2) << p;
    }
}

TEST_F(QueueTest, ACommandQueuedDuringABatchRunsInThatBatch) {
    SourceMap* map = mapper->createMap("m");
    EventLog events;
    auto* second = new ScriptedCommand(1, 1, &events);
    second->mMapId = idOf(map);
    // Owns the second command until the first one's action moves it into the scheduler. That
    // action can therefore hand it over only once.
    std::unique_ptr<MapCommand> pending(second);
    auto* first = new ScriptedCommand(1, 1, &events);
    first->mMapId = idOf(map);
    first->mAction = [&](Mapper::Mapper* m, ScriptedCommand&) {
        m->getMapCommandScheduler()->scheduleMapCommand("inside", std::move(pending));
    };
    schedule(std::unique_ptr<MapCommand>(first));
    EXPECT_TRUE(mapper->commands.executeMapCommands());
    // One call runs both commands, so the batch goes on until the queue is empty and does not stop
    // at the length it had at the start.
    EXPECT_EQ(events.count("execute"), 2u);
    EXPECT_EQ(events.count("deleted"), 2u);
    EXPECT_FALSE(mapper->commands.executeMapCommands()) << "nothing is left for the next batch";
    // Both changed the same map; the set holds it once.
    EXPECT_EQ(map->getMapRevision(), 2u);
}

TEST_F(QueueTest, TheChangedSetHoldsEachMapOnceAndTwoMapsOfOneGenerationBoth) {
    SourceMap* a = mapper->createMap("a");
    SourceMap* b = mapper->createMap("b");
    // Three commands name two maps, so the set must merge the two for "a". Both maps are of the
    // same generation, so the name has to take part in the comparison or "b" would be lost.
    for (SourceMap* map : {a, a, b}) {
        auto* command = new ScriptedCommand(1, 1);
        command->mMapId = idOf(map);
        schedule(std::unique_ptr<MapCommand>(command));
    }
    mapper->commands.executeMapCommands();
    const auto& changed = mapper->commands.getChangedMapIds();
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed.count(idOf(a)), 1u);
    EXPECT_EQ(changed.count(idOf(b)), 1u);
    // The next batch starts from empty sets.
    EXPECT_FALSE(mapper->commands.executeMapCommands());
    EXPECT_EQ(mapper->commands.getChangedMapIds().size(), 0u);
}

TEST_F(QueueTest, AnEmptyCommandRefreshesTheCopyButNotTheVoter) {
    config.SLAM.KPILogger.enabled = true;
    Mapper::MapperKPILogger::Ptr kpi(new Mapper::MapperKPILogger(config));
    mapper.reset(new StandInMapper(config, kpi.get()));
    SourceMap* map = mapper->createMap("m");
    const uint32_t revision = map->getMapRevision();
    LogCapture log(AR::Common::Logger::INFO);
    mapper->commands.scheduleEmptyMapCommand("checkIfSliceNeedsUpdateBasedonPose", idOf(map));
    EXPECT_EQ(log.count(",MapExtensionQueueSize,"), 0u) << "no queue line when an empty command is queued";
    EXPECT_EQ(log.count("MapCommandManager::scheduleMapCommand(checkIfSliceNeedsUpdateBasedonPose): Queuing "
                        "command:  Empty command"),
              1u);
    // Baseline for the check that the voter is left alone, although the revision, the changed set
    // and the map copy are all updated.
    const int voterCalls = mapper->voterCalls;
    EXPECT_TRUE(mapper->commands.executeMapCommands());
    EXPECT_EQ(log.count(",MapExtensionQueueSize,"), 1u) << "one when it is taken out";
    for (const std::string& line : log.lines()) {
        // Other log lines are skipped. The queue line has to show length 0 and change 0, so an
        // empty command does not count towards the reported queue length.
        if (line.find(",MapExtensionQueueSize,") != std::string::npos) {
            EXPECT_NE(line.find(",0,0"), std::string::npos) << "queue length 0, change 0: " << line;
        }
    }
    // The empty command has no type of its own, so its record appears under "MapCommand". The type
    // comparison at the end of this test shows the same.
    EXPECT_EQ(log.count("SLAM_KPI_BE MapCommand,"), 1u) << "a KPI record under the base's type name";
    EXPECT_EQ(map->getMapRevision(), revision + 1);
    EXPECT_EQ(mapper->voterCalls, voterCalls);
    EXPECT_EQ(log.count("MapManager::updateMapCopy(): with id 'm'"), 1u);
    EXPECT_EQ(mapper->commands.getChangedMapIds().count(idOf(map)), 1u);

    Mapper::MapCommandEmpty empty;
    EXPECT_EQ(empty.getType(), MapCommand::getClassType());
    EXPECT_EQ(empty.getProperties(), 1u);
    EXPECT_EQ(empty.describe(), "Empty command");
}

TEST_F(QueueTest, NullCommandsAreRefusedAndAnEmptyQueueSkipsTheCopy) {
    LogCapture log(AR::Common::Logger::VERBOSE);
    // The null command is refused with an error naming the caller and is not queued, which is why
    // the batch that follows finds nothing to do.
    schedule(std::unique_ptr<MapCommand>(), "caller");
    EXPECT_EQ(log.count("AR ERROR: MapCommandManager::scheduleMapCommand(caller): MapCommand is null"), 1u);
    EXPECT_FALSE(mapper->commands.executeMapCommands());
    EXPECT_EQ(log.count("MapCommandManager::applyMapCommands(): MapCommand Queue is empty"), 1u);
    EXPECT_EQ(log.count("Mapper::executeMapCommands(): Skipping updating map copy"), 1u);
    // Calls the inner step directly with its own sets, to show that it also returns false for an
    // empty queue.
    Mapper::MapIdSet changed, created;
    EXPECT_FALSE(mapper->commands.applyMapCommands(changed, created));
}

TEST_F(QueueTest, DestructionDeletesPendingCommandsWithoutCallbacks) {
    SourceMap* map = mapper->createMap("m");
    EventLog events;
    Mapper::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber(&events));
    for (int i = 0; i < 2; ++i) {
        auto* command = new ScriptedCommand(1, 1, &events);
        command->mMapId = idOf(map);
        command->setSubscriber(subscriber.get());
        schedule(std::unique_ptr<MapCommand>(command));
    }
    mapper->commands.scheduleEmptyMapCommand("test", idOf(map));
    // The count is one reference held here plus one for each of the two scripted commands. The
    // empty command has no subscriber.
    EXPECT_EQ(subscriber->getRefCount(), 3);
    LogCapture log(AR::Common::Logger::DEBUG);
    // Destroys the queue while three commands are pending.
    mapper.reset();
    EXPECT_EQ(log.count("AR DEBUG: MapCommandManager, empty commands, 1"), 1u);
    // The total of 3 includes the empty command: two scripted ones plus one empty, which the line
    // before also counts separately.
    EXPECT_EQ(log.count("AR DEBUG: MapCommandManager, map commands, 3"), 1u);
    // Only deletions are recorded. The subscriber gets neither a start nor a finish, so code
    // waiting for a finish callback must not depend on it when the mapper goes away.
    EXPECT_EQ(events.events(), (std::vector<std::string>{"deleted", "deleted"}));
    // The deleted commands have released their references, which leaves the local one.
    EXPECT_EQ(subscriber->getRefCount(), 1);
}

TEST_F(QueueTest, SchedulingLogsTheCallerAndTheTimings) {
    SourceMap* map = mapper->createMap("m");
    auto* command = new ScriptedCommand(1, 1);
    command->mMapId = idOf(map);
    LogCapture log(AR::Common::Logger::INFO);
    schedule(std::unique_ptr<MapCommand>(command), "addAnchor");
    EXPECT_EQ(log.count("MapCommandManager::scheduleMapCommand(addAnchor): Queuing command:  ScriptedCommand"), 1u);
    EXPECT_EQ(log.count("MapCommandManager::mapperSynchronous(0)"), 1u);
    EXPECT_EQ(log.count("MapManager::scheduleMapExtension TIMINGS: "), 1u);
    // Scheduling alone is enough to end the waiting state, before any batch has run.
    EXPECT_FALSE(mapper->commands.isWaitingForMapCommand()) << "a queued command makes the mapper busy";
    mapper->commands.executeMapCommands();
    EXPECT_EQ(log.count("MapManager::applyMapCommand(): Got map command 'ScriptedCommand' (for map with id 'm')"), 1u);
    // The mapper is reported as waiting again once the queue has been drained and idle has been
    // signalled.
    mapper->commands.signalMapperIdle();
    EXPECT_TRUE(mapper->commands.isWaitingForMapCommand());
}

} // namespace
