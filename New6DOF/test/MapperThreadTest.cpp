// The mapper thread's hand-off with a scripted task: the deterministic frame
// count with the mapper or the tracker finishing first, the free-running
// states, and shutdown while the task runs or waits for its write-back.
// Every started task gets exactly one finish().
#include "New6DOF/MapperThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace New6DOF {
namespace {

using WorkState = ConditionVble::WorkState;

// runAsync blocks until released (when gated) and then counts itself.
class ScriptedTask : public BackgroundMapperTask {
public:
    explicit ScriptedTask(int frames, bool gated) : frames(frames), open(!gated) {}
    void runAsync() override {
        {
            std::unique_lock<std::mutex> lock(mutex);
            started = true;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
        }
        ++runs;
    }
    void finish() override { ++finishes; }
    int estimateNumFrames() const override { return frames; }

    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void waitStarted() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return started; });
    }

    const int frames;
    std::atomic<int> runs{0}, finishes{0};

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open;
    bool started = false;
};

// Waits until the thread has left runAsync.
void waitFor(MapperThread& mapper, WorkState state) {
    while (mapper.condition.getWorkState() != state)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

struct DeterministicCase {
    int frames;
    bool mapperFirst;
};

class Deterministic : public ::testing::TestWithParam<DeterministicCase> {};

// Started on frame k: busy on k+1 .. k+N, written back on k+N+1.
TEST_P(Deterministic, BusyForTheEstimatedFramesThenFinished) {
    const DeterministicCase c = GetParam();
    New6DOFParams params;
    params.BackgroundMapOptimizer.deterministic = true;
    ScriptedTask task(c.frames, !c.mapperFirst);
    {
        MapperThread mapper(params);
        EXPECT_EQ(mapper.runMapper(&task), ConditionVble::HasWork);
        if (c.mapperFirst)
            waitFor(mapper, ConditionVble::FinishedWork);
        for (int frame = 1; frame <= c.frames; ++frame)
            EXPECT_EQ(mapper.getMapperState(), ConditionVble::HasWork) << frame;
        // The tracker is due on frame k+N+1 and waits for a late mapper. The
        // frame's state is read while the task is still held, so the tracker is
        // first however the threads are scheduled; the task is let go only then.
        if (c.mapperFirst) {
            EXPECT_EQ(mapper.getMapperState(), ConditionVble::FinishedWork);
        } else {
            task.waitStarted();
            WorkState state = mapper.condition.getWorkState();
            EXPECT_EQ(state, ConditionVble::HasWork);
            std::thread releaser([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                task.release();
            });
            EXPECT_TRUE(mapper.waitForMapper(state));
            releaser.join();
            EXPECT_EQ(state, ConditionVble::FinishedWork);
        }
        EXPECT_EQ(task.runs, 1);
        EXPECT_EQ(task.finishes, 0);
        mapper.finishTask();
        EXPECT_EQ(task.finishes, 1);
        EXPECT_EQ(mapper.getMapperState(), ConditionVble::NoWork);
        EXPECT_EQ(mapper.deterministic.debug.mapperFinishedFirst, c.mapperFirst ? 1 : 0);
        EXPECT_EQ(mapper.deterministic.debug.trackerFinishedFirst, c.mapperFirst ? 0 : 1);
    }
    EXPECT_EQ(task.finishes, 1);
}

INSTANTIATE_TEST_SUITE_P(Frames, Deterministic,
                         ::testing::Values(DeterministicCase{0, true}, DeterministicCase{1, true},
                                           DeterministicCase{3, true}, DeterministicCase{0, false},
                                           DeterministicCase{1, false}, DeterministicCase{3, false}),
                         [](const ::testing::TestParamInfo<DeterministicCase>& info) {
                             return std::to_string(info.param.frames) +
                                    (info.param.mapperFirst ? "MapperFirst" : "TrackerFirst");
                         });

TEST(MapperThread, FreeRunningStatesFollowTheThread) {
    New6DOFParams params;
    params.BackgroundMapOptimizer.deterministic = false;
    ScriptedTask task(3, true);
    MapperThread mapper(params);
    EXPECT_EQ(mapper.getMapperState(), ConditionVble::NoWork);
    mapper.runMapper(&task);
    task.waitStarted();
    EXPECT_EQ(mapper.getMapperState(), ConditionVble::HasWork);
    task.release();
    waitFor(mapper, ConditionVble::FinishedWork);
    EXPECT_EQ(mapper.getMapperState(), ConditionVble::FinishedWork);
    mapper.finishTask();
    EXPECT_EQ(mapper.getMapperState(), ConditionVble::NoWork);
    // A second task after the write-back.
    ScriptedTask next(0, false);
    mapper.runMapper(&next);
    waitFor(mapper, ConditionVble::FinishedWork);
    mapper.finishTask();
    EXPECT_EQ(task.finishes, 1);
    EXPECT_EQ(next.finishes, 1);
}

// Shutdown finishes a task in flight once: the mapper thread does it for a
// task still running, the destroying thread for a result not written back.
TEST(MapperThread, ShutdownFinishesATaskInFlightExactlyOnce) {
    New6DOFParams params;
    for (bool running : {true, false}) {
        ScriptedTask task(0, running);
        std::thread releaser;
        {
            MapperThread mapper(params);
            mapper.runMapper(&task);
            if (running) {
                task.waitStarted();
                // The destructor below starts while the task is still in
                // runAsync; the releaser lets it end.
                releaser = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    task.release();
                });
            } else {
                waitFor(mapper, ConditionVble::FinishedWork);
            }
        }
        if (releaser.joinable())
            releaser.join();
        EXPECT_EQ(task.runs, 1) << running;
        EXPECT_EQ(task.finishes, 1) << running;
    }
    // A thread with nothing to do ends at once.
    { MapperThread idle(params); }
}

} // namespace
} // namespace New6DOF
