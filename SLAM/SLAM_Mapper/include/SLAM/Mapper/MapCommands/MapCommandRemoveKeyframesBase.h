// SLAM::Mapper::MapCommandRemoveKeyframesBase: removes the keyframe groups of
// the keyframes a subclass lists (findKeyframesToRemove) and empties the map
// when no keyframe is left. A keyframe already gone with an earlier group is
// refused by the map, which logs it; the command goes on. Property 2.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/Types.h"

namespace SLAM {

class SourceMap;

namespace Mapper {

class MapCommandRemoveKeyframesBase : public MapCommand {
public:
    MapCommandRemoveKeyframesBase();
    ~MapCommandRemoveKeyframesBase() override;
    AR_TYPE_IDENTITY(MapCommandRemoveKeyframesBase, MapCommand);

    unsigned int getProperties() const override;
    // 1 when it ran; -1 when the map id is invalid or names no map.
    int execute(Mapper* mapper) override;

    // Fills mKeyframesToRemove from the map.
    virtual void findKeyframesToRemove(SourceMap* map) = 0;

    KeyframeIdVector mKeyframesToRemove;
};

} // namespace Mapper
} // namespace SLAM
