/*
 * Checks the subdivided unit icosahedron, the direction bins built on its vertices, and two ways
 * of turning a depth map into ICP reference elements, which hold a point in entries 0 to 2 and its
 * normal in 3 to 5. Synthetic cameras and depth images, flat or rendered from a known plane, go
 * in, and the resulting points are projected back to pixels to see which centres were taken. Depth
 * 0 stands for a hole throughout. The grid tests expect row order, while the normal selection
 * draws at random, so its results are compared by count, as sets, or against a replayed random
 * sequence.
 */
#include "SLAM/ICPReferenceFromDepthMap.h"
#include "SLAM/Icosahedron.h"

#include "AR/Common/Random.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Camera = AR::CV::Camera<float>;
using Depth = AR::CV::Image<float>;
using Pixel = std::pair<int, int>;

Camera makeCamera(float w, float h, float f, float cx, float cy, AR::CV::DistortionModel model = AR::CV::LINEAR,
                  const AR::Math::Vector<float, 6>& radial = AR::Math::Vector<float, 6>()) {
    Camera camera;
    // One focal length serves both axes. A failed init is reported without stopping, so the camera
    // is returned to the test either way.
    EXPECT_TRUE(camera.init(Camera::makeModel(Vec2F(w, h), Vec2F(f, f), Vec2F(cx, cy), radial, Vec2F(0.f, 0.f), model)));
    return camera;
}

Depth constantDepth(int w, int h, float z) {
    return Depth(AR::Math::Vec2I(w, h), z);
}

// Depth of the plane n . X = n . P through a camera: every pixel's viewing
// ray met by the plane, in double precision.
Depth planeDepth(const Camera& camera, int w, int h, const AR::Math::Vector<double, 3>& n, const Vec3F& P) {
    // Starting from 0 leaves a hole wherever the loop below skips a pixel.
    Depth depth(AR::Math::Vec2I(w, h), 0.f);
    // A viewing ray is (ideal x, ideal y, 1), so the depth z solves z * (n . ray) = n . P. With n
    // = (0, 0, 1) and P = (0, 0, 2), d0 is 2, along is 1 and the depth is 2 at any pixel.
    const double d0 = n[0] * P[0] + n[1] * P[1] + n[2] * P[2];
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            Vec2F ideal;
            if (!camera.tryPixel2ideal(Vec2F(float(x), float(y)), ideal))
                continue;
            const double along = n[0] * ideal[0] + n[1] * ideal[1] + n[2];
            // At zero the ray runs parallel to the plane and the division would give infinity;
            // below zero, with the positive d0 used in these tests, the plane would lie behind the
            // camera.
            if (along > 0)
                depth.pixels()[y * w + x] = float(d0 / along);
        }
    return depth;
}

// The pixel of a camera-frame point through a camera without distortion.
Pixel pixelOf(const AR::Math::Vector<float, 6>& e, float f, float cx, float cy) {
    // Rounding to the nearest pixel is needed because the float round trip can land just below a
    // whole number: 4.9999 must give 5, where truncation would give 4.
    return Pixel(int(std::lround(f * e[0] / e[2] + cx)), int(std::lround(f * e[1] / e[2] + cy)));
}

AR::Math::Vector<double, 3> unitD(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z);
    return AR::Math::Vector<double, 3>(x / n, y / n, z / n);
}

double angleTo(const AR::Math::Vector<float, 6>& e, const AR::Math::Vector<double, 3>& n) {
    const double c = e[3] * n[0] + e[4] * n[1] + e[5] * n[2];
    // Float rounding can push the dot product of two unit vectors slightly past 1, where acos
    // returns NaN, hence the clamp.
    return std::acos(std::min(1.0, std::max(-1.0, c)));
}

