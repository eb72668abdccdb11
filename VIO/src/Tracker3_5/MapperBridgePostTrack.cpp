// VIO::MapperBridge: the per-frame flow. postTrack checks the map copy out
// twice (sightings and keyframe-selector commands, then the slice, anchors
// and cameras); retrieveMapperData hands what was prepared to the tracker;
// getMapperCondition measures the tracker's pose against the map.
#include "Tracker3_5/MapperBridge.h"

#include "VIO/MapperBridgeSupport.h"

#include "SLAM/SourceMap.h"
#include "SLAM/TrackingResults.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/Logger.h"
#include "AR/Math/SO3.h"

#include <cmath>

namespace VIO {

namespace {

// Inverting the world-to-camera pose gives the camera's position in world coordinates: with no
// rotation and a translation of (0, 0, -5), the centre is (0, 0, 5).
AR::Math::Vec3F cameraCentre(const SE3Pose& worldToCamera) {
    return worldToCamera.inverse().translation();
}

} // namespace

// The counts are asked for only when both the manager and the source map exist; otherwise the size
// is printed as constructed.
void MapperBridge::logNullMap() const {
    SLAM::MapSize size;
    SLAM::Mapper::MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    if (manager && mSourceMap)
        manager->getSourceMapSize(mMapId, size);
    AR_LOG_ERROR("map is null: sourcemap %p, id %s, keyframes %d, mappoints %d", static_cast<const void*>(mSourceMap),
                 mSourceMap ? mMapId.id.str().c_str() : "null", int(size.numKeyframes), int(size.numMapPoints));
}

// Callers here hold mMapMutex for the whole time they use the copy and pair each non-null result
// with returnMap. A null result has nothing to return.
const SLAM::Map* MapperBridge::getSLAMMap() {
    const SLAM::Map* map = MapperBridgeSupport::checkOutMap(mMapper ? mMapper->getMapManager() : nullptr,
                                                            mSourceMap != nullptr, mMapId, mMapClientId);
    if (!map && AR::Common::Logger::getInstance().getLevel() > AR::Common::Logger::OFF)
        logNullMap();
    return map;
}

// The pointer goes in by reference. postTrack sets withLists only for the checkout that has just
// rebuilt the sightings; the other checkouts pass no pose and no lists.
void MapperBridge::returnMap(const SLAM::Map*& map, const SE3Pose* pose, bool withLists) {
    MapperBridgeSupport::returnMapCopy(mMapper ? mMapper->getMapManager() : nullptr, mMapClientId, map, pose, withLists,
                                       mMapPointRemovalList, mMapPointSightings, mTiming, mKPI);
}

// Starting from zero means a stage that is skipped this frame, such as building a slice, reports 0
// and not the previous frame's value. It has to run before procLargeMapCreationTest, which works
// with numKeyframesInSourceMap.
void MapperBridge::clearPerFrameKPI() {
    mKPI.isSLAMKeyframe = 0;
    mKPI.numKeyframesInMapSlice = 0;
    mKPI.numKeyframesInSourceMap = 0;
    mKPI.numMapPointsInSourceMap = 0;
    mKPI.numNewMapPointsInKeyframe = 0;
    mKPI.ownerCounterB = 0;
    mKPI.numMapPointsAddedToMap = 0;
    mKPI.ownerCounterD = 0;
    mKPI.numMapPointsInMapSlice = 0;
    mKPI.tPopulateSliceFeatures = 0.f;
    mKPI.tMakeOnlyTrackingResults = 0.f;
    mKPI.tPostTrackReturnMap = 0.f;
}

// The two checkouts are separate locked blocks, so the map mutex is not held by this method while
// the keyframe is added. The selectors built in the first block carry what procAddKeyframe needs
// from the map.
void MapperBridge::postTrack(bool flag, const ImgPyramids& pyramids, const Results& results,
                             const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds,
                             unsigned int number, const AR::CV::FullStereoCameraCalibration<float>& rig) {
    KeyframeCreatorCommand_SelectorVector selectors;
    {
        // Under the map mutex: the frame thread's map return times itself too.
        std::lock_guard<std::mutex> lock(mMapMutex);
        clearPerFrameKPI();
    }
    // The creation test runs only on the tracker's keyframes, and its result replaces the
    // tracker's own decision from here on.
    bool addKeyframe = results.isKeyframe ? procLargeMapCreationTest(true) : false;
    mSLAMWriter.beginFrame();

    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        const SLAM::Map* map = getSLAMMap();
        if (map) {
            procTrackingResults(flag, results, features, *map, addKeyframe, selectors, number);
            returnMap(map, &results.keyframePose, true);
        } else {
            // Without a map no selector was filled, so a keyframe must not be requested either.
            addKeyframe = false;
        }
    }

