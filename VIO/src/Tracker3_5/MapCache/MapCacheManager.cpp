/*
 * Turns the mapper's full records into packages that hold only what changed. retrieveMapperData
 * lets the mapper fill a record, and populateDiffMapperData compares it with two caches of what
 * was already handed on, sorting points and keyframes into new, updated and removed. When an
 * insert pushes an old entry out of a cache, its id goes into the package as removed, so the
 * receiver forgets it too. postTrack passes frames to the mapper and, when enabled, notes keyframe
 * frames for later matching. mMutex guards the caches and these notes; calls into the mapper are
 * made without it.
 */
#include "Tracker3_5/MapCache/MapCacheManager.h"
#include "Tracker3_5/MapperBridge.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"

#include <mutex>
#include <utility>

namespace SLAM {

namespace {

using Lock = std::lock_guard<AR::Common::Mutex>;

void checkCameras(const MapCacheManager::Calibration& cameras) {
    bool named = !cameras.empty();
    for (const auto& camera : cameras)
        named = named && camera.getCamId().isInit();
    if (!named)
        AR_ASSERT(cameras.isInitialized() && cameras.size()>0);
}

// Frame of a keyframe's first camera image; false when it has no image.
bool keyframeFrame(const Keyframe& keyframe, VIO::FrameId& frame) {
    if (!AR_CHECK(keyframe.cameraImage && keyframe.cameraImage->numLevels() > 0))
        return false;
    // Must equal the key that postTrack notes, image time plus camera index, or the match fails.
    frame = VIO::FrameId(keyframe.cameraImage->level(0).getDataTimestamp(), int32_t(keyframe.cameraIndex));
    return true;
}

// Keeps just the fields that isMapPointUpdatedLocked compares, besides the id.
MapCacheManager::MapPointDataCache makeCacheValue(const VIO::MapPointData& m) {
    MapCacheManager::MapPointDataCache c;
    c.id = int32_t(m.id);
    c.observationRevision = m.observationRevision;
    c.positionRevision = m.positionRevision;
    c.observations = m.observations;
    c.position = m.pos3D;
    return c;
}

// The image is left out, so a cached keyframe costs little memory.
MapCacheManager::KeyframeDataCache makeCacheValue(const Keyframe& k) {
    MapCacheManager::KeyframeDataCache c;
    c.id = k.getUniqueId();
    c.poseRevision = k.revision;
    c.pose = k.pose;
    c.inversePose = k.inversePose;
    return c;
}

// Exact comparison: a NaN on either side is a difference.
bool sameLocation(const AR::Math::Vec2F& a, const AR::Math::Vec2F& b) { return a[0] == b[0] && a[1] == b[1]; }

} // namespace

std::shared_ptr<VIO::MapperInterface> MapCacheManager::createMapperBridge(const Calibration& calibration) {
    return std::make_shared<VIO::MapperBridge>(calibration);
}

MapCacheManager::MapCacheManager(const Calibration& calibration, MapperFactory mapperFactory)
    : calibration(calibration), mapperFactory(std::move(mapperFactory)) {}

// Lets go of the mapper first, while the caches and the mutex still exist.
MapCacheManager::~MapCacheManager() { mapperBridge.reset(); }

// Returns false when there is no factory or the factory makes no mapper; the forwarding calls then
// report this and give empty results.
bool MapCacheManager::init(uint32_t a, size_t b, const AR::Common::ConfigNode& config, bool cacheTrackerKeyframesIn) {
    checkCameras(calibration);
    std::shared_ptr<VIO::MapperInterface> bridge = mapperFactory ? mapperFactory(calibration) : nullptr;
    {
        Lock lock(mMutex);
        cacheTrackerKeyframes = cacheTrackerKeyframesIn;
    }
    mapperBridge = std::move(bridge);
    if (!mapperBridge) {
        AR_LOG_ERROR("SLAM::MapCacheManager::init() : no mapper");
        return false;
    }
    return mapperBridge->init(a, b, config);
}

VIO::MapperCondition MapCacheManager::getMapperCondition(const AR::Math::SE3<float>& cameraToWorld,
                                                         long long timestamp) {
    if (!AR_CHECK(mapperBridge))
        return VIO::MapperCondition();
    return mapperBridge->getMapperCondition(cameraToWorld, timestamp);
}

std::optional<VIO::MapCacheUpdatePackage> MapCacheManager::retrieveMapperData(VIO::MapperData* data) {
    if (!AR_CHECK(mapperBridge && data))
        return std::nullopt;
    mapperBridge->retrieveMapperData(data);
    return populateDiffMapperData(data);
}

void MapCacheManager::insertKeyframe(const KeyframeDataCache& value, VIO::MapCacheUpdatePackage& package) {
    // An id pushed out by the insert is put in the package, or the receiver would keep a keyframe
    // that the cache no longer knows.
    const std::optional<KeyframeUniqueId> forgotten = cachedKeyframes.insert(value.id, value);
    if (forgotten)
        package.removedKeyframeIds.push_back(*forgotten);
}

std::optional<VIO::MapCacheUpdatePackage> MapCacheManager::populateDiffMapperData(VIO::MapperData* data) {
    if (!AR_CHECK(data))
        return std::nullopt;
    const VIO::MapperData& d = *data;
    Lock lock(mMutex);
    if (d.updateCount == lastUpdateId)
        return std::nullopt;
    lastUpdateId = d.updateCount;
    VIO::MapCacheUpdatePackage p;

    // Map points: the published window of the record.
    const int64_t first = d.mapPointsDataOffset;
    // 64-bit values keep first + count from overflowing. With offset 100 and size 50 the loop
    // reads 100 to 149, and the array must hold at least 150.
    const int64_t count = d.mapPointsDataSize;
    const int64_t held = int64_t(d.mapPointsData.size());
    // A window outside the array is reported and its points are not read.
    if (count == 0 || AR_CHECK(first >= 0 && first + count <= held)) {
        for (int64_t i = first; i < first + count; ++i) {
            const VIO::MapPointData& m = d.mapPointsData[uint32_t(i)];
            const int key = int(m.id);
            // Known points are sent only if they differ from their cached state, and again with
            // later records while that difference lasts.
            if (cachedMapPoints.contains(key)) {
                // The entry keeps the state the point was first handed on in.
                if (isMapPointUpdatedLocked(m))
                    p.updatedMapPoints.push_back(m);
            } else {
                p.newMapPoints.push_back(m);
                const std::optional<int> forgotten = cachedMapPoints.insert(key, makeCacheValue(m));
                if (forgotten)
                    p.removedMapPointIds.push_back(uint32_t(*forgotten));
            }
        }
    }

    for (const Keyframe& k : d.keyframes) {
        const KeyframeDataCache value = makeCacheValue(k);
        VIO::FrameId frame;
        if (cacheTrackerKeyframes && keyframeFrame(k, frame) && trackerKeyframeFrames.count(frame) != 0) {
            // The map cache built this keyframe from the tracker's images already.
            const KeyframeUniqueId kfId = value.id;
            AR_ASSERT(cachedKeyframes.get(kfId) == std::nullopt);
            insertKeyframe(value, p);
            p.keyframeUpdates.push_back(VIO::MapCacheUpdatePackage::KeyframeUpdate());
            createKeyframeUpdate(k, p.keyframeUpdates.back());
            // Matched once: later records of this keyframe take the ordinary path below.
            trackerKeyframeFrames.erase(frame);
            continue;
        }
        const std::optional<KeyframeDataCache> cached = cachedKeyframes.get(value.id);
        if (cached) {
            // An equal revision means there is nothing to send. Otherwise the insert below stores
            // the new revision, so the same change is not sent twice.
            if (cached->poseRevision == value.poseRevision)
                continue;
            insertKeyframe(value, p);
            p.keyframeUpdates.push_back(VIO::MapCacheUpdatePackage::KeyframeUpdate());
            createKeyframeUpdate(k, p.keyframeUpdates.back());
        } else {
            insertKeyframe(value, p);
            p.newKeyframes.push_back(k);
        }
    }

    // Runs before sliceMapPointIds is replaced: with old ids {1, 2, 3} and new ids {2, 3, 4} only
    // 1 is reported as having left.
    for (const int32_t id : sliceMapPointIds)
        if (d.idSet.count(id) == 0)
            p.leftSliceIds.push_back(id);
    sliceMapPointIds = d.idSet;

    p.updateId = d.updateCount;
    p.mapTransform = d.alignmentPose;
    p.mapVersion = d.lcRevision;
    return std::optional<VIO::MapCacheUpdatePackage>(std::move(p));
}

void MapCacheManager::postTrack(bool isKeyframe, const VIO::ImgPyramids& pyramids, const VIO::Results& results,
                                const VIO::FeaturesDataVIOtoSLAMVector& features,
                                const VIO::FrameIdSmallVector& frameIds, uint32_t value,
                                const Calibration& rig) {
    if (!AR_CHECK(mapperBridge))
        return;
    bool record = false;
    {
        Lock lock(mMutex);
        // results.isKeyframe decides here, not the isKeyframe parameter, which is just passed on.
        record = cacheTrackerKeyframes && results.isKeyframe;
    }
    if (record && AR_CHECK(!frameIds.empty())) {
        const ARTimestamp t = frameIds[0].getTimestamp();
        // isMapperStereo is called between the two locks, so the mapper is not entered with mMutex
        // held. Two pyramids in stereo give the frames (t, 0) and (t, 1), noted before the mapper
        // can publish them.
        const size_t cameras = mapperBridge->isMapperStereo() ? pyramids.numImgPyramids() : 1;
        Lock lock(mMutex);
        for (size_t c = 0; c < cameras; ++c)
            trackerKeyframeFrames.insert(VIO::FrameId(t, int32_t(c)));
    }
    mapperBridge->postTrack(isKeyframe, pyramids, results, features, frameIds, value, rig);
}

bool MapCacheManager::isMapPointUpdated(const VIO::MapPointData& mapPoint) {
    Lock lock(mMutex);
    return isMapPointUpdatedLocked(mapPoint);
}

// A point that is not cached counts as not updated, because it is new. Exact comparison makes a
// NaN coordinate count as a change.
bool MapCacheManager::isMapPointUpdatedLocked(const VIO::MapPointData& m) {
    const std::optional<MapPointDataCache> cached = cachedMapPoints.get(int(m.id));
    if (!cached)
        return false;
    const MapPointDataCache& c = *cached;
    if (!(m.pos3D[0] == c.position[0] && m.pos3D[1] == c.position[1] && m.pos3D[2] == c.position[2]))
        return true;
    if (m.observationRevision != c.observationRevision || m.positionRevision != c.positionRevision)
        return true;
    if (m.observations.size() != c.observations.size())
        return true;
    // With equal sizes and distinct observation ids, finding each cached observation is enough,
    // and their order does not matter.
    for (const MapPoint::Observation& was : c.observations) {
        bool found = false;
        for (const MapPoint::Observation& now : m.observations)
            if (now.observationId == was.observationId && sameLocation(now.location, was.location)) {
                found = true;
                break;
            }
        if (!found)
            return true;
    }
    return false;
}

void MapCacheManager::createKeyframeUpdate(const Keyframe& keyframe,
                                           VIO::MapCacheUpdatePackage::KeyframeUpdate& update) {
    // Fills only the Keyframe part; any further fields of the update keep their values.
    static_cast<Keyframe&>(update) = keyframe;
}

// Counts the frames noted by postTrack and not yet matched to a mapper keyframe.
size_t MapCacheManager::numTrackerKeyframeFrames() const {
    Lock lock(mMutex);
    return trackerKeyframeFrames.size();
}

} // namespace SLAM
