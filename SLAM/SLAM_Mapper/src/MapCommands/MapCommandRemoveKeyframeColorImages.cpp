/*
 * Strips the color image from every keyframe of a map except the one with the latest creation
 * time, in two passes: the first picks that keyframe into mKeyframeToKeep, the second clears the
 * others.
 */
#include "SLAM/Mapper/MapCommands/MapCommandRemoveKeyframeColorImages.h"

#include "MapCommandSupport.h"

#include "SLAM/SourceMap.h"

namespace SLAM {
namespace Mapper {

MapCommandRemoveKeyframeColorImages::MapCommandRemoveKeyframeColorImages() = default;

MapCommandRemoveKeyframeColorImages::~MapCommandRemoveKeyframeColorImages() = default;

std::string MapCommandRemoveKeyframeColorImages::describe() {
    return "Removing color images from all but the most recent keyframe";
}

unsigned int MapCommandRemoveKeyframeColorImages::getProperties() const {
    return 0;
}

void MapCommandRemoveKeyframeColorImages::findKeyframeColorImagesToKeep(SourceMap* map) {
    // Starts below zero so that a keyframe created at 0 ns still counts. The strict comparison
    // keeps the first of several equally new keyframes: times 5, 9, 9 select the second one. With
    // no keyframes, mKeyframeToKeep stays a default id.
    int64_t newest = -1;
    mKeyframeToKeep = KeyframeId();
    for (const SourceKeyframe::Ptr& keyframe : map->getKeyframeSet().getKeyframes()) {
        const int64_t created = int64_t(keyframe->creationTime.getAsNanoSeconds());
        if (created > newest) {
            newest = created;
            mKeyframeToKeep = keyframe->getId();
        }
    }
}

int MapCommandRemoveKeyframeColorImages::execute(Mapper* mapper) {
    SourceMap* map = mMapId.isValid() ? getSourceMap(detail::mapManagerOf(mapper), mMapId) : nullptr;
    if (!map)
        return -1;
    findKeyframeColorImagesToKeep(map);
    for (const SourceKeyframe::Ptr& keyframe : map->getKeyframeSet().getKeyframes())
        if (keyframe->getId() != mKeyframeToKeep && keyframe->getColorImage())
            keyframe->setColorImage(nullptr);
    AR_LOG_INFO("%s::execute(): Removed color images from all but latest keyframe", getTypeName());
    return 1;
}

} // namespace Mapper
} // namespace SLAM
