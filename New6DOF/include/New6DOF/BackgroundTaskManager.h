// New6DOF::BackgroundTaskManager: owns the four background tasks and the
// mapper thread. Once per frame the tracker asks it to start a task while the
// thread is idle (the loop-closure detector first, then the optional tasks in
// turn: bundle adjustment, patch normals, descriptors for loop closure, as
// switched on) and, later in the frame, to write back a task that finished.
// At most one task is in flight. Tracking side only.
#pragma once

#include "New6DOF/BackgroundBA.h"
#include "New6DOF/BackgroundDescriptorExtractor.h"
#include "New6DOF/LoopClosureDetector.h"
#include "New6DOF/MapperThread.h"
#include "New6DOF/PatchNormalEstimator.h"

#include "AR/Common/Vector.h"

#include <cstdint>
#include <memory>

namespace New6DOF {

class BackgroundTaskManager {
public:
    enum TaskKind : uint8_t { BUNDLE_ADJUSTMENT = 0, PATCH_NORMALS = 1, DESCRIPTORS = 2 };

    BackgroundTaskManager(const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                          const Cameras& calibration, Map& map, ExportMap& exportMap);
    // The mapper thread stops first (it may be running a task).
    ~BackgroundTaskManager();

    void tryStartTask();
    // True when no task is in flight after the call.
    bool tryFinishTask();
    // Nothing in flight as far as the last query knew.
    bool idle() const { return lastState == ConditionVble::NoWork; }

    BackgroundBA backgroundBA;
    PatchNormalEstimator patchNormalEstimator;
    BackgroundDescriptorExtractor descriptorExtractor;
    std::unique_ptr<LoopClosureDetector> loopClosureDetector;
    Map& map;
    AR::Common::Vector<uint8_t> taskOrder;
    uint32_t lastTaskIndex = 0;
    ConditionVble::WorkState lastState = ConditionVble::NoWork;
    std::unique_ptr<MapperThread> mapperThread;
};

} // namespace New6DOF
