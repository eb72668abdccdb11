#include "SLAM/Mapper/RelocatorSyncTask.h"

#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

using Package = Relocator::IFeatureDatabase::UpdatePackage;

const SourceKeyframe* keyframeOf(const SourceKeyframeSet& keyframes, uint16_t uniqueId) {
    return keyframes.getKeyframe(KeyframeId(KeyframeId::UniqueId(uniqueId)));
}

template <class LIST>
void reserve(LIST& list, uint32_t count) {
    if (list.capacity() < count)
        list.adjustBlock(count);
}

} // namespace

RelocatorSyncTask::MapData::MapData() {}

RelocatorSyncTask::MapPointInfo* RelocatorSyncTask::MapData::newMapPointInfo() {
    if (freeMapPointInfos.empty())
        return mapPointInfoAllocator.allocate();
    MapPointInfo* info = freeMapPointInfos.back();
    freeMapPointInfos.pop_back();
    return info;
}

void RelocatorSyncTask::MapData::releaseRecordsOfGonePoints(
    const SourceMapPointSet& points, AR::Common::Vector<Relocator::IFeatureDatabase::MsgPointRemove>& removed) {
    if (!points.pointsRemovedSince(numRemovedPointsSeen))
        return;
    idsOfGonePoints(points, mapPointInfos, goneRecords);
    for (const uint32_t id : goneRecords) {
        auto found = mapPointInfos.find(id);
        MapPointInfo* info = found->second;
        mapPointInfos.erase(found);
        removed.push_back({id});
        if (!info)
            continue;
        ObsRevVector none;
        info->obsRevs.swap(none);
        info->pointRev = info->pointObsRev = 0xFFFFFFFF;
        freeMapPointInfos.push_back(info);
    }
}

RelocatorSyncTask::RelocatorSyncTask(Config_Vesk& config)
    : enabled(config.SLAM.Mapper.SynchronousTasks.RelocatorSyncTask.enabled) {
    reserve(updatePackage.keyframesNew, 32);
    reserve(updatePackage.keyframesUpdated, 32);
    reserve(updatePackage.keyframesRemoved, 16);
    reserve(updatePackage.pointsNew, 1024);
    reserve(updatePackage.pointsUpdated, 1024);
    reserve(updatePackage.pointsOutlier, 256);
    reserve(updatePackage.pointsRemoved, 1024);
    reserve(updatePackage.observationsNew, 4096);
    reserve(updatePackage.observationsUpdated, 4096);
}

RelocatorSyncTask::~RelocatorSyncTask() {
    for (auto& entry : mapDatas) delete entry.second;
}

void RelocatorSyncTask::listen(const SourceMapSlice& slice) {
    listen(slice.getKeyframeIds(), slice.getMapPointIds());
}

void RelocatorSyncTask::listen(const KeyframeIdVector& keyframeIds, const MapPointIdVector& mapPointIds) {
    mutex.lock();
    for (const MapPointId& id : mapPointIds) pendingMapPointIds.insert(id.getUniqueId().get());
    for (const KeyframeId& id : keyframeIds) pendingKeyframeIds.insert(id.getUniqueId().get());
    mutex.unlock();
}

RelocatorSyncTask::MapData* RelocatorSyncTask::getMapData(const MapId& mapId) {
    MapData*& data = mapDatas[mapId.id];
    if (data && data->mapNumber != mapId.instance) {
        delete data;
        data = nullptr;
    }
    if (!data) {
        data = new MapData();
        data->mapNumber = mapId.instance;
    }
    return data;
}

RelocatorSyncTask::ObsRev& RelocatorSyncTask::getObsRev(ObsRevVector& revisions, const ObservationId& observation) {
    const uint32_t slot = observation.getSlot().get();
    const uint32_t needed = slot + 1;
    if (revisions.size() < needed) {
        if (revisions.capacity() < needed && 2 * revisions.capacity() < needed)
            revisions.adjustBlock(needed);
        while (revisions.size() < needed) revisions.push_back(SentObservation());
    }
    AR_ASSERT(slot < revisions.size());
    SentObservation& entry = revisions[slot];
    const uint16_t uniqueId = observation.getUniqueId().get();
    if (entry.uniqueId != uniqueId) {
        entry.uniqueId = uniqueId;
        entry.revision = INVALID_OBSREV;
    }
    return entry.revision;
}

