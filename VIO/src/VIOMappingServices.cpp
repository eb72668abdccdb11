// VIO::VIOMapping: the point cloud and the anchors (map commands the caller
// waits for) and the per-frame JSON log.
#include "VIO/VIOMapping.h"
#include "VIO/MapperBridgeSupport.h"

#include "SLAM/PointCloudData.h"
#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/MapCommandTools.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/Logger.h"


#include <algorithm>
#include <cstring>

namespace VIO {

namespace {

using MapperBridgeSupport::PointCloudWait;
using MapperBridgeSupport::waitForMapCommand;

bool waitForCommand(SLAM::Mapper::MapCommandSyncWait& wait, const char* caller) {
    return waitForMapCommand(wait, caller);
}

} // namespace

// Holds mMutex just long enough to copy the map id, the mapper pointer and, if asked for, the
// anchor count, so the callers below can block on a map command without holding the lock. The
// outputs are written even when it returns false. A true result also means getMapCommandTools()
// was non-null here, which is why the callers use it without a test of their own.
bool VIOMapping::lockedMapAndMapper(const char* caller, SLAM::MapId& mapId,
                                    AR::Common::SmartPtr<SLAM::Mapper::Mapper>& mapper, uint32_t* numAnchors) {
    std::lock_guard<std::mutex> lock(mMutex);
    mapId = getMapId();
    mapper = mMapper;
    if (numAnchors)
        *numAnchors = mSourceMap ? uint32_t(mSourceMap->getAnchors().size()) : 0u;
    if (!mapper || !mapper->getMapCommandTools()) {
        AR_LOG_ERROR("%s: no mapper", caller);
        return false;
    }
    return true;
}

bool VIOMapping::updatePointCloud(PointCloud& cloud) {
    SLAM::MapId mapId;
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    if (!lockedMapAndMapper("VIOMapping::updatePointCloud", mapId, mapper, nullptr))
        return false;
    // The command fills wait->data, so the buffer lives in the wait object itself. The caller's
    // cloud is written only after a successful wait and keeps its old contents on failure.
    AR::Common::SmartPtr<PointCloudWait> wait(new PointCloudWait());
    mapper->getMapCommandTools()->getPointCloud(mapId, &wait->data, wait.get());
    if (!waitForCommand(*wait, "VIOMapping::updatePointCloud"))
        return false;

    MapperBridgeSupport::copyPointCloud(wait->data, cloud);
    return true;
}

AR::Common::UUID VIOMapping::addAnchor(const AR::Math::SE3<float>& pose) {
    SLAM::MapId mapId;
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    uint32_t numAnchors = 0;
    if (!lockedMapAndMapper("VIOMapping::addAnchor", mapId, mapper, &numAnchors))
        return SLAM::SourceAnchor::InvalidId;
    if (!mapId.id.isValid())
        return SLAM::SourceAnchor::InvalidId;
    // numAnchors was counted under a lock that has since been released, so it can be stale here.
    // The limit is also passed with the command; this test turns away a full map without issuing
    // one and waiting for it.
    if (mapId.instance == 0 || numAnchors >= uint32_t(MAX_ANCHORS))
        return SLAM::SourceAnchor::InvalidId;
    SLAM::Mapper::MapCommandSyncWait::Ptr wait(new SLAM::Mapper::MapCommandSyncWait());
    const AR::Common::UUID id = mapper->getMapCommandTools()->addAnchor(mapId, pose, MAX_ANCHORS, wait.get());
    if (!waitForCommand(*wait, "VIOMapping::addAnchor"))
        return SLAM::SourceAnchor::InvalidId;
    // The id is handed out before the wait, so on its own it proves nothing: it is returned only
    // when the wait succeeded and the command reported 1.
    return wait->mResult == 1 ? id : SLAM::SourceAnchor::InvalidId;
}

bool VIOMapping::removeAnchor(const AR::Common::UUID& id) {
    SLAM::MapId mapId;
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    if (!lockedMapAndMapper("VIOMapping::removeAnchor", mapId, mapper, nullptr))
        return false;
    if (!mapId.isValid())
        return false;
    SLAM::Mapper::MapCommandSyncWait::Ptr wait(new SLAM::Mapper::MapCommandSyncWait());
    mapper->getMapCommandTools()->removeAnchor(mapId, id, wait.get());
    if (!waitForCommand(*wait, "VIOMapping::removeAnchor"))
        return false;
    return wait->mResult == 1;
}

void VIOMapping::logResultsToJSON(int64_t timestamp) {
    AR::Common::Vector<int> ids;
    for (uint32_t id : mSliceKeyframeIds)
        ids.push_back(int(id));
    MapperBridgeSupport::JSONLogOptions options;
    options.quality = configVesk.SLAM.Debug.unkeyedFlag2;
    // options points at the local ids, so it must not outlive this call. Null stands for no
    // keyframe list; populateSliceFeatures refills mSliceKeyframeIds under the same flag.
    options.sliceKeyframeIds = configVesk.SLAM.Debug.unkeyedFlag1 ? &ids : nullptr;
    options.sourceMap = mSourceMap;
    MapperBridgeSupport::writeMappingKPIRecords(mJSONFile, mKPI, mJSONHeaderWritten, timestamp, options);
}

} // namespace VIO
