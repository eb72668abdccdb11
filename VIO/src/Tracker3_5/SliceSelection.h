// What the map cache and the mapper bridge do alike when they cut a slice of
// the map for the tracker: the coverage grid that spreads the slice over the
// view once its first points are taken, and the keyframe view written for
// each chosen observation.
#pragma once

#include "Tracker3_5/MapObservation.h"

#include "SLAM/Keyframe.h"
#include "SLAM/MapPoint.h"

#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Math/Rectangle.h"
#include "AR/Math/Vector.h"

#include <array>
#include <cstdint>

namespace VIO {

class SliceGrid {
public:
    // Up to this many points are taken wherever they fall; beyond it a cell
    // takes no more than POINTS_PER_CELL.
    static constexpr uint32_t UNLIMITED_POINTS = 1500;
    static constexpr uint32_t POINTS_PER_CELL = 10;
    static constexpr uint32_t COLUMNS = 16;
    static constexpr uint32_t ROWS = 12;
    static constexpr float MARGIN = 0.25f;  // beyond the boundaries, each side

    // Where a cell coordinate of minus infinity counts: the map cache
    // saturates it to the first cell like any negative value, the bridge
    // counts every non-finite coordinate as outside the grid.
    enum class NegativeInfinity { FirstCell, Outside };

    // Over the camera's normalised-coordinate boundaries; all cells empty.
    SliceGrid(const AR::Math::Rectangle<float>& boundaries, NegativeInfinity negativeInfinity);

    // Whether a point at pointInCamera joins a slice that holds `taken`
    // points; an admitted point inside the grid is counted in its cell
    // (8-bit counters, wrapping). Inside, the cap starts at the 1501st point,
    // outside at the 1502nd.
    bool admit(const AR::Math::Vec3F& pointInCamera, uint32_t taken);

private:
    uint32_t cellOf(float coordinate) const;

    std::array<uint8_t, COLUMNS * ROWS> mCounts{};
    float mLeft, mTop, mScaleX, mScaleY;
    NegativeInfinity mNegativeInfinity;
};

// Fills m with keyframe k's view of o: its image stack, o's pixel (and, with
// setCamCoords, o's undistorted location as camera coordinates) and k's
// poses, moved to o's row when the corrector is on. False, m unchanged,
// without an image stack; false after reporting missingCorrector when the
// corrector is null (k's camera is not in the rig).
bool extractSliceObservation(MapObservation& m, const SLAM::Keyframe& k, const SLAM::MapPoint::Observation& o,
                             const AR::CV::RollingShutterCorrector<float>* corrector, const char* missingCorrector,
                             bool setCamCoords);

} // namespace VIO
