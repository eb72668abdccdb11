// AR::CV::FrameId: which image of which camera a picture is: the frame's time
// stamp and the camera's identifier. A plain value.
#pragma once

#include "AR/CV/Camera/CamImageId.h"

#include <cstdint>

namespace AR {
namespace CV {

struct FrameId {
    int64_t timestamp = -1; // -1: no time stamp, as on a fresh image
    CamImageId camId;
};

} // namespace CV
} // namespace AR
