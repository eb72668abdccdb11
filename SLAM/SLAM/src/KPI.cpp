/*
 * Collects performance figures of the mapper and writes them out as fragments of JSON text. Other
 * code adds events to three pending lists, each under its own mutex; fillSLAMKPIBuffers moves them
 * to the out lists, and updateStatVectors then copies the current counters and the out list sizes
 * into the value vectors. The serialize methods read only their arguments and the out lists and
 * take no lock, so they must not overlap with fillSLAMKPIBuffers. Names and values are matched by
 * position alone, so a change to one list has to be made in the other as well.
 */
#include "SLAM/KPI.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"

#include <cmath>

namespace SLAM {

namespace {

void setNames(AR::Common::Vector<std::string>& list, std::initializer_list<const char*> names) {
    for (const char* name : names)
        list.push_back(name);
}

// Passing a null pointer for %s is undefined behaviour, so an event without a name is printed as
// an empty string.
const char* text(const char* name) {
    return name ? name : "";
}

// "%s \"%s\" : [ " then the elements with their format, commas between, " ]" after.
template <class List, class Print>
void serializeList(FILE* file, const char* prefix, const char* key, const List& values, Print print) {
    if (!file)
        return;
    // With the values 1 and 2 under the key k this writes the prefix, then "k" : [ 1,2 ]. No comma
    // or line break follows; the caller puts those between two fragments.
    std::fprintf(file, "%s \"%s\" : [ ", prefix, key);
    for (uint32_t i = 0; i < values.size(); ++i) {
        print(values[i]);
        std::fputs(i + 1 < values.size() ? "," : " ]", file);
    }
    // The loop writes the closing bracket together with the last element, so a list without
    // elements needs it here.
    if (values.size() == 0)
        std::fputs(" ]", file);
}

} // namespace

// Writes minutes, seconds and milliseconds: 75.25 becomes 01:15.250. Minutes do not roll over into
// hours, so 3725.5 becomes 62:05.500. A buffer that is too small gets a shortened but still
// terminated text.
void formatTimeSinceStartup(double seconds, char* buffer, int size) {
    if (!buffer || size <= 0)
        return;
    const double whole = std::floor(seconds);
    const long long s = static_cast<long long>(whole);
    // The fraction is below 1 and is cut off, not rounded, so the result stays within 0 to 999 and
    // never has to carry into the seconds.
    const int milliseconds = static_cast<int>((seconds - whole) * 1000.0);
    std::snprintf(buffer, size_t(size), "%02d:%02d.%03d", int(s / 60), int(s % 60), milliseconds);
}

// Sets the counters and ids to -1, so that a task that did not run can be told from one that ran
// and counted 0. The error values, the unlogged2 pair and the loop closer flags have no such mark
// and go back to 0 or false.
void SyncEvent::CountingKPIs::kpiReset() {
    unlogged0 = -1;
    kfCreator_frameTimeStamp = -1;
    kfCreator_numNewMappoints = -1;
    kfCreator_numNewMappointsTrackedbytracker = -1;
    kfCreator_numUntestedvisibleMappoints = -1;
    kfCreator_numtrackedUntestedVisisbleMappoints = -1;
    kfCreator_frameUniqueId = -1;
    for (int32_t& v : unlogged1)
        v = -1;
    BA_numVariables = -1;
    BA_numConstraints = -1;
    BA_convergence.clear();
    BA_numIterations = -1;
    unlogged2[0] = unlogged2[1] = 0;
    BA_numInertialConstraintsUsed = -1;
    BA_numInertialConstraintsTotal = -1;
    kfRemover_frameUniqueId = -1;
    kfRemover_numFramesProcessed = -1;
    RelocatorSyncTask_numObsChecked = -1;
    RelocatorSyncTask_numObsAdded = -1;
    RelocatorSyncTask_numMapptsAdded = -1;
    RelocatorSyncTask_numMapptsRemoved = -1;
    RelocatorSyncTask_numkfsAdded = -1;
    RelocatorSyncTask_numkfsRemoved = -1;
    mapReprojectionError = 0.f;
    sliceReprojectionError = 0.f;
    LoopCloser_loopDetected = false;
    LoopCloser_IsMapConnectorOrLoopCloser = false;
    LoopCloser_LCsucceeded = false;
}

// Fixes the sizes of the value vectors, which updateStatVectors later fills by index without
// growing them, and sets the column names. Each value vector has as many slots as its name list:
// 3, 15 and 2.
KPI::KPI() {
    timingValues.resize(3);
    countingValues.resize(15);
    qualityValues.resize(2);
    setNames(timingNames, {"Populate Slice Features", "Make Only Tracking Results", "Post Track Return Map"});
    setNames(countingNames,
             {"Keyframes in Map Slice", "Map Points in Map Slice", "keyframes in Source Map", "Map Points in Source Map",
              "isSLAMKeyframe", "New Map Points added in Keyframe", "New Map Points from Instate Feature",
              "New Map Points from OutState Feature", "Number of map points added to the map",
              "Number of mapCopy events to log", "Number of sync events to log", "Number of async events to log",
              "number of obs cache hits", "number of obs cache misses", "current size of obs cache"});
    setNames(qualityNames, {"Reprojection error in Source Map", ""});
    setNames(syncEventTimingNames, {"Sync Task Name", "timestamp", "tOverall"});
    // Must keep the order of the arguments in serializeCountingSyncEvents, which differs from the
    // order in kpiReset: the two inertial counts, for instance, come after the kfRemover columns.
    setNames(syncEventCountingNames,
             {"kfCreator_frameUniqueId", "kfCreator_frameTimeStamp", "kfCreator_numNewMappoints",
              "kfCreator_numNewMappointsTrackedbytracker", "kfCreator_numUntestedvisibleMappoints",
              "kfCreator_numtrackedUntestedVisisbleMappoints", "BA_numVariables", "BA_numConstraints",
              "BA_convergence", "BA_numIterations", "kfRemover_frameUniqueId", "kfRemover_numFramesProcessed",
              "BA_numInertialConstraintsUsed", "BA_numInertialConstraintsTotal", "RelocatorSyncTask_numObsChecked",
              "RelocatorSyncTask_numObsAdded", "RelocatorSyncTask_numMapptsAdded", "RelocatorSyncTask_numMapptsRemoved",
              "RelocatorSyncTask_numkfsAdded", "RelocatorSyncTask_numkfsRemoved", "LoopCloser_loopDetected",
              "LoopCloser_IsMapConnectorOrLoopCloser", "LoopCloser_LCsucceeded"});
    setNames(asyncEventTimingNames,
             {"Async Task Name", "timestamp", "tOverall", "tRWait", "tRead", "tProcess", "tWWait", "tWrite"});
    // Must keep the order of the arguments in serializeCountingAsyncEvents; 17 names stand for 17
    // values there.
    setNames(asyncEventCountingNames,
             {"patchNormal_numMappointsProcessed", "patchNormal_numMapPointsUpdated",
              "outlierDetector_numPointsProcessed", "outlierDetector_numOutlierPoints",
              "outlierDetector_numOutlierObservations", "mappointDensifier_numMappointsCandidate",
              "mappointDensifier_numMappointsAdded", "mappointObservFinder_numObservationAdded", "loopDetector_result",
              "loopDetector_candidateKfId", "loopDetector_inliers", "loopDetector_numCandidates",
              "loopDetector_numOfComponents", "loopCloserBA_numIterations", "loopCloserBA_convergenceReason",
              "loopCloserBA_numConstraints", "loopCloserBA_numVariables"});
    setNames(mapCopyEventTimingNames, {"Mapcopy Task Name", "timestamp", "tOverall"});
    // Makes the buffer a valid empty string until getTimeStamp first fills it.
    timeStampBuffer[0] = '\0';
}

// Appends to the pending list, which the serialize methods do not see until fillSLAMKPIBuffers has
// run. Each kind of event has its own mutex, so adding one kind does not hold up the adding of
// another.
void KPI::addAsyncEvent(const AsyncEvent& event) {
    asyncEventsMutex.lock();
    asyncEvents.push_back(event);
    asyncEventsMutex.unlock();
}

void KPI::addSyncEvent(const SyncEvent& event) {
    syncEventsMutex.lock();
    syncEvents.push_back(event);
    syncEventsMutex.unlock();
}

void KPI::addMapCopyEvent(const MapCopyEvent& event) {
    mapCopyEventsMutex.lock();
    mapCopyEvents.push_back(event);
    mapCopyEventsMutex.unlock();
}

// Returns the map copy events still pending, not those already handed to outMapCopyEvents. The
// copy is made under the lock, so the caller can walk through it while other threads go on adding.
AR::Common::Vector<MapCopyEvent> KPI::getMapCopyEvents() const {
    mapCopyEventsMutex.lock();
    const AR::Common::Vector<MapCopyEvent> events(mapCopyEvents);
    mapCopyEventsMutex.unlock();
    return events;
}

// Hands the pending events over to the out lists and drops the events of the previous round. After
// each swap the pending list holds the old out events, which is why it is emptied straight away;
// otherwise they would be reported again next time. All three mutexes are held together from the
// last lock on, so the three out lists belong to the same moment.
void KPI::fillSLAMKPIBuffers() {
    asyncEventsMutex.lock();
    asyncEvents.swap(outAsyncEvents);
    AR::Common::Vector<AsyncEvent>().swap(asyncEvents); // the dropped events and their storage go
    // The locks nest in the order async, sync, map copy. Code that ever needs more than one of
    // them must take them in this order, or two threads can block each other.
    syncEventsMutex.lock();
    syncEvents.swap(outSyncEvents);
    AR::Common::Vector<SyncEvent>().swap(syncEvents);
    mapCopyEventsMutex.lock();
    mapCopyEvents.swap(outMapCopyEvents);
    mapCopyEvents.clear(); // keeps its storage
    mapCopyEventsMutex.unlock();
    syncEventsMutex.unlock();
    asyncEventsMutex.unlock();
}

// Copies the single counters into the vectors, in the order of the names set by the constructor.
// Run it after fillSLAMKPIBuffers, because slots 9 to 11 take the sizes of the out lists; run
// before, they would show the previous round.
void KPI::updateStatVectors() {
    timingValues[0] = tPopulateSliceFeatures;
    timingValues[1] = tMakeOnlyTrackingResults;
    timingValues[2] = tPostTrackReturnMap;
    const int counts[15] = {numKeyframesInMapSlice,
                            numMapPointsInMapSlice,
                            numKeyframesInSourceMap,
                            numMapPointsInSourceMap,
                            isSLAMKeyframe,
                            numNewMapPointsInKeyframe,
                            numNewMapPointsFromInStateFeatures,
                            numNewMapPointsFromOutStateFeatures,
                            numMapPointsAddedToMap,
                            int(outMapCopyEvents.size()),
                            int(outSyncEvents.size()),
                            int(outAsyncEvents.size()),
                            obsCacheHits,
                            obsCacheMisses,
                            obsCacheSize};
    for (uint32_t i = 0; i < 15; ++i)
        countingValues[i] = counts[i];
    // Only slot 0 is set here; slot 1 keeps what it held.
    qualityValues[0] = reprojectionErrorSourceMap;
}

// Writes one comma-separated line whose 14 numbers carry no labels, so whatever reads the log
// depends on their order. The order is not that of countingNames, and the map point count of the
// slice is left out.
void KPI::writeStats() const {
    if (AR::Common::Logger::getInstance().getLevel() <= AR::Common::Logger::DEBUG)
        return;
    AR_LOG_INFO("%s: %d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d", "MAPPER_KPI", ownerCounterA, isSLAMKeyframe,
                numKeyframesInMapSlice, numKeyframesInSourceMap, numMapPointsInSourceMap, numNewMapPointsInKeyframe,
                numNewMapPointsFromInStateFeatures, numNewMapPointsFromOutStateFeatures, ownerCounterB,
                numMapPointsAddedToMap, ownerCounterC, ownerCounterD, ownerCounterE, ownerCounterF);
}

// Returns a pointer into this object. The text changes with the next call and ends with the
// object, so a caller that keeps it must copy it.
const char* KPI::getTimeStamp() {
    formatTimeSinceStartup(AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup(), timeStampBuffer,
                           timeStampBufferSize);
    return timeStampBuffer;
}

// The cast is needed because int64_t is long on some platforms, while %lld expects long long.
void KPI::serializell(FILE* file, const char* prefix, const char* key, const int64_t& value) const {
    if (file)
        std::fprintf(file, "%s \"%s\" : %lld", prefix, key, static_cast<long long>(value));
}

void KPI::serializeFloat(FILE* file, const char* prefix, const char* key, float value) const {
    if (file)
        std::fprintf(file, "%s \"%s\" : %0.8f", prefix, key, double(value));
}

void KPI::serializeV3(FILE* file, const char* prefix, const char* key, const AR::Math::Vector<float, 3>& v) const {
    if (file)
        std::fprintf(file, "%s \"%s\" : [ %0.15f,%0.15f,%0.15f ]", prefix, key, double(v[0]), double(v[1]),
                     double(v[2]));
}

// Writes the nine elements as one flat list, row by row: (0,0), (0,1), (0,2), (1,0) and so on.
void KPI::serializeM3x3(FILE* file, const char* prefix, const char* key, const AR::Math::Matrix<float, 3, 3>& m) const {
    if (file)
        std::fprintf(file, "%s \"%s\" : [ %0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f,%0.15f ]", prefix,
                     key, double(m(0, 0)), double(m(0, 1)), double(m(0, 2)), double(m(1, 0)), double(m(1, 1)),
                     double(m(1, 2)), double(m(2, 0)), double(m(2, 1)), double(m(2, 2)));
}

// Keeps two decimals only, so 1.234 is written as 1.23; serializeFloat keeps eight.
void KPI::serializeFloatVector(FILE* file, const char* prefix, const char* key,
                               const AR::Common::Vector<float>& values) const {
    serializeList(file, prefix, key, values, [file](float v) { std::fprintf(file, "%0.2f", double(v)); });
}

void KPI::serializeIntVector(FILE* file, const char* prefix, const char* key,
                             const AR::Common::Vector<int>& values) const {
    serializeList(file, prefix, key, values, [file](int v) { std::fprintf(file, "%d", v); });
}

void KPI::serializeStringVector(FILE* file, const char* prefix, const char* key,
                                const AR::Common::Vector<std::string>& values) const {
    serializeList(file, prefix, key, values,
                  [file](const std::string& v) { std::fprintf(file, "\"%s\"", v.c_str()); });
}

// For an index past the end nothing is written, not even the key. The caller therefore has to stay
// below the out list size or cope with a missing fragment. The other event writers below follow
// the same rule.
void KPI::serializeTimingMapCopyEvents(FILE* file, const char* prefix, const char* key, unsigned index) const {
    if (!file || index >= outMapCopyEvents.size())
        return;
    const MapCopyEvent& e = outMapCopyEvents[index];
    std::fprintf(file, "%s \"%s\" : [ \"%s\",%f,%f ]", prefix, key, text(e.name), double(e.timestamp),
                 double(e.tOverall));
}

void KPI::serializeTimingSyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const {
    if (!file || index >= outSyncEvents.size())
        return;
    const SyncEvent& e = outSyncEvents[index];
    std::fprintf(file, "%s \"%s\" : [ \"%s\",%f,%f ]", prefix, key, text(e.name), double(e.timestamp),
                 double(e.tOverall));
}

// Writes the 23 values in the order of syncEventCountingNames. The ninth, BA_convergence, is text
// and the only quoted one; the three flags become 1 or 0. The reprojection errors and the unlogged
// fields are not written.
void KPI::serializeCountingSyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const {
    if (!file || index >= outSyncEvents.size())
        return;
    const SyncEvent::CountingKPIs& c = outSyncEvents[index].counting;
    std::fprintf(file,
                 "%s \"%s\" : [ %d,%lld,%d,%d,%d,%d,%d,%d,\"%s\",%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d ]", prefix,
                 key, c.kfCreator_frameUniqueId, static_cast<long long>(c.kfCreator_frameTimeStamp),
                 c.kfCreator_numNewMappoints, c.kfCreator_numNewMappointsTrackedbytracker,
                 c.kfCreator_numUntestedvisibleMappoints, c.kfCreator_numtrackedUntestedVisisbleMappoints,
                 c.BA_numVariables, c.BA_numConstraints, c.BA_convergence.c_str(), c.BA_numIterations,
                 c.kfRemover_frameUniqueId, c.kfRemover_numFramesProcessed, c.BA_numInertialConstraintsUsed,
                 c.BA_numInertialConstraintsTotal, c.RelocatorSyncTask_numObsChecked, c.RelocatorSyncTask_numObsAdded,
                 c.RelocatorSyncTask_numMapptsAdded, c.RelocatorSyncTask_numMapptsRemoved,
                 c.RelocatorSyncTask_numkfsAdded, c.RelocatorSyncTask_numkfsRemoved, c.LoopCloser_loopDetected ? 1 : 0,
                 c.LoopCloser_IsMapConnectorOrLoopCloser ? 1 : 0, c.LoopCloser_LCsucceeded ? 1 : 0);
}

void KPI::serializeTimingAsyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const {
    if (!file || index >= outAsyncEvents.size())
        return;
    const AsyncEvent& e = outAsyncEvents[index];
    std::fprintf(file, "%s \"%s\" : [ \"%s\",%f,%f,%f,%f,%f,%f,%f ]", prefix, key, text(e.name), double(e.timestamp),
                 double(e.tOverall), double(e.tRWait), double(e.tRead), double(e.tProcess), double(e.tWWait),
                 double(e.tWrite));
}

// Writes 17 values in the order of asyncEventCountingNames; the fifteenth, the convergence reason,
// is the only quoted one.
void KPI::serializeCountingAsyncEvents(FILE* file, const char* prefix, const char* key, unsigned index) const {
    if (!file || index >= outAsyncEvents.size())
        return;
    const AsyncEvent& e = outAsyncEvents[index];
    std::fprintf(file, "%s \"%s\" : [ %d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,\"%s\",%d,%d ]", prefix, key,
                 e.patchNormal_numMappointsProcessed, e.patchNormal_numMapPointsUpdated,
                 e.outlierDetector_numPointsProcessed, e.outlierDetector_numOutlierPoints,
                 e.outlierDetector_numOutlierObservations, e.mappointDensifier_numMappointsCandidate,
                 e.mappointDensifier_numMappointsAdded, e.mappointObservFinder_numObservationAdded,
                 e.loopDetector_result, e.loopDetector_candidateKfId, e.loopDetector_inliers,
                 e.loopDetector_numCandidates, e.loopDetector_numOfComponents, e.loopCloserBA_numIterations,
                 e.loopCloserBA_convergenceReason.c_str(), e.loopCloserBA_numConstraints,
                 e.loopCloserBA_numVariables);
}

// Writes the text as it stands, without quotes or key, which suits brackets and commas between
// fragments. With fputs a percent sign in it has no special meaning.
void KPI::serializeString(FILE* file, const char* value) const {
    if (file && value)
        std::fputs(value, file);
}

// Pushes what stdio still buffers to the operating system, so that less is lost if the process
// ends abruptly.
void KPI::serializeFlush(FILE* file) const {
    if (file)
        std::fflush(file);
}

} // namespace SLAM
