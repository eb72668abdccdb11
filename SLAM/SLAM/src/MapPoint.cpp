#include "SLAM/MapPoint.h"

namespace SLAM {

const MapPoint::Observation* MapPoint::getObservation(ObservationId::UniqueId id) const {
    for (const Observation& observation : observations)
        if (observation.observationId == id)
            return &observation;
    return nullptr;
}

uint32_t MapPoint::packFrameAndBACount(uint32_t creationFrameIndex, uint32_t numBundleAdjustedObservations) {
    // Unmasked, a large frame index would spill into the count.
    const uint32_t count = numBundleAdjustedObservations < MAX_BUNDLE_ADJUSTED_OBSERVATIONS
                               ? numBundleAdjustedObservations
                               : MAX_BUNDLE_ADJUSTED_OBSERVATIONS;
    return (creationFrameIndex & CREATION_FRAME_MASK) | (count << 24);
}

} // namespace SLAM
