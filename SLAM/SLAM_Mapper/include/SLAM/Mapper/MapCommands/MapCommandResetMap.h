// SLAM::Mapper::MapCommandResetMap: empties an initialised map, which gives
// it the next generation of its id; the command follows it there (property
// 4, so the queue reports the new id as declared).
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

namespace SLAM {
namespace Mapper {

class MapCommandResetMap : public MapCommand {
public:
    MapCommandResetMap();
    ~MapCommandResetMap() override;
    AR_TYPE_IDENTITY(MapCommandResetMap, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    unsigned int getProperties() const override;
    // 1 reset; -1 the map is not initialised (nothing changes); -2 the map
    // was not found (logged) or could not be cleared.
    int execute(Mapper* mapper) override;
};

} // namespace Mapper
} // namespace SLAM
