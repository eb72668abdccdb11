// The asynchronous task manager's own thread: woken rounds, and a shut-down
// that arrives while a task is inside its read-out.
#include "AsyncTaskScript.h"
#include "CommandFixtures.h"
#include "MapManagerFixtures.h"

#include "SLAM/Mapper/AsynchronousMapperTaskManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace SLAM;
using namespace SLAM::Testing;
using Manager = SLAM::Mapper::AsynchronousMapperTaskManager;

TEST(AsyncTaskThread, ShutDownStopsATaskBetweenItsStepsAndDeletesTheTasks) {
    ConfiguredMapper configured;
    StandInMapper mapper(configured.config);
    CountingScheduler scheduler;
    EventLog log;
    SourceMap* map = mapper.createMap("thread");
    Manager manager(&mapper, &scheduler, configured.config, nullptr);
    manager.setMapId(map->getMapInfo().id);

    std::mutex mutex;
    std::condition_variable changed;
    bool inReadOut = false;
    std::atomic<bool> sawStop{false};
    auto* task = new ScriptedTask("A", {1}, log);
    task->mOnReadOut = [&](SourceMap*) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            inReadOut = true;
        }
        changed.notify_all();
        // The task's own stop request is what a long step looks at.
        while (!task->mShallExitASAP.load())
            std::this_thread::yield();
        sawStop = true;
    };
    manager.replaceTasks({task});
    ASSERT_TRUE(manager.start());
    manager.wakeUp();
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return inReadOut; });
    }
    manager.shutDown();
    EXPECT_TRUE(sawStop.load());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_EQ(manager.findTask<Mapper::AsynchronousMapperTask>(), nullptr);
    EXPECT_EQ(log.count("A"), 1u);
}
