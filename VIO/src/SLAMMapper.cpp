/*
 * Links the filter to the mapping component behind IVIOMapping. init() comes first and obtains two
 * payloads from the bridge: mapperData, which carries map points and anchors in, and vio2slam,
 * which carries tracking results out. Per frame, preTrack() turns the mapper's slice of map points
 * into features and predicts where they appear, the tracker then asks for the features to follow,
 * and postTrack() decides on a keyframe, packs the results and hands them over, through a separate
 * thread if so configured. IMU samples arrive in between under mIMUMutex, while mAnchorMutex keeps
 * anchor reads apart from the mapper's updates.
 */
#include "VIO/SLAMMapper.h"

#include "Common/VIO/Results.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Math/Vector.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace VIO {

namespace {

std::atomic<uint32_t> sPostTrackCount{0};
std::atomic<bool> sPostTrackHeaderLogged{false};

void emptyFeatureData(FeatureDataVIOtoSLAM& d) {
    d.inStateFeatures.clear();
    d.outStateFeatures.clear();
    d.sliceFeatures.clear();
    d.trackedFeatures.clear();
    d.failedFeatures.clear();
    d.relocatedFeatures.clear();
    d.total = 0;
}

// The range test must come first, since a rig may have more cameras than a feature has tracks. A
// track from an earlier frame does not count.
bool tracksIn(const FeatureBase& f, int camIdx, const FrameId& frameId) {
    return camIdx >= 0 && uint32_t(camIdx) < f.mCurrentTrack.size() &&
           f.mCurrentTrack[camIdx].getTrackStatus(frameId);
}

// The per-camera part shared by the in-state and out-of-state records.
template <class Record>
void fillCommon(Record& r, const FeatureBase& f, int c, const FrameId& frameId, const V3& position) {
    r.id = f.getId();
    r.valid = f.has3Dlocation() ? 1 : 0;
    const bool tracked = tracksIn(f, c, frameId);
    // Holds the camera index plus one, not a number of cameras: tracked in camera 1 gives 2 even
    // if camera 0 missed it. Zero means untracked, which noteSlicePoint() relies on.
    r.numTrackedCams = tracked ? c + 1 : 0;
    r.numInViewNotTracked = f.mCurrentTrack.numCamerasInView();
    if (uint32_t(c) < f.mCurrentTrack.size()) {
        const FeatureBase::TrackInOneCamera& track = f.mCurrentTrack[c];
        if (tracked) {
            r.measurement.location = track.getCurrentMeasurement().pix;
            r.measurement.correspondence = track.getCurrentMeasurement().cam;
        } else {
            // Untracked: the prediction stands in as the record's location.
            r.measurement.location = track.getCurrentPredictedLocationPix();
        }
        // An estimate from another frame is passed over and leaves the record's depth at its
        // default. A depth of 4 is stored as 0.25.
        const DepthEst& depth = track.mDepthEstimate;
        // The record carries the inverse depth (a valid estimate's depth is positive).
        if (depth.frameId == frameId && depth.depthEstValid()) r.depth = 1.0f / depth.depth;
    }
    AR_ASSERT(AR::Math::isGoodVector(position));
    r.position = position;
}

// Keeps the first max of n features; more are reported once per call.
uint32_t capped(size_t n, uint32_t max, const char* assertion, const char* what) {
    if (n <= max) return uint32_t(n);
    AR_REPORT(assertion);
    AR_LOG_WARNING("SLAMMapper::makeTrackingResults() - %zu %s features, only the first %u are handed to the map", n,
                   what, max);
    return max;
}

} // namespace

// The bridge is borrowed, not owned. A null one is reported here and makes init() fail, while
// later calls check for it.
SLAMMapper::SLAMMapper(IVIOMapping* mapping) : mVIOMapping(mapping) {
    if (mVIOMapping == nullptr) AR_REPORT("mVIOMapping");
}

SLAMMapper::~SLAMMapper() {
    // The thread first: the bridge call it may be running must not outlive the payloads.
    mPostTrackHandler.reset();
    if (mVIOMapping != nullptr) {
        mVIOMapping->freeMapperDataMemory(mapperData);
        mVIOMapping->freeFeatureDataMemory(vio2slam);
    }
    mapperData = nullptr;
    vio2slam = nullptr;
}

uint32_t SLAMMapper::getPostTrackCount() { return sPostTrackCount.load(); }

