// New6DOF::BackgroundBA: the background task that bundle-adjusts the older
// part of a map component with the optimiser in mapper mode: setup hands the
// component to the optimiser (which takes working copies of what it
// optimises), runAsync solves on the mapper thread, finish writes the
// optimised values back and closes the task's statistics frame.
#pragma once

#include "New6DOF/BackgroundMapperTask.h"
#include "New6DOF/ExportMap.h"
#include "New6DOF/Map.h"
#include "New6DOF/SWBAOptimizer.h"
#include "New6DOF/TrackerCoreStatistics.h"

#include <memory>

namespace New6DOF {

class BackgroundBA : public BackgroundMapperTask {
public:
    BackgroundBA(const New6DOFParams& params, const Map& map, ExportMap& mapExport);
    ~BackgroundBA() override;

    // False when the component is no larger than the tracker's own window.
    bool setup(const MapComponentPtr& component);
    void runAsync() override;
    void finish() override;
    // min(keyframes, "BackgroundMapOptimizer.slidingWindowLength") /
    // "BackgroundMapOptimizer.deterministicOptimizerKFPerFrame", in integers.
    int estimateNumFrames() const override;

    const New6DOFParams& params;
    const Map& map;
    ExportMap& mapExport;
    std::unique_ptr<Optimizer> optimizer;
    MapComponentPtr mapComp;
    TrackerCoreStatistics statistics;
};

} // namespace New6DOF
