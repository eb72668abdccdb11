/*
 * Runs one mapping task at a time on a background thread and hands its result back to the thread
 * that queued it. A single state under one mutex steers this: runMapper sets HasWork, the mapper
 * thread runs the task and sets FinishedWork, and finishTask writes the result back on the
 * caller's thread and returns to NoWork. A caller polls getMapperState and must call finishTask
 * after FinishedWork before it queues another task. The destructor sets Exiting, which ends the
 * loop. In deterministic mode the reported state follows a frame countdown instead of the thread's
 * real speed.
 */
#include "New6DOF/MapperThread.h"

#include "AR/Common/Logger.h"

#include <atomic>
#include <chrono>

namespace New6DOF {

namespace {

bool debugOn() { return AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG; }

std::atomic<MapperThread::RunHook> runHook{nullptr};

} // namespace

void MapperThread::setRunHook(RunHook hook) { runHook.store(hook); }

// --- the hand-off ---

ConditionVble::WorkState ConditionVble::notify(WorkState state) {
    std::lock_guard<std::mutex> lock(mutex);
    // Exiting may replace whatever state is current; other states may only be entered from NoWork,
    // so a pending result is not overwritten.
    if (state != Exiting) {
        AR_ASSERT(state == Exiting || workState == NoWork);
        AR_ASSERT(state != NoWork);
    }
    const WorkState previous = workState;
    workState = state;
    condition.notify_one();
    return previous;
}

ConditionVble::WorkState ConditionVble::wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // FinishedWork keeps the waiter asleep too: that state belongs to the owner, who still has to
    // write the result back.
    condition.wait(lock, [this] { return workState != NoWork && workState != FinishedWork; });
    return workState;
}

ConditionVble::WorkState ConditionVble::finishedWork() {
    std::lock_guard<std::mutex> lock(mutex);
    // Exiting must survive here, or a shutdown requested during the work would be lost.
    if (workState == Exiting)
        return Exiting;
    AR_ASSERT(workState == HasWork);
    workState = FinishedWork;
    return workState;
}

void ConditionVble::finishWriteback() {
    std::lock_guard<std::mutex> lock(mutex);
    AR_ASSERT(workState == FinishedWork);
    workState = NoWork;
}

ConditionVble::WorkState ConditionVble::getWorkState() {
    std::lock_guard<std::mutex> lock(mutex);
    return workState;
}

// --- the thread ---

MapperThread::MapperThread(const New6DOFParams& p) : params(p) {
    // Started in the constructor body, when the members already exist, because the new thread
    // locks the condition at once.
    thread = std::make_unique<std::thread>([this] { mapperThreadFn(); });
}

void MapperThread::mapperThreadFn() {
    for (;;) {
        WorkState state;
        {
            std::unique_lock<std::mutex> lock(condition.mutex);
            condition.condition.wait(lock, [this] {
                return condition.workState != ConditionVble::NoWork && condition.workState != ConditionVble::FinishedWork;
            });
            state = condition.workState;
        }
        if (state == ConditionVble::Exiting)
            return;
        if (state != ConditionVble::HasWork)
            AR_REPORT("state == ConditionVble::HasWork");
        // Read without the lock: runMapper stores the pointer before it publishes HasWork under
        // the mutex, so seeing HasWork makes the pointer visible too.
        BackgroundMapperTask* current = task;
        if (current) {
            if (const RunHook hook = runHook.load())
                hook(*current);
            current->runAsync();
        }
        std::unique_lock<std::mutex> lock(condition.mutex);
        if (condition.workState == ConditionVble::Exiting) {
            // Released first so that finish() does not run with the state mutex held.
            lock.unlock();
            // Shutdown came while the task ran: nobody else will finish it.
            if (current)
                current->finish();
            task = nullptr;
            return;
        }
        if (condition.workState != ConditionVble::HasWork)
            AR_REPORT("workState == HasWork");
        condition.workState = ConditionVble::FinishedWork;
    }
}

