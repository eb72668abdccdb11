// SLAM::MapCacheManager: the map cache's side of the mapper. It drives the
// real mapper through a mapper interface and, once per frame, turns the
// mapper data that interface fills into a differential package: map points
// and keyframes the map cache has not seen, those that changed since they
// were handed on, and those that dropped out of the manager's bounded caches.
//
// Owned by one VIO::MapCache. retrieveMapperData runs on the frame thread and
// postTrack on the post-track thread; both reach the tracker-keyframe frames
// and the caches, which the manager's own mutex guards. The mapper interface
// is called outside that mutex (it guards itself).
#pragma once

#include "Tracker3_5/FrameIdHash.h"
#include "Tracker3_5/MapCache/LRUCache.h"
#include "Tracker3_5/MapperInterface.h"
#include "Tracker3_5/MapCache/Map.h"
#include "Tracker3_5/MapCache/MapCacheUpdatePackage.h"
#include "Tracker3_5/MapPointData.h"

#include "SLAM/Keyframe.h"
#include "SLAM/MapPoint.h"
#include "SLAM/Types.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace SLAM {

class MapCacheManager {
public:
    using Calibration = AR::CV::FullStereoCameraCalibration<float>;
    using KeyframeUniqueId = KeyframeId::UniqueId;
    // Makes the mapper the manager drives; called once, by init.
    using MapperFactory = std::function<std::shared_ptr<VIO::MapperInterface>(const Calibration&)>;

    static constexpr size_t MAP_POINT_CACHE_SIZE = 10000;
    static constexpr size_t KEYFRAME_CACHE_SIZE = 200;

    // A map point as it was when first handed on.
    struct MapPointDataCache {
        int32_t id = -1;
        uint32_t observationRevision = 0;
        uint32_t positionRevision = 0;
        AR::Common::Vector<MapPoint::Observation> observations;
        AR::Math::Vec3F position;
    };

    // A keyframe as it was when last handed on.
    struct KeyframeDataCache {
        KeyframeUniqueId id;
        uint32_t poseRevision = 0;
        Pose pose;        // world to camera
        Pose inversePose; // camera to world
    };

    using MapPointCache = VIO::LRUCache<int, MapPointDataCache, MAP_POINT_CACHE_SIZE>;
    using KeyframeCache = VIO::LRUCache<KeyframeUniqueId, KeyframeDataCache, KEYFRAME_CACHE_SIZE>;

    // The production mapper: a VIO::MapperBridge on the calibration, which
    // must outlive the bridge as it outlives the manager.
    static std::shared_ptr<VIO::MapperInterface> createMapperBridge(const Calibration& calibration);

    // The calibration is not owned and must outlive the manager.
    explicit MapCacheManager(const Calibration& calibration, MapperFactory mapperFactory = createMapperBridge);
    ~MapCacheManager();
    MapCacheManager(const MapCacheManager&) = delete;
    MapCacheManager& operator=(const MapCacheManager&) = delete;

    // Creates the mapper and initialises it with a, b and config; its answer
    // is the result. cacheTrackerKeyframes switches the recognition of the
    // tracker's own keyframes on.
    bool init(uint32_t a, size_t b, const AR::Common::ConfigNode& config, bool cacheTrackerKeyframes);

    VIO::MapperCondition getMapperCondition(const AR::Math::SE3<float>& cameraToWorld, long long timestamp);
    // The mapper fills data; the differences to what was handed on so far,
    // or nothing when data carries no new update id.
    std::optional<VIO::MapCacheUpdatePackage> retrieveMapperData(VIO::MapperData* data);
    std::optional<VIO::MapCacheUpdatePackage> populateDiffMapperData(VIO::MapperData* data);
    void postTrack(bool isKeyframe, const VIO::ImgPyramids& pyramids, const VIO::Results& results,
                   const VIO::FeaturesDataVIOtoSLAMVector& features, const VIO::FrameIdSmallVector& frameIds,
                   uint32_t value, const Calibration& calibration);

    // Whether the point differs from its cached state; only the entry's
    // recency changes.
    bool isMapPointUpdated(const VIO::MapPointData& mapPoint);
    static void createKeyframeUpdate(const Keyframe& keyframe, VIO::MapCacheUpdatePackage::KeyframeUpdate& update);

    // For inspection.
    const MapPointCache& getCachedMapPoints() const { return cachedMapPoints; }
    const KeyframeCache& getCachedKeyframes() const { return cachedKeyframes; }
    size_t numTrackerKeyframeFrames() const;

private:
    bool isMapPointUpdatedLocked(const VIO::MapPointData& mapPoint);
    void insertKeyframe(const KeyframeDataCache& value, VIO::MapCacheUpdatePackage& package);

    std::shared_ptr<VIO::MapperInterface> mapperBridge;
    const Calibration& calibration;
    MapperFactory mapperFactory;
    AR::Common::FlatSet<int32_t> sliceMapPointIds;
    AR::Common::FlatSet<VIO::FrameId, VIO::FrameIdHash> trackerKeyframeFrames;
    KeyframeCache cachedKeyframes;
    MapPointCache cachedMapPoints;
    bool cacheTrackerKeyframes = true;
    uint32_t lastUpdateId = 0;
    mutable AR::Common::Mutex mMutex;
};

} // namespace SLAM
