/*
 * Compares the 2x2 matrices that relate small pixel offsets in one camera to offsets in another
 * with independent calculations in double precision. The fast and accurate warps map camera-1
 * offsets to camera 2, the homography warp maps camera-2 offsets to camera 1, and the warp without
 * a normal inverts a projected pair of axes. Expected values come from intersecting rays with the
 * plane and taking differences, or from writing out the homography. Refusals are checked too:
 * surfaces turned away, mirrored axes and points without a usable direction.
 */
#include "SLAM/WarpingMatrix.h"

#include "FinderScenes.h"

#include "AR/CV/WarpingMatrix.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace FinderScenes;
using SLAM::WarpingMatrix;
using Mat22 = WarpingMatrix::Mat22;

// Camera 1 at the origin looking down +z; camera 2 moved and turned; a plane
// point X with a tilted normal facing both.
struct Rig {
    // One scene shared by several tests. T1 and T2 take world coordinates to camera coordinates,
    // while X and n are given in the world.
    Camera cam = camera(500.f);
    Pose T1 = lookFrom(Vec3F(0, 0, 0), Vec3F(0, 0, 0));
    Pose T2 = lookFrom(Vec3F(0.3f, -0.1f, 0.2f), Vec3F(0.05f, -0.12f, 0.03f));
    Vec3F X{0.1f, -0.05f, 2.f};
    Vec3F n{0.2f, -0.1f, -0.9746794f}; // unit, towards the cameras
};

// The plane-induced map of camera-1 pixel offsets (du, dv) from X's pixel to
// camera-2 normalised coordinates, in double, pinhole with focal g1.
void planeMap(const Rig& r, double du, double dv, double& x2, double& y2) {
    // The path is X into camera 1, a ray through the shifted pixel, its meeting point with the
    // plane, back to the world and on into camera 2.
    const V3d P = apply(r.T1, V3d{r.X[0], r.X[1], r.X[2]});
    const double g1 = r.cam.getCorrectedFocalLengthVec()[0];
    // Dividing by the focal length turns a pixel offset into a normalised one, so du = 1 shifts
    // the ray by 1/500 at depth 1.
    const V3d ray{P.x / P.z + du / g1, P.y / P.z + dv / g1, 1.0};
    const V3d N1 = apply(r.T1, V3d{r.n[0], r.n[1], r.n[2]}); // T1 is the identity: a direction too
    // Scales the ray so that it ends on the plane: N . (lambda ray) = N . P. With no offset the
    // ray is P / P.z, so lambda is P.z and the result is X's own projection. The ray must not run
    // parallel to the plane.
    const double lambda = (N1.x * P.x + N1.y * P.y + N1.z * P.z) / (N1.x * ray.x + N1.y * ray.y + N1.z * ray.z);
    const V3d world = applyInverse(r.T1, V3d{ray.x * lambda, ray.y * lambda, ray.z * lambda});
    const V3d q = apply(r.T2, world);
    x2 = q.x / q.z;
    y2 = q.y / q.z;
}

TEST(SLAMWarpingMatrix, FastNormalWarpMatchesDoubleDifferences) {
    const Rig r;
    const double g2 = r.cam.getCorrectedFocalLengthVec()[0];
    double qx, qy;
    planeMap(r, 0, 0, qx, qy);
    // The forward variant steps one pixel from X; the central one steps half a pixel to each side.
    // Both differences span exactly one pixel, so they need no division.
    for (bool central : {false, true}) {
        Mat22 A;
        ASSERT_TRUE(WarpingMatrix::compute_WithNormal_Fast(r.X, r.n, Vec2F(float(qx), float(qy)), r.T1, r.cam, r.T2,
                                                           r.cam, A, central));
        double ax, ay, bx, by, cx, cy, dx, dy;
        if (central) {
            planeMap(r, 0.5, 0, ax, ay);
            planeMap(r, -0.5, 0, bx, by);
            planeMap(r, 0, 0.5, cx, cy);
            planeMap(r, 0, -0.5, dx, dy);
        } else {
            planeMap(r, 1, 0, ax, ay);
            bx = qx, by = qy;
            planeMap(r, 0, 1, cx, cy);
            dx = qx, dy = qy;
        }
        // planeMap returns normalised coordinates, so multiplying by camera 2's focal length gives
        // pixels per pixel. The x step fills the first column of A and the y step the second.
        EXPECT_NEAR(A(0, 0), (ax - bx) * g2, 2e-3) << central;
        EXPECT_NEAR(A(1, 0), (ay - by) * g2, 2e-3) << central;
        EXPECT_NEAR(A(0, 1), (cx - dx) * g2, 2e-3) << central;
        EXPECT_NEAR(A(1, 1), (cy - dy) * g2, 2e-3) << central;
    }
}

