// SLAM::Mapper::ICPBundleAdjusterSyncTask: the synchronous task that corrects
// the poses of all keyframes of a source map built with depth images. Every
// pair of keyframes whose depth data overlap yields a relative-pose
// measurement (ICP), and a pose-only problem over all keyframes is solved in
// double precision by the map's SFMD; the optimised poses are rounded to float
// and written back, the keyframes flagged, the anchors updated and both map
// revisions raised.
//
// Per map (by its name) the task keeps an SFMD with its pair cache, which a new
// run-time number of the map empties. Switched by
// "Vesk.SLAM.Mapper.SynchronousTasks.ICPBundleAdjusterSyncTask.enabled",
// read at every call.
//
// Threads: the mapper's synchronous thread; leaveSubtasks and
// resetExitFlagSubtasks may come from any thread: they write the SFMDs' atomic
// exit flags under the lock of the record table.
#pragma once

#include "SLAM/Mapper/SFMD.h"
#include "SLAM/Mapper/SynchronousTask.h"
#include "SLAM/MapInfo.h"
#include "SLAM/SourceKeyframe.h"

#include "AR/Common/Map.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace SLAM {

struct Config_Vesk;

namespace Mapper {

// Figures of the latest run of one map; times in seconds.
struct ICPBundlerStats {
    float totalTime = 0.f;
    float setupTime = 0.f;
    float optimizationTime = 0.f;
    float observationTime = 0.f;
    float copyBackTime = 0.f;
    float finalError = 0.f;
    float errorReduction = 0.f;
    uint32_t numIterations = 0;
    uint32_t numCameras = 0;
    uint32_t numObservations = 0;
    bool interrupted = false;
};

class ICPBundleAdjusterSyncTask : public SynchronousTask {
public:
    struct ICPBundleAdjusterData {
        AR::Common::Vector<SourceKeyframe::Ptr> keyframes;
        MapId mapId;
        SFMD* sfmd = nullptr; // owned by the task, shared by copies of the record
        ICPBundlerStats stats;
        AR::Common::Timing totalTiming;
        AR::Common::Timing stepTiming;
    };

    explicit ICPBundleAdjusterSyncTask(Config_Vesk& config);
    ~ICPBundleAdjusterSyncTask() override;

    void applyConfiguration() {}
    const char* getName() const override { return "ICPBundleAdjusterSyncTask"; }
    bool isEnabled() const override;
    // Nothing when disabled, else one run.
    void execute(SourceMap* map) override;
    virtual void resetExitFlagSubtasks();
    virtual void leaveSubtasks();

    // False for a map of fewer than two keyframes with depth, else true.
    bool bundleAdjustICPKeyframes(SourceMap* map);
    // The map's record, made (with its SFMD) on first use.
    ICPBundleAdjusterData& getICPBundleAdjusterData(const MapId& mapId);

    Config_Vesk& config;
    AR::Common::Map<AR::Common::RuntimeUniqueStringId, ICPBundleAdjusterData> mapData;
    AR::Common::Mutex mapDataMutex;
};

} // namespace Mapper
} // namespace SLAM
