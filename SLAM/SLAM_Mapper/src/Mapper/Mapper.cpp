/*
 * Runs the mapper thread and holds what it works with: the command, map and asynchronous task
 * managers, the keyframe creator and the synchronous tasks. The thread waits for map commands,
 * executes them, runs the synchronous tasks on the first map and then has the observers checked
 * for map changes. mSourceMapMutex keeps these rounds apart from exclusive access by other
 * threads, and mMapFileMutex admits one save or load at a time while its caller polls for the end.
 * init() must follow construction, since it creates the synchronous tasks and starts the thread.
 * The destructor stops the threads before it releases what they use.
 */
#include "SLAM/Mapper/Mapper.h"

#include "SLAM/Mapper/AsynchronousMapperTaskManager.h"
#include "SLAM/Mapper/KeyframeCreator.h"
#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserBA.h"
#include "SLAM/Mapper/MapCommandManager.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/MapCommandTools.h"
#include "SLAM/Mapper/MapLoader.h"
#include "SLAM/Mapper/MapSaver.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/MapperKPILogger.h"
#include "SLAM/Mapper/SynchronousTask.h"
#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"
#include "SLAM/Tool.h"

#include "FileMap/DeviceCameras.h"
#include "Relocator/IFeatureDatabase.h"

#include "AR/Common/Logger.h"
#include "AR/Common/PL/ARPlatform.h"

#include <algorithm>

