// A request for the map points and its answer. The points belong to the
// caller; a back-end writes at most maxPoints of them.
#pragma once

#include <cstdint>

struct tracker_6dof_mappoint;  // the remote point record: x, y, z floats, then a 32-bit word

namespace VIO {

struct PointCloud {
    int32_t revision = 0;    // in: what the caller has; out: what the mapping bridge reports
    uint32_t numPoints = 0;  // out
    tracker_6dof_mappoint* points = nullptr;
    uint32_t maxPoints = 0;
};

} // namespace VIO
