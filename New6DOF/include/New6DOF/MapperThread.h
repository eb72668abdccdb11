// New6DOF::MapperThread: the thread that runs one background map task at a
// time. The tracker hands a task over (runMapper), the thread runs its
// runAsync, and the tracker writes its results back (finishTask) once the
// state says FinishedWork; the hand-off state lives under one mutex with a
// condition variable (ConditionVble).
//
// In deterministic mode ("BackgroundMapOptimizer.deterministic") the state the
// tracker acts on no longer depends on thread timing: a task estimated at N
// frames and started on frame k is reported busy on frames k+1 .. k+N and
// finished on frame k+N+1, the tracker waiting for the thread when it is late.
//
// Every started task gets exactly one finish(): from the tracker, or at
// shutdown from the destroying thread (a result waiting) or from the mapper
// thread itself (a task still running).
#pragma once

#include "New6DOF/BackgroundMapperTask.h"
#include "New6DOF/New6DOFParams.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace New6DOF {

class ConditionVble {
public:
    enum WorkState : uint8_t { NoWork = 0, HasWork = 1, FinishedWork = 2, Exiting = 3 };

    // Sets a new state (never NoWork, only over NoWork unless Exiting) and
    // wakes the thread; the previous state.
    WorkState notify(WorkState state);
    // Waits while idle or finished; HasWork or Exiting.
    WorkState wait();
    // After runAsync: FinishedWork, or Exiting when the end was asked for.
    WorkState finishedWork();
    void finishWriteback();
    WorkState getWorkState();

    std::mutex mutex;
    std::condition_variable condition;
    WorkState workState = NoWork;
};

class MapperThread {
public:
    using WorkState = ConditionVble::WorkState;

    // Starts the thread, which waits for a task.
    explicit MapperThread(const New6DOFParams& params);
    // Ends the thread; see the header comment for the finish() of a task in flight.
    ~MapperThread();
    MapperThread(const MapperThread&) = delete;
    MapperThread& operator=(const MapperThread&) = delete;

    // Hands a task over; HasWork.
    WorkState runMapper(BackgroundMapperTask* newTask);
    // The state to act on this frame (deterministic mode filters it).
    WorkState getMapperState();
    // The deterministic filter: false while the task's frames are not over
    // (the state then reads HasWork); waits for the thread when it is late.
    bool waitForMapper(WorkState& state);
    // The finished task's write-back, on the tracker's side.
    void finishTask();

    // Tests only: called on the mapper thread before every task's runAsync,
    // process-wide (a gate there shows whether the tracker waits). Null: none.
    using RunHook = void (*)(const BackgroundMapperTask& task);
    static void setRunHook(RunHook hook);

    struct DeterministicMapper {
        struct DebugDeterministicMapper {
            ~DebugDeterministicMapper();
            int32_t mapperFinishedFirst = 0;
            int32_t trackerFinishedFirst = 0;
        };
        int32_t framesLeft = 0;
        DebugDeterministicMapper debug;
    };

    std::unique_ptr<std::thread> thread;
    ConditionVble condition;
    const New6DOFParams& params;
    BackgroundMapperTask* task = nullptr;
    DeterministicMapper deterministic;

private:
    void mapperThreadFn();
};

} // namespace New6DOF
