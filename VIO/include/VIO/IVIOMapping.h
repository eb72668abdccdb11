// VIO::IVIOMapping: the boundary between the filter tracker and the SLAM
// mapper, with the two bulk payloads that cross it every frame: the per-camera
// feature records the tracker hands over (FeatureDataVIOtoSLAM) and the map
// slice with the anchors that come back (SLAMMapperData).
//
// Both payloads are large fixed-capacity records, allocated once through the
// interface, owned by the caller and refilled in place: the per-frame path
// never allocates. The slice and the anchors travel in two halves that the
// bridge and the tracker use in turn.
#pragma once

#include "Common/VIO/AnchorPoint.h"
#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/PointCloud.h"
#include "Common/VIO/VIOTypes.h"

#include "SLAM/KeyframeDistance.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/UUID.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <cstdint>
#include <limits>
#include <string>

namespace AR {
namespace Common {
class ConfigNode;
}
} // namespace AR

namespace VIO {

struct Results;

// The 2-D measurement of a feature record: the tracked location and the 2-D
// point of its 3-D-to-2-D correspondence.
struct VIOFeatureMeasurement {
    V2 location{-1.0f, -1.0f};
    V2 correspondence{-1.0f, -1.0f};
};

struct VIOInStateFeatureData {
    int32_t id = -1;  // also the unique id of the map point it stands for
    int32_t valid = 0;  // nonzero: a valid measurement in this frame
    int32_t numTrackedCams = 0;  // tracked in camera c when c < numTrackedCams
    int32_t numInViewNotTracked = 0;  // positive: in view of a camera that did not track it
    uint8_t notNewMapPoint = 0;  // bars the feature from becoming a new map point
    int32_t word0 = 0;
    int32_t word1 = 0;
    VIOFeatureMeasurement measurement;
    V3 position{0.0f, 0.0f, 0.0f};  // world frame
    float depth = std::numeric_limits<float>::infinity();
};

struct VIOOutStateFeatureData {
    int32_t id = -1;
    int32_t valid = 0;
    int32_t numTrackedCams = 0;
    int32_t numInViewNotTracked = 0;
    int32_t word0 = 0;
    int32_t word1 = 0;
    VIOFeatureMeasurement measurement;
    V3 position{0.0f, 0.0f, 0.0f};
    float depth = std::numeric_limits<float>::infinity();
    uint32_t slidingWindowCount = 0;
    uint8_t windowAgeFlag = 0;
    uint8_t updateCountFlag = 0;
    uint8_t rankedFlag = 0;
    uint8_t flag3 = 0;
    V3 gnPosition{0.0f, 0.0f, 0.0f};  // Gauss-Newton triangulation, when it has one
};

struct VIOSliceFeatureData {
    int32_t id = -1;
    int32_t word0 = 0;
    FrameId frameId;
    int32_t index = -1;
    int32_t words[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    float depth = std::numeric_limits<float>::infinity();
};

struct VIOTrackedFeatureData {
    int32_t id = -1;  // map-point unique id
    int32_t numTrackedCams = 0;  // at most 2
    VIOFeatureMeasurement measurement;
    V3 position{0.0f, 0.0f, 0.0f};
};

struct VIOFailedFeatureData {
    int32_t id = -1;
};

struct VIORelocatedFeatureData {
    int32_t id = -1;
    V3 position{0.0f, 0.0f, 0.0f};  // world frame, as the tracker sees it
};

// Tracker to mapper, one per camera.
struct FeatureDataVIOtoSLAM {
    static constexpr uint32_t MAX_IN_STATE = 20;
    static constexpr uint32_t MAX_OUT_STATE = 100;
    static constexpr uint32_t MAX_SLICE = 4000;
    static constexpr uint32_t MAX_TRACKED = 30;
    static constexpr uint32_t MAX_FAILED = 4000;
    static constexpr uint32_t MAX_RELOCATED = 4000;

    AR::Common::SmallVector<VIOInStateFeatureData, MAX_IN_STATE> inStateFeatures;
    AR::Common::SmallVector<VIOOutStateFeatureData, MAX_OUT_STATE> outStateFeatures;
    AR::Common::SmallVector<VIOSliceFeatureData, MAX_SLICE> sliceFeatures;
    AR::Common::SmallVector<VIOTrackedFeatureData, MAX_TRACKED> trackedFeatures;
    AR::Common::SmallVector<VIOFailedFeatureData, MAX_FAILED> failedFeatures;
    AR::Common::SmallVector<VIORelocatedFeatureData, MAX_RELOCATED> relocatedFeatures;
    // Divided by the tracked map points for a KPI average.
    int32_t total = 0;
};
using FeatureDataVIOtoSLAMVector = AR::Common::SmallVector<FeatureDataVIOtoSLAM, 2>;

// One map point of the slice near the current pose.
struct SLAMMapPointData {
    int32_t id = -1;  // map-point unique id
    int32_t slot = 0;
    PointWithCov measurement;
    V3 pos3D{0.0f, 0.0f, 0.0f};  // world frame
    V3 viewDirection{0.0f, 0.0f, 0.0f};  // from pos3D to the best keyframe's camera centre
    Observation observation;  // in the best keyframe, with its patches
    AR::Math::SE3<float> keyframePose;
    AR::Math::SE3<float> keyframePoseInverse;
    int32_t keyframeTimestampLow = -1;
    int32_t keyframeTimestampHigh = -1;
    int32_t keyframeCamIdx = -1;
    int32_t word0 = 0;
    int32_t numBundleAdjustedObservations = 0;  // read by the slice feature's init
};

// Mapper to tracker: the slice and the anchors, each in two halves.
struct SLAMMapperData {
    static constexpr uint32_t MAX_MAP_POINTS = 4000;
    static constexpr uint32_t HALF_MAP_POINTS = MAX_MAP_POINTS / 2;
    static constexpr uint32_t MAX_ANCHORS = 200;
    static constexpr uint32_t HALF_ANCHORS = MAX_ANCHORS / 2;

