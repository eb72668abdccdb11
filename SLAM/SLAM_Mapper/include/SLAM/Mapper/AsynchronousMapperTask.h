// SLAM::Mapper::AsynchronousMapperTask: the base of the mapper's background
// tasks (observation finder, outlier detector, densifier, loop closer, map
// saver and loader, ...). The task manager ranks the enabled tasks by the
// priority each estimates from its summary of the source map and runs the
// best; a run (execute) is three steps: the read-out while the provider lends
// the map exclusively, the processing on the task's own copies without any
// lock, and the write-back under exclusive access again. Processing and
// write-back happen only when the read-out named a map with work
// (mWorkMapId). Each run logs its timings; a completed one hands a KPI event
// (the counters the task set, the others -1) to the KPI record.
//
// Threads: everything on the task manager's thread ("Mapper_AsyncTasks", or
// the thread of a synchronous round); mShallExitASAP may be set from the
// thread that shuts the manager down. Each task keeps its own stopwatches, so
// runs of two tasks on two threads do not disturb each other's timings.
#pragma once

#include "SLAM/KPI.h"
#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/SourceMapSliceListener.h"
#include "SLAM/Types.h"

#include "AR/Common/BaseType.h"
#include "AR/Common/Time.h"

#include <atomic>
#include <cstdint>

namespace SLAM {

class KPI;
class SourceMap;

namespace Mapper {

class AsynchronousMapperTask : public ExclusiveSourceMapAccessor {
public:
    // The steps of executeStep.
    enum Step : uint8_t { READ_OUT = 0, PROCESSING = 1, WRITE_BACK = 2, IDLE = 3 };

    // Timings of the current run (seconds), the map revision around it and
    // the number of positive estimates since the last run.
    struct STATS {
        float tRWait = 0.f;
        float tRead = 0.f;
        float tProcess = 0.f;
        float tWWait = 0.f;
        float tWrite = 0.f;
        float tOverall = 0.f;
        int32_t mapRevBefore = 0;
        int32_t mapRevAfter = 0;
        int32_t waitCount = 0;
        void reset() { *this = STATS(); }
    };

    // What the priorities are estimated from.
    struct MapSummary {
        MapId mapId;
        int32_t numKeyframesAdded = 0;
        int32_t numKeyframes = 0;
        int32_t numMapPoints = 0;
        int32_t mapRevision = 0;
        int32_t gbaRevision = 0;
        KeyframeId lastKeyframeId; // largest id of the keyframes with an image time stamp (not loaded)
        // Largest finalized primary-camera keyframe without, and with, KEYFRAME_LOADED
        // (a merge clears the flag of loaded keyframes but not their time stamp).
        KeyframeId lastFinalizedKeyframeId;
        KeyframeId lastFinalizedLoadedKeyframeId;
        void update(const SourceMap* sourceMap);
    };

    AsynchronousMapperTask();
    ~AsynchronousMapperTask() override;
    AsynchronousMapperTask(const AsynchronousMapperTask&) = delete;
    AsynchronousMapperTask& operator=(const AsynchronousMapperTask&) = delete;
    AR_TYPE_IDENTITY(AsynchronousMapperTask, ExclusiveSourceMapAccessor);

    // Runs the pending step (executeStep) on the lent map.
    void onExclusiveSourceMapAccess(SourceMap* sourceMap, ExclusiveSourceMapAccessCopyMaker* copyMaker) override;
    // One run on the map of that id; the KPI record may be null.
    virtual void execute(const MapId& mapId, ExclusiveSourceMapAccessProvider* provider, KPI* kpi);
    // Lives as long as the program.
    virtual const char* getTaskName() const = 0;
    // Above 0: there is work. May count waitCount; the summary is the manager's.
    virtual float estimatePriority(const MapSummary& summary) = 0;
    virtual bool isEnabled() const = 0;
    // True: the manager wakes the command thread for the run's map after execute.
    virtual bool needsMapperWakeUp() const;
    // Under exclusive access: copy out what processing needs; set mWorkMapId when there is work.
    virtual void executeReadOut(SourceMap* sourceMap);
    // Without a lock: the task's own copies only.
    virtual void executeProcessing();
    // Under exclusive access: apply the results.
    virtual void executeWriteBack(SourceMap* sourceMap);

    // Every counter of mAsyncEvent to -1, its text empty.
    void resetCountingKPI();
    // The INFO line of a run.
    void logStats(const char* taskName, const char* status);
    // A copy of mAsyncEvent with the name, the time and the timings (ms), to the record.
    void logTimingKPIs(const char* taskName, KPI* kpi);

    STATS mStats;
    AsyncEvent mAsyncEvent;
    // The summary the task last saw: refreshed by each write-back; the
    // manager adopts it after every run.
    MapSummary mMapSummary;
    uint8_t executeStep = IDLE;
    MapId mWorkMapId;
    std::atomic<bool> mShallExitASAP{false};
    SourceMapSliceListener* mSliceListener = nullptr; // not owned

protected:
    AR::Common::Timing chrono;        // the current step
    AR::Common::Timing chronoOverall; // the whole run
};

} // namespace Mapper
} // namespace SLAM