// Returns false when the bridge or a payload is missing; a failed thread start is tolerated.
// params and rig are kept by address and must outlive the mapper.
bool SLAMMapper::init(const SensorFusionParameters& params, const StateManager::Rig& rig, StateManager& stateManager,
                      const AR::Common::ConfigNode& config) {
    mParams = &params;
    mCalibration = &rig;
    mSliceFeatureManager.init(&params, rig, &stateManager);
    if (mVIOMapping == nullptr) {
        AR_LOG_ERROR("SLAMMapper::init() - no mapping bridge");
        return false;
    }

    IVIOMapping::Attr_Init_In in;
    in.value0 = params.Measurementnoise.varPixelNoise;
    // The larger of the tracking levels and the detection levels plus one, and at least 1: with 4
    // of both the bridge is told 5.
    in.value1 = std::max(std::max(params.Tracker.numTrackingLevels, params.KeypointDetector.numDetectionLevels + 1), 1);
    in.configNode = &config;
    mVIOMapping->init(in, rig);

    // A second init replaces the payloads and the thread of the first.
    mPostTrackHandler.reset();
    {
        std::lock_guard<std::mutex> lock(mAnchorMutex);
        mVIOMapping->freeMapperDataMemory(mapperData);
        mapperData = mVIOMapping->allocMapperDataMemory();
    }
    mVIOMapping->freeFeatureDataMemory(vio2slam);
    // Cleared at once, because the return just below must not leave a dangling pointer for the
    // destructor.
    vio2slam = nullptr;
    if (mapperData == nullptr) {
        AR_LOG_ERROR("SLAMMapper::init() mapperData allocation failed");
        AR_REPORT("mapperData");
        return false;
    }
    vio2slam = mVIOMapping->allocFeatureDataMemory();
    if (vio2slam == nullptr) {
        AR_LOG_ERROR("SLAMMapper::init() mapPointsData allocation failed");
        return false;
    }

    uint32_t n = rig.size();
    if (n > MAX_CAMERAS) {
        AR_REPORT("new_size<=MAX_SIZE");
        n = MAX_CAMERAS;
    }
    // postTrack() later refuses frames whose image count differs from this size.
    vio2slam->resize(n);
    mapInfo.numCameras = n;
    for (uint32_t c = 0; c < MAX_CAMERAS; ++c) {
        mapInfo.mapFeatsTrackedPerImage[c].clear();
        mapInfo.lastTrackedFrameIds[c] = FrameId(-1, -1);
    }

    if (!params.SliceMappingCfg.synchronousPostTrack) {
        mPostTrackHandler.reset(new PostTrackHandler(mVIOMapping, &rig));
        if (!mPostTrackHandler->start()) {
            // Every frame would be refused by a handler without its thread.
            AR_LOG_ERROR("SLAMMapper::init() - the post-track thread did not start; post-track runs synchronously");
            mPostTrackHandler.reset();
        }
    }
    // A negative setting would turn into a huge unsigned size, hence the floor of 0. The list is
    // left empty, which setupMeasurement() takes to mean that there are no map points yet.
    mFeatures.resize(uint32_t(std::max(params.SliceMappingCfg.maxMapFeatures, 0)));
    mFeatures.clear();
    return true;
}

// Drops the features but leaves the payloads, the post-track thread and the IMU buffer alone.
void SLAMMapper::reset() {
    mSliceFeatureManager.reset();
    mFeatures.clear();
}

void SLAMMapper::resetIMUPreintegrator() {
    std::lock_guard<std::mutex> lock(mIMUMutex);
    resetIMULocked();
}

// The caller must hold mIMUMutex, which is not recursive; that is why addIMUMeasurements() calls
// this and not the public method. The two flags end at different times: mIMUPreintegratorReset at
// the next postTrack(), mInvalidationPending once a frame has been delivered. The generation lets
// postTrack() notice a reset that came during its hand-over.
void SLAMMapper::resetIMULocked() {
    mIMUPreintegratorReset = true;
    mInvalidationPending = true;
    ++mResetGeneration;
    mIMUMeasurements.clear();
}

// Samples are stored in pairs, gyro then accel, and the age runs from the first gyro to the new
// accel. With a limit of 2e9, a first stamp of 1e9 and a new one of 3.1e9 empty the buffer.
void SLAMMapper::addIMUMeasurements(const AR::Common::SensorMeasurement<float>& gyro,
                                    const AR::Common::SensorMeasurement<float>& accel) {
    const double maxIntegrated = mParams ? double(mParams->SliceMappingCfg.inertial.maxIntegratedTime) : 2e9;
    std::lock_guard<std::mutex> lock(mIMUMutex);
    // The setting is nanoseconds, like the stamps (its default 2e9 is 2 s); the
    // preintegrator and the bundle adjuster take the same limit in seconds.
    if (!mIMUMeasurements.empty() &&
        double(accel.getNanoSeconds() - mIMUMeasurements[0].getNanoSeconds()) > maxIntegrated)
        resetIMULocked();
    // After a reset samples are dropped, including the pair that caused it, until postTrack()
    // reopens the buffer at a frame.
    if (mIMUPreintegratorReset) return;
    mIMUMeasurements.push_back(gyro);
    mIMUMeasurements.push_back(accel);
}

