// The mapper with its own thread: the command round and the order of the
// synchronous tasks (spies in the task slots), the switches that stop them,
// exclusive access and the map-file calls. Synchronous mode makes every
// scheduling call return only after the whole round, so the tests see each
// round's end without sleeping.
#include "AsyncTaskScript.h"
#include "CommandFixtures.h"
#include "LogCapture.h"
#include "MapFileScene.h"
#include "RecordingFeatureDatabase.h"

#include "SLAM/Mapper/AsynchronousMapperTaskManager.h"
#include "SLAM/Mapper/MapCommandManager.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/MapSaver.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/Mapper/SynchronousTask.h"

#include "FileMap/FMapData.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;

namespace {

class SpyTask : public Mapper::SynchronousTask {
public:
    SpyTask(const char* name, EventLog& log) : mName(name), mLog(log) {}
    void execute(SourceMap*) override {
        mLog.add(mName);
        if (onRun)
            onRun();
    }
    const char* getName() const override { return mName; }
    bool isEnabled() const override { return enabled; }

    const char* mName;
    EventLog& mLog;
    bool enabled = true;
    std::function<void()> onRun;
};

class AccessRecorder : public Mapper::ExclusiveSourceMapAccessor {
public:
    void onExclusiveSourceMapAccess(SourceMap* map, Mapper::ExclusiveSourceMapAccessCopyMaker*) override {
        seen = map;
        if (during)
            during();
    }
    SourceMap* seen = nullptr;
    std::function<void()> during;
};

struct MapperScene : ConfiguredMapper {
    EventLog log;
    SpyTask spies[5] = {{"LBA", log}, {"ICP", log}, {"Remover", log}, {"DWO", log}, {"Relocator", log}};
    Mapper::Mapper::Ptr mapper;
    SourceMap* map = nullptr;
    MapId mapId;
    CameraVectorPtr rig = stereoRig(400.f, poseAt(0.1f, 0.f, 0.f));
    unsigned short nextUid = 0;

    explicit MapperScene(bool synchronous = true, bool enabled = true) {
        config.SLAM.Mapper.synchronousMode = synchronous;
        config.SLAM.Mapper.enabled = enabled;
        mapper = new Mapper::Mapper(nullptr, config, nullptr);
        for (int i = 0; i < 5; ++i)
            mapper->getSynchronousTasks().overrides[i] = &spies[i];
        if (synchronous)
            mapper->getAsyncTaskManager()->replaceTasks({});
    }
    ~MapperScene() { mapper = nullptr; }

    void startWithMap(bool active = true) {
        ASSERT_TRUE(mapper->init());
        const AR::Common::RuntimeUniqueStringId id{std::string("round")};
        map = mapper->getMapManager()->createSourceMap(&id);
        if (active)
            mapper->getMapManager()->activateSourceMap(map);
        map->initCameras(rig);
        mapId = map->getMapInfo().id;
    }

    // One command round on the mapper thread with action as the command.
    void round(std::function<void(SourceMap&)> action) {
        auto* command = new ScriptedCommand(0, 1);
        command->mMapId = mapId;
        command->mAction = [action](Mapper::Mapper* m, ScriptedCommand& c) {
            if (SourceMap* target = m->getMapManager()->getSourceMap(c.mMapId))
                action(*target);
        };
        mapper->getMapCommandScheduler()->scheduleMapCommand("test", std::unique_ptr<Mapper::MapCommand>(command));
    }
    SourceKeyframe::Ptr addKeyframeTo(SourceMap& target) {
        KeyframeRecipe recipe;
        recipe.uid = nextUid++;
        recipe.cameraToWorld = poseAt(0.1f * float(recipe.uid), 0.f, 0.f);
        recipe.camera = keyframeCamera(rig, 0);
        return addKeyframe(target, recipe);
    }
};

} // namespace

TEST(MapperRound, TaskOrderFollowsWhatTheCommandsChanged) {
    MapperScene s;
    s.spies[1].enabled = false; // a disabled task is passed over
    s.startWithMap();
    SourceKeyframe::Ptr added;
    struct Step {
        const char* what;
        std::function<void(SourceMap&)> action;
        std::vector<std::string> tasks;
    } steps[] = {
        {"added", [&](SourceMap& m) { added = s.addKeyframeTo(m); }, {"LBA", "Remover", "DWO", "Relocator"}},
        {"removed", [&](SourceMap& m) { m.getKeyframeSet().removeKeyframe(added->getId()); }, {}},
        {"unchanged", [](SourceMap&) {}, {}},
        {"added again", [&](SourceMap& m) { s.addKeyframeTo(m); }, {"LBA", "Remover", "DWO", "Relocator"}},
    };
    for (const Step& step : steps) {
        s.log.clear();
        s.round(step.action);
        EXPECT_EQ(s.log.events(), step.tasks) << step.what;
    }
}

