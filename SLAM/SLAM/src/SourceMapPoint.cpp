/*
 * Keeps a map point's position, its surface normal and the record of which keyframes see it, and
 * computes the position from the rays of those sightings. The records lie in one growing array,
 * while an id-indexed container holds pointers into it, so both must change together whenever a
 * record is added or removed or the array grows. Adding a sighting also feeds the direction
 * towards the keyframe into a histogram, from which the normal can be read. A count of inlier
 * records is kept in step with their flags, and revision counters rise when observations or
 * position change.
 */
#include "SLAM/SourceMapPoint.h"

#include "SLAM/SourceKeyframe.h"

#include "AR/CV/MidPoint.h"
#include "AR/Common/Logger.h"

#include <cmath>

namespace SLAM {

namespace {

using AR::Math::Vec3F;

bool isFiniteVec(const Vec3F& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The ray of an observation from its keyframe: through (x, y, 1) in the
// camera, rotated into the world.
Vec3F worldRay(const SourceKeyframe& keyframe, const AR::Math::Vec2F& undistorted) {
    // The result is not of unit length: (0.75, 0) gives a ray of length 1.25. Code that needs
    // distances along the ray must normalise it first.
    return keyframe.getInversePose().rotation() * Vec3F(undistorted[0], undistorted[1], 1.f);
}

} // namespace

// The new point has neither a valid unique id nor a UUID; recreate is the way to build one with a
// known identity.
SourceMapPoint::Ptr SourceMapPoint::create(int32_t creationFrameIndex, bool holdConstant, bool isValid) {
    return Ptr(new SourceMapPoint(MapPointId::INVALID_UNIQUEID, AR::Common::UUID::nilUUID, holdConstant, isValid,
                                  creationFrameIndex));
}

SourceMapPoint::Ptr SourceMapPoint::recreate(MapPointId::UniqueId uniqueId, const AR::Common::UUID& uuid,
                                             int32_t creationFrameIndex, bool holdConstant, bool isValid) {
    return Ptr(new SourceMapPoint(uniqueId, uuid, holdConstant, isValid, creationFrameIndex));
}

SourceMapPoint::SourceMapPoint(MapPointId::UniqueId uniqueId, const AR::Common::UUID& uuid_, bool holdConstant_,
                               bool isValid_, int32_t creationFrameIndex_)
    : id(uniqueId), uuid(uuid_), isValid(isValid_), holdConstant(holdConstant_),
      creationFrameIndex(creationFrameIndex_) {}

SourceMapPoint::~SourceMapPoint() = default;

// Returns a record that has only its id set, or nullptr when no id is free or the insert fails.
// The pointer stays good only until the array next grows or is released, so callers should keep
// the id instead.
SourceMapPoint::Observation* SourceMapPoint::createObservation() {
    // Ids come from the counter, passing over the invalid id and any id a live
    // observation still carries (the counter wraps after 65536 creations).
    const ObservationContainer& live = observations;
    ObservationId::UniqueId uid = ObservationId::INVALID_UNIQUEID;
    // The 65536 tries visit each 16-bit value once, so a loop that ends without a hit proves that
    // none is free. The mask makes the value after 65535 come out as 0.
    for (uint32_t tries = 0; tries <= 0xFFFFu; ++tries) {
        const ObservationId::UniqueId candidate(static_cast<unsigned short>(nextObservationUniqueId & 0xFFFFu));
        ++nextObservationUniqueId;
        if (candidate == ObservationId::INVALID_UNIQUEID || live[ObservationId(candidate)])
            continue;
        uid = candidate;
        break;
    }
    if (uid == ObservationId::INVALID_UNIQUEID)
        return nullptr;

    // The slot is known only after the insert, which writes it into the proxy's id. Until the
    // entry is redirected further down, the container points at this local object, so no return
    // may come between.
    Observation proxy;
    proxy.id = ObservationId(uid);
    if (!observations.insert(&proxy)) {
        AR_REPORT("Failed to insert this point. This should never happen, since we don't pre-assign slots");
        return nullptr;
    }
    const uint32_t slot = proxy.id.getSlot().get();
    // With 16 records and a 17th slot the array grows to 32. After a release, with 40 slots in the
    // container, it starts at 16 and doubles through 32 to 64.
    if (observations.getNumSlots() > observationStorage.size()) {
        // Storage given back by the last removal comes back at the size the
        // doubling had reached: the smallest 16 * 2^k that holds every slot.
        const uint32_t oldSize = observationStorage.size();
        uint32_t size = oldSize * 2 > 16 ? oldSize * 2 : 16;
        while (size < observations.getNumSlots())
            size *= 2;
        AR::Common::Vector<Observation> grown;
        grown.resize(size);
        for (uint32_t i = 0; i < oldSize; ++i)
            grown[i] = observationStorage[i];
        // After the swap, grown owns the old records and keeps them alive to the end of this
        // block. The loop below depends on that, as it reads each entry's slot through its old
        // pointer before redirecting it.
        observationStorage.swap(grown);
        for (Observation*& entry : observations)
            if (entry != &proxy)
                entry = &observationStorage[entry->id.getSlot().get()];
    }
    Observation& record = observationStorage[slot];
    // A free slot must hold a cleared id, which removeObservation sees to; anything else means the
    // array and the container have drifted apart.
    if (record.id.isSlotValid() || record.id.isUniqueIdValid())
        AR_REPORT("!observationStorage[proxyObs.id.slot].id.isSlotValid() && "
                  "!observationStorage[proxyObs.id.slot].id.isUniqueIdValid()");
    record.id = proxy.id;
    // Replaces the pointer to the local proxy with the lasting record.
    observations[proxy.id] = &record;
    if (!(record.id == proxy.id))
        AR_REPORT("newObs->id == proxyObs.id");
    return &record;
}

// Returns an invalid id when the keyframe is null, the point is an outlier or no record can be
// made; in these cases the inlier count, histogram and observation revision stay unchanged. A new
// observation starts as an inlier.
ObservationId SourceMapPoint::addObservation(const SourceKeyframe* keyframe, const AR::Math::Vec2F& location,
                                             const AR::Math::Vec2F& undistortedLocation, float inverseDepth) {
    if (!keyframe) {
        AR_REPORT("keyframe!=nullptr");
        return ObservationId();
    }
    if (!isValid) {
        AR_LOG_ERROR("SourceMapPoint::addObservation(): Map point %d is an outlier - not adding observation for "
                     "keyframe %d",
                     int(id.getUniqueId().get()), int(keyframe->getId().getUniqueId().get()));
        return ObservationId();
    }
    Observation* obs = createObservation();
    if (!obs) {
        AR_LOG_ERROR("SourceMapPoint::addObservation(): Map point %d has no observation id left - not adding "
                     "observation for keyframe %d",
                     int(id.getUniqueId().get()), int(keyframe->getId().getUniqueId().get()));
        return ObservationId();
    }
    obs->keyframeId = keyframe->getId();
    obs->inlierChangeCount = 0;
    obs->inlier = 1;
    obs->inverseDepth = inverseDepth;
    obs->location = location;
    obs->undistortedLocation = undistortedLocation;
    ++numInlierObservations;
    // The direction runs from the point to the camera centre and uses the position as it is now,
    // so a position set later does not alter what was added here.
    addObservationDirection(keyframe->getInversePose().translation() - position);
    ++observationRevision;
    return obs->id;
}

void SourceMapPoint::addObservationDirection(const AR::Math::Vec3F& direction) {
    // A keyframe centre on the point itself gives no direction.
    const float length = AR::Math::length(direction);
    // Written as a negation so that a NaN length is turned away as well as zero.
    if (!(length > 0.f) || !std::isfinite(length))
        return;
    const Vec3F unit = direction * (1.f / length);
    // For a subnormal length the reciprocal overflows to infinity, so a length that passed the
    // first test can still give a useless vector.
    if (!isFiniteVec(unit))
        return;
    // Only a point without an estimate switches to the histogram; a status set by other means is
    // kept, although the direction is still counted.
    if (normalEstimationStatus == NULL_ESTIMATE)
        normalEstimationStatus = HISTOGRAM;
    orientationHistogram.addAndUpdateAverage(unit);
}

SourceMapPoint::Observation* SourceMapPoint::getObservation(const ObservationId& observationId) {
    Observation* const& entry = observations[observationId];
    return entry;
}

const SourceMapPoint::Observation* SourceMapPoint::getObservation(const ObservationId& observationId) const {
    const ObservationContainer& live = observations;
    return live[observationId];
}

// Takes the record out of the container, clears it for reuse and keeps the inlier count right. The
// directions already in the histogram stay there.
bool SourceMapPoint::removeObservation(const ObservationId& observationId) {
    Observation* obs = getObservation(observationId);
    if (!obs) {
        AR_LOG_ERROR("SourceMapPoint::removeObservation(): Cannot observation %d in map point %d",
                     int(observationId.getUniqueId().get()), int(id.getUniqueId().get()));
        AR_REPORT("false");
        return false;
    }
    // A copy of the full id, because the record's own id is wiped below.
    const ObservationId stored = obs->id;
    const uint32_t slot = stored.getSlot().get();
    if (!(slot < observationStorage.size() && observationStorage[slot].id == stored))
        AR_REPORT("observationStorage[obsId.slot].id==obsId");
    if (obs->isInlier()) {
        if (!(numInlierObservations > 0))
            AR_REPORT("numInlierObservations>0");
        --numInlierObservations;
    }
    observations.remove(stored);
    // The cleared id marks the slot as free, which createObservation checks before using it again.
    obs->id = ObservationId();
    if (observations.size() == 0) {
        // A point seen by no keyframe may live on with whoever holds it; it
        // keeps its free slots (their order picks the next slots) but not the
        // records.
        AR::Common::Vector<Observation> none;
        // Swapping with an empty vector gives the memory back when none goes out of scope. Record
        // pointers handed out earlier are then dangling.
        observationStorage.swap(none);
        observations.releaseIndexWhenEmpty();
    }
    ++observationRevision;
    return true;
}

// True means that the flag really changed. False covers both an unknown id and a flag that already
// had the wanted value, so it is not by itself a sign of failure.
bool SourceMapPoint::setObservationInlier(const ObservationId& observationId, bool inlier) {
    Observation* obs = getObservation(observationId);
    if (!obs) {
        AR_LOG_ERROR("SourceMapPoint::setObservationInlier(): Cannot find observation %d in map point %d",
                     int(observationId.getUniqueId().get()), int(id.getUniqueId().get()));
        AR_REPORT("false");
        return false;
    }
    if (obs->isInlier() == inlier)
        return false;
    // An invalid keyframe id is reported, but the flag is changed all the same.
    if (!obs->getKeyframeId().isUniqueIdValid()) {
        AR_REPORT("obs->getKeyframeId().isUniqueIdValid()");
        AR_LOG_ERROR("SourceMapPoint::setObservationInlier(): Observation %d of map point %d has no valid keyframe",
                     int(observationId.getUniqueId().get()), int(id.getUniqueId().get()));
        AR_REPORT("false");
    }
    // Counts changes since creation: going from inlier to outlier and back gives 2.
    ++obs->inlierChangeCount;
    obs->inlier = inlier ? 1 : 0;
    // The count must stay between 0 and the number of observations; the two checks below report
    // when it leaves that range.
    numInlierObservations += inlier ? 1 : -1;
    if (!(numInlierObservations >= 0))
        AR_REPORT("numInlierObservations >= 0");
    if (numInlierObservations > int32_t(observations.size())) {
        AR_LOG_ERROR("SourceMapPoint::setObservationInlier(): Map point %d has more inlier observations than overall "
                     "number of observations",
                     int(id.getUniqueId().get()));
        AR_REPORT("false");
    }
    ++observationRevision;
    return true;
}

bool SourceMapPoint::isObservationInlier(const ObservationId& observationId) const {
    const Observation* obs = getObservation(observationId);
    if (!obs) {
        AR_LOG_ERROR("SourceMapPoint::isObservationInlier(): Cannot find observation %d in map point %d",
                     int(observationId.getUniqueId().get()), int(id.getUniqueId().get()));
        AR_REPORT("false");
        return false;
    }
    return obs->isInlier();
}

// A linear search that returns the first match, or nullptr. The pointer refers to the record array
// and is subject to the same lifetime as any other record.
const SourceMapPoint::Observation* SourceMapPoint::getObservationForKeyframe(const KeyframeId& keyframeId) const {
    for (const Observation* obs : observations)
        if (obs->keyframeId == keyframeId)
            return obs;
    return nullptr;
}

// Sets the position to the middle of the shortest segment between the two viewing rays. A null or
// repeated keyframe computes nothing and answers whether a position was known before; a missing
// observation or parallel rays give false and leave the position alone.
bool SourceMapPoint::triangulateFromTwoObservations(const SourceKeyframe* k1, const SourceKeyframe* k2) {
    if (!k1 || !k2 || k1 == k2)
        return hasKnownPosition;
    const Observation* o1 = nullptr;
    const Observation* o2 = nullptr;
    // Inlier flags are not consulted here, unlike in triangulateFromAllInlierObservations.
    for (const Observation* obs : observations) {
        if (obs->keyframeId == k1->getId())
            o1 = obs;
        else if (obs->keyframeId == k2->getId())
            o2 = obs;
    }
    if (!o1 || !o2)
        return false;
    const auto direction = [](const SourceKeyframe& k, const AR::Math::Vec2F& u) {
        const float norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + 1.f);
        return worldRay(k, u) * (1.f / norm);
    };
    const Vec3F d1 = direction(*k1, o1->undistortedLocation), d2 = direction(*k2, o2->undistortedLocation);
    const Vec3F c1 = k1->getInversePose().translation(), c2 = k2->getInversePose().translation();
    const Vec3F n = AR::Math::cross(d1, d2);
    // Both directions have unit length, so this is the squared sine of the angle between them;
    // zero means parallel rays, for which the divisions below have no answer.
    const float nn = AR::Math::dot(n, n);
    if (nn == 0.f)
        return false;
    const Vec3F c21 = c2 - c1;
    // t1 and t2 are the distances along each ray to the closest approach. With c1 at the origin,
    // d1 = (0, 0, 1), c2 = (0.6, 0, 0) and d2 = (-0.6, 0, 0.8), n is (0, -0.6, 0) and nn 0.36, so
    // t1 = 0.288 / 0.36 = 0.8 and t2 = 0.36 / 0.36 = 1. Both rays meet at (0, 0, 0.8).
    const float t1 = AR::Math::dot(AR::Math::cross(c21, d2), n) / nn;
    const float t2 = AR::Math::dot(AR::Math::cross(c21, d1), n) / nn;
    // A negative distance would put the point behind a camera; isInFrontOfAllKeyframes is the test
    // for that.
    position = ((c1 + d1 * t1) + (c2 + d2 * t2)) * 0.5f;
    ++positionRevision;
    return true;
}

// Collects one ray per inlier observation, all with equal weight, and solves for a single point.
// Observations whose keyframe is not in the container are passed over, so fewer rays than inliers
// may take part.
bool SourceMapPoint::triangulateFromAllInlierObservations(const KeyframeContainer& keyframes) {
    AR::Common::Vector<Vec3F> origins, directions;
    AR::Common::Vector<float> weights;
    for (const Observation* obs : observations) {
        if (!obs->isInlier())
            continue;
        const AR::Common::SmartPtr<SourceKeyframe>& keyframe = keyframes[obs->keyframeId];
        if (!keyframe)
            continue;
        origins.push_back(keyframe->getInversePose().translation());
        directions.push_back(worldRay(*keyframe, obs->undistortedLocation));
        weights.push_back(1.f);
    }
    // A single ray fixes no depth, so at least two are needed.
    if (origins.size() < 2)
        return false;
    // The solver writes to a local, so a failed solve leaves the position and its revision as they
    // were.
    Vec3F point;
    if (!AR::CV::MidPoint::manyPoints(origins.data(), directions.data(), weights.data(), origins.size(), point,
                                      false))
        return false;
    position = point;
    ++positionRevision;
    return true;
}

// Outliers and observations without a keyframe in the container are ignored, so a point with
// nothing left to test counts as in front.
bool SourceMapPoint::isInFrontOfAllKeyframes(const KeyframeContainer& keyframes) const {
    for (const Observation* obs : observations) {
        if (!obs->isInlier())
            continue;
        const AR::Common::SmartPtr<SourceKeyframe>& keyframe = keyframes[obs->keyframeId];
        if (!keyframe)
            continue;
        const auto& r = keyframe->getInversePose().rotation().matrix();
        // The third column of the camera-to-world rotation is the camera's viewing axis in the
        // world. With no rotation, a centre at (0, 0, 1) and a point at (0, 0, 3), the depth is 2.
        // A depth of exactly 0 fails.
        const Vec3F axis(r(0, 2), r(1, 2), r(2, 2));
        const float depth = AR::Math::dot(position - keyframe->getInversePose().translation(), axis);
        if (!(depth > 0.f)) // a NaN depth is no depth in front
            return false;
    }
    return true;
}

// The transpositions must belong to the same rotation as the transformation. They depend on the
// rotation alone, so one table can serve all points that get the same move.
void SourceMapPoint::transform(const AR::Math::SE3<float>& transformation,
                               const int transpositions[OrientationHistogram::NUM_BINS]) {
    // Called for every point of the map: the products are written out.
    const auto& r = transformation.rotation().matrix();
    const Vec3F& t = transformation.translation();
    // Copies are needed because the loop overwrites x while y and z still have to be computed from
    // the old values.
    const Vec3F p = position, n = patchNormal;
    ++positionRevision;
    for (int i = 0; i < 3; ++i) {
        position[i] = r(i, 0) * p[0] + r(i, 1) * p[1] + r(i, 2) * p[2] + t[i];
        patchNormal[i] = r(i, 0) * n[0] + r(i, 1) * n[1] + r(i, 2) * n[2];
    }
    orientationHistogram.transform(transformation.rotation(), transpositions);
}

// Works out the transpositions itself, which suits single points, and leaves the position to the
// caller, as in mergeComponents.
void SourceMapPoint::rotatePatchNormal(const AR::Math::SO3<float>& rotation) {
    patchNormal = rotation * patchNormal;
    int transpositions[OrientationHistogram::NUM_BINS];
    OrientationHistogram::calculateTranspositions(rotation, transpositions);
    orientationHistogram.transform(rotation, transpositions);
}

// Statuses 1 and 2 take the mean of the histogram; 5, 7 and 10 take the stored normal. Anything
// else is reported and gives a zero vector, which must not be used as a direction.
AR::Math::Vec3F SourceMapPoint::getPatchNormal() const {
    switch (normalEstimationStatus) {
    case 1:
    case 2:
        return orientationHistogram.getMeanDirection();
    case 5:
    case 7:
    case 10:
        return patchNormal;
    default:
        AR_REPORT("You should not ask for a patch normal if you know you have a NULL_ESTIMATE");
        return Vec3F(0.f, 0.f, 0.f);
    }
}

// Tells whether the normal can be relied on. Status 7 says no here, although getPatchNormal does
// return a stored normal for it.
bool SourceMapPoint::getNormalStatus() const {
    switch (normalEstimationStatus) {
    case 5:
    case 10:
        return true;
    case 0:
    case 7:
        return false;
    default: {
        const int32_t n = orientationHistogram.getTotalCount();
        if (n < 20)
            return false;
        // At least three quarters of the count must fall into one bin: of 20, a top bin of 15
        // passes and one of 14 does not.
        return float(orientationHistogram.getMaxBinCount()) >= 0.75f * float(n);
    }
    }
}

void SourceMapPoint::makeOutlier() {
    // Going through setObservationInlier keeps the inlier count, change counts and observation
    // revision right. The records stay in place, so the pointers being walked over remain valid.
    for (Observation* obs : observations)
        if (obs->isInlier())
            setObservationInlier(obs->id, false);
    // The position itself is unchanged, but the counter rises so that a reader comparing revisions
    // notices the point.
    ++positionRevision;
    // From here on addObservation refuses this point.
    isValid = false;
}

// Reads the flags rather than the inlier count. A point without observations gives true.
bool SourceMapPoint::areAllObservationsOutliers() const {
    for (const Observation* obs : observations)
        if (obs->isInlier())
            return false;
    return true;
}

} // namespace SLAM
