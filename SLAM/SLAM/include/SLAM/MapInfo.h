// The identity and revisions of a map. The source map keeps one and raises its
// revisions; every map copy (and the keyframe overlap finder) carries a copy
// taken at its last fill, so holders can tell whether they are stale.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Time.h"

#include <cstdint>
#include <limits>
#include <type_traits>

namespace SLAM {

// The string names the map; instance is raised by every clear of the source
// map, so a cleared map keeps its name but is a new map.
struct MapId {
    AR::Common::RuntimeUniqueStringId id;
    uint16_t instance = 0;

    bool isValid() const { return id.isValid() && instance != 0; }
};

// The record a task keeps for a map under its name (any map-like container of
// records with a `mapNumber`); a new generation of the name, whose ids start
// again, starts the record afresh.
template <class Records>
auto& recordOfGeneration(Records& records, const MapId& mapId) {
    auto& data = records[mapId.id];
    if (data.mapNumber != mapId.instance) {
        data = std::decay_t<decltype(data)>();
        data.mapNumber = mapId.instance;
    }
    return data;
}

struct MapInfo {
    MapId id;
    uint32_t rev = 0;    // raised by every announced change
    uint32_t gbaRev = 0; // global bundle adjustments
    uint32_t lcRev = 0;  // loop closures
    Pose lcTransform;    // applied by the latest loop closure
    AR::Common::TimeStamp revTime = invalidTime(); // of the latest rev
    float mapScaleFactor = 1.f;
    float meanReprojectionError = 0.f; // pixels

    // Back to a map that has seen no change: revisions 0, no revision time,
    // scale 1, no reprojection error (identity and loop transform stay).
    void clearRevisions() {
        rev = 0;
        gbaRev = 0;
        lcRev = 0;
        revTime = invalidTime();
        mapScaleFactor = 1.f;
        meanReprojectionError = 0.f;
    }

    static AR::Common::TimeStamp invalidTime() {
        return AR::Common::TimeStamp::fromNanoSeconds(std::numeric_limits<uint64_t>::max());
    }
};

} // namespace SLAM