TEST(SLAMWarpingMatrix, ForwardFastWarpEqualsTheAccurateWarpWithoutDistortion) {
    const Rig r;
    double qx, qy;
    planeMap(r, 0, 0, qx, qy);
    Mat22 fast, accurate;
    ASSERT_TRUE(WarpingMatrix::compute_WithNormal_Fast(r.X, r.n, Vec2F(float(qx), float(qy)), r.T1, r.cam, r.T2, r.cam,
                                                       fast, false));
    // The accurate warp projects X itself, whereas the fast one is handed its normalised camera-2
    // position. Without distortion both should describe the same plane map, up to the size of the
    // step.
    ASSERT_TRUE(AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(r.X, r.n, r.T1, r.cam, r.T2, r.cam, accurate));
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(fast(i, j), accurate(i, j), 2e-3) << i << j;
}

TEST(SLAMWarpingMatrix, HomographyWarpIsTheExactJacobianWithoutPerspectiveTerms) {
    // Pure translation and a fronto-parallel plane: the homography's third row
    // is constant, so its linear part is the whole derivative.
    const Camera cam = camera(450.f);
    const Pose T1 = lookFrom(Vec3F(0, 0, 0), Vec3F(0, 0, 0));
    const Pose T2 = lookFrom(Vec3F(0.2f, 0.1f, -0.5f), Vec3F(0, 0, 0));
    const Vec3F X(0.3f, -0.2f, 2.5f), n(0, 0, -1);
    double qx, qy;
    // Here qx and qy are pixels, unlike planeMap's normalised output, because the homography warp
    // takes its camera-2 point in pixels.
    ASSERT_TRUE(project(T2, cam, V3d{X[0], X[1], X[2]}, qx, qy));
    Mat22 A;
    ASSERT_TRUE(WarpingMatrix::compute_WithNormal_ViaHomography(X, n, Vec2F(float(qx), float(qy)), T1, cam, T2, cam, A));
    // Camera-2 pixel -> plane point (z = 2.5) -> camera-1 pixel, by central differences.
    auto map = [&](double px, double py, double& ox, double& oy) {
        // The camera centre is the origin of camera coordinates taken back to the world.
        // Subtracting it from a back-projected point leaves the direction of the viewing ray.
        const V3d c2 = applyInverse(T2, V3d{0, 0, 0});
        const V3d d = applyInverse(T2, V3d{(px - 320) / 450, (py - 240) / 450, 1});
        const V3d dir{d.x - c2.x, d.y - c2.y, d.z - c2.z};
        // Chooses the length at which the ray reaches the plane z = 2.5, the depth of X, whose
        // normal points along z.
        const double l = (2.5 - c2.z) / dir.z;
        project(T1, cam, V3d{c2.x + l * dir.x, c2.y + l * dir.y, 2.5}, ox, oy);
    };
    const double h = 0.5;
    double a, b, c, d;
    map(qx + h, qy, a, b);
    map(qx - h, qy, c, d);
    // A half-pixel step on both sides makes 2h equal to 1. The differences run from camera 2 to
    // camera 1, opposite to the fast warp.
    EXPECT_NEAR(A(0, 0), (a - c) / (2 * h), 1e-4);
    EXPECT_NEAR(A(1, 0), (b - d) / (2 * h), 1e-4);
    map(qx, qy + h, a, b);
    map(qx, qy - h, c, d);
    EXPECT_NEAR(A(0, 1), (a - c) / (2 * h), 1e-4);
    EXPECT_NEAR(A(1, 1), (b - d) / (2 * h), 1e-4);
}

