// SLAM::Mapper::MapLoader: the background task that loads a map file into the
// source map. The processing step turns the file's cameras, keyframes, edges,
// map points and anchors into new objects that belong to no map yet, every
// keyframe labelled with an odd component id (one per connected component of
// the file's keyframe graph, continuing across loads); the write-back inserts
// them one component at a time: a component that shares nothing with the map
// becomes a component of its own, placed as stored; one that shares keyframes
// or map points (by UUID) is placed in the frame of the component it merges
// into, and every component it touches is merged.
//
// Only records that the container's verifier and its record checks passed are
// read; a refused record is left out with its line.
//
// Threads: scheduleLoadMap on the caller's thread, everything else on the task
// manager's thread. The status is the handshake: a caller claims the loader by
// compare-and-swap, writes the job and then publishes LOAD_SCHEDULED
// (release); the task thread reads the status (acquire) before the job.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMapPoint.h"
#include "SLAM/SourceMapSlice.h"

#include "FileMap/FMapData.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace SLAM {
namespace Mapper {

class MapLoader : public AsynchronousMapperTask {
public:
    using Params = Config_Mapper::Config_AsynchronousMapperTaskManager::Config_MapLoader;
    enum Status : int { IDLE = 0, LOAD_SCHEDULED = 1, WRITE_BACK_PENDING = 2 };
    // The most pyramid levels a keyframe's image stack takes.
    static constexpr int MAX_PYRAMID_LEVELS = 16;

    explicit MapLoader(Config_Vesk& config);
    ~MapLoader() override;
    AR_TYPE_IDENTITY(MapLoader, AsynchronousMapperTask);

    // False (with an ERROR line) while a load is pending, for a container that
    // is not a valid map file or holds no keyframe, for pyramid levels outside
    // 1..16 and while the loader is disabled. The container must stay alive
    // and unchanged until the status is IDLE again.
    bool scheduleLoadMap(const MapId& mapId, const FileMap::FMapData& mapData, int pyramidLevels);
    int getStatus() const { return mStatus.load(std::memory_order_acquire); }
    // How many of the file's keyframes the last finished load left in the map
    // (inserted, or already there by UUID); 0 after a load that left every
    // keyframe out. Read once the status is IDLE again.
    uint32_t getKeyframesTaken() const { return mKeyframesTaken.load(std::memory_order_relaxed); }

    const char* getTaskName() const override;
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;
    bool needsMapperWakeUp() const override;
    void executeReadOut(SourceMap* sourceMap) override;
    void executeProcessing() override;
    void executeWriteBack(SourceMap* sourceMap) override;

    bool insertComponentIntoMap(unsigned componentId, SourceMapSlice& slice, SourceMap* sourceMap);
    // fromKFs[0] * inverse(toKFs[0]): source-map world to loaded world; none without pairs.
    static std::optional<Pose> computePose(const std::vector<Pose>& fromKFs, const std::vector<Pose>& toKFs,
                                           const std::vector<AR::Math::Vec3F>& fromMapPoints,
                                           const std::vector<AR::Math::Vec3F>& toMapPoints);
    // The first odd member in storage order, else the smallest.
    static unsigned mergedComponentId(const AR::Common::FlatSet<unsigned, AR::Common::hash<unsigned>>& touched);

    // What the processing step left for the write-back (tests read them).
    const AR::Common::Vector<SourceKeyframe::Ptr>& getLoadedKeyframes() const { return mLoadedKeyframes; }
    const AR::Common::Vector<SourceMapPoint::Ptr>& getLoadedMapPoints() const { return mLoadedMapPoints; }
    const AR::Common::Vector<SourceAnchor::Ptr>& getLoadedAnchors() const { return mLoadedAnchors; }
    const AR::Common::FlatSet<int, AR::Common::hash<int>>& getLoadedComponentIds() const {
        return mLoadedComponentIds;
    }
    int getComponentIdBase() const { return mComponentIdBase; }

private:
    static constexpr int CLAIMED = -1;

    void clearLoaded();

    Params& mConfig;
    int mPyramidLevels = 0;
    std::atomic<int> mStatus{IDLE};
    MapId mMapId;
    AR::Common::Vector<SourceKeyframe::Ptr> mLoadedKeyframes;
    AR::Common::Vector<SourceMapPoint::Ptr> mLoadedMapPoints;
    AR::Common::Vector<SourceAnchor::Ptr> mLoadedAnchors;
    AR::Common::FlatSet<int, AR::Common::hash<int>> mLoadedComponentIds;
    const FileMap::FMapData* mMapData = nullptr;
    int mComponentIdBase = 1;
    AR::Common::UUIDGenerator mUuidGenerator;
    // Counted by the write-back's insertions, published before IDLE.
    uint32_t mKeyframesInMap = 0;
    std::atomic<uint32_t> mKeyframesTaken{0};
    // Built once per write-back, so that each component's insertion walks only
    // its own records (a file of many components would otherwise be walked
    // once per component): the usable observation records of each loaded
    // component, in file order; the loaded keyframes of each component, in
    // list order; the position of each loaded map point by UUID. A refused
    // record is checked (and logged) once.
    void indexForWriteBack();
    std::vector<uint32_t> mNoRecords;
    AR::Common::FlatMap<unsigned, std::vector<uint32_t>, AR::Common::hash<unsigned>> mObservationsOf;
    AR::Common::FlatMap<unsigned, std::vector<uint32_t>, AR::Common::hash<unsigned>> mKeyframesOf;
    AR::Common::FlatMap<AR::Common::UUID, uint32_t, AR::Common::UUIDHash> mPointIndex;
    // Loaded points the write-back has put into the map: UUID in the file to
    // the UUID they carry there.
    AR::Common::FlatMap<AR::Common::UUID, AR::Common::UUID, AR::Common::UUIDHash> mInsertedPoints;
    std::vector<bool> mGroupUsable;
};

} // namespace Mapper
} // namespace SLAM
