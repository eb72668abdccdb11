// VIO::VIOMapping: the per-frame flow. postTrack checks the map copy out twice
// (statistics and tracking results, then the slice), getMapperCondition hands
// the last slice half and the anchors to the tracker.
#include "VIO/VIOMapping.h"

#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace VIO {

namespace {

const char* mapName(const SLAM::SourceMap* sourceMap) {
    return sourceMap ? sourceMap->getMapInfo().id.id.str().c_str() : "null";
}

} // namespace

int32_t VIOMapping::newestKeyframeId(const SLAM::Map& map) {
    int32_t newest = -1;
    for (const SLAM::Keyframe& keyframe : map.keyframes) {
        const SLAM::KeyframeId::UniqueId id = keyframe.getUniqueId();
        if (id != SLAM::KeyframeId::INVALID_UNIQUEID)
            newest = std::max(newest, int32_t(id.get()));
    }
    return newest;
}

void VIOMapping::logNullMap() const {
    SLAM::MapSize size;
    SLAM::Mapper::MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    if (manager && mSourceMap)
        manager->getSourceMapSize(getMapId(), size);
    AR_LOG_ERROR("map is null: sourcemap %p, id %s, keyframes %d, mappoints %d", static_cast<const void*>(mSourceMap),
                 mapName(mSourceMap), int(size.numKeyframes), int(size.numMapPoints));
}

const SLAM::Map* VIOMapping::getSLAMMap() {
    const SLAM::Map* map = MapperBridgeSupport::checkOutMap(mMapper ? mMapper->getMapManager() : nullptr,
                                                            mSourceMap != nullptr, getMapId(), mMapClientId);
    if (!map && AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::OFF)
        logNullMap();
    return map;
}

void VIOMapping::returnMap(const SLAM::Map*& map, const SLAM::Pose* pose, bool withStatistics) {
    if (!map)
        return;
    MapperBridgeSupport::returnMapCopy(mMapper ? mMapper->getMapManager() : nullptr, mMapClientId, map, pose,
                                       withStatistics, mMapPointRemovalList, mMapPointSightings, mTiming, mKPI);
    // The sightings belong to the copy just returned; the bridge empties its own per frame.
    mMapPointSightings.clear();
}

void VIOMapping::releaseStatisticsOfGonePoints() {
    if (!mMapper || !mSourceMap || mMapPointManager.numStatistics() == 0)
        return;
    // The point set is read under the mapper's hold on its source maps, and
    // only when the mapper does not hold them: a frame never waits for a
    // mapper pass, a later frame gives the records back instead.
    AR::Common::Mutex& sourceMaps = mMapper->getSourceMapMutex();
    if (!sourceMaps.tryLock())
        return;
    mMapPointManager.releaseGonePoints(mSourceMap->getMapPointSet());
    sourceMaps.unlock();
}

bool VIOMapping::isNewKeyframeAdded(const SLAM::Map& map) {
    const int32_t newest = newestKeyframeId(map);
    if (newest > mLastKeyframeId) {
        mLastKeyframeId = newest;
        return true;
    }
    return false;
}

void VIOMapping::clearPerFrameCounters() {
    mKPI.ownerCounterA = 0;
    mKPI.isSLAMKeyframe = 0;
    mKPI.numKeyframesInMapSlice = 0;
    mKPI.numKeyframesInSourceMap = 0;
    mKPI.numMapPointsInSourceMap = 0;
    mKPI.numNewMapPointsInKeyframe = 0;
    mKPI.numNewMapPointsFromOutStateFeatures = 0;
    mKPI.numNewMapPointsFromInStateFeatures = 0;
    mKPI.ownerCounterB = 0;
    mKPI.numMapPointsAddedToMap = 0;
    mKPI.ownerCounterC = 0;
    mKPI.ownerCounterD = 0;
    mKPI.ownerCounterE = 0;
    mKPI.ownerCounterF = 0;
    mKPI.numMapPointsInMapSlice = 0;
    mKPI.obsCacheHits = 0;
    mKPI.obsCacheMisses = 0;
    mKPI.obsCacheSize = 0;
    mKPI.tPostTrackReturnMap = 0.f;
}