TEST(SLAMWarpingMatrix, HomographyWarpHasTheMapperBridgeForm) {
    // The same matrix written as [(K1 G)_ij / f2_j] / (G20 (px - cx2) / fx2 + G21 (py - cy2) / fy2 + G22).
    const Rig r;
    // Camera 2 gets its own focal length and image centre, so using one camera's values in place
    // of the other's changes the result.
    const Camera cam2 = camera(420.f, 600.f, 400.f);
    const Vec2F q(310.f, 190.f);
    Mat22 A;
    ASSERT_TRUE(WarpingMatrix::compute_WithNormal_ViaHomography(r.X, r.n, q, r.T1, r.cam, r.T2, cam2, A));
    // Takes camera-2 coordinates to camera-1 coordinates, by way of the world.
    const Pose T = r.T1 * r.T2.inverse();
    const V3d P = apply(r.T2, V3d{r.X[0], r.X[1], r.X[2]});
    const auto& R2 = r.T2.rotation().matrix();
    // The normal is a direction, so it is only rotated into camera 2 and not translated.
    const double N[3] = {R2(0, 0) * r.n[0] + R2(0, 1) * r.n[1] + R2(0, 2) * r.n[2],
                         R2(1, 0) * r.n[0] + R2(1, 1) * r.n[1] + R2(1, 2) * r.n[2],
                         R2(2, 0) * r.n[0] + R2(2, 1) * r.n[1] + R2(2, 2) * r.n[2]};
    const double NP = N[0] * P.x + N[1] * P.y + N[2] * P.z;
    double G[3][3];
    // For a point Y on the plane N . Y equals NP, so the added term t N^T / NP turns into exactly
    // t and G Y = R Y + t. One matrix thus replaces rotation and translation, but only for points
    // on this plane.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) G[i][j] = T.rotation().matrix()(i, j) + T.translation()[i] * N[j] / NP;
    const double fx1 = 500, fy1 = 500, cx1 = 320, cy1 = 240, fx2 = 420, fy2 = 420, cx2 = 300, cy2 = 200;
    double KG[2][2];
    for (int j = 0; j < 2; ++j) {
        KG[0][j] = fx1 * G[0][j] + cx1 * G[2][j];
        KG[1][j] = fy1 * G[1][j] + cy1 * G[2][j];
    }
    // The third row of G applied to the normalised pixel is the divisor of the perspective
    // division. For q the two normalised values are 10 / 420 and -10 / 420, about 0.024 each in
    // size.
    const double w = G[2][0] * (q[0] - cx2) / fx2 + G[2][1] * (q[1] - cy2) / fy2 + G[2][2];
    EXPECT_NEAR(A(0, 0), KG[0][0] / fx2 / w, 1e-4);
    EXPECT_NEAR(A(0, 1), KG[0][1] / fy2 / w, 1e-4);
    EXPECT_NEAR(A(1, 0), KG[1][0] / fx2 / w, 1e-4);
    EXPECT_NEAR(A(1, 1), KG[1][1] / fy2 / w, 1e-4);
}

TEST(SLAMWarpingMatrix, BackFacingPatchesAreRefused) {
    // Point straight ahead of both cameras: the cosine is the normal's z.
    const Camera cam = camera();
    const Pose T = lookFrom(Vec3F(0, 0, 0), Vec3F(0, 0, 0));
    const Pose T2 = lookFrom(Vec3F(0.01f, 0, 0), Vec3F(0, 0, 0));
    const Vec3F X(0, 0, 2);
    struct Case {
        float cosine;
        bool ok;
    };
    // The limit lies between -0.18 and -0.17, so a patch seen almost edge-on is refused even
    // though it still faces the camera slightly.
    const Case cases[] = {{-1.f, true}, {-0.18f, true}, {-0.17f, false}, {0.f, false}, {0.5f, false}};
    for (const Case& c : cases) {
        // Choosing x this way keeps the normal at unit length while its z is the wanted cosine;
        // for -0.18 x is about 0.984.
        const Vec3F n(std::sqrt(1 - c.cosine * c.cosine), 0, c.cosine);
        Mat22 A;
        EXPECT_EQ(WarpingMatrix::compute_WithNormal_Fast(X, n, Vec2F(0, 0), T, cam, T2, cam, A, false), c.ok) << c.cosine;
        EXPECT_EQ(WarpingMatrix::compute_WithNormal_Fast(X, n, Vec2F(0, 0), T, cam, T2, cam, A, true), c.ok) << c.cosine;
        // The cameras change places here, so X lies straight ahead of the second one and its pixel
        // is the image centre (320, 240).
        EXPECT_EQ(WarpingMatrix::compute_WithNormal_ViaHomography(X, n, Vec2F(320, 240), T2, cam, T, cam, A), c.ok)
            << c.cosine;
    }
    // A point at the camera centre has no direction.
    Mat22 A;
    EXPECT_FALSE(WarpingMatrix::compute_WithNormal_ViaHomography(Vec3F(0, 0, 0), Vec3F(0, 0, -1), Vec2F(320, 240), T2,
                                                                 cam, T, cam, A));
}

