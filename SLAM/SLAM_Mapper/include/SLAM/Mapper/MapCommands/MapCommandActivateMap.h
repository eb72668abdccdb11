// SLAM::Mapper::MapCommandActivateMap: marks its map active, so that the
// mapper's synchronous tasks work on it. 1 when the map manager knew the map,
// -1 otherwise (the map manager logs the unknown id).
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

namespace SLAM {
namespace Mapper {

class MapCommandActivateMap : public MapCommand {
public:
    MapCommandActivateMap();
    ~MapCommandActivateMap() override;
    AR_TYPE_IDENTITY(MapCommandActivateMap, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    int execute(Mapper* mapper) override;
};

} // namespace Mapper
} // namespace SLAM
