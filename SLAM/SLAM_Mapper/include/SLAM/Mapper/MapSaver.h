// SLAM::Mapper::MapSaver: the background task that writes a map file into a
// caller's FileMap::FMapData: the whole source map, or the covisibility
// neighbourhood of one anchor. The whole save happens in the read-out, while
// the map is lent exclusively, so the file is one consistent snapshot; the
// processing and write-back steps do nothing.
//
// Threads: scheduleSaveMap and scheduleSaveAnchor from any thread; the rest on
// the task manager's thread. A job is published by its status: the caller
// claims the saver with a compare-and-swap to a private claim value, fills in
// the job and only then stores the job's status (release), which the task
// thread reads (acquire) before it touches the job. The read-out ends with the
// status back to IDLE (release) after the container holds the finished file.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMap.h"

#include "FileMap/FMapData.h"

#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"

#include <atomic>
#include <cstdint>

namespace SLAM {
namespace Mapper {

class MapSaver : public AsynchronousMapperTask {
public:
    using Params = Config_Mapper::Config_AsynchronousMapperTaskManager::Config_MapSaver;
    using KeyframeList = AR::Common::Vector<SourceKeyframe::Ptr>;

    enum Status : uint32_t { IDLE = 0, SAVING_MAP = 1, SAVING_ANCHOR = 2 };

    explicit MapSaver(Config_Vesk& config);
    ~MapSaver() override;
    AR_TYPE_IDENTITY(MapSaver, AsynchronousMapperTask);

    // False with the busy line while a job waits or runs, and (so that the
    // caller never waits for a job nobody runs) while the saver is disabled.
    bool scheduleSaveMap(const MapId& mapId, FileMap::FMapData& mapData);
    bool scheduleSaveAnchor(const MapId& mapId, const AR::Common::UUID& anchorId, FileMap::FMapData& mapData);
    uint32_t getStatus() const { return mStatus.load(std::memory_order_acquire); }

    const char* getTaskName() const override;
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;
    bool needsMapperWakeUp() const override;
    void executeReadOut(SourceMap* sourceMap) override;
    void executeProcessing() override;
    void executeWriteBack(SourceMap* sourceMap) override;

    // The three parts of a file, each built in the container's builder.
    void serializeCameraData(const KeyframeList& keyframes);
    void serializeAnchorData(const SourceMap::AnchorVector& anchors);
    void serializeMapData(SourceMap* sourceMap, const KeyframeList& keyframes, bool wholeMap);

private:
    // Claimed by a scheduling call that is still filling in its job.
    static constexpr uint32_t CLAIMED = 0xFFFFFFFFu;

    bool schedule(uint32_t status, const char* operation, const MapId& mapId, const AR::Common::UUID* anchorId,
                  FileMap::FMapData& mapData);
    // The anchor job's keyframe list; false (logged) when it cannot be saved.
    bool collectAnchorNeighbourhood(SourceMap& sourceMap, SourceAnchor::Ptr& anchor, KeyframeList& keyframes);

    Params& mConfig;
    std::atomic<uint32_t> mStatus{IDLE};
    MapId mMapId;
    AR::Common::UUID mAnchorId;
    FileMap::FMapData* mMapData = nullptr;
};

} // namespace Mapper
} // namespace SLAM
