// A feature's summary for the debug lines: identifier, 3-D position, per
// camera its pixel, depth and depth deviation, its robust weight and how often
// it was measured.
#pragma once

#include "Common/VIO/VIOTypes.h"
#include "VIO/State.h"

#include "AR/Common/SmallVector.h"

#include <cstdint>
#include <limits>

namespace VIO {

struct FeatureInfo {
    static constexpr uint32_t MAX_CAMERAS = 2;

    struct FeaturePosOneCamera {
        V2 pixel{-1.0f, -1.0f};
        bool valid = false;
    };

    int32_t id = -1;
    V3 Tsf3D;
    AR::Common::SmallVector<FeaturePosOneCamera, MAX_CAMERAS> featPos;
    AR::Common::SmallVector<float, MAX_CAMERAS> depth;                   // -1 when unset
    AR::Common::SmallVector<float, MAX_CAMERAS> DepthUncertaintyStdDev;  // -1 when unset
    float robustWeight = std::numeric_limits<float>::infinity();         // 1 for out-of-state features
    uint32_t numMeasurements = 0;                                        // counting from 1
};

} // namespace VIO