void SLAMMapper::preTrack(const ImgPyramids& pyramids, const SE3Pose& cameraPose, KPI::Stats& stats) {
    populateSliceFeatures(pyramids, cameraPose, stats);
}

void SLAMMapper::addFeatures(const InStateFeatureVector&, KPI::Stats&) {}

const FeatureBasePtrVector& SLAMMapper::getFeaturesToTrack(const InStateFeatureVector& inState,
                                                           const OutStateFeatureVector& outState, int budget,
                                                           const ImgPyramids& pyramids,
                                                           const TaskPerCameraVector& tasks, KPI::Stats& stats) {
    const bool stereo = mParams != nullptr && mParams->SliceMappingCfg.enableStereoUpdates;
    // The size test guards tasks[1]. The stereo selection needs a second camera that tracks
    // in-state features as well as the setting.
    if (tasks.size() > 1 && tasks[1].trackInStateFeatures && stereo)
        return mSliceFeatureManager.selectFeaturesToTrack(inState, outState, budget, pyramids, tasks, stats);
    return mSliceFeatureManager.selectFeaturesToTrackOld(inState, outState, budget, pyramids, tasks, stats);
}

FeatureMeasurement& SLAMMapper::setupMeasurement(int camIdx, const V3& gyro) {
    // With no map points the camera's measurement is reset first, so the caller does not get the
    // one left from an earlier frame.
    if (mFeatures.empty()) {
        mSliceFeatureManager.noMeasReset(camIdx);
        return mSliceFeatureManager.getMeasurement(camIdx);
    }
    return mSliceFeatureManager.setupMeasurementForCamera(camIdx, gyro);
}

size_t SLAMMapper::relocate(const ImgPyramids&, SE3Pose&) {
    // Relocalisation belongs to the relocaliser adapter.
    AR_REPORT("false");
    return 0;
}

// Valid for the latest frame of a camera, since makeTrackingResults() refills the set. The
// reference is to a member, so its contents change with the next frame. An unknown camera gets
// mNoTrackedIds.
const TrackedMapPointsMap& SLAMMapper::getTrackedMapPointIdsPerImage(const FrameId& frameId) const {
    AR_ASSERT(frameId.getTimestamp() != AR::Common::UNINIT_TIMESTAMP);
    const int camIdx = frameId.getCamIdx();
    if (camIdx < 0 || camIdx >= int(mapInfo.numCameras)) {
        AR_REPORT("camIdx < int(mapInfo.mapFeatsTrackedPerImage.size())");
        return mNoTrackedIds;
    }
    AR_ASSERT(frameId == mapInfo.lastTrackedFrameIds[uint32_t(camIdx)]);
    return mapInfo.mapFeatsTrackedPerImage[uint32_t(camIdx)];
}

AR::Common::UUID SLAMMapper::addAnchor(const SE3Pose& pose) {
    if (mVIOMapping == nullptr) return AR::Common::UUID::nilUUID;
    return mVIOMapping->addAnchor(pose);
}

bool SLAMMapper::removeAnchor(const AR::Common::UUID& id) {
    return mVIOMapping != nullptr && mVIOMapping->removeAnchor(id);
}

bool SLAMMapper::getPointCloud(PointCloud& cloud) {
    return mVIOMapping != nullptr && mVIOMapping->updatePointCloud(cloud);
}

// Copies the anchors under the lock, so the caller's list is unaffected when the mapper updates
// the payload.
std::vector<AnchorPoint> SLAMMapper::getAnchorData() const {
    std::lock_guard<std::mutex> lock(mAnchorMutex);
    if (!AR_CHECK(mapperData)) return {};
    const int32_t offset = mapperData->anchorDataOffset;
    if (offset < 0) return {};
    const uint32_t max = SLAMMapperData::MAX_ANCHORS;
    if (!AR_CHECK(uint32_t(offset) <= max)) return {};
    // Clips the window to the array: with room for 100, offset 90 and size 20 leave 10. The test
    // above keeps the subtraction from wrapping.
    const uint32_t size = std::min(mapperData->anchorDataSize, max - uint32_t(offset));
    const AnchorPoint* window = mapperData->anchorData.data() + offset;
    return std::vector<AnchorPoint>(window, window + size);
}

