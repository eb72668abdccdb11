// The factories of the back-ends that the back-end factory chooses from.
#pragma once

#include "New6DOF/TrackerCore.h"
#include "NewRelocator/Benchmark/NewRelocatorMapTrackerCore.h"
#include "PointCloud/TrackerCore.h"
#include "Tracker3_5/Tracker3_5Core.h"
#include "TrackerInterface/HeadTrackerInterface.h"
#include "VIO/SensorFusionCore.h"
