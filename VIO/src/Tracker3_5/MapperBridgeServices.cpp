// VIO::MapperBridge: anchors and the point cloud (map commands the caller
// waits for) and the map and anchor files (the mapper's own saver and loader).
#include "Tracker3_5/MapperBridge.h"

#include "VIO/MapperBridgeSupport.h"

#include "FileMap/FMapData.h"

#include "SLAM/SourceAnchor.h"
#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapCommandSyncWait.h"
#include "SLAM/Mapper/MapCommandTools.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/Logger.h"

namespace VIO {

namespace {

using MapperBridgeSupport::waitForMapCommand;
using SyncWait = SLAM::Mapper::MapCommandSyncWait;

// The mapper and the map the command is for; false when there is no valid map.
bool commandTarget(const MapperBridge& bridge, AR::Common::SmartPtr<SLAM::Mapper::Mapper>& mapper, SLAM::MapId& id,
                   const AR::Common::SmartPtr<SLAM::Mapper::Mapper>& current) {
    // The caller gets its own reference to the mapper, so it stays alive for the command even if
    // the bridge changes its own. Both outputs are written even when the result is false.
    mapper = current;
    id = bridge.getMapId();
    return mapper && mapper->getMapCommandTools() && id.isValid();
}

} // namespace

// Queues the command and blocks until it has run or the wait gives up. Each failure, including a
// full map, comes back as InvalidId.
AR::Common::UUID MapperBridge::addAnchor(const AR::Math::SE3<float>& pose) const {
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    SLAM::MapId id;
    if (!commandTarget(*this, mapper, id, mapperRef()))
        return SLAM::SourceAnchor::InvalidId;
    {
        // The lock covers only the early check of the anchor count and is released before the
        // wait, so other users of the mapper reference are not blocked meanwhile. The limit goes
        // along with the command too, as the count may change before it runs.
        std::lock_guard<std::mutex> lock(mMapperRefMutex);
        if (!mSourceMap || mSourceMap->getNumAnchors() >= size_t(MAX_ANCHORS))
            return SLAM::SourceAnchor::InvalidId;
    }
    SyncWait::Ptr wait(new SyncWait());
    // The id is returned before the command is known to have succeeded, so it may be passed on
    // only after the wait reports a result of 1.
    const AR::Common::UUID anchor = mapper->getMapCommandTools()->addAnchor(id, pose, MAX_ANCHORS, wait.get());
    if (!waitForMapCommand(*wait, "MapperBridge::addAnchor"))
        return SLAM::SourceAnchor::InvalidId;
    return wait->mResult == 1 ? anchor : SLAM::SourceAnchor::InvalidId;
}

// True means that the command ran and reported 1; a missing map, a wait that gave up and a refused
// removal all give false.
bool MapperBridge::removeAnchor(const AR::Common::UUID& anchorId) const {
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    SLAM::MapId id;
    if (!commandTarget(*this, mapper, id, mapperRef()))
        return false;
    SyncWait::Ptr wait(new SyncWait());
    mapper->getMapCommandTools()->removeAnchor(id, anchorId, wait.get());
    if (!waitForMapCommand(*wait, "MapperBridge::removeAnchor"))
        return false;
    return wait->mResult == 1;
}

// An empty list can mean no map, a failed or timed-out command, or simply no anchors; the caller
// cannot tell these apart.
std::vector<AnchorPoint> MapperBridge::getAnchorData() const {
    std::vector<AnchorPoint> out;
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper;
    SLAM::MapId id;
    if (!commandTarget(*this, mapper, id, mapperRef()))
        return out;
    SyncWait::Ptr wait(new SyncWait());
    // Shared with the command: it may fill the list after a timed-out caller left.
    const SLAM::Mapper::MapCommandTools::AnchorListPtr anchors =
        mapper->getMapCommandTools()->getAnchorData(id, wait.get());
    // The wait has to be checked first: until it succeeds, the command may still be writing to the
    // shared list.
    if (!waitForMapCommand(*wait, "MapperBridge::getAnchorData") || wait->mResult != 1 || !anchors)
        return out;
    out.reserve(anchors->size());
    for (const SLAM::AnchorPoint& a : *anchors) {
        AnchorPoint p;
        p.id = a.uuid;
        p.revision = a.revision;
        p.pose = a.pose;
        out.push_back(p);
    }
    return out;
}

bool MapperBridge::updatePointCloud(PointCloud& cloud) const {
    if (cloud.points == nullptr)
        AR_REPORT("pointCloud.points != nullptr");
    const AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper = mapperRef();
    if (!mapper || !mapper->getMapCommandTools()) {
        AR_LOG_ERROR("MapperBridge::updatePointCloud: no mapper");
        return false;
    }
    // The buffer the command fills lives inside the reference-counted wait object and not in the
    // caller's cloud, so a command running late does not write into memory the caller may have
    // released.
    AR::Common::SmartPtr<MapperBridgeSupport::PointCloudWait> wait(new MapperBridgeSupport::PointCloudWait());
    mapper->getMapCommandTools()->getPointCloud(getMapId(), &wait->data, wait.get());
    // A command that has not run has filled nothing that could be copied.
    if (!waitForMapCommand(*wait, "MapperBridge::updatePointCloud"))
        return false;
    // The caller's cloud is filled only here, after the command has finished, so a false result
    // leaves its points untouched.
    MapperBridgeSupport::copyPointCloud(wait->data, cloud);
    return true;
}

// Success needs more than the mapper's own result: the data must also be non-empty and pass its
// validity check.
bool MapperBridge::saveMap(FileMap::FMapData& mapData) {
    const AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper = mapperRef();
    const SLAM::MapId id = getMapId();
    if (!mapper || !id.isValid())
        return false;
    // Set before the mapper runs, so the device id has changed even if saving then fails.
    mapData.setDeviceId(mCalibration.getDeviceUID());
    if (!mapper->saveMap(id, mapData))
        return false;
    if (mapData.size() == 0 || !mapData.isValid()) {
        AR_LOG_ERROR("MapperBridge::saveMap faild: invalid fmapData.  size:%zu", mapData.size());
        return false;
    }
    return true;
}

// The mode goes to the mapper unchanged, and the mapper's result is the caller's result.
bool MapperBridge::loadMap(const FileMap::FMapData& mapData, int mode) {
    const AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper = mapperRef();
    const SLAM::MapId id = getMapId();
    if (!mapper || !id.isValid())
        return false;
    return mapper->loadMap(id, mapData, mode);
}

// Does the same checks as saveMap and then opens the written data to confirm that it holds exactly
// one anchor.
bool MapperBridge::saveAnchor(const AR::Common::UUID& anchorId, FileMap::FMapData& mapData) {
    const AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapper = mapperRef();
    const SLAM::MapId id = getMapId();
    if (!mapper || !id.isValid())
        return false;
    mapData.setDeviceId(mCalibration.getDeviceUID());
    if (!mapper->saveAnchor(id, anchorId, mapData)) {
        AR_LOG_ERROR("MapperBridge::saveAnchor failed.  mapper->saveAnchor failed.");
        return false;
    }
    if (mapData.size() == 0 || !mapData.isValid()) {
        AR_LOG_ERROR("MapperBridge::saveAnchor failed: invalid fmapData.  size:%zu", mapData.size());
        return false;
    }
    const FileMap::FMap* root = mapData.getFMap();
    // The root, its anchor section and the list in it may each be null, so the chain is tested
    // step by step.
    const auto* anchors = root && root->anchorData() ? root->anchorData()->anchors() : nullptr;
    // An empty list fails just like one with two anchors.
    if (!anchors || anchors->size() != 1) {
        AR_LOG_ERROR("MapperBridge::saveAnchor failed: invalid anchordata in fmap");
        return false;
    }
    return true;
}

} // namespace VIO
