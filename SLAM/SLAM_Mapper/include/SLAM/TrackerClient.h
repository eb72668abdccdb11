// SLAM::TrackerClient: a tracker-side receiver of the camera frames the
// mapper passes on (Mapper::onCameraframe). The frame and tracking-state
// records belong to the tracker; the mapper only forwards them.
#pragma once

#include "SLAM/MapInfo.h"
#include "SLAM/Types.h"

#include <cstdint>

namespace SLAM {

struct InputFrame;
enum TRACKING_STATE : int32_t;

class TrackerClient {
public:
    virtual ~TrackerClient() = default;
    virtual void onCameraframe(const MapId& mapId, const InputFrame& frame, const Pose& pose,
                               TRACKING_STATE state) = 0;
};

} // namespace SLAM
