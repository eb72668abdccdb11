// VIO::VIOMapping: the filter tracker's bridge to the SLAM mapper, the one
// implementation of VIO::IVIOMapping. It owns the mapper and its KPI logger,
// makes the source map, and per frame checks the map copy out and back in
// with the tracker's map-point statistics, asks for keyframes, preintegrates
// the IMU samples between keyframes and builds the map slice and anchor list
// that go back to the tracker in two alternating halves.
//
// Threads: init, reset and destruction on the back-end's thread while no frame
// is in flight; postTrack on the post-track thread; getMapperCondition on the
// tracker's thread; the anchor and point-cloud calls on the back-end's thread.
// mMutex serialises all of these (one map client may hold only one copy at a
// time); the anchor and point-cloud calls hold it only to read the map id and
// the mapper, not while they wait for their map command.
//
// The file also holds the seam through which the sensor-fusion core gets its
// mapping and relocalisation adapters (MappingFactories). Installing is
// process-wide and meant for start-up, before any core is initialised.
#pragma once

#include "VIO/IVIOMapper.h"
#include "VIO/IVIOMapping.h"
#include "VIO/KeyframeSelectorHelper.h"
#include "VIO/MapperBridgeSupport.h"
#include "VIO/MapPointManager.h"
#include "VIO/ObservationCache.h"

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/Results.h"

#include "SLAM/Config.h"
#include "SLAM/IMUPreintegrator.h"
#include "SLAM/KPI.h"
#include "SLAM/KeyframeCreatorCommands.h"
#include "SLAM/Map.h"
#include "SLAM/MapPoint.h"
#include "SLAM/MapPointCandidate.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/SLAMWriter.h"
#include "SLAM/Types.h"

#include "Relocator/IFeatureDatabase.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>

namespace SLAM {
class Keyframe;
class Logger;
class SourceMap;
namespace Mapper {
class Mapper;
class MapperKPILogger;
} // namespace Mapper
} // namespace SLAM

namespace VIO {

class VIOMapping : public IVIOMapping {
public:
    using KeyframeCreatorCommand_SelectorVector = AR::Common::SmallVector<SLAM::KeyframeCreatorCommand_Selector, 2>;
    using KeyframeCreatorCommand_MapInitializerVector =
        AR::Common::SmallVector<SLAM::KeyframeCreatorCommand_MapInitializer, 2>;
    using CorrespondenceVectorVector = AR::Common::SmallVector<SLAM::CorrespondenceVector, 2>;
    using FeatureDataVector = FeatureDataVIOtoSLAMVector;
    using MapPointIdList = AR::Common::Vector<uint32_t>;
    using SightingVector = SLAM::MapPoint::SightingVector;
    using ImagePyramid = SLAM::ImagePyramid;

    // Slice and anchor halves of SLAMMapperData.
    static constexpr uint32_t SLICE_HALF = SLAMMapperData::HALF_MAP_POINTS;
    static constexpr uint32_t ANCHOR_HALF = SLAMMapperData::HALF_ANCHORS;
    // Most anchors a map may hold.
    static constexpr int MAX_ANCHORS = 100;
    // How long an anchor or point-cloud call waits for its map command.
    static constexpr unsigned MAP_COMMAND_TIMEOUT_MS = MapperBridgeSupport::MAP_COMMAND_TIMEOUT_MS;

    // Scratch containers reused every frame.
    struct VIOMappingTemporaries {
        VIOMappingTemporaries();
        SLAMMapperData* mapperData = nullptr;       // the caller's record, not owned
        AR::Common::FlatSet<int> IDsinVIO;          // feature ids met in this frame
        SLAM::ObservedMapPointVector trackedMapPoints;  // of makeOnlyTrackingResults
        SLAM::MapPointCandidateVector newMapPointCandidates;
        MapPointIdList unusableSliceMapPoints;      // left out of the last slice
        ObservationCache observationCache;
    };

    VIOMapping();
    ~VIOMapping() override;
    VIOMapping(const VIOMapping&) = delete;
    VIOMapping& operator=(const VIOMapping&) = delete;

    // ---- IVIOMapping
    bool init(const Attr_Init_In& in, const AR::CV::FullStereoCameraCalibration<float>& cams) override;
    void postTrack(const Attr_PostTrack_In& in) override;
    void getMapperCondition(const Attr_GetMapperCondition_In& in, Attr_GetMapperCondition_Out& out) override;
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) override;
    bool removeAnchor(const AR::Common::UUID& id) override;
    bool updatePointCloud(PointCloud& cloud) override;