TEST(MapperRound, DisabledMapperAppliesCommandsButRunsNoTask) {
    MapperScene s(true, false);
    s.startWithMap();
    bool applied = false;
    s.round([&](SourceMap& m) {
        applied = true;
        s.addKeyframeTo(m);
    });
    EXPECT_TRUE(applied);
    EXPECT_TRUE(s.log.events().empty());
}

TEST(MapperRound, InactiveMapSkipsTheTaskWithAWarning) {
    MapperScene s;
    s.startWithMap(false);
    LogCapture capture(AR::Common::Logger::WARNING);
    s.round([&](SourceMap& m) { s.addKeyframeTo(m); });
    EXPECT_TRUE(s.log.events().empty());
    s.mapper->executeSynchronousTask(s.spies[0], s.mapId);
    EXPECT_TRUE(s.log.events().empty());
    EXPECT_TRUE(capture.contains("Mapper::executeSynchronousTask(): Map 'round' is inactive, skipping SynchronousTask LBA"));
}

TEST(MapperRound, ExitDuringTheRoundStopsAtTheNextCheckAndStillSignalsIdle) {
    MapperScene s;
    s.startWithMap();
    s.spies[0].onRun = [&] { s.mapper->leave(); };
    s.round([&](SourceMap& m) { s.addKeyframeTo(m); });
    // No check stands between local BA and ICP BA; the one before the remover stops the round.
    EXPECT_EQ(s.log.events(), (std::vector<std::string>{"LBA", "ICP"}));
    EXPECT_EQ(s.mapper->waitUntilStopped(), 0);
}

// A command queued while the round runs and the mapper then shuts down is
// never run: its waiting caller is released with result 0.
TEST(MapperLifecycle, ShutDownReleasesTheCallersOfCommandsStillQueued) {
    {
        MapperScene s(false);
        s.startWithMap();
        Mapper::Mapper* raw = s.mapper.get();
        std::atomic<bool> inRound{false}, queued{false};
        s.spies[0].onRun = [&] {
            inRound = true;
            while (!queued.load() || !raw->shallExitASAP())
                std::this_thread::yield();
        };
        std::thread trigger([&] { s.round([&](SourceMap& m) { s.addKeyframeTo(m); }); });
        while (!inRound.load())
            std::this_thread::yield();
        Mapper::MapCommandSyncWait::Ptr wait(new Mapper::MapCommandSyncWait());
        wait->mResult = 7;
        auto* command = new ScriptedCommand(0, 1);
        command->mMapId = s.mapId;
        command->setSubscriber(wait.get());
        // Not synchronous: returns once queued, while the round still runs.
        raw->getMapCommandScheduler()->scheduleMapCommand("late", std::unique_ptr<Mapper::MapCommand>(command));
        queued = true;
        std::thread destroyer([&] { s.mapper = nullptr; });
        wait->wait(true);
        EXPECT_EQ(wait->mResult, 0);
        destroyer.join();
        trigger.join();
        EXPECT_EQ(s.log.events(), (std::vector<std::string>{"LBA", "ICP"}));
    }
}

TEST(MapperLifecycle, InitTwiceStartsNoSecondThread) {
    MapperScene s;
    s.startWithMap();
    LogCapture capture(AR::Common::Logger::ERROR);
    EXPECT_TRUE(s.mapper->init());
    EXPECT_TRUE(capture.contains("Mapper::Mapper(): Not starting Mapper thread, because thread is already running"));
}

// A second init replaces the synchronous tasks; rounds that run them on the
// mapper thread meanwhile must never see one half-replaced or freed.
TEST(MapperLifecycle, InitAgainWhileRoundsRunReplacesTheTasksBetweenRounds) {
    MapperScene s(false);
    for (auto& task : s.mapper->getSynchronousTasks().overrides)
        task = nullptr; // the mapper's own tasks
    s.startWithMap();
    // Below INFO: the logger's own lock would order the two threads.
    LogCapture quiet(AR::Common::Logger::ERROR);
    std::thread feeder([&] {
        for (int i = 0; i < 20; ++i)
            s.round([&](SourceMap& m) { s.addKeyframeTo(m); });
    });
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(s.mapper->init());
    feeder.join();
    // The last round ends before the mapper goes (idle only with the queue empty).
    while (!s.mapper->isMapCommandExecuterWaiting())
        std::this_thread::yield();
    s.mapper = nullptr;
}