    // Called on every frame, also when addKeyframe is false and selectors is empty.
    procAddKeyframe(pyramids, results, features, frameIds, rig, addKeyframe, selectors);

    {
        std::lock_guard<std::mutex> lock(mMapMutex);
        // Checked out afresh: the first block's pointer went back through returnMap and must not
        // be used again.
        const SLAM::Map* map = getSLAMMap();
        if (map) {
            procPopulateMapperData(results, *map);
            procPopulateCameraData(*map);
            // Comes after the slice is built, so that the slice time written to mKPI is this
            // frame's when the statistics are written.
            logMapperStats(frameIds, *map);
            returnMap(map, nullptr, false);
        }
        if (mSourceMap)
            mSLAMWriter.write_Map(*mSourceMap);
    }
    mSLAMWriter.endFrame();
}

bool MapperBridge::procLargeMapCreationTest(bool addKeyframe) {
    return MapperBridgeSupport::largeMapCreationStep(mMapper ? mMapper->getMapManager() : nullptr, mMapId,
                                                     mConfigVesk.SLAM.Mapper.LargeMapCreationTest, addKeyframe,
                                                     mLargeMapFrameCounter, mKPI.numKeyframesInSourceMap, "MapperBridge");
}

// Works in two passes. The first gathers the sightings of both cameras into sightedMapPoints; the
// second builds the selectors and uses that set to leave out points already seen. Merging the
// loops would let camera 0 list a point as untested that camera 1 sees in the same frame.
void MapperBridge::procTrackingResults(bool flag, const Results& results, const FeaturesDataVIOtoSLAMVector& features,
                                       const SLAM::Map& map, bool addKeyframe,
                                       KeyframeCreatorCommand_SelectorVector& selectors, unsigned int number) {
    mMapPointSightings.clear();
    mVIOMappingTemporaries.sightedMapPoints.clear();
    // At most two cameras count: four cameras with three feature lists give 2, and one feature
    // list gives 1.
    const size_t n = std::min<size_t>(numCameras(), std::min<size_t>(features.size(), 2));
    for (uint32_t c = 0; c < n; ++c)
        makeMapUpdateData(results, features[c]);
    if (mSLAMWriter.isEnabled() && mSLAMWriter.isWriting()) {
        SLAM::SLAMWriter::MapPointIdVector ids;
        for (uint32_t id : mMapPointRemovalList)
            ids.push_back(SLAM::MapPointId(SLAM::MapPointId::UniqueId(id)));
        mSLAMWriter.write_MapPointRemovalList(ids);
        mSLAMWriter.write_MapPointSightings(mMapPointSightings);
    }
    // Sightings are gathered for every frame, but selectors are built only for a keyframe;
    // otherwise the vector stays as the caller passed it.
    if (!addKeyframe)
        return;
    // Each camera's command reads that camera's features and calibration.
    const size_t numSelectors = std::min<size_t>(n, mCalibration.size());
    // Bounded by the calibration as well, because makeOnlyTrackingResults indexes mCalibration
    // with the camera number.
    selectors.resize(uint32_t(numSelectors));
    for (uint32_t c = 0; c < numSelectors; ++c) {
        makeOnlyTrackingResults(flag, results, features[c], map, selectors[c], c, number);
        const SLAM::TrackingResults* tr = selectors[c].trackingResults.get();
        AR_LOG_INFO("Number of tracked map points %zu number of untested visible map points %zu in camera %zu",
                    tr ? size_t(tr->observedMapPoints.size()) : size_t(0),
                    tr ? size_t(tr->mapPointIds.size()) : size_t(0), size_t(c));
    }
}

