#include "SLAM/Mapper/MapCommandManager.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"

#include "CommandFixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using SLAM::Mapper::MapCommand;
using SLAM::Mapper::MapCommandSyncWait;
using AR::Common::Testing::LogCapture;

struct QueueThreads : ::testing::Test, ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper;
    SourceMap* map = nullptr;
    void make(bool synchronous) {
        config.SLAM.Mapper.synchronousMode = synchronous;
        mapper.reset(new StandInMapper(config));
        map = mapper->createMap("m");
    }
    std::unique_ptr<MapCommand> command(EventLog* log = nullptr) {
        auto* c = new ScriptedCommand(1, 1, log);
        c->mMapId = map->getMapInfo().id;
        return std::unique_ptr<MapCommand>(c);
    }
    // The mapper's command thread until exit is asked for.
    std::thread startMapperThread() {
        return std::thread([this] {
            while (!mapper->shallExitASAP())
                mapper->runCycle();
        });
    }
    void stop(std::thread& t) {
        mapper->exitRequested = true;
        mapper->commands.signalQueue();
        t.join();
    }
};

// A scheduler in synchronous mode is held until the command thread is idle
// again, which is after the command ran.
TEST_F(QueueThreads, SynchronousSchedulingReturnsAfterTheMapperIsIdle) {
    make(true);
    std::atomic<bool> returned{false};
    Mapper::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber());
    std::thread scheduler([&] {
        std::unique_ptr<MapCommand> c = command();
        c->setSubscriber(subscriber.get());
        mapper->commands.scheduleMapCommand("sync", std::move(c));
        returned = true;
    });
    // This thread is the command thread.
    mapper->commands.waitForMapCommand(mapper.get());
    EXPECT_TRUE(mapper->commands.executeMapCommands());
    EXPECT_FALSE(returned.load()) << "the command ran, the mapper is not idle yet";
    EXPECT_EQ(static_cast<RecordingSubscriber*>(subscriber.get())->finishes, 1);
    mapper->commands.signalMapperIdle();
    scheduler.join();
    EXPECT_TRUE(returned.load());
}

// A synchronous scheduler whose command arrives while the command thread is
// past its batch (in the round's tasks) is held until a later cycle has run
// that command, not released by the idle signal of the cycle it missed.
TEST_F(QueueThreads, ASynchronousCommandQueuedAfterTheBatchWaitsForTheNextCycle) {
    make(false);
    // The cycle's trigger, queued without waiting; then synchronous mode.
    mapper->commands.scheduleMapCommand("trigger", command());
    config.SLAM.Mapper.synchronousMode = true;
    LogCapture log(AR::Common::Logger::INFO);
    std::atomic<bool> inTasks{false}, release{false}, schedulerReturned{false};
    std::thread commandThread([&] {
        mapper->commands.waitForMapCommand(mapper.get());
        mapper->commands.executeMapCommands();
        inTasks = true;
        while (!release.load())
            std::this_thread::yield();
        mapper->commands.signalMapperIdle();
        // Give a wrongly released scheduler the time to return first.
        for (int i = 0; i < 50 && !schedulerReturned.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        mapper->runCycle();
    });
    while (!inTasks.load())
        std::this_thread::yield();
    Mapper::MapCommandSubscriber::Ptr subscriber(new RecordingSubscriber());
    std::atomic<int> finishesAtReturn{-1};
    std::thread scheduler([&] {
        std::unique_ptr<MapCommand> c = command();
        c->setSubscriber(subscriber.get());
        mapper->commands.scheduleMapCommand("late", std::move(c));
        finishesAtReturn = static_cast<RecordingSubscriber*>(subscriber.get())->finishes;
        schedulerReturned = true;
    });
    // Queued (this line follows the push) and waiting for idle.
    while (log.count("MapCommandManager::mapperSynchronous(1)") == 0)
        std::this_thread::yield();
    release = true;
    scheduler.join();
    commandThread.join();
    EXPECT_EQ(finishesAtReturn.load(), 1) << "the scheduler returned before its command ran";
    EXPECT_TRUE(mapper->commands.isWaitingForMapCommand());
}

// In synchronous mode the command thread must not wait for itself: a command
// that schedules another, or the thread queuing a wake-up between batches.
TEST_F(QueueThreads, TheCommandThreadSchedulesWithoutWaitingForItself) {
    make(true);
    EventLog events;
    std::unique_ptr<MapCommand> inner = command(&events);
    auto* outer = new ScriptedCommand(1, 1, &events);
    outer->mMapId = map->getMapInfo().id;
    outer->mAction = [&](Mapper::Mapper* m, ScriptedCommand&) {
        m->getMapCommandScheduler()->scheduleMapCommand("inner", std::move(inner));
    };
    std::thread commandThread([&] {
        mapper->commands.waitForMapCommand(mapper.get());
        mapper->commands.executeMapCommands();
        // The synchronous round's tasks asking for a wake-up.
        mapper->commands.scheduleEmptyMapCommand("MapLoader", map->getMapInfo().id);
        mapper->commands.signalMapperIdle();
        mapper->runCycle();
    });
    mapper->commands.scheduleMapCommand("outer", std::unique_ptr<MapCommand>(outer));
    commandThread.join();
    EXPECT_EQ(events.count("execute"), 2u);
    EXPECT_EQ(events.count("deleted"), 2u);
    EXPECT_FALSE(mapper->commands.executeMapCommands()) << "the wake-up ran in the second cycle";
}

TEST_F(QueueThreads, TheCommandWaitEndsOnACommandOrOnExit) {
    make(false);
    std::thread waiter([&] { mapper->commands.waitForMapCommand(nullptr); });
    mapper->commands.scheduleMapCommand("wake", command());
    waiter.join();
    EXPECT_FALSE(mapper->commands.isWaitingForMapCommand());
    EXPECT_TRUE(mapper->commands.executeMapCommands());

    std::thread exiting([&] { mapper->commands.waitForMapCommand(mapper.get()); });
    mapper->exitRequested = true;
    mapper->commands.signalQueue();
    exiting.join();
    EXPECT_FALSE(mapper->commands.executeMapCommands()) << "it returned without a command";
}

// Callers on several threads wait for their own commands; every command runs
// once and the map's revision rises once per command.
TEST_F(QueueThreads, CallersWaitForTheirOwnCommands) {
    for (bool synchronous : {false, true}) {
        make(synchronous);
        const uint32_t revision = map->getMapRevision();
        std::thread commandThread = startMapperThread();
        constexpr int kThreads = 4, kCommands = 25;
        std::atomic<int> succeeded{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < kThreads; ++t)
            callers.emplace_back([&] {
                for (int i = 0; i < kCommands; ++i) {
                    MapCommandSyncWait::Ptr wait(new MapCommandSyncWait());
                    std::unique_ptr<MapCommand> c = command();
                    c->setSubscriber(wait.get());
                    mapper->commands.scheduleMapCommand("caller", std::move(c));
                    wait->wait(true);
                    succeeded += wait->mResult == 1 ? 1 : 0;
                }
            });
        for (std::thread& t : callers)
            t.join();
        stop(commandThread);
        EXPECT_EQ(succeeded.load(), kThreads * kCommands) << synchronous;
        EXPECT_EQ(map->getMapRevision(), revision + uint32_t(kThreads * kCommands)) << synchronous;
    }
}

} // namespace
