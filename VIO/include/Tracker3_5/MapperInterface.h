// VIO::MapperInterface: the Tracker 3.5 back-end's only door to whatever keeps
// the map it tracks against (the map cache or the mapper bridge). Everything
// the back-end learns of the map comes back through it; everything it gives
// the mapper goes out through it. The records that cross it are here too.
//
// Threads: retrieveMapperData runs on the frame thread and postTrack on the
// post-track thread, overlapping; the anchor, map-file and point-cloud calls
// come from the remote callers' threads. Each implementation guards its own
// state. No operation throws.
#pragma once

#include "Common/VIO/AnchorPoint.h"
#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/PointCloud.h"
#include "Common/VIO/Results.h"
#include "Common/VIO/VIOTypes.h"
#include "Tracker3_5/MapperData.h"

#include "SLAM/KeyframeDistance.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/UUID.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace FileMap {
class FMapData;
}

namespace VIO {

// One tracked feature of one camera, as the back-end hands it to the mapper.
struct MapPointFeatureData {
    static constexpr uint32_t NO_MAP_POINT = 0xFFFFFFFFu;

    // The SLAM map point tracked; for a candidate, the id the mapper will know it by.
    uint32_t mapPointId = 0;
    // NO_MAP_POINT for a new-point candidate, any other value for an existing point.
    uint32_t mapPointLink = NO_MAP_POINT;
    int64_t firstTimestamp = -1;  // ns, frame of the first observation
    int32_t firstCameraIndex = -1;  // -1: no first observation
    // Pixel x, y, then two values the mapper side passes on unchanged.
    AR::Math::Vector<float, 4> observation{0.0f, 0.0f, 0.0f, 0.0f};
    AR::Math::Vector<float, 4> firstObservation{0.0f, 0.0f, 0.0f, 0.0f};
    V3 position{0.0f, 0.0f, 0.0f};  // world frame
};

constexpr uint32_t MAX_FEATURES_PER_CAMERA = 4000;
// One camera's features of one frame, in the back-end's order.
using FeaturesDataVIOtoSLAM = AR::Common::SmallVector<MapPointFeatureData, MAX_FEATURES_PER_CAMERA>;
// Index = camera index.
using FeaturesDataVIOtoSLAMVector = AR::Common::SmallVector<FeaturesDataVIOtoSLAM, 2>;
// The frame ids of the frame's camera images.
using FrameIdSmallVector = AR::Common::SmallVector<FrameId, 2>;

struct MapperCondition {
    bool isMapperIdle = false;
    bool secondFlag = false;  // both implementations report false
    SLAM::KeyframeDistance keyframeDistance;  // {0, 0}: no map to measure against
};

class MapperInterface {
public:
    virtual ~MapperInterface() = default;

    // Once, right after creation: the pyramid level count, the minimum number
    // of new map points for a first keyframe and the whole configuration tree.
    // False makes the back-end's init fail.
    virtual bool init(uint32_t numLevels, size_t minNewMapPoints, const AR::Common::ConfigNode& config) = 0;
    // Whether the mapper is idle and how far the pose (camera to world) is from
    // the nearest keyframe; timestamp in ns.
    virtual MapperCondition getMapperCondition(const AR::Math::SE3<float>& pose, long long timestamp) = 0;
    // Publishes the map changes prepared since the last call; with nothing new
    // the record keeps what it last held.
    virtual void retrieveMapperData(MapperData* mapperData) = 0;
    // The frame just tracked; flag and number go unchanged into each camera's
    // tracking-results record.
    virtual void postTrack(bool flag, const ImgPyramids& pyramids, const Results& results,
                           const FeaturesDataVIOtoSLAMVector& features, const FrameIdSmallVector& frameIds,
                           unsigned int number, const AR::CV::FullStereoCameraCalibration<float>& rig) = 0;
    // True when the mapper works on all cameras of the rig.
    virtual bool isMapperStereo() const = 0;
    virtual bool saveMap(FileMap::FMapData& mapData) = 0;
    // mode goes to the mapper unchanged.
    virtual bool loadMap(const FileMap::FMapData& mapData, int mode) = 0;
    virtual bool saveAnchor(const AR::Common::UUID& anchorId, FileMap::FMapData& mapData) = 0;
    // The new anchor's id, or the all-zero UUID when none was made.
    virtual AR::Common::UUID addAnchor(const AR::Math::SE3<float>& pose) const = 0;
    virtual bool removeAnchor(const AR::Common::UUID& anchorId) const = 0;
    virtual std::vector<AnchorPoint> getAnchorData() const = 0;
    // Never writes more points than the cloud's capacity.
    virtual bool updatePointCloud(PointCloud& cloud) const = 0;
};

} // namespace VIO
