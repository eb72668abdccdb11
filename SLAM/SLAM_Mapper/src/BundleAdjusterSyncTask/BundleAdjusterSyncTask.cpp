/*
 * Optimises a slice of the map on the calling thread and reports how it went. execute() lets
 * prepareOptimization() of the concrete task choose the slice and set up the problem, solves it,
 * updates keyframes and anchors, and raises the map revision. The slice and the optimizer are
 * members shared by these steps, so the slice must be made before the optimizer is prepared, and
 * it is released after the listener has seen it. Reprojection errors are measured before and after
 * the solve if the configuration asks for it.
 */
#include "SLAM/Mapper/BundleAdjusterSyncTask.h"

#include "SLAM/Mapper/MapOptimizer/BA.h"
#include "SLAM/Mapper/MapOptimizer/DWO.h"
#include "SLAM/IMUPreintegrator.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMapPoint.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Time.h"

#include <cmath>

namespace SLAM {
namespace Mapper {

namespace {

using AR::Common::Logger;

bool atLeast(Logger::LEVEL level) { return Logger::getInstance().getLevel() >= level; }

// Gives 0 when nothing was measured, which avoids a division by zero but also means that 0 does
// not prove a perfect fit.
float meanOf(const ReprojErrStat& s) { return s.numMeasured ? s.sum / float(s.numMeasured) : 0.f; }

// The settings both tasks choose; robust switches the weight re-estimation (both
// the outer iterations' and the trial steps'); no per-iteration report.
void setSolver(MapOptimizer::Base::Solver& solver, bool innerLoops, float initialRegularization, float maxDelta,
               float deltaError, float relError, unsigned maxIterations, bool robust) {
    solver.innerLoops = innerLoops;
    solver.initialRegularization = initialRegularization;
    solver.deltaInfThreshold = maxDelta;
    solver.deltaErrorThreshold = deltaError;
    solver.relErrorThreshold = relError;
    solver.maxIterations = maxIterations;
    solver.estimateWeightsOnTrial = robust;
    solver.estimateWeights = robust;
    solver.verbose = false;
}

// A slice whose keyframes may all move and that does not see keyframe 0 holds
// no pose: the problem has no gauge, and the solver's steps float the window,
// points and keyframes together, away from where the tracker tracks it. The
// oldest keyframe of the problem then holds it.
void holdTheGaugeWhenNothingIsHeld(MapOptimizer::BA& ba, const SourceMapSlice& slice) {
    // The slice hands out a const map, but making a keyframe constant needs a mutable one.
    SourceMap* map = const_cast<SourceMap*>(slice.getMap());
    if (!map) return;
    SourceKeyframe* oldest = nullptr;
    for (const auto& keyframe : map->getKeyframeSet().getKeyframes()) {
        if (!keyframe) continue;
        // The problem's variables are keyed by the address of the pose, so this lookup tells
        // whether the keyframe takes part. It finds something only after prepare() has filled the
        // system.
        const auto variable = ba.mSystem.variables.find(static_cast<void*>(&keyframe->pose));
        if (variable == ba.mSystem.variables.end()) continue;
        // One constant pose is enough to fix the gauge, so nothing has to be changed.
        if (variable->second->isConstant()) return;
        // Oldest means the smallest unique id: with 12, 9 and 15 all movable, keyframe 9 is held.
        if (!oldest || keyframe->getId().getUniqueId().get() < oldest->getId().getUniqueId().get())
            oldest = &*keyframe;
    }
    if (!oldest) return;
    ba.makeKeyframeConstant(oldest);
    if (atLeast(Logger::INFO))
        AR_LOG_INFO("BundleAdjusterSyncTask: no keyframe held; keyframe %u holds the gauge",
                    unsigned(oldest->getId().getUniqueId().get()));
}

// The solves of every task, reported when the process ends.
AR::Math::Optimization::Solver<float>::LogSolveResult& solveStatistics() {
    static AR::Math::Optimization::Solver<float>::LogSolveResult statistics;
    return statistics;
}

} // namespace

// Keeps pointers into config, which must therefore outlive the task. No optimizer is created here,
// and execute() does not go past its check without one.
MapOptimizerSyncTask::MapOptimizerSyncTask(Config_Vesk& config, TYPE type, bool useADProjection)
    : mConfig(&config), mParams(&config.SLAM.Mapper.SynchronousTasks.BundleAdjusterSyncTask), mType(type),
      mSliceMaker(new SourceMapSliceMaker()), mUseADProjection(useADProjection) {
    syncEvent.counting.kpiReset();
}

MapOptimizerSyncTask::~MapOptimizerSyncTask() {
    if (!mSliceMaker) AR_REPORT("sliceMaker");
    if (!mOptimizer) AR_REPORT("optimizer");
}

// Method 1 gathers the neighbours of the last keyframe, with separate limits for movable and total
// keyframes; method 3 takes from the whole map up to the total limit. Other values assert and make
// no slice.
void MapOptimizerSyncTask::makeLocalSlice(SourceMap* map) {
    const Params::Config_Local& local = mParams->Local;
    switch (local.sliceSelectionMethod) {
    case 1:
        mSliceMaker->makeFromLastKeyframeNeighbours(map, local.maxMovableKeyframes, local.maxKeyframes,
                                                    local.minSharedObservations, local.minObservationsRatio, true,
                                                    mSlice);
        break;
    case 3: mSliceMaker->makeFromAll(map, local.maxKeyframes, mSlice); break;
    default: AR_ASSERT(false); break;
    }
}

// A failed preparation skips the solve and the map update, but the listener, the trajectory record
// and the KPIs are still served. A null map returns at once.
void MapOptimizerSyncTask::execute(SourceMap* map) {
    if (!map) return;
    // With no more than one keyframe nothing is solved. The listener still gets a slice, while the
    // counting KPIs keep their previous values.
    if (map->getNumKeyframes() <= 1) {
        if (atLeast(Logger::INFO)) AR_LOG_INFO("Two few keyframes %zu to run BA", size_t(map->getNumKeyframes()));
        mSlice.reset(nullptr);
        makeLocalSlice(map);
        if (sliceListener) sliceListener->listen(mSlice);
        return;
    }
    if (!AR_CHECK(mOptimizer)) return;
    MapOptimizer::Base& optimizer = *mOptimizer;
    const bool checkReprojection = mConfig->SLAM.computeReprojectionErrorOnRevision;

    mTiming.beginSection(true);
    // Fills both mSlice and the optimizer's system; the steps below depend on the two belonging
    // together.
    const bool ok = prepareOptimization(map);
    const float prepareTime = mTiming.getDurationMilliseconds(true);
    mTiming.beginSection(true);

    MapOptimizer::Base::Result result;
    ReprojErrStat sliceAfter, mapAfter;
    bool measured = false;
    if (ok) {
        ReprojErrStat sliceBefore, mapBefore;
        if (checkReprojection) {
            // Has to come before the solve, because the same poses and points are measured again
            // afterwards for the comparison.
            sliceBefore = checkSliceReprojectionError();
            mapBefore = map->computeReprojectionError();
        }
        optimizer.mSolveTiming.beginSection(true);
        // A problem without variables (a DWO slice without usable points) has nothing to solve.
        if (optimizer.mSystem.numVariables() > 0) result = optimizer.mSolver.solve(optimizer.mSystem);
        optimizer.mLastResult = result;
        optimizer.mSolveTiming.endSection();

        // The keyframes are updated first, then the secondary ones and the anchors. The revision
        // goes up last, so that it stands for the finished state and the errors logged below carry
        // the new number.
        MapOptimizer::Utils::updateKeyframes(mSlice);
        MapOptimizer::Utils::updateMovedKeyframes(mSlice, optimizer.mSystem);
        MapOptimizer::Utils::updateSecondaryKeyframes(mSlice);
        map->updateAnchors();
        map->incMapRev("BundleAdjusterSyncTask", true);

        if (checkReprojection) {
            sliceAfter = checkSliceReprojectionError();
            mapAfter = map->computeReprojectionError();
            measured = true;
            if (atLeast(Logger::DEBUG))
                AR_LOG_DEBUG("BA rev %u : slice error %.4f -> %.4f, map error %.4f -> %.4f", map->getMapRevision(),
                             double(meanOf(sliceBefore)), double(meanOf(sliceAfter)), double(meanOf(mapBefore)),
                             double(meanOf(mapAfter)));
        }
        if (mLogOptimization && atLeast(Logger::INFO))
            AR_LOG_INFO("%s", optimizer.log("BundleAdjusterSyncTask: "));
    } else if (atLeast(Logger::INFO)) {
        AR_LOG_INFO("BundleAdjusterSyncTask: Setting up failed");
    }

    // The listener must be called before the reset, which takes the map out of the slice. Clearing
    // it here keeps the task from holding on to the map between runs.
    if (sliceListener) sliceListener->listen(mSlice);
    mSlice.reset(nullptr);
    map->updateTrajectoryRecord();

    // Covers more than the solver: the section began after the preparation, so the reprojection
    // checks, the logging, the listener and the trajectory update are in it too. For the solve
    // alone there is mSolveTiming.
    const float optimizeTime = mTiming.getDurationMilliseconds(true);
    if (atLeast(Logger::INFO)) {
        AR_LOG_INFO("BundleAdjusterSyncTask:: PrepareTime:%.2f ms, OptimizeTime:%.2f ms", double(prepareTime),
                    double(optimizeTime));
        AR_LOG_INFO("BundleAdjusterSyncTask [%.3f] DONE time overall: %.2fms (%.2f + %.2f)",
                    AR::Common::Time::getTime() - AR::Common::Time::getStartupTime(),
                    double(prepareTime + optimizeTime), double(prepareTime), double(optimizeTime));
    }

    SyncEvent::CountingKPIs& kpi = syncEvent.counting;
    size_t constraints = 0;
    // Adds up the constraints over the sets: two sets of 300 and 20 give 320. After a failed
    // preparation this counts whatever the system holds at that point.
    for (const auto& entry : optimizer.mSystem.constraintSets) constraints += entry.second->constraintNumbers.size();
    kpi.BA_numVariables = int32_t(optimizer.mSystem.numVariables());
    kpi.BA_numConstraints = int32_t(constraints);
    kpi.BA_numIterations = int32_t(result.inversions);
    kpi.BA_convergence = result.describe();
    // Stays 0 both when the check is switched off and when the preparation failed, so a 0 here
    // does not mean an error-free map.
    kpi.mapReprojectionError = measured ? meanOf(mapAfter) : 0.f;
    kpi.sliceReprojectionError = measured ? meanOf(sliceAfter) : 0.f;
    solveStatistics().add(result);
}

// Projects the valid points of the slice into its keyframes and sums the pixel distances to the
// inlier observations. What cannot be projected is counted in numUnmeasured and stays out of the
// mean. Without a map in the slice the result is empty.
ReprojErrStat MapOptimizerSyncTask::checkSliceReprojectionError() {
    ReprojErrStat stat;
    const SourceMap* map = mSlice.getMap();
    if (!map) return stat;
    for (const MapPointId& pointId : mSlice.getMapPointIds()) {
        const SourceMapPoint* point = map->getMapPointSet().getMapPoint(pointId);
        if (!point || !point->getIsValid()) continue;
        for (const SourceMapPoint::Observation* observation : point->getObservations()) {
            if (!observation || !observation->isInlier()) continue;
            const SourceKeyframe* keyframe = map->getKeyframeSet().getKeyframe(observation->getKeyframeId());
            // A keyframe that an observation names but the map lacks is reported and skipped, so
            // one stale entry does not end the check.
            if (!keyframe) {
                AR_REPORT("pkf != nullptr");
                continue;
            }
            // Only observations by keyframes of the slice (slot and unique id).
            bool listed = false;
            for (const KeyframeId& id : mSlice.getKeyframeIds())
                listed |= id.getSlot() == keyframe->getId().getSlot() &&
                          id.getUniqueId() == keyframe->getId().getUniqueId();
            if (!listed || !keyframe->getCamera()) continue;
            // The pose takes the point from map to camera coordinates, where c[2] is the depth
            // along the viewing direction.
            const AR::Math::Vec3F c = keyframe->getPose() * point->getPosition();
            // A point behind the camera or almost in its plane has no usable projection, and the
            // division by c[2] below would blow up. The test keeps that divisor at 0.01 or more.
            if (c[2] < 0.01f) {
                ++stat.numUnmeasured;
                continue;
            }
            const AR::CV::Camera<float>& camera = keyframe->getCamera()->getIntrinsics();
            AR::Math::Vec2F pixel;
            // The camera model expects coordinates divided by depth: c = (0.2, 0.1, 2) goes in as
            // (0.1, 0.05). It may refuse a point, which then counts as unmeasured.
            if (!camera.tryIdeal2pixel(AR::Math::Vec2F(c[0] / c[2], c[1] / c[2]), pixel)) {
                ++stat.numUnmeasured;
                continue;
            }
            // The distance in pixels: a projection at (103, 204) and an observation at (100, 200)
            // give 5, which is just not counted as large below.
            const float e = AR::Math::length(pixel - observation->location);
            stat.sum += e;
            ++stat.numMeasured;
            if (e > 5.f) ++stat.numLarge;
        }
    }
    return stat;
}

bool LocalBASyncTask::isEnabled() const { return mParams->Local.enabled; }

// Copies the configuration into the solver and the optimizer, makes the slice and prepares the
// problem from it. An optimizer of another type returns false, which execute() treats as a failed
// set-up.
bool LocalBASyncTask::prepareOptimization(SourceMap* map) {
    MapOptimizer::BA* ba = dynamic_cast<MapOptimizer::BA*>(mOptimizer.get());
    if (!AR_CHECK(ba != nullptr)) return false;
    const Params& p = *mParams;
    MapOptimizer::Base::Solver& solver = ba->mSolver;
    // With the robust-weight update: at its infinite threshold the Tukey weight
    // lets a few wrong matches, pixels off among thousands at a fraction of a
    // pixel, pull the whole window away from where the tracker saw it.
    setSolver(solver, p.innerLoops, p.initRegularization, p.maxDeltaThreshold, p.deltaErrorThreshold,
              p.relErrorThreshold, p.maxNumIterations, true);
    // setSolver() leaves the time-out alone, so it is set here; the solver's error bound keeps its
    // default.
    solver.timeOut = p.timeOut;

    makeLocalSlice(map);

    ba->mDiscardSemiConstantMapPoints = p.discardSemiConstantMapPoints;
    ba->mSemiConstantNumObs = p.semiConstantNumObs;
    ba->mSemiConstantRatio = p.semiConstantRatio;
    ba->mMaxKeyframes = p.Local.maxKeyframes;
    ba->mMaxMovableKeyframes = p.Local.maxMovableKeyframes;
    ba->mUseOnlyInSliceObservation = p.Local.useOnlyInSliceObservation;
    ba->mUseStereoObservations = p.Local.useStereoObservations;
    ba->mAddedScaleDrift = p.Inertial.addedScaleDrift;
    ba->mTrimMaxLastResidualNorm = p.Inertial.unkeyedFloat1;
    ba->mTrimMaxFirstResidualNorm = p.Inertial.unkeyedFloat2;
    ba->mTrimMaxBodyTranslation = p.Inertial.unkeyedFloat3;
    ba->mTrimMaxBodyRotation = p.Inertial.unkeyedFloat4;
    // The product is formed in double and narrowed to float at the end, so no precision is lost
    // before the conversion to seconds.
    ba->mMaxIntegratedTime = float(double(p.Inertial.unkeyedFloat5) * IMUPreintegrator::NS2S);
    ba->mUseInertial = p.Inertial.enabled;
    ba->mUseTukeyLoss = p.Inertial.useTukeyLoss;
    ba->mTrimInertialConstraints = p.Inertial.trimInertialConstraints;
    // These are read back from the solver, not from the parameters, so the optimizer's own
    // settings cannot differ from it. The block must therefore stay below setSolver() and the
    // time-out.
    ba->mDeltaErrorThreshold = solver.deltaErrorThreshold;
    ba->mRelErrorThreshold = solver.relErrorThreshold;
    ba->mMaxDeltaThreshold = solver.deltaInfThreshold;
    ba->mInitRegularization = solver.initialRegularization;
    ba->mErrorBound = solver.errorL2Threshold;
    ba->mTimeOut = solver.timeOut;
    ba->mMaxNumIterations = solver.maxIterations;
    ba->mInnerLoops = solver.innerLoops;

    // Unique id 0 (looked up by unique id alone) is held constant whenever it is observed.
    const KeyframeId reference(KeyframeId::UniqueId(0));
    const bool prepared = ba->prepare(mSlice, reference, mLogOptimization, "BundleAdjusterSyncTask: ", nullptr);
    // Needs the variables that prepare() creates, and comes before the solve in execute(), which
    // could otherwise move the whole window.
    if (prepared) holdTheGaugeWhenNothingIsHeld(*ba, mSlice);
    syncEvent.counting.BA_numInertialConstraintsUsed = int32_t(ba->mNumInertialConstraints);
    syncEvent.counting.BA_numInertialConstraintsTotal = int32_t(ba->mNumInertialCandidates);
    return prepared;
}

bool DWOSyncTask::isEnabled() const { return mParams->DWO.enabled; }

// Follows the same pattern as the local task, but most solver settings are fixed here and the
// iteration limit alone comes from the configuration. No keyframe is made constant after the
// preparation.
bool DWOSyncTask::prepareOptimization(SourceMap* map) {
    MapOptimizer::DWO* dwo = dynamic_cast<MapOptimizer::DWO*>(mOptimizer.get());
    if (!AR_CHECK(dwo != nullptr)) return false;
    const Params& p = *mParams;
    // The time-out and the error bound keep the solver's defaults.
    setSolver(dwo->mSolver, true, 1.f, 1e-5f, 0.f, 1e-5f, p.maxNumIterations, true);

    // Uses the neighbours of the last keyframe whatever sliceSelectionMethod says, as that setting
    // applies to makeLocalSlice().
    mSliceMaker->makeFromLastKeyframeNeighbours(map, p.DWO.maxNumInnerKeyframes, p.DWO.maxNumKeyframes,
                                                p.DWO.minSharedObservations, p.DWO.minObservationsRatio, true, mSlice);
    // The slice maker was given the same two thresholds above; change them together, or the slice
    // and the problem built from it follow different rules.
    dwo->mMinSharedObservations = p.DWO.minSharedObservations;
    dwo->mMinObservationsRatio = p.DWO.minObservationsRatio;
    dwo->mMaxNumInnerKeyframes = p.DWO.maxNumInnerKeyframes;
    dwo->mMaxNumOuterKeyframes = p.DWO.maxNumOuterKeyframes;
    dwo->mMaxNumNeighbours = p.DWO.maxNumKeyframes;
    dwo->mUseADProjection = mUseADProjection;
    // Taken from the Local group, so changing the setting there changes this task as well.
    dwo->mUseStereoObservations = p.Local.useStereoObservations;
    return dwo->prepare(mSlice);
}

} // namespace Mapper
} // namespace SLAM
