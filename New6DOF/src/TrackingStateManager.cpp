/*
 * Decides after a frame whether tracking goes on, holds its state or restarts. The number of
 * inliers marks a frame as good or bad; good frames build up convergence and store the newest
 * keyframe's time and pose as a reference. Bad frames are measured against that reference, so the
 * outcome depends on the frames seen before.
 */
#include "New6DOF/TrackingStateManager.h"

#include "AR/Common/Logger.h"

namespace New6DOF {

std::string TrackerCoreStates::to_string(TrackingState state) {
    switch (state) {
    case RESTART: return "RESTART";
    case TRY_START_TRACKING: return "TRY_START_TRACKING";
    case TRACKING: return "TRACKING";
    case TRACKING_FOR_LOOP_CLOSURE: return "TRACKING_FOR_LOOP_CLOSURE";
    case STATIONARY: return "STATIONARY";
    }
    // There is no default case, so compilers can warn about a missing enumerator; a value outside
    // the list is reported and gives an empty string.
    AR_REPORT("0 && \"Unhandled enum\"");
    return "";
}

TrackerCoreStates::TrackingStateTransitions TrackingStateManager::decideState_int(int32_t numInliers,
                                                                                  const MapComponent& component) {
    using T = TrackerCoreStates;
    // This also guarantees that the rbegin() below has a keyframe to return.
    if (component.numKeyframes() <= 2)
        return T::STAY;
    if (!params.Reset.enabled)
        return T::TO_TRACKING;
    const KeyframePtr& kf = component.keyframes.rbegin()->second;
    const TimeStamp time = kf->getTimeStamp();
    // This count appears only in the log messages; the decision itself rests on numInliers.
    int tracked = 0;
    for (const MapFeatureWeakPtr& w : kf->trackedMapFeatures) {
        const MapFeaturePtr f = w.lock();
        if (!f || f->getTrajectory().size() <= 2)
            continue;
        const ObservationsOneFrame* obs = f->getTrajectory().find(time);
        if (!AR_CHECK(obs))
            continue;
        for (const auto& cam : *obs) {
            const PointWithSqrtInfo& m = cam.second.meas;
            const bool atZero = m.pix(0) == 0.0f && m.pix(1) == 0.0f;
            const bool noInfo = m.sqrtInfo(0, 0) == 0.0f && m.sqrtInfo(0, 1) == 0.0f && m.sqrtInfo(1, 0) == 0.0f &&
                                m.sqrtInfo(1, 1) == 0.0f;
            if (!atZero && !noInfo)
                ++tracked;
        }
    }
    const bool debug = AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::DEBUG;
    if (debug)
        AR_LOG_DEBUG("DecideState: numInliers %d numTrackedMapFeat %d", numInliers, tracked);
    const bool good = numInliers >= params.Reset.numMapFeatForOptimizerSuccess;
    // Convergence latches: once reached, it is not recomputed here. With a window length of 5,
    // four good frames and a bad one put the count back to 0, and five more good ones are needed.
    if (!converged) {
        goodFramesInARow = good ? goodFramesInARow + 1 : 0;
        converged = goodFramesInARow >= params.SWOptimization.slidingWindowLength;
    }
    if (good) {
        referenceTime = double(time) * 1e-9;
        referencePose = kf->pose_s.get(false);
        return converged ? T::TO_TRACKING : T::STAY;
    }
    // Zero stands for no good frame so far, so there is no pose to measure motion from.
    if (referenceTime == 0.0) {
        AR_LOG_ERROR("Tracking failed to start");
        return T::TO_RESTART;
    }
    // The stored poses map into the camera: the inverses are the camera
    // poses, whose relative translation is as long as the distance moved.
    const OptimizablePose motion = referencePose * kf->pose_s.get(false).inverse();
    const float distance2 = AR::Math::squaredNorm(motion.translation());
    const float dt = float(double(time) * 1e-9 - referenceTime);
    const float minDistance = params.Reset.minDistanceToReset;
    // Both limits must be passed: a camera that hardly moves is not restarted however long the bad
    // frames last. The distance is compared squared, so 0.6 m against a limit of 0.5 m is tested
    // as 0.36 > 0.25.
    if (distance2 > minDistance * minDistance && dt > params.Reset.minTimeToReset) {
        AR_LOG_ERROR("Tracking failed over %.3fs, and %.3fm motion. %d tracked map feat", double(dt),
                     double(std::sqrt(distance2)), tracked);
        return T::TO_RESTART;
    }
    return converged ? T::TO_TRACKING : T::STAY;
}

} // namespace New6DOF
