/*
 * Keeps an observation's links to its feature and its keyframe, and answers with the invalid id
 * while a link is unset. The links do not own their targets.
 */
#include "NewRelocator/Map.h"

#include "AR/Common/Logger.h"

namespace NewRelocator {

UUID Observation::getFeatureID() const { return ownerFeature_Ptr ? ownerFeature_Ptr->getID() : INVALID_UUID; }

UUID Observation::getKeyframeID() const { return ownerKeyframe_Ptr ? ownerKeyframe_Ptr->getID() : INVALID_UUID; }

FeaturePtr Observation::getFeature() const {
    AR_ASSERT(ownerFeature_Ptr);
    return ownerFeature_Ptr;
}

void Observation::setFeature(FeaturePtr f) {
    // Moving to another feature takes detachFromFeature first.
    AR_ASSERT(!ownerFeature_Ptr);
    ownerFeature_Ptr = f;
}

void Observation::setKeyframe(KeyframePtr k) {
    AR_ASSERT(!ownerKeyframe_Ptr);
    ownerKeyframe_Ptr = k;
}

void Observation::detachFromFeature() {
    AR_ASSERT(ownerFeature_Ptr);
    ownerFeature_Ptr = nullptr;
}

} // namespace NewRelocator