TEST(Icosahedron, LevelsHaveTheirVertexAndFaceCounts) {
    // Each level splits a face into four, so there are 20 * 4^level faces: 20, 80, 320. A closed
    // triangle mesh has faces / 2 + 2 vertices, which gives 12, 42 and 162. A negative level
    // yields level 0 along with an error line.
    const struct {
        int level;
        uint32_t vertices, faces;
    } cases[] = {{0, 12, 20}, {1, 42, 80}, {2, 162, 320}, {-1, 12, 20}};
    for (const auto& c : cases) {
        // The capture must exist before the icosahedron, because the message about a negative
        // level comes from its constructor. A new one per case keeps the counts apart.
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        const AR::CV::Icosahedron<float> ico(c.level);
        EXPECT_EQ(ico.mVertices.size(), c.vertices) << c.level;
        EXPECT_EQ(ico.mFaceIndices.size(), 3 * c.faces) << c.level;
        // Three edges of two indices per face. An edge shared by two faces is listed for both, so
        // level 0 has 120 entries although an icosahedron has just 30 edges.
        EXPECT_EQ(ico.mEdgeIndices.size(), 6 * c.faces) << c.level;
        EXPECT_EQ(ico.mFaceNormals.size(), c.faces) << c.level;
        EXPECT_EQ(log.count("is negative"), c.level < 0 ? 1u : 0u);
        for (const Vec3F& v : ico.mVertices)
            EXPECT_NEAR(AR::Math::length(v), 1.f, 1e-6f);
        for (uint32_t f = 0; f < c.faces; ++f) {
            // Face normals point at the centre, as the winding of the base faces says.
            const Vec3F centre = (ico.mVertices[ico.mFaceIndices[3 * f]] + ico.mVertices[ico.mFaceIndices[3 * f + 1]] +
                                  ico.mVertices[ico.mFaceIndices[3 * f + 2]]) *
                                 (1.f / 3.f);
            EXPECT_LT(AR::Math::dot(ico.mFaceNormals[f], centre), 0.f) << c.level << " face " << f;
            // Every edge of a face is listed, a to b, b to c, c to a.
            EXPECT_EQ(ico.mEdgeIndices[6 * f], ico.mFaceIndices[3 * f]);
            // The six slots read a, b, b, c, c, a: slot 3 ends the edge b to c, and slot 5 closes
            // the loop back at a.
            EXPECT_EQ(ico.mEdgeIndices[6 * f + 3], ico.mFaceIndices[3 * f + 2]);
            EXPECT_EQ(ico.mEdgeIndices[6 * f + 5], ico.mFaceIndices[3 * f]);
        }
    }
}

TEST(Icosahedron, LevelZeroKeepsTheTableOrderAndEqualFaces) {
    const float phi = 1.618034f;
    const float table[12][3] = {{-1, 0, phi}, {0, phi, 1},  {1, 0, phi},   {-phi, 1, 0},  {0, phi, -1}, {phi, 1, 0},
                                {phi, -1, 0}, {1, 0, -phi}, {-1, 0, -phi}, {0, -phi, -1}, {0, -phi, 1}, {-phi, -1, 0}};
    const AR::CV::Icosahedron<float> ico(0);
    // Each table row holds 0, 1 and phi in some order and sign, so one length, sqrt(1 + 2.618) =
    // 1.902, scales the whole table to the unit sphere.
    const float n = std::sqrt(1.f + phi * phi);
    for (int i = 0; i < 12; ++i)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(ico.mVertices[uint32_t(i)][k], table[i][k] / n, 1e-6f) << i;
    // The lengths are compared with that of the first normal and not with 1, so the test asks for
    // equal normals without asking for unit ones.
    const float length0 = AR::Math::length(ico.mFaceNormals[0]);
    for (const Vec3F& normal : ico.mFaceNormals)
        EXPECT_NEAR(AR::Math::length(normal), length0, 1e-5f);
    // The first base face (0, 1, 2).
    EXPECT_EQ(ico.mFaceIndices[0], 0u);
    EXPECT_EQ(ico.mFaceIndices[1], 1u);
    EXPECT_EQ(ico.mFaceIndices[2], 2u);
}

TEST(Icosahedron, DivideFaceAppendsFourToTheLevelFacesOfUnitCorners) {
    using Ico = AR::CV::Icosahedron<float>;
    // The three unit axes are mutually perpendicular, so midpoints of the edges lie well inside
    // the sphere and the unit-length check below notices any corner that was not pushed out to it.
    const Ico::Face face{Vec3F(1, 0, 0), Vec3F(0, 1, 0), Vec3F(0, 0, 1)};
    AR::Common::Vector<Ico::Face> faces;
    Ico::divideFace(face, faces, 0);
    // Level 0 means no split: the face itself is appended unchanged.
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].b, face.b);
    // Results are appended, so the face from the level 0 call has to go before the count of 4 * 4
    // = 16 can hold.
    faces.clear();
    Ico::divideFace(face, faces, 2);
    ASSERT_EQ(faces.size(), 16u);
    for (const Ico::Face& f : faces)
        for (const Vec3F* corner : {&f.a, &f.b, &f.c})
            EXPECT_NEAR(AR::Math::length(*corner), 1.f, 1e-6f);
    // The first child keeps corner a and the winding: its normal faces the parent's way.
    EXPECT_EQ(faces[0].a, face.a);
    // Here b - a = (-1, 1, 0) and c - a = (-1, 0, 1), so the parent normal is (1, 1, 1). A child
    // with two corners swapped would give a negative dot product below.
    const Vec3F parentNormal = AR::Math::cross(Vec3F(face.b - face.a), Vec3F(face.c - face.a));
    for (const Ico::Face& f : faces)
        EXPECT_GT(AR::Math::dot(AR::Math::cross(Vec3F(f.b - f.a), Vec3F(f.c - f.a)), parentNormal), 0.f);
}

