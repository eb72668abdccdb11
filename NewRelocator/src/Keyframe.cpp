/*
 * Ties keyframes and keyframe groups to the map that holds them, and observations to their
 * keyframe. The map pointer is set once, before observations are looked up, because a keyframe
 * stores just their ids and resolves them in that map.
 */
#include "NewRelocator/Keyframe.h"

#include "ObservationLookup.h"

namespace NewRelocator {

void KeyframeGroup::setMap(const MapPtr pmap) {
    AR_ASSERT(!ownerMap_Ptr);
    ownerMap_Ptr = pmap;
}

UUID KeyframeGroup::getMapID() const {
    AR_ASSERT(ownerMap_Ptr);
    return ownerMap_Ptr ? ownerMap_Ptr->getID() : INVALID_UUID;
}

void Keyframe::setMap(const MapPtr pmap) {
    AR_ASSERT(!ownerMap_Ptr);
    // A keyframe that already names a group needs that group in the map. A violation is logged and
    // the map is set all the same.
    if (getKeyframeGroupID() != INVALID_UUID && (!pmap || pmap->getKeyframeGroups().count(getKeyframeGroupID()) == 0))
        AR::Common::logError(
            "getKeyframeGroupID()==INVALID_UUID || pmap->getKeyframeGroups().count(getKeyframeGroupID())>0",
            __FILE__, __PRETTY_FUNCTION__, __LINE__);
    ownerMap_Ptr = pmap;
}

MapPtr Keyframe::getMap() const {
    AR_ASSERT(ownerMap_Ptr);
    return ownerMap_Ptr;
}

UUID Keyframe::getMapID() const { return ownerMap_Ptr ? ownerMap_Ptr->getID() : INVALID_UUID; }

void Keyframe::setKeyframeGroupID(const UUID id, int index) {
    // The same group may be given again with a new index, but a keyframe cannot move to another
    // group.
    AR_ASSERT(keyframeGroupID == INVALID_UUID || keyframeGroupID == id);
    keyframeGroupID = id;
    keyframeGroupIndex = index;
}

const ObservationUPtr& Keyframe::getObservation(const UUID obID) const {
    // Throws when the id cannot be resolved, where findObservation returns null.
    return detail::getObservation(ownerMap_Ptr, observations, obID);
}

const ObservationUPtr* Keyframe::findObservation(const UUID obID) const {
    return detail::findObservation(ownerMap_Ptr, observations, obID);
}

void Keyframe::addObservation(const ObservationUPtr& o) {
    AR_ASSERT(o->getKeyframeID() == INVALID_UUID);
    const bool inserted = observations.insert(o->getID()).second;
    if (!inserted)
        AR::Common::logError("ret.second", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // The feature learns of this keyframe here, so an observation needs its feature before it is
    // added.
    if (o->getFeatureID() != INVALID_UUID)
        o->getFeature()->addObservedKeyframe(o->getID(), getID());
    o->setKeyframe(this);
}

} // namespace NewRelocator
