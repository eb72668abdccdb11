// VIO::MapperBridge: the Tracker 3.5 back-end's mapper interface when it runs
// the SLAM mapper itself. It owns the mapper (with its threads), a relocaliser
// that serves the mapper as feature database and loop detector, and the
// per-frame state that turns the tracker's results into map commands and
// keyframe requests and cuts the slices of the map the tracker tracks.
//
// Threads: construction, init and destruction on the back-end's thread;
// postTrack on the post-track thread; retrieveMapperData and
// getMapperCondition on the frame thread; the anchor, map-file and
// point-cloud calls on the remote callers' threads.
// - mMapMutex serialises map check-out and return (the bridge is one map
//   client and may hold one copy at a time); getMapperCondition only tries it.
// - retrieveMapperData takes no lock: the slice, anchor and camera blocks are
//   handed over through their published counts (release/acquire). The
//   post-track thread writes a block only while its count is 0, the frame
//   thread reads it only while its count is not 0 and then clears the count.
// - The anchor and point-cloud calls post a map command and wait for it
//   (at most MapperBridgeSupport::MAP_COMMAND_TIMEOUT_MS); the map-file calls
//   wait inside the mapper. They take neither lock of the post-track path.
#pragma once

#include "Tracker3_5/MapperInterface.h"

#include "VIO/KeyframeSelectorHelper.h"
#include "VIO/MapPointManager.h"

#include "Relocator/Config.h"
#include "Relocator/Relocator.h"

#include "SLAM/Config.h"
#include "SLAM/FrameInfo.h"
#include "SLAM/KPI.h"
#include "SLAM/KeyframeCreatorCommands.h"
#include "SLAM/Map.h"
#include "SLAM/MapPoint.h"
#include "SLAM/MapPointCandidate.h"
#include "SLAM/ObservedMapPoint.h"
#include "SLAM/SLAMWriter.h"
#include "SLAM/Types.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/RefCounter.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Time.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Rectangle.h"
#include "AR/Math/SE3.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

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

class MapperBridge : public MapperInterface {
public:
    using KeyframeCreatorCommand_SelectorVector = AR::Common::SmallVector<SLAM::KeyframeCreatorCommand_Selector, 2>;
    using KeyframeCreatorCommand_MapInitializerVector =
        AR::Common::SmallVector<SLAM::KeyframeCreatorCommand_MapInitializer, 2>;
    using CorrespondenceVectorVector = AR::Common::SmallVector<SLAM::CorrespondenceVector, 2>;
    using ImagePyramid = SLAM::ImagePyramid;

    static constexpr uint32_t SLICE_HALF = MapperData::HALF_MAP_POINTS;
    static constexpr uint32_t ANCHOR_HALF = MapperData::HALF_ANCHORS;
    static constexpr int MAX_ANCHORS = 100;  // per map

    // The double-buffer bookkeeping of the tracker's record: what the
    // post-track thread prepared and the frame thread publishes.
    struct MapperDataStatus {
        int32_t mapPointsDataOffset = 0;  // the half written next
        std::atomic<uint32_t> mapPointsDataSize{0};  // not 0: a slice waits in that half
        int32_t anchordata_offset = 0;
        uint32_t anchorDataSize = 0;
        std::atomic<bool> anchorsUpdated{false};  // an anchor block (maybe empty) waits
        uint32_t lcRevision = 0;
        uint32_t maxEvenId = 0;
        uint32_t mapComponentId = 0;
        SE3Pose slicePose;
        SE3Pose alignmentPose;
    };

    // Scratch reused every frame, and the slice parts that are not double
    // buffered in the tracker's record: they wait here until published.
    struct VIOMappingTemporaries {
        std::atomic<MapperData*> mapperData{nullptr};  // the tracker's record, not owned
        AR::Common::FlatSet<uint32_t> sightedMapPoints;
        SLAM::ObservedMapPointVector observedMapPoints;
        SLAM::MapPointCandidateVector mapPointCandidates;
        SLAM::Vec2FVector untestedImagePoints;
        SLAM::MapPointUniqueIdVector untestedMapPointIds;
        uint32_t lastMapRevision = 0;  // published last
        bool mapRevisionSeen = false;
        uint32_t lastCalibrationRevision = 0;  // version of the cameras delivered last
        SE3Pose lastSlicePose;  // of the last slice population
        // Delivered with the next slice.
        AR::Common::FlatSet<int32_t> sliceIdSet;
        AR::Common::Vector<SLAM::Keyframe> sliceKeyframes;
        // Delivered with the next retrieval.
        std::atomic<bool> camerasPending{false};
        AR::Common::SmallVector<CameraCalibrationWQT, MapperData::MAX_CAMERAS> cameraCalibrations;
        AR::CV::CalibrationInfo calibrationOrigin;
    };

