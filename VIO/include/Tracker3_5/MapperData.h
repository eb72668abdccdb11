// VIO::MapperData: what the mapper side hands the Tracker 3.5 back-end: a
// slice of map points, the anchors, the map's keyframes and, after online
// calibration, new camera calibrations.
//
// The back-end owns one instance (it is large: allocate it on the heap) and
// the mapper interface fills it in place. Map points and anchors are double
// buffered: the producer writes the half the tracker is not reading, then
// publishes it by offset and size. -1 as an offset means nothing published.
// Not copyable as a whole.
#pragma once

#include "Common/VIO/AnchorPoint.h"
#include "Tracker3_5/MapPointData.h"

#include "SLAM/Keyframe.h"

#include "AR/CV/Camera/CameraCalibrationWQT.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <cstdint>

namespace VIO {

struct MapperData {
    static constexpr uint32_t MAX_MAP_POINTS = 4000;
    static constexpr uint32_t HALF_MAP_POINTS = MAX_MAP_POINTS / 2;
    static constexpr uint32_t MAX_ANCHORS = 200;
    static constexpr uint32_t HALF_ANCHORS = MAX_ANCHORS / 2;
    static constexpr uint32_t MAX_CAMERAS = 6;

    uint32_t header = 1;
    int32_t mapPointsDataOffset = -1;  // 0 or 2000 once published
    uint32_t mapPointsDataSize = 0;
    uint32_t lcRevision = 0;  // loop-closure revision of the map the slice was cut from
    uint32_t maxEvenId = 0;   // largest even map-point id of the slice
    int32_t anchorDataOffset = -1;  // 0 or 100 once published
    uint32_t anchorDataSize = 0;
    SE3Pose slicePose;       // corrected pose delivered with a loop-closure change
    uint32_t mapComponentId = 0;
    uint32_t updateCount = 0;  // retrievals that delivered map points
    SE3Pose alignmentPose;   // inverse of the map's loop-closure transform
    AR::Common::SmallVector<MapPointData, MAX_MAP_POINTS> mapPointsData;
    AR::Common::SmallVector<AnchorPoint, MAX_ANCHORS> anchorData;
    AR::Common::FlatSet<int32_t> idSet;  // ids of the map points of the current slice
    uint32_t originCode = AR::CV::CalibrationInfo::UNKNOWN;
    AR::Common::Vector<SLAM::Keyframe> keyframes;  // in the map's order
    // Non-empty: the tracker replaces its cameras; the origin is then online calibration.
    AR::Common::SmallVector<CameraCalibrationWQT, MAX_CAMERAS> cameraCalibrations;
    AR::CV::CalibrationInfo calibrationOrigin;

    MapperData() = default;
    MapperData(const MapperData&) = delete;
    MapperData& operator=(const MapperData&) = delete;
    ~MapperData() = default;
};

} // namespace VIO