// Adds one sighting per map point with the unit direction from the point to the camera centre. The
// result is true even when there is no manager, no initialised source map or no features, and then
// nothing is added.
bool MapperBridge::makeMapUpdateData(const Results& results, const FeaturesDataVIOtoSLAM& features) {
    SLAM::Mapper::MapManager* manager = mMapper ? mMapper->getMapManager() : nullptr;
    if (!manager || !manager->isSourceMapInitialized(mMapId, 1u) || features.empty())
        return true;
    // The centre comes from keyframePose for every camera's features, not from a pose per camera.
    const AR::Math::Vec3F centre = cameraCentre(results.keyframePose);
    for (const MapPointFeatureData& f : features) {
        // The set is cleared once per frame and not per camera, so a point seen by both cameras
        // gives a single sighting, the one from the first camera.
        if (!mVIOMappingTemporaries.sightedMapPoints.insert(f.mapPointId).second)
            continue;
        const AR::Math::Vec3F d = centre - f.position;
        const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        SLAM::MapPoint::Sighting s;
        s.mapPointUniqueId = f.mapPointId;
        // For a centre at the origin and a point at (0, 0, 4), d is (0, 0, -4), the length 4 and
        // the direction (0, 0, -1). A point exactly at the centre keeps the zero vector, which
        // avoids a division by zero.
        s.direction = length > 0.f ? d * (1.f / length) : d;
        mMapPointSightings.push_back(s);
    }
    return true;
}

