// SLAM::Mapper::MapCommandAddKeyframeGroup: starts a new keyframe group in its
// map's keyframe set (the group counter moves on when the set holds a
// keyframe). 1 when the map was found, -1 otherwise; nothing is logged.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

namespace SLAM {
namespace Mapper {

class MapCommandAddKeyframeGroup : public MapCommand {
public:
    MapCommandAddKeyframeGroup();
    ~MapCommandAddKeyframeGroup() override;
    AR_TYPE_IDENTITY(MapCommandAddKeyframeGroup, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    int execute(Mapper* mapper) override;
};

} // namespace Mapper
} // namespace SLAM
