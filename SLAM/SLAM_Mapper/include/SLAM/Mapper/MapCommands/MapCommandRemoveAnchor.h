// SLAM::Mapper::MapCommandRemoveAnchor: removes the anchor of mAnchorId from
// its map. 1 removed; -1 map not found (logged) or no such anchor.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"

#include "AR/Common/UUID.h"

namespace SLAM {
namespace Mapper {

class MapCommandRemoveAnchor : public MapCommand {
public:
    MapCommandRemoveAnchor();
    ~MapCommandRemoveAnchor() override;
    AR_TYPE_IDENTITY(MapCommandRemoveAnchor, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    int execute(Mapper* mapper) override;

    AR::Common::UUID mAnchorId;
};

} // namespace Mapper
} // namespace SLAM
