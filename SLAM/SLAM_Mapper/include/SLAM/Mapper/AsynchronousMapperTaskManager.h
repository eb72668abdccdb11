// SLAM::Mapper::AsynchronousMapperTaskManager: the mapper's background
// thread ("Mapper_AsyncTasks") and its eight tasks (observation finder,
// outlier detector, densifier, loop closer, loop-closure BA, map saver, map
// loader, online calibration). Each round ranks the enabled tasks by the
// priority each estimates from the manager's map summary and runs the most
// urgent one while its priority is above 0, re-ranking after every run. While
// long tasks change the map it refreshes the trackers' map copy before a task
// whose run would make the copy older than "copyMapAfterMilliseconds". It is
// also the way in for saving and loading maps and anchors.
//
// Threads: the rounds run on its own thread, or (synchronous mode) on the
// caller of executeSynchronous; wakeUp, setMapId, the schedule calls and the
// status getters from any thread. A synchronous-mode round and a save's
// synchronous round are serialised by the round mutex.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/KPI.h"
#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/Mapper/IMapCommandScheduler.h"
#include "SLAM/SourceMapSliceListener.h"

#include "FileMap/FMapData.h"

#include "AR/Common/Condition.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Thread.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace SLAM {
namespace Mapper {

class AsynchronousMapperTaskManager : AR::Common::Thread, public ExclusiveSourceMapAccessor {
public:
    struct TaskPriority {
        float priority;
        AsynchronousMapperTask* task;
    };

    AsynchronousMapperTaskManager(ExclusiveSourceMapAccessProvider* provider, IMapCommandScheduler* scheduler,
                                  Config_Vesk& config, KPI* kpi);
    // The tasks are deleted by shutDown; the owner calls it first.
    ~AsynchronousMapperTaskManager() override;
    AsynchronousMapperTaskManager(const AsynchronousMapperTaskManager&) = delete;
    AsynchronousMapperTaskManager& operator=(const AsynchronousMapperTaskManager&) = delete;

    using AR::Common::Thread::getPriorityValue;
    using AR::Common::Thread::isRunning;
    using AR::Common::Thread::start;

    // Stops the tasks early, ends the thread, then deletes the tasks.
    void shutDown();
    void wakeUp();
    void setMapId(const MapId& mapId);
    void setSliceListener(SourceMapSliceListener* listener);
    // One round on the caller's thread, without waiting.
    void executeSynchronous();
    void workOnce(bool waitForWakeUp);
    size_t executeTasks(const MapId& mapId, bool asynchronous);
    void updateTaskPriorities();

    void onExclusiveSourceMapAccess(SourceMap* sourceMap, ExclusiveSourceMapAccessCopyMaker* copyMaker) override;

    // False when the saver or loader refuses the job (or after shutDown).
    bool scheduleSaveAnchor(const MapId& mapId, const AR::Common::UUID& anchor, FileMap::FMapData& data,
                            bool synchronous);
    bool scheduleSaveMap(const MapId& mapId, FileMap::FMapData& data, bool synchronous);
    bool scheduleLoadMap(const MapId& mapId, const FileMap::FMapData& data, int parameter, bool synchronous);
    // 0 when idle, and after shutDown.
    uint32_t getMapSaverStatus() const;
    int getMapLoaderStatus() const;

    // The first task of that class, or null.
    template <typename T> T* findTask() const {
        for (AsynchronousMapperTask* task : tasks)
            if (task->isOfType(T::getClassType()))
                return static_cast<T*>(task);
        return nullptr;
    }
    // Replaces the task list (takes ownership); for tests that script tasks.
    void replaceTasks(std::vector<AsynchronousMapperTask*> newTasks);
    // Runs change between two rounds: for settings the tasks read while a round runs.
    void betweenRounds(const std::function<void()>& change);
    const std::vector<TaskPriority>& getTaskPriorities() const { return taskPriorities; }
    // True once shutDown has begun, or the thread was told to leave.
    bool isStopping() const { return exitASAP() || mShutDown.load(); }

protected:
    void work() override;

private:
    // Hands a job to the task of type T through schedule, then runs the round
    // (synchronous mode) or wakes the thread; false when shut down or refused.
    template <typename T, typename Schedule>
    bool scheduleJob(bool synchronous, Schedule schedule);
    void deleteTasks();

    const Config_Mapper::Config_AsynchronousMapperTaskManager* taskManagerConfig;
    std::vector<AsynchronousMapperTask*> tasks;
    std::vector<TaskPriority> taskPriorities;
    ExclusiveSourceMapAccessProvider* accessProvider;
    IMapCommandScheduler* mapCommandScheduler;
    AR::Common::Timing roundTiming;
    AR::Common::Timing wakeUpTiming;
    KPI* kpi;
    mutable AR::Common::Mutex currentMapIdMutex;
    MapId currentMapId;
    AR::Common::SynchronizerWithState wakeUpSignal{false};
    AsynchronousMapperTask::MapSummary mapSummary;
    AR::Common::TimeStamp lastCopyTime;
    int32_t lastCopyRevision = 0;
    bool copyRequested = false;
    // Serialises rounds: the thread's, a synchronous-mode round, a synchronous save's.
    AR::Common::Mutex roundMutex;
    std::atomic<bool> mShutDown{false};
};

} // namespace Mapper
} // namespace SLAM
