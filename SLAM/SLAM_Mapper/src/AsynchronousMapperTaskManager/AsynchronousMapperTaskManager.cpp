/*
 * Runs the background tasks in rounds, either on its own thread after a wake-up or time-out, or on
 * a caller's thread through executeSynchronous(). A round refreshes the map summary, runs the task
 * with the highest positive priority, estimates the priorities again from the summary that task
 * took, and goes on until none is positive. If the map revision moved past the last copy, the
 * round ends by having a new map copy made. roundMutex keeps rounds apart from each other and from
 * changes to the task list, while currentMapIdMutex guards the map id that other threads may set.
 */
#include "SLAM/Mapper/AsynchronousMapperTaskManager.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserBA.h"
#include "SLAM/Mapper/MapLoader.h"
#include "SLAM/Mapper/MapPointObservationFinder.h"
#include "SLAM/Mapper/MapPointsDensifier.h"
#include "SLAM/Mapper/MapSaver.h"
#include "SLAM/Mapper/OnlineCalibrationAsyncTask.h"
#include "SLAM/Mapper/OutlierDetector.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {

namespace {

// Tests the order first, because the difference of two unsigned counts would wrap to a huge value
// if then lay in the future. 2,500,000 ns give 2.5.
double millisecondsSince(const AR::Common::TimeStamp& then) {
    const AR::Common::TimeStamp now = AR::Common::TimeStamp::current();
    if (now.getAsNanoSeconds() < then.getAsNanoSeconds())
        return 0.0;
    return double(now.getAsNanoSeconds() - then.getAsNanoSeconds()) * 1e-6;
}

} // namespace

// In synchronous mode the scheduler is dropped, and executeTasks() then posts no wake-up commands.
// The tasks are owned through raw pointers and freed in deleteTasks(). Their order here breaks
// ties between equal priorities, so moving a line can change which task runs first.
AsynchronousMapperTaskManager::AsynchronousMapperTaskManager(ExclusiveSourceMapAccessProvider* provider,
                                                             IMapCommandScheduler* scheduler, Config_Vesk& config,
                                                             KPI* kpi_)
    : AR::Common::Thread(0), taskManagerConfig(&config.SLAM.Mapper.AsynchronousMapperTaskManager),
      accessProvider(provider), mapCommandScheduler(config.SLAM.Mapper.synchronousMode ? nullptr : scheduler),
      kpi(kpi_) {
    setName("Mapper_AsyncTasks");
    tasks.push_back(new MapPointObservationFinder(config, kpi_));
    tasks.push_back(new OutlierDetector(config));
    tasks.push_back(new MapPointsDensifier(config));
    tasks.push_back(new LoopCloser(config));
    tasks.push_back(new LoopCloserBA(config));
    tasks.push_back(new MapSaver(config));
    tasks.push_back(new MapLoader(config));
    tasks.push_back(new OnlineCalibrationAsyncTask(config));
}

AsynchronousMapperTaskManager::~AsynchronousMapperTaskManager() {
    // A manager whose owner never shut it down still must not leak its thread or tasks.
    if (!mShutDown.load())
        shutDown();
}

// taskPriorities points to the same tasks and has to be emptied with them. Both callers hold
// roundMutex, so no round is using a task while it is deleted.
void AsynchronousMapperTaskManager::deleteTasks() {
    for (AsynchronousMapperTask* task : tasks)
        delete task;
    tasks.clear();
    taskPriorities.clear();
}

// Takes ownership of the new tasks. The lock makes the call wait until a running round has ended.
void AsynchronousMapperTaskManager::replaceTasks(std::vector<AsynchronousMapperTask*> newTasks) {
    roundMutex.lock();
    deleteTasks();
    tasks = std::move(newTasks);
    roundMutex.unlock();
}

// The change runs with roundMutex held, so it must not start a round itself, and a slow change
// delays the next one.
void AsynchronousMapperTaskManager::betweenRounds(const std::function<void()>& change) {
    roundMutex.lock();
    change();
    roundMutex.unlock();
}

// The order matters. The flags come first, so that new jobs are refused and a running task gives
// up at its next map access; then the thread is told to leave, and the signal cuts its sleep
// short. The tasks are deleted after the thread has stopped, as it could otherwise still be using
// them.
void AsynchronousMapperTaskManager::shutDown() {
    AR_LOG_INFO("AsynchronousMapperTaskManager::shutDown(): START");
    mShutDown.store(true);
    for (AsynchronousMapperTask* task : tasks)
        task->mShallExitASAP.store(true);
    leave();
    wakeUp();
    waitUntilStopped();
    // A synchronous round on another thread finishes before the tasks go.
    roundMutex.lock();
    deleteTasks();
    roundMutex.unlock();
    AR_LOG_INFO("AsynchronousMapperTaskManager::shutDown(): DONE");
}

