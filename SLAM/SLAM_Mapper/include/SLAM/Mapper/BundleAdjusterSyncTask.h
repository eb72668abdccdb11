// The map-optimiser synchronous tasks: SLAM::Mapper::MapOptimizerSyncTask runs
// one optimisation per call on a source map (choose the slice, let the
// optimiser build its problem, solve, derive the dependent keyframe values,
// update the anchors, raise the revisions, tell the slice listener, log and
// fill the KPI record). Its two variants:
// - LocalBASyncTask ("BundleAdjusterSyncTask_Local"): bundle adjustment of the
//   newest keyframe's neighbourhood with MapOptimizer::BA;
// - DWOSyncTask ("BundleAdjusterSyncTask_DWO"): reprojection and relative-pose
//   constraints with MapOptimizer::DWO.
// The mapper installs the optimiser right after construction.
//
// Threads: the mapper's synchronous thread only, with the source map to itself.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/MapOptimizer/Base.h"
#include "SLAM/Mapper/SynchronousTask.h"
#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/Common/Time.h"

#include <memory>

namespace SLAM {

namespace Mapper {

class MapOptimizerSyncTask : public SynchronousTask {
public:
    enum class TYPE { LOCAL_BA = 0, DWO = 1 };
    // The keys "Vesk.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask.*".
    using Params = Config_Mapper::Config_SynchronousTasks::Config_BundleAdjusterSyncTask;

    MapOptimizerSyncTask(Config_Vesk& config, TYPE type, bool useADProjection);
    ~MapOptimizerSyncTask() override;

    // One run; a null map does nothing.
    void execute(SourceMap* map) override;
    // Fills mSlice and lets the optimiser build its problem; true when one was built.
    virtual bool prepareOptimization(SourceMap* map) = 0;
    // The mean reprojection error figures of the slice's inlier observations by its keyframes.
    ReprojErrStat checkSliceReprojectionError();

    // Owned; installed by the mapper (or a test) after construction.
    void setOptimizer(MapOptimizer::Base* optimizer) { mOptimizer.reset(optimizer); }
    MapOptimizer::Base* getOptimizer() const { return mOptimizer.get(); }
    const SourceMapSlice& getSlice() const { return mSlice; }

protected:
    // The local task's slice rule (also used for a map of one keyframe).
    void makeLocalSlice(SourceMap* map);

    Config_Vesk* mConfig;
    Params* mParams;
    TYPE mType;
    std::unique_ptr<MapOptimizer::Base> mOptimizer;
    SourceMapSlice mSlice;
    std::unique_ptr<SourceMapSliceMaker> mSliceMaker;
    bool mUseADProjection;
    bool mLogOptimization = true;
    AR::Common::Timing mTiming;
};

class LocalBASyncTask : public MapOptimizerSyncTask {
public:
    LocalBASyncTask(Config_Vesk& config, TYPE type = TYPE::LOCAL_BA, bool useADProjection = false)
        : MapOptimizerSyncTask(config, type, useADProjection) {}
    const char* getName() const override { return "BundleAdjusterSyncTask_Local"; }
    bool isEnabled() const override;
    bool prepareOptimization(SourceMap* map) override;
};

// Built with the analytic reprojection cost: the automatically differentiated
// one has no rig transform, so a secondary camera's observations would move
// that keyframe's own pose, which the write-back then sets from its primary
// again, and the stereo baseline would not hold the slice's scale.
class DWOSyncTask : public MapOptimizerSyncTask {
public:
    DWOSyncTask(Config_Vesk& config, TYPE type = TYPE::DWO, bool useADProjection = false)
        : MapOptimizerSyncTask(config, type, useADProjection) {}
    const char* getName() const override { return "BundleAdjusterSyncTask_DWO"; }
    bool isEnabled() const override;
    bool prepareOptimization(SourceMap* map) override;
};

} // namespace Mapper
} // namespace SLAM
