// Closing a found loop on the mapper's synchronous thread: the loop pose of
// the reference keyframe, the keyframe on the other side of the gap, the
// correction within one component or the connection of two, the gap merge,
// the bundle adjustment (here or handed over), revisions and the listener.
#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/LoopCloserHelper.h"
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"

#include "LoopCloserSupport.h"

#include "SLAM/MapVoter.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

using namespace LoopCloserSupport;

namespace {

// The rotation as one vector, its direction the axis and its length the angle. Used for log
// output.
AR::Math::Vec3F rotationVector(const AR::Math::SO3<float>& r) {
    AR::Math::Vec3F axis;
    float angle = 0.f;
    AR::Math::matrix2AxisAngle(r.matrix(), axis, angle);
    return axis * angle;
}

} // namespace

// Does nothing unless debugChecksEnabled is set, so the closing steps can call it after each stage
// without a test of their own.
void LoopCloser::checks(const SourceMap* map, const char* name, const SourceKeyframe* refKf,
                        const AR::Math::SE3<float>& pose, const SourceKeyframe* otherKf) const {
    if (!loopCloserConfig.debugChecksEnabled) return;
    LoopCloserHelper::checkMapAccuracy(map, name);
    LoopCloserHelper::checkGapMapPoints(report, map, refKf, pose, otherKf);
}

void LoopCloser::debugChecks(const SourceMap* map, const SourceKeyframe* refKf, const AR::Math::SE3<float>& pose,
                             const SourceKeyframe* otherKf, const char* name) const {
    checks(map, name, refKf, pose, otherKf);
}

// Computes the pose the reference keyframe would have if the loop were closed, without changing
// the keyframe. A null keyframe cleans up and returns false.
bool LoopCloser::estimateReferenceKeyframeTransformation(SourceMap*, SourceKeyframe* refKf, Pose& loopPose) {
    if (!refKf) {
        cleanupAfterLoopClosing();
        return false;
    }
    const AR::Math::SO3<float>& A = report.loopTransform.rotation();
    const AR::Math::Vec3F& a = report.loopTransform.translation();
    const float s = report.scale;
    const AR::Math::SO3<float>& B = refKf->getInversePose().rotation();
    const AR::Math::Vec3F& b = refKf->getInversePose().translation();
    const AR::Math::SO3<float> Bt(B.matrix().T(), AR::Math::detail::NoEnforce());
    // The loop pose maps x to Bt * (A * x + a - s * b): the loop transform followed by the old
    // pose with its camera centre b scaled by s. With A and B identity, s = 1, b = (2, 0, 0) and a
    // = (0.5, 0, 0), the centre is (1.5, 0, 0) and the translation goes from (-2, 0, 0) to (-1.5,
    // 0, 0). An identity transform with s = 1 gives back the old pose.
    const AR::Math::Vec3F centre = b * s - a;
    loopPose = Pose(Bt * A, -(Bt * centre));

    const AR::Math::Vec3F oldW = rotationVector(refKf->getPose().rotation());
    const AR::Math::Vec3F& oldT = refKf->getPose().translation();
    const AR::Math::Vec3F newW = rotationVector(loopPose.rotation());
    const AR::Math::Vec3F& newT = loopPose.translation();
    const int uid = int(refKf->getId().getUniqueId().get());
    AR_LOG_INFO("LoopCloser::estimateReferenceKeyframeTransformation(): OLD pose for kf %d: %.4f %.4f %.4f , %.4f "
                "%.4f %.4f",
                uid, double(oldT[0]), double(oldT[1]), double(oldT[2]), double(oldW[0]), double(oldW[1]),
                double(oldW[2]));
    AR_LOG_INFO("LoopCloser::estimateReferenceKeyframeTransformation(): NEW pose for kf %d: %.4f %.4f %.4f, %.4f "
                "%.4f %.4f",
                uid, double(newT[0]), double(newT[1]), double(newT[2]), double(newW[0]), double(newW[1]),
                double(newW[2]));
    return true;
}

