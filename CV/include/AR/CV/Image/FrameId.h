// AR::CV::FrameId: which image of which camera a picture is: the frame's time
// stamp and the camera's identifier. A plain value.
#pragma once

#include "AR/CV/Camera/CamImageId.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace AR {
namespace CV {

struct FrameId {
    int64_t timestamp = -1; // -1: no time stamp, as on a fresh image
    CamImageId camId;

    // "Time=12.345s Cam left " ("Time?" without a time stamp, " Cam ? "
    // without a camera name), for log lines.
    std::string to_string() const {
        std::string s;
        if (timestamp == -1) {
            s = "Time?";
        } else {
            char buf[48];
            std::snprintf(buf, sizeof(buf), "Time=%.3fs", double(timestamp) * 1e-9);
            s = buf;
        }
        if (!camId.isInit())
            return s + " Cam ? ";
        return s + " Cam " + std::string(camId.getName()) + " ";
    }
};

} // namespace CV
} // namespace AR
