// SLAM::Mapper::MapCommandDestroyMap: removes its map from the map manager.
// Property 8: the queue raises no revision of the map that is gone.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

namespace SLAM {
namespace Mapper {

class MapCommandDestroyMap : public MapCommand {
public:
    MapCommandDestroyMap();
    ~MapCommandDestroyMap() override;
    AR_TYPE_IDENTITY(MapCommandDestroyMap, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    unsigned int getProperties() const override;
    // 1 destroyed; -1 the map was not found (logged) or not destroyed.
    int execute(Mapper* mapper) override;
};

} // namespace Mapper
} // namespace SLAM