    explicit MapperBridge(const AR::CV::FullStereoCameraCalibration<float>& calibration);
    ~MapperBridge() override;
    MapperBridge(const MapperBridge&) = delete;
    MapperBridge& operator=(const MapperBridge&) = delete;

    // ---- MapperInterface
    bool init(uint32_t numLevels, size_t minNewMapPoints, const AR::Common::ConfigNode& config) override;
    MapperCondition getMapperCondition(const AR::Math::SE3<float>& pose, long long timestamp) override;
    void retrieveMapperData(MapperData* mapperData) override;
    void postTrack(bool flag, const ImgPyramids& pyramids, const Results& results,
                   const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds, unsigned int number,
                   const AR::CV::FullStereoCameraCalibration<float>& rig) override;
    bool isMapperStereo() const override;
    bool saveMap(FileMap::FMapData& mapData) override;
    bool loadMap(const FileMap::FMapData& mapData, int mode) override;
    bool saveAnchor(const AR::Common::UUID& anchorId, FileMap::FMapData& mapData) override;
    AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const override;
    bool removeAnchor(const AR::Common::UUID& anchorId) const override;
    std::vector<AnchorPoint> getAnchorData() const override;
    bool updatePointCloud(PointCloud& cloud) const override;

    // ---- set-up and teardown
    bool readConfiguration(const AR::Common::ConfigNode& node);
    bool initMapper();
    bool createMap();
    void initMapCameras();
    void deinitMapper();
    void reset();

    // ---- per frame
    bool isMapperIdle() const;
    size_t numCameras() const;
    bool procLargeMapCreationTest(bool addKeyframe);
    void procTrackingResults(bool flag, const Results& results, const FeaturesDataVIOtoSLAMVector& features,
                             const SLAM::Map& map, bool addKeyframe, KeyframeCreatorCommand_SelectorVector& selectors,
                             unsigned int number);
    bool makeMapUpdateData(const Results& results, const FeaturesDataVIOtoSLAM& features);
    bool makeOnlyTrackingResults(bool flag, const Results& results, const FeaturesDataVIOtoSLAM& features,
                                 const SLAM::Map& map, SLAM::KeyframeCreatorCommand_Selector& selector,
                                 uint32_t cameraIndex, unsigned int number);
    void procAddKeyframe(const ImgPyramids& cameraFrames, const Results& results,
                         const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds,
                         const AR::CV::FullStereoCameraCalibration<float>& calibration, bool addKeyframe,
                         KeyframeCreatorCommand_SelectorVector& selectors);
    bool hasEnoughNewMapPoints(const FeaturesDataVIOtoSLAMVector& features, size_t numCamerasToUse) const;
    bool initializeUsingExternalPoseFromTarget(const Results& results, const FeaturesDataVIOtoSLAMVector& vio2slams,
                                               CorrespondenceVectorVector& correspondenceVecs,
                                               KeyframeCreatorCommand_MapInitializerVector& requests,
                                               size_t numCamerasToUse);
    void setupPyramid(const ImagePyramid& pyramidIn, ARTimestamp frameTimestamp, ImagePyramid& pyramid) const;
    void procPopulateMapperData(const Results& results, const SLAM::Map& map);
    void procPopulateCameraData(const SLAM::Map& map);
    bool isPoseChanged(const SE3Pose& pose) const;
    void populateSliceData(const SLAM::Map& map, SE3Pose pose, MapperData& mapperData);
    bool extractObservation(MapObservation& observation, const SLAM::Keyframe& keyframe,
                            const SLAM::MapPoint::Observation& mapPointObservation) const;
    void logMapperStats(const FrameIdSmallVector& frameIds, const SLAM::Map& map);
    void logResultsToJSON(int64_t timestamp, const SLAM::Map& map);
    const SLAM::Map* getSLAMMap();
    void returnMap(const SLAM::Map*& map, const SE3Pose* pose, bool withLists);

