/*
 * Shares one worker thread among bundle adjustment, patch normals, descriptor extraction and loop
 * closure. tryStartTask records the worker's state in lastState and, if the worker is idle, hands
 * it the first task whose setup reports work. tryFinishTask acts on that recorded state and does
 * not query the worker, so it relies on a preceding tryStartTask. If the thread cannot be started,
 * mapperThread stays null and tryStartTask does nothing.
 */
#include "New6DOF/BackgroundTaskManager.h"

#include "AR/Common/Logger.h"

#include <system_error>

namespace New6DOF {

BackgroundTaskManager::BackgroundTaskManager(const New6DOFParams& params,
                                             const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                                             const Cameras& calibration, Map& m, ExportMap& exportMap)
    : backgroundBA(params, m, exportMap), patchNormalEstimator(params, calibration),
      descriptorExtractor(params, nrParams, calibration),
      loopClosureDetector(std::make_unique<LoopClosureDetector>(params, calibration, exportMap)), map(m) {
    if (params.BackgroundMapOptimizer.enabled)
        taskOrder.push_back(BUNDLE_ADJUSTMENT);
    if (params.NormalEstimation.enabled)
        taskOrder.push_back(PATCH_NORMALS);
    if (params.LoopCloser.enabled)
        taskOrder.push_back(DESCRIPTORS);
    try {
        mapperThread = std::make_unique<MapperThread>(params);
    } catch (const std::system_error& e) {
        // No thread, no back-end: the owner refuses to start.
        AR_LOG_ERROR("Mapper thread not started: %s", e.what());
        mapperThread.reset();
    }
}

// The worker is given raw pointers to tasks owned by this object, so it has to go first. The
// explicit reset ensures that whatever the order in which the members are declared.
BackgroundTaskManager::~BackgroundTaskManager() { mapperThread.reset(); }

void BackgroundTaskManager::tryStartTask() {
    if (!mapperThread)
        return;
    lastState = mapperThread->getMapperState();
    if (lastState != ConditionVble::NoWork)
        return;
    if (taskOrder.empty())
        return;
    // Loop closure is not part of taskOrder and is asked first, so starting it does not use up a
    // turn of the rotation.
    if (loopClosureDetector->setup(map)) {
        lastState = mapperThread->runMapper(loopClosureDetector.get());
        return;
    }
    const uint32_t n = uint32_t(taskOrder.size());
    for (uint32_t attempt = 0; attempt < n; ++attempt) {
        // The rotation resumes after the task tried last, so a task that constantly has work
        // cannot starve the others in the list. With three tasks and lastTaskIndex at 0, the order
        // is 1, 2, 0.
        lastTaskIndex = (lastTaskIndex + 1) % n;
        const MapComponentPtr& current = map.getActiveMapComp();
        if (!current)
            break;
        BackgroundMapperTask* task = nullptr;
        switch (taskOrder[lastTaskIndex]) {
        case BUNDLE_ADJUSTMENT: {
            MapComponentPtr component = current;
            if (backgroundBA.setup(component))
                task = &backgroundBA;
            break;
        }
        case PATCH_NORMALS:
            if (patchNormalEstimator.setup(*current))
                task = &patchNormalEstimator;
            break;
        case DESCRIPTORS:
            if (descriptorExtractor.setup(*current))
                task = &descriptorExtractor;
            break;
        default:
            AR_ASSERT(0);
            break;
        }
        if (task) {
            lastState = mapperThread->runMapper(task);
            return;
        }
    }
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG)
        AR_LOG_DEBUG("Nothing to do");
}

bool BackgroundTaskManager::tryFinishTask() {
    if (lastState == ConditionVble::FinishedWork) {
        mapperThread->finishTask();
        return true;
    }
    // True also when there was nothing to finish; false means the worker was still busy when its
    // state was recorded.
    return lastState == ConditionVble::NoWork || lastState == ConditionVble::Exiting;
}

} // namespace New6DOF
