/*
 * Runs one background task against a map in up to three steps: a read-out with exclusive access,
 * processing without it, and a write-back with access again. execute() sets executeStep and asks
 * the provider for access; the provider calls back into onExclusiveSourceMapAccess(), which picks
 * the hook for that step. The read-out tells execute() that there is work by leaving a valid
 * mWorkMapId. While the map is held, the callback also refreshes mMapSummary, from which the task
 * manager estimates its next priorities.
 */
#include "SLAM/Mapper/AsynchronousMapperTask.h"

#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <cstdint>

namespace SLAM {
namespace Mapper {

namespace {

// The largest 64-bit time stamp serves as a marker here, not as a time. This test differs from
// KEYFRAME_LOADED, and the two can disagree for the same keyframe.
bool isLoaded(const SourceKeyframe& keyframe) {
    return keyframe.dataTimeStamp.getAsNanoSeconds() == UINT64_MAX;
}

// By unique id, then slot; an invalid current id is always replaced.
void keepLarger(KeyframeId& current, const KeyframeId& candidate) {
    if (!current.isUniqueIdValid() || current < candidate)
        current = candidate;
}

} // namespace

// Rebuilds the summary by one scan over the keyframes, so their order in the set does not matter.
// A null map leaves the previous summary as it was.
void AsynchronousMapperTask::MapSummary::update(const SourceMap* sourceMap) {
    if (!sourceMap)
        return;
    const MapInfo& info = sourceMap->getMapInfo();
    const SourceKeyframeSet& keyframes = sourceMap->getKeyframeSet();
    mapId = info.id;
    numKeyframesAdded = int32_t(keyframes.getStats().numEverAdded);
    numKeyframes = int32_t(sourceMap->getNumKeyframes());
    numMapPoints = int32_t(sourceMap->getNumMapPoints());
    mapRevision = int32_t(info.rev);
    gbaRevision = int32_t(info.gbaRev);
    // keepLarger() can only raise an id. Without this reset, the id of a keyframe that has since
    // gone, or of another map, would survive the scan.
    lastKeyframeId = KeyframeId();
    lastFinalizedKeyframeId = KeyframeId();
    lastFinalizedLoadedKeyframeId = KeyframeId();
    for (const SourceKeyframe::Ptr& keyframe : keyframes.getKeyframes()) {
        // Finalized state and the primary camera do not matter for lastKeyframeId. Say keyframe 3
        // is live and finalized, 5 is live but not finalized, and 7 is loaded and finalized, all
        // from the primary camera: the scan gives last 5, last finalized 3 and last finalized
        // loaded 7.
        if (!isLoaded(*keyframe))
            keepLarger(lastKeyframeId, keyframe->getId());
        // The loop closer, which alone reads these two, keeps its books by the
        // flag: a loaded keyframe whose component was merged into the live one
        // has lost it but keeps its time stamp, and counted as loaded here it
        // would stay an untested loaded keyframe the loop closer never finds.
        if (!keyframe->isFlagSet(KEYFRAME_PRIMARY_CAMERA) || !keyframe->finalized)
            continue;
        keepLarger(keyframe->isFlagSet(KEYFRAME_LOADED) ? lastFinalizedLoadedKeyframeId : lastFinalizedKeyframeId,
                   keyframe->getId());
    }
}

AsynchronousMapperTask::AsynchronousMapperTask() {
    resetCountingKPI();
}

AsynchronousMapperTask::~AsynchronousMapperTask() = default;

// With this default the manager schedules no empty map command after the task has run.
bool AsynchronousMapperTask::needsMapperWakeUp() const {
    return false;
}

// A task that keeps this empty read-out leaves mWorkMapId as execute() reset it, so its run ends
// before processing and write-back.
void AsynchronousMapperTask::executeReadOut(SourceMap*) {}

void AsynchronousMapperTask::executeProcessing() {}

void AsynchronousMapperTask::executeWriteBack(SourceMap*) {}

// A value of -1 tells a count that the run did not produce from a real count of 0. The timing
// fields are left out because logTimingKPIs() fills them in afresh for each report.
void AsynchronousMapperTask::resetCountingKPI() {
    AsyncEvent& e = mAsyncEvent;
    e.patchNormal_numMappointsProcessed = -1;
    e.patchNormal_numMapPointsUpdated = -1;
    e.outlierDetector_numPointsProcessed = -1;
    e.outlierDetector_numOutlierPoints = -1;
    e.outlierDetector_numOutlierObservations = -1;
    e.mappointDensifier_numMappointsCandidate = -1;
    e.mappointDensifier_numMappointsAdded = -1;
    e.mappointObservFinder_numObservationAdded = -1;
    e.loopDetector_result = -1;
    e.loopDetector_candidateKfId = -1;
    e.loopDetector_inliers = -1;
    e.loopDetector_numCandidates = -1;
    e.loopDetector_numOfComponents = -1;
    e.loopCloserBA_numIterations = -1;
    e.loopCloserBA_convergenceReason.clear();
    e.loopCloserBA_numConstraints = -1;
    e.loopCloserBA_numVariables = -1;
}

// Relies on the provider finishing the callback before the request returns, since mWorkMapId is
// tested right after it.
void AsynchronousMapperTask::execute(const MapId& mapId, ExclusiveSourceMapAccessProvider* provider, KPI* kpi) {
    const char* name = getTaskName();
    AR_LOG_VERBOSE("%s START", name);
    mStats.reset();
    resetCountingKPI();
    // An id left over from the previous run would make a refused read-out look like work.
    mWorkMapId = MapId();
    // chronoOverall spans the whole run, while chrono is restarted for each phase. The section
    // begun here ends in the callback and becomes the read wait.
    chronoOverall.beginSection(true);
    chrono.beginSection(true);

    executeStep = READ_OUT;
    // Refused (no such map, the mapper shutting down): no read-out, no work.
    if (provider)
        provider->requestExclusiveSourceMapAccess(mapId, this);

    // A valid id means that the read-out ran, and so that provider is not null; the write-back
    // request below therefore does without another test.
    if (mWorkMapId.isValid()) {
        executeStep = PROCESSING;
        chrono.beginSection(true);
        executeProcessing();
        mStats.tProcess = chrono.getDuration(true);
        chrono.beginSection(true);
        executeStep = WRITE_BACK;
        // Refused now, the results stay unapplied; the run still counts as done.
        provider->requestExclusiveSourceMapAccess(mapId, this);
        executeStep = IDLE;
        mStats.tOverall = chronoOverall.getDuration(true);
        logStats(name, "DONE");
        if (kpi)
            logTimingKPIs(name, kpi);
    } else {
        mStats.tOverall = chronoOverall.getDuration(true);
        logStats(name, "Nothing to process after read-out");
    }
}

// Once mShallExitASAP is set, both hooks are skipped. Before the read-out this leaves mWorkMapId
// invalid and ends the run; before the write-back it drops the processed results.
void AsynchronousMapperTask::onExclusiveSourceMapAccess(SourceMap* sourceMap, ExclusiveSourceMapAccessCopyMaker*) {
    const char* name = getTaskName();
    if (mShallExitASAP.load()) {
        AR_LOG_INFO("%s::onExclusiveSourceMapAccess(): Leaving early due to shallExitASAP()", name);
        return;
    }
    if (!sourceMap)
        return;
    switch (executeStep) {
    case READ_OUT:
        mStats.mapRevBefore = int32_t(sourceMap->getMapRevision());
        // Preset so that a run without a write-back logs an unchanged revision, such as 7 -> 7.
        mStats.mapRevAfter = mStats.mapRevBefore;
        mStats.tRWait = chrono.getDuration(true);
        chrono.beginSection(true);
        AR_LOG_VERBOSE("%s::executeReadOut() START", name);
        executeReadOut(sourceMap);
        AR_LOG_VERBOSE("%s::executeReadOut() END", name);
        mStats.tRead = chrono.getDuration(true);
        // A run that ends here has no write-back to refresh the summary the
        // manager takes from it: an old one (none, before a first write-back)
        // would end the round and hide the map from the tasks after it.
        if (!mWorkMapId.isValid())
            mMapSummary.update(sourceMap);
        break;
    case WRITE_BACK:
        mStats.tWWait = chrono.getDuration(true);
        chrono.beginSection(true);
        AR_LOG_VERBOSE("%s::executeWriteBack() START", name);
        executeWriteBack(sourceMap);
        AR_LOG_VERBOSE("%s::executeWriteBack() END", name);
        mStats.tWrite = chrono.getDuration(true);
        // Read after the hook, so the log shows by how much the write-back moved the revision. The
        // summary below takes the same new revision, which the manager compares with its last copy
        // to decide on another.
        mStats.mapRevAfter = int32_t(sourceMap->getMapRevision());
        mMapSummary.update(sourceMap);
        break;
    default:
        AR_LOG_ERROR("%s::onExclusiveSourceMapAccess(): invalid executeStep='%d'", name, int(executeStep));
        break;
    }
}

void AsynchronousMapperTask::logStats(const char* taskName, const char* status) {
    if (AR::Common::Logger::getInstance().getLevel() < AR::Common::Logger::INFO)
        return;
    const double sinceStartup = AR::Common::Time::getTime() - AR::Common::Time::getStartupTime();
    AR_LOG_INFO("%s [%.3f] %s time overall: %.2fms, rwait: %.2fms, read: %.2fms, process: %.2fms, wwait: %.2fms, "
                "write: %.2fms | map rev %d -> %d",
                taskName, sinceStartup, status, double(mStats.tOverall) * 1000.0, double(mStats.tRWait) * 1000.0,
                double(mStats.tRead) * 1000.0, double(mStats.tProcess) * 1000.0, double(mStats.tWWait) * 1000.0,
                double(mStats.tWrite) * 1000.0, mStats.mapRevBefore, mStats.mapRevAfter);
}

// Fills a copy of the event, so mAsyncEvent keeps the task's counts untouched. The times are held
// in seconds and reported in milliseconds: 0.0125 becomes 12.5.
void AsynchronousMapperTask::logTimingKPIs(const char* taskName, KPI* kpi) {
    if (!kpi)
        return;
    AsyncEvent event = mAsyncEvent;
    event.name = taskName;
    event.timestamp = float(AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup());
    event.tOverall = mStats.tOverall * 1000.f;
    event.tRWait = mStats.tRWait * 1000.f;
    event.tRead = mStats.tRead * 1000.f;
    event.tProcess = mStats.tProcess * 1000.f;
    event.tWWait = mStats.tWWait * 1000.f;
    event.tWrite = mStats.tWrite * 1000.f;
    kpi->addAsyncEvent(event);
}

} // namespace Mapper
} // namespace SLAM