void VIOMapping::postTrack(const Attr_PostTrack_In& in) {
    if (!in.results || !in.featureData) {
        AR_LOG_ERROR("VIOMapping::postTrack: no %s; frame ignored", in.results ? "feature data" : "results");
        return;
    }
    const Results& results = *in.results;
    AR_LOG_INFO("VIOMapping::postTrack: addKeyframe = %d, shouldResetMap = %d", int(in.addKeyframe),
                int(results.shouldResetMap));
    KeyframeCreatorCommand_SelectorVector requests;
    std::lock_guard<std::mutex> lock(mMutex);
    clearPerFrameCounters();

    const bool addKeyframe = in.addKeyframe ? procLargeMapCreationTest(true) : false;
    if (results.shouldResetMap)
        startNewMap();
    mSLAMWriter.beginFrame();

    const SLAM::Map* map = getSLAMMap();
    if (map) {
        procTrackingResults(in, *map, addKeyframe, requests);
        // The frame's world-to-camera pose in the map's world: the manager gets
        // its inverse. The output pose may live in a gravity-aligned world.
        returnMap(map, &results.cameraFromWorldPose, true);
    }
    releaseStatisticsOfGonePoints();

    const bool inertial = configVesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.enabled;
    const bool hasSamples = in.mIMUMeasurements && in.mIMUMeasurements->size() != 0;
    // The mapper's IMU path is not ready for inertial frames: say so once, not every frame.
    if ((inertial || hasSamples) && !mIMUAssertionLogged) {
        mIMUAssertionLogged = true;
        AR_REPORT("!configVesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.enabled && "
                  "in.mIMUMeasurements.size()==0");
    }
    if (inertial)
        procIMUPreintegration(in);

    procAddKeyframe(in, addKeyframe, requests);

    map = getSLAMMap();
    if (map) {
        procPopulateMapperData(in, *map);
        logMapperStats(in, *map);
        returnMap(map, nullptr, false);
    }
    if (mSourceMap)
        mSLAMWriter.write_Map(*mSourceMap);
    mSLAMWriter.endFrame();
}

bool VIOMapping::procLargeMapCreationTest(bool addKeyframe) {
    return MapperBridgeSupport::largeMapCreationStep(mMapper ? mMapper->getMapManager() : nullptr, getMapId(),
                                                     configVesk.SLAM.Mapper.LargeMapCreationTest, addKeyframe,
                                                     mLargeMapFrameCounter, mKPI.numKeyframesInSourceMap, "VIOMapping");
}

void VIOMapping::procTrackingResults(const Attr_PostTrack_In& in, const SLAM::Map& map, bool addKeyframe,
                                     KeyframeCreatorCommand_SelectorVector& requests) {
    const Results& results = *in.results;
    FeatureDataVIOtoSLAMVector& featureData = *in.featureData;
    mTiming.beginSection(true);
    const uint32_t numCameras = fullCameras ? uint32_t(fullCameras->size()) : 0u;
    for (uint32_t c = 0; c < numCameras; ++c) {
        if (c >= featureData.size()) {
            AR_LOG_ERROR("VIOMapping::procTrackingResults: no feature data for camera %u", unsigned(c));
            break;
        }
        makeMapUpdateData(results, featureData[c], map, mKeyframeCount, int(c));
    }
    if (mSLAMWriter.isEnabled() && mSLAMWriter.isWriting()) {
        SLAM::SLAMWriter::MapPointIdVector ids;
        for (uint32_t id : mMapPointRemovalList)
            ids.push_back(SLAM::MapPointId(SLAM::MapPointId::UniqueId(id)));
        mSLAMWriter.write_MapPointRemovalList(ids);
        mSLAMWriter.write_MapPointSightings(mMapPointSightings);
    }
    if (!addKeyframe || results.shouldResetMap)
        return;

    size_t numRequests = 1;
    if (configVesk.SLAM.Mapper.Stereo.enabled) {
        numRequests = in.cameraFrames ? in.cameraFrames->numImgPyramids() : 0;
        if (numRequests > 2) {
            AR_REPORT("new_size<=MAX_SIZE");
            numRequests = 2;
        }
    }
    // Each request reads its camera's feature record.
    numRequests = std::min<size_t>(numRequests, featureData.size());
    requests.resize(uint32_t(numRequests));
    mTiming.beginSection(true);
    const auto mode =
        MapPointManager::NEW_MAP_POINT_CHECK_MODE(configVesk.SLAM.newMapPointSelectionMode.mode);
    for (uint32_t c = 0; c < requests.size(); ++c) {
        makeOnlyTrackingResults(results, featureData[c], map, mode, requests[c], int(c));
        const SLAM::TrackingResults* tr = requests[c].trackingResults.get();
        AR_LOG_INFO("Number of tracked map points %zu number of untested visible map points %zu in camera %d",
                    tr ? size_t(tr->observedMapPoints.size()) : size_t(0),
                    tr ? size_t(tr->mapPointIds.size()) : size_t(0), int(c));
    }
}