TEST(MapperLifecycle, AsynchronousModeStartsBothThreadsAndShutsThemDown) {
    MapperScene s(false);
    s.startWithMap();
    EXPECT_TRUE(s.mapper->getAsyncTaskManager()->isRunning());
    EXPECT_TRUE(s.mapper->isRunning());
    s.round([&](SourceMap& m) { s.addKeyframeTo(m); });
    s.mapper = nullptr; // joins both threads
}

TEST(MapperAccess, RefusalsAreLoggedAndTheCallbackRunsUnderTheLock) {
    MapperScene s;
    s.startWithMap();
    LogCapture capture(AR::Common::Logger::ERROR);
    AccessRecorder recorder;
    EXPECT_FALSE(s.mapper->requestExclusiveSourceMapAccess(s.mapId, nullptr));
    EXPECT_TRUE(capture.contains("Mapper::requestExclusiveSourceMapAccess(): exclusiveSourceMapAccessor is nullptr"));
    EXPECT_FALSE(s.mapper->requestExclusiveSourceMapAccess(namedMapId("nope", 1), &recorder));
    EXPECT_TRUE(capture.contains("Mapper::requestExclusiveSourceMapAccess(): Map with id 'nope' does not exist"));
    EXPECT_FALSE(s.mapper->requestExclusiveSourceMapAccess(MapId(), &recorder));
    EXPECT_TRUE(capture.contains("Mapper::requestExclusiveSourceMapAccess(): Map with id 'INVALID' does not exist"));
    EXPECT_EQ(recorder.seen, nullptr);

    // While the callback runs nobody else holds the lock.
    bool lockFree = true;
    recorder.during = [&] {
        std::thread other([&] {
            lockFree = s.mapper->getSourceMapMutex().tryLock();
            if (lockFree)
                s.mapper->getSourceMapMutex().unlock();
        });
        other.join();
    };
    EXPECT_TRUE(s.mapper->requestExclusiveSourceMapAccess(s.mapId, &recorder));
    EXPECT_EQ(recorder.seen, s.map);
    EXPECT_FALSE(lockFree);
}

TEST(MapperFiles, SavesNeedAMapWithKeyframes) {
    MapperScene s;
    ASSERT_TRUE(s.mapper->init());
    LogCapture capture(AR::Common::Logger::ERROR);
    FileMap::FMapData data;
    EXPECT_FALSE(s.mapper->saveMap(namedMapId("round", 1), data));
    EXPECT_TRUE(capture.contains("No map available!"));
    EXPECT_TRUE(capture.contains("Mapper::saveMap failed.  No sourcemap for saving."));
    EXPECT_FALSE(s.mapper->saveAnchor(namedMapId("round", 1), AR::Common::UUID(), data));
    EXPECT_TRUE(capture.contains("Mapper::saveAnchor failed.  No sourcemap for saving anchor."));
    EXPECT_FALSE(s.mapper->loadMap(namedMapId("round", 1), data, 4));
    EXPECT_TRUE(capture.contains("Mapper::loadMap failed.  No sourcemap for loading."));
}

TEST(MapperFiles, AJobThatCannotFinishReturnsFalseInsteadOfPolling) {
    MapperScene s(false);
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled = false;
    s.startWithMap();
    s.round([&](SourceMap& m) { s.addKeyframeTo(m); });
    int polls = 0;
    s.mapper->setPollSleep([&](unsigned ms) {
        EXPECT_EQ(ms, 10u);
        ++polls;
    });
    FileMap::FMapData data;
    // The saver refuses while disabled.
    EXPECT_FALSE(s.mapper->saveMap(s.mapId, data));
    // Without the task thread nothing would ever finish the job. The task list
    // goes with the shut-down, so the command thread stops first, as in the
    // mapper's own shut-down: its rounds look tasks up.
    s.mapper->leave();
    s.mapper->getMapCommandManager()->signalQueue();
    ASSERT_EQ(s.mapper->waitUntilStopped(), 0);
    s.mapper->getAsyncTaskManager()->shutDown();
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled = true;
    EXPECT_FALSE(s.mapper->saveMap(s.mapId, data));
    EXPECT_EQ(polls, 0);
}

