// The factories of the back-ends that the back-end factory chooses from. Those
// not yet part of this build are declared here with a stub factory
// (BackendStubs.cpp) that logs and gives null; each moves to its back-end's
// own header when the back-end joins the build.
#pragma once

#include "New6DOF/TrackerCore.h"
#include "NewRelocator/Benchmark/NewRelocatorMapTrackerCore.h"
#include "PointCloud/TrackerCore.h"
#include "TrackerInterface/HeadTrackerInterface.h"
#include "VIO/SensorFusionCore.h"

#include <memory>

namespace TrackerInterface {
// The Tracker 3.5 choice until that back-end is selectable: refused. The
// back-end class itself (VIO::Tracker3_5Core) lives in ARVIO.
std::unique_ptr<HeadTrackerInterface> refuseTracker3_5(const AR::Common::ConfigNode& config,
                                                       const VIO::CalibrationResult& calibration,
                                                       const CamIdView& camIds);
} // namespace TrackerInterface