    // ---- set-up and teardown
    bool readConfiguration(const AR::Common::ConfigNode& node);
    bool initMapper();
    bool createMap();
    bool startNewMap();
    void reset();
    void deinitMapper();
    // Takes over the database (the argument is left empty); the mapper gets it
    // at init, every map made later is announced to it.
    void setRelocatorFeatureDatabase(AR::Common::SmartPtr<Relocator::IFeatureDatabase>& database);
    void setRelocatorFeatureDatabase(AR::Common::SmartPtr<Relocator::IFeatureDatabase>&& database);
    const AR::Common::SmartPtr<Relocator::IFeatureDatabase>& getRelocatorFeatureDatabase() const {
        return mRelocatorFeatureDatabase;
    }
    bool isMapperIdle() const;

    // ---- post-track flow
    void retrieveMapperData(Attr_GetMapperCondition_Out& out);
    bool procLargeMapCreationTest(bool addKeyframe);
    void procTrackingResults(const Attr_PostTrack_In& in, const SLAM::Map& map, bool addKeyframe,
                             KeyframeCreatorCommand_SelectorVector& requests);
    void procIMUPreintegration(const Attr_PostTrack_In& in);
    void procAddKeyframe(const Attr_PostTrack_In& in, bool addKeyframe, KeyframeCreatorCommand_SelectorVector& requests);
    void procPopulateMapperData(const Attr_PostTrack_In& in, const SLAM::Map& map);
    void logMapperStats(const Attr_PostTrack_In& in, const SLAM::Map& map);
    void returnMap(const SLAM::Map*& map, const SLAM::Pose* pose, bool withStatistics);
    // The map-point statistics of points that have left the source map go.
    void releaseStatisticsOfGonePoints();
    const SLAM::Map* getSLAMMap();
    bool isNewKeyframeAdded(const SLAM::Map& map);
    // The largest keyframe unique id of the copy; -1 without keyframes.
    static int32_t newestKeyframeId(const SLAM::Map& map);

    // ---- tracking results and map-update data
    bool makeMapUpdateData(const Results& results, const FeatureDataVIOtoSLAM& featureData, const SLAM::Map& map,
                           int keyframeCount, int cameraIndex);
    bool makeOnlyTrackingResults(const Results& results, const FeatureDataVIOtoSLAM& featureData,
                                 const SLAM::Map& map, MapPointManager::NEW_MAP_POINT_CHECK_MODE mode,
                                 SLAM::KeyframeCreatorCommand_Selector& request, int cameraIndex);
    bool hasEnoughNewMapPoints(const FeatureDataVector& featureData, MapPointManager::NEW_MAP_POINT_CHECK_MODE mode,
                               size_t numCameras);
    bool initializeUsingExternalPoseFromTarget(const Results& results, const FeatureDataVector& vio2slams,
                                               MapPointManager::NEW_MAP_POINT_CHECK_MODE mode,
                                               CorrespondenceVectorVector& correspondenceVecs,
                                               KeyframeCreatorCommand_MapInitializerVector& requests,
                                               size_t numCamerasToUse);
    bool isPoseChanged(const AR::Math::SE3<float>& pose) const;
    void populateSliceFeatures(const SLAM::Map& map, const AR::Math::SE3<float>& pose, SLAMMapperData& mapperData);
    bool extractObservation(Observation& observation, const SLAM::Keyframe& keyFrame,
                            const SLAM::MapPoint::Observation& mapPointObservation, uint32_t mapPointId);
    void setupPyramid(const ImagePyramid& pyramidIn, ARTimestamp frameTimestamp, ImagePyramid& pyramid) const;

    // ---- point cloud, anchors, mapping log
    void logResultsToJSON(int64_t timestamp);

    // ---- read-outs for the adapters and tests
    const SLAM::Config_Vesk& getConfig() const { return configVesk; }
    SLAM::Mapper::Mapper* getMapper() const;
    const SLAM::SourceMap* getSourceMap() const { return mSourceMap; }
    SLAM::MapId getMapId() const;
    uint32_t getMapClientId() const { return mMapClientId; }
    const std::shared_ptr<AR::CV::FullStereoCameraCalibration<float>>& getCameras() const { return fullCameras; }
    bool isMappingStarted() const { return mIsMappingStarted; }
    int32_t getKeyframeCount() const { return mKeyframeCount; }
    int64_t getKeyframeTimestamp() const { return mKeyframeTimestamp; }
    const AR::Common::SmartPtr<SLAM::IMUPreintegrator>& getIMUPreintegrator() const { return mIMUPreintegrator; }
    const SLAM::KPI& getKPI() const { return mKPI; }
    bool isLoggingToJSON() const { return mJSONFile != nullptr; }
    const std::string& getJSONFileName() const { return mJSONFileName; }
    float getInitValue0() const { return mInitValue0; }
    int32_t getInitValue1() const { return mInitValue1; }

private:
    // The tests' windows: on the scratch containers and the statistics, and on
    // the hand-over state of the per-frame flow.
    friend struct VIOMappingTestAccess;
    friend struct VIOMappingFlowAccess;