// The map-file calls end to end: each mapper's asynchronous thread runs the
// real saver or loader on its first map; the callers' polls only yield.
namespace {

// Runs action on the command thread and waits for it (in asynchronous mode
// scheduling returns at once).
void roundAndWait(Mapper::Mapper& mapper, const MapId& id, std::function<void(SourceMap&)> action) {
    auto* command = new ScriptedCommand(0, 1);
    command->mMapId = id;
    command->mAction = [action](Mapper::Mapper* m, ScriptedCommand& c) {
        if (SourceMap* target = m->getMapManager()->getSourceMap(c.mMapId))
            action(*target);
    };
    Mapper::MapCommandSyncWait::Ptr wait(new Mapper::MapCommandSyncWait());
    command->setSubscriber(wait.get());
    mapper.getMapCommandScheduler()->scheduleMapCommand("test", std::unique_ptr<Mapper::MapCommand>(command));
    wait->wait(true);
}

// Keyframes in a row along x, 0.2 m apart, with images of their camera's size,
// and three points per keyframe on a wall 6 m ahead, each seen by every
// keyframe: a map the saver writes whole and a mapper loads.
void fillSaveableMap(SourceMap& m, const CameraVectorPtr& rig, unsigned short numKeyframes) {
    std::vector<SourceKeyframe::Ptr> keyframes;
    const auto cameraSize = (*rig)[0].getIntrinsics().getSize();
    const AR::Math::Vec2I imageSize{int(cameraSize[0]), int(cameraSize[1])};
    for (unsigned short k = 0; k < numKeyframes; ++k)
        keyframes.push_back(fileKeyframe(m, rig, k, poseAt(0.2f * float(k), 0.f, 0.f), true, 0, nullptr, imageSize));
    for (int i = 0; i < 3 * numKeyframes; ++i) {
        SourceMapPoint::Ptr p = m.getMapPointSet().createMapPoint(0, -1, false, true);
        p->position = AR::Math::Vec3F(0.1f * float(i % numKeyframes), 0.1f * float(i / numKeyframes), 6.f);
        ASSERT_TRUE(m.getMapPointSet().addMapPoint(p));
        for (const SourceKeyframe::Ptr& k : keyframes)
            observe(*k, *p);
    }
    m.getKeyframeSet().rebuildStats();
    m.getMapPointSet().rebuildStats();
    m.incMapRev("test", false);
}

// The mapper's threads alive in the process, by the names they give themselves
// when they start.
size_t mapperThreadsAlive() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name.rfind("Mapper_", 0) == 0;
        }
        closedir(d);
    }
    return n;
}

// Holds the task thread inside the map saver's read-out (where the saver logs
// its start, under the source-map lock) until the mapper is told to exit.
class SaverHold : public AR::Common::LogTarget {
public:
    explicit SaverHold(const Mapper::Mapper& mapper) : mMapper(mapper) {
        AR::Common::Logger::getInstance().addTarget(this);
    }
    ~SaverHold() override { AR::Common::Logger::getInstance().removeTarget(this); }
    void write(const char* line) override {
        if (!std::strstr(line, "mapSaver::executeReadOut() START"))
            return;
        reached = true;
        while (!mMapper.shallExitASAP())
            std::this_thread::yield();
    }
    std::atomic<bool> reached{false};

private:
    const Mapper::Mapper& mMapper;
};

} // namespace