void SLAMMapper::populateSliceFeatures(const ImgPyramids& pyramids, const SE3Pose& pose, KPI::Stats& stats) {
    if (!AR_CHECK(mapperData)) return;
    mTiming.beginSection(true);
    const int32_t offset = mapperData->mapPointsDataOffset;
    // The slice is reloaded when its offset changes; -1 means that there is none. The prediction
    // further down runs on every frame, because the pose moves even if the slice does not.
    if (offset != -1 && offset != mapInfo.mLastSliceOffset) {
        const uint32_t max = SLAMMapperData::MAX_MAP_POINTS;
        uint32_t size = mapperData->mapPointsDataSize;
        // Compares by subtraction, since offset plus size could wrap. With room for 1000, offset
        // 900 and size 200 are cut to 100; a bad offset gives 0.
        if (offset < 0 || uint32_t(offset) > max || size > max - uint32_t(offset)) {
            AR_LOG_ERROR("SLAMMapper::populateSliceFeatures() - slice [%d, +%u) lies outside the %u map points",
                         offset, size, max);
            size = (offset < 0 || uint32_t(offset) > max) ? 0 : max - uint32_t(offset);
        }
        AR::Common::Vector<SliceFeature>& features = mSliceFeatureManager.getFeatures();
        // The selected list points into these features, so it must be emptied before resize() can
        // move them.
        mSliceFeatureManager.clearSelectedFeatures();
        features.resize(size);
        mapInfo.mLastSliceOffset = offset;
        mFeatures.resize(size);
        const SLAMMapPointData* records = mapperData->mapPointsData.data() + (offset < 0 ? 0 : offset);
        const int numCameras = int(pyramids.numImgPyramids());
        // Workers may run at the same time without a lock because index i touches just features[i]
        // and mFeatures[i], both sized beforehand.
        AR::Common::SharedPoolOfWorkerPool::dispatch(
            [&](unsigned i) {
                SliceFeature& f = features[i];
                f.clear();
                if (!f.init(numCameras, records[i])) {
                    AR_LOG_ERROR("something went wront if it reached here - mapperSliceFeat.init() failure is "
                                 "already checked at VIOMapping::populateSliceFeatures()");
                    AR_REPORT("false");
                }
                mFeatures[i] = &f;
            },
            size, AR::Common::WORKERPOOL_MULTI_THREADED);
        mSliceFeatureManager.setupIds();
    }

    const bool stereo = mParams != nullptr &&
                        (mParams->SliceMappingCfg.enableStereoUpdates || mParams->StereoCfg.useStereoOutstateTrack);
    const ARTimestamp t = pyramids.getTimestamp();
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        const int c = pyramids.mImgPyrVector[i] ? pyramids.mImgPyrVector[i]->getCameraIdx() : int(i);
        // Camera 0 is predicted whenever its image is there, others with stereo enabled. The rest
        // are reset so that no old measurement is used for this frame.
        if (pyramids.isAvailable(c) && (c == 0 || stereo))
            mSliceFeatureManager.predictFeatureLocations(pose, FrameId(t, c), stats);
        else
            mSliceFeatureManager.noMeasReset(c);
    }
    stats.timePopulateMapfeatures = mTiming.getDurationMilliseconds(true);
}

