// VIO::MapCache: the Tracker 3.5 back-end's mapper when the map is meant to
// live on a remote map service. It keeps a local copy of the map (VIO::Map)
// up to date from the differential packages of its cache manager, cuts from
// it the slice of map points the tracker should follow, answers keyframe
// distance questions from it, and logs the bytes a remote link would carry
// to "map_cache.json", one JSON line per event.
//
// Threads: init, getMapperCondition and retrieveMapperData run on the frame
// thread, postTrack on the post-track thread. The statistics, the frame time
// stamp and the traffic log are shared between the two and guarded by
// mStatsMutex; the manager guards itself; the local map and the slice belong
// to the frame thread, which also enters the keyframes postTrack recorded. The mutex is not held while the manager's postTrack
// runs, so a slow mapper never stalls the frame thread.
//
// Map files, anchors and the point cloud are not served: those operations
// answer that nothing was done.
#pragma once

#include "Tracker3_5/MapCache/MapCacheManager.h"
#include "Tracker3_5/MapperInterface.h"
#include "Tracker3_5/MapCache/Map.h"
#include "Tracker3_5/MapCache/MapCacheUpdatePackage.h"
#include "Tracker3_5/MapPointData.h"

#include "SLAM/Config.h"
#include "SLAM/MapPoint.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Rectangle.h"
#include "AR/Math/SE3.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace VIO {

class MapCache : public MapperInterface {
public:
    using Calibration = AR::CV::FullStereoCameraCalibration<float>;

    static constexpr uint32_t SLICE_WINDOW = 2000;
    static constexpr const char* TRAFFIC_LOG_NAME = "map_cache.json";

    // The figures of the traffic a remote link would carry since the last line.
    struct TrafficStats {
        float Duration = 0.f; // ms
        uint32_t DataSentOut = 0;
        uint32_t DataReceived = 0;
        uint32_t TotalMapPoints = 0;
        uint32_t TotalKeyframes = 0;
        uint32_t KeyframeSize = 0;
        uint32_t MapPointsSize = 0;
        uint32_t ObservationsSize = 0;
        int64_t FrameTimestamp = 0;
    };

    struct CacheStats {
        uint32_t hits = 0;
        int32_t cacheSize = 0;
        int32_t keyframesCount = 0;
    };

    // The calibration is not owned and must outlive the cache. The factory
    // makes the mapper the manager drives (the mapper bridge by default).
    explicit MapCache(const Calibration& calibration,
                      SLAM::MapCacheManager::MapperFactory mapperFactory = SLAM::MapCacheManager::createMapperBridge);
    ~MapCache() override;
    MapCache(const MapCache&) = delete;
    MapCache& operator=(const MapCache&) = delete;

    bool init(uint32_t a, size_t b, const AR::Common::ConfigNode& config) override;
    MapperCondition getMapperCondition(const AR::Math::SE3<float>& cameraToWorld, long long timestamp) override;
    void retrieveMapperData(MapperData* out) override;
    void postTrack(bool mapState, const ImgPyramids& pyramids, const Results& results,
                   const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds, uint32_t value,
                   const Calibration& calibration) override;
    bool isMapperStereo() const override { return true; }
    bool saveMap(FileMap::FMapData& map) override;
    bool loadMap(const FileMap::FMapData& map, int mode) override;
    bool saveAnchor(const AR::Common::UUID& anchor, FileMap::FMapData& map) override;
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const override;
    bool removeAnchor(const AR::Common::UUID& anchor) const override;
    std::vector<AnchorPoint> getAnchorData() const override;
    bool updatePointCloud(PointCloud& cloud) const override;

    // Debug output: the local map drawn into the process-wide glTF scene, and
    // one line of cache figures in the traffic log.
    void visualizeMapCache(const Map& map) const;
    void cacheStatsToJson(const std::string& label, const CacheStats& stats);

    // For inspection (frame thread).
    const Map& getLocalMap() const { return mLocalMap; }
    uint32_t getSliceWindowOffset() const { return mSliceWindowOffset; }
    TrafficStats getTrafficStats() const;

private:
    void mapCacheResponseHandler(const std::optional<MapCacheUpdatePackage>& package);
    void updateStats(const MapCacheUpdatePackage& package);
    bool isPoseChanged(const AR::Math::SE3<float>& currentPose) const;
    // Writes one line and resets the statistics; mStatsMutex is held.
    void trafficToJson(const char* label, TrafficStats& stats);

    void populateSliceData(const Map& map, AR::Math::SE3<float> worldToCamera, MapperData* out);
    const SLAM::MapPoint::Observation* getBestObservation(const MapPointData& mapPoint, const Map& map,
                                                          const AR::Math::SE3<float>& worldToCamera, int level,
                                                          float width, float height);
    bool extractObservation(MapObservation& out, const SLAM::Keyframe& keyframe,
                            const SLAM::MapPoint::Observation& observation) const;

    AR::Common::Vector<const SLAM::MapPoint::Observation*> mTmpObservations;
    AR::Common::Vector<float> mDepthRatios;
    uint32_t mSliceWindowOffset = 0;
    uint32_t mSliceCount = 0;
    uint32_t mSliceMapVersion = 0;
    uint32_t mSliceMaxEvenMapPointId = 0;
    AR::Math::SE3<float> mSlicePose;
    uint32_t mSliceKeyframeRevision = 0;
    std::unique_ptr<SLAM::MapCacheManager> mMapCacheManager;
    SLAM::Config_Vesk mSlamConfig;
    std::vector<AR::CV::RollingShutterCorrector<float>> mRollingShutterCorrectors;
    const Calibration& mCalibration;
    FILE* mTrafficLogFile = nullptr;
    bool mTrafficLogEnabled = false;
    std::string mTrafficLogName;
    AR::Common::Timing mTiming;          // frame-thread operations
    AR::Common::Timing mPostTrackTiming; // the post-track thread's own stopwatch
    TrafficStats mTrafficStats;
    uint32_t mLastSliceUpdateCount = 0;
    uint32_t mLastSliceMapVersion = 0;
    AR::Math::SE3<float> mLastSlicePose;
    Map mLocalMap;
    bool mCacheTrackerKeyframes = true;
    AR::Math::Rectangle<float> mCamCoordBoundaries;
    MapperData mMapperData;
    uint32_t mLastUpdateId = 0;
    int64_t mFrameTimestamp = 0;
    AR::Math::SE3<float> mCurrentPose;
    mutable AR::Common::Mutex mStatsMutex;
    // Keyframes the tracker selected, handed from the post-track thread to the
    // frame thread, which enters them into the local map.
    struct PendingTrackerKeyframe {
        SLAM::Keyframe keyframe;
        AR::Common::TimeStamp timestamp;
    };
    std::vector<PendingTrackerKeyframe> mPendingTrackerKeyframes;
    AR::Common::Mutex mPendingTrackerKeyframesMutex;
    void recordTrackerKeyframes(const ImgPyramids& pyramids, const Results& results,
                                const FrameIdSmallVector& frameIds, const Calibration& calibration);
    void enterTrackerKeyframes();
};

} // namespace VIO
