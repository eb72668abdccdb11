// The map graph's life with its source map: built, emptied and destroyed with it.
#include "SLAM/MapGraph.h"

#include "SLAM/Config.h"

namespace SLAM {

MapGraph::MapGraph(SourceMap& sourceMap, Config_Vesk& config)
    : mSourceMap(sourceMap), mTrackerConfig(config.SLAM.Tracker), mLastMapRevision(0) {}

MapGraph::~MapGraph() = default;

void MapGraph::clear() {
    mEdges.clear();
    mEdgeLists.clear();
    mOverlapFinder.clear();
    mLastMapRevision = 0;
}

} // namespace SLAM