    // The map id under mMapIdMutex: the calls outside mMutex read this copy.
    void storeMapId();
    // The map the anchor and point-cloud calls act on, and the mapper they
    // post to, both read under mMutex; false (logged) when there is none.
    bool lockedMapAndMapper(const char* caller, SLAM::MapId& mapId,
                            AR::Common::SmartPtr<SLAM::Mapper::Mapper>& mapper, uint32_t* numAnchors);
    void logNullMap() const;
    // The keyframe step for a frame that asks for one, over n cameras.
    void addKeyframeOfFrame(const Attr_PostTrack_In& in, uint32_t n, KeyframeCreatorCommand_SelectorVector& requests);
    void clearPerFrameCounters();

    SLAM::Config_Vesk configVesk;
    std::shared_ptr<AR::CV::FullStereoCameraCalibration<float>> fullCameras;
    SLAM::KPI mKPI;
    AR::Common::SmartPtr<SLAM::Mapper::MapperKPILogger> mMapperKPILogger;
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mMapper;
    uint32_t mMapClientId;
    KeyframeSelectorHelper mKeyframeSelectorHelper;
    MapPointManager mMapPointManager;
    MapPointIdList mMapPointRemovalList;
    SightingVector mMapPointSightings;
    AR::Common::SmartPtr<SLAM::IMUPreintegrator> mIMUPreintegrator;
    SLAM::SourceMap* mSourceMap = nullptr;
    float mInitValue0 = 0.0f;
    int32_t mInitValue1 = 0;
    SLAM::Logger* mLogger = nullptr;
    int64_t mKeyframeTimestamp = 0;
    int32_t mKeyframeCount = -1;
    bool mIsMappingStarted = false;
    int32_t mLastMapPointCount = 0;
    int32_t mLastKeyframeId = -1;
    AR::Common::SmartPtr<Relocator::IFeatureDatabase> mRelocatorFeatureDatabase;
    SLAM::SLAMWriter mSLAMWriter;
    FILE* mJSONFile = nullptr;
    bool mLogToJSON = false;
    bool mJSONHeaderWritten = false;
    std::string mJSONFileName;
    AR::Common::Timing mTiming;
    VIOMappingTemporaries mTemporaries;
    mutable std::mutex mMutex;
    uint32_t mSliceMapRevision = 0;
    bool mSliceValid = false;
    AR::Math::SE3<float> mSlicePose;
    AR::Common::Vector<uint32_t> mSliceKeyframeIds;
    AR::Common::UUIDGenerator mUUIDGenerator;
    int32_t mMapPointsDataOffset = 0;
    uint32_t mMapPointsDataSize = 0;
    int32_t mAnchorDataOffset = 0;
    uint32_t mAnchorDataSize = 0;
    // A built anchor list not yet handed over (it may be empty), and whether
    // the tracker holds a non-empty one: emptying it must reach the tracker.
    bool mAnchorListPending = false;
    bool mAnchorListShown = false;

    // Per-bridge state of the post-track flow.
    uint32_t mLargeMapFrameCounter = 0;
    uint32_t mLastLoggedGBARevision = 0;
    AR::Math::Vector<float, 3> mCarriedVelocity;
    bool mIMUAssertionLogged = false;

    mutable std::mutex mMapIdMutex;
    SLAM::MapId mLockedMapId;
};

struct MappingFactories {
    // The SLAM mapper over the core's mapping bridge.
    std::function<std::unique_ptr<IVIOMapper>(VIOMapping& mapping)> slamMapper;
    // The SLAM relocaliser; it links its feature database into the bridge.
    std::function<std::unique_ptr<IVIORelocator>(VIOMapping& mapping)> slamRelocator;
    // The feature mapper used with SFConfig.Mapping.enabled.
    std::function<std::unique_ptr<IVIOMapper>()> featureMapper;
};

// Replaces the installed factories; an empty member means "not available".
void setMappingFactories(const MappingFactories& factories);
MappingFactories getMappingFactories();
// The real adapters; installed until setMappingFactories replaces them.
MappingFactories defaultMappingFactories();

} // namespace VIO