void VIOMapping::procIMUPreintegration(const Attr_PostTrack_In& in) {
    const Results& results = *in.results;
    if (mIMUPreintegrator &&
        (results.vioState == 3 || results.shouldResetMap || in.invalidateIMUPreintegration))
        mIMUPreintegrator->setValid(false);
    mTiming.beginSection(true);
    if (!mIMUPreintegrator || !mIMUPreintegrator->mIsValid)
        return;
    SLAM::IMUPreintegrator& p = *mIMUPreintegrator;
    p.setIntegrationParams(results.gyroBias, results.accelBias, results.Rbg, results.gravity, double(results.delta),
                           results.accelCorrection, results.gyroCorrection);
    p.mLatestAuxPose = results.referencePose;
    p.mLatestBodyPose = results.pose;
    if (configVesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.Inertial.resetVelocityOnEachFrame) {
        p.mVelocity = mCarriedVelocity;
        p.mInitialVelocity = mCarriedVelocity;
        mCarriedVelocity = results.velocity;
    }
    if (in.mIMUMeasurements)
        p.preintegrate(*in.mIMUMeasurements, results.timestamp);
}

void VIOMapping::procPopulateMapperData(const Attr_PostTrack_In& in, const SLAM::Map& map) {
    const Results& results = *in.results;
    SLAMMapperData* mapperData = mTemporaries.mapperData;
    const uint32_t revision = map.mapInfo.rev;
    if (!mapperData) {
        // The tracker has not asked for a condition yet: nowhere to build into.
        AR_LOG_VERBOSE("populateSliceFeatures skipped: no mapper data record yet");
        return;
    }
    // The camera's pose in the map's world (not the output pose).
    const AR::Math::SE3<float> cameraToWorld = results.cameraFromWorldPose.inverse();
    const bool poseChanged = isPoseChanged(cameraToWorld);
    if (revision == mSliceMapRevision && mSliceValid && !poseChanged) {
        AR_LOG_INFO("populateSliceFeatures skipped");
    } else if (mMapPointsDataSize == 0) {
        AR_LOG_INFO("populateSliceFeatures - map revision, %d, pose change, %d", int(revision != mSliceMapRevision),
                    int(poseChanged));
        mSliceValid = true;
        mTiming.beginSection(true);
        populateSliceFeatures(map, cameraToWorld, *mapperData);
        mSlicePose = cameraToWorld;
    }

    if (revision == mSliceMapRevision || mAnchorListPending) {
        mSliceMapRevision = revision;
        return;
    }
    AR::Common::SmallVector<AnchorPoint, SLAMMapperData::MAX_ANCHORS>& anchors = mapperData->anchorData;
    anchors.resize(SLAMMapperData::MAX_ANCHORS);
    const AR::Common::Vector<SLAM::AnchorPoint> mapAnchors = map.anchors;
    uint32_t k = 0;
    for (const SLAM::AnchorPoint& anchor : mapAnchors) {
        if (anchor.component != results.componentId)
            continue;
        // One half holds 100: the rest would run into the half the tracker reads.
        if (k >= ANCHOR_HALF) {
            AR_LOG_WARNING("VIOMapping: more than %u anchors of component %u; the rest are left out",
                           unsigned(ANCHOR_HALF), unsigned(results.componentId));
            break;
        }
        AnchorPoint& out = anchors[uint32_t(mAnchorDataOffset) + k];
        out.id = anchor.uuid;
        out.revision = anchor.revision;
        out.pose = anchor.pose;
        ++k;
    }
    mAnchorDataSize = k;
    mAnchorListPending = k != 0 || mAnchorListShown;
    mSliceMapRevision = revision;
}

namespace {

// One half handed over: the record names it, the bridge turns to the other.
void publishHalf(const char* format, uint32_t half, uint32_t& size, int32_t& offset, uint32_t& outSize,
                 int32_t& outOffset) {
    if (size == 0)
        return;
    outSize = size;
    outOffset = offset;
    AR_LOG_INFO(format, int(offset), size_t(size));
    size = 0;
    offset = offset == 0 ? int32_t(half) : 0;
}

} // namespace

