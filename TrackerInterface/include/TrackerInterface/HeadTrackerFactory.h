// Chooses and creates the tracking back-end from the configuration's switches,
// records its name as the library's runtime version, and wraps it in the
// point-cloud tracker when "PointCloud.enabled" asks for it. Called once, by
// the head-tracker front's initialisation; null when no back-end could be made.
#pragma once

#include "TrackerInterface/HeadTrackerInterface.h"

#include <memory>

namespace TrackerInterface {

class HeadTrackerFactory {
public:
    using Ptr = std::unique_ptr<HeadTrackerInterface>;

    static Ptr create(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                      const CamIdView& camIds, SharedMemBlocks* sharedMem);
    // The chosen back-end, wrapped when asked.
    static Ptr createTracker(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                             const CamIdView& camIds, SharedMemBlocks* sharedMem);
    // The chosen back-end alone: the first switch that is true wins; a switch
    // that does not parse gives null.
    static Ptr createTrackerInternal(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                                     const CamIdView& camIds, SharedMemBlocks* sharedMem);
};

} // namespace TrackerInterface
