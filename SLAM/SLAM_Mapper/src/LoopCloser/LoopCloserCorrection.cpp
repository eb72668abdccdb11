// The loop closer's map correction: the pose graph over the primary
// keyframes, the re-triangulation of every map point from its rays, and the
// bundle adjustments around the gap and over the whole map.
#include "LoopCloserSupport.h"

#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/MapOptimizer/PoseGraph.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/CV/MidPoint.h"
#include "AR/Common/Logger.h"

#include <cmath>

namespace SLAM {
namespace Mapper {

using namespace LoopCloserSupport;

namespace {

// The primary keyframe of k's rig: k itself when flagged primary.
SourceKeyframe* primaryOf(SourceMap* map, SourceKeyframe* k) {
    if (k->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) return k;
    // For a secondary the map is asked for its primary. The result is null if there is none, which
    // callers must handle.
    const KeyframeId* id = map->getKeyFramePrimaryCam(k->getId());
    return id ? map->getKeyframeSet().getKeyframe(*id) : nullptr;
}

// The ray in world axes through the observation on the plane at depth 1. It is not normalized: a
// location of (0.3, 0.4) gives a length of about 1.118.
AR::Math::Vec3F rayDirection(const SourceKeyframe& k, const SourceMapPoint::Observation& o) {
    return k.getInversePose().rotation() *
           AR::Math::Vec3F(o.undistortedLocation[0], o.undistortedLocation[1], 1.f);
}

// The point's z in the camera frame; a positive value lies in front of the camera.
float depthIn(const SourceKeyframe& k, const AR::Math::Vec3F& x) { return (k.getPose() * x)[2]; }

} // namespace

// First pass: gives a point from equally weighted rays, as no depth is known yet. Observations
// whose keyframe is gone go to invalid; outliers and null entries go to neither list. Apart from
// weights, the output lists are appended to, so the caller has to empty them.
bool LoopCloser::triangulateValidObservations(const SourceMapPoint::ObservationContainer& observations,
                                              ObservationList& valid, ObservationList& invalid,
                                              const SourceKeyframeSet& keyframes, AR::Math::Vec3F& point,
                                              Vec3List& origins, Vec3List& directions, FloatList& weights) {
    for (const SourceMapPoint::Observation* o : observations) {
        if (!o || !o->isInlier()) continue;
        const SourceKeyframe* k = keyframes.getKeyframe(o->getKeyframeId());
        if (!k) {
            invalid.push_back(o);
            continue;
        }
        valid.push_back(o);
        origins.push_back(k->getInversePose().translation());
        directions.push_back(rayDirection(*k, *o));
    }
    weights.clear();
    for (size_t i = 0; i < origins.size(); ++i) weights.push_back(1.f);
    // A single ray does not fix a position along itself, so two are the minimum.
    if (origins.size() < 2) return false;
    return AR::CV::MidPoint::manyPoints(origins.begin(), directions.begin(), weights.begin(),
                                        unsigned(origins.size()), point, false);
}

// Second pass: uses the first pass's point to measure depths, drops observations that see it from
// behind and solves again with weights. point is both input and output; the depths are taken in
// the loop, before the solver writes the new position.
bool LoopCloser::triangulateValidObservations(ObservationList& observations, ObservationList& valid,
                                              ObservationList& invalid, const SourceKeyframeSet& keyframes,
                                              AR::Math::Vec3F& point, Vec3List& origins, Vec3List& directions,
                                              FloatList& weights) {
    for (const SourceMapPoint::Observation* o : observations) {
        // The first pass hands over inlier observations with a keyframe only;
        // anything else is reported and left out.
        if (!(o != nullptr && o->isInlier())) {
            AR_REPORT("obs != NULL && obs->isInlier()");
            continue;
        }
        const SourceKeyframe* k = keyframes.getKeyframe(o->getKeyframeId());
        if (!k) {
            AR_REPORT("kf != NULL");
            continue;
        }
        const float depth = depthIn(*k, point);
        // Written as a negation so that a NaN depth is dropped along with zero and negative ones;
        // this also keeps the division below from dividing by zero.
        if (!(depth > 0.f)) {
            invalid.push_back(o);
            continue;
        }
        valid.push_back(o);
        origins.push_back(k->getInversePose().translation());
        directions.push_back(rayDirection(*k, *o));
        // Near cameras count for more, since the same angular error shifts a near point less:
        // depth 2 gives weight 0.5, depth 10 gives 0.1.
        weights.push_back(1.f / depth);
    }
    if (origins.size() < 2) return false;
    return AR::CV::MidPoint::manyPoints(origins.begin(), directions.begin(), weights.begin(),
                                        unsigned(origins.size()), point, false);
}

void LoopCloser::optimizePoseGraph(SourceMap* map, SourceKeyframe* refKf, const Pose& loopPose,
                                   SourceKeyframe* otherKf, MapOptimizer::PoseGraph& poseGraph) {
    // The graph is built while the keyframes still have their old poses. The reference takes its
    // loop pose afterwards, and the loop edges are added after that.
    poseGraph.buildGraph(map, loopCloserConfig.numAdditionalLinks);
    SourceKeyframe* refPrimary = primaryOf(map, refKf);
    SourceKeyframe* otherPrimary = primaryOf(map, otherKf);
    if (!refPrimary) AR_REPORT("map->getKeyFramePrimaryCam(refKf->getId()) != nullptr");
    if (!otherPrimary) AR_REPORT("map->getKeyFramePrimaryCam(otherKf->getId()) != nullptr");
    // Without both primaries the graph cannot hold the loop: leave it unsolved.
    if (!refPrimary || !otherPrimary) return;

    if (refPrimary == refKf) {
        ++refKf->revision;
        refKf->setPose(loopPose);
    } else {
        // The graph works on primaries, so a secondary's loop pose is carried over to its rig's
        // primary: from the world to the secondary camera, then from there to the reference
        // camera.
        refPrimary->setPose(refKf->getCamera()->getLocalToCamReference() * loopPose);
        ++refPrimary->revision;
    }
    KeyframeIdVector constant;
    // One keyframe has to stay fixed, because relative constraints alone would let the whole graph
    // shift freely. Holding the other side makes the correction act on the reference's side.
    constant.push_back(otherPrimary->getId());
    if (loopCloserConfig.fixRefKeyframe) {
        // With both ends held, the loop is imposed by their fixed poses and no loop edge is added.
        constant.push_back(refPrimary->getId());
    } else {
        // Counted in 64 bits; once the graph has no room left every later edge is
        // refused as well, so the loop ends there, whatever the setting says.
        const uint64_t loopEdges = 2 * uint64_t(loopCloserConfig.numAdditionalLinks) + 1;
        // The same edge is requested 2n + 1 times for n additional links: one request for n = 0,
        // five for n = 2.
        for (uint64_t i = 0; i < loopEdges; ++i)
            if (!poseGraph.addEdge(refPrimary, otherPrimary)) break;
    }
    // If prepare() fails, nothing is solved or applied, yet the reference primary keeps the loop
    // pose set above.
    if (poseGraph.prepare(map, constant)) {
        MapOptimizer::Base::Solver& s = poseGraph.mSolver;
        s.initialRegularization = 1.0f;
        s.innerLoops = true;
        s.maxIterations = 50;
        s.deltaInfThreshold = 1e-10f;
        s.relErrorThreshold = 1e-10f;
        s.deltaErrorThreshold = 0.f;
        s.estimateWeights = true;
        s.estimateWeightsOnTrial = true;
        s.verbose = false;
        poseGraph.mSolveTiming.beginSection(true);
        poseGraph.mLastResult = s.solve(poseGraph.mSystem);
        poseGraph.mSolveTiming.endSection();
        poseGraph.applyPoseUpdates(map, true);
    }
    AR_LOG_INFO("%s", poseGraph.log("LoopCloser"));
}

// Moves the map points to fit the corrected keyframes. Points seen by the newest keyframe alone
// follow it rigidly; others are triangulated in two passes and become outliers if either pass
// fails. For the rest, bad observations are removed and the patch normal is turned with the
// nearest keyframe. savedPose has to be that newest keyframe's pose before the correction.
void LoopCloser::retriangulateAllMapPoints(SourceMap* map, const AR::Math::SE3<float>& savedPose,
                                           OldRotations& oldRotations, const SourceKeyframe* savedKeyframe) {
    size_t outliers = 0;
    float n = 0.f, mean = 0.f, m2 = 0.f;
    ObservationList valid, valid2, invalid;
    Vec3List origins, directions;
    FloatList weights;
    const SourceKeyframeSet& keyframes = map->getKeyframeSet();

    // The keyframe with the highest unique id; its lone points move rigidly.
    const SourceKeyframe* newest = savedKeyframe;
    if (!newest)
        for (const SourceKeyframe::Ptr& k : keyframes.getKeyframes())
            if (!newest || newest->getId().getUniqueId() < k->getId().getUniqueId()) newest = k.get();

    // Points are only read through the set while their observations change.
    AR::Common::Vector<SourceMapPoint*> points;
    // Collected up front because the loop below can remove points from the map, which would
    // disturb an iteration over the set itself.
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints())
        if (p && p->getIsValid()) points.push_back(p.get());

