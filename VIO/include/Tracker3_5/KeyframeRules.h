// The arithmetic of the Tracker 3.5 keyframe decision, apart from the
// tracker's state: how well an 8 x 6 grid of tracked map points covers an
// image, and whether the motion from the nearest keyframe, scaled by scene
// depth and field of view, is large enough. Pure functions.
#pragma once

#include <cstdint>

namespace VIO {
namespace KeyframeRules {

constexpr int GRID_WIDTH = 8;
constexpr int GRID_HEIGHT = 6;
constexpr int GRID_CELLS = GRID_WIDTH * GRID_HEIGHT;

// Cell index of a pixel in a W x H image, -1 outside the grid.
int gridCell(float u, float v, int width, int height);

// 1 - uncovered / 48; a border cell needs 2 points, an inner cell 4.
float coverage(const uint32_t (&counts)[GRID_CELLS]);

struct Motion {
    float relativeDistance = 0.0f;  // distance over scene depth, 0 without depth
    float angleDegrees = 0.0f;
    float relativeAngle = 0.0f;     // angle over the field of view
};

// angle in radians, field of view in degrees.
Motion motion(float distance, float angle, float avgSceneDepth, float fovDegrees);

// Either relative measure above its threshold; a stereo mapper uses 0.04 for
// the distance. NaN never passes.
bool motionDue(const Motion& m, bool stereo, float minKeyframeDistance, float minKeyframeAngle);

// The coverage still leaves room for a keyframe: below 1 for the sum over two
// cameras, below 0.5 for one.
bool coverageDue(float coverage, bool stereo);

} // namespace KeyframeRules
} // namespace VIO
