// Map points from candidates: one camera's candidate list (addMapPoints) and
// the table merged over the cameras (addNewMapPoints).
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeBase.h"

#include "SLAM/SourceMap.h"

#include "AR/CV/MidPoint.h"
#include "AR/Common/Logger.h"

namespace SLAM {
namespace Mapper {

namespace {

bool isZero(const AR::Math::Vec3F& v) { return v[0] == 0.f && v[1] == 0.f && v[2] == 0.f; }

// The candidate's values on a point that the map-point set has just made.
void fillNewPoint(SourceMapPoint& point, const MapPointCandidate& c, const AR::Math::Vec3F& position) {
    // The revision moves together with the position; addMapPoints therefore saves and restores the
    // two as a pair.
    ++point.positionRevision;
    point.position = position;
    point.candidateMatrix = c.covariance;
    point.candidateFlag = c.marker;
    point.hasKnownPosition = c.hasPosition != 0;
    // An all-zero normal stands for none, and the point then keeps the normal state it was created
    // with. Any other normal is also entered as an observation direction.
    if (!isZero(c.normal)) {
        point.patchNormal = c.normal;
        point.addObservationDirection(c.normal);
        point.normalEstimationStatus = SourceMapPoint::HISTOGRAM;
    }
}

// Second half of an observation whose point side already exists. addMapPoints needs the halves
// apart: triangulation works from the point's observations, and the keyframe may hear of them only
// once the result is accepted.
void addKeyframeSide(SourceKeyframe& keyframe, const MapPointId& point, const ObservationId& observation) {
    SourceKeyframe::Observation record;
    record.mapPointId = point;
    record.observationId = observation;
    record.inlier = true;
    keyframe.addObservation(record);
}

// Takes back an observation this step gave a point (its keyframe side was
// never written).
void withdraw(SourceMapPoint& point, const ObservationId& observation, const SourceKeyframe& keyframe) {
    // An invalid id means that no observation was added, so callers can pass whatever id they hold
    // without checking it.
    if (!observation.isUniqueIdValid())
        return;
    point.removeObservation(observation);
    AR_LOG_VERBOSE("DBG9JUL : removed map point %d observation in keyframe %d", int(point.getId().getUniqueId().get()),
                   int(keyframe.getId().getUniqueId().get()));
}

} // namespace

// Each candidate goes through the same order: find or make the point, give it its observations,
// triangulate, then either write the keyframe sides or undo. A failed candidate does not stop the
// others or change the return value; only the logged counts tell how many got through.
bool MapCommandAddKeyframeBase::addMapPoints(const MapPointCandidateVector& candidateList, int cameraIndex,
                                             SourceKeyframe& keyframe, SourceMap& map) {
    size_t numAdded = 0, numCurrent = 0, numReference = 0;
    SourceMapPointSet& pointSet = map.getMapPointSet();
    SourceKeyframeSet& keyframeSet = map.getKeyframeSet();
    if (!candidateList.empty()) {
        // Room for the worst case: a candidate adds at most one record to this keyframe, even when
        // the keyframe is its own reference.
        keyframe.reserveObservations(keyframe.getObservations().size() + candidateList.size());
        const int32_t creationFrame = frameNumber(cameraIndex);
        for (const MapPointCandidate& c : candidateList) {
            SourceMapPoint::Ptr point;
            // -1 means no tracker id, so such a candidate gets a new point without a lookup.
            if (c.VIOid != -1)
                point = pointSet.getMapPoint(MapPointId(MapPointId::UniqueId(uint32_t(c.VIOid))));
            const bool reused = bool(point);
            if (!reused) {
                point = pointSet.createMapPoint(creationFrame, c.VIOid, false, true);
                AR_LOG_VERBOSE("MapCommandAddKeyframeBase::addMapPoints:: added map point %d", c.VIOid);
                if (!point) {
                    AR_LOG_ERROR("MapCommandAddKeyframeBase::addMapPoints(): can't create a map point");
                    continue;
                }
                fillNewPoint(*point, c, c.position);
                point->candidateKind = c.kind;
            }

            SourceKeyframe* reference = nullptr;
            if (c.refKeyframeId != KeyframeId::INVALID_UNIQUEID)
                reference = keyframeSet.getKeyframe(KeyframeId(c.refKeyframeId));
            ObservationId referenceObservation;
            // If the point already has an observation in the reference keyframe, that one stays
            // and referenceObservation remains invalid, which later prevents both a second
            // keyframe record and a withdrawal of the old observation.
            if (reference && !point->getObservationForKeyframe(reference->getId()))
                referenceObservation = point->addObservation(reference, c.refPixel, c.refIdeal, c.refInverseDepth);
            const ObservationId currentObservation =
                point->addObservation(&keyframe, c.pixel, c.ideal, c.inverseDepth);

            // A reused point's position is only replaced by a triangulation
            // that passes; a rejected one would leave it behind a keyframe.
            const AR::Math::Vec3F formerPosition = point->position;
            const uint32_t formerRevision = point->positionRevision;
            // The observations must be on the point by now, as triangulation works from them. The
            // in-front test comes second so that it judges the triangulated position, and it does
            // so against all keyframes of the map, not just these two.
            const bool accepted = point->triangulateFromTwoObservations(reference, &keyframe) &&
                                  point->isInFrontOfAllKeyframes(keyframeSet.getKeyframes());
            // A reused point is already in the set, so only a new one still has to be added. A new
            // one that is rejected or refused passes both branches below: no keyframe has a record
            // of it, so there is nothing to undo there.
            bool stored = reused;
            if (accepted && !reused) {
                stored = pointSet.addMapPoint(point);
                numAdded += stored ? 1 : 0;
            }
            if (accepted && stored) {
                if (referenceObservation.isUniqueIdValid()) {
                    addKeyframeSide(*reference, point->getId(), referenceObservation);
                    ++numReference;
                }
                if (reference != &keyframe) {
                    if (currentObservation.isUniqueIdValid()) {
                        addKeyframeSide(keyframe, point->getId(), currentObservation);
                        ++numCurrent;
                    }
                } else {
                    // The new keyframe is its own reference: the reference
                    // observation (or an earlier one) already stands for it.
                    withdraw(*point, currentObservation, keyframe);
                }
            } else if (reused) {
                // What this step gave the point goes again; its earlier
                // observations, which have their keyframe sides, stay.
                point->position = formerPosition;
                point->positionRevision = formerRevision;
                // reference is null when the candidate names none or the set does not hold it, so
                // it must be tested before it is dereferenced.
                if (reference)
                    withdraw(*point, referenceObservation, *reference);
                withdraw(*point, currentObservation, keyframe);
            }
        }
    }
    AR_LOG_INFO("MapCommandAddKeyframeBase::addMapPoints: %zu map points added, %zu kf current obs added, %zu prev kf "
                "obs added",
                numAdded, numCurrent, numReference);
    return true;
}

// True does not imply a triangulated position: with fewer than two keyframes found, position stays
// as the caller set it. False means that the rays gave no point, or one that is not in front of
// every camera used. position is written only at the end, so a failure leaves it unchanged too.
bool MapCommandAddKeyframeBase::triangulateFromObservations(const ObservationList& observations,
                                                            const SourceKeyframeSet::Keyframes& keyframes,
                                                            AR::Math::Vec3F& position) {
    AR::Common::SmallVector<Pose, 2 * MAX_NUM_CAMERAS> poses; // camera to world
    AR::Common::SmallVector<AR::Math::Vec2F, 2 * MAX_NUM_CAMERAS> ideals;
    for (const Observation& o : observations) {
        // An observation may name a keyframe that the set does not hold. Skipping it before either
        // push keeps poses and ideals matched by index.
        const SourceKeyframe::Ptr& keyframe = keyframes[KeyframeId(KeyframeId::UniqueId(o.keyframeId))];
        if (!keyframe)
            continue;
        poses.push_back(keyframe->getInversePose());
        ideals.push_back(o.ideal);
    }
    if (poses.size() < 2)
        return true;
    AR::Math::Vec3F point;
    if (!AR::CV::MidPoint::manyPoints<float>(poses.data(), ideals.data(), poses.size(), point))
        return false;
    for (const Pose& pose : poses) {
        // The third column of the camera-to-world rotation is the viewing axis in world
        // coordinates, so the dot product is the point's depth. With identity rotation and the
        // camera at (0, 0, 1), a point at (0, 0, 3) gives 2 and passes, while (0, 0, 0.5) gives
        // -0.5 and fails. The negated comparison rejects not-a-number as well.
        const auto& r = pose.rotation().matrix();
        const AR::Math::Vec3F axis(r(0, 2), r(1, 2), r(2, 2));
        if (!(AR::Math::dot(point - pose.translation(), axis) > 0.f))
            return false;
    }
    position = point;
    return true;
}

// Works on the table that createNewMapPointCandidateList built. The position is settled before a
// point is even made, so unlike addMapPoints this needs no rollback.
bool MapCommandAddKeyframeBase::addNewMapPoints(SourceMap& map) {
    size_t numAdded = 0, numCurrent = 0, numReference = 0;
    SourceMapPointSet& pointSet = map.getMapPointSet();
    SourceKeyframeSet& keyframeSet = map.getKeyframeSet();
    // An entry can merge several cameras, so the frame number of camera 0 serves for all points
    // made here.
    const int32_t creationFrame = frameNumber(0);
    for (auto& entry : newMapPointCandidates) {
        const NewMapPointCandidate& candidate = entry.second;
        // Starts from the candidate's own position, which survives when too few keyframes are
        // found to triangulate.
        AR::Math::Vec3F position = candidate.mpc.position;
        if (!triangulateFromObservations(candidate.observations, keyframeSet.getKeyframes(), position))
            continue;
        if (candidate.mpc.VIOid != -1 &&
            pointSet.getMapPoint(MapPointId(MapPointId::UniqueId(uint32_t(candidate.mpc.VIOid))))) {
            // One unique id never names two points: the existing one stays alone.
            AR_REPORT("map->getMapPointSet().mapPointIdExists(MapPointId(MapPointId::UniqueId(candidate.mpc.VIOid))) "
                      "== false");
            continue;
        }
        SourceMapPoint::Ptr point = pointSet.createMapPoint(creationFrame, candidate.mpc.VIOid, false, true);
        if (!point) {
            AR_LOG_ERROR("MapCommandAddKeyframeBase::addMapPoints(): can't create a map point");
            continue;
        }
        fillNewPoint(*point, candidate.mpc, position);
        // The set must accept the point before any observation is written; otherwise keyframes
        // would hold records of a point that the map lacks.
        if (!pointSet.addMapPoint(point))
            continue;
        AR_LOG_VERBOSE("MapCommandAddKeyframeBase::addNewMapPoints:: added map point %d", candidate.mpc.VIOid);
        ++numAdded;
        for (const Observation& o : candidate.observations) {
            SourceKeyframe* keyframe = keyframeSet.getKeyframe(KeyframeId(KeyframeId::UniqueId(o.keyframeId)));
            if (!keyframe)
                continue;
            if (!addObservationPair(*point, *keyframe, o.pixel, o.ideal, candidate.mpc.inverseDepth))
                continue;
            bool isNew = false;
            // Compares pointers to tell this step's keyframes from older ones; the result only
            // picks which logged counter grows.
            for (const SourceKeyframe::Ptr& k : newKeyframes)
                isNew = isNew || k.get() == keyframe;
            ++(isNew ? numCurrent : numReference);
        }
    }
    AR_LOG_INFO("MapCommandAddKeyframeBase::addNewMapPoints: %zu map points added, %zu kf current obs added, %zu prev "
                "kf obs added",
                numAdded, numCurrent, numReference);
    return true;
}

} // namespace Mapper
} // namespace SLAM
