// One anchor as a back-end reports it to the map service.
#pragma once

#include "AR/Common/UUID.h"
#include "AR/Math/SE3.h"

#include <cstdint>

namespace VIO {

struct AnchorPoint {
    AR::Common::UUID id;
    uint32_t revision = 0;  // the map revision at which the pose last changed
    AR::Math::SE3<float> pose;
};

} // namespace VIO