TEST(DirectionMap, HasOneEmptyBinPerVertex) {
    const AR::CV::DirectionMap<AR::Common::Vector<AR::Math::Vec2I>, float> map(1);
    const AR::CV::Icosahedron<float> ico(1);
    ASSERT_EQ(map.mBins.size(), 42u);
    for (uint32_t i = 0; i < 42; ++i) {
        // Bins follow the vertex order of an icosahedron of the same level, so a bin index and a
        // vertex index are interchangeable.
        EXPECT_EQ(map.mBins[i].first, ico.mVertices[i]);
        EXPECT_EQ(map.mBins[i].second.size(), 0u);
    }
}

// The centres that GRID visits on a constant map: 1, 1 + step, ... below W - 1.
TEST(ICPReferenceGrid, VisitsTheLatticeOfCentresInRowOrder) {
    // A centre needs a neighbour on each side, so x runs over 1 <= x < w - 1 and y likewise. For
    // 11 x 6 and step 3, x takes 1, 4, 7 and stops since 10 < 10 fails, and y takes 1, 4. A width
    // or height of 2 leaves no centre.
    const struct {
        int w, h, step;
        std::vector<int> xs, ys;
    } cases[] = {
        {10, 10, 4, {1, 5}, {1, 5}},
        {10, 10, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {11, 6, 3, {1, 4, 7}, {1, 4}},
        {3, 3, 7, {1}, {1}},
        {12, 9, 2147483647, {1}, {1}}, // a configured step of INT_MAX: one centre, no overflow
        {2, 10, 1, {}, {}},
        {10, 2, 1, {}, {}},
    };
    for (const auto& c : cases) {
        const Camera camera = makeCamera(float(c.w), float(c.h), 300.f, 0.5f * c.w, 0.5f * c.h);
        const Depth depth = constantDepth(c.w, c.h, 2.f);
        const auto points = AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, c.step);
        std::vector<Pixel> expected, got;
        for (int y : c.ys)
            for (int x : c.xs)
                expected.push_back(Pixel(x, y));
        for (const auto& e : points) {
            got.push_back(pixelOf(e, 300.f, 0.5f * c.w, 0.5f * c.h));
            EXPECT_FLOAT_EQ(e[2], 2.f);
            EXPECT_NEAR(e[5], 1.f, 1e-6f); // a fronto-parallel plane
        }
        // Comparing vectors and not sets checks the row order and the absence of duplicates as
        // well as the pixels.
        EXPECT_EQ(got, expected) << c.w << "x" << c.h << " step " << c.step;
        // The limit of 1000 exceeds the largest case, 64 centres, so nothing is left out by the
        // draw. Only the count is compared, as the order is random.
        const auto normal =
            AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(depth, AR::Math::SE3<float>(), camera, 1000, c.step);
        EXPECT_EQ(normal.size(), expected.size()) << "NORMAL keeps every fronto-parallel centre";
    }
}

TEST(ICPReferenceGrid, AStepBelowOneIsRefused) {
    const Camera camera = makeCamera(10, 10, 300.f, 5.f, 5.f);
    const Depth depth = constantDepth(10, 10, 2.f);
    // One capture spans all three calls, so the count of 3 shows that both functions report the
    // refusal.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, 0).size(), 0u);
    EXPECT_EQ(AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, -16).size(), 0u);
    EXPECT_EQ(
        AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(depth, AR::Math::SE3<float>(), camera, 5, 0).size(),
        0u);
    EXPECT_EQ(log.count("is below 1"), 3u);
}

