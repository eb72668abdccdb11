// SLAM::MapPoint: one map point of a tracker's map copy, with the inlier
// observations that fall into the copy's keyframes. The observations live in
// the map's one observation vector; a point holds a view of its run there,
// valid while that vector is not changed.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/ArrayView.h"
#include "AR/Common/BitField.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

class Map;
class SourceMapPoint;

class MapPoint {
public:
    static constexpr uint32_t CREATION_FRAME_MASK = 0xFFFFFF;
    static constexpr uint32_t MAX_BUNDLE_ADJUSTED_OBSERVATIONS = 255;

    // The observation as the copy keeps it: the source's two measurements in
    // the order the source took them, and the unique ids.
    struct Observation {
        AR::Math::Vec2F location;            // pixel in the keyframe's level-0 image
        AR::Math::Vec2F undistortedLocation; // normalised, on the plane z = 1
        ObservationId::UniqueId observationId = ObservationId::INVALID_UNIQUEID;
        KeyframeId::UniqueId keyframeId = KeyframeId::INVALID_UNIQUEID;
    };

    // A tracker saw the point from this direction (handed back with its map
    // copy; the source map point records it at the next copy).
    struct Sighting {
        uint32_t mapPointUniqueId = MapPointId::INVALID_UNIQUEID.get();
        AR::Math::Vec3F direction;
    };
    using SightingVector = AR::Common::Vector<Sighting>;

    MapPoint() = default;
    // The point with its inlier observations in the keyframes whose slots are
    // set in selected, appended to map's observation vector.
    MapPoint(const SourceMapPoint& source, const AR::Common::BitField& selected, Map& map);

    MapPointId::UniqueId getUniqueId() const { return uniqueId; }
    // The first observation with that id, or null.
    const Observation* getObservation(ObservationId::UniqueId id) const;
    uint32_t getCreationFrameIndex() const { return frameAndBACount & CREATION_FRAME_MASK; }
    uint32_t getNumBundleAdjustedObservations() const { return frameAndBACount >> 24; }

    // Creation frame and bundle-adjusted count in one word; an index beyond 24
    // bits keeps its low 24 bits, a count above 255 is held as 255.
    static uint32_t packFrameAndBACount(uint32_t creationFrameIndex, uint32_t numBundleAdjustedObservations);

    MapPointId::UniqueId uniqueId = MapPointId::INVALID_UNIQUEID;
    AR::Math::Vec3F position; // world
    AR::Math::Vec3F patchNormal;
    uint32_t frameAndBACount = CREATION_FRAME_MASK; // bits 0-23 creation frame, 24-31 bundle-adjusted count
    // Carried from the source point for readers that compare them.
    uint32_t positionRevision = 0;
    uint32_t observationRevision = 0; // the source point's: changes with every added or removed observation
    uint32_t numInlierObservations = 0;
    AR::Common::ArrayView<const Observation> observations;
    bool hasNormal = false;
};

} // namespace SLAM