// A frame must pass in turn: VIO keyframe, mapper idle and, once mapping has started, enough
// movement relative to the scene. The first keyframe of a map skips the movement test. On an early
// return before that test the relative distance and angle keep their defaults.
SLAMMapper::KeyframeDecision SLAMMapper::selectKeyframe(const Results& results, const InStateFeatureVector& inState) {
    KeyframeDecision decision;
    AR_LOG_INFO("SLAMMapper::selectKeyframe shouldResetMap %d", int(results.shouldResetMap));
    if (mVIOMapping == nullptr) return decision;
    IVIOMapping::Attr_GetMapperCondition_In in;
    in.pose = results.cameraFromWorldPose.inverse();
    in.shouldResetMap = results.shouldResetMap ? 1 : 0;
    IVIOMapping::Attr_GetMapperCondition_Out out;
    out.mapperData = mapperData;
    {
        // The bridge is given mapperData here and can change it while getAnchorData() wants to
        // read it.
        std::lock_guard<std::mutex> lock(mAnchorMutex);
        mVIOMapping->getMapperCondition(in, out);
    }
    AR_LOG_INFO("SLAMMapper::selectKeyframe(): mapperCond.isMapperidle = %d, mapperCond.isSourceMapInitialized = %d, "
                "mapperCond.VIOMappingStarted = %d",
                int(out.isMapperidle), int(out.isSourceMapInitialized), int(out.isMappingStarted));
    mapInfo.isSourceMapInitialized = out.isSourceMapInitialized != 0;

    const bool largeMapTest = mParams != nullptr && mParams->SliceMappingCfg.enableLargeMapCreationTest;
    // The test setting takes every frame once the source map exists, and below it also lifts the
    // VIO keyframe condition.
    if (out.isSourceMapInitialized && largeMapTest) {
        AR_LOG_DEBUG("SLAMMapper::selectKeyframe() - selected due to LargeMapCreationTest");
        decision.add = true;
        return decision;
    }
    if (!results.isKeyframe && !largeMapTest) {
        AR_LOG_INFO("SLAMMapper::selectKeyframe() - SLAM keyframes are subset of VIO keyframes");
        return decision;
    }
    if (!out.isMapperidle) {
        AR_LOG_INFO("SLAMMapper::selectKeyframe() - mapper is busy");
        return decision;
    }
    if (!out.isMappingStarted) {
        AR_LOG_INFO("SLAMMapper::selectKeyframe() - map is not initialized");
        decision.add = true;
        return decision;
    }

    // Mean depth of the tracked in-state features in the current camera.
    const M3x3 R = results.cameraFromWorldPose.rotation().matrix();
    const V3& t = results.cameraFromWorldPose.translation();
    double depthSum = 0.0;
    int depthCount = 0;
    for (const InStateFeature& f : inState) {
        if (f.mCurrentTrack.numCamerasTracked() < 1 || !f.has3Dlocation()) continue;
        const V3 X = f.get3Dlocation();
        // Third row of the pose times the point, which is its depth in the camera: with no
        // rotation, a point at z = 3 and a shift of 1 give 4.
        depthSum += double(R(2, 0) * X(0) + R(2, 1) * X(1) + R(2, 2) * X(2) + t(2));
        ++depthCount;
    }
    const float d = depthCount > 0 ? float(depthSum / depthCount) : 0.0f;

    float fov = 0.0f;
    if (mCalibration != nullptr && mCalibration->size() > 0) {
        const AR::CV::Camera<float>& camera = (*mCalibration)[0].getIntrinsics();
        // Degrees, to match alpha, so their ratio is the turn as a share of the field of view.
        fov = camera.getFOV(camera.getSize()(0)) * 57.29578f;
    }
    // Movement counts relative to depth: a distance of 0.2 gives 0.1 at depth 2 but 0.02 at depth
    // 10. With no usable features d is 0 and so is rho, which the test below rejects.
    const float rho = d > 0.0f ? out.keyframeDistance.distance / d : 0.0f;
    const float alpha = out.keyframeDistance.angle * 180.0f / float(M_PI);
    // A camera without a field of view cannot weigh the angle: only the distance counts.
    const float beta = fov > 0.0f ? alpha / fov : 0.0f;
    decision.relativeDistance = rho;
    decision.relativeAngle = beta;

    const float D = mParams ? mParams->SliceMappingCfg.minKeyframeDistance : 0.1f;
    const float A = mParams ? mParams->SliceMappingCfg.minKeyframeAngle : 0.05f;
    // Below 0.01 even a large turn is refused; turning on the spot gives no baseline for
    // triangulation. With D = 0.1 and A = 0.05, rho 0.02 and beta 0.06 can add a keyframe, while
    // rho 0.005 and beta 0.06 cannot.
    if (rho < 0.01f || (rho < D / 2.0f && beta < A / 2.0f)) return decision;
    if (!(rho < D && beta < A)) {
        // postTrack() resets the counter on a keyframe, so a delay of 3 makes the fourth frame
        // after it the first candidate.
        const uint32_t delay = mParams ? mParams->SliceMappingCfg.framesDelayBeforeMapperChecks : 0;
        decision.add = mFramesSinceKeyframe >= delay;
    }
    if (rho >= D || beta >= A)
        AR_LOG_VERBOSE("SLAMMapper::selectKeyframe() - add %d, rel distance criteria %d, rel angle criteria %d",
                       int(decision.add), int(rho >= D), int(beta >= A));
    AR_LOG_VERBOSE("SLAMMapper::selectKeyframe() - add %d, avg scene depth, %.4f, dist %4f, ang %.4f, [relative dist "
                   "%.4f, relative ang %.4f]",
                   int(decision.add), double(d), double(out.keyframeDistance.distance), double(alpha), double(rho),
                   double(beta));
    return decision;
}

template <class Record>
void SLAMMapper::noteSlicePoint(const Record& r, uint32_t c) {
    // A filter feature that stands for a slice point and was tracked in this
    // camera counts among the image's tracked map points.
    if (r.numTrackedCams == 0 || !r.valid || !mSliceFeatureManager.isSliceFeatureId(r.id)) return;
    mapInfo.mapFeatsTrackedPerImage[c].insert(r.id);
    mapInfo.trackedInAnyCamera.insert(r.id);
}