// Planes of known normal through a distorted camera: every GRID normal within
// 1e-3 rad of the plane's, every point on the plane.
TEST(ICPReferenceGrid, NormalsOfRenderedPlanesThroughADistortedCamera) {
    const Camera camera = makeCamera(160, 120, 140.f, 80.f, 60.f, AR::CV::RADIAL_3_PARAMETERS,
                                     AR::Math::Vector<float, 6>(-0.25f, 0.08f, -0.01f, 0.f, 0.f, 0.f));
    const AR::Math::Vector<double, 3> normals[] = {unitD(0, 0, 1), unitD(0.3, 0, 1), unitD(-0.2, 0.4, 1),
                                                   unitD(0.5, -0.5, 1), unitD(0, -0.8, 1)};
    for (const auto& n : normals) {
        const Depth depth = planeDepth(camera, 160, 120, n, Vec3F(0.f, 0.f, 2.f));
        const auto points = AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, 8);
        // The full lattice has 20 * 15 = 300 centres. The lower bound keeps the loop below from
        // passing on an empty or tiny result.
        EXPECT_GE(points.size(), 200u);
        double worst = 0.0;
        for (const auto& e : points) {
            worst = std::max(worst, angleTo(e, n));
            // With n of unit length this is the signed distance to the plane through (0, 0, 2).
            const double offset = n[0] * e[0] + n[1] * e[1] + n[2] * (e[2] - 2.0);
            EXPECT_NEAR(offset, 0.0, 2e-5);
        }
        EXPECT_LT(worst, 1e-3) << n[0] << " " << n[1] << " " << n[2];
    }
}

// Depth everywhere, but the corners lie beyond the distortion model's range:
// a centre counts only when all five of its pixels back-project, whichever
// step and method.
TEST(ICPReferenceGrid, PixelsThatDoNotBackProjectRemoveTheirCentres) {
    // The image corner lies 125 pixels from the principal point, or 0.89 focal lengths; in the 160
    // x 120 test above it was 100 pixels, or 0.71.
    const Camera camera = makeCamera(200, 150, 140.f, 100.f, 75.f, AR::CV::RADIAL_3_PARAMETERS,
                                     AR::Math::Vector<float, 6>(-0.25f, 0.08f, -0.01f, 0.f, 0.f, 0.f));
    const Depth depth = constantDepth(200, 150, 2.f);
    // Steps 1 and 2 against step 3 cover both sides of the limit above which just the pixels of
    // visited centres are back-projected.
    for (int step : {1, 2, 3}) {
        std::set<Pixel> expected;
        for (int y = 1; y < 149; y += step)
            for (int x = 1; x < 199; x += step) {
                bool all = true;
                // The reference result is built from the camera alone: the centre and its four
                // direct neighbours must back-project, and one failure rules the centre out.
                for (const Pixel& q : {Pixel(x, y), Pixel(x - 1, y), Pixel(x + 1, y), Pixel(x, y - 1), Pixel(x, y + 1)}) {
                    Vec3F p;
                    all = all && camera.tryUnprojectFromPix(Vec2F(float(q.first), float(q.second)), p, 2.f);
                }
                if (all)
                    expected.insert(Pixel(x, y));
            }
        ASSERT_LT(expected.size(), size_t(148 / step + 1) * size_t(198 / step + 1)) << "corners must fail";
        std::set<Pixel> grid, normal;
        for (const auto& e : AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, step)) {
            // Distortion rules out pixelOf here, so the pixel is recovered by projecting the point
            // through the same camera.
            Vec2F pixel;
            ASSERT_TRUE(camera.tryProjectToPix(Vec3F(e[0], e[1], e[2]), pixel));
            grid.insert(Pixel(int(std::lround(pixel[0])), int(std::lround(pixel[1]))));
        }
        // Planar everywhere (one depth): NORMAL keeps each centre of bin 0 or the upper ring.
        for (const auto& e : AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(
                 depth, AR::Math::SE3<float>(), camera, 100000, size_t(step))) {
            Vec2F pixel;
            ASSERT_TRUE(camera.tryProjectToPix(Vec3F(e[0], e[1], e[2]), pixel));
            normal.insert(Pixel(int(std::lround(pixel[0])), int(std::lround(pixel[1]))));
        }
        EXPECT_EQ(grid, expected) << "step " << step;
        EXPECT_EQ(normal, expected) << "step " << step;
    }
}

