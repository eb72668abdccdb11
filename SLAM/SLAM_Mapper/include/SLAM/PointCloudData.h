// SLAM::PointCloudData: the map points a caller reads out of a source map
// with the point-cloud command, and the map revision they reflect. The caller
// owns it and may keep it between requests: a request at the same revision
// leaves it as it is.
#pragma once

#include <cstdint>
#include <vector>

namespace SLAM {

struct PointCloudData {
    struct Point {
        float x = 0.f, y = 0.f, z = 0.f; // map coordinates
        uint32_t uniqueId = 0;           // the map point's unique id
    };
    std::vector<Point> points; // in the order they were found
    uint32_t mapRevision = 0;
};

} // namespace SLAM
