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

namespace VIO {
class Tracker3_5Core {
public:
    static std::unique_ptr<TrackerInterface::HeadTrackerInterface>
    createMethod(const AR::Common::ConfigNode& config, const VIO::CalibrationResult& calibration,
                 const TrackerInterface::CamIdView& camIds);
};
} // namespace VIO

