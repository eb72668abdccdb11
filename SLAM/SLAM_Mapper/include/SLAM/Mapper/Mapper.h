// SLAM::Mapper::Mapper: the SLAM mapper of a tracker back-end. It owns the
// source maps (map manager), makes keyframes (keyframe creator), queues and
// applies map commands (command manager) and keeps the maps optimised with
// two threads: its own, "Mapper_SyncTasks", which waits for commands, applies
// them and runs the synchronous tasks in a fixed order (local BA, ICP BA,
// keyframe removal, DWO, relocaliser feed), and the asynchronous task
// manager's "Mapper_AsyncTasks", woken after every command round. In
// synchronous mode ("Vesk.SLAM.Mapper.synchronousMode") there is no second
// thread; the asynchronous round runs on the mapper thread.
//
// The commands, the command queue and the tools reach the mapper through its
// virtual face (map manager, source-map lock, voter refresh, scheduler,
// tools); test doubles build that face alone with the FaceOnly constructor.
//
// Threads: construction, init, the services and destruction from the
// bridge's thread; requestExclusiveSourceMapAccess and updateMapCopy from the
// asynchronous thread (or the mapper thread in synchronous mode). The source
// map lock makes map access exclusive: held while commands run, for a whole
// synchronous round, while observers are told of changes and while an
// exclusive-access callback runs.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/ExitNotifier.h"
#include "SLAM/KPI.h"
#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/Mapper/IMapObserver.h"
#include "SLAM/SourceMapSliceListener.h"
#include "SLAM/KeyframeCreatorCommands.h"
#include "SLAM/TrackerClient.h"
#include "SLAM/Types.h"

#include "FileMap/FMapData.h"

#include "AR/Common/Map.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Thread.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Relocator {
class ILoopDetector;
class IFeatureDatabase;
} // namespace Relocator

