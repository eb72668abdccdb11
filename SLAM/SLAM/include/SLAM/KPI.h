// SLAM::KPI: the mapper's record of key performance indicators. The mapping
// bridge that owns it hands it to the mapper; the mapper's threads append
// their events, each list under its own mutex. So far it keeps the events of
// map copies; a synchronous task keeps its SyncEvent.
#pragma once

#include "AR/Common/Mutex.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <string>

namespace SLAM {

// One run of a synchronous mapper task: the task keeps one as its record of
// the latest run, the mapper stamps it with the name, the time and the
// duration and appends a copy to the KPI record.
struct SyncEvent {
    // The counters of one run, in the order of the statistics log. -1 means
    // not set by the run.
    struct CountingKPIs {
        int32_t unlogged0 = -1;
        int64_t kfCreator_frameTimeStamp = -1;
        int32_t kfCreator_numNewMappoints = -1;
        int32_t kfCreator_numNewMappointsTrackedbytracker = -1;
        int32_t kfCreator_numUntestedvisibleMappoints = -1;
        int32_t kfCreator_numtrackedUntestedVisisbleMappoints = -1;
        int32_t kfCreator_frameUniqueId = -1;
        int32_t unlogged1[11] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        int32_t BA_numVariables = -1;
        int32_t BA_numConstraints = -1;
        std::string BA_convergence;
        int32_t BA_numIterations = -1;
        int32_t unlogged2[2] = {0, 0};
        int32_t BA_numInertialConstraintsUsed = -1;
        int32_t BA_numInertialConstraintsTotal = -1;
        int32_t kfRemover_frameUniqueId = -1;
        int32_t kfRemover_numFramesProcessed = -1;
        int32_t RelocatorSyncTask_numObsChecked = -1;
        int32_t RelocatorSyncTask_numObsAdded = -1;
        int32_t RelocatorSyncTask_numMapptsAdded = -1;
        int32_t RelocatorSyncTask_numMapptsRemoved = -1;
        int32_t RelocatorSyncTask_numkfsAdded = -1;
        int32_t RelocatorSyncTask_numkfsRemoved = -1;
        bool LoopCloser_loopDetected = false;
        bool LoopCloser_IsMapConnectorOrLoopCloser = false;
        bool LoopCloser_LCsucceeded = false;
        // Mean reprojection errors (pixels) after a map optimisation, 0 when
        // not measured; not written to the statistics log.
        float mapReprojectionError = 0.f;
        float sliceReprojectionError = 0.f;

        // Every value back to the reset value above.
        void kpiReset() { *this = CountingKPIs(); }
    };

    const char* name = nullptr; // the task's name, not owned
    float timestamp = 0.f;      // seconds since start-up
    float tOverall = 0.f;       // milliseconds
    CountingKPIs countingKPIs;
};

// One copy of the source map into a tracker's map copy.
struct MapCopyEvent {
    const char* name = nullptr; // the copier's entry point, not owned
    float timestamp = 0.f;      // seconds since start-up
    float tOverall = 0.f;       // milliseconds, as the copier measures them
};

class KPI {
public:
    KPI() = default;
    KPI(const KPI&) = delete;
    KPI& operator=(const KPI&) = delete;

    // Any thread.
    void addMapCopyEvent(const MapCopyEvent& event);
    // The events collected so far, in order.
    AR::Common::Vector<MapCopyEvent> getMapCopyEvents() const;

private:
    AR::Common::Vector<MapCopyEvent> mapCopyEvents; // collecting
    mutable AR::Common::Mutex mapCopyEventsMutex;
};

} // namespace SLAM
