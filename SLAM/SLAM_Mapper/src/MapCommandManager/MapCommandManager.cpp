/*
 * Passes map commands from the threads that schedule them to the one mapper thread that runs them.
 * scheduleMapCommand appends to mQueue and wakes waitForMapCommand; executeMapCommands then drains
 * the queue, running each command under the source map mutex, and signalMapperIdle releases the
 * schedulers that wait in synchronous mode. mQueueMutex guards the queue and each change of
 * mMapperIdle. The queue owns its raw pointers: whoever takes a command out, be it processCommand,
 * finishQueuedCommands or the destructor, deletes it.
 */
#include "SLAM/Mapper/MapCommandManager.h"

#include "SLAM/Mapper/MapCommands/MapCommandEmpty.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"
#include "SLAM/SourceMap.h"

#include "AR/Common/Logger.h"

#include <string>

namespace SLAM {
namespace Mapper {

namespace {

double secondsSinceStartup() {
    return AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup();
}

// A command is empty when it reports the base class's own type.
bool isEmptyCommand(const MapCommand& command) {
    return command.getType() == MapCommand::getClassType();
}

bool sameMapId(const MapId& a, const MapId& b) {
    return a.instance == b.instance && a.id == b.id;
}

} // namespace

MapCommandManager::MapCommandManager(Mapper* mapper, MapperKPILogger* kpiLogger, const Config_Mapper& config)
    : mMapper(mapper), mKPILogger(kpiLogger), mConfig(config) {}

MapCommandManager::~MapCommandManager() {
    AR_LOG_DEBUG("MapCommandManager, empty commands, %lu", (unsigned long)mEmptyCommandsScheduled.load());
    AR_LOG_DEBUG("MapCommandManager, map commands, %lu", (unsigned long)mMapCommandsScheduled.load());
    // Nobody waits for these any more: their subscribers are not told.
    for (MapCommand* command : mQueue)
        delete command;
    mQueue.clear();
}

// Takes ownership of the command. A null one is logged and dropped, yet still counted, and it
// returns before the schedule mutex is taken.
void MapCommandManager::scheduleMapCommand(const char* caller, std::unique_ptr<MapCommand> command) {
    ++mMapCommandsScheduled;
    if (!caller)
        caller = "";
    if (!command) {
        AR_LOG_ERROR("MapCommandManager::scheduleMapCommand(%s): MapCommand is null", caller);
        return;
    }
    // The command thread schedules without the schedule mutex and without the
    // synchronous wait: a synchronous caller holds the mutex until that very
    // thread is idle, and the thread waiting for its own idle signal would
    // never return (a command or a task of a synchronous round that schedules).
    const bool fromMapperThread = isMapperThread();
    if (!fromMapperThread)
        mScheduleMutex.lock();
    // The member timers are covered by the schedule mutex. The mapper thread does not hold it and
    // so measures with timers of its own.
    AR::Common::Timing ownScheduleTiming, ownStepTiming;
    AR::Common::Timing& scheduleTiming = fromMapperThread ? ownScheduleTiming : mScheduleTiming;
    AR::Common::Timing& stepTiming = fromMapperThread ? ownStepTiming : mStepTiming;
    const bool synchronous = mConfig.synchronousMode;
    // Read while the command is still owned here: once it is queued and the mutex released, the
    // mapper thread may run and delete it.
    const bool empty = isEmptyCommand(*command);

    scheduleTiming.beginSection(true);
    AR_LOG_INFO("MapCommandManager::scheduleMapCommand(%s): Queuing command:  %s", caller,
                command->describe().c_str());

    stepTiming.beginSection(true);
    mQueueMutex.lock();
    // Cleared under the same lock as the push. Otherwise a synchronous caller could still see the
    // idle flag of the previous cycle and return before its command has run.
    mMapperIdle = false;
    mQueue.push_back(command.release());
    const size_t length = mQueue.size();
    const float t0 = stepTiming.getDuration(true);
    if (!empty && mKPILogger)
        mKPILogger->logMapExtensionQueueChanges(secondsSinceStartup(), length, 1);
    stepTiming.beginSection(true);
    mQueueMutex.unlock();
    const float t1 = stepTiming.getDuration(true);
    mQueueCondition.signal();

    AR_LOG_INFO("MapCommandManager::mapperSynchronous(%d)", synchronous ? 1 : 0);
    // The schedule mutex stays held during this wait, so in synchronous mode other threads'
    // commands go through one at a time.
    if (synchronous && !fromMapperThread)
        waitUntilMapperIdle();

    AR_LOG_INFO("MapManager::scheduleMapExtension TIMINGS: %.3fms = t0:%.3f + t1:%.3f",
                double(scheduleTiming.getDuration(true)) * 1000.0, double(t0) * 1000.0, double(t1) * 1000.0);
    if (!fromMapperThread)
        mScheduleMutex.unlock();
}

// Takes the normal path, so an empty command raises both counters and, in synchronous mode, also
// waits for the mapper.
void MapCommandManager::scheduleEmptyMapCommand(const char* caller, const MapId& mapId) {
    ++mEmptyCommandsScheduled;
    std::unique_ptr<MapCommand> command(new MapCommandEmpty());
    command->mMapId = mapId;
    command->mCreationTime = AR::Common::TimeStamp::current();
    IMapCommandScheduler& scheduler = *this;
    scheduler.scheduleMapCommand(caller, std::move(command));
}

void MapCommandManager::waitForMapCommand(ExitNotifier* exitNotifier) {
    // Recorded before any command runs, so that a command which schedules another is recognised as
    // calling from this thread.
    mMapperThread = std::this_thread::get_id();
    mQueueMutex.lock();
    while (mQueue.empty()) {
        // Exit is only looked at while the queue is empty; with commands waiting the call returns
        // at once. The timed wait below makes sure an exit request is noticed even if nobody
        // signals.
        if (exitNotifier && exitNotifier->shallExitASAP())
            break;
        mQueueCondition.wait(mQueueMutex, WAIT_ROUND_MS);
    }
    AR_LOG_INFO("MapCommandManager::waitForMapCommand(): Woken up");
    // The mapper counts as busy after each return, also one for exit with an empty queue.
    // signalMapperIdle has to follow, or synchronous schedulers keep waiting.
    mMapperIdle = false;
    mQueueMutex.unlock();
}

// Has no timeout: it returns only once signalMapperIdle has found the queue empty.
void MapCommandManager::waitUntilMapperIdle() {
    mQueueMutex.lock();
    while (!mMapperIdle.load())
        mIdleCondition.wait(mQueueMutex);
    mQueueMutex.unlock();
}

void MapCommandManager::signalMapperIdle() {
    mQueueMutex.lock();
    // A command queued after this cycle's batch has not run yet: its
    // synchronous scheduler waits for the cycle that runs it.
    if (mQueue.empty())
        mMapperIdle = true;
    mQueueMutex.unlock();
    // Every synchronous scheduler waits for the same cycle's end.
    mIdleCondition.broadcast();
}

// Wakes the mapper thread without a command, so that it checks for exit early; with no exit
// pending it goes back to waiting.
void MapCommandManager::signalQueue() {
    mQueueCondition.signal();
}

// Ends the queued commands without running them and reports result 0 to their subscribers. The
// queue is swapped out first so that the callbacks run without the queue mutex and may schedule
// again; a command added that way stays queued, and the mapper is then not marked idle.
void MapCommandManager::finishQueuedCommands() {
    mQueueMutex.lock();
    AR::Common::Vector<MapCommand*> queued;
    queued.swap(mQueue);
    mQueueMutex.unlock();
    for (MapCommand* command : queued) {
        // The subscriber may be the only owner left of a waiting caller's wait object.
        MapCommandSubscriber::Ptr subscriber(command->getSubscriber());
        if (subscriber) {
            subscriber->mResult = 0;
            subscriber->onMapCommandFinish(command, 0);
        }
        delete command;
    }
    // Whoever waits for idle in synchronous mode returns too.
    signalMapperIdle();
}

// The two id sets describe the latest batch only. The result tells whether a command was
// processed, not whether it succeeded.
bool MapCommandManager::executeMapCommands() {
    mChangedMapIds.clear();
    mNewMapIds.clear();
    const bool applied = applyMapCommands(mChangedMapIds, mNewMapIds);
    if (!applied)
        AR_LOG_VERBOSE("Mapper::executeMapCommands(): Skipping updating map copy");
    return applied;
}

bool MapCommandManager::applyMapCommands(MapIdSet& changedMapIds, MapIdSet& newMapIds) {
    mMapperThread = std::this_thread::get_id();
    mBatchTiming.beginSection(true);
    size_t processed = 0;
    mQueueMutex.lock();
    if (mQueue.empty())
        AR_LOG_VERBOSE("MapCommandManager::applyMapCommands(): MapCommand Queue is empty");
    // The mutex is released while a command runs, so others can be queued meanwhile. They join
    // this batch: if the only command schedules another, the loop goes round twice.
    while (!mQueue.empty()) {
        MapCommand* command = mQueue[0];
        mQueue.erase(mQueue.begin());
        if (mKPILogger)
            mKPILogger->logMapExtensionQueueChanges(secondsSinceStartup(), mQueue.size(), 0);
        mQueueMutex.unlock();
        if (!command) {
            AR_LOG_ERROR("MapCommandManager::applyMapCommands(): MapCommand is null");
        } else {
            processCommand(command, processed, changedMapIds, newMapIds);
            ++processed;
        }
        mQueueMutex.lock();
    }
    mQueueMutex.unlock();
    AR_LOG_VERBOSE("MapManager::applyMapCommand(): Finished after %lu commands have been applied in %.2fms",
                   (unsigned long)processed, double(mBatchTiming.getDuration(true)) * 1000.0);
    return processed != 0;
}

// Runs one command and deletes it. The source map mutex is held from the first look-up through the
// statistics, so onMapCommandStart is called with it held and onMapCommandFinish after its
// release.
void MapCommandManager::processCommand(MapCommand* taken, size_t processed, MapIdSet& changedMapIds,
                                       MapIdSet& newMapIds) {
    MapCommand& command = *taken;
    AR_LOG_INFO("MapManager::applyMapCommand(): Got map command '%s' (for map with id '%s')",
                command.describe().c_str(), mapIdText(command.mMapId));

    MapManager* mapManager = mMapper ? mMapper->getMapManager() : nullptr;
    AR::Common::Mutex* exclusive = mMapper ? &mMapper->getSourceMapMutex() : nullptr;
    if (exclusive)
        exclusive->lock();
    const unsigned properties = command.getProperties();
    const SourceMap* mapBefore = mapManager ? mapManager->getSourceMap(command.mMapId) : nullptr;
    // Id and revision are kept as values, because the map behind the pointer may be gone after the
    // run.
    const MapId idBefore = mapBefore ? mapBefore->getMapInfo().id : MapId();
    const uint32_t revisionBefore = mapBefore ? mapBefore->getMapRevision() : 0;

    AR_LOG_VERBOSE("MapManager::applyMapCommand(): Processing update %lu", (unsigned long)(processed + 1));

    const double startTime = secondsSinceStartup();
    // A reference of its own, as the subscriber is still called at the very end.
    const MapCommandSubscriber::Ptr subscriber = command.mSubscriber;
    if (subscriber)
        subscriber->onMapCommandStart(&command);

    int result = 0;
    // Needs an existing map, and only an empty command may run on one whose id is not valid. It
    // also implies that mMapper and mapManager are set, which the code after the run relies on.
    bool run = mapBefore && (idBefore.isValid() || isEmptyCommand(command));
    // The look-up can return a map whose id differs from the one asked for. A command with
    // FOLLOWS_MAP_GENERATION is redirected to it; any other is not run, and its result of 0 is
    // logged below as a failure.
    if (run && !sameMapId(idBefore, command.mMapId)) {
        if (properties & MapCommand::FOLLOWS_MAP_GENERATION)
            command.mMapId = idBefore;
        else
            run = false;
    }
    // Looked up again after the run: the command may have replaced or removed
    // the map it was given, so nothing of the earlier lookup is touched again.
    SourceMap* mapAfter = nullptr;
    if (run) {
        result = command.execute(mMapper);
        mapAfter = mapManager->getSourceMap(command.mMapId);
        // Asked again, since execute may have changed the properties; the earlier value is kept
        // for the check on new maps.
        const unsigned now = command.getProperties();
        if (result > 0 && mapAfter &&
            !(now & (MapCommand::KEEPS_REVISION_DESTROY | MapCommand::KEEPS_REVISION_READ)))
            mapAfter->incMapRev("MapCommandManager", false);
    } else {
        mapAfter = mapManager ? mapManager->getSourceMap(command.mMapId) : nullptr;
    }
    const double endTime = secondsSinceStartup();

    if (mapAfter) {
        const MapId idAfter = mapAfter->getMapInfo().id;
        if (result > 0) {
            if (result != 1)
                AR_LOG_INFO("MapManager::applyMapCommand(): Command '%s' result: '%s'", command.describe().c_str(),
                            std::string(command.describeOutput(result)).c_str());
            if (mKPILogger)
                command.log(mKPILogger.get());
            // Also notices a revision the command raised itself. With 41 before and a result of 1,
            // the increment gives 42, so the map copy is refreshed and the id reported; a command
            // that keeps the revision at 41 causes neither.
            if (mapAfter->getMapRevision() != revisionBefore) {
                if (!isEmptyCommand(command))
                    mMapper->updateMapVoter(idAfter);
                mapManager->updateMapCopy(idAfter);
                changedMapIds.insert(idAfter);
            }
        } else {
            const std::string text = "MapManager::applyMapCommand(): Command '" + command.describe() +
                                     "' failed: " + std::string(command.describeOutput(result));
            AR::Common::logMultilineString(
                text, command.isExpectedResult(result) ? AR::Common::Logger::DEBUG : AR::Common::Logger::WARNING);
        }
    }

    // Filled in for commands that were not run as well, with result 0.
    mCommandStats.commandName = command.getTypeName();
    mCommandStats.creationTime = command.mCreationTime.getAsSecondsSinceAppStartup();
    mCommandStats.startTime = startTime;
    mCommandStats.executionTime = endTime - startTime;
    mCommandStats.result = result;
    if (mKPILogger)
        mKPILogger->logCommand(mCommandStats);

    const bool newMap = mapAfter && !sameMapId(mapAfter->getMapInfo().id, idBefore);
    // Copied while the mutex is held, because mapAfter must not be used once it is released.
    const MapId newId = newMap ? mapAfter->getMapInfo().id : MapId();
    if (exclusive)
        exclusive->unlock();

    if (newMap) {
        // An undeclared new map is only reported; its id is still passed on to the caller.
        if (!(properties & MapCommand::MAY_RENEW_MAP))
            AR_REPORT("willCreateNewMap");
        AR_LOG_INFO("MapManager::applyMapCommand(): Execute resulted in new map with id '%s'", mapIdText(newId));
        newMapIds.insert(newId);
    }

    if (subscriber) {
        // Set before the callback so that the subscriber can already read it there. The command is
        // deleted only afterwards, as the callback receives a pointer to it.
        subscriber->mResult = result;
        subscriber->onMapCommandFinish(&command, result);
    }
    delete taken;
}

} // namespace Mapper
} // namespace SLAM
