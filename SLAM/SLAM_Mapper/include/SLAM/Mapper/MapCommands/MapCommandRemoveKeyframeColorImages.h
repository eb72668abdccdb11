// SLAM::Mapper::MapCommandRemoveKeyframeColorImages: releases the colour
// images of all keyframes but the most recently created one (the first in
// slot order on a tie), to save memory. Property 0.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/Types.h"

namespace SLAM {

class SourceMap;

namespace Mapper {

class MapCommandRemoveKeyframeColorImages : public MapCommand {
public:
    MapCommandRemoveKeyframeColorImages();
    ~MapCommandRemoveKeyframeColorImages() override;
    AR_TYPE_IDENTITY(MapCommandRemoveKeyframeColorImages, MapCommand);

    std::string describe() override;
    unsigned int getProperties() const override;
    // 1 when it ran; -1 when the map id is invalid or names no map.
    int execute(Mapper* mapper) override;

    // Sets mKeyframeToKeep (invalid for a map without keyframes).
    void findKeyframeColorImagesToKeep(SourceMap* map);

    KeyframeId mKeyframeToKeep;
};

} // namespace Mapper
} // namespace SLAM
