// SLAM::ObservedMapPoint: one map point as a tracker or the mapper saw it in
// one camera image, with the outcome of locating it (STATUS) and the match
// score. A plain record, copied by value.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace SLAM {

struct ObservedMapPoint {
    // The outcome of a locate operation of the map-point finder.
    enum STATUS : uint8_t {
        NOT_VISIBLE = 0,             // cannot be projected into the searchable part of the image
        PATCH_EXTRACTION_FAILED = 1, // the warped patch cannot be sampled from the reference keyframe
        VIEW_ANGLE_TOO_LARGE = 2,    // every usable observation sees the point from more than 90 degrees away
        WARP_FAILED = 3,             // no usable warp, or no suitable pyramid level
        LOW_SCORE = 4,               // the best match scores below the minimum
        LOCATED = 6,                 // found: the position is the level-0 pixel
        BEHIND_CAMERA = 7,           // on or behind the camera plane
        NO_USABLE_OBSERVATION = 8,   // no observation passes the reference filters
        STEREO_REJECTED = 11,        // located, but inconsistent with the other camera of its frame
        NO_REFERENCE = 12,           // no observation at all, or the reference keyframe is missing
    };

    MapPointId::UniqueId id = MapPointId::INVALID_UNIQUEID;
    AR::Math::Vec2F pixel;    // level-0 pixel
    AR::Math::Vec2F ideal;    // undistorted, on the plane z = 1
    STATUS status = NOT_VISIBLE;
    float score = 0.f;        // NCC x 128; 100 or more is a good match
    AR::Math::Vec3F position; // world position measured by the tracker; zero for none
};

using ObservedMapPointVector = AR::Common::Vector<ObservedMapPoint>;
// Image positions, and the map points they belong to (same order).
using Vec2FVector = AR::Common::Vector<AR::Math::Vec2F>;
using MapPointUniqueIdVector = AR::Common::Vector<MapPointId::UniqueId>;

} // namespace SLAM
