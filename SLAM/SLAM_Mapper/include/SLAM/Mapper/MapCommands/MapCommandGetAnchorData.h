// SLAM::Mapper::MapCommandGetAnchorData: appends a snapshot of every anchor of
// its map, in the map's order, to a list it shares with the caller. The
// caller reads the list once its subscriber heard the finish; sharing it
// keeps it alive for the command whatever the caller does meanwhile.
// 1 listed (also none); -1 map not found (logged).
#pragma once

#include "SLAM/AnchorPoint.h"
#include "SLAM/Mapper/MapCommands/MapCommand.h"

#include "AR/Common/Vector.h"

#include <memory>

namespace SLAM {
namespace Mapper {

class MapCommandGetAnchorData : public MapCommand {
public:
    using AnchorList = AR::Common::Vector<AnchorPoint>;
    using AnchorListPtr = std::shared_ptr<AnchorList>;

    MapCommandGetAnchorData();
    ~MapCommandGetAnchorData() override;
    AR_TYPE_IDENTITY(MapCommandGetAnchorData, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    // -1 (ERROR line) without a list.
    int execute(Mapper* mapper) override;

    AnchorListPtr mAnchors;
};

} // namespace Mapper
} // namespace SLAM