MapperThread::WorkState MapperThread::runMapper(BackgroundMapperTask* newTask) {
    AR_ASSERT(!task);
    if (!AR_CHECK(newTask))
        return condition.getWorkState();
    // Task and frame count are stored before HasWork is published, since the mapper thread may
    // start as soon as the mutex is free.
    task = newTask;
    deterministic.framesLeft = newTask->estimateNumFrames();
    {
        std::lock_guard<std::mutex> lock(condition.mutex);
        if (!(condition.workState == ConditionVble::Exiting || condition.workState == ConditionVble::NoWork))
            AR_REPORT("state == Exiting || workState == NoWork");
        condition.workState = ConditionVble::HasWork;
        condition.condition.notify_one();
    }
    return ConditionVble::HasWork;
}

MapperThread::WorkState MapperThread::getMapperState() {
    WorkState state = condition.getWorkState();
    if (!params.BackgroundMapOptimizer.deterministic)
        return state;
    waitForMapper(state);
    return state;
}

bool MapperThread::waitForMapper(WorkState& state) {
    // With framesLeft at 3, three calls report HasWork even if the thread is already done; the
    // fourth delivers the result, waiting for it if necessary.
    if (deterministic.framesLeft > 0) {
        --deterministic.framesLeft;
        AR_ASSERT(state != ConditionVble::NoWork);
        if (state != ConditionVble::Exiting)
            state = ConditionVble::HasWork;
        return false;
    }
    if (state == ConditionVble::NoWork)
        return true;
    if (state == ConditionVble::FinishedWork) {
        ++deterministic.debug.mapperFinishedFirst;
        if (debugOn())
            AR_LOG_DEBUG("Mapper finished first");
        return true;
    }
    ++deterministic.debug.trackerFinishedFirst;
    if (debugOn())
        AR_LOG_DEBUG("Tracker finished first");
    // The task's frames are over: its result is due on this frame, so wait.
    while (state != ConditionVble::FinishedWork && state != ConditionVble::Exiting) {
        // Polls every millisecond, because the mapper thread sets FinishedWork without signalling
        // the condition.
        std::this_thread::sleep_for(std::chrono::nanoseconds(1000000));
        state = condition.getWorkState();
    }
    return true;
}

// Runs finish() on the calling thread. The task pointer is cleared before the state returns to
// NoWork, as runMapper expects both to be free.
void MapperThread::finishTask() {
    if (task)
        task->finish();
    task = nullptr;
    condition.finishWriteback();
}

MapperThread::DeterministicMapper::DebugDeterministicMapper::~DebugDeterministicMapper() {
    if (mapperFinishedFirst + trackerFinishedFirst > 0 && debugOn())
        AR_LOG_DEBUG("Mapper finished first %d times; tracker finished first %d times", mapperFinishedFirst,
                     trackerFinishedFirst);
}

MapperThread::~MapperThread() {
    WorkState old;
    {
        std::lock_guard<std::mutex> lock(condition.mutex);
        // The old state decides who calls finish(): on FinishedWork the mapper thread is only
        // waiting, so the destructor does it; a task still running is finished by the mapper
        // thread itself.
        old = condition.workState;
        condition.workState = ConditionVble::Exiting;
        condition.condition.notify_one();
    }
    // A result computed but not written back is still written back.
    if (old == ConditionVble::FinishedWork && task) {
        task->finish();
        task = nullptr;
    }
    if (debugOn())
        AR_LOG_DEBUG("~MapperThread: Notify complete");
    {
        std::lock_guard<std::mutex> lock(condition.mutex);
        condition.workState = ConditionVble::Exiting;
        condition.condition.notify_one();
    }
    if (debugOn())
        AR_LOG_DEBUG("~MapperThread: waiting for mapper thread to finish");
    // Joining is required: destroying a joinable std::thread terminates the program.
    if (thread && thread->joinable())
        thread->join();
    if (debugOn())
        AR_LOG_DEBUG("~MapperThread: map unlocked");
}

} // namespace New6DOF
