#include "New6DOF/BackgroundBA.h"

#include "AR/Common/Logger.h"

#include <algorithm>

namespace New6DOF {

BackgroundBA::BackgroundBA(const New6DOFParams& p, const Map& m, ExportMap& e)
    : params(p), map(m), mapExport(e), optimizer(Optimizer::makeOptimizer(p, true)), statistics(p, "Mapper", "Mapper") {}

BackgroundBA::~BackgroundBA() { mapComp.reset(); }

bool BackgroundBA::setup(const MapComponentPtr& component) {
    AR_ASSERT(!mapComp);
    AR_ASSERT(component);
    if (!component)
        return false;
    if (component->numKeyframes() <=
        size_t(params.Map.minActiveWindowLength + params.SWOptimization.slidingWindowLength))
        return false;
    Timer timer(statistics.timingStats, "SetupMapOptimizer");
    mapComp = component;
    optimizer->setupConstraints(component, statistics);
    return true;
}

void BackgroundBA::runAsync() {
    Timer timer(statistics.timingStats, "RunMapOptimizer");
    optimizer->solve(statistics);
}

void BackgroundBA::finish() {
    if (mapComp && params.Logging.logMapBeforeAfter)
        mapExport.renderMap(mapComp, nullptr, "MapOptBefore");
    optimizer->writeBackOptimizedParameters();
    if (mapComp)
        mapExport.renderMap(mapComp, optimizer.get(), "MapOptAfter");
    // The frame's map labels are read here, on the tracking side: the mapper
    // thread must not read the tracker's map.
    statistics.endFrame(nullptr, map);
    mapComp.reset();
}

int BackgroundBA::estimateNumFrames() const {
    const int keyframes = mapComp ? int(mapComp->numKeyframes()) : 0;
    const int perFrame = params.BackgroundMapOptimizer.deterministicOptimizerKFPerFrame;
    // A count below 1 would divide by zero: every keyframe then takes its frame.
    return std::min(keyframes, params.BackgroundMapOptimizer.slidingWindowLength) / std::max(perFrame, 1);
}

} // namespace New6DOF