// Sorts one camera's features into observed map points and new candidates, adds the map points
// that should be visible but were not sighted, and packs all of it into the selector. It relies on
// sightedMapPoints being complete for the frame.
bool MapperBridge::makeOnlyTrackingResults(bool flag, const Results& results, const FeaturesDataVIOtoSLAM& features,
                                           const SLAM::Map& map, SLAM::KeyframeCreatorCommand_Selector& selector,
                                           uint32_t cameraIndex, unsigned int number) {
    mTiming.beginSection(true);
    VIOMappingTemporaries& tmp = mVIOMappingTemporaries;
    // The scratch lists are shared by the calls for each camera, so without clearing them camera 1
    // would also report camera 0's points.
    tmp.observedMapPoints.clear();
    tmp.mapPointCandidates.clear();
    tmp.untestedImagePoints.clear();
    tmp.untestedMapPointIds.clear();

    SE3Pose pose = results.keyframePose;
    // keyframePose takes world points into the reference camera; multiplying on the left then
    // takes them on into this camera. Camera 0 uses keyframePose unchanged.
    if (cameraIndex != 0)
        pose = mCalibration[cameraIndex].getCamReferenceToLocal() * pose;
    const AR::Math::Matrix33F& R = pose.rotation().matrix();
    const AR::Math::Vec3F& t = pose.translation();
    float depthSum = 0.f;
    uint32_t depthCount = 0;

    for (const MapPointFeatureData& f : features) {
        const AR::Math::Vec2F pixel(f.observation[0], f.observation[1]);
        const AR::Math::Vec2F ideal(f.observation[2], f.observation[3]);
        if (f.mapPointLink != MapPointFeatureData::NO_MAP_POINT) {
            // A feature linked to a point that this map copy does not hold is dropped: it becomes
            // neither an observation nor a candidate.
            const SLAM::MapPoint* mp = map.getMapPoint(SLAM::MapPointId::UniqueId(f.mapPointId));
            if (!mp)
                continue;
            SLAM::ObservedMapPoint o;
            o.id = mp->getUniqueId();
            o.pixel = pixel;
            o.ideal = ideal;
            o.status = SLAM::ObservedMapPoint::LOCATED;
            // The position is the map's, not the tracker's estimate in f.position, so the mean
            // depth below is measured on map geometry too.
            o.position = mp->position;
            tmp.observedMapPoints.push_back(o);
            const AR::Math::Vec3F& p = mp->position;
            // This is the third row of R * p + t, the point's depth in this camera. With no
            // rotation, t = (0, 0, 1) and p = (0, 0, 4), it adds 5.
            depthSum += R(2, 0) * p[0] + R(2, 1) * p[1] + R(2, 2) * p[2] + t[2];
            ++depthCount;
            AR_LOG_VERBOSE("makeOnlyTrackingResults: observed map point %d added to single matches vector",
                           int(f.mapPointId));
        } else {
            SLAM::MapPointCandidate c;
            c.VIOid = int32_t(f.mapPointId);
            c.pixel = pixel;
            c.ideal = ideal;
            c.position = f.position;
            c.hasPosition = 1;  // the tracker's own 3-D estimate: nothing to triangulate
            c.kind = 2;
            // A candidate starts without a reference keyframe. The id and the two reference
            // observations are set together, and only when the frame that first saw the point is
            // known to have become a keyframe.
            c.refKeyframeId = SLAM::KeyframeId::INVALID_UNIQUEID;
            if (f.firstCameraIndex != -1) {
                // Doubling the timestamp leaves the lowest bit for the camera: timestamp 50 gives
                // 100 for camera 0 and 101 for camera 1. Whatever fills mFrameToKeyframe has to
                // build its keys in the same way.
                const int64_t key = int64_t(f.firstCameraIndex) + 2 * f.firstTimestamp;
                const auto it = mFrameToKeyframe.find(key);
                if (it != mFrameToKeyframe.end()) {
                    c.refKeyframeId = SLAM::KeyframeId::UniqueId(it->second);
                    c.refPixel = AR::Math::Vec2F(f.firstObservation[0], f.firstObservation[1]);
                    c.refIdeal = AR::Math::Vec2F(f.firstObservation[2], f.firstObservation[3]);
                }
            }
            tmp.mapPointCandidates.push_back(c);
            AR_LOG_VERBOSE("makeOnlyTrackingResults: adding new map point %d to newMapPoints vector.",
                           int(f.mapPointId));
        }
    }

    const AR::CV::FullCamera<float>& camera = mCalibration[cameraIndex];
    // When flag is set the untested lists stay empty, and the selector carries only observations
    // and candidates.
    if (!flag && !map.mapPoints.empty()) {
        const AR::CV::Camera<float>& intrinsics = camera.getIntrinsics();
        const AR::CV::RollingShutterCorrector<float>& rs = camera.getRSCorrector();
        // Row-dependent projection needs both the correction switched on and velocities to work
        // with; otherwise the plain projection is used.
        const bool rolling = rs.rsCorrectionEnable && !rs.velocities().empty();
        const AR::Math::Vec2F size = intrinsics.getSize();
        for (const SLAM::MapPoint& mp : map.mapPoints) {
            // Skips points sighted by either camera this frame, not just by this one.
            if (tmp.sightedMapPoints.count(mp.uniqueId.get()) != 0)
                continue;
            const AR::Math::Vec3F pc = pose * mp.position;
            AR::Math::Vec2F px;
            const bool projected = rolling ? rs.distort(px, pc, intrinsics, 0) : intrinsics.tryProjectToPix(pc, px);
            // Written as a negated range test so that a NaN coordinate, for which each comparison
            // is false, is rejected as well. For a width of 640, 639.9 is inside and 640 is
            // outside.
            if (!projected || !(px[0] >= 0.f && px[0] < size[0] && px[1] >= 0.f && px[1] < size[1]))
                continue;
            // The two lists run in parallel: entry i of the ids belongs to entry i of the image
            // points, so they must be extended together.
            tmp.untestedMapPointIds.push_back(mp.uniqueId);
            tmp.untestedImagePoints.push_back(px);
        }
    }
    AR_LOG_DEBUG("Number of map points tracked by VIO = %zu, new map point candidates from VIO = %zu",
                 size_t(tmp.observedMapPoints.size()), size_t(tmp.mapPointCandidates.size()));

    SLAM::CameraPtr cameraPtr;
    // The pointer refers to the intrinsics inside the map's own camera array, not to a copy. It
    // stays null when the map has no camera with this index.
    if (map.cameras && cameraIndex < map.cameras->size())
        cameraPtr = SLAM::CameraPtr(map.cameras, &(*map.cameras)[cameraIndex].getIntrinsics());
    // Depths of 2 and 4 give a mean of 3; with no observed map point it is 0 and not a division by
    // zero.
    const float meanDepth = depthCount ? depthSum / float(depthCount) : 0.f;
    // The post-track number travels in the lcRevision slot: the map initialiser reads it back.
    selector.trackingResults = SLAM::TrackingResults::Ptr(SLAM::TrackingResults::makeTrackingResults(
        tmp.observedMapPoints, tmp.untestedImagePoints, tmp.untestedMapPointIds, tmp.mapPointCandidates, cameraPtr,
        int(cameraIndex), pose, uint32_t(tmp.observedMapPoints.size()), meanDepth, 0u, -1.f, 0.f, number,
        results.componentId, 0.f));
    selector.frameInfo = mFrameInfo;
    selector.mapId = mMapId;
    mKPI.tMakeOnlyTrackingResults = mTiming.getDurationMilliseconds(true);
    return true;
}

