// VIO::MapCacheUpdatePackage: one differential update of the map cache, built
// by the cache manager from the mapper's data and applied by the map cache to
// its VIO::Map (handed over as std::optional: empty means nothing new). Lists
// are copied deeply; images and the keyframes' other counted members are
// shared.
#pragma once

#include "Tracker3_5/MapPointData.h"

#include "SLAM/Keyframe.h"
#include "SLAM/Types.h"

#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <cstdint>

namespace VIO {

struct MapCacheUpdatePackage {
    // A changed keyframe: a whole copy of it.
    struct KeyframeUpdate : SLAM::Keyframe {
        KeyframeUpdate() = default;
        explicit KeyframeUpdate(const SLAM::Keyframe& keyframe) : SLAM::Keyframe(keyframe) {}
    };

    AR::Common::Vector<uint32_t> removedMapPointIds;
    // In the previous mapper data's slice id set and not in the current one.
    AR::Common::Vector<int32_t> leftSliceIds;
    AR::Common::Vector<MapPointData> newMapPoints;
    AR::Common::Vector<MapPointData> updatedMapPoints;
    AR::Common::Vector<SLAM::Keyframe> newKeyframes;
    // Changed keyframes, and keyframes the receiver knows from the tracker's images.
    AR::Common::Vector<KeyframeUpdate> keyframeUpdates;
    AR::Common::Vector<SLAM::KeyframeId::UniqueId> removedKeyframeIds;
    uint32_t updateId = 0;  // of the mapper data the package was made from; never 0 when sent
    SE3Pose mapTransform;
    uint32_t mapVersion = 0;  // the map's loop-closure revision

    MapCacheUpdatePackage() = default;
    MapCacheUpdatePackage(const MapCacheUpdatePackage&) = default;
    // Hands the lists over (the source is left with empty lists); the
    // library's Vector would copy on a member-wise move.
    MapCacheUpdatePackage(MapCacheUpdatePackage&& other) noexcept;
    MapCacheUpdatePackage& operator=(const MapCacheUpdatePackage&) = default;
    MapCacheUpdatePackage& operator=(MapCacheUpdatePackage&& other) noexcept;
    ~MapCacheUpdatePackage() = default;
};

} // namespace VIO
