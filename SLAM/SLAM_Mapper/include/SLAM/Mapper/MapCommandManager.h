// SLAM::Mapper::MapCommandManager: the mapper's map-command queue, the one
// implementation of IMapCommandScheduler. Any thread queues commands (the
// queue owns them from then on); the mapper's command thread takes them out
// one by one and executes each under the mapper's exclusive source-map lock:
// it checks that the command still addresses its map (property bit 1 lets it
// follow the map to a new generation), tells the subscriber, raises the map
// revision after a success (unless bit 8 or 16), logs the result, writes the
// KPI records, refreshes the map voter and the trackers' copy of a changed
// map and notes maps that came out under a new id (bit 4 declares that). The
// command is deleted right after its subscriber heard the finish.
//
// Threads: schedule* from any thread (schedule mutex, then queue mutex; the
// queue mutex is never held together with the exclusive-access lock).
// waitForMapCommand, executeMapCommands, applyMapCommands and signalMapperIdle
// on the command thread only. In synchronous mode ("Vesk.SLAM.Mapper.
// synchronousMode") a scheduling call returns once the command thread is idle
// again; a call from the command thread itself does not wait.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/ExitNotifier.h"
#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/IMapCommandScheduler.h"
#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/Mapper/MapperKPILogger.h"

#include "AR/Common/Condition.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Set.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

namespace SLAM {
namespace Mapper {

class Mapper;

// Map ids by generation, then by name: two maps never share an entry.
struct MapIdOrder {
    bool operator()(const MapId& a, const MapId& b) const {
        if (a.instance != b.instance)
            return a.instance < b.instance;
        return a.id < b.id;
    }
};
using MapIdSet = AR::Common::Set<MapId, MapIdOrder>;

class MapCommandManager : public IMapCommandScheduler {
public:
    // Waits for a command in rounds of this many milliseconds, looking at the
    // exit notifier before each.
    static constexpr unsigned WAIT_ROUND_MS = 500;

    // The logger may be null (no KPI lines); the configuration is read at
    // every scheduling call and must outlive the manager.
    MapCommandManager(Mapper* mapper, MapperKPILogger* kpiLogger, const Config_Mapper& config);
    // Deletes the commands still queued without telling their subscribers.
    ~MapCommandManager() override;
    MapCommandManager(const MapCommandManager&) = delete;
    MapCommandManager& operator=(const MapCommandManager&) = delete;

    // A null command is logged at ERROR and dropped.
    void scheduleMapCommand(const char* caller, std::unique_ptr<MapCommand> command) override;
    void scheduleEmptyMapCommand(const char* caller, const MapId& mapId) override;

    // Returns when the queue holds a command or the notifier (may be null)
    // reports exit.
    void waitForMapCommand(ExitNotifier* exitNotifier);
    // A hint: read without the lock.
    bool isWaitingForMapCommand() const { return mMapperIdle.load(); }
    void waitUntilMapperIdle();
    // Idle only when the queue is empty: a command queued after the batch
    // keeps its synchronous scheduler waiting for the cycle that runs it.
    void signalMapperIdle();
    // Wakes the command wait (the mapper's shut-down).
    void signalQueue();
    // The mapper's shut-down, once its thread has stopped: every command still
    // queued is finished with result 0 (its subscriber told, so a synchronous
    // caller returns) and deleted.
    void finishQueuedCommands();
    // Applies the whole queue into the member sets; false when it was empty.
    bool executeMapCommands();
    // True when at least one command was processed.
    bool applyMapCommands(MapIdSet& changedMapIds, MapIdSet& newMapIds);

    // The maps changed, and the maps that came out under a new id, in the
    // last executeMapCommands (command thread, between batches).
    const MapIdSet& getChangedMapIds() const { return mChangedMapIds; }
    const MapIdSet& getNewMapIds() const { return mNewMapIds; }

private:
    // One command taken out of the queue, from the start callback to its
    // deletion; the exclusive-access lock is held up to its KPI record.
    void processCommand(MapCommand* command, size_t processed, MapIdSet& changedMapIds, MapIdSet& newMapIds);
    bool isMapperThread() const { return mMapperThread.load() == std::this_thread::get_id(); }

    Mapper* mMapper;
    MapperKPILogger::Ptr mKPILogger;
    const Config_Mapper& mConfig;
    AR::Common::Timing mBatchTiming;
    AR::Common::Timing mScheduleTiming;
    AR::Common::Timing mStepTiming;
    AR::Common::Vector<MapCommand*> mQueue;
    AR::Common::Mutex mQueueMutex;
    AR::Common::Condition mQueueCondition;
    AR::Common::Mutex mScheduleMutex;
    MapCommandStats mCommandStats;
    // Written under the queue mutex; read without it by isWaitingForMapCommand.
    std::atomic<bool> mMapperIdle{true};
    AR::Common::Condition mIdleCondition;
    // Counted before the schedule mutex is taken, from any thread.
    std::atomic<size_t> mEmptyCommandsScheduled{0};
    std::atomic<size_t> mMapCommandsScheduled{0};
    MapIdSet mChangedMapIds;
    MapIdSet mNewMapIds;
    // The thread that last waited for or applied commands: the command thread.
    std::atomic<std::thread::id> mMapperThread{};
};

} // namespace Mapper
} // namespace SLAM
