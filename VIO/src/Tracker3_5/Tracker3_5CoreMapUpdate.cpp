// The map-point stage of a Tracker 3.5 frame, in its order: features from the
// newest slice, online cameras, realignment after a loop closure, then
// predict, select and track the features and update the filter from them.
#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/Logger.h"

namespace VIO {

// Takes one frame through its map-point steps, which pass data on through members rather than
// return values, so reordering them changes what later steps see. The filter must be initialised
// beforehand. Each timed section is closed before the shared timer starts the next.
void Tracker3_5Core::updateMapPointFeatures(const ImgPyramids& pyramids) {
    AR_ASSERT(tracker3P5State != Tracker3P5StateType::FILTER_UNINIT);
    KPI::Stats& stats = mKPI.mStats;
    AR::Common::Timing& timing = mTimings[TIMING_STEPS];

    timing.beginSection(true);
    populateMapPointFeatures(pyramids);
    updateCameras();
    stats.timePopulateMapfeatures = timing.getDurationMilliseconds(true);

    timing.beginSection(true);
    // Cleared on each call and set below even when realignment failed: it records the attempt, not
    // its success.
    mRealignAttempted = false;
    if (mMapRevisionChanged) {
        if (!realignVIOPose()) {
            AR_LOG_DEBUG("Tracker3_5Core :: updateMapPointFeatures:: realignVIOPose failed. should stop tracking from "
                         "map now");
            // Stopping does not leave the function; prediction, selection, tracking and the filter
            // update still run.
            stopTrackingFromMap();
        }
        mRealignAttempted = true;
    }
    stats.timeRealignVIO = timing.getDurationMilliseconds(true);

    timing.beginSection(true);
    // The pose is read only now, so prediction starts from whatever realignment left behind.
    mMapPointFeatureManager.predictFeatureLocations(getPose_cs(), pyramids, stats);
    stats.timePredictMapFeatureLocations = timing.getDurationMilliseconds(true);

    timing.beginSection(true);
    mMapPointFeatureManager.selectMapFeaturesToTrack();
    stats.timeSelectMapFeatures = timing.getDurationMilliseconds(true);

    timing.beginSection(true);
    // Nanoseconds to seconds, scaled in double before narrowing: 33,000,000 gives 0.033.
    const float dt = float(double(mFrameTime.mFrameInterval) * 1e-9);
    mMapPointFeatureManager.trackWithMapFeatures(getPose_cs(), pyramids, dt, stats);
    stats.timeTrackMapFeatures = timing.getDurationMilliseconds(true);

    const auto& tarq = mParameters.TarqConfig;
    // All three switches are needed; detection then runs between tracking and the filter update.
    if (tarq.enable && tarq.enableHCD && tarq.HcdParams.bAsyncEnable) {
        timing.beginSection(true);
        updateDetectKeypoints(pyramids);
        stats.timeDetectKeypointsThroughTARQ = timing.getDurationMilliseconds(true);
    }

    timing.beginSection(true);
    updateEkfFromMapPointFeaturesOnlyAllCameras(pyramids);
    stats.timeUpdateMapFeat = timing.getDurationMilliseconds(true);

    mMapPointFeatureManager.exportDebugInfo(pyramids, mFrameTime.mFrameIdx, mIRLSPoseRefiner);
}

} // namespace VIO