namespace SLAM {
namespace Mapper {

// The order follows the dependencies: the asynchronous manager and the map manager are both given
// the command manager, so it comes first. The asynchronous thread starts last, when the other
// members exist. In synchronous mode it is not started, and work() runs those tasks itself.
Mapper::Mapper(MapperKPILogger* kpiLogger, Config_Vesk& config, KPI* kpi)
    : AR::Common::Thread(0), mMapperConfig(&config.SLAM.Mapper), mConfig(config), mKPILogger(kpiLogger), mKPI(kpi) {
    mKeyframeCreator = new KeyframeCreator(this, config, kpi);
    mMapCommandTools = new MapCommandTools(this);
    mMapCommandManager = new MapCommandManager(this, kpiLogger, config.SLAM.Mapper);
    mAsyncTaskManager = new AsynchronousMapperTaskManager(this, mMapCommandManager, config, kpi);
    mMapManager = new MapManager(this, kpiLogger, kpi, config);
    mMapManager->setMapCommandScheduler(mMapCommandManager);
    if (!mMapperConfig->synchronousMode)
        mAsyncTaskManager->start();
}

// Creates none of the managers, which is why the destructor and several lookups test their
// pointers for null.
Mapper::Mapper(FaceOnly, Config_Vesk& config)
    : AR::Common::Thread(0), mMapperConfig(&config.SLAM.Mapper), mConfig(config) {}

Mapper::~Mapper() {
    // Set before anything is torn down: new camera frames and access requests are refused from
    // here on, and a thread that is just starting leaves work() at once.
    mShuttingDown.store(true);
    leave();
    // The thread may be blocked in waitForMapCommand. The signal comes after leave(), so that the
    // woken thread finds the exit request and ends its loop.
    if (mMapCommandManager)
        mMapCommandManager->signalQueue();
    // Nothing that work() uses may be released before its thread has stopped.
    waitUntilStopped();
    if (mAsyncTaskManager)
        mAsyncTaskManager->shutDown();
    if (mKeyframeCreator)
        mKeyframeCreator->shutDown();
    mTrackerClients.clear();
    mKPI = nullptr;
    // Commands nobody will run any more: their synchronous callers are released with result 0.
    if (mMapCommandManager)
        mMapCommandManager->finishQueuedCommands();
    if (mMapManager)
        mMapManager->shutDown();
    mMapVoterRevisions.clear();
    mFeatureDatabase = nullptr;
    mMapObservers.clear();
    // The map manager was given the command manager as its scheduler, and the asynchronous manager
    // was built with it too. Both are therefore let go before the command manager is deleted.
    mMapManager = nullptr;
    delete mAsyncTaskManager;
    mAsyncTaskManager = nullptr;
    delete mMapCommandManager;
    mMapCommandManager = nullptr;
    delete mMapCommandTools;
    mMapCommandTools = nullptr;
    mKeyframeCreator = nullptr;
    mKPILogger = nullptr;
}

MapManager* Mapper::getMapManager() {
    return mMapManager.get();
}

IMapCommandScheduler* Mapper::getMapCommandScheduler() {
    return mMapCommandManager;
}

KeyframeCreator* Mapper::getKeyframeCreator() const {
    return mKeyframeCreator.get();
}

// Returns false only if the map manager is missing or fails to initialize. In that case no tasks
// are created and the thread is not started.
bool Mapper::init() {
    if (!mMapManager || !mMapManager->init()) {
        AR_LOG_ERROR("Mapper::init(): Failed to initialize MapManager");
        return false;
    }
    // A second init replaces the tasks while the threads run: never in the
    // middle of a synchronous round or of an asynchronous task's map access,
    // which hand slices to the relocator feed replaced here.
    mSourceMapMutex.lock();
    mSynchronousTasks.create(mConfig, mMapperConfig->SynchronousTasks.RelocatorSyncTask.enabled);
    // The asynchronous manager needs the listener of the tasks just created; after a repeated init
    // it would otherwise keep the one of the replaced tasks.
    if (SourceMapSliceListener* listener = mSynchronousTasks.relocatorListener())
        mAsyncTaskManager->setSliceListener(listener);
    if (mMapperConfig->AsynchronousMapperTaskManager.LoopCloser.enabled && LINK_LOOP_CLOSER_BA) {
        // Connects the two loop closing tasks, so that the one can reach the other. The pointer is
        // written only if it differs, which makes a repeated init leave it alone.
        LoopCloserBA* ba = mAsyncTaskManager->findTask<LoopCloserBA>();
        LoopCloser* loopCloser = mAsyncTaskManager->findTask<LoopCloser>();
        if (ba && ba->loopCloser != loopCloser)
            ba->loopCloser = loopCloser;
    }
    mSourceMapMutex.unlock();
    setName("Mapper_SyncTasks");
    // The thread starts after the tasks are in place, because its first round already uses them. A
    // start that fails is logged, and init still returns true.
    if (!start())
        AR_LOG_ERROR("Mapper::Mapper(): Not starting Mapper thread, because thread is already running - this should "
                     "never happen");
    return true;
}

// ---- the mapper thread

void Mapper::work() {
    setPriorityValue(unsigned(getPriorityValue() + 1));
    AR_LOG_DEBUG("Mapper::work() started.  priority: %d", getPriorityValue());
    mMapperThreadId.store(std::this_thread::get_id());
    // Covers a shutdown that began between the start of the thread and this point.
    if (mShuttingDown.load()) {
        AR_LOG_INFO("Mapper::work(): Not starting to execute, because Mapper is shutting down.");
        return;
    }
    AR::Common::Vector<MapId> mapIds;
    // One pass is one round: wait, execute commands, run tasks, notify observers, signal idle. The
    // exit request is tested after the wait and again after the commands, since either can take
    // long.
    while (!exitASAP()) {
        AR_LOG_INFO("Mapper::execute(): Waiting for map command...");
        mMapCommandManager->waitForMapCommand(this);
        AR_LOG_INFO("Mapper::execute(): Got map command!");
        if (exitASAP()) {
            // The loop is also left through this signal, so that somebody waiting for the mapper
            // to become idle is released at shutdown too.
            mMapCommandManager->signalMapperIdle();
            break;
        }
        checkCPUAffinity();
        mMapCommandManager->executeMapCommands();
        if (exitASAP()) {
            mMapCommandManager->signalMapperIdle();
            break;
        }
        // A disabled mapper still executes commands and signals idle; just the tasks and the
        // observers are skipped.
        if (mMapperConfig->enabled) {
            mapIds.clear();
            mMapManager->getMapIds(mapIds);
            if (!mapIds.empty()) {
                // The asynchronous tasks work on the first map, the same one that gets the
                // synchronous tasks below. The id is set before the wake-up so that the woken
                // thread finds it.
                mAsyncTaskManager->setMapId(mapIds[0]);
                if (!mMapperConfig->synchronousMode)
                    mAsyncTaskManager->wakeUp();
                checkCPUAffinity();
                executeSynchronousTasks(mapIds);
                // In synchronous mode the asynchronous tasks run here, on the mapper thread and
                // after the synchronous ones, so the two do not overlap.
                if (mMapperConfig->synchronousMode)
                    mAsyncTaskManager->executeSynchronous();
                // The observer mutex is taken first and the map mutex second. Code that holds the
                // map mutex must therefore not add or remove observers, as that would take the two
                // in the opposite order.
                mMapObserversMutex.lock();
                if (!mMapObservers.empty()) {
                    mSourceMapMutex.lock();
                    MapObserverList observers;
                    for (auto& observer : mMapObservers)
                        observers.push_back(observer);
                    mMapManager->checkForMapChanges(observers);
                    mSourceMapMutex.unlock();
                }
                mMapObserversMutex.unlock();
            }
        }
        mMapCommandManager->signalMapperIdle();
    }
    mapIds.clear();
}

void Mapper::checkCPUAffinity() {
    if (CHECK_CPU_AFFINITY && Tool::getCPUAffinity() != mCPUAffinity)
        Tool::setCPUAffinity(mCPUAffinity);
}

bool Mapper::isActive(const MapId& mapId) {
    return mMapManager && mMapManager->isSourceMapActive(mapId);
}

// An empty slot and a disabled task both give null, so callers need a single test.
SynchronousTask* Mapper::enabledTask(int index) const {
    SynchronousTask* task = mSynchronousTasks.slot(index);
    return task && task->isEnabled() ? task : nullptr;
}

// The voter is brought up to date before the task, because a previous task in the same round may
// have changed the map. The map copy is refreshed afterwards, so that it includes the task's
// result.
void Mapper::runTaskWithCopy(int index, const MapId& mapId) {
    SynchronousTask* task = enabledTask(index);
    if (!task)
        return;
    updateMapVoter(mapId);
    executeSynchronousTask(*task, mapId);
    mMapManager->updateMapCopy(mapId);
}

// Finalizes new keyframes in each active map, but reports additions and removals for the first map
// alone, as the synchronous tasks run on that one.
void Mapper::checkKeyframes(const AR::Common::Vector<MapId>& mapIds, bool& keyframesAdded, bool& keyframesRemoved) {
    keyframesAdded = false;
    keyframesRemoved = false;
    for (uint32_t i = 0; i < mapIds.size(); ++i) {
        if (!isActive(mapIds[i]))
            continue;
        SourceMap* map = mMapManager->getSourceMap(mapIds[i]);
        if (!map)
            continue;
        SourceKeyframeSet& keyframes = map->getKeyframeSet();
        keyframes.finalizeKeyframes(mMapperConfig->KeyframeCreator.storeDepth, mMapperConfig->KeyframeCreator.storeColor);
        if (i != 0)
            continue;
        MapStatus& status = mMapStatus[mapIds[i].id];
        const SourceKeyframeSet::Stats& stats = keyframes.getStats();
        // The counters only record what was ever added or removed, so they are compared instead of
        // the set's size. If 12 additions were noted and 14 are counted now, added becomes true
        // and 14 is noted. One addition together with one removal leaves the size equal, yet both
        // flags are set.
        keyframesAdded = stats.numEverAdded != status.keyframesAdded;
        keyframesRemoved = stats.numEverRemoved != status.keyframesRemoved;
        status.keyframesAdded = stats.numEverAdded;
        status.keyframesRemoved = stats.numEverRemoved;
    }
}

// One synchronous round on the first map, with mSourceMapMutex held throughout. Loop closing comes
// first; then new keyframes lead to the full task sequence, removals alone to a refresh of the
// voter, and otherwise release keyframes may be passed on.
void Mapper::executeSynchronousTasks(const AR::Common::Vector<MapId>& mapIds) {
    if (mapIds.empty())
        return;
    mSourceMapMutex.lock();
    bool added = false, removed = false;
    checkKeyframes(mapIds, added, removed);
    const MapId first = mapIds[0];

    bool loopCloserLooked = false;
    LoopCloser* loopCloser = mAsyncTaskManager ? mAsyncTaskManager->findTask<LoopCloser>() : nullptr;
    // The loop closer runs on its own thread but leaves the closing itself to this one. It sets
    // mapperWakeUpNeeded to ask for that, and the closing then happens here under the map mutex.
    if (loopCloser && loopCloser->isEnabled() && loopCloser->mapperWakeUpNeeded.load()) {
        if (exitASAP()) {
            mSourceMapMutex.unlock();
            return;
        }
        loopCloserLooked = true;
        if (mMapperConfig->AsynchronousMapperTaskManager.LoopCloser.enabled)
            checkLoopClosing();
    }

    bool stopped = false;
    if (added) {
        // Exit checks before local BA, the keyframe remover, DWO and the relocator feed.
        static const bool checkBefore[4] = {true, false, true, true};
        // Slots 0 to 3 run in order, and after each one the map copy is refreshed. If exit is
        // requested while slot 0 runs, slot 1 still runs because its entry is false, and the loop
        // stops before slot 2.
        for (int index = 0; index < 4 && !stopped; ++index) {
            if (checkBefore[index] && exitASAP())
                stopped = true;
            else
                runTaskWithCopy(index, first);
        }
        if (!stopped && exitASAP())
            stopped = true;
        // Slot 4, the relocator feed, runs after the others so that it gets the map they have
        // worked on. It is called directly, without another voter update or map copy.
        if (!stopped)
            if (SynchronousTask* relocator = enabledTask(4))
                executeSynchronousTask(*relocator, first);
    } else if (removed) {
        updateMapVoter(first);
    } else if (INCREMENTAL_RELEASE_KEYFRAMES > 0) {
        // Only in a round without additions or removals. The relocator runs just when keyframes
        // were really handed to it.
        if (incrementallyLoadReleaseKeyframe(first))
            if (SynchronousTask* relocator = enabledTask(4))
                executeSynchronousTask(*relocator, first);
    }
    if (!stopped && (added || removed || loopCloserLooked))
        mMapManager->visualizeMap(first);
    mSourceMapMutex.unlock();
}

// Runs one task on one map and measures it. The caller holds mSourceMapMutex, as
// executeSynchronousTasks does. An inactive or missing map is logged and the task is skipped.
void Mapper::executeSynchronousTask(SynchronousTask& task, const MapId& mapId) {
    if (!isActive(mapId)) {
        AR_LOG_WARNING("Mapper::executeSynchronousTask(): Map '%s' is inactive, skipping SynchronousTask %s",
                       mapIdText(mapId), task.getName());
        return;
    }
    mTiming.beginSection(true);
    SourceMap* map = mMapManager->getSourceMap(mapId);
    if (!map) {
        AR_LOG_ERROR("Mapper::executeSynchronousTask(): Failed to retrieve map '%s', cannot execute SynchronousTask %s",
                     mapIdText(mapId), task.getName());
        return;
    }
    // The counters belong to the task and outlive a run, so they are reset to make the event below
    // describe this run alone.
    task.syncEvent.counting.kpiReset();
    task.execute(map);
    mTiming.endSection();
    const float ms = mTiming.getDurationMilliseconds();
    AR_LOG_INFO("Mapper::executeSynchronousTask(): Executed %s in %.2fms", task.getName(), double(ms));
    if (mKPI) {
        // A copy is filled in and passed on, which leaves the task's own event without name and
        // timing.
        SyncEvent event = task.syncEvent;
        event.name = task.getName();
        event.timestamp = float(AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup());
        event.tOverall = ms;
        mKPI->addSyncEvent(event);
    }
}

// Carries out the loop closing that the asynchronous task asked for, on the map named in that
// task's summary, which need not be the first map of the round. The caller holds mSourceMapMutex.
void Mapper::checkLoopClosing() {
    mTiming.beginSection(true);
    SyncEvent event;
    event.name = "LoopCloser";
    event.timestamp = float(AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup());
    event.counting.kpiReset();
    LoopCloser* loopCloser = mAsyncTaskManager ? mAsyncTaskManager->findTask<LoopCloser>() : nullptr;
    if (!loopCloser)
        return;
    // Cleared before the closing, so that the result read below comes from this call, and cleared
    // again at the end so that nothing stale remains for later readers.
    loopCloser->isMapConnection = false;
    loopCloser->otherKeyframeFound = false;
    if (loopCloser->isEnabled() && loopCloser->mapperWakeUpNeeded.load()) {
        // Counts as detected as soon as the request is seen, even if the map has gone since then.
        event.counting.LoopCloser_loopDetected = true;
        const MapId mapId = loopCloser->mMapSummary.mapId;
        SourceMap* map = mMapManager->getSourceMap(mapId);
        if (map) {
            loopCloser->closeLoop(map);
            // The copy follows the closing, so its readers get the corrected map.
            mMapManager->updateMapCopy(mapId);
            // The record's flag holds a yes/no: a map connection or a loop within one component both count.
            const bool found = loopCloser->otherKeyframeFound;
            event.counting.LoopCloser_IsMapConnectorOrLoopCloser = found;
            event.counting.LoopCloser_LCsucceeded = found;
        } else {
            // The map is gone: the task is reset without a closing.
            loopCloser->cleanupAfterLoopClosing();
        }
    }
    mTiming.endSection();
    event.tOverall = mTiming.getDurationMilliseconds();
    if (mKPI)
        mKPI->addSyncEvent(event);
    loopCloser->isMapConnection = false;
    loopCloser->otherKeyframeFound = false;
}

// Rebuilds the map's voter only if the map's revision differs from the one noted at the previous
// rebuild. Repeated calls on an unchanged map cost just the lookup.
void Mapper::updateMapVoter(const MapId& mapId) {
    if (!isActive(mapId))
        return;
    SourceMap* map = mMapManager->getSourceMap(mapId);
    if (!map)
        return;
    // Keyed by generation and name: two maps of one generation keep their own entries.
    const MapIdOrder order;
    // The entries are kept sorted by MapIdOrder, which the binary search relies on.
    mMapVoterMutex.lock();
    auto it = std::lower_bound(mMapVoterRevisions.begin(), mMapVoterRevisions.end(), mapId,
                               [&](const std::pair<MapId, unsigned int>& e, const MapId& id) { return order(e.first, id); });
    // lower_bound gives the first entry that is not smaller than mapId. It is the wanted one
    // unless mapId is smaller than it, in which case the map has no entry yet.
    if (it == mMapVoterRevisions.end() || order(mapId, it->first)) {
        // The position is kept as an index because push_back may move the storage and invalidate
        // the iterator. With A and C stored, B gets index 1: appending gives A, C, B, and the
        // rotation from index 1 gives A, B, C.
        const size_t at = size_t(it - mMapVoterRevisions.begin());
        // The starting value lies above the revisions in ordinary use, so a new entry leads to a
        // rebuild on its first call.
        mMapVoterRevisions.push_back(std::make_pair(mapId, 0xFFFFFFFFu));
        std::rotate(mMapVoterRevisions.begin() + at, mMapVoterRevisions.end() - 1, mMapVoterRevisions.end());
        it = mMapVoterRevisions.begin() + at;
    }
    const bool rebuild = it->second != map->getMapRevision();
    it->second = map->getMapRevision();
    // The decision is made under the lock, while the rebuild runs after it, so that a long update
    // does not hold up other users of the table.
    mMapVoterMutex.unlock();
    if (rebuild)
        map->getMapVoter().update(map);
}

// Hands the keyframes waiting in keyframesToLoad, and the map points they observe, to the
// synchronous tasks. True means that at least one keyframe was handed over; an inactive map or an
// empty list gives false.
bool Mapper::incrementallyLoadReleaseKeyframe(const MapId& mapId) {
    if (!isActive(mapId))
        return false;
    SourceMap* map = mMapManager->getSourceMap(mapId);
    if (!map || map->keyframesToLoad.empty())
        return false;
    // Collects the most active keyframes, whose images are kept below.
    SourceMapSlice active;
    active.reset(map);
    mMapManager->getMostActiveKeyframes(mapId, active);
    SourceKeyframeSet& keyframes = map->getKeyframeSet();
    // Linear search by unique id, called for each keyframe that is not active.
    auto waiting = [&](const KeyframeId& id) {
        for (const KeyframeId& w : map->keyframesToLoad)
            if (w.getUniqueId() == id.getUniqueId())
                return true;
        return false;
    };
    for (auto& entry : keyframes.getKeyframes()) {
        SourceKeyframe* keyframe = entry.get();
        if (!keyframe)
            continue;
        const KeyframeId& id = keyframe->getId();
        // Frees the camera image of a keyframe that is neither among the most active ones nor
        // waiting to be loaded. A waiting keyframe must keep its image until it has been handed
        // on.
        if (!active.hasKeyframeSlot(uint32_t(id.getSlot().get())) && !waiting(id))
            keyframe->clearCameraImage();
    }
    KeyframeIdVector keyframeIds;
    MapPointIdVector mapPointIds;
    // One bit for each map point slot. A point observed by three waiting keyframes is listed by
    // the first and skipped by the other two.
    AR::Common::BitField seen;
    seen.resize(map->getMapPointSet().getNumSlots());
    for (const KeyframeId& id : map->keyframesToLoad) {
        SourceKeyframe* keyframe = keyframes.getKeyframe(id);
        if (!keyframe)
            continue;
        keyframeIds.push_back(keyframe->getId());
        for (const SourceKeyframe::Observation& observation : keyframe->getObservations()) {
            const uint32_t slot = uint32_t(observation.mapPointId.getSlot().get());
            // The size test has to come first, as it keeps the bit access in range. A point that
            // is no longer in the set is skipped as well.
            if (slot >= seen.size() || seen.isBitSet(slot) || !map->getMapPointSet().getMapPoint(observation.mapPointId))
                continue;
            seen.setBit(slot);
            mapPointIds.push_back(observation.mapPointId);
        }
    }
    // The list is emptied whether or not its ids could be resolved, so ids of vanished keyframes
    // are not tried again in each round.
    map->keyframesToLoad.clear();
    if (keyframeIds.empty())
        return false;
    mSynchronousTasks.listen(keyframeIds, mapPointIds);
    return true;
}

// ---- services

void Mapper::setLogger(Logger* logger) {
    if (mKeyframeCreator)
        mKeyframeCreator->setLogger(logger);
    mSynchronousTasks.setLogger(logger);
}

void Mapper::setCameras(const MapId& mapId, const CameraVectorPtr& cameras) {
    if (!cameras || cameras->empty())
        AR::Common::logError("!cameras->empty()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    if (isMapperThread()) {
        AR_LOG_ERROR("Mapper::setCameras(): Called on the mapper thread, which cannot wait for its own command");
        return;
    }
    // The wait object is passed on as a plain pointer, so this reference has to live until the
    // wait below has ended.
    MapCommandSyncWait::Ptr wait(new MapCommandSyncWait());
    mMapCommandTools->setMapCamera(cameras, mapId, wait.get());
    // Whatever the result: the keyframe creator always gets the cameras.
    wait->wait(true);
    mKeyframeCreator->setCamera(cameras);
}

void Mapper::setLoopDetector(const AR::Common::SmartPtr<Relocator::ILoopDetector>& detector) {
    // The asynchronous thread may already run: its rounds read the detector.
    if (LoopCloser* loopCloser = mAsyncTaskManager ? mAsyncTaskManager->findTask<LoopCloser>() : nullptr)
        mAsyncTaskManager->betweenRounds([&] { loopCloser->setLoopDetector(detector); });
}

void Mapper::setRelocatorFeatureDatabase(AR::Common::SmartPtr<Relocator::IFeatureDatabase> database) {
    mSynchronousTasks.setFeatureDatabase(database);
    mFeatureDatabase = database;
}

// The initializer commands go first, and the selector commands are tried only if those gave no
// valid id. The result is the id of whichever succeeded, or an invalid one if neither did.
KeyframeId Mapper::executeKeyframeCreatorCommands(
    const InputFrameImages& images,
    const AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2>& initializerCommands,
    const AR::Common::SmallVector<KeyframeCreatorCommand_Selector, 2>& selectorCommands,
    const AR::Common::SmallVector<AR::Common::UUID, 2>& uuids) {
    KeyframeId id = mKeyframeCreator->executeCommand(images, initializerCommands, uuids);
    if (!id.isUniqueIdValid())
        id = mKeyframeCreator->executeCommand(images, selectorCommands, uuids);
    return id;
}

bool Mapper::isMapCommandExecuterWaiting() const {
    return mMapCommandManager && mMapCommandManager->isWaitingForMapCommand();
}

// Gives the number of keyframes in the first map. A missing map also gives 0, which is why saving
// and loading can use this one value to refuse both cases.
int Mapper::getSourceMapSize() {
    AR::Common::Vector<MapId> ids;
    mMapManager->getMapIds(ids);
    if (ids.empty()) {
        AR_LOG_ERROR("No map available!");
        return 0;
    }
    MapSize size;
    mMapManager->getSourceMapSize(ids[0], size);
    return int(size.numKeyframes);
}

int Mapper::getIMUMeasurementsCount() {
    AR::Common::Vector<MapId> ids;
    mMapManager->getMapIds(ids);
    if (ids.empty()) {
        AR_LOG_ERROR("No map available!");
        return 0;
    }
    // The count is read from the live map, so the mapper thread must be kept from changing it
    // meanwhile.
    mSourceMapMutex.lock();
    const SourceMap* map = mMapManager->getSourceMap(ids[0]);
    const int count = map ? int(map->getKeyframeSet().getIMUMeasurementsCount()) : 0;
    mSourceMapMutex.unlock();
    return count;
}

// A client that is already registered is not added again, so it gets each frame once.
void Mapper::registerTrackerClient(TrackerClient* client) {
    for (TrackerClient* c : mTrackerClients)
        if (c == client)
            return;
    mTrackerClients.push_back(client);
}

// Rebuilds the list without the client and keeps the order of the others. An unknown client
// changes nothing.
void Mapper::unregisterTrackerClient(TrackerClient* client) {
    AR::Common::Vector<TrackerClient*> kept;
    for (TrackerClient* c : mTrackerClients)
        if (c != client)
            kept.push_back(c);
    mTrackerClients.swap(kept);
}

// Passes the frame to the clients in the order they registered. False means that the mapper is
// shutting down and no client got the frame.
bool Mapper::onCameraframe(const MapId& mapId, const InputFrame& frame, const Pose& pose, TRACKING_STATE state) {
    if (mShuttingDown.load()) {
        AR_LOG_WARNING("Mapper::onCameraframe(): Mapper is in shut-down - discarding frame");
        return false;
    }
    for (TrackerClient* client : mTrackerClients)
        client->onCameraframe(mapId, frame, pose, state);
    return true;
}

// Just a reference is stored, so the observer must be removed before it is destroyed. Adding the
// same observer twice creates two entries.
void Mapper::addMapObserver(IMapObserver& observer) {
    mMapObserversMutex.lock();
    mMapObservers.push_back(std::ref(observer));
    mMapObserversMutex.unlock();
}

// Removes one entry for the observer. As notifications run under the same mutex, none is in
// progress once this call returns, provided it comes from another thread.
void Mapper::removeMapObserver(IMapObserver& observer) {
    mMapObserversMutex.lock();
    for (uint32_t i = 0; i < mMapObservers.size(); ++i)
        if (&mMapObservers[i].get() == &observer) {
            // The last entry fills the gap, so the order is not kept: removing B from A, B, C, D
            // leaves A, D, C.
            mMapObservers[i] = mMapObservers.back();
            mMapObservers.pop_back();
            break;
        }
    mMapObserversMutex.unlock();
}

// Calls the accessor on the caller's own thread while mSourceMapMutex keeps the mapper's rounds
// out. The access is over when this returns. False means that the accessor was not called.
bool Mapper::requestExclusiveSourceMapAccess(const MapId& mapId, ExclusiveSourceMapAccessor* accessor) {
    if (!accessor) {
        AR_LOG_ERROR("Mapper::requestExclusiveSourceMapAccess(): exclusiveSourceMapAccessor is nullptr");
        return false;
    }
    if (mShuttingDown.load()) {
        AR_LOG_WARNING("Mapper::requestExclusiveSourceMapAccess(): Mapper is in shut-down - discarding request");
        return false;
    }
    mSourceMapMutex.lock();
    SourceMap* map = mMapManager ? mMapManager->getSourceMap(mapId) : nullptr;
    if (!map) {
        AR_LOG_ERROR("Mapper::requestExclusiveSourceMapAccess(): Map with id '%s' does not exist", mapIdText(mapId));
        mSourceMapMutex.unlock();
        return false;
    }
    // The map pointer is meant for the duration of this call, as the mutex is released shortly
    // afterwards.
    accessor->onExclusiveSourceMapAccess(map, this);
    mMapManager->recordSourceMap(mapId);
    AR_LOG_VERBOSE("Mapper::requestExclusiveSourceMapAccess with id %s done", mapIdText(mapId));
    mSourceMapMutex.unlock();
    return true;
}

// Refreshes the voter before the copy, the same order that runTaskWithCopy keeps. A null map is
// ignored.
void Mapper::updateMapCopy(const SourceMap* sourceMap) {
    if (!sourceMap)
        return;
    const MapId id = sourceMap->getMapInfo().id;
    updateMapVoter(id);
    mMapManager->updateMapCopy(id);
}

// ---- map files

bool Mapper::waitForMapFile(bool saver) {
    // Polls until the saver or loader reports status 0 and returns true for that. It gives up with
    // false once the job has no prospect of ending, so the caller does not hang.
    for (;;) {
        const bool idle = saver ? mAsyncTaskManager->getMapSaverStatus() == 0 : mAsyncTaskManager->getMapLoaderStatus() == 0;
        if (idle)
            return true;
        // Nothing will finish the job: no thread runs the tasks any more, or the task was switched off.
        AsynchronousMapperTask* task = saver ? static_cast<AsynchronousMapperTask*>(mAsyncTaskManager->findTask<MapSaver>())
                                             : static_cast<AsynchronousMapperTask*>(mAsyncTaskManager->findTask<MapLoader>());
        // In synchronous mode the mapper thread runs the tasks, so the asynchronous thread need
        // not be running.
        const bool threadRuns = mMapperConfig->synchronousMode || mAsyncTaskManager->isRunning();
        if (mShuttingDown.load() || mAsyncTaskManager->isStopping() || !threadRuns || !task || !task->isEnabled()) {
            AR_LOG_ERROR("Mapper::%s(): The map %s cannot finish", saver ? "saveMap" : "loadMap",
                         saver ? "saver" : "loader");
            return false;
        }
        // A caller-supplied sleep function takes the place of the platform's sleep if one is set.
        if (mPollSleep)
            mPollSleep(MAP_FILE_POLL_MS);
        else
            arThreadSleepMilliSeconds(MAP_FILE_POLL_MS);
    }
}

// Blocks until the job has ended or can no longer end. The mapper only borrows data, and waiting
// here keeps the caller's object in place while the saver fills it.
bool Mapper::saveMap(const MapId& mapId, FileMap::FMapData& data) {
    if (getSourceMapSize() == 0) {
        AR_LOG_ERROR("Mapper::saveMap failed.  No sourcemap for saving.");
        return false;
    }
    // Held through the wait as well, so the status that is polled belongs to this job and not to a
    // save or load started by another thread.
    mMapFileMutex.lock();
    bool ok = mAsyncTaskManager->scheduleSaveMap(mapId, data, mMapperConfig->synchronousMode);
    ok = ok && waitForMapFile(true);
    mMapFileMutex.unlock();
    return ok;
}

// Same course as saveMap, with the job limited to one anchor and its neighbourhood.
bool Mapper::saveAnchor(const MapId& mapId, const AR::Common::UUID& anchor, FileMap::FMapData& data) {
    if (getSourceMapSize() == 0) {
        AR_LOG_ERROR("Mapper::saveAnchor failed.  No sourcemap for saving anchor.");
        return false;
    }
    mMapFileMutex.lock();
    bool ok = mAsyncTaskManager->scheduleSaveAnchor(mapId, anchor, data, mMapperConfig->synchronousMode);
    ok = ok && waitForMapFile(true);
    mMapFileMutex.unlock();
    return ok;
}

namespace {

// The running map's cameras, as the saver would write them.
class MapCameras : public ExclusiveSourceMapAccessor {
public:
    // Copies the rig's calibrations while the map is locked, so they can be compared after the
    // access has ended. Without cameras, known stays false.
    void onExclusiveSourceMapAccess(SourceMap* sourceMap, ExclusiveSourceMapAccessCopyMaker*) override {
        if (!sourceMap || !sourceMap->getCameras())
            return;
        const AR::CV::FullStereoCameraCalibration<float>& rig = *sourceMap->getCameras();
        device.deviceId = rig.getDeviceUID();
        device.placesComparable = true;
        for (size_t i = 0; i < size_t(rig.size()); ++i)
            device.cameras.push_back(rig[uint32_t(i)].toIdl(Pose()));
        known = !device.cameras.empty();
    }
    FileMap::DeviceCalibration device;
    bool known = false;
};

} // namespace

// Returns the reason to refuse the file, or an empty string to accept it. The file's own content
// is checked first, which needs no map; after that its cameras are compared with those of the
// running map.
std::string Mapper::loadRefusal(const MapId& mapId, const FileMap::FMapData& data) {
    const std::string content = data.contentProblem();
    if (!content.empty())
        return content;
    // A map without cameras of its own yet takes the file's, as it always did.
    MapCameras cameras;
    // Also taken if the access was refused, for example for an unknown map id: there is nothing to
    // compare with, so no objection is raised here.
    if (!requestExclusiveSourceMapAccess(mapId, &cameras) || !cameras.known)
        return std::string();
    return FileMap::otherCalibrationProblem(data, cameras.device);
}

// Checks the file, then schedules the load and waits for it. The checks come before mMapFileMutex
// is taken, so a refused file does not wait for a running job.
bool Mapper::loadMap(const MapId& mapId, const FileMap::FMapData& data, int parameter) {
    if (getSourceMapSize() == 0) {
        AR_LOG_ERROR("Mapper::loadMap failed.  No sourcemap for loading.");
        return false;
    }
    // The document is taken whole or not at all: nothing of one with a record
    // a reader would leave out, or of another device's cameras, enters the map.
    const std::string refusal = loadRefusal(mapId, data);
    if (!refusal.empty()) {
        AR_LOG_ERROR("Mapper::loadMap: the map is refused: %s", refusal.c_str()); // ours
        return false;
    }
    mMapFileMutex.lock();
    bool ok = mAsyncTaskManager->scheduleLoadMap(mapId, data, parameter, mMapperConfig->synchronousMode);
    ok = ok && waitForMapFile(false);
    const MapLoader* loader = mAsyncTaskManager->findTask<MapLoader>();
    // The loader can go idle without having taken a keyframe, and that counts as a failed load.
    // The count is read before mMapFileMutex is released, since another load through this function
    // could change it afterwards.
    if (ok && loader && loader->getKeyframesTaken() == 0) {
        AR_LOG_ERROR("Mapper::loadMap: no keyframe of the map was loaded"); // ours
        ok = false;
    }
    mMapFileMutex.unlock();
    return ok;
}

} // namespace Mapper
} // namespace SLAM