    for (SourceMapPoint* p : points) {
        const auto& obs = p->getObservations();
        // One ray cannot be triangulated, but its point can keep its place relative to the camera.
        // A lone point of another keyframe falls through, fails the first pass and becomes an
        // outlier.
        if (obs.size() == 1 && newest) {
            const SourceMapPoint::Observation* only = nullptr;
            for (const SourceMapPoint::Observation* o : obs) only = o;
            if (only && only->getKeyframeId().getUniqueId() == newest->getId().getUniqueId()) {
                // From the old world into the camera, then out through the corrected pose. If the
                // centre moves from (1, 0, 0) to (1.2, 0, 0) without turning, a point at (1, 0, 4)
                // goes to (1.2, 0, 4).
                const AR::Math::SE3<float> m = newest->getInversePose() * savedPose;
                p->position = m * p->position;
                ++p->positionRevision;
                p->rotatePatchNormal(m.rotation());
                continue;
            }
        }
        valid.clear();
        valid2.clear();
        invalid.clear();
        origins.clear();
        directions.clear();
        AR::Math::Vec3F x = p->getPosition();
        if (!triangulateValidObservations(obs, valid, invalid, keyframes, x, origins, directions, weights)) {
            map->makeMapPointOutlier(p->getId());
            ++outliers;
            continue;
        }
        // Emptied again because the second pass appends too. invalid is left alone on purpose: it
        // collects the rejects of both passes and of the checks below, to be removed together.
        origins.clear();
        directions.clear();
        weights.clear();
        if (!triangulateValidObservations(valid, valid2, invalid, keyframes, x, origins, directions, weights)) {
            map->makeMapPointOutlier(p->getId());
            ++outliers;
            continue;
        }
        p->position = x;
        ++p->positionRevision;

        const SourceKeyframe* nearest = nullptr;
        float nearestD2 = 0.f;
        for (const SourceMapPoint::Observation* o : valid2) {
            const SourceKeyframe* k = keyframes.getKeyframe(o->getKeyframeId());
            if (!k) continue;
            const AR::Math::Vec3F c = k->getPose() * x;
            // Tested again, since the second pass's depths belong to the first point and x has
            // moved since.
            if (!(c[2] > 0.f)) {
                invalid.push_back(o);
                continue;
            }
            AR::Math::Vec2F pixel;
            const bool rs = k->getCamera() && k->getCamera()->getRSCorrector().rsCorrectionEnable;
            if (!projectWorldPoint(*k, x, pixel)) {
                // Only a failed rolling-shutter projection drops the observation.
                if (rs) invalid.push_back(o);
                continue;
            }
            const float e = pixelDistance(pixel, o->location);
            n += 1.f;
            // Running mean and sum of squared deviations, without storing the errors. Errors of 1
            // and 3 pixels give a mean of 2 and m2 = 2, hence a deviation of about 1.41.
            const float d = e - mean;
            mean += d / n;
            m2 += d * (e - mean);
            const AR::Math::Vec3F dc = k->getInversePose().translation() - x;
            const float d2 = dc[0] * dc[0] + dc[1] * dc[1] + dc[2] * dc[2];
            // Squared distances are enough for a comparison; on a tie the earlier observation
            // stays.
            if (!nearest || d2 < nearestD2) {
                nearest = k;
                nearestD2 = d2;
            }
        }
        if (!nearest) {
            // With no usable observation there is no keyframe to turn the normal with, so it is
            // left as it is and just the status is set.
            p->normalEstimationStatus = 1;
        } else {
            const uint16_t uid = nearest->getId().getUniqueId().get();
            auto old = oldRotations.find(uid);
            if (old == oldRotations.end()) old = oldRotations.insert({uid, AR::Math::SO3<float>()}).first;
            const AR::Math::SO3<float> oldTransposed(old->second.matrix().T(), AR::Math::detail::NoEnforce());
            // The new rotation times the transposed old one is the turn this keyframe made in the
            // world. A camera that went from 10 to 25 degrees about one axis turns the normal by
            // 15.
            p->rotatePatchNormal(nearest->getInversePose().rotation() * oldTransposed);
        }
        for (const SourceMapPoint::Observation* o : invalid) {
            // Both ids are copied first, because o may no longer be valid after the point drops
            // it. The observation is then removed from the point and from the keyframe, so neither
            // refers to a link the other has lost.
            const KeyframeId kfId = o->getKeyframeId();
            const ObservationId obsId = o->id;
            p->removeObservation(obsId);
            if (SourceKeyframe* k = map->getKeyframeSet().getKeyframe(kfId)) k->removeObservation(p->getId());
        }
        // Every sighting dropped: the point leaves the map (p is gone with it).
        map->removeMapPointIfUnseen(p->getId());
    }
    // Sample deviation with n - 1; with fewer than two errors it is 0 instead of a division by
    // zero.
    const float sd = n > 1.f ? std::sqrt(m2 / (n - 1.f)) : 0.f;
    AR_LOG_INFO("LoopCloser::retriangulateAllMapPoints(): %zu points became outliers, reproj error avg: %.2f pix, "
                "std-dev: %.2f pix",
                outliers, double(mean), double(sd));
}

// With two keyframes it adjusts their joined neighbourhoods, otherwise the whole map. A first
// keyframe without a second means the whole map with that keyframe held constant.
void LoopCloser::bundleAdjust(SourceMap* map, SourceKeyframe* a, SourceKeyframe* b) {
    SourceMapSlice slice;
    SourceMapSliceMaker maker;
    if (a && b) {
        SourceMapSlice other;
        maker.makeFromKeyframeNeighbours(map, a->getId(), 0, 15, 10, 0.1f, false, slice);
        maker.makeFromKeyframeNeighbours(map, b->getId(), 0, 15, 10, 0.1f, false, other);
        // Both neighbourhoods go into one solve, so that the two sides of the gap are adjusted
        // against each other.
        slice.merge(other);
    } else {
        maker.makeFull(map, slice);
    }
    uint32_t primaries = 0;
    for (const KeyframeId& id : slice.getKeyframeIds()) {
        const SourceKeyframe* k = map->getKeyframeSet().getKeyframe(id);
        if (k && k->isFlagSet(KEYFRAME_PRIMARY_CAMERA)) ++primaries;
    }
    // Raised or lowered to the primaries in this slice, so the limit fits a small gap as well as
    // the full map. Ids without a keyframe are not counted.
    bundleAdjuster.mMaxKeyframes = primaries;
    // The keyframe on the other side serves as reference; without one, unique id 0 is used.
    const KeyframeId reference = b ? KeyframeId(b->getId().getUniqueId()) : KeyframeId(KeyframeId::UniqueId(0));
    if (bundleAdjuster.prepare(slice, reference, false, nullptr, nullptr)) {
        if (a && !b) bundleAdjuster.makeKeyframeConstant(a);
        bundleAdjuster.mSolveTiming.beginSection(true);
        bundleAdjuster.mLastResult = bundleAdjuster.mSolver.solve(bundleAdjuster.mSystem);
        bundleAdjuster.mSolveTiming.endSection();
        MapOptimizer::Utils::updateKeyframes(slice);
    }
    // Runs even when prepare() refused the slice and no pose changed.
    map->updateAnchors();
}

} // namespace Mapper
} // namespace SLAM