TEST(ICPReferenceGrid, ThePoseMovesPointsAndTurnsNormals) {
    const Camera camera = makeCamera(40, 30, 100.f, 20.f, 15.f);
    const AR::Math::Vector<double, 3> n = unitD(0.3, -0.2, 1);
    const Depth depth = planeDepth(camera, 40, 30, n, Vec3F(0.f, 0.f, 1.5f));
    // Rotation and translation are both non-zero, so leaving out either, or applying them in the
    // wrong order, shows up in the points.
    const AR::Math::SE3<float> pose(AR::Math::SO3<float>::exp(Vec3F(0.1f, -0.3f, 0.2f)), Vec3F(1.f, 2.f, -3.f));
    const auto local = AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, 5);
    const auto moved = AR::CV::setICPReferenceFromDepthMap<float>(depth, pose, camera, 5);
    // The loop pairs elements by index, which relies on equal sizes and on the grid order not
    // depending on the pose.
    ASSERT_EQ(local.size(), moved.size());
    for (uint32_t i = 0; i < local.size(); ++i) {
        const Vec3F p = pose.rotation() * Vec3F(local[i][0], local[i][1], local[i][2]) + pose.translation();
        // A normal is a direction: it is rotated but takes no translation, which would change its
        // length.
        const Vec3F m = pose.rotation() * Vec3F(local[i][3], local[i][4], local[i][5]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(moved[i][k], p[k], 1e-5f);
            EXPECT_NEAR(moved[i][3 + k], m[k], 1e-6f);
        }
    }
}

TEST(ICPReferenceGrid, AHoleRemovesItsFiveCentres) {
    const Camera camera = makeCamera(12, 10, 200.f, 6.f, 5.f);
    Depth depth = constantDepth(12, 10, 1.f);
    depth.pixels()[4 * 12 + 6] = 0.f;
    const auto points = AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, 1);
    std::set<Pixel> got;
    for (const auto& e : points)
        got.insert(pixelOf(e, 200.f, 6.f, 5.f));
    // Centres span x = 1..10 and y = 1..8, 80 in all. The hole at (6, 4) belongs to its own centre
    // and to those of its four neighbours, leaving 75.
    EXPECT_EQ(points.size(), 10u * 8u - 5u);
    for (const Pixel& missing : {Pixel(6, 4), Pixel(5, 4), Pixel(7, 4), Pixel(6, 3), Pixel(6, 5)})
        EXPECT_EQ(got.count(missing), 0u) << missing.first << "," << missing.second;
}

// The centre pixel on the principal point and its neighbours at one depth:
// rho = 0.32 |d1 - d0| / d0.
TEST(ICPReferenceNormal, KeepsOnlyPlanarCentres) {
    // A 3 x 3 image has a single centre, pixel (1, 1) at index 4, so the result size tells
    // directly whether it was kept.
    const Camera camera = makeCamera(3, 3, 300.f, 1.f, 1.f);
    const struct {
        float nearer; // fraction the centre is nearer than its neighbours
        uint32_t normalCount;
    } cases[] = {{0.01f, 0}, {0.002f, 1}, {0.f, 1}};
    // For 0.01 the centre lies at 1.98 and rho = 0.32 * 0.02 / 1.98 = 0.0032, which is rejected.
    // For 0.002 it lies at 1.996 and rho = 0.00064, which is kept.
    for (const auto& c : cases) {
        Depth depth = constantDepth(3, 3, 2.f);
        depth.pixels()[4] = 2.f * (1.f - c.nearer);
        // The grid method has no planarity test, so it returns the centre in all three cases.
        EXPECT_EQ(AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, 1).size(), 1u);
        const auto normal =
            AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(depth, AR::Math::SE3<float>(), camera, 10, 1);
        EXPECT_EQ(normal.size(), c.normalCount) << c.nearer;
        if (!normal.empty()) {
            // The point carries the depth of the centre pixel itself, not an average with its
            // neighbours.
            EXPECT_FLOAT_EQ(normal[0][2], depth.pixels()[4]);
        }
    }
}

// Pixels of two regions: 1000 fronto-parallel centres (bin 0) on the left, and
// one centre, cut out by holes, on a plane whose normal is that of bin 2.
struct TwoBinMap {
    static constexpr int W = 48, H = 42;
    static constexpr float F = 500.f, CX = 24.f, CY = 21.f;
    Camera camera = makeCamera(float(W), float(H), F, CX, CY);
    // Everything begins as a hole, and the constructor then fills in the two regions.
    Depth depth = constantDepth(W, H, 0.f);
    std::vector<Pixel> binZero; // row-major scan order
    Pixel loner{40, 20};