    int32_t mapPointsDataOffset = -1;  // -1 until the first slice, then 0 or 2000
    uint32_t mapPointsDataSize = 0;
    uint32_t reserved0[2] = {0, 0};
    int32_t anchorDataOffset = -1;  // -1 until the first delivery, then 0 or 100
    uint32_t anchorDataSize = 0;
    uint32_t reserved1[6] = {0, 0, 0, 0, 0, 0};
    AR::Common::SmallVector<SLAMMapPointData, MAX_MAP_POINTS> mapPointsData;
    AR::Common::SmallVector<AnchorPoint, MAX_ANCHORS> anchorData;
};

// One frame of a post-track call; the JSON log writes a line per record.
struct PostTrackFrameRecord {
    ARTimestamp timestamp = AR::Common::UNINIT_TIMESTAMP;
    int32_t word0 = 0;
    int32_t word1 = 0;
};
static_assert(sizeof(PostTrackFrameRecord) == 16, "a frame record is 16 bytes");

class IVIOMapping {
public:
    struct Attr_Init_In {
        // Taken from the tracker's parameters by the adapter; stored unchanged:
        // the pixel noise variance and the pyramid level count.
        float value0 = 0.0f;
        int32_t value1 = 0;
        const AR::Common::ConfigNode* configNode = nullptr;
    };

    // Every pointer is borrowed for the call.
    struct Attr_PostTrack_In {
        uint8_t flag0 = 0;  // not read by the bridge
        uint8_t addKeyframe = 0;
        float relativeDistance = 0.0f;  // copied into every keyframe request
        float relativeAngle = 0.0f;
        const Results* results = nullptr;
        FeatureDataVIOtoSLAMVector* featureData = nullptr;
        uint8_t invalidateIMUPreintegration = 0;
        const AR::Common::Vector<AR::Common::SensorMeasurement<float>>* mIMUMeasurements = nullptr;
        // One JSON log line per record; each starts with the frame's time stamp.
        const AR::Common::Vector<PostTrackFrameRecord>* frameRecords = nullptr;
        const ImgPyramids* cameraFrames = nullptr;
        uint32_t postTrackCount = 0;  // not read by the bridge
        const AR::CV::FullStereoCameraCalibration<float>* rigCalibration = nullptr;  // may be null
    };

    struct Attr_GetMapperCondition_In {
        AR::Math::SE3<float> pose;  // camera to world
        uint8_t shouldResetMap = 0;
    };

    struct Attr_GetMapperCondition_Out {
        uint8_t isMapperidle = 0;
        uint8_t isMappingStarted = 0;
        SLAM::KeyframeDistance keyframeDistance;
        uint8_t isSourceMapInitialized = 0;
        SLAMMapperData* mapperData = nullptr;  // the caller's, filled by the bridge
    };

    IVIOMapping() = default;
    IVIOMapping(const IVIOMapping&) = delete;
    IVIOMapping& operator=(const IVIOMapping&) = delete;
    virtual ~IVIOMapping() = default;

    // Built in place: offsets -1, sizes 0, measurements unset, poses identity.
    // Null when the allocation fails. The caller owns the result.
    virtual SLAMMapperData* allocMapperDataMemory();
    virtual void freeMapperDataMemory(SLAMMapperData* data);
    // Two cameras' storage, size 0; every inner element built empty.
    virtual FeatureDataVIOtoSLAMVector* allocFeatureDataMemory();
    virtual void freeFeatureDataMemory(FeatureDataVIOtoSLAMVector* data);

    virtual bool init(const Attr_Init_In& in, const AR::CV::FullStereoCameraCalibration<float>& calibration) = 0;
    virtual void postTrack(const Attr_PostTrack_In& in) = 0;
    virtual void getMapperCondition(const Attr_GetMapperCondition_In& in, Attr_GetMapperCondition_Out& out) = 0;
    // Map files go through the back-end's own map calls: these do nothing.
    virtual bool saveMap(const std::string& mapName, const std::string& path);
    virtual bool loadMap(const std::string& mapName, const std::string& path);
    virtual AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) = 0;
    virtual bool removeAnchor(const AR::Common::UUID& id) = 0;
    virtual bool updatePointCloud(PointCloud& cloud) = 0;
};

} // namespace VIO