void VIOMapping::retrieveMapperData(Attr_GetMapperCondition_Out& out) {
    mTiming.beginSection(true);
    mTemporaries.mapperData = out.mapperData;
    SLAMMapperData* data = out.mapperData;
    if (!data)
        return;
    publishHalf("### mapPointsData offset %d, size %zu ", SLICE_HALF, mMapPointsDataSize, mMapPointsDataOffset,
                data->mapPointsDataSize, data->mapPointsDataOffset);
    if (mAnchorListPending) {
        // Handed over even when empty: the anchors it replaces were removed.
        data->anchorDataSize = mAnchorDataSize;
        data->anchorDataOffset = mAnchorDataOffset;
        AR_LOG_INFO("### anchorData offset %d, size %zu ", int(mAnchorDataOffset), size_t(mAnchorDataSize));
        mAnchorListShown = mAnchorDataSize != 0;
        mAnchorListPending = false;
        mAnchorDataSize = 0;
        mAnchorDataOffset = mAnchorDataOffset == 0 ? int32_t(ANCHOR_HALF) : 0;
    }
}

void VIOMapping::getMapperCondition(const Attr_GetMapperCondition_In& in, Attr_GetMapperCondition_Out& out) {
    // Under mMutex: postTrack replaces the map and holds this client's one map copy.
    std::lock_guard<std::mutex> lock(mMutex);
    retrieveMapperData(out);
    const SLAM::Map* map = getSLAMMap();
    if (!map) {
        AR_LOG_DEBUG("VIOMapping::getMapperCondition: getSLAMMap returned NULL");
        return;
    }
    if (in.shouldResetMap) {
        AR_LOG_DEBUG("VIOMapping::getMapperCondition: in.shouldResetMap is true, hence setting "
                     "out.isSourceMapInitialized to false");
        out.isSourceMapInitialized = 0;
    } else {
        SLAM::Mapper::MapManager* manager = mMapper->getMapManager();
        out.isSourceMapInitialized = manager && manager->isSourceMapInitialized(getMapId(), 1u) ? 1 : 0;
    }
    out.isMapperidle = mMapper->isMapCommandExecuterWaiting() ? 1 : 0;
    out.keyframeDistance =
        mKeyframeSelectorHelper.getKeyframeDistance(in.pose, map, SLAM::KEYFRAME_DISTANCE_CHECK_MODE(0));
    out.isMappingStarted = mIsMappingStarted ? 1 : 0;
    AR_LOG_INFO("###debug_slice_feature1 (1-SLAM) mapPointsData %zu",
                out.mapperData ? size_t(out.mapperData->mapPointsDataSize) : size_t(0));
    AR_LOG_INFO("VIOMapping::getMapperCondition: out.isSourceMapInitialized = %d, out.isMapperidle = %d",
                int(out.isSourceMapInitialized), int(out.isMapperidle));
    returnMap(map, nullptr, false);
}

void VIOMapping::logMapperStats(const Attr_PostTrack_In& in, const SLAM::Map& map) {
    if (mIsMappingStarted) {
        mKPI.numKeyframesInMapSlice = int32_t(map.keyframes.size());
        mKPI.numKeyframesInSourceMap = int32_t(map.sourceKeyframeCount);
        mKPI.numMapPointsInSourceMap = int32_t(map.sourceMapPointCount);
        const int32_t count = int32_t(map.sourceMapPointCount);
        if (count > mLastMapPointCount)
            mKPI.numMapPointsAddedToMap = count - mLastMapPointCount;
        mKPI.numMapPointsInMapSlice = int32_t(map.mapPoints.size());
        mKPI.ownerCounterB = int32_t(mMapPointRemovalList.size());
        mLastMapPointCount = count;
        mKPI.writeStats();
    }
    if (map.mapInfo.gbaRev != mLastLoggedGBARevision) {
        mLastLoggedGBARevision = map.mapInfo.gbaRev;
        AR_LOG_INFO("SLAM # gba rev %u, rev %u, keyframes %d, # map points %d", unsigned(map.mapInfo.gbaRev),
                    unsigned(map.mapInfo.rev), int(map.keyframes.size()), int(map.mapPoints.size()));
    }
    if (mIsMappingStarted && mLogToJSON) {
        mTiming.beginSection(true);
        if (in.frameRecords)
            for (const PostTrackFrameRecord& record : *in.frameRecords)
                logResultsToJSON(record.timestamp);
        return;
    }
    mKPI.fillSLAMKPIBuffers();
}

} // namespace VIO