    TwoBinMap() {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x <= 26; ++x)
                depth.pixels()[y * W + x] = 2.f;
        // Depth covers columns 0 to 26, but column 26 has a hole to its right, so centres run over
        // x = 1..25 and y = 1..40: 25 * 40 = 1000. The order must stay row-major, because
        // seedZeroPicks indexes this list.
        for (int y = 1; y <= 40; ++y)
            for (int x = 1; x <= 25; ++x)
                binZero.push_back(Pixel(x, y));
        // The normal (0.894, 0, 0.447) is 63.4 degrees from the axis, the same angle as between
        // vertices 0 and 2 of the level 0 table.
        const Depth tilted = planeDepth(camera, W, H, unitD(2, 0, 1), Vec3F(0.f, 0.f, 2.f));
        // Just this cross of five pixels is copied. Its four arms have holes beside them, so (40,
        // 20) is the one centre that counts.
        for (const Pixel& p : {Pixel(40, 20), Pixel(39, 20), Pixel(41, 20), Pixel(40, 19), Pixel(40, 21)})
            depth.pixels()[p.second * W + p.first] = tilted.pixels()[p.second * W + p.first];
    }
    std::vector<Pixel> select(size_t maxPoints) const {
        std::vector<Pixel> out;
        for (const auto& e : AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(depth, AR::Math::SE3<float>(),
                                                                                        camera, maxPoints, 1))
            out.push_back(pixelOf(e, F, CX, CY));
        return out;
    }
};

TEST(ICPReferenceNormal, EveryPopulatedBinIsEquallyLikely) {
    const TwoBinMap map;
    constexpr int kDraws = 400;
    // Drawing uniformly over pixels would pick the loner about 400 / 1001 times, less than once;
    // drawing a bin first brings that to about 200.
    int loner = 0;
    for (int i = 0; i < kDraws; ++i) {
        const std::vector<Pixel> picked = map.select(1);
        ASSERT_EQ(picked.size(), 1u);
        loner += picked[0] == map.loner ? 1 : 0;
    }
    // Chi-square with one degree of freedom against 1/2 each: below 10.83 (p = 0.001).
    const double e = kDraws / 2.0;
    // With e = 200 this reduces to (loner - 200)^2 / 100, so counts from 168 to 232 pass: 32 off
    // gives 10.24 and 33 off gives 10.89.
    const double chi2 = (loner - e) * (loner - e) / e + ((kDraws - loner) - e) * ((kDraws - loner) - e) / e;
    EXPECT_LT(chi2, 10.83) << loner << " of " << kDraws;
}

TEST(ICPReferenceNormal, PicksDistinctPixelsAndAllOfThemWhenAskedForMore) {
    const TwoBinMap map;
    // The loner's bin can supply one pixel at most, so at least 299 of these come from bin 0. The
    // set size shows that no pixel was drawn twice.
    const std::vector<Pixel> some = map.select(300);
    EXPECT_EQ(some.size(), 300u);
    EXPECT_EQ(std::set<Pixel>(some.begin(), some.end()).size(), 300u);
    // Asking for 5000 when 1001 exist must end once the bins are empty and return each centre
    // once.
    const std::vector<Pixel> all = map.select(5000);
    std::set<Pixel> expected(map.binZero.begin(), map.binZero.end());
    expected.insert(map.loner);
    EXPECT_EQ(all.size(), expected.size());
    EXPECT_EQ(std::set<Pixel>(all.begin(), all.end()), expected);
    EXPECT_EQ(map.select(0).size(), 0u);
}