TEST(SLAMWarpingMatrix, NoNormalWarpInvertsTheProjectedAxesAndRefusesMirrors) {
    const Camera cam = camera(500.f);
    const Pose Tp = lookFrom(Vec3F(0, 0, 0), Vec3F(0.02f, -0.03f, 0.01f));
    const Vec3F X(0.2f, 0.1f, 3.f);
    Vec2F q;
    ASSERT_TRUE(cam.tryProjectToPix(Tp * X, q));
    // Axes of a camera turned 90 degrees about its optical axis.
    const Pose Ta = lookFrom(Vec3F(0, 0, 0), Vec3F(0, 0, float(M_PI / 2)));
    Mat22 A;
    float scale = 0;
    ASSERT_TRUE(WarpingMatrix::compute_NoNormal_Fast(X, q, 1.f, Tp, cam, Ta.inverse(), cam, A, scale));
    // Forward map M from double projections of the two displaced points.
    const double d = 1.0 / 500;
    // The offset d is one pixel at depth 1. X is about 3 away, so each displaced point moves by
    // roughly a third of a pixel, which makes the scale about 1/3 and the large entries of A about
    // 3 in size.
    const Pose axes = Ta.inverse();
    const auto& Ra = axes.rotation().matrix();
    double M[2][2];
    for (int k = 0; k < 2; ++k) {
        double px, py;
        // Column k of the rotation is the world direction of axis k, so column k of M holds the
        // pixel shift caused by a step along that axis.
        ASSERT_TRUE(project(Tp, cam, V3d{X[0] + d * Ra(0, k), X[1] + d * Ra(1, k), X[2] + d * Ra(2, k)}, px, py));
        M[0][k] = px - q[0];
        M[1][k] = py - q[1];
    }
    // A is checked against the inverse of M, written out as swapped diagonal and negated
    // off-diagonal entries over the determinant. The square root of the determinant is the length
    // scale that belongs to its area scale.
    const double det = M[0][0] * M[1][1] - M[0][1] * M[1][0];
    EXPECT_NEAR(scale, std::sqrt(det), 2e-3);
    EXPECT_NEAR(A(0, 0), M[1][1] / det, 5e-3);
    EXPECT_NEAR(A(0, 1), -M[0][1] / det, 5e-3);
    EXPECT_NEAR(A(1, 0), -M[1][0] / det, 5e-3);
    EXPECT_NEAR(A(1, 1), M[0][0] / det, 5e-3);
    // Axes swapped (x to y, y to x, z flipped): the map is mirrored.
    const Pose swapped(AR::Math::SO3<float>(AR::Math::Matrix33F(0, 1, 0, 1, 0, 0, 0, 0, -1)), Vec3F(0, 0, 0));
    // The swapped matrix is itself a proper rotation, with determinant 1, but its upper left 2x2
    // part has determinant -1. The projected axes therefore have the opposite sense and no real
    // square root gives a scale.
    EXPECT_FALSE(WarpingMatrix::compute_NoNormal_Fast(X, q, 1.f, Tp, cam, swapped, cam, A, scale));
    // Behind the camera.
    EXPECT_FALSE(WarpingMatrix::compute_NoNormal_Fast(Vec3F(0, 0, -1), q, 1.f, Tp, cam, Ta, cam, A, scale));
}

} // namespace