namespace SLAM {

class Logger;
class SourceMap;

namespace Mapper {

class AsynchronousMapperTaskManager;
class DWOSyncTask;
class ICPBundleAdjusterSyncTask;
class IMapCommandScheduler;
class KeyframeCreator;
class KeyframeRemoverSyncTask;
class LocalBASyncTask;
class MapCommandManager;
class MapCommandTools;
class MapManager;
class MapperKPILogger;
class RelocatorSyncTask;
class SynchronousTask;

class Mapper : public AR::Common::Thread,
               public ExitNotifier,
               public AR::Common::RefCounterThreadSafe,
               public ExclusiveSourceMapAccessProvider,
               public ExclusiveSourceMapAccessCopyMaker {
public:
    using Ptr = AR::Common::SmartPtr<Mapper>;

    // Keyless settings of the mapper, with their defaults.
    static constexpr bool CHECK_CPU_AFFINITY = false;
    static constexpr bool LINK_LOOP_CLOSER_BA = true;
    static constexpr unsigned INCREMENTAL_RELEASE_KEYFRAMES = 2;
    // The map-file calls poll the saver's or loader's status this often.
    static constexpr unsigned MAP_FILE_POLL_MS = 10;

    struct SynchronousTasks {
        SynchronousTasks();
        ~SynchronousTasks();
        std::unique_ptr<LocalBASyncTask> mLocalBA;
        std::unique_ptr<ICPBundleAdjusterSyncTask> mICPBundleAdjuster;
        std::unique_ptr<KeyframeRemoverSyncTask> mKeyframeRemover;
        std::unique_ptr<DWOSyncTask> mDWO;
        std::unique_ptr<RelocatorSyncTask> mRelocator;
        // The five slots in round order; a test may put its own tasks there.
        SynchronousTask* slot(int index) const;
        // The five tasks from the configuration (the relocaliser feed only when asked).
        void create(Config_Vesk& config, bool withRelocator);
        void setLogger(Logger* logger);
        void setFeatureDatabase(const AR::Common::SmartPtr<Relocator::IFeatureDatabase>& database);
        void listen(const KeyframeIdVector& keyframeIds, const MapPointIdVector& mapPointIds);
        // The relocaliser feed as the other tasks' slice listener, or null.
        SourceMapSliceListener* relocatorListener() const;
        SynchronousTask* overrides[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    };

    struct MapStatus {
        uint32_t keyframesAdded = 0;
        uint32_t keyframesRemoved = 0;
    };

    // The logger and KPI record may be null. The asynchronous thread starts
    // here (unless synchronous mode), the mapper thread in init.
    Mapper(MapperKPILogger* kpiLogger, Config_Vesk& config, KPI* kpi);
    ~Mapper() override;
    Mapper(const Mapper&) = delete;
    Mapper& operator=(const Mapper&) = delete;

    // Builds the synchronous tasks and starts the thread; false only when the
    // map manager fails to initialise.
    bool init();

    // ---- the face that commands, the command queue and the tools reach
    virtual MapManager* getMapManager();
    virtual AR::Common::Mutex& getSourceMapMutex() { return mSourceMapMutex; }
    // Rebuilds the map voter when the map's revision moved since the last rebuild.
    virtual void updateMapVoter(const MapId& mapId);
    virtual IMapCommandScheduler* getMapCommandScheduler();
    virtual MapCommandTools* getMapCommandTools() const { return mMapCommandTools; }

    // ---- the round (mapper thread)
    void checkCPUAffinity();
    void executeSynchronousTasks(const AR::Common::Vector<MapId>& mapIds);
    void checkKeyframes(const AR::Common::Vector<MapId>& mapIds, bool& keyframesAdded, bool& keyframesRemoved);
    void checkLoopClosing();
    void executeSynchronousTask(SynchronousTask& task, const MapId& mapId);
    bool incrementallyLoadReleaseKeyframe(const MapId& mapId);

    // ---- services to the trackers
    void setLogger(Logger* logger);
    void setCameras(const MapId& mapId, const CameraVectorPtr& cameras);
    void setLoopDetector(const AR::Common::SmartPtr<Relocator::ILoopDetector>& detector);
    void setRelocatorFeatureDatabase(AR::Common::SmartPtr<Relocator::IFeatureDatabase> database);
    KeyframeId executeKeyframeCreatorCommands(
        const InputFrameImages& images,
        const AR::Common::SmallVector<KeyframeCreatorCommand_MapInitializer, 2>& initializerCommands,
        const AR::Common::SmallVector<KeyframeCreatorCommand_Selector, 2>& selectorCommands,
        const AR::Common::SmallVector<AR::Common::UUID, 2>& uuids);
    bool isMapCommandExecuterWaiting() const;
    int getSourceMapSize();
    int getIMUMeasurementsCount();
    void registerTrackerClient(TrackerClient* client);
    void unregisterTrackerClient(TrackerClient* client);
    bool onCameraframe(const MapId& mapId, const InputFrame& frame, const Pose& pose, TRACKING_STATE state);
    void addMapObserver(IMapObserver& observer);
    void removeMapObserver(IMapObserver& observer);

    bool requestExclusiveSourceMapAccess(const MapId& mapId, ExclusiveSourceMapAccessor* accessor) override;
    void updateMapCopy(const SourceMap* sourceMap) override;
    bool shallExitASAP() const override { return exitASAP(); }

    // Each blocks until the saver or loader is idle again. Calls from several
    // threads run one after the other.
    bool saveMap(const MapId& mapId, FileMap::FMapData& data);
    bool saveAnchor(const MapId& mapId, const AR::Common::UUID& anchor, FileMap::FMapData& data);
    bool loadMap(const MapId& mapId, const FileMap::FMapData& data, int parameter);

    // ---- parts, for the bridge and for tests
    KeyframeCreator* getKeyframeCreator() const;
    AsynchronousMapperTaskManager* getAsyncTaskManager() const { return mAsyncTaskManager; }
    MapCommandManager* getMapCommandManager() const { return mMapCommandManager; }
    SynchronousTasks& getSynchronousTasks() { return mSynchronousTasks; }
    bool isShuttingDown() const { return mShuttingDown.load(); }
    // True on the mapper thread itself, where waiting for a command would deadlock.
    bool isMapperThread() const { return mMapperThreadId.load() == std::this_thread::get_id(); }
    // Replaces the 10 ms sleep of the map-file polls (tests); null restores it.
    void setPollSleep(std::function<void(unsigned ms)> sleep) { mPollSleep = std::move(sleep); }

protected:
    struct FaceOnly {};
    // A face without parts or threads, for test doubles that override it.
    Mapper(FaceOnly, Config_Vesk& config);

    void work() override;

private:
    bool isActive(const MapId& mapId);
    bool waitForMapFile(bool saver);
    // Why the document must not be loaded into the map (its contents, or
    // cameras that are not the map's own); empty when it may.
    std::string loadRefusal(const MapId& mapId, const FileMap::FMapData& data);
    // Null when the task is absent or disabled.
    SynchronousTask* enabledTask(int index) const;
    void runTaskWithCopy(int index, const MapId& mapId);

    SynchronousTasks mSynchronousTasks;
    int mCPUAffinity = -1;
    const Config_Mapper* mMapperConfig;
    Config_Vesk& mConfig;
    AR::Common::SmartPtr<MapperKPILogger> mKPILogger;
    KPI* mKPI = nullptr;
    AR::Common::SmartPtr<KeyframeCreator> mKeyframeCreator;
    MapCommandTools* mMapCommandTools = nullptr;
    MapCommandManager* mMapCommandManager = nullptr;
    AsynchronousMapperTaskManager* mAsyncTaskManager = nullptr;
    AR::Common::SmartPtr<MapManager> mMapManager;
    AR::Common::Mutex mSourceMapMutex;
    std::atomic<bool> mShuttingDown{false};
    AR::Common::Vector<TrackerClient*> mTrackerClients;
    std::vector<std::reference_wrapper<IMapObserver>> mMapObservers;
    AR::Common::Mutex mMapObserversMutex;
    AR::Common::SmartPtr<Relocator::IFeatureDatabase> mFeatureDatabase;
    AR::Common::Map<AR::Common::RuntimeUniqueStringId, MapStatus> mMapStatus;
    AR::Common::Timing mTiming;
    // Per map (name and generation), the revision its voter was last rebuilt at.
    AR::Common::Vector<std::pair<MapId, unsigned int>> mMapVoterRevisions;
    AR::Common::Mutex mMapVoterMutex;
    // One map-file call at a time: the saver and loader take one job each.
    AR::Common::Mutex mMapFileMutex;
    std::function<void(unsigned ms)> mPollSleep;
    std::atomic<std::thread::id> mMapperThreadId{};
};

} // namespace Mapper
} // namespace SLAM
