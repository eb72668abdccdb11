#include "SLAM/KeyframeOverlapFinder.h"

#include <gtest/gtest.h>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Coverage = SLAM::KeyframeOverlapFinder_Helpers::ICPFeatureCoverage;

constexpr float kFocal = 500.f;

// A 640 x 480 pinhole camera without distortion.
AR::CV::Camera<float> pinhole() {
    AR::CV::Camera<float> camera;
    camera.init(AR::CV::Camera<float>::makeModel(Vec2F(640.f, 480.f), Vec2F(kFocal, kFocal), Vec2F(320.f, 240.f),
                                                  AR::Math::Vector<float, 6>(0, 0, 0, 0, 0, 0), Vec2F(0.f, 0.f),
                                                  AR::CV::LINEAR));
    return camera;
}

// The camera-frame point at depth z that projects to pixel (x, y).
Vec3F atPixel(float x, float y, float z = 2.f) {
    return Vec3F((x - 320.f) / kFocal * z, (y - 240.f) / kFocal * z, z);
}

TEST(ICPFeatureCoverage, CountsProjectedPointsPerCell) {
    const AR::CV::Camera<float> camera = pinhole();
    AR::Common::Vector<Vec3F> points;
    struct Case {
        float x, y;
        int row, column; // -1: not counted
    } const cases[] = {
        {20.f, 20.f, 0, 0},      {639.f, 479.f, 11, 15}, {330.f, 250.f, 6, 8},
        {-3.f, 100.f, 2, 0},     // less than a cell left of the image: column 0
        {100.f, -10.f, 0, 2},    // likewise above it: row 0
        {-40.f, 100.f, -1, -1},  // a whole cell to the left
        {640.5f, 100.f, -1, -1}, // past the right edge
        {100.f, 480.5f, -1, -1}, // past the bottom
    };
    for (const Case& c : cases)
        points.push_back(atPixel(c.x, c.y));
    points.push_back(Vec3F(0.f, 0.f, 0.f));   // an empty grid cell of the keyframe
    points.push_back(Vec3F(0.1f, 0.1f, -1.f)); // behind the camera
    points.push_back(Vec3F(0.f, 0.f, 0.005f)); // nearer than the projection allows

    Coverage coverage;
    coverage.add(points, camera, AR::Math::SE3<float>());
    int expected[12][16] = {};
    int total = 0;
    for (const Case& c : cases)
        if (c.row >= 0) {
            ++expected[c.row][c.column];
            ++total;
        }
    for (int r = 0; r < 12; ++r)
        for (int col = 0; col < 16; ++col)
            EXPECT_EQ(coverage.cells(r, col), expected[r][col]) << r << " " << col;
    EXPECT_EQ(coverage.getCoverage(), total);
}

TEST(ICPFeatureCoverage, TransformMovesPointsIntoTheTargetCamera) {
    const AR::CV::Camera<float> camera = pinhole();
    AR::Common::Vector<Vec3F> points;
    points.push_back(atPixel(320.f, 240.f, 2.f) - Vec3F(0.4f, 0.f, 0.f)); // at pixel 220 before the move
    AR::Math::SE3<float> shift;
    shift.translation() = Vec3F(0.4f, 0.f, 0.f); // brings it to the image centre
    Coverage coverage;
    coverage.add(points, camera, shift);
    EXPECT_EQ(coverage.cells(6, 8), 1);
    EXPECT_EQ(coverage.getCoverage(), 1);
}

TEST(ICPFeatureCoverage, DiffWeighsCellsThatAreEmptyHereWhole) {
    Coverage here, other;
    EXPECT_FLOAT_EQ(here.computeDiff(other), 0.f);
    here.cells(3, 4) = 2;
    other.cells(3, 4) = 10; // shares an occupied cell: 10 x 0.3
    other.cells(5, 6) = 10; // empty here: 10
    EXPECT_FLOAT_EQ(here.computeDiff(other), 13.f);
    EXPECT_FLOAT_EQ(other.computeDiff(here), 0.6f);
}

TEST(ICPFeatureCoverage, SumsClearsAndCountsCellsBelowAThreshold) {
    Coverage a, b;
    a.cells(0, 0) = 3;
    b.cells(0, 0) = 4;
    b.cells(11, 15) = 1;
    a.add(b);
    EXPECT_EQ(a.cells(0, 0), 7);
    EXPECT_EQ(a.cells(11, 15), 1);
    EXPECT_EQ(a.getCoverage(), 8);
    EXPECT_EQ(a.getNumCellsToFill(1), 190);
    EXPECT_EQ(a.getNumCellsToFill(2), 191);
    EXPECT_EQ(a.getNumCellsToFill(8), 192);
    EXPECT_EQ(a.getNumCellsToFill(0), 0);
    a.clear();
    EXPECT_EQ(a.getCoverage(), 0);
    EXPECT_EQ(Coverage().getCoverage(), 0);
}

} // namespace
