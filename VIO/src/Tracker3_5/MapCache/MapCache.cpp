/*
 * Stands between the tracker and the mapper: it keeps a local map, applies the update packages
 * from MapCacheManager to it and hands slices of it to the tracker. After init, getMapperCondition
 * sets the current pose, retrieveMapperData fetches and applies changes, and postTrack sends the
 * tracking results on. postTrack reaches the local map only through the pending keyframe queue,
 * which has its own mutex; the two other calls drain that queue and change the map without a lock,
 * so they must not overlap. mStatsMutex guards the traffic figures and their log file.
 */
#include "Tracker3_5/MapCache/MapCache.h"

#include "AR/CV/Camera/CameraUtil.h"

#include "FileMap/FMapData.h"
#include "SLAM/ConfigDefault.h"
#include "SLAM/ConfigFromXML.h"
#include "VIO/DebugHelper.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

namespace VIO {

namespace {

using Lock = std::lock_guard<AR::Common::Mutex>;

// Bytes a remote link would carry (the wire records of the map service).
constexpr uint32_t POSE_BYTES = 48;
constexpr uint32_t POST_TRACK_BYTES = 4113;
constexpr uint32_t FRAME_ID_BYTES = 40;
constexpr uint32_t FEATURE_BYTES = 72;
constexpr uint32_t KEYFRAME_IMAGES_BYTES = 512000;
constexpr uint32_t PACKAGE_BYTES = 65;
constexpr uint32_t NEW_MAP_POINT_BYTES = 192;
constexpr uint32_t MAP_POINT_BYTES = 36;
constexpr uint32_t OBSERVATION_BYTES = 22;
constexpr uint32_t KEYFRAME_BYTES = 112;
constexpr uint32_t ID_BYTES = 4;
constexpr uint32_t KEYFRAME_UPDATE_BYTES = 92;

void checkCameras(const MapCache::Calibration& cameras) {
    bool named = !cameras.empty();
    for (const auto& camera : cameras)
        named = named && camera.getCamId().isInit();
    if (!named)
        AR_ASSERT(cameras.isInitialized() && cameras.size()>0);
}

} // namespace

// The factory is only passed on here; the mapper itself is made when init runs.
MapCache::MapCache(const Calibration& calibration, SLAM::MapCacheManager::MapperFactory mapperFactory)
    : mMapCacheManager(std::make_unique<SLAM::MapCacheManager>(calibration, std::move(mapperFactory))),
      mCalibration(calibration) {}

MapCache::~MapCache() {
    if (mTrafficLogFile)
        std::fclose(mTrafficLogFile);
}

// Must run before the tracking calls: it loads the thresholds they use and creates the mapper. It
// can be run again, since the log is reopened and the figures are set back.
bool MapCache::init(uint32_t a, size_t b, const AR::Common::ConfigNode& config) {
    checkCameras(mCalibration);
    {
        Lock lock(mStatsMutex);
        mTiming.beginSection(true);
        mCacheTrackerKeyframes = false;
        mTrafficLogName = TRAFFIC_LOG_NAME;
        if (mTrafficLogFile)
            std::fclose(mTrafficLogFile);
        mTrafficLogFile = std::fopen(mTrafficLogName.c_str(), "w");
        // The traffic log is a diagnostic: without it the cache still serves the tracker.
        mTrafficLogEnabled = mTrafficLogFile != nullptr;
        if (!mTrafficLogEnabled)
            AR_LOG_ERROR("VIO::MapCache::init() : cannot open %s (%s), traffic log off", mTrafficLogName.c_str(),
                         std::strerror(errno));
    }

    mRollingShutterCorrectors.assign(mCalibration.size(), AR::CV::RollingShutterCorrector<float>());
    for (size_t i = 0; i < mCalibration.size(); ++i) {
        const AR::CV::RollingShutterCorrector<float>& source = mCalibration[uint32_t(i)].getRSCorrector();
        AR::CV::RollingShutterCorrector<float>& corrector = mRollingShutterCorrectors[i];
        corrector.rsCorrectionEnable = source.rsCorrectionEnable;
        corrector.setLineTime(source.getLineTime());
        corrector.setReferenceRow(source.getReferenceRow());
        corrector.velocities() = source.velocities();
    }
    if (!mCalibration.empty())
        mCamCoordBoundaries = AR::CV::computeCamCoordApproxBoundaries(mCalibration[0u].getIntrinsics());

    SLAM::ConfigDefault defaults;
    // Defaults go in before the reader runs, since in the other order they would overwrite what it
    // has set.
    defaults.set(mSlamConfig);
    SLAM::ConfigFromXML reader;
    reader.setExternalConfigNode(&config);
    if (!reader.set(mSlamConfig)) {
        AR_LOG_ERROR("VIO::MapCache::init() : malformed Vesk.SLAM configuration");
        return false;
    }

    // A failed mapper start is not returned at once: the baselines below are still set and the
    // INIT line is still written.
    const bool result = mMapCacheManager->init(a, b, config, mCacheTrackerKeyframes);

    Lock lock(mStatsMutex);
    // The present count is the baseline, so updates applied before this point do not by themselves
    // make the next retrieveMapperData rebuild the slice.
    mLastSliceUpdateCount = mLocalMap.mUpdateCount;
    mLastSlicePose = AR::Math::SE3<float>();
    mTrafficStats = TrafficStats();
    mTrafficStats.Duration = mTiming.getDurationMilliseconds(true);
    if (mTrafficLogEnabled)
        trafficToJson("INIT", mTrafficStats);
    return result;
}

MapperCondition MapCache::getMapperCondition(const AR::Math::SE3<float>& cameraToWorld, long long timestamp) {
    {
        Lock lock(mStatsMutex);
        mTiming.beginSection(true);
        mFrameTimestamp = timestamp;
        mTrafficStats.DataSentOut = POSE_BYTES;
    }
    // The local map measures distances with the camera-to-world pose, while slices are made with
    // the world-to-camera inverse kept here.
    mCurrentPose = cameraToWorld.inverse();
    // A keyframe selected in the last postTrack has to be in the map before the distance is
    // measured, or the tracker could select the next frame too.
    enterTrackerKeyframes();
    MapperCondition condition;
    condition.isMapperIdle = true;
    condition.keyframeDistance = mLocalMap.getKeyframeDistance(cameraToWorld, SLAM::KEYFRAME_DISTANCE_CHECK_MODE(0));
    return condition;
}

// Gets the newest mapper data, applies the difference to the local map and makes a slice when the
// map or the pose has changed. If neither has and no slice is waiting, the slice fields of out
// stay as the caller left them.
void MapCache::retrieveMapperData(MapperData* out) {
    if (!AR_CHECK(out))
        return;
    {
        Lock lock(mStatsMutex);
        mTiming.beginSection(true);
    }
    const std::optional<MapCacheUpdatePackage> package = mMapCacheManager->retrieveMapperData(&mMapperData);
    // Entered before the package is applied, so that an update in it can find and replace its
    // provisional keyframe; the other way round the provisional copy would be added after its
    // confirmation and stay.
    enterTrackerKeyframes();
    mapCacheResponseHandler(package);
    // The handler raises the count only for a package it has really applied, so a missing or
    // repeated one reads as no change.
    const bool applied = mLocalMap.mUpdateCount != mLastSliceUpdateCount;
    if (applied)
        mLocalMap.mIdSet = mMapperData.idSet;

    Lock lock(mStatsMutex);
    if (package)
        updateStats(*package);
    out->cameraCalibrations = mMapperData.cameraCalibrations;
    out->calibrationOrigin = mMapperData.calibrationOrigin;

    if (applied || isPoseChanged(mCurrentPose)) {
        populateSliceData(mLocalMap, mCurrentPose, out);
        mLastSlicePose = mCurrentPose;
    }
    mLastSliceUpdateCount = mLocalMap.mUpdateCount;

    // A waiting slice is handed over once: clearing the count stops a second delivery, and the
    // offset alternates between 0 and SLICE_WINDOW, so successive slices are announced in
    // different windows.
    if (mSliceCount != 0) {
        out->mapPointsDataOffset = int32_t(mSliceWindowOffset);
        out->mapPointsDataSize = mSliceCount;
        out->lcRevision = mSliceMapVersion;
        out->maxEvenId = mSliceMaxEvenMapPointId;
        out->mapComponentId = mSliceKeyframeRevision;
        out->slicePose = mSlicePose;
        mSliceCount = 0;
        mSliceWindowOffset = mSliceWindowOffset == 0 ? SLICE_WINDOW : 0;
    }
    mTrafficStats.Duration = mTiming.getDurationMilliseconds(true);
    mTrafficStats.FrameTimestamp = mFrameTimestamp;
}

void MapCache::mapCacheResponseHandler(const std::optional<MapCacheUpdatePackage>& package) {
    if (!package || package->updateId == mLastUpdateId)
        return;
    const MapCacheUpdatePackage& p = *package;
    mLastUpdateId = p.updateId;
    for (const MapPointData& m : p.newMapPoints)
        mLocalMap.addMapPointData(m);
    for (const MapPointData& m : p.updatedMapPoints)
        mLocalMap.addMapPointData(m);
    // Removals follow additions because the manager's cache can push out a point it has only just
    // added within the same package; in the other order that point would stay in the local map.
    for (const uint32_t id : p.removedMapPointIds)
        mLocalMap.removeMapPointData(id);
    for (const SLAM::Keyframe& k : p.newKeyframes)
        mLocalMap.addKeyframe(k);
    for (const MapCacheUpdatePackage::KeyframeUpdate& u : p.keyframeUpdates)
        mLocalMap.updateKeyframe(u);
    for (const auto id : p.removedKeyframeIds)
        mLocalMap.removeKeyframe(id);
    mLocalMap.mAlignment = p.mapTransform;
    mLocalMap.mAlignmentGeneration = p.mapVersion;
    ++mLocalMap.mUpdateCount;
}

void MapCache::updateStats(const MapCacheUpdatePackage& p) {
    uint32_t observations = 0;
    for (const MapPointData& m : p.newMapPoints)
        observations += uint32_t(m.observations.size());
    for (const MapPointData& m : p.updatedMapPoints)
        observations += uint32_t(m.observations.size());
    const uint32_t points = uint32_t(p.newMapPoints.size() + p.updatedMapPoints.size());
    // Two new points with 3 observations each and one updated point with 4 give 10 observations:
    // 22 * 10 = 220 bytes here, and 36 * 3 + 220 = 328 for MapPointsSize.
    mTrafficStats.ObservationsSize = OBSERVATION_BYTES * observations;
    mTrafficStats.MapPointsSize = MAP_POINT_BYTES * points + mTrafficStats.ObservationsSize;

    uint32_t imageBytes = 0;
    if (!p.newKeyframes.empty()) {
        // The first new keyframe's image size stands for all of them, at one byte per pixel: 640 x
        // 480 gives 307200 + 112 = 307312 bytes per keyframe.
        const SLAM::Keyframe& first = p.newKeyframes[0];
        if (first.cameraImage && first.cameraImage->numLevels() > 0)
            imageBytes = uint32_t(first.cameraImage->level(0).width()) * uint32_t(first.cameraImage->level(0).height());
    }
    mTrafficStats.KeyframeSize = uint32_t(p.newKeyframes.size()) * (KEYFRAME_BYTES + imageBytes);
    mTrafficStats.TotalMapPoints = points;
    mTrafficStats.TotalKeyframes = uint32_t(p.newKeyframes.size());
    mTrafficStats.DataReceived = PACKAGE_BYTES + NEW_MAP_POINT_BYTES * uint32_t(p.newMapPoints.size()) +
                                 mTrafficStats.KeyframeSize + ID_BYTES * uint32_t(p.removedMapPointIds.size()) +
                                 ID_BYTES * uint32_t(p.leftSliceIds.size()) +
                                 ID_BYTES * uint32_t(p.removedKeyframeIds.size()) +
                                 KEYFRAME_UPDATE_BYTES * uint32_t(p.keyframeUpdates.size()) +
                                 mTrafficStats.MapPointsSize;
}

// Tests whether the pose has moved far enough from the one the last slice was made for. A quarter
// turn about z has trace 1, so q = 0 and sz = 1, and atan2(1, 0) gives pi/2.
bool MapCache::isPoseChanged(const AR::Math::SE3<float>& currentPose) const {
    const AR::Math::SE3<float> delta = mLastSlicePose.inverse() * currentPose;
    const auto& t = delta.translation();
    const float d = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    const auto& R = delta.rotation().matrix();
    const float q = (R(0, 0) + R(1, 1) + R(2, 2) - 1.f) * 0.5f;
    const float sx = 0.5f * (R(2, 1) - R(1, 2));
    const float sy = 0.5f * (R(0, 2) - R(2, 0));
    const float sz = 0.5f * (R(1, 0) - R(0, 1));
    const float s = std::sqrt(sx * sx + sy * sy + sz * sz);
    // sin and cos of the angle together: accurate near 0 and near pi alike.
    const float theta = std::atan2(s, q);
    const auto& thresholds = mSlamConfig.SLAM.PopulateSliceFeaturesThresh;
    // A translation threshold of 0 makes every finite pose count as changed, whereas a rotation
    // threshold of 0 turns the rotation test off.
    if (d >= thresholds.translation)
        return true;
    return thresholds.rotation != 0.f && theta >= thresholds.rotation;
}

void MapCache::postTrack(bool mapState, const ImgPyramids& pyramids, const Results& results,
                         const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds,
                         uint32_t value, const Calibration& calibration) {
    {
        Lock lock(mStatsMutex);
        mPostTrackTiming.beginSection(true);
        uint32_t featureCount = 0;
        for (const FeaturesDataVIOtoSLAM& f : features)
            featureCount += uint32_t(f.size());
        // A keyframe with 2 frame ids and 100 features counts as 4113 + 80 + 7200 + 512000 =
        // 523393 bytes.
        mTrafficStats.DataSentOut = POST_TRACK_BYTES + FRAME_ID_BYTES * uint32_t(frameIds.size()) +
                                    FEATURE_BYTES * featureCount + (results.isKeyframe ? KEYFRAME_IMAGES_BYTES : 0);
        if (AR_CHECK(!calibration.empty()) && results.isKeyframe) {
            const uint32_t images =
                mSlamConfig.SLAM.Mapper.Stereo.enabled ? uint32_t(pyramids.numImgPyramids()) : 1u;
            const auto size = calibration[0u].getIntrinsics().getSize();
            mTrafficStats.TotalKeyframes = images;
            mTrafficStats.TotalMapPoints = 0;
            mTrafficStats.KeyframeSize = images * uint32_t(size[0] * size[1]);
        }
    }
    // Queued before the mapper sees the frame, so the mapper's own copy cannot arrive first.
    recordTrackerKeyframes(pyramids, results, frameIds, calibration);
    mMapCacheManager->postTrack(mapState, pyramids, results, features, frameIds, value, calibration);
    Lock lock(mStatsMutex);
    mTrafficStats.DataReceived = 0;
    mTrafficStats.Duration = mPostTrackTiming.getDurationMilliseconds(true);
    mTrafficStats.FrameTimestamp = mFrameTimestamp;
    if (mTrafficLogEnabled)
        trafficToJson("postTrack", mTrafficStats);
}

// The selected frame counts as a keyframe at once: until the mapper's copy
// arrives, the distance to it keeps the tracker from selecting every frame.
void MapCache::recordTrackerKeyframes(const ImgPyramids& pyramids, const Results& results,
                                      const FrameIdSmallVector& frameIds, const Calibration& calibration) {
    if (!results.isKeyframe)
        return;
    if (frameIds.empty()) {
        AR_LOG_ERROR("VIO::MapCache::postTrack(): keyframe without a frame id");
        return;
    }
    const AR::Common::TimeStamp timestamp =
        AR::Common::TimeStamp::fromNanoSeconds(uint64_t(frameIds[0].getTimestamp()));
    const size_t cameras = std::min<size_t>(
        mSlamConfig.SLAM.Mapper.Stereo.enabled ? size_t(pyramids.numImgPyramids()) : size_t(1), calibration.size());
    Lock lock(mPendingTrackerKeyframesMutex);
    for (uint32_t c = 0; c < cameras; ++c) {
        PendingTrackerKeyframe pending;
        // keyframePose belongs to camera 0; the others get their own pose by putting their
        // reference-to-local transform in front of it.
        pending.keyframe.pose =
            c == 0 ? results.keyframePose : calibration[c].getCamReferenceToLocal() * results.keyframePose;
        // getKeyframeDistance reads only the inverse of a provisional keyframe, so it must be
        // filled in here; no image is stored.
        pending.keyframe.inversePose = pending.keyframe.pose.inverse();
        pending.keyframe.cameraIndex = c;
        pending.timestamp = timestamp;
        mPendingTrackerKeyframes.push_back(std::move(pending));
    }
}

// Both callers run this before they use the local map. The queue is emptied under the same lock,
// so no entry is lost between copying and clearing.
void MapCache::enterTrackerKeyframes() {
    Lock lock(mPendingTrackerKeyframesMutex);
    for (const PendingTrackerKeyframe& p : mPendingTrackerKeyframes)
        mLocalMap.addKeyframeFromTracker(p.keyframe, p.timestamp, int(p.keyframe.cameraIndex));
    mPendingTrackerKeyframes.clear();
}

// Callers must hold mStatsMutex. Writes one JSON object per line and then resets the figures, even
// without a file, so the next line starts afresh and getTrafficStats shows defaults right after a
// logged call.
void MapCache::trafficToJson(const char* label, TrafficStats& stats) {
    FILE* f = mTrafficLogFile;
    if (f) {
        std::fprintf(f, "{\"%s\" : {\"%s\" : {", "TrafficStats", label);
        DebugHelper::serializeFloat(f, "", "Duration", stats.Duration);
        DebugHelper::serializell(f, ",", "DataSentOut", (long long)stats.DataSentOut);
        DebugHelper::serializell(f, ",", "DataReceived", (long long)stats.DataReceived);
        DebugHelper::serializell(f, ",", "FrameTimestamp", (long long)stats.FrameTimestamp);
        DebugHelper::serializell(f, ",", "TotalMapPoints", (long long)stats.TotalMapPoints);
        DebugHelper::serializell(f, ",", "TotalKeyframes", (long long)stats.TotalKeyframes);
        DebugHelper::serializell(f, ",", "KeyframeSize", (long long)stats.KeyframeSize);
        DebugHelper::serializell(f, ",", "MapPointsSize", (long long)stats.MapPointsSize);
        DebugHelper::serializell(f, ",", "ObservationsSize", (long long)stats.ObservationsSize);
        std::fputs("}}}\n", f);
        std::fflush(f);
    }
    stats = TrafficStats();
}

MapCache::TrafficStats MapCache::getTrafficStats() const {
    Lock lock(mStatsMutex);
    return mTrafficStats;
}

bool MapCache::saveMap(FileMap::FMapData& map) {
    (void)map.size();
    return false;
}

bool MapCache::loadMap(const FileMap::FMapData& map, int) {
    (void)map.size();
    return false;
}

bool MapCache::saveAnchor(const AR::Common::UUID&, FileMap::FMapData& map) {
    (void)map.size();
    return false;
}

AR::Common::UUID MapCache::addAnchor(const AR::Math::SE3<float>&) const { return AR::Common::UUID(); }

bool MapCache::removeAnchor(const AR::Common::UUID&) const { return false; }

std::vector<AnchorPoint> MapCache::getAnchorData() const { return {}; }

bool MapCache::updatePointCloud(PointCloud&) const { return false; }

} // namespace VIO