// Rebuilds the payload for each camera: in-state and out-of-state records in filter order, then
// slice features as tracked or failed, then relocalised points. Returns how many map points were
// tracked in at least one camera.
size_t SLAMMapper::makeTrackingResults(const InStateFeatureVector& inState, const OutStateFeatureVector& outState,
                                       const MapPointIdVector& sourcePointIds,
                                       const MapPointPositionVector& sourcePointPos3D, const ImgPyramids& pyramids) {
    if (!AR_CHECK(vio2slam)) return 0;
    mapInfo.trackedInAnyCamera.clear();
    const size_t numImages = pyramids.numImgPyramids();
    if (mapInfo.numCameras < numImages) {
        AR_LOG_WARNING("numMapFeatsTrackedPerImage size %zu, but it was expected to be >= %zu",
                       size_t(mapInfo.numCameras), numImages);
        mapInfo.numCameras = uint32_t(std::min<size_t>(numImages, MAX_CAMERAS));
    }
    // Both the payload and mapInfo are indexed by c, so the smaller size rules.
    const uint32_t numCams = std::min<uint32_t>(vio2slam->size(), mapInfo.numCameras);
    const uint32_t nIn = capped(inState.size(), FeatureDataVIOtoSLAM::MAX_IN_STATE,
                                "_vio2slam.inFeatures.MAX_SIZE >= inStateFeatures.size()", "in-state");
    const uint32_t nOut = capped(outState.size(), FeatureDataVIOtoSLAM::MAX_OUT_STATE,
                                 "_vio2slam.outFeatures.MAX_SIZE >= outStateFeatures.size()", "out-of-state");
    const FeatureBasePtrVector& selected = mSliceFeatureManager.getSelectedFeatures();
    AR_ASSERT(mSliceFeatureManager.getSelectedFeatures().size() <= mSliceFeatureManager.getFeatures().size());
    bool trackedFull = false, failedFull = false;

    for (uint32_t c = 0; c < numCams; ++c) {
        FeatureDataVIOtoSLAM& data = (*vio2slam)[c];
        emptyFeatureData(data);
        data.inStateFeatures.resize(nIn);
        data.outStateFeatures.resize(nOut);
        mapInfo.mapFeatsTrackedPerImage[c].clear();
        const int cam = int(c);
        // A camera without an image keeps a frame id that matches no real frame, and an empty set
        // of tracked points.
        if (c >= numImages || !pyramids.isAvailable(cam)) {
            mapInfo.lastTrackedFrameIds[c] = FrameId(-1, cam);
            continue;
        }
        const FrameId frameId = pyramids.mImgPyrVector[c]->getFrameId();
        mapInfo.lastTrackedFrameIds[c] = frameId;

        for (uint32_t k = 0; k < nIn; ++k) {
            const InStateFeature& f = inState[k];
            VIOInStateFeatureData& r = data.inStateFeatures[k];
            // Start from a fresh record: fillCommon() leaves fields such as depth alone when it
            // has no value, and an old one would show through.
            r = VIOInStateFeatureData();
            // A feature without a 3-D location passes its zero location, flagged not valid.
            fillCommon(r, f, cam, frameId, f.mSpatialFrame3Dlocation);
            noteSlicePoint(r, c);
        }
        for (uint32_t k = 0; k < nOut; ++k) {
            VIOOutStateFeatureData& r = data.outStateFeatures[k];
            r = VIOOutStateFeatureData();
            const OutStateFeature* f = outState[k];
            // The slot stays as a default record, so index k still matches outState[k].
            if (f == nullptr) continue;
            // The GN location is preferred; without one the filter's own is passed and the GN
            // position keeps its default.
            const bool gn = f->hasGN3Dlocation();
            fillCommon(r, *f, cam, frameId, gn ? f->getGN3Dlocation() : f->mSpatialFrame3Dlocation);
            r.slidingWindowCount = f->mNumSlidingWindowUpdates;
            r.windowAgeFlag = f->mReadyForUpdate ? 1 : 0;
            r.updateCountFlag = f->mNumSlidingWindowUpdates > 0 ? 1 : 0;
            r.rankedFlag = (f->mUsedInGN && gn) ? 1 : 0;
            if (gn) r.gnPosition = f->getGN3Dlocation();
            noteSlicePoint(r, c);
        }

        for (FeatureBase* base : selected) {
            // The cast holds only while the selected list contains nothing but SliceFeature
            // objects.
            const SliceFeature& f = *static_cast<const SliceFeature*>(base);
            AR_ASSERT(AR::Math::isGoodVector(f.get3Dlocation()));
            // Counted before the view test, so total takes in selected features that this camera
            // does not see.
            data.total += int32_t(f.mNumTrials);
            // Out of view is neither tracked nor failed; failed means in view but not found.
            if (uint32_t(cam) >= f.mCurrentTrack.size() || !f.mCurrentTrack[cam].mInView) continue;
            if (tracksIn(f, cam, frameId)) {
                if (data.trackedFeatures.size() >= FeatureDataVIOtoSLAM::MAX_TRACKED) {
                    AR_REPORT("trackedFeatures.size() < trackedFeatures.capacity()");
                    trackedFull = true;
                    // Carry on instead of stopping: the remaining features still add to total and
                    // may belong in the failed list.
                    continue;
                }
                VIOTrackedFeatureData t;
                t.id = f.getId();
                t.numTrackedCams = cam + 1;
                t.measurement.location = f.mCurrentTrack[cam].getCurrentMeasurement().pix;
                t.measurement.correspondence = f.mCurrentTrack[cam].getCurrentMeasurement().cam;
                t.position = f.get3Dlocation();
                data.trackedFeatures.push_back(t);
                mapInfo.mapFeatsTrackedPerImage[c].insert(f.getId());
                mapInfo.trackedInAnyCamera.insert(f.getId());
            } else {
                if (data.failedFeatures.size() >= FeatureDataVIOtoSLAM::MAX_FAILED) {
                    AR_REPORT("failedFeatures.size() < failedFeatures.capacity()");
                    failedFull = true;
                    continue;
                }
                VIOFailedFeatureData failed;
                failed.id = f.getId();
                data.failedFeatures.push_back(failed);
            }
        }

        // Ids and positions are read in parallel, so the shorter list sets the limit. Each
        // available camera receives the same points.
        const uint32_t nReloc = std::min<uint32_t>(std::min(sourcePointIds.size(), sourcePointPos3D.size()),
                                                   FeatureDataVIOtoSLAM::MAX_RELOCATED);
        if (sourcePointIds.size() > nReloc)
            AR_LOG_WARNING("SLAMMapper::makeTrackingResults() - %u relocalised points, only the first %u are kept",
                           uint32_t(sourcePointIds.size()), nReloc);
        for (uint32_t k = 0; k < nReloc; ++k) {
            VIORelocatedFeatureData r;
            r.id = int32_t(sourcePointIds[k]);
            AR_ASSERT(AR::Math::isGoodVector(sourcePointPos3D[k]));
            r.position = sourcePointPos3D[k];
            data.relocatedFeatures.push_back(r);
        }
    }
    if (trackedFull || failedFull)
        AR_LOG_WARNING("SLAMMapper::makeTrackingResults() - slice feature records full, later features left out");
    return mapInfo.trackedInAnyCamera.size();
}