bool RelocatorSyncTask::sendNewObservation(const SourceKeyframeSet& keyframes, const SourceMapPoint& point,
                                           const SourceMapPoint::Observation& observation, Package& package) {
    const uint16_t keyframeId = observation.getKeyframeId().getUniqueId().get();
    const SourceKeyframe* keyframe = keyframeOf(keyframes, keyframeId);
    if (!keyframe || keyframe->isCamerImageEmpty())
        return false;
    Relocator::IFeatureDatabase::MsgObsNew message;
    message.pointId = point.getId().getUniqueId().get();
    message.keyframeId = keyframeId;
    message.inlier = observation.isInlier() ? 1 : 0;
    message.x = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(observation.location[0]);
    message.y = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(observation.location[1]);
    package.observationsNew.push_back(message);
    return true;
}

void RelocatorSyncTask::processMapPoints(const SourceKeyframeSet& keyframes, const SourceMapPointSet& mapPoints,
                                         MapData& mapData, Package& package, size_t& numObsChecked,
                                         size_t& numObsSent) {
    package.pointsNew.clear();
    package.pointsUpdated.clear();
    package.pointsOutlier.clear();
    package.observationsNew.clear();
    package.observationsUpdated.clear();
    numObsChecked = 0;
    numObsSent = 0;
    for (const uint32_t id : workMapPointIds) {
        const SourceMapPoint* point = mapPoints.getMapPoint(MapPointId(MapPointId::UniqueId(id)));
        if (!point)
            continue;
        auto known = mapData.mapPointInfos.find(id);
        if (known != mapData.mapPointInfos.end()) {
            MapPointInfo* info = known->second;
            if (!AR_CHECK(info != nullptr))
                continue;
            if (info->pointRev != point->positionRevision) {
                if (point->isValid)
                    package.pointsUpdated.push_back({id, point->getPosition()});
                else
                    package.pointsOutlier.push_back({id});
                info->pointRev = point->positionRevision;
            }
            const bool observationsMoved = info->pointObsRev != point->observationRevision;
            for (const SourceMapPoint::Observation* o : point->getObservations()) {
                ObsRev& sent = getObsRev(info->obsRevs, o->getId());
                if (!observationsMoved && (sent != INVALID_OBSREV || o->inlierChangeCount == INVALID_OBSREV))
                    continue; // unchanged: only observations never sent are retried
                ++numObsChecked;
                if (sent == INVALID_OBSREV) {
                    if (sendNewObservation(keyframes, *point, *o, package)) {
                        sent = o->inlierChangeCount;
                        ++numObsSent;
                    }
                } else if (sent != o->inlierChangeCount) {
                    package.observationsUpdated.push_back(
                        {id, o->getKeyframeId().getUniqueId().get(), uint16_t(o->isInlier() ? 1 : 0)});
                    sent = o->inlierChangeCount;
                    ++numObsSent;
                }
            }
            info->pointObsRev = point->observationRevision;
            continue;
        }
        MapPointInfo* info = mapData.newMapPointInfo();
        if (!info) {
            AR_LOG_ERROR("RelocatorSyncTask::processMapPoints(): no memory for the record of map point %u", id);
            continue;
        }
        mapData.mapPointInfos[id] = info;
        package.pointsNew.push_back({id, point->getPosition()});
        info->pointRev = point->positionRevision;
        info->pointObsRev = point->observationRevision;
        for (const SourceMapPoint::Observation* o : point->getObservations()) {
            ObsRev& sent = getObsRev(info->obsRevs, o->getId());
            AR_ASSERT(sent == INVALID_OBSREV);
            ++numObsChecked;
            ++numObsSent;
            if (sendNewObservation(keyframes, *point, *o, package))
                sent = o->inlierChangeCount;
        }
    }
    syncEvent.counting.RelocatorSyncTask_numObsChecked = int32_t(numObsChecked);
    syncEvent.counting.RelocatorSyncTask_numObsAdded = int32_t(package.observationsNew.size());
    syncEvent.counting.RelocatorSyncTask_numMapptsAdded = int32_t(package.pointsNew.size());
    syncEvent.counting.RelocatorSyncTask_numMapptsRemoved = int32_t(package.pointsOutlier.size());
}

