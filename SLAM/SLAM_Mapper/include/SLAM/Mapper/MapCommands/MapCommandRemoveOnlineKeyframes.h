// SLAM::Mapper::MapCommandRemoveOnlineKeyframes: removes every keyframe made
// while the system ran (not loaded from a map file), primary and secondary
// alike, with their groups.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommandRemoveKeyframesBase.h"

namespace SLAM {
namespace Mapper {

class MapCommandRemoveOnlineKeyframes : public MapCommandRemoveKeyframesBase {
public:
    MapCommandRemoveOnlineKeyframes();
    ~MapCommandRemoveOnlineKeyframes() override;
    AR_TYPE_IDENTITY(MapCommandRemoveOnlineKeyframes, MapCommandRemoveKeyframesBase);

    std::string describe() override;
    void findKeyframesToRemove(SourceMap* map) override;
};

} // namespace Mapper
} // namespace SLAM