// Compares the pose with the one the last slice was built for. Reaching either threshold is
// enough, and equality counts as reached.
bool MapperBridge::isPoseChanged(const SE3Pose& pose) const {
    const SE3Pose relative = mVIOMappingTemporaries.lastSlicePose.inverse() * pose;
    const AR::Math::Vec3F& t = relative.translation();
    const float d = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    AR::Math::Vec3F axis;
    float angle = 0.f;
    AR::Math::matrix2AxisAngle(relative.rotation().matrix(), axis, angle);
    const auto& thresh = mConfigVesk.SLAM.PopulateSliceFeaturesThresh;
    if (d >= thresh.translation)
        return true;
    // A rotation threshold of 0 switches the angle test off; without this check, an angle of 0
    // would already reach it. A translation threshold of 0 works the other way round: any distance
    // reaches it, so each pose counts as changed.
    return thresh.rotation != 0.f && angle >= thresh.rotation;
}

// Producer side of the hand-over to retrieveMapperData. It writes into the tracker's record, but
// only into the halves that have not been handed out, and it touches the slice or anchor state
// only while the previous update is not waiting to be collected.
void MapperBridge::procPopulateMapperData(const Results& results, const SLAM::Map& map) {
    VIOMappingTemporaries& tmp = mVIOMappingTemporaries;
    MapperData* data = tmp.mapperData.load(std::memory_order_acquire);
    if (!data) {
        // The tracker has not handed its record over yet: nowhere to build into.
        AR_LOG_VERBOSE("populateSliceData skipped: no mapper data record yet");
        return;
    }
    const uint32_t revision = map.mapInfo.rev;
    // mapRevisionSeen makes the first map count as changed whatever its revision number is.
    const bool revisionChanged = !tmp.mapRevisionSeen || revision != tmp.lastMapRevision;
    const bool poseChanged = isPoseChanged(results.keyframePose);
    if (!revisionChanged && !poseChanged) {
        AR_LOG_INFO("populateSliceData skipped");
    } else if (mMapperDataStatus.mapPointsDataSize.load(std::memory_order_acquire) == 0) {
        AR_LOG_INFO("populateSliceData - map revision, %d, pose change, %d", int(revisionChanged), int(poseChanged));
        // Reached only when the published count is 0, meaning the tracker has collected the last
        // slice; building earlier would overwrite a half that is still on offer.
        populateSliceData(map, results.keyframePose, *data);
        // Moves only when a slice is built, so small motions add up: with a threshold of 0.2 and
        // steps of 0.08 in one direction, the distances are 0.08, 0.16 and 0.24, and the third
        // step triggers a new slice.
        tmp.lastSlicePose = results.keyframePose;
    }

    MapperDataStatus& status = mMapperDataStatus;
    if (!results.isTracking) {
        // While tracking is lost an empty anchor set is published, unless an earlier update still
        // waits to be collected.
        if (!status.anchorsUpdated.load(std::memory_order_acquire)) {
            status.anchorDataSize = 0;
            status.anchorsUpdated.store(true, std::memory_order_release);
        }
    } else if (revisionChanged && !status.anchorsUpdated.load(std::memory_order_acquire)) {
        if (data->anchorData.size() != MapperData::MAX_ANCHORS)
            data->anchorData.resize(MapperData::MAX_ANCHORS);
        uint32_t k = 0;
        for (const SLAM::AnchorPoint& anchor : map.anchors) {
            // Only anchors that have a reference keyframe and lie in the tracker's own map
            // component are passed on.
            if (!anchor.hasReferenceKeyframe || anchor.component != results.componentId)
                continue;
            // A half holds 100: the rest would run into the half the tracker reads.
            if (k >= ANCHOR_HALF) {
                AR_REPORT("mapperDataStatus.anchordata_offset + anchors.size() <= "
                          "mVIOMappingTemporaries.mapperData->anchorData.size()");
                break;
            }
            // The offset selects the half and k the entry in it: with offset 100 and k = 3 this
            // writes entry 103.
            AnchorPoint& out = data->anchorData[uint32_t(status.anchordata_offset) + k];
            out.id = anchor.uuid;
            out.revision = anchor.revision;
            out.pose = anchor.pose;
            ++k;
        }
        status.anchorDataSize = k;
        // The flag is stored last with release order, so a reader that sees it set with acquire
        // also sees the entries and their count.
        status.anchorsUpdated.store(true, std::memory_order_release);
    }
    tmp.lastMapRevision = revision;
    tmp.mapRevisionSeen = true;
}

