// SLAM::AnchorPoint: a snapshot of one anchor of the source map, as map copies
// and anchor listings hand it on. It holds no reference to the source anchor.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/UUID.h"

#include <cstdint>

namespace SLAM {

class SourceAnchor;

struct AnchorPoint {
    AnchorPoint() = default;
    explicit AnchorPoint(const SourceAnchor& anchor);

    AR::Common::UUID uuid;
    uint32_t revision = 0; // the map revision of the anchor's last update
    Pose pose;             // anchor to world
    uint32_t component = 0;
    bool hasReferenceKeyframe = false;
};

} // namespace SLAM
