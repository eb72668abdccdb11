// SLAM::KPI: the mapper's record of key performance indicators: per-frame
// counters and step times, and the events of synchronous task runs,
// asynchronous task runs and map copies. It formats its content as the
// "MAPPER_KPI" log line and as the fields of the statistics log its owner
// writes.
//
// Owned by a mapping bridge, lent by pointer to the mapper and its tasks. The
// mapper's threads append events, each collecting list under its own mutex.
// fillSLAMKPIBuffers, on the owner's thread, moves what was collected to the
// output lists, taking the three mutexes in the order asynchronous,
// synchronous, map copy. Everything else (counters, step times, values, output
// lists, serialisers) belongs to the owner's thread and takes no lock.
//
// Event names are not copied: pass static texts only.
#pragma once

#include "AR/Common/Mutex.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace SLAM {

// One copy of the source map into a tracker's map copy.
struct MapCopyEvent {
    const char* name = nullptr; // the copier's entry point, not owned
    float timestamp = 0.f;      // seconds since start-up
    float tOverall = 0.f;       // milliseconds, as the copier measures them
};

// One run of a synchronous mapper task, with the counters the tasks fill.
struct SyncEvent {
    struct CountingKPIs {
        CountingKPIs() { kpiReset(); }
        // Every counter -1 (not set), the two unlogged ones after the BA
        // iteration count 0, the convergence text empty, the flags false.
        void kpiReset();

        int32_t unlogged0;
        int64_t kfCreator_frameTimeStamp;
        int32_t kfCreator_numNewMappoints;
        int32_t kfCreator_numNewMappointsTrackedbytracker;
        int32_t kfCreator_numUntestedvisibleMappoints;
        int32_t kfCreator_numtrackedUntestedVisisbleMappoints;
        int32_t kfCreator_frameUniqueId;
        int32_t unlogged1[11];
        int32_t BA_numVariables;
        int32_t BA_numConstraints;
        std::string BA_convergence;
        int32_t BA_numIterations;
        int32_t unlogged2[2];
        int32_t BA_numInertialConstraintsUsed;
        int32_t BA_numInertialConstraintsTotal;
        int32_t kfRemover_frameUniqueId;
        int32_t kfRemover_numFramesProcessed;
        int32_t RelocatorSyncTask_numObsChecked;
        int32_t RelocatorSyncTask_numObsAdded;
        int32_t RelocatorSyncTask_numMapptsAdded;
        int32_t RelocatorSyncTask_numMapptsRemoved;
        int32_t RelocatorSyncTask_numkfsAdded;
        int32_t RelocatorSyncTask_numkfsRemoved;
        bool LoopCloser_loopDetected;
        bool LoopCloser_IsMapConnectorOrLoopCloser;
        bool LoopCloser_LCsucceeded;
        // Mean reprojection errors (pixels) after a map optimisation, 0 when not
        // measured (reset to 0); not written to the statistics log.
        float mapReprojectionError;
        float sliceReprojectionError;
    };

    const char* name = nullptr; // the task's name, not owned
    float timestamp = 0.f;      // seconds since start-up
    float tOverall = 0.f;       // milliseconds, as the task records it
    CountingKPIs counting;
};

// One run of an asynchronous mapper task: its durations in milliseconds (the
// whole run, the waits for read and write access, read-out, processing,
// write-back) and the counters of the tasks.
struct AsyncEvent {
    const char* name = nullptr; // the task's name, not owned
    float timestamp = 0.f;      // seconds since start-up
    float tOverall = 0.f;
    float tRWait = 0.f;
    float tRead = 0.f;
    float tProcess = 0.f;
    float tWWait = 0.f;
    float tWrite = 0.f;
    int32_t patchNormal_numMappointsProcessed = 0;
    int32_t patchNormal_numMapPointsUpdated = 0;
    int32_t outlierDetector_numPointsProcessed = 0;
    int32_t outlierDetector_numOutlierPoints = 0;
    int32_t outlierDetector_numOutlierObservations = 0;
    int32_t mappointDensifier_numMappointsCandidate = 0;
    int32_t mappointDensifier_numMappointsAdded = 0;
    int32_t mappointObservFinder_numObservationAdded = 0;
    int32_t unlogged[2] = {0, 0};
    int32_t loopDetector_result = 0;
    int32_t loopDetector_candidateKfId = 0;
    int32_t loopDetector_inliers = 0;
    int32_t loopDetector_numCandidates = 0;
    int32_t loopDetector_numOfComponents = 0;
    int32_t loopCloserBA_numIterations = 0;
    std::string loopCloserBA_convergenceReason;
    int32_t loopCloserBA_numConstraints = 0;
    int32_t loopCloserBA_numVariables = 0;
};

// "%02d:%02d.%03d": whole minutes (not wrapped), seconds within the minute,
// milliseconds cut towards zero; cut to the buffer's size.
void formatTimeSinceStartup(double seconds, char* buffer, int size);

class KPI {
public:
    KPI();
    ~KPI() = default;
    KPI(const KPI&) = delete;
    KPI& operator=(const KPI&) = delete;