// Hands refined calibrations over through a single slot. While camerasPending is set, the slot
// belongs to retrieveMapperData; returning early leaves lastCalibrationRevision alone, so a newer
// version is picked up on a later frame.
void MapperBridge::procPopulateCameraData(const SLAM::Map& map) {
    VIOMappingTemporaries& tmp = mVIOMappingTemporaries;
    if (!map.cameras || tmp.camerasPending.load(std::memory_order_acquire))
        return;
    // The rig's own calibration is version 0: only a refined one reaches the tracker.
    const int32_t version = map.cameras->getInfo().getVersion();
    if (uint32_t(version) == tmp.lastCalibrationRevision)
        return;
    tmp.cameraCalibrations.clear();
    for (uint32_t c = 0; c < map.cameras->size() && c < MapperData::MAX_CAMERAS; ++c)
        tmp.cameraCalibrations.push_back((*map.cameras)[c].toIdl(SE3Pose()));
    tmp.calibrationOrigin = map.cameras->getInfo();
    tmp.lastCalibrationRevision = uint32_t(version);
    // Raised only after the list and its origin are complete, since the reader takes both as soon
    // as it sees the flag.
    tmp.camerasPending.store(true, std::memory_order_release);
}

// Consumer side: it takes no map lock and relies on the atomics in the status and the temporaries.
// Each block reads its payload first and gives the slot back last.
void MapperBridge::retrieveMapperData(MapperData* data) {
    VIOMappingTemporaries& tmp = mVIOMappingTemporaries;
    // Storing the record is what allows procPopulateMapperData to build into it; storing null
    // makes later frames skip that work.
    tmp.mapperData.store(data, std::memory_order_release);
    if (!data)
        return;
    MapperDataStatus& status = mMapperDataStatus;
    const uint32_t size = status.mapPointsDataSize.load(std::memory_order_acquire);
    if (size != 0) {
        data->mapPointsDataOffset = status.mapPointsDataOffset;
        data->mapPointsDataSize = size;
        data->lcRevision = status.lcRevision;
        data->maxEvenId = status.maxEvenId;
        data->slicePose = status.slicePose;
        data->mapComponentId = status.mapComponentId;
        data->alignmentPose = status.alignmentPose;
        data->idSet = tmp.sliceIdSet;
        // Swapping avoids copying the keyframes. The record's old list lands in sliceKeyframes,
        // where populateSliceData clears it before filling it again.
        data->keyframes.swap(tmp.sliceKeyframes);
        ++data->updateCount;
        AR_LOG_INFO("### mapPointsData offset %d, size %zu ", int(status.mapPointsDataOffset), size_t(size));
        // The next slice goes into the other half, so the tracker can read this one while the
        // mapper side writes: the offset alternates between 0 and SLICE_HALF.
        status.mapPointsDataOffset = status.mapPointsDataOffset == 0 ? int32_t(SLICE_HALF) : 0;
        // Zero reopens the slot for the producer, so it has to come after the offset flip and
        // after all the copies above.
        status.mapPointsDataSize.store(0, std::memory_order_release);
    }
    if (status.anchorsUpdated.load(std::memory_order_acquire)) {
        data->anchorDataOffset = status.anchordata_offset;
        data->anchorDataSize = status.anchorDataSize;
        AR_LOG_INFO("### anchorData offset %d, size %zu ", int(status.anchordata_offset), size_t(status.anchorDataSize));
        status.anchorDataSize = 0;
        status.anchordata_offset = status.anchordata_offset == 0 ? int32_t(ANCHOR_HALF) : 0;
        // Clearing the flag lets the producer write anchors again, which is why the offset is
        // switched to the other half first.
        status.anchorsUpdated.store(false, std::memory_order_release);
    }
    // New cameras reach the tracker once; every other retrieval carries none.
    data->cameraCalibrations.clear();
    if (tmp.camerasPending.load(std::memory_order_acquire)) {
        for (const CameraCalibrationWQT& camera : tmp.cameraCalibrations)
            data->cameraCalibrations.push_back(camera);
        data->calibrationOrigin = tmp.calibrationOrigin;
        tmp.camerasPending.store(false, std::memory_order_release);
    }
}

