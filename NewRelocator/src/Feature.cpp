/*
 * Keeps the links between a feature, its map and the observations of it. Observations are held as
 * IDs and looked up through the owner map given to setMap. A second table leads from a keyframe to
 * the one observation made in it, and adding or releasing an observation updates both tables.
 */
#include "NewRelocator/Feature.h"

#include "ObservationLookup.h"

namespace NewRelocator {

void Feature::setMap(const MapPtr pmap) {
    AR_ASSERT(!ownerMap_Ptr);
    ownerMap_Ptr = pmap;
}

UUID Feature::getMapID() const { return ownerMap_Ptr ? ownerMap_Ptr->getID() : INVALID_UUID; }

const ObservationUPtr& Feature::getObservation(const UUID obID) const {
    return detail::getObservation(ownerMap_Ptr, observations, obID);
}

const ObservationUPtr* Feature::findObservation(const UUID obID) const {
    return detail::findObservation(ownerMap_Ptr, observations, obID);
}

void Feature::addObservation(const ObservationUPtr& o) {
    AR_ASSERT(o->getFeatureID() == INVALID_UUID);
    const bool inserted = observations.insert(o->getID()).second;
    if (!inserted)
        AR::Common::logError("ret.second", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    // An observation may join before it has a keyframe; addObservedKeyframe is then the way to
    // record the link.
    if (o->getKeyframeID() != INVALID_UUID) {
        if (!ownerMap_Ptr || ownerMap_Ptr->getKeyframes().count(o->getKeyframeID()) == 0)
            AR::Common::logError("ownerMap_Ptr->getKeyframes().count(o->getKeyframeID()) > 0", __FILE__,
                                 __PRETTY_FUNCTION__, __LINE__);
        addObservedKeyframe(o->getID(), o->getKeyframeID());
    }
    o->setFeature(this);
}

void Feature::addObservedKeyframe(const UUID obID, const UUID kfID) {
    // One observation per keyframe: a second one would overwrite the first link.
    AR_ASSERT(keyframeObservationMap.count(kfID) == 0);
    keyframeObservationMap[kfID] = obID;
}

void Feature::releaseObservation(const ObservationUPtr& o) {
    AR_ASSERT(o->getFeatureID() == getID());
    AR_ASSERT(observations.count(o->getID()) > 0);
    AR_ASSERT(o->getKeyframeID() != INVALID_UUID);
    AR_ASSERT(keyframeObservationMap.count(o->getKeyframeID()) > 0);
    // The keyframe ID is still needed as a key here, so detaching comes last.
    observations.erase(o->getID());
    keyframeObservationMap.erase(o->getKeyframeID());
    o->detachFromFeature();
}

} // namespace NewRelocator
