/*
 * Decides whether a keyframe is due, either from camera motion scaled by scene depth and field of
 * view or from how many cells of an image grid hold enough points, where gridCell and coverage
 * must keep the same row-by-row index.
 */
#include "Tracker3_5/KeyframeRules.h"

namespace VIO {
namespace KeyframeRules {

int gridCell(float u, float v, int width, int height) {
    if (width <= 0 || height <= 0)
        return -1;
    // Truncation toward zero: a pixel just left of the image still lands in column 0.
    const float cu = u * float(GRID_WIDTH) / float(width);
    const float cv = v * float(GRID_HEIGHT) / float(height);
    // The negated test also catches NaN, which must not reach the conversion to int.
    if (!(cu > -1.0f && cu < float(GRID_WIDTH) && cv > -1.0f && cv < float(GRID_HEIGHT)))
        return -1;
    const int col = int(cu), row = int(cv);
    return col + GRID_WIDTH * row;
}

float coverage(const uint32_t (&counts)[GRID_CELLS]) {
    int uncovered = 0;
    for (int row = 0; row < GRID_HEIGHT; ++row)
        for (int col = 0; col < GRID_WIDTH; ++col) {
            const bool border = row == 0 || row == GRID_HEIGHT - 1 || col == 0 || col == GRID_WIDTH - 1;
            if (counts[col + GRID_WIDTH * row] < (border ? 2u : 4u))
                ++uncovered;
        }
    return 1.0f - float(uncovered) / float(GRID_CELLS);
}

Motion motion(float distance, float angle, float avgSceneDepth, float fovDegrees) {
    Motion m;
    // Without a usable depth the distance counts as 0, so only the angle can trigger a keyframe.
    m.relativeDistance = avgSceneDepth > 0.0f ? distance / avgSceneDepth : 0.0f;
    // The mapper's thresholds were tuned with this value of pi.
    m.angleDegrees = angle * 180.0f / 3.1415f;
    m.relativeAngle = m.angleDegrees / fovDegrees;
    return m;
}

bool motionDue(const Motion& m, bool stereo, float minKeyframeDistance, float minKeyframeAngle) {
    const float distanceThreshold = stereo ? 0.04f : minKeyframeDistance;
    return m.relativeDistance > distanceThreshold || m.relativeAngle > minKeyframeAngle;
}

// Stereo asks for a keyframe as soon as one cell is short of points; mono waits until more than
// half are.
bool coverageDue(float coverage, bool stereo) { return coverage < (stereo ? 1.0f : 0.5f); }

} // namespace KeyframeRules
} // namespace VIO
