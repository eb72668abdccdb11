// VIO::MapPointData: a map point as the Tracker 3.5 back-end receives it from
// the mapper side: position, patch normal, the observation chosen for
// tracking, the revision counters that tell a changed point, and every
// observation of the point. A value: copies share the chosen observation's
// image stack and copy the observation list.
#pragma once

#include "Tracker3_5/MapObservation.h"

#include "SLAM/MapPoint.h"

#include "AR/Common/Vector.h"

#include <cstdint>

namespace VIO {

struct MapPointData {
    static constexpr uint32_t INVALID_ID = 0xFFFFFFFFu;

    uint32_t id = INVALID_ID;
    V3 pos3D{0.0f, 0.0f, 0.0f};  // world frame
    V3 normal{0.0f, 0.0f, 0.0f}; // patch normal
    bool hasNormal = false;
    MapObservation bestObservation;
    uint32_t numBundleAdjustedObservations = 0;  // at most 255 in the mapper
    uint32_t observationRevision = 0;  // changes when an observation is added or removed
    uint32_t positionRevision = 0;     // changes when the position changes or the point becomes an outlier
    AR::Common::Vector<SLAM::MapPoint::Observation> observations;

    MapPointData() = default;
    MapPointData(const MapPointData& other) = default;
    // Copies: the records a point is moved out of (slice buffers, update
    // packages) keep being read, so the source keeps its list and its image.
    MapPointData(MapPointData&& other) : MapPointData(static_cast<const MapPointData&>(other)) {}
    MapPointData& operator=(const MapPointData& other) = default;
    ~MapPointData() = default;
};

} // namespace VIO
