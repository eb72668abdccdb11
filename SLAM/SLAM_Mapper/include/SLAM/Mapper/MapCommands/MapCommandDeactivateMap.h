// SLAM::Mapper::MapCommandDeactivateMap: marks its map inactive, so that the
// mapper's synchronous tasks leave it alone. 1 when the map manager knew the
// map, -1 otherwise (the map manager logs the unknown id).
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

namespace SLAM {
namespace Mapper {

class MapCommandDeactivateMap : public MapCommand {
public:
    MapCommandDeactivateMap();
    ~MapCommandDeactivateMap() override;
    AR_TYPE_IDENTITY(MapCommandDeactivateMap, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    int execute(Mapper* mapper) override;
};

} // namespace Mapper
} // namespace SLAM