    // Appenders: any thread.
    void addAsyncEvent(const AsyncEvent& event);
    void addSyncEvent(const SyncEvent& event);
    void addMapCopyEvent(const MapCopyEvent& event);
    // The map-copy events collected since the last swap, in order.
    AR::Common::Vector<MapCopyEvent> getMapCopyEvents() const;

    // The owner's swap: the collected events become the output lists (the
    // previous output events are dropped); the asynchronous and synchronous
    // collecting lists give their storage back, the map-copy list keeps it.
    void fillSLAMKPIBuffers();

    // The current counters and times into the value lists; the three event
    // counts are the output lists' lengths, so swap first.
    void updateStatVectors();
    // At INFO, when the logger is above DEBUG: "MAPPER_KPI" and the fourteen
    // counters (in-state before out-of-state).
    void writeStats() const;
    // The time since start-up into the record's buffer, which it returns.
    const char* getTimeStamp();

    // Fields of the statistics log: the prefix, a blank, the key in quotes,
    // " : " and the value. Nothing is written to a null file.
    void serializell(FILE* file, const char* prefix, const char* key, const int64_t& value) const;
    void serializeFloat(FILE* file, const char* prefix, const char* key, float value) const;
    void serializeV3(FILE* file, const char* prefix, const char* key, const AR::Math::Vector<float, 3>& value) const;
    void serializeM3x3(FILE* file, const char* prefix, const char* key, const AR::Math::Matrix<float, 3, 3>& value) const;
    void serializeFloatVector(FILE* file, const char* prefix, const char* key,
                              const AR::Common::Vector<float>& values) const;
    void serializeIntVector(FILE* file, const char* prefix, const char* key, const AR::Common::Vector<int>& values) const;
    void serializeStringVector(FILE* file, const char* prefix, const char* key,
                               const AR::Common::Vector<std::string>& values) const;
    // One output event by index; nothing at all, not even the key, when the
    // list holds no such event.
    void serializeTimingMapCopyEvents(FILE* file, const char* prefix, const char* key, unsigned index) const;
    void serializeTimingSyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const;
    void serializeCountingSyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const;
    void serializeTimingAsyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const;
    void serializeCountingAsyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const;
    void serializeString(FILE* file, const char* text) const;
    void serializeFlush(FILE* file) const;

    // Output event lists, read by the serialisers.
    AR::Common::Vector<AsyncEvent> outAsyncEvents;
    AR::Common::Vector<SyncEvent> outSyncEvents;
    AR::Common::Vector<MapCopyEvent> outMapCopyEvents;

    // Statistic values, written by updateStatVectors.
    AR::Common::Vector<float> timingValues;  // 3
    AR::Common::Vector<int> countingValues;  // 15
    AR::Common::Vector<float> qualityValues; // 2; the second is never set here

    // Names, fixed at construction.
    AR::Common::Vector<std::string> timingNames;
    AR::Common::Vector<std::string> countingNames;
    AR::Common::Vector<std::string> qualityNames;
    AR::Common::Vector<std::string> syncEventTimingNames;
    AR::Common::Vector<std::string> syncEventCountingNames;
    AR::Common::Vector<std::string> asyncEventTimingNames;
    AR::Common::Vector<std::string> asyncEventCountingNames;
    AR::Common::Vector<std::string> mapCopyEventTimingNames;

    // Per-frame counters, filled by the owner; the owner counters carry the
    // bridge's own meaning.
    int32_t ownerCounterA = 0;
    int32_t isSLAMKeyframe = 0;
    int32_t numKeyframesInMapSlice = 0;
    int32_t numKeyframesInSourceMap = 0;
    int32_t numMapPointsInSourceMap = 0;
    int32_t numNewMapPointsInKeyframe = 0;
    int32_t numNewMapPointsFromOutStateFeatures = 0;
    int32_t numNewMapPointsFromInStateFeatures = 0;
    int32_t ownerCounterB = 0;
    int32_t numMapPointsAddedToMap = 0;
    int32_t ownerCounterC = 0;
    int32_t ownerCounterD = 0;
    int32_t ownerCounterE = 0;
    int32_t ownerCounterF = 0;

    int32_t numMapPointsInMapSlice = 0;
    int32_t obsCacheHits = 0;
    int32_t obsCacheMisses = 0;
    int32_t obsCacheSize = 0;

    // Step times in milliseconds, and the source map's reprojection error.
    float tPopulateSliceFeatures = 0.f;
    float tMakeOnlyTrackingResults = 0.f;
    float tPostTrackReturnMap = 0.f;
    float reprojectionErrorSourceMap = 0.f;

    char timeStampBuffer[32];
    int timeStampBufferSize = 32;

private:
    AR::Common::Vector<AsyncEvent> asyncEvents;
    AR::Common::Vector<SyncEvent> syncEvents;
    AR::Common::Vector<MapCopyEvent> mapCopyEvents;
    AR::Common::Mutex asyncEventsMutex;
    AR::Common::Mutex syncEventsMutex;
    mutable AR::Common::Mutex mapCopyEventsMutex;
};

} // namespace SLAM
