/*
 * Copies a point of the source map into a compact MapPoint and packs two of its counters into one
 * word. The constructor appends the observations it keeps to the map's shared vector and views
 * them as one contiguous range, so the points of a map have to be built one after another.
 * getObservation() searches just that range.
 */
#include "SLAM/MapPoint.h"

#include "SLAM/Map.h"
#include "SLAM/SourceMapPoint.h"

#include "AR/Common/Logger.h"

namespace SLAM {

MapPoint::MapPoint(const SourceMapPoint& mapPoint, const AR::Common::BitField& selected, Map& map)
    : uniqueId(mapPoint.getId().getUniqueId()), position(mapPoint.getPosition()),
      positionRevision(mapPoint.positionRevision), observationRevision(mapPoint.observationRevision),
      numInlierObservations(static_cast<uint32_t>(mapPoint.getNumInlierObservations())),
      hasNormal(mapPoint.getNormalStatus()) {
    // A point without an estimate has the zero normal; asking for it would
    // only report that.
    if (mapPoint.getNormalEstimationStatus() != SourceMapPoint::NULL_ESTIMATE)
        patchNormal = mapPoint.getPatchNormal();
    AR_ASSERT(mapPoint.getNumBundleAdjustedObservations()<=255);
    const uint32_t creationFrame = static_cast<uint32_t>(mapPoint.getCreationFrameIndex());
    // Only logged: packFrameAndBACount() masks the index, so the stored frame then loses its high
    // bits.
    if (creationFrame > CREATION_FRAME_MASK)
        AR::Common::logError("mapPoint.getCreationFrameIndex()<=CREATION_FRAME_MASK", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
    frameAndBACount = packFrameAndBACount(creationFrame, mapPoint.getNumBundleAdjustedObservations());

    // Kept as an index, because push_back may move the vector; the pointer is formed after the
    // last append.
    const uint32_t first = map.observations.size();
    uint32_t count = 0;
    for (const SourceMapPoint::Observation* source : mapPoint.getObservations()) {
        if (!source->isInlier())
            continue;
        const uint32_t slot = source->getKeyframeId().getSlot().get();
        // The size test comes first, so a slot beyond the bit field counts as not selected.
        if (slot >= selected.size() || !selected.isBitSet(slot))
            continue;
        Observation observation;
        observation.location = source->location;
        observation.undistortedLocation = source->undistortedLocation;
        observation.observationId = source->getId().getUniqueId();
        observation.keyframeId = source->getKeyframeId().getUniqueId();
        map.observations.push_back(observation);
        ++count;
    }
    // The copier fixes the views up should a later append move the vector.
    observations = AR::Common::ArrayView<const Observation>(map.observations.data() + first, count);
}

// Null also for an observation that the source point has but the constructor left out, as an
// outlier or for an unselected keyframe.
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
    // The count sits in bits 24 and up: frame 5 with count 3 gives 0x03000005.
    return (creationFrameIndex & CREATION_FRAME_MASK) | (count << 24);
}

} // namespace SLAM