void RelocatorSyncTask::processKeyframes(const SourceKeyframeSet& keyframes, MapData& mapData, Package& package) {
    package.keyframesNew.clear();
    package.keyframesUpdated.clear();
    package.keyframesRemoved.clear();
    for (const uint16_t id : workKeyframeIds) {
        const SourceKeyframe* keyframe = keyframeOf(keyframes, id);
        if (!keyframe)
            continue;
        auto known = mapData.keyframeInfos.find(id);
        if (known != mapData.keyframeInfos.end()) {
            KeyframeInfo& info = known->second;
            if (info.poseRev == keyframe->revision && info.finalized == keyframe->finalized &&
                info.componentId == keyframe->getMapComponent())
                continue;
            Relocator::IFeatureDatabase::MsgKeyframeUpdate message;
            message.keyframeId = id;
            message.pose = keyframe->getInversePose();
            if (info.finalized != keyframe->finalized)
                message.images = keyframe->getCameraImage();
            message.velocity = keyframe->velocity;
            message.revision = keyframe->revision;
            package.keyframesUpdated.push_back(message);
            info.poseRev = keyframe->revision;
            info.componentId = keyframe->getMapComponent();
            info.finalized = info.finalized || keyframe->finalized;
            continue;
        }
        KeyframeInfo& info = mapData.keyframeInfos[id];
        Relocator::IFeatureDatabase::MsgKeyframeNew message;
        message.keyframeId = id;
        message.uuid = keyframe->getUUID();
        message.pose = keyframe->getInversePose();
        message.images = keyframe->getCameraImage();
        // The keyframe's images carry its data time stamp; a stack without an
        // image (a loaded keyframe) has none to give.
        if (!message.images || message.images->numLevels() == 0)
            AR_REPORT("index<current_size");
        message.timeStamp = int64_t(keyframe->dataTimeStamp.getAsNanoSeconds());
        message.velocity = keyframe->velocity;
        message.revision = keyframe->revision;
        message.extra = keyframe->getMapComponent();
        message.cameraId = keyframe->getCameraIndex();
        const auto& camera = keyframe->getCamera();
        if (camera)
            message.camera = Relocator::IFeatureDatabase::CameraPtr(camera, &camera->getIntrinsics());
        package.keyframesNew.push_back(message);
        info.poseRev = keyframe->revision;
        info.finalized = keyframe->finalized;
        info.componentId = keyframe->getMapComponent();
    }
    const auto& removed = keyframes.getRemovedKeyframePoses();
    while (mapData.numRemovedKeyframesSent < removed.size()) {
        Relocator::IFeatureDatabase::MsgKeyframeRemove message;
        message.keyframeId = removed[mapData.numRemovedKeyframesSent].id.get();
        package.keyframesRemoved.push_back(message);
        ++mapData.numRemovedKeyframesSent;
    }
    syncEvent.counting.RelocatorSyncTask_numkfsAdded = int32_t(package.keyframesNew.size());
    syncEvent.counting.RelocatorSyncTask_numkfsRemoved = int32_t(package.keyframesRemoved.size());
}

void RelocatorSyncTask::execute(SourceMap* map) {
    if (!featureDatabase)
        return;
    if (!map) {
        AR_LOG_ERROR("RelocatorSyncTask::execute(): no map");
        return;
    }
    timing.beginSection(true);
    workMapPointIds.clear();
    workKeyframeIds.clear();
    mutex.lock();
    workMapPointIds.swap(pendingMapPointIds);
    workKeyframeIds.swap(pendingKeyframeIds);
    mutex.unlock();
    const float swapMs = timing.getDurationMilliseconds(true);

    timing.beginSection(true);
    size_t numObsChecked = 0, numObsSent = 0;
    if (!workMapPointIds.empty() || !workKeyframeIds.empty()) {
        const MapId& mapId = map->getMapInfo().id;
        MapData& mapData = *getMapData(mapId);
        updatePackage.pointsRemoved.clear();
        mapData.releaseRecordsOfGonePoints(map->getMapPointSet(), updatePackage.pointsRemoved);
        processMapPoints(map->getKeyframeSet(), map->getMapPointSet(), mapData, updatePackage, numObsChecked,
                         numObsSent);
        processKeyframes(map->getKeyframeSet(), mapData, updatePackage);
        updatePackage.mapName = mapId.id.str();
        updatePackage.mapId = mapId.instance;
        featureDatabase->update(updatePackage);
    }
    const float processMs = timing.getDurationMilliseconds(true);
    AR_LOG_INFO("RelocatorSyncTask::execute(): Finished with %.2fms swapping and %.2fms processing for %zu keyframes "
                "(%zu in map), %zu map points (%zu in map) and %zu observations (%zu updated)",
                double(swapMs), double(processMs), size_t(workKeyframeIds.size()), size_t(map->getNumKeyframes()),
                size_t(workMapPointIds.size()), size_t(map->getNumMapPoints()), numObsChecked, numObsSent);
    AR_LOG_INFO("RelocatorSyncTask [%.3f] DONE time overall: %.2fms (%.2f + %.2f)",
                AR::Common::TimeStamp::current().getAsSecondsSinceAppStartup(), double(swapMs + processMs),
                double(swapMs), double(processMs));
}

} // namespace Mapper
} // namespace SLAM
