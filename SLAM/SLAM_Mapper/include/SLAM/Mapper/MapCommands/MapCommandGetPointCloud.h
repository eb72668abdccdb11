// SLAM::Mapper::MapCommandGetPointCloud: fills the caller's point-cloud record
// with every inlier map point observed by a keyframe of the map's newest
// component, each once, in the order of first observation (keyframes in set
// order, observations in keyframe order). A record already at the map's
// revision is left as it is. Property 16: reading raises no revision.
// 1 filled or current; -1 map not found (logged).
//
// The record belongs to the caller, who must keep it alive and untouched
// until its subscriber heard the finish.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/PointCloudData.h"

namespace SLAM {
namespace Mapper {

class MapCommandGetPointCloud : public MapCommand {
public:
    MapCommandGetPointCloud();
    ~MapCommandGetPointCloud() override;
    AR_TYPE_IDENTITY(MapCommandGetPointCloud, MapCommand);

    std::string describe() override;
    unsigned int getProperties() const override;
    // -1 (ERROR line) without a record.
    int execute(Mapper* mapper) override;

    PointCloudData* mPointCloud = nullptr; // the caller's, not owned
};

} // namespace Mapper
} // namespace SLAM
