#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/OutlierDetector.h"

#include "SLAM/KPI.h"

#include "CommandFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::MapCommand;

// The outlier detector's exclusive accesses on its own thread, the command
// thread applying commands that add points and keyframes, and a caller waiting
// for each command: the map is only ever changed under the source-map lock.
TEST(TaskThreads, TaskAccessesAndCommandsTakeTurns) {
    ConfiguredMapper c;
    c.config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun = false;
    StandInMapper mapper(c.config);
    SourceMap* map = mapper.createMap("m");
    std::vector<SourceKeyframe::Ptr> keyframes;
    for (int i = 0; i < 6; ++i) {
        KeyframeRecipe s;
        s.uid = uint16_t(i);
        s.cameraToWorld = poseAt(0.5f * float(i), 0.f, 0.f);
        s.camera = keyframeCamera(mapper.rig, 0);
        keyframes.push_back(addKeyframe(*map, s));
    }
    auto addObservedPoint = [&](float x) {
        SourceMapPoint::Ptr p = addPoint(*map, AR::Math::Vec3F(x, 0.f, 4.f));
        for (int k = 0; k < 3; ++k)
            observe(*keyframes[size_t(k)], *p, 400.f);
    };
    for (int i = 0; i < 20; ++i)
        addObservedPoint(0.1f * float(i));

    KPI kpi;
    SLAM::Mapper::OutlierDetector detector(c.config);
    std::atomic<bool> stopTasks{false};
    std::atomic<int> runs{0};
    std::thread tasks([&] {
        while (!stopTasks.load()) {
            detector.execute(map->getMapInfo().id, &mapper, &kpi);
            ++runs;
        }
    });
    std::thread commandThread([&] {
        while (!mapper.shallExitASAP())
            mapper.runCycle();
    });
    constexpr int kCommands = 30;
    int succeeded = 0;
    for (int i = 0; i < kCommands; ++i) {
        SLAM::Mapper::MapCommandSyncWait::Ptr wait(new SLAM::Mapper::MapCommandSyncWait());
        auto* command = new ScriptedCommand(1, 1);
        command->mMapId = map->getMapInfo().id;
        command->mAction = [&, i](SLAM::Mapper::Mapper*, ScriptedCommand&) { addObservedPoint(3.f + 0.01f * float(i)); };
        command->setSubscriber(wait.get());
        mapper.commands.scheduleMapCommand("test", std::unique_ptr<MapCommand>(command));
        wait->wait(true);
        succeeded += wait->mResult == 1 ? 1 : 0;
    }
    while (runs.load() < 2) // the task thread has had its turns too
        std::this_thread::yield();
    // The manager's shut-down: no further access runs a step.
    detector.mShallExitASAP = true;
    stopTasks = true;
    tasks.join();
    mapper.exitRequested = true;
    mapper.commands.signalQueue();
    commandThread.join();

    EXPECT_EQ(succeeded, kCommands);
    EXPECT_EQ(map->getNumMapPoints(), uint32_t(20 + kCommands));
    kpi.fillSLAMKPIBuffers();
    EXPECT_EQ(kpi.outAsyncEvents.size(), uint32_t(runs.load())) << "one event per run";
}

} // namespace
