// SLAM::Mapper::MapCommandAddAnchor: adds an anchor with an id drawn by its
// creator at a world pose, unless the map holds mMaxNumAnchors already. The
// map binds the new anchor to a keyframe of its newest component, or refuses
// it. 1 added; -1 map not found (logged), maximum reached (WARNING) or refused.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/Types.h"

#include "AR/Common/UUID.h"

namespace SLAM {
namespace Mapper {

class MapCommandAddAnchor : public MapCommand {
public:
    MapCommandAddAnchor();
    ~MapCommandAddAnchor() override;
    AR_TYPE_IDENTITY(MapCommandAddAnchor, MapCommand);

    std::string describe() override;
    int execute(Mapper* mapper) override;

    AR::Common::UUID mAnchorId;
    Pose mPose; // anchor to world
    int mMaxNumAnchors = 0;
};

} // namespace Mapper
} // namespace SLAM
