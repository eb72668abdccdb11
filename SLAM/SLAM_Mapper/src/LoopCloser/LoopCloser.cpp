// The loop closer's task steps: which keyframe to test, the detector's input,
// the test itself and its bookkeeping.
#include "SLAM/Mapper/LoopCloser.h"

#include "SLAM/MapGraph.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace SLAM {
namespace Mapper {

namespace {

using UID = KeyframeId::UniqueId::value_type;
constexpr UID INVALID_UID = KeyframeId::INVALID_UNIQUEID.get();

bool isLoaded(const SourceKeyframe& k) { return k.isFlagSet(KEYFRAME_LOADED); }

KeyframeId byUid(UID uid) { return KeyframeId(KeyframeId::UniqueId(uid)); }

// Raise a last-tested id; the invalid id is replaced.
void raise(UID& last, UID uid) {
    // The test against INVALID_UID comes first, so the result does not depend on how that value
    // compares with real ids. The mark does not go down: with last at 12, raising it with 9 leaves
    // 12.
    if (last == INVALID_UID || last < uid) last = uid;
}

// Rebuilds the list without uid, keeping the order of the rest and dropping duplicates of uid as
// well. With ids 7, 5, 3 and uid 5 the result is 7, 3; with lowerToo set it is 7 alone.
void removeUid(KeyframeIdVector& ids, UID uid, bool lowerToo) {
    KeyframeIdVector kept;
    for (const KeyframeId& id : ids) {
        const UID u = id.getUniqueId().get();
        if (u == uid || (lowerToo && u < uid)) continue;
        kept.push_back(id);
    }
    ids.swap(kept);
}

} // namespace

// A rig is ready for testing once its primary and the secondaries still present in the map are
// finalized. A primary without an entry in the secondaries table counts as a complete rig of one
// camera.
bool checkifKfGroupisFinalized(const SourceMap* sourceMap, const KeyframeId& primary) {
    if (!sourceMap->isPrimaryCamera(primary)) AR_REPORT("sourceMap->isPrimaryCamera(candidateKf)");
    const SourceKeyframe* k = sourceMap->getKeyframeSet().getKeyframe(primary);
    if (!k || !k->finalized) return false;
    const auto entry = sourceMap->getSecondariesOfTable().find(primary.getUniqueId());
    if (entry == sourceMap->getSecondariesOfTable().end()) return true;
    for (const KeyframeId& secondary : entry->second) {
        const SourceKeyframe* s = sourceMap->getKeyframeSet().getKeyframe(secondary);
        // A secondary that no longer resolves to a keyframe is passed over, otherwise its stale id
        // would hold back the whole group for good.
        if (s && !s->finalized) return false;
    }
    return true;
}

LoopCloser::LoopCloser(Config_Vesk& config)
    : loopCloserConfig(config.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser), x3dExport(config) {
    emptyReport(report);
    useMergeGapMapPoints3x = loopCloserConfig.useMergeGapMapPoints3x;
    initBA(config);
}

LoopCloser::~LoopCloser() = default;

void LoopCloser::emptyReport(Report& r) {
    r.resetForTest();
}

// The solver is filled first and its values are then mirrored into the bundle adjuster's own
// fields, so both hold the same limits. A solver setting changed later has to be changed in both
// places. errorL2Threshold is not set here; whatever the solver already holds is passed on.
void LoopCloser::initBA(Config_Vesk& config) {
    const auto& p = config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask;
    MapOptimizer::Base::Solver& solver = bundleAdjuster.mSolver;
    solver.initialRegularization = p.initRegularization;
    solver.innerLoops = p.innerLoops;
    solver.maxIterations = 10;
    solver.deltaInfThreshold = p.maxDeltaThreshold;
    solver.relErrorThreshold = p.relErrorThreshold;
    solver.timeOut = p.timeOut;
    solver.deltaErrorThreshold = p.deltaErrorThreshold;
    solver.estimateWeights = false;
    solver.estimateWeightsOnTrial = false;
    solver.verbose = false;

    MapOptimizer::BA& ba = bundleAdjuster;
    ba.mDiscardSemiConstantMapPoints = true;
    ba.mSemiConstantNumObs = 10;
    ba.mSemiConstantRatio = 0.3f;
    // A starting value: bundleAdjust() replaces it before each solve with the number of primary
    // keyframes in its slice.
    ba.mMaxKeyframes = 32;
    ba.mAddedScaleDrift = 0.f;
    ba.mTrimMaxLastResidualNorm = 100.1f;
    ba.mTrimMaxFirstResidualNorm = 100.25f;
    ba.mTrimMaxBodyTranslation = 0.5f;
    ba.mTrimMaxBodyRotation = 0.5f;
    ba.mMaxIntegratedTime = 2e9f;
    ba.mUseInertial = false;
    ba.mUseTukeyLoss = false;
    ba.mTrimInertialConstraints = false;
    ba.mUseStereoObservations = false;
    ba.mDeltaErrorThreshold = solver.deltaErrorThreshold;
    ba.mRelErrorThreshold = solver.relErrorThreshold;
    ba.mMaxDeltaThreshold = solver.deltaInfThreshold;
    ba.mInitRegularization = solver.initialRegularization;
    ba.mErrorBound = solver.errorL2Threshold;
    ba.mTimeOut = solver.timeOut;
    ba.mMaxNumIterations = solver.maxIterations;
    ba.mInnerLoops = solver.innerLoops;
}

const char* LoopCloser::getTaskName() const { return "loopDetector"; }

bool LoopCloser::isEnabled() const { return loopCloserConfig.enabled; }

// True from a write-back that found inliers until cleanupAfterLoopClosing(). In between,
// estimatePriority() returns 0 and executeReadOut() leaves at once, so no new test is prepared
// while a found loop waits to be closed.
bool LoopCloser::needsMapperWakeUp() const { return mapperWakeUpNeeded; }

LoopCloser::MapData& LoopCloser::getMapData(const MapId& mapId) {
    return recordOfGeneration(mapData, mapId);
}

namespace {

// Two summaries are equal when nothing that could yield a new candidate has changed. A difference
// in one of the five fields is enough to wake an idle task.
bool sameMapState(const AsynchronousMapperTask::MapSummary& a, const AsynchronousMapperTask::MapSummary& b) {
    return a.numKeyframesAdded == b.numKeyframesAdded && a.numKeyframes == b.numKeyframes &&
           a.mapRevision == b.mapRevision && a.lastFinalizedKeyframeId == b.lastFinalizedKeyframeId &&
           a.lastFinalizedLoadedKeyframeId == b.lastFinalizedLoadedKeyframeId;
}

} // namespace

// Returns 0 when there is nothing to test, otherwise a value that grows with each request until
// the task runs. From 0.5 the answers are 0.55, 0.60, 0.65 and so on; executeWriteBack() sets the
// value back to 0.5, so a waiting test gains rank over time.
float LoopCloser::estimatePriority(const MapSummary& summary) {
    if (!loopDetector || mapperWakeUpNeeded) return 0.f;
    // Stored before the checks below, because executeReadOut() keeps this summary as the idle
    // state when it finds no candidate.
    mMapSummary = summary;
    MapData& d = getMapData(summary.mapId);
    if (summary.numKeyframes <= 2) return 0.f;
    const KeyframeId& loaded = summary.lastFinalizedLoadedKeyframeId;
    const KeyframeId& live = summary.lastFinalizedKeyframeId;
    // Loaded and live keyframes have separate last-tested marks. With one shared mark, a high id
    // tested in one kind would hide lower untested ids of the other.
    const bool newLoaded =
        loaded.isUniqueIdValid() &&
        (d.lastTestedLoadedKeyframe == INVALID_UID || d.lastTestedLoadedKeyframe < loaded.getUniqueId().get());
    const bool newLive = live.isUniqueIdValid() &&
                         (d.lastTestedKeyframe == INVALID_UID || d.lastTestedKeyframe < live.getUniqueId().get());
    if (!newLoaded && !newLive && d.pendingKeyframes.empty()) return 0.f;
    // A newest keyframe whose group is not finalized yet is no candidate: asked
    // again and again, the task would outrank every other one (a map load or
    // save waiting for its task among them) while nothing can change the map.
    if (d.idle && sameMapState(d.idleSummary, summary)) return 0.f;
    // Reached when the task was not idle or the map has changed since, so the stored idle summary
    // no longer counts.
    d.idle = false;
    // A record whose priority is still NaN starts at 0.5, so its first answer is 0.55.
    const float p = std::isnan(d.priority) ? 0.5f : d.priority;
    d.priority = std::max(p, 0.5f) + 0.05f;
    return d.priority;
}

// Drops ids whose keyframe has left the map and keeps the order of the others. executeReadOut()
// runs it before choosing a candidate, so that the pending list holds ids that can still be looked
// up.
void LoopCloser::cleanupKeyframeIds(const SourceMap* sourceMap, KeyframeIdVector& ids) {
    KeyframeIdVector kept;
    for (const KeyframeId& id : ids)
        if (sourceMap->getKeyframeSet().getKeyframe(id)) kept.push_back(id);
    ids.swap(kept);
}

// Chooses in three stages: the lowest untested loaded primary, then the highest untested live
// primary, then the first pending one with a finalized group. A later stage runs only if the
// earlier ones found nothing. The result is an invalid id when all three fail. Live keyframes
// overtaken during the search are added to the pending list.
KeyframeId LoopCloser::getCandidateKfForLoopDetection(SourceMap* sourceMap) {
    MapData& d = getMapData(sourceMap->getMapInfo().id);
    KeyframeId candidate;
    for (const SourceKeyframe::Ptr& k : sourceMap->getKeyframeSet().getKeyframes()) {
        if (!k->isFlagSet(KEYFRAME_PRIMARY_CAMERA) || !isLoaded(*k)) continue;
        const UID uid = k->getId().getUniqueId().get();
        if (d.lastTestedLoadedKeyframe != INVALID_UID && !(uid > d.lastTestedLoadedKeyframe)) continue;
        if (!checkifKfGroupisFinalized(sourceMap, k->getId())) continue;
        // The lowest id goes first because write-back raises the loaded mark to the tested id.
        // Testing 8 before 5 would put 5 below the mark, and it would not be picked again.
        if (!candidate.isUniqueIdValid() || k->getId() < candidate) candidate = k->getId();
    }
    if (!candidate.isUniqueIdValid()) {
        for (const SourceKeyframe::Ptr& k : sourceMap->getKeyframeSet().getKeyframes()) {
            if (!k->isFlagSet(KEYFRAME_PRIMARY_CAMERA) || isLoaded(*k)) continue;
            const UID uid = k->getId().getUniqueId().get();
            if (d.lastTestedKeyframe != INVALID_UID && !(uid > d.lastTestedKeyframe)) continue;
            if (candidate.isUniqueIdValid() && !(uid > candidate.getUniqueId().get())) continue;
            if (!checkifKfGroupisFinalized(sourceMap, k->getId())) continue;
            // The live search keeps a running maximum and saves the candidate it replaces. With
            // the mark at 4 and finalized keyframes visited as 5, 6, 8, the ids 5 and 6 become
            // pending and 8 is the candidate. Without this they would be lost once the mark
            // reaches 8.
            if (candidate.isUniqueIdValid()) d.pendingKeyframes.push_back(byUid(candidate.getUniqueId().get()));
            candidate = k->getId();
        }
    }
    if (!candidate.isUniqueIdValid()) {
        for (const KeyframeId& id : d.pendingKeyframes) {
            if (!sourceMap->isPrimaryCamera(id)) AR_REPORT("sourceMap->isPrimaryCamera(kfID)");
            const SourceKeyframe* k = sourceMap->getKeyframeSet().getKeyframe(id);
            if (!k) {
                AR_REPORT("kf");
                continue;
            }
            if (checkifKfGroupisFinalized(sourceMap, k->getId())) {
                // The id is taken from the keyframe, since pending entries are built from the
                // unique id alone and executeReadOut() checks the slot too.
                candidate = k->getId();
                break;
            }
        }
    }
    // Highest id first, so that the next search of the pending list meets the newest keyframes
    // first: 3, 7, 5 becomes 7, 5, 3. The sort follows the choice above and therefore affects
    // later calls.
    std::sort(d.pendingKeyframes.begin(), d.pendingKeyframes.end(), [](const KeyframeId& a, const KeyframeId& b) {
        return a.getUniqueId().get() > b.getUniqueId().get();
    });
    return candidate;
}

// Gathers from the map what the detector needs, so that executeProcessing() can work from
// testKeyframeInput without a map argument. The chosen keyframe is not marked as tested here;
// executeWriteBack() does that.
void LoopCloser::executeReadOut(SourceMap* sourceMap) {
    if (mapperWakeUpNeeded) return;
    // Cleared before the early returns below. An invalid mWorkMapId is what makes
    // executeProcessing() and executeWriteBack() stop when no test was prepared.
    mWorkMapId = MapId();
    testKeyframeInput = TestInput();
    if (!loopDetector) {
        AR_LOG_WARNING("LoopCloser::executeReadOut(): Cannot detect loops without a loop detector");
        return;
    }
    MapData& d = getMapData(sourceMap->getMapInfo().id);
    cleanupKeyframeIds(sourceMap, d.pendingKeyframes);
    const KeyframeId candidateKfID = getCandidateKfForLoopDetection(sourceMap);
    if (!candidateKfID.isSlotAndUniqueIdValid()) AR_REPORT("candidateKfID.isSlotAndUniqueIdValid()");
    const SourceKeyframe* candidate = sourceMap->getKeyframeSet().getKeyframe(candidateKfID);
    if (candidate && !sourceMap->isPrimaryCamera(candidateKfID))
        AR_REPORT("sourceMap->isPrimaryCamera(candidateKfID)");
    if (!candidate) {
        AR_LOG_ERROR("LoopCloser::executeReadOut(): Primary Keyframe ID %d is invalid",
                     int(candidateKfID.getUniqueId().get()));
        // Remember the map state that offered no candidate; estimatePriority() then answers 0
        // until a newer summary differs from it.
        d.idle = true;
        d.idleSummary = mMapSummary;
        d.priority = 0.5f;
        return;
    }

    TestInput& in = testKeyframeInput;
    const UID uid = candidate->getId().getUniqueId().get();
    // The primary is entered first, ahead of its secondaries, and its id is also the one under
    // which the test is recorded.
    in.keyframeIds.push_back(uid);
    in.cameraToReference.insert({uid, candidate->getCamera()->getCamReferenceToLocal()});
    in.pose = candidate->getPose();
    in.primaryKeyframeId = uid;
    const auto group = sourceMap->getSecondariesOfTable().find(candidate->getId().getUniqueId());
    if (group != sourceMap->getSecondariesOfTable().end()) {
        for (const KeyframeId& secondaryId : group->second) {
            const SourceKeyframe* s = sourceMap->getKeyframeSet().getKeyframe(secondaryId);
            if (!s) continue;
            // The list is treated as having a fixed capacity: secondaries beyond it are reported
            // and left out of the test.
            if (in.keyframeIds.size() >= in.keyframeIds.capacity()) {
                AR_REPORT("current_size<MAX_SIZE");
                continue;
            }
            const UID su = s->getId().getUniqueId().get();
            in.keyframeIds.push_back(su);
            in.cameraToReference.insert({su, s->getCamera()->getCamReferenceToLocal()});
        }
    }
    loopDetector->setDbgNumpyDump(false);

    // Neighbours linked with a positive weight are already connected, so finding them again would
    // be no loop. Edges without weight are counted as allowed. With edges to 4 (weight 30), 5
    // (weight 0) and 9 (weight 0), 4 is ignored and the count is 2. The count sums over the rig's
    // cameras, so a neighbour of two cameras counts twice.
    in.allowedCount = 0;
    for (const UID tested : in.keyframeIds) {
        const AR::Common::ArrayView<MapGraph::Edge>* edges = sourceMap->getMapGraph().getNeighbors(tested);
        if (!edges) continue;
        for (const MapGraph::Edge& e : *edges) {
            if (e.toKfId == tested) in.ignoredKeyframes.insert(tested);
            if (e.weight > 0) in.ignoredKeyframes.insert(e.toKfId);
            else ++in.allowedCount;
        }
    }
    const int components = int(sourceMap->getConnCompCount());
    mAsyncEvent.loopDetector_numOfComponents = components;
    AR_LOG_INFO("The map has %d components", components);
    // Set last, once the input is complete; from here on the two following steps accept the test.
    mWorkMapId = sourceMap->getMapInfo().id;
    AR_LOG_INFO("LoopCloser::executeReadOut(): Selecting keyframe %hu as to check (ignoring %zu kfs, allowing %zu kfs)",
                in.primaryKeyframeId, in.ignoredKeyframes.size(), size_t(in.allowedCount));
}

// Runs the detector on the prepared input and leaves the outcome in report, where
// executeWriteBack() and later closeLoop() read it. The event fields are reset first, so an early
// return does not carry over the numbers of an earlier test.
void LoopCloser::executeProcessing() {
    mAsyncEvent.loopDetector_result = 0;
    mAsyncEvent.loopDetector_candidateKfId = testKeyframeInput.primaryKeyframeId;
    mAsyncEvent.loopDetector_inliers = 0;
    mAsyncEvent.loopDetector_numCandidates = 0;
    if (!mWorkMapId.isValid()) {
        AR_LOG_ERROR("LoopCloser::executeProcessing(): currentMapId is invalid");
        return;
    }
    if (testKeyframeInput.keyframeIds.empty()) {
        AR_LOG_ERROR("LoopCloser::executeProcessing(): zero queried kf");
        return;
    }
    if (!loopDetector) {
        AR_LOG_WARNING("LoopCloser::executeProcessing(): Cannot detect loops without a loop detector");
        return;
    }
    // Emptied ahead of the shortcut below: write-back then sees no inliers and marks the keyframe
    // as tested without waking the mapper.
    emptyReport(report);
    if (testKeyframeInput.allowedCount == 0) {
        // -1 tells a test that was skipped for want of allowed keyframes from one that ran and
        // found 0.
        mAsyncEvent.loopDetector_inliers = -1;
        mAsyncEvent.loopDetector_numCandidates = -1;
        return;
    }
    loopDetector->testKeyframe(mWorkMapId.id.str(), testKeyframeInput, report);
    mAsyncEvent.loopDetector_result = report.inliers.empty() ? 0 : 1;
    mAsyncEvent.loopDetector_inliers = int32_t(report.numInliers);
    mAsyncEvent.loopDetector_numCandidates = int32_t(report.numMatches);
}

void LoopCloser::executeWriteBack(SourceMap* sourceMap) {
    if (!mWorkMapId.isValid()) {
        AR_LOG_ERROR("LoopCloser::executeWriteBack(): currentMapId is invalid");
        return;
    }
    MapData& d = getMapData(sourceMap->getMapInfo().id);
    const UID query = testKeyframeInput.primaryKeyframeId;
    // Looked up again by unique id, as the keyframe may have left the map since the read-out;
    // nothing is then marked as tested.
    const SourceKeyframe* tested = sourceMap->getKeyframeSet().getKeyframe(byUid(query));
    if (!testKeyframeInput.keyframeIds.empty() && tested) {
        // The mark that is raised depends on the keyframe's kind. A pending keyframe 7 tested
        // while the live mark stands at 10 leaves the mark at 10 and is just removed from the
        // pending list.
        raise(isLoaded(*tested) ? d.lastTestedLoadedKeyframe : d.lastTestedKeyframe, query);
        removeUid(d.pendingKeyframes, query, false);
    }
    mapperWakeUpNeeded = !report.inliers.empty();
    // After a loop found from a live keyframe, older pending ones are given up: with query 10 and
    // pending 12, 9, 7, only 12 stays.
    if (mapperWakeUpNeeded && tested && !isLoaded(*tested)) {
        KeyframeIdVector kept;
        for (const KeyframeId& id : d.pendingKeyframes)
            if (!(id.getUniqueId().get() < query)) kept.push_back(id);
        d.pendingKeyframes.swap(kept);
    }
    d.priority = 0.5f;
}

// Hands over the request stored by closeLoopOnce() and empties the slot under the same mutex, so
// one request is delivered once. On false the caller's record is left unchanged.
bool LoopCloser::getAsyncBAInput(AsyncBAInput& record) {
    std::lock_guard<std::mutex> lock(asyncBAMutex);
    if (!pendingAsyncBAInput.valid) return false;
    record = pendingAsyncBAInput;
    pendingAsyncBAInput = AsyncBAInput();
    return true;
}

// Drops the input and the report and lets the task ask for time again. closeLoop() calls it after
// failed attempts too, otherwise detection would stay blocked.
void LoopCloser::cleanupAfterLoopClosing() {
    testKeyframeInput = TestInput();
    emptyReport(report);
    mapperWakeUpNeeded = false;
}

} // namespace Mapper
} // namespace SLAM
