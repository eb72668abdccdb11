// SLAM::Mapper::IMapObserver: told by the map manager's change check, on the
// mapper's command thread, which source maps, keyframes and map points
// appeared, changed or went since the check before. The callbacks run while
// the map manager's map list and the mapper's source-map lock are held: they
// must not call back into the map manager.
#pragma once

#include "SLAM/MapInfo.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMapPoint.h"

#include "AR/Common/Vector.h"

#include <cstdint>
#include <functional>

namespace SLAM {

class SourceMap;

namespace Mapper {

class IMapObserver {
public:
    using KeyframeList = AR::Common::Vector<SourceKeyframe*>;
    using MapPointList = AR::Common::Vector<SourceMapPoint*>;
    using MapPointIdList = AR::Common::Vector<uint32_t>;

    virtual ~IMapObserver() = default;
    virtual void onMapAdded(SourceMap* map) = 0;
    virtual void onMapChanged(SourceMap* map) = 0;
    virtual void onMapRemoved(const MapId& mapId) = 0;
    virtual void onKeyframeAdded(SourceMap* map, SourceKeyframe* keyframe) = 0;
    virtual void onKeyframeRemoved(SourceMap* map, uint16_t keyframeUniqueId) = 0;
    virtual void onKeyframesChanged(SourceMap* map, const KeyframeList& keyframes) = 0;
    virtual void onMapPointsAdded(SourceMap* map, const MapPointList& mapPoints) = 0;
    virtual void onMapPointsRemoved(SourceMap* map, const MapPointIdList& mapPointUniqueIds) = 0;
    virtual void onMapPointsChanged(SourceMap* map, const MapPointList& mapPoints) = 0;
};

// The mapper's observers, in the order they are told.
using MapObserverList = AR::Common::Vector<std::reference_wrapper<IMapObserver>>;

} // namespace Mapper
} // namespace SLAM