// Lets the inlier map points vote for the keyframes that observe them and takes the strongest one
// besides the reference. This relies on vote() listing the highest counts first. Null means there
// is no partner, and closeLoopOnce() then stops before it changes the map.
SourceKeyframe* LoopCloser::selectOtherKeyframe(SourceMap* map, SourceKeyframe* refKf) const {
    auto fail = []() -> SourceKeyframe* {
        AR_LOG_WARNING("LoopCloser::selectOtherKeyframe(): Failed to find a keyframe for the 'other' side of the gap");
        return nullptr;
    };
    if (!map->hasMapVoter()) return fail();
    MapPointIdVector ids;
    for (const auto& c : report.inliers) ids.push_back(mapPointId(c.obj()));
    MapVoter::KeyframeCounts counts;
    map->getMapVoter().vote(ids, counts);
    // The voter lists every keyframe slot; those without a vote observe none of the points.
    if (counts.empty() || counts[0].count == 0) return fail();
    size_t chosen = 0;
    // The two sides of the gap must be different keyframes, so a leading reference gives way to
    // the runner-up. With counts of 40 for the reference and 25 for keyframe 7, keyframe 7 is
    // chosen; a runner-up with no votes is a failure.
    if (refKf && counts[0].kfId == refKf->getId().getUniqueId().get()) {
        if (counts.size() < 2 || counts[1].count == 0) return fail();
        chosen = 1;
    }
    SourceKeyframe* other = map->getKeyframeSet().getKeyframe(keyframeId(counts[chosen].kfId));
    if (other)
        AR_LOG_INFO("LoopCloser::selectOtherKeyframe(): Selected keyframe %d for 'other' side of the gap",
                    int(other->getId().getUniqueId().get()));
    return other;
}

// Closes a loop from a report supplied by the caller instead of one from the detector. The fields
// are copied into the member report because the closing steps read that one; with a valid map,
// closeLoop() empties it again at the end.
void LoopCloser::runTest(SourceMap* map, const Report& given) {
    report.status = given.status;
    report.referenceKeyframeIds = given.referenceKeyframeIds;
    report.primaryKeyframeId = given.primaryKeyframeId;
    report.loopTransform = given.loopTransform;
    report.scale = given.scale;
    report.numInliers = given.numInliers;
    report.numMatches = given.numMatches;
    report.inliers = given.inliers;
    report.matches = given.matches;
    closeLoop(map);
}

// The clean-up stands outside closeLoopOnce(), so its early returns also discard the report and
// let detection resume. A null map returns before that and leaves both the report and the wake-up
// flag as they are.
void LoopCloser::closeLoop(SourceMap* map) {
    if (!map) return;
    if (loopCloserConfig.exportMap) LoopCloserHelper::writeReport(AR::Common::Path("report.txt"), report, map);
    MapOptimizer::PoseGraph poseGraph;
    closeLoopOnce(map, poseGraph);
    cleanupAfterLoopClosing();
}