// Normals that lie nearest to a bin facing the camera's side are never drawn:
// at azimuth 36 degrees and 85 degrees from the axis, the lower ring is nearer.
TEST(ICPReferenceNormal, ABinOfTheLowerRingIsNeverDrawn) {
    const Camera camera = makeCamera(16, 16, 500.f, 8.f, 8.f);
    // This normal is 31.6 degrees from the lower ring direction at azimuth 36, but 40.5 degrees
    // from the nearest upper ring directions at azimuths 0 and 72.
    const double a = 85.0 * M_PI / 180.0, az = 36.0 * M_PI / 180.0;
    const auto n = unitD(std::sin(a) * std::cos(az), std::sin(a) * std::sin(az), std::cos(a));
    const Depth depth = planeDepth(camera, 16, 16, n, Vec3F(0.f, 0.f, 2.f));
    // The grid method keeps all 196 centres, which shows that the empty selection below comes from
    // the bin and not from missing depth or normals.
    EXPECT_EQ(AR::CV::setICPReferenceFromDepthMap<float>(depth, AR::Math::SE3<float>(), camera, 1).size(), 14u * 14u);
    EXPECT_EQ(AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(depth, AR::Math::SE3<float>(), camera, 50, 1)
                  .size(),
              0u);
    // A normal nearer to bin 2, at (0.894, 0, 0.447), is kept.
    const Depth kept = planeDepth(camera, 16, 16, unitD(2, 0, 1), Vec3F(0.f, 0.f, 2.f));
    EXPECT_EQ(AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(kept, AR::Math::SE3<float>(), camera, 500, 1)
                  .size(),
              14u * 14u);
}

TEST(ICPReferenceNormal, ASparseStepReadsOnlyTheVisitedCentres) {
    // With a step above 2 only the five pixels of the visited centres are
    // back-projected; a hole elsewhere changes nothing.
    const Camera camera = makeCamera(14, 14, 300.f, 7.f, 7.f);
    Depth depth = constantDepth(14, 14, 1.f);
    depth.pixels()[3 * 14 + 3] = 0.f; // not in the neighbourhood of a centre 1, 5, 9
    const auto points =
        AR::CV::setICPReferenceFromDepthMapNormalSelection<float>(depth, AR::Math::SE3<float>(), camera, 100, 4);
    std::set<Pixel> got;
    for (const auto& e : points)
        got.insert(pixelOf(e, 300.f, 7.f, 7.f));
    // The lattice stops at 9, because the next centre, 13, fails 13 < 14 - 1.
    std::set<Pixel> expected;
    for (int y : {1, 5, 9})
        for (int x : {1, 5, 9})
            expected.insert(Pixel(x, y));
    EXPECT_EQ(got, expected);
}

// A fresh process draws from an engine seeded 0: its first selection is that
// of the seed-0 sequence, bin draws over all 12 bins until a populated one,
// then one pixel draw, the last pixel moving into the gap.
std::string seedZeroPicks(const TwoBinMap& map, size_t count) {
    // The order matters as much as the contents: bin 0 must be in scan order, or the same random
    // index would name another pixel.
    std::vector<std::vector<Pixel>> bins(12);
    bins[0] = map.binZero;
    bins[2] = {map.loner};
    AR::Common::RandEngine32 engine(0);
    std::string text = "picks";
    for (size_t k = 0; k < count; ++k) {
        int b;
        // Empty bins are drawn and rejected instead of being left out. Each rejected draw advances
        // the engine, so choosing among just the two filled bins would shift the rest of the
        // sequence.
        do {
            b = AR::Common::RandDistributionUniform<int>(engine, 12)();
        } while (bins[size_t(b)].empty());
        std::vector<Pixel>& bin = bins[size_t(b)];
        // The range is the bin's present size, which shrinks by one with each pick from it.
        const int i = AR::Common::RandDistributionUniform<int>(engine, int(bin.size()))();
        text += " " + std::to_string(bin[size_t(i)].first) + "," + std::to_string(bin[size_t(i)].second);
        // Removing index 1 from A, B, C, D leaves A, D, C. Erasing with a shift would leave A, C,
        // D, and later indices would name different pixels.
        bin[size_t(i)] = bin.back();
        bin.pop_back();
    }
    return text;
}

TEST(ICPReferenceNormalDeathTest, AFreshProcessDrawsTheSeedZeroSequence) {
    // The threadsafe style runs the test binary again for the child instead of merely forking, so
    // the child's engine has not been advanced by selections made in earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TwoBinMap map;
    // This uses an engine of its own, so computing the expected text does not disturb the one
    // behind select.
    const std::string expected = seedZeroPicks(map, 8);
    // The child reports through stderr, which is matched as a regular expression. The closing dot
    // ends the last number, so an expected 12,3 cannot match a printed 12,34.
    EXPECT_EXIT(
        {
            std::string text = "picks";
            for (const Pixel& p : map.select(8))
                text += " " + std::to_string(p.first) + "," + std::to_string(p.second);
            std::fprintf(stderr, "%s.\n", text.c_str());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), expected + "\\.");
}

} // namespace
