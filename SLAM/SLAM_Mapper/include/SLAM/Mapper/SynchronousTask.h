// SLAM::Mapper::SynchronousTask: the base of the tasks that the mapper's
// command thread ("Mapper_SyncTasks") runs on a source map after it has
// applied a batch of map commands (local bundle adjustment, ICP bundle
// adjustment, keyframe remover, DWO, relocaliser feed). The mapper asks
// isEnabled, resets syncEvent's counters, calls execute with the map and
// copies syncEvent into its KPI record.
//
// Threads: execute runs on the mapper's command thread only, with the source
// map to itself; a task takes no lock of its own for the map.
#pragma once

#include "SLAM/KPI.h"
#include "SLAM/Logger.h"
#include "SLAM/Mapper/MapperThreadObject.h"
#include "SLAM/SourceMapSliceListener.h"

namespace SLAM {

class SourceMap;

namespace Mapper {

class SynchronousTask : MapperThreadObject {
public:
    SynchronousTask();
    virtual ~SynchronousTask();
    SynchronousTask(const SynchronousTask&) = delete;
    SynchronousTask& operator=(const SynchronousTask&) = delete;

    virtual void execute(SourceMap* map) = 0;
    virtual const char* getName() const = 0;
    virtual bool isEnabled() const = 0;

    // Set by the mapper for the tasks that log through it (the keyframe remover).
    Logger::Ptr logger;
    // The record of the latest run; its counters are -1 until a run sets them.
    SyncEvent syncEvent;
    // Told what a run changed, when set (not owned).
    SourceMapSliceListener* sliceListener = nullptr;
};

} // namespace Mapper
} // namespace SLAM
