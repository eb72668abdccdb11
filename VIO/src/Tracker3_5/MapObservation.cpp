/*
 * Assigns one map observation to another, sharing the image stack rather than duplicating its
 * pixels.
 */
#include "Tracker3_5/MapObservation.h"

namespace VIO {

MapObservation& MapObservation::operator=(const MapObservation& other) {
    camCoords = other.camCoords;
    pixel = other.pixel;
    frameId = other.frameId;
    // Already sharing the stack: no count is touched.
    if (image != other.image)
        image = other.image;
    worldToCamera = other.worldToCamera;
    cameraToWorld = other.cameraToWorld;
    return *this;
}

// Copies as well, so the source keeps its image reference and stays usable.
MapObservation& MapObservation::operator=(MapObservation&& other) {
    return *this = static_cast<const MapObservation&>(other);
}

} // namespace VIO