    // ---- read-outs
    const SLAM::Config_Vesk& getConfig() const { return mConfigVesk; }
    const Relocator::Config_Vesk& getRelocatorConfig() const { return mRelocatorConfig; }
    SLAM::Mapper::Mapper* getMapper() const { return mMapper.get(); }
    const Relocator::Relocator* getRelocator() const { return mRelocator.get(); }
    SLAM::MapId getMapId() const;
    uint32_t getMapClientId() const { return mMapClientId; }
    bool isMappingStarted() const { return mIsMappingStarted; }
    const SLAM::FrameInfo& getFrameInfo() const { return mFrameInfo; }
    const AR::Math::Rectangle<float>& getCameraBoundaries() const { return mCameraBoundaries; }
    const std::string& getJSONFileName() const { return mJSONFileName; }
    bool isLoggingToJSON() const { return mJSONFile != nullptr; }
    const SLAM::KPI& getKPI() const { return mKPI; }
    // Key 2 x time stamp + camera index to the keyframe made of that image.
    const AR::Common::FlatMap<int64_t, uint16_t>& getFrameToKeyframe() const { return mFrameToKeyframe; }
    const SLAM::MapPoint::SightingVector& getSightings() const { return mMapPointSightings; }
    const MapperDataStatus& getMapperDataStatus() const { return mMapperDataStatus; }

private:
    void logNullMap() const;
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mapperRef() const;
    void clearPerFrameKPI();

    SLAM::Config_Vesk mConfigVesk;
    Relocator::Config_Vesk mRelocatorConfig;
    SLAM::KPI mKPI;
    AR::Common::SmartPtr<SLAM::Mapper::MapperKPILogger> mMapperKPILogger;
    AR::Common::SmartPtr<SLAM::Mapper::Mapper> mMapper;
    uint32_t mMapClientId;
    KeyframeSelectorHelper mKeyframeSelectorHelper;
    MapPointManager mMapPointManager;
    AR::Common::Vector<uint32_t> mMapPointRemovalList;  // the bridge removes none: stays empty
    SLAM::MapPoint::SightingVector mMapPointSightings;
    const AR::CV::FullStereoCameraCalibration<float>& mCalibration;
    SLAM::SourceMap* mSourceMap = nullptr;
    SLAM::MapId mMapId;
    uint32_t mNumLevels = 0;
    size_t mMinNewMapPoints = 0;
    SLAM::Logger* mLogger = nullptr;  // nothing sets it: the mapper gets none
    SLAM::FrameInfo mFrameInfo;
    bool mRecordKPI = false;  // per-frame statistics: on while the JSON log is open
    uint32_t mPreviousMapPointCount = 0;
    mutable std::mutex mMapMutex;
    AR::Common::SmartPtr<Relocator::Relocator> mRelocator;
    SLAM::SLAMWriter mSLAMWriter;
    FILE* mJSONFile = nullptr;
    bool mLogToJSON = false;
    bool mJSONHeaderWritten = false;
    // The calibration version whose cameras the JSON log holds last; -1: none yet.
    int32_t mLoggedCalibrationVersion = -1;
    std::string mJSONFileName;
    AR::Common::Timing mTiming;
    MapperDataStatus mMapperDataStatus;
    AR::Common::FlatMap<int64_t, uint16_t> mFrameToKeyframe;
    VIOMappingTemporaries mVIOMappingTemporaries;
    AR::Common::Vector<int> mSliceKeyframeIds;
    AR::Common::UUIDGenerator mUUIDGenerator;
    AR::Math::Rectangle<float> mCameraBoundaries;
    bool mIsMappingStarted = false;
    uint32_t mLastLCRevision = 0;
    uint32_t mLargeMapFrameCounter = 0;
    // Guards mMapper for the callers outside the post-track path.
    mutable std::mutex mMapperRefMutex;
};

} // namespace VIO