// Ends the frame. The order matters: selectKeyframe() sees the frame counter before it is updated,
// and the payload must be complete before it is handed over. Each way out clears the selected
// features, which are valid for one frame.
void SLAMMapper::postTrack(const ImgPyramids& pyramids, const Results& results, const InStateFeatureVector& inState,
                           const OutStateFeatureVector& outState, const MapPointIdVector& relocInlierIds,
                           const MapPointPositionVector& relocInlierPositions) {
    if (vio2slam == nullptr) {
        AR_LOG_DEBUG("SLAMMapper::postTrack() - vio2slam is null");
        mSliceFeatureManager.clearSelectedFeatures();
        return;
    }
    if (pyramids.numImgPyramids() != vio2slam->size()) {
        AR_LOG_WARNING("SLAMMapper::postTrack() - Number of images in pyramid does not match size of vio2slam (num "
                       "images pyramid=%zu, vio2slam.size()=%zu",
                       size_t(pyramids.numImgPyramids()), size_t(vio2slam->size()));
        AR_REPORT("0");
        mSliceFeatureManager.clearSelectedFeatures();
        return;
    }

    const uint32_t count = ++sPostTrackCount;
    if (!mTimingStarted) {
        mTiming.beginSection(true);
        mTimingStarted = true;
    }
    const float f2f = mTiming.getDurationMilliseconds(true);

    for (FeatureDataVIOtoSLAM& d : *vio2slam) emptyFeatureData(d);
    {
        std::lock_guard<std::mutex> lock(mIMUMutex);
        // Samples are accepted again from this frame on. The pending invalidation stays set until
        // a frame is delivered.
        mIMUPreintegratorReset = false;
    }
    mFrameRecords.clear();

    mTiming.beginSection(true);
    KeyframeDecision decision = selectKeyframe(results, inState);
    // In this state no keyframe is added, yet the counter goes on, so the delay is not started
    // afresh.
    if (results.vioState == 4) {
        AR_LOG_DEBUG("force to not add keyframe while testing relocated pose");
        decision.add = false;
        ++mFramesSinceKeyframe;
    } else {
        mFramesSinceKeyframe = decision.add ? 0 : mFramesSinceKeyframe + 1;
    }
    const float tSelectKeyframe = mTiming.getDurationMilliseconds(true);

    mTrackingTiming.beginSection(true);
    makeTrackingResults(inState, outState, relocInlierIds, relocInlierPositions, pyramids);
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        const int c = pyramids.mImgPyrVector[i] ? pyramids.mImgPyrVector[i]->getCameraIdx() : int(i);
        if (!pyramids.isAvailable(c)) continue;
        if (mFrameRecords.size() >= MAX_CAMERAS) {
            AR_REPORT("current_size<MAX_SIZE");
            continue;
        }
        PostTrackFrameRecord record;
        record.timestamp = pyramids.mImgPyrVector[i]->getFrameId().getTimestamp();
        record.word0 = c;
        mFrameRecords.push_back(record);
    }
    const float tMakeTrackingResults = mTrackingTiming.getDurationMilliseconds(true);

    mTiming.beginSection(true);
    IVIOMapping::Attr_PostTrack_In in;
    in.flag0 = 0;
    in.addKeyframe = decision.add ? 1 : 0;
    in.relativeDistance = decision.relativeDistance;
    in.relativeAngle = decision.relativeAngle;
    in.results = &results;
    in.featureData = vio2slam;
    // The samples and the reset go with the frame that reaches the bridge: a
    // refused frame leaves both for the next one.
    uint32_t handedOver = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mIMUMutex);
        // A copy, so the bridge can read it without the lock while the IMU thread goes on
        // appending. The hand-over passes its address, so it has to stay in place meanwhile.
        mIMUHandOver = mIMUMeasurements;
        handedOver = mIMUHandOver.size();
        generation = mResetGeneration;
        in.invalidateIMUPreintegration = mInvalidationPending ? 1 : 0;
    }
    in.mIMUMeasurements = &mIMUHandOver;
    in.frameRecords = &mFrameRecords;
    in.cameraFrames = decision.add ? &pyramids : &mNoPyramids;
    in.postTrackCount = count;
    in.rigCalibration = mCalibration;
    // Stays true without a handler, so the buffer is emptied after a direct call and does not grow
    // from frame to frame.
    bool delivered = true;
    if (mPostTrackHandler)
        delivered = mPostTrackHandler->process(in);
    else if (mVIOMapping != nullptr)
        mVIOMapping->postTrack(in);
    if (delivered) {
        std::lock_guard<std::mutex> lock(mIMUMutex);
        // A reset on the IMU thread meanwhile emptied the buffer; it stays pending for the next frame.
        if (generation == mResetGeneration) {
            // Removes just what was copied: with 20 handed over and 4 added since, the 4 remain
            // for the next frame. After a reset the buffer may hold fewer than handedOver, and
            // this erase would run past its end without the generation test.
            mIMUMeasurements.erase(mIMUMeasurements.begin(), mIMUMeasurements.begin() + handedOver);
            mInvalidationPending = false;
        }
    }
    const float tPostTrack = mTiming.getDurationMilliseconds(true);

    // exchange() returns the old value, so the header is printed once per process even with
    // several mappers.
    if (!sPostTrackHeaderLogged.exchange(true))
        AR_LOG_INFO("### SLAMMapper::postTrack,frame,tSelectKeyframe,makeTrackingResults,postTrack,dropPT,f2f");
    AR_LOG_INFO("### SLAMMapper::postTrack,%d,%.4f,%.4f,%.4f,%.4f", int(count), double(tSelectKeyframe),
                double(tMakeTrackingResults), double(tPostTrack), double(f2f));
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        const int c = pyramids.mImgPyrVector[i] ? pyramids.mImgPyrVector[i]->getCameraIdx() : int(i);
        if (!pyramids.isAvailable(c)) continue;
        const FrameId frameId = pyramids.mImgPyrVector[i]->getFrameId();
        AR_LOG_INFO("Camera %d, Number of map features tracked %d (%zu including IS and OOS)", c,
                    countTracked(frameId), size_t(getTrackedMapPointIdsPerImage(frameId).size()));
    }
    // These point into the slice features, which the next preTrack() may resize.
    mSliceFeatureManager.clearSelectedFeatures();
}

} // namespace VIO