void AsynchronousMapperTaskManager::wakeUp() {
    AR_LOG_INFO("AsynchronousMapperTaskManager::wakeUp(): Sending wakeup signal");
    wakeUpSignal.signal();
}

// A running round keeps the id it copied at its start; the new one counts from the next round.
void AsynchronousMapperTaskManager::setMapId(const MapId& mapId) {
    currentMapIdMutex.lock();
    currentMapId = mapId;
    currentMapIdMutex.unlock();
}

// Reaches the tasks present at the time of the call, so tasks put in later by replaceTasks() need
// the call again.
void AsynchronousMapperTaskManager::setSliceListener(SourceMapSliceListener* listener) {
    for (AsynchronousMapperTask* task : tasks)
        task->mSliceListener = listener;
}

void AsynchronousMapperTaskManager::work() {
    setPriorityValue(unsigned(getPriorityValue() + 4));
    AR_LOG_DEBUG("AsyncTask thread started.  priority: %d", getPriorityValue());
    if (tasks.empty())
        return;
    while (!exitASAP())
        workOnce(true);
}

void AsynchronousMapperTaskManager::executeSynchronous() {
    AR_LOG_INFO("AsynchronousMapperTaskManager::executeSynchronous(): START");
    workOnce(false);
    AR_LOG_INFO("AsynchronousMapperTaskManager::executeSynchronous(): DONE");
}