// Shut-down while the task thread saves a map: the mapper's destruction waits
// for the save in flight, which writes the whole file, then both threads end.
TEST(MapperFiles, ShutDownDuringASaveFinishesItsFileAndLeavesNoThread) {
    FileMap::FMapData data;
    {
        MapperScene s(false);
        s.startWithMap();
        roundAndWait(*s.mapper, s.mapId, [&](SourceMap& m) { fillSaveableMap(m, s.rig, 3); });
        ASSERT_TRUE(s.mapper->isRunning() && s.mapper->getAsyncTaskManager()->isRunning());
        // The task-step lines are VERBOSE. The hold keeps the logger's lock, so
        // this thread logs nothing from here until the mapper is told to exit:
        // the job goes straight to the saver (which logs only refusals), and the
        // task thread's own round picks it up.
        LogCapture verbose(AR::Common::Logger::VERBOSE);
        SaverHold hold(*s.mapper);
        ASSERT_TRUE(s.mapper->getAsyncTaskManager()->findTask<Mapper::MapSaver>()->scheduleSaveMap(s.mapId, data));
        while (!hold.reached.load())
            std::this_thread::yield();
        s.mapper = nullptr;
        // A joined thread stays listed for a moment, until the kernel has reaped it.
        for (int i = 0; i < 2000 && mapperThreadsAlive() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(mapperThreadsAlive(), 0u);
    }
    const FileMap::FMapData file(data.addr(), data.size());
    ASSERT_NE(file.getFMap(), nullptr);
    EXPECT_EQ(file.getFMap()->sourceMap()->keyframes()->size(), 3u);
}

// The loaded keyframes keep their images, which the relocaliser feed sends
// with them: the load hands the relocaliser no copies for its keyframe-image
// cache, where nothing would read them.
TEST(MapperFiles, AMapSavedByOneMapperLoadsIntoAnotherMappersMap) {
    MapperScene source(false);
    source.startWithMap();
    source.mapper->setPollSleep([](unsigned) { std::this_thread::yield(); });
    roundAndWait(*source.mapper, source.mapId, [&](SourceMap& m) { fillSaveableMap(m, source.rig, 4); });
    FileMap::FMapData data;
    ASSERT_TRUE(source.mapper->saveMap(source.mapId, data));
    const FileMap::FMapData file(data.addr(), data.size());
    ASSERT_NE(file.getFMap(), nullptr);
    EXPECT_EQ(file.getFMap()->sourceMap()->keyframes()->size(), 4u);
    source.mapper = nullptr; // joins both threads

    MapperScene target(false);
    target.startWithMap();
    target.mapper->setPollSleep([](unsigned) { std::this_thread::yield(); });
    // The write-back waits for a keyframe of the map it loads into.
    roundAndWait(*target.mapper, target.mapId, [&](SourceMap& m) {
        fileKeyframe(m, target.rig, 100, poseAt(5.f, 5.f, 5.f), true);
        m.getKeyframeSet().rebuildStats();
        m.incMapRev("test", false);
    });
    AR::Common::SmartPtr<Relocator::IFeatureDatabase> database(new Testing::RecordingFeatureDatabase());
    target.mapper->setRelocatorFeatureDatabase(database);
    ASSERT_TRUE(target.mapper->loadMap(target.mapId, file, 1));
    EXPECT_EQ(target.mapper->getAsyncTaskManager()->getMapLoaderStatus(), 0);
    uint32_t keyframes = 0, points = 0, withImages = 0;
    roundAndWait(*target.mapper, target.mapId, [&](SourceMap& m) {
        keyframes = m.getNumKeyframes();
        points = m.getMapPointSet().size();
        for (const SourceKeyframe::Ptr& k : m.getKeyframeSet().getKeyframes())
            withImages += k && k->getCameraImage() && k->getCameraImage()->numLevels() > 0 ? 1u : 0u;
    });
    EXPECT_EQ(keyframes, 5u);
    EXPECT_EQ(points, 12u);
    EXPECT_EQ(withImages, 5u);
    EXPECT_EQ(static_cast<Testing::RecordingFeatureDatabase&>(*database).insertedImages, 0);
    target.mapper = nullptr;
}

TEST(MapperAccess, ACommandWaitsForARunningCallback) {
    MapperScene s(false);
    s.startWithMap();
    std::atomic<bool> callbackRunning{false}, commandRan{false}, ranDuringCallback{false};
    Mapper::MapCommandSyncWait::Ptr wait(new Mapper::MapCommandSyncWait());
    AccessRecorder recorder;
    recorder.during = [&] {
        callbackRunning = true;
        auto* command = new ScriptedCommand(0, 1);
        command->mMapId = s.mapId;
        command->mAction = [&](Mapper::Mapper*, ScriptedCommand&) {
            ranDuringCallback = callbackRunning.load();
            commandRan = true;
        };
        command->setSubscriber(wait.get());
        s.mapper->getMapCommandScheduler()->scheduleMapCommand("test", std::unique_ptr<Mapper::MapCommand>(command));
        // Time for the command thread to pick the command up; without the
        // lock it would run inside this loop.
        for (int i = 0; i < 20000 && !commandRan; ++i)
            std::this_thread::yield();
        callbackRunning = false;
    };
    ASSERT_TRUE(s.mapper->requestExclusiveSourceMapAccess(s.mapId, &recorder));
    wait->wait(true);
    EXPECT_TRUE(commandRan);
    EXPECT_FALSE(ranDuringCallback);
    s.mapper = nullptr;
}
