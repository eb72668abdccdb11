// SLAM::Mapper::OutlierDetector: the background task that walks the map
// points of the source map, a budget per run (200 points examined, or 5 ms
// by default), and reprojects each point not tested for mapPointSkipKeyframes
// added keyframes into every keyframe that observes it: an observation
// further than observationInlierRadius pixels from its projection becomes an
// outlier, an outlier observation within it an inlier again; a point that
// cannot be projected, or is left with fewer good observations than
// 1 + n / 2 (n > 3; else 2), becomes an outlier itself unless it came from a
// 3D-to-2D correspondence. All of a run happens inside one exclusive access.
//
// Threads: the task manager's thread, with the map lent exclusively.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <map>

namespace SLAM {

class SourceMapPoint;

namespace Mapper {

class OutlierDetector : public AsynchronousMapperTask {
public:
    using Params = Config_Mapper::Config_AsynchronousMapperTaskManager::Config_OutlierDetector;
    using LastTested = AR::Common::FlatMap<uint32_t, int32_t>;
    static constexpr uint32_t INVALID_CURSOR = 0xFFFFFFFFu;

    // Per source map: where the walk stands and when each point was tested.
    struct MapData {
        MapData();
        // The generation the entry belongs to: a cleared map restarts its
        // point ids and keyframe counter, so its walk starts again.
        uint16_t mapNumber = 0;
        uint32_t cursor = INVALID_CURSOR; // the slot examined last
        uint32_t numMapPoints = 0;
        // The last run tested nothing, and nothing was tested for a whole lap
        // of the slots (over as many runs as that took).
        bool nothingTested = false;
        uint32_t skippedInARow = 0; // slots examined since the last test
        // Map-point unique id to the keyframe-added counter at its last test;
        // the entries of points that left the map go at the next run.
        LastTested lastTested;
        uint32_t removalsSeen = 0; // the map-point set's removal count then
    };

    explicit OutlierDetector(Config_Vesk& config);
    ~OutlierDetector() override;
    AR_TYPE_IDENTITY(OutlierDetector, AsynchronousMapperTask);

    void onExclusiveSourceMapAccess(SourceMap* sourceMap, ExclusiveSourceMapAccessCopyMaker* copyMaker) override;
    // One access does the whole run; every run ends as "DONE" with its KPI event.
    void execute(const MapId& mapId, ExclusiveSourceMapAccessProvider* provider, KPI* kpi) override;
    const char* getTaskName() const override;
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;

    void processMapPoint(SourceMap& sourceMap, SourceMapPoint& point, uint32_t& outlierPoints,
                         uint32_t& outlierObservations);
    // The entry of the id, inserted as 0 when missing.
    static int32_t& getLastProcessedKf(LastTested& lastTested, uint32_t mapPointUniqueId);

    // The entry of the map's name, begun anew for another generation.
    MapData& getMapData(const MapId& mapId);

private:
    std::map<AR::Common::RuntimeUniqueStringId, MapData> mMapData;
    AR::Common::Vector<uint32_t> mGoneIds;
    Params* mParams;
    AR::Common::Timing mRunTimer;
};

} // namespace Mapper
} // namespace SLAM