// One round, preceded on the thread's own path by a wait. The flag is also handed to
// executeTasks(), where it enables the copies triggered by elapsed time.
void AsynchronousMapperTaskManager::workOnce(bool waitForWakeUp) {
    if (waitForWakeUp) {
        wakeUpTiming.beginSection(true);
        // A negative setting is raised to 0, since cast to unsigned it would become a wait of
        // weeks. The wait also ends by time-out, so rounds take place without any wakeUp() call.
        const int sleepMs = std::max(0, int(taskManagerConfig->sleepMilliseconds));
        wakeUpSignal.waitAtMost(unsigned(sleepMs));
        wakeUpTiming.endSection();
        AR_LOG_INFO("AsynchronousMapperTaskManager::work [%.3f] Woke up after %.2fms",
                    AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup(),
                    wakeUpTiming.getDurationMilliseconds());
        if (exitASAP())
            return;
    }
    if (mShutDown.load())
        return;
    currentMapIdMutex.lock();
    const MapId mapId = currentMapId;
    currentMapIdMutex.unlock();
    if (!mapId.isValid())
        return;

    roundMutex.lock();
    // Refreshes mapSummary before the first priorities are estimated, and makes a copy that an
    // earlier round requested but was refused.
    accessProvider->requestExclusiveSourceMapAccess(mapId, this);
    // Sets the baseline for this round even if no copy was just made. If the round starts at
    // revision 40 and a task raises it to 42, the test below sees 42 against 40 and requests a
    // copy; a copy made at 42 during the round moves the baseline there and spares the second one.
    lastCopyRevision = mapSummary.mapRevision;
    lastCopyTime = AR::Common::TimeStamp::current();
    const size_t executed = executeTasks(mapId, waitForWakeUp);
    if (mapSummary.mapRevision != lastCopyRevision) {
        if (executed == 0)
            AR::Common::logError("numTasksExecuted!=0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
        copyRequested = true;
        accessProvider->requestExclusiveSourceMapAccess(mapId, this);
    }
    roundMutex.unlock();
}

// Returns the number of runs, not of different tasks: one task may run several times in a round.
// The loop relies on estimatePriority() dropping to 0 or below once a task has nothing left to do.
size_t AsynchronousMapperTaskManager::executeTasks(const MapId& mapId, bool asynchronous) {
    roundTiming.beginSection(true);
    updateTaskPriorities();
    size_t count = 0;
    while (!taskPriorities.empty()) {
        const TaskPriority best = taskPriorities.front();
        // A NaN priority is not greater than 0 either.
        if (!(best.priority > 0.f) || exitASAP() || mShutDown.load())
            break;
        AsynchronousMapperTask* task = best.task;
        if (asynchronous) {
            // The task records its last run in seconds; the trigger compares milliseconds.
            const double dueMs = millisecondsSince(lastCopyTime) + double(task->mStats.tOverall) * 1000.0;
            if (dueMs > double(taskManagerConfig->copyMapAfterMilliseconds))
                copyRequested = true;
        }
        // Asked before every run (the callback makes a requested copy). A refusal (an
        // unknown map, the mapper shutting down) ends the round: a task refused its
        // read-out would keep its priority and run forever. copyRequested stays set for
        // the next access; the thread itself leaves only when it is shut down.
        if (!accessProvider->requestExclusiveSourceMapAccess(mapId, this))
            break;
        task->execute(mapId, accessProvider, kpi);
        if (task->needsMapperWakeUp() && mapCommandScheduler) {
            // Read again because setMapId() may have changed the id while the task ran.
            currentMapIdMutex.lock();
            const MapId wakeId = currentMapId;
            currentMapIdMutex.unlock();
            mapCommandScheduler->scheduleEmptyMapCommand(task->getTaskName(), wakeId);
        }
        ++count;
        // The task took this summary while it held the map, so the next estimates see its changes
        // without another map access.
        mapSummary = task->mMapSummary;
        updateTaskPriorities();
    }
    roundTiming.endSection();
    AR_LOG_INFO("AsynchronousMapperTaskManager::executeTasks(): Ran %zu tasks executions in %.2fms", count,
                roundTiming.getDurationMilliseconds());
    return count;
}

void AsynchronousMapperTaskManager::updateTaskPriorities() {
    taskPriorities.clear();
    for (AsynchronousMapperTask* task : tasks)
        if (task->isEnabled())
            taskPriorities.push_back({task->estimatePriority(mapSummary), task});
    // Stable, so that equal priorities keep the task list's order; NaN sorts last.
    std::stable_sort(taskPriorities.begin(), taskPriorities.end(), [](const TaskPriority& a, const TaskPriority& b) {
        // With a plain comparison NaN would count as equal to every number, which breaks the
        // ordering that the sort requires. The priorities 0.5, NaN, 2, 0.5 come out as 2, 0.5,
        // 0.5, NaN.
        const bool aNaN = std::isnan(a.priority), bNaN = std::isnan(b.priority);
        if (aNaN || bNaN)
            return !aNaN && bNaN;
        return a.priority > b.priority;
    });
    for (size_t i = 0; i < taskPriorities.size(); ++i)
        if (taskPriorities[i].priority > 0.f)
            AR_LOG_INFO("%zu: %s priority %f", i, taskPriorities[i].task->getTaskName(),
                        double(taskPriorities[i].priority));
}

// Serves every access the manager itself requests: the summary is refreshed each time, a copy is
// made on request. copyRequested is cleared after the copy, so a refused access leaves the request
// standing.
void AsynchronousMapperTaskManager::onExclusiveSourceMapAccess(SourceMap* sourceMap,
                                                               ExclusiveSourceMapAccessCopyMaker* copyMaker) {
    mapSummary.update(sourceMap);
    if (!copyRequested)
        return;
    const int ms = int(millisecondsSince(lastCopyTime));
    AR_LOG_INFO("AsynchronousMapperTaskManager::onExclusiveSourceMapAccess(): Making map copy (%d ms since last "
                "copy, current rev: %d, prev rev: %d)",
                ms, int(mapSummary.mapRevision), int(lastCopyRevision));
    copyMaker->updateMapCopy(sourceMap);
    AR_LOG_INFO("AsynchronousMapperTaskManager::onExclusiveSourceMapAccess(): DONE");
    lastCopyRevision = mapSummary.mapRevision;
    lastCopyTime = AR::Common::TimeStamp::current();
    copyRequested = false;
}

// Hands a job to the task of type T, then runs a round at once or signals the thread. True means
// that the job was accepted, not that it succeeded; false means shutdown, no such task, or a
// refusal by the task itself.
template <typename T, typename Schedule>
bool AsynchronousMapperTaskManager::scheduleJob(bool synchronous, Schedule schedule) {
    if (mShutDown.load())
        return false;
    T* task = findTask<T>();
    if (!task || !schedule(*task))
        return false;
    if (synchronous)
        executeSynchronous();
    else
        wakeUp();
    return true;
}

bool AsynchronousMapperTaskManager::scheduleSaveAnchor(const MapId& mapId, const AR::Common::UUID& anchor,
                                                       FileMap::FMapData& data, bool synchronous) {
    return scheduleJob<MapSaver>(synchronous,
                                 [&](MapSaver& saver) { return saver.scheduleSaveAnchor(mapId, anchor, data); });
}

bool AsynchronousMapperTaskManager::scheduleSaveMap(const MapId& mapId, FileMap::FMapData& data, bool synchronous) {
    return scheduleJob<MapSaver>(synchronous, [&](MapSaver& saver) { return saver.scheduleSaveMap(mapId, data); });
}

bool AsynchronousMapperTaskManager::scheduleLoadMap(const MapId& mapId, const FileMap::FMapData& data, int parameter,
                                                    bool synchronous) {
    return scheduleJob<MapLoader>(synchronous,
                                  [&](MapLoader& loader) { return loader.scheduleLoadMap(mapId, data, parameter); });
}

// Also gives 0 when the list holds no MapSaver, as after shutDown().
uint32_t AsynchronousMapperTaskManager::getMapSaverStatus() const {
    const MapSaver* saver = findTask<MapSaver>();
    return saver ? saver->getStatus() : 0u;
}

int AsynchronousMapperTaskManager::getMapLoaderStatus() const {
    const MapLoader* loader = findTask<MapLoader>();
    return loader ? loader->getStatus() : 0;
}

} // namespace Mapper
} // namespace SLAM