// Everything of closeLoop between its set-up and its reset; false where it stops early.
bool LoopCloser::closeLoopOnce(SourceMap* map, MapOptimizer::PoseGraph& poseGraph) {
    SourceKeyframe* refKf = map->getKeyframeSet().getKeyframe(keyframeId(report.primaryKeyframeId));
    Pose loopPose;
    // Both flags describe the current attempt and are reset before the first step that can fail.
    isMapConnection = false;
    otherKeyframeFound = false;
    if (!estimateReferenceKeyframeTransformation(map, refKf, loopPose)) {
        AR_LOG_DEBUG("estimateReferenceKeyframeTransformation failed!");
        return false;
    }
    SourceKeyframe* otherKf = selectOtherKeyframe(map, refKf);
    if (!otherKf) return false;
    otherKeyframeFound = true;
    addGroupX3DMap(map, "Before Loop Closing", refKf, otherKf, nullptr);
    checks(map, "BEFORE", refKf, loopPose, otherKf);

    const KeyframeId newestId = map->getKeyframeSet().getLargestNonLoadedId();
    SourceKeyframe* newest = map->getKeyframeSet().getKeyframe(newestId);
    const long long t = newest ? (long long)(newest->dataTimeStamp.getAsNanoSeconds()) : -1;
    const unsigned refComp = refKf->getMapComponent(), otherComp = otherKf->getMapComponent();
    const bool refLoaded = isLoaded(*refKf), otherLoaded = isLoaded(*otherKf);

    // Equal components mean a loop, where the error is spread by optimization. Different
    // components mean a connection, where one of them is moved rigidly as a whole.
    if (refComp == otherComp) {
        AR_LOG_DEBUG("Attempting loop closer within comp %d after adding kf with timestamp %lld", int(refComp), t);
        // Without a live keyframe there is no frame to carry the correction to.
        if (refComp != map->getConnCompLatestId() || refLoaded != otherLoaded || !newest) {
            // A loop is corrected just in the latest component, and just when both keyframes are
            // loaded or both are live. This check precedes the first change of a pose, so skipping
            // leaves the map's geometry as it was.
            AR_LOG_DEBUG("LoopCloser::closeLoop: Skip loop closing. refKf:%u (compId:%u loaded:%d) otherKf:%u "
                         "(compId:%u loaded:%d)",
                         unsigned(refKf->getId().getUniqueId().get()), refComp, int(refLoaded),
                         unsigned(otherKf->getId().getUniqueId().get()), otherComp, int(otherLoaded));
            return false;
        }
        // A copy taken before the pose graph overwrites it. It is needed twice below, to move
        // points seen by the newest keyframe alone and to compute the frame change.
        const Pose savedPose = newest->getPose();
        OldRotations oldRotations;
        // The rotations before the correction, for this component alone.
        // retriangulateAllMapPoints() compares them with the new ones to turn the patch normals.
        for (const SourceKeyframe::Ptr& k : map->getKeyframeSet().getKeyframes())
            if (k->getMapComponent() == refComp)
                oldRotations.insert({k->getId().getUniqueId().get(), k->getInversePose().rotation()});
        optimizePoseGraph(map, refKf, loopPose, otherKf, poseGraph);
        addGroupX3DMap(map, "After Pose Graph Optimization", refKf, otherKf, &poseGraph);
        checks(map, "AFTER POSE GRAPH", refKf, refKf->getPose(), otherKf);
        // Has to follow the pose graph: the points are computed afresh from rays that start at the
        // corrected keyframes. The anchors are updated after both poses and points have settled.
        retriangulateAllMapPoints(map, savedPose, oldRotations, newest);
        map->updateAnchors();
        addGroupX3DMap(map, "After Point Re-Triangulation", refKf, otherKf, nullptr);
        checks(map, "AFTER RETRIANGULATION", refKf, refKf->getPose(), otherKf);
        // The old pose followed by the new inverse pose takes old world coordinates to new ones.
        // If the newest camera's centre moved from (1, 0, 0) to (1.2, 0, 0) without turning, this
        // is a shift of (0.2, 0, 0).
        map->incLCRev(newest->getInversePose() * savedPose);
    } else {
        AR_LOG_DEBUG("Attempting map connection between comp %d and %d after adding kf with timestamp %lld",
                     int(refComp), int(otherComp), t);
        isMapConnection = true;
        // The number of the merged component is chosen apart from which side stays in place: the
        // reference's if it is even, otherwise the other's. Components 3 and 4 give 4, 2 and 4
        // give 2, whichever of them is moved.
        const unsigned combined = refComp % 2 == 0 ? refComp : otherComp;
        AR::Common::FlatSet<unsigned int, AR::Common::hash<unsigned int>> components;
        components.insert(refComp);
        components.insert(otherComp);
        const std::optional<unsigned int> kept = map->selectComponentToMergeInto(components);
        if (!kept) {
            AR_REPORT("componentToMergeInto != std::nullopt");
            return false;
        }
        const bool refKept = *kept == refComp;
        const SourceKeyframe* keptKf = refKept ? refKf : otherKf;
        // Checked before mergeComponents(), so a refused connection leaves both components
        // untouched.
        if (isLoaded(*keptKf)) {
            AR_LOG_DEBUG("LoopCloser::closeLoop: Skip map connection (merge to loaded keyframe) refKf:%u (compId:%u "
                         "loaded:%d) otherKf:%u (compId:%u loaded:%d)",
                         unsigned(refKf->getId().getUniqueId().get()), refComp, int(refLoaded),
                         unsigned(otherKf->getId().getUniqueId().get()), otherComp, int(otherLoaded));
            return false;
        }
        const unsigned moved = refKept ? otherComp : refComp;
        // delta takes the moved component's world into the kept one's. loopPose goes from the
        // other side's world to the reference camera, and refKf's pose from its own world to the
        // same camera, so one is chained with the inverse of the other. Without rotation, with
        // translations (-2, 0, 0) for refKf and (-1.5, 0, 0) for the loop, delta is (0.5, 0, 0) if
        // the reference stays and (-0.5, 0, 0) if it moves.
        const Pose delta = refKept ? refKf->getPose().inverse() * loopPose : loopPose.inverse() * refKf->getPose();
        map->mergeComponents(moved, *kept, delta, combined);
        // The number that disappears need not belong to the side that moved: with 3 kept, 4 moved
        // and 4 as the combined number, 3 is removed. Used for the log lines.
        const unsigned removed = combined == *kept ? moved : *kept;
        AR_LOG_DEBUG("closeLoop:: Map Connection event :: Component %u was transformed to align with component %u. "
                     "Component ID removed = %u, Combined component number = %u",
                     moved, *kept, removed, combined);
        if (map->getConnCompLatestId() == moved) map->incLCRev(delta);
        addGroupX3DMap(map, "After Pose Graph Optimization", refKf, otherKf, &poseGraph);
        checks(map, "AFTER POSE GRAPH", refKf, refKf->getPose(), otherKf);
        const AR::Math::Vec3F w = rotationVector(delta.rotation());
        AR_LOG_DEBUG("closeLoop:: Map Connection event :: number of components is now %u, removed component %u, "
                     "combined component has ID = %u ",
                     map->getConnCompCount(), removed, combined);
        AR_LOG_DEBUG("Loop Closer: map connection deltaPose : % .4f, % .4f, % .4f, % .4f, % .4f, % .4f ",
                     double(delta.translation()[0]), double(delta.translation()[1]), double(delta.translation()[2]),
                     double(w[0]), double(w[1]), double(w[2]));
    }

    AR_LOG_DEBUG("closed loop or connected components between keyframes %u and %u",
                 unsigned(refKf->getId().getUniqueId().get()), unsigned(otherKf->getId().getUniqueId().get()));
    // Runs once both sides share one frame. The variant was fixed by the configuration when the
    // loop closer was constructed.
    if (useMergeGapMapPoints3x) mergeGapMapPoints3x(*map);
    else mergeGapMapPoints(*map);
    // The component is read from refKf again, since a connection may have renumbered it and
    // refComp could be out of date. The stored maximum is only raised here.
    if (refKf->getMapComponent() > map->getHighestLoopClosedComponentId())
        map->setHighestLoopClosedComponentId(refKf->getMapComponent());
    AR_LOG_DEBUG("closeLoop:: finished merging gap map points");
    addGroupX3DMap(map, "After merging Gap Points", refKf, otherKf, nullptr);
    checks(map, "AFTER MERGING GAP POINTS", refKf, refKf->getPose(), otherKf);

    if (loopCloserConfig.scheduleAsyncBA) {
        {
            // The mutex is shared with getAsyncBAInput(), which collects the request. There is one
            // slot: a second closing before it is collected replaces the earlier request.
            std::lock_guard<std::mutex> lock(asyncBAMutex);
            pendingAsyncBAInput.valid = true;
            pendingAsyncBAInput.referenceKeyframe = keyframeId(report.primaryKeyframeId);
            pendingAsyncBAInput.otherKeyframe = otherKf->getId();
            pendingAsyncBAInput.isLoopClosure = !isMapConnection;
        }
        AR_LOG_INFO("closeLoop:: scheduled bundle adjust");
    } else {
        // The neighbourhood of the gap is adjusted first; two null keyframes then ask for the
        // whole map.
        bundleAdjust(map, refKf, otherKf);
        AR_LOG_INFO("closeLoop:: finished bundle adjust");
        addGroupX3DMap(map, "After Bundle Adjustment around the Gap", refKf, otherKf, nullptr);
        checks(map, "AFTER LOCAL BA ON GAP", refKf, refKf->getPose(), otherKf);
        if (loopCloserConfig.doFullBA) {
            bundleAdjust(map, nullptr, nullptr);
            addGroupX3DMap(map, "After Full BundleAdjustment", refKf, otherKf, nullptr);
            checks(map, "AFTER FULL BA", refKf, refKf->getPose(), otherKf);
        }
    }
    if (loopCloserConfig.exportMap) x3dExport.write("MapRevisions_LoopCloser.x3d");
    // Raised after the corrections above, and on none of the early returns, so a new map revision
    // stands for a completed closing.
    map->incMapRev("LoopCloser", true);
    SourceMapSlice slice;
    // Takes the component from refKf at this point, so after a connection the slice is made for
    // the merged component under its current number.
    SourceMapSliceMaker().makeFullComponent(map, slice, refKf->getMapComponent());
    if (slice.getKeyframeIds().size() == 0) AR_REPORT("slice.getKeyframeIds().size() > 0");
    if (mSliceListener) mSliceListener->listen(slice);
    return true;
}

} // namespace Mapper
} // namespace SLAM
