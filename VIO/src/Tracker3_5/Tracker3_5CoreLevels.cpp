// The pyramid level count the back-end uses per camera, for its mapper
// interface and the map files it loads.
#include "Tracker3_5/Tracker3_5Core.h"

#include <algorithm>

namespace VIO {

uint32_t Tracker3_5Core::numPyramidLevels() const {
    const int32_t levels = std::max({mParameters.Tracker.numTrackingLevels,
                                     mParameters.KeypointDetector.numDetectionLevels + 1, int32_t(1)});
    return uint32_t(levels);
}

} // namespace VIO