// Never waits for the map mutex. If the mutex is taken or there is no map, the result holds the
// idle state and keyframeDistance stays as constructed.
MapperCondition MapperBridge::getMapperCondition(const AR::Math::SE3<float>& pose, long long) {
    MapperCondition condition;
    condition.isMapperIdle = true;
    condition.secondFlag = false;
    condition.isMapperIdle = isMapperIdle();
    // postTrack can hold this mutex during its map work, and the caller should not stall on it.
    std::unique_lock<std::mutex> lock(mMapMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return condition;
    const SLAM::Map* map = getSLAMMap();
    if (!map)
        return condition;
    condition.keyframeDistance =
        mKeyframeSelectorHelper.getKeyframeDistance(pose, map, SLAM::KEYFRAME_DISTANCE_CHECK_MODE(0));
    returnMap(map, nullptr, false);
    return condition;
}

// Expects the map to be checked out. With recording on, the counters are filled before writeStats
// and the JSON records; with it off, only the KPI buffers are filled.
void MapperBridge::logMapperStats(const FrameIdSmallVector& frameIds, const SLAM::Map& map) {
    if (mRecordKPI) {
        mKPI.numKeyframesInSourceMap = int32_t(map.sourceKeyframeCount);
        mKPI.numMapPointsInSourceMap = int32_t(map.sourceMapPointCount);
        const uint32_t count = map.sourceMapPointCount;
        // The counts are unsigned, so a shrinking map has to be caught before subtracting: 100 to
        // 130 points reports 30, and 130 to 100 reports 0 instead of a huge wrapped value.
        mKPI.numMapPointsAddedToMap = count > mPreviousMapPointCount ? int32_t(count - mPreviousMapPointCount) : 0;
        mPreviousMapPointCount = count;
        mKPI.ownerCounterB = int32_t(mMapPointRemovalList.size());
        mKPI.writeStats();
        AR_LOG_INFO("SLAM # keyframes %d, # map points %d", int(map.sourceKeyframeCount),
                    int(map.sourceMapPointCount));
        if (mLogToJSON)
            for (const FrameId& id : frameIds)
                logResultsToJSON(id.getTimestamp(), map);
    } else {
        mKPI.fillSLAMKPIBuffers();
    }
    if (mConfigVesk.SLAM.Debug.unkeyedFlag1) {
        mSliceKeyframeIds.clear();
        for (const SLAM::Keyframe& keyframe : map.keyframes)
            mSliceKeyframeIds.push_back(int(keyframe.getUniqueId().get()));
    }
}

// The options hold plain pointers to members and to the map's cameras, so this has to run before
// the map is returned.
void MapperBridge::logResultsToJSON(int64_t timestamp, const SLAM::Map& map) {
    MapperBridgeSupport::JSONLogOptions options;
    options.quality = mConfigVesk.SLAM.Debug.unkeyedFlag2;
    options.sliceKeyframeIds = mConfigVesk.SLAM.Debug.unkeyedFlag1 ? &mSliceKeyframeIds : nullptr;
    options.sourceMap = mSourceMap;
    // The device's cameras once, then each calibration the mapper refines.
    if (map.cameras && map.cameras->getInfo().getVersion() != mLoggedCalibrationVersion) {
        // Remembering the version means that, when a frame has several ids, only the first record
        // carries the new cameras.
        options.cameras = map.cameras.get();
        mLoggedCalibrationVersion = map.cameras->getInfo().getVersion();
    }
    MapperBridgeSupport::writeMappingKPIRecords(mJSONFile, mKPI, mJSONHeaderWritten, timestamp, options);
}

} // namespace VIO
