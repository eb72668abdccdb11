/*
 * Decides which map points may join a slice and fills in the keyframe side of an observation once
 * it is chosen. admit projects a point into a 16 by 12 grid and counts it there, so the order in
 * which a caller offers points decides which get through. Nothing here empties the cells, so a
 * grid serves one slice.
 */
#include "SliceSelection.h"

#include "AR/Common/Logger.h"

#include <cmath>
#include <limits>

namespace VIO {

namespace {
constexpr uint32_t OUTSIDE_GRID = std::numeric_limits<uint32_t>::max();
} // namespace

// The margin enters the span twice and the offset in admit once. A view from -1 to 1 spans 2.5 and
// gets 16 / 2.5 = 6.4 columns per unit, so x = -1 lands at 6.4 * 0.25 = 1.6, in column 1.
SliceGrid::SliceGrid(const AR::Math::Rectangle<float>& b, NegativeInfinity negativeInfinity)
    : mLeft(b.minX), mTop(b.minY), mScaleX(float(COLUMNS) / (b.maxX + 2.f * MARGIN - b.minX)),
      mScaleY(float(ROWS) / (b.maxY + 2.f * MARGIN - b.minY)), mNegativeInfinity(negativeInfinity) {}

// Negative values saturate to 0, NaN and overflow to a value outside the grid.
uint32_t SliceGrid::cellOf(float coordinate) const {
    if (std::isnan(coordinate))
        return OUTSIDE_GRID;
    if (std::isinf(coordinate) && coordinate < 0.f && mNegativeInfinity == NegativeInfinity::Outside)
        return OUTSIDE_GRID;
    const float f = std::floor(coordinate);
    if (f <= 0.f)
        return 0;
    // float(OUTSIDE_GRID) rounds up to 2^32, so an f that passes the test fits a uint32_t; casting
    // a larger one would be undefined.
    return f >= float(OUTSIDE_GRID) ? OUTSIDE_GRID : uint32_t(f);
}

bool SliceGrid::admit(const AR::Math::Vec3F& q, uint32_t taken) {
    // A depth of zero gives an infinity or NaN here, which cellOf sorts out.
    const uint32_t column = cellOf(mScaleX * (q[0] / q[2] + MARGIN - mLeft));
    const uint32_t row = cellOf(mScaleY * (q[1] / q[2] + MARGIN - mTop));
    if (column < COLUMNS && row < ROWS) {
        uint8_t& cell = mCounts[row * COLUMNS + column];
        if (taken >= UNLIMITED_POINTS && cell >= POINTS_PER_CELL)
            return false;
        ++cell;
        return true;
    }
    return taken <= UNLIMITED_POINTS;
}

bool extractSliceObservation(MapObservation& m, const SLAM::Keyframe& k, const SLAM::MapPoint::Observation& o,
                             const AR::CV::RollingShutterCorrector<float>* corrector, const char* missingCorrector,
                             bool setCamCoords) {
    if (!k.cameraImage)
        return false;
    if (!corrector) {
        AR_REPORT(missingCorrector);
        return false;
    }
    m.image = k.cameraImage;
    m.pixel = AR::Math::Vec2F(o.location[0], o.location[1]);
    if (setCamCoords)
        m.camCoords = o.undistortedLocation;
    if (!corrector->rsCorrectionEnable) {
        m.worldToCamera = k.pose;
        m.cameraToWorld = k.inversePose;
        return true;
    }
    // The keyframe's poses hold at the reference row; the observation's row was read out later or earlier.
    m.cameraToWorld = k.inversePose * corrector->getRSTransform(o.location[1], false, k.velocity);
    m.worldToCamera = m.cameraToWorld.inverse();
    return true;
}

} // namespace VIO
