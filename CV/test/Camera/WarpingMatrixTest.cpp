/*
 * Checks the 2 x 2 matrix that tells how one-pixel steps in a first camera appear in a second, and
 * the choice of a pyramid level from a scale. With a surface normal, the expected matrix comes
 * from a plane homography or from intersecting rays with the plane; simpler poses are checked
 * against values known by hand. Refusal cases start from a matrix filled with 7 where the test
 * must show that the output stays untouched.
 */
#include "AR/CV/WarpingMatrix.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using AR::Common::Testing::LogCapture;

namespace {

using AR::Math::Matrix;
using AR::Math::SE3;
using AR::Math::SO3;
using AR::Math::Vector;

// The model follows from k1 alone: exactly zero selects the linear one, and k2 is then of no
// effect in these tests. The focal lengths 400 and 410 differ so that swapped axes would show.
template <class T>
AR::CV::Camera<T> makeCamera(T k1, T k2) {
    AR::CV::Camera<T> cam;
    testing::internal::CaptureStdout();
    const bool ok = cam.init(Vector<T, 2>(640, 480), Vector<T, 2>(400, 410), Vector<T, 2>(320, 240),
                             Vector<T, 6>(k1, k2, 0, 0, 0, 0), Vector<T, 2>(0, 0),
                             k1 == T(0) ? AR::CV::LINEAR : AR::CV::RADIAL_2_PARAMETERS);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return cam;
}

// Takes a rotation vector and a translation separately, so t is used as given and not passed
// through the SE3 exponential.
template <class T>
SE3<T> pose(const Vector<double, 3>& w, const Vector<double, 3>& t) {
    return SE3<T>(SO3<T>(Vector<T, 3>(T(w[0]), T(w[1]), T(w[2]))), Vector<T, 3>(T(t[0]), T(t[1]), T(t[2])));
}

using Mat3 = Matrix<double, 3, 3>;
using V3 = Vector<double, 3>;
using V2 = Vector<double, 2>;

Mat3 K(double fx, double fy, double cx, double cy) { return Mat3(fx, 0.0, cx, 0.0, fy, cy, 0.0, 0.0, 1.0); }
// The inverse is written out in closed form, which holds because K has no skew entry.
Mat3 Kinv(double fx, double fy, double cx, double cy) {
    return Mat3(1 / fx, 0.0, -cx / fx, 0.0, 1 / fy, -cy / fy, 0.0, 0.0, 1.0);
}
V2 dehom(const V3& h) { return V2(h[0] / h[2], h[1] / h[2]); }

} // namespace

TEST(WarpingMatrixWithNormal, PinholeMatchesThePlaneHomography) {
    const auto cam = makeCamera<double>(0, 0);
    const auto camF = makeCamera<float>(0, 0);
    const V3 X(0.3, -0.2, 3.0);
    V3 n(0.2, 0.1, -1.0);
    AR::Math::normalize(n);
    const auto T1 = pose<double>(V3(0.02, -0.01, 0.03), V3(0.05, 0.0, 0.1));
    const auto T2 = pose<double>(V3(-0.05, 0.1, 0.0), V3(-0.3, 0.05, 0.4));

    // H = K (R + t n1^T / d) K^-1 with the plane n1^T x = d in camera 1.
    const Mat3 R1 = T1.rotation().matrix(), R2 = T2.rotation().matrix();
    const Mat3 R = R2 * R1.T();
    const V3 t = T2.translation() - R * T1.translation();
    const V3 n1 = R1 * n;
    // Rotating the normal into camera 1 and taking its product with the point there fixes the
    // plane offset d.
    const double d = AR::Math::dot(n1, V3(T1 * X));
    Mat3 G = R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) G(i, j) += t[i] * n1[j] / d;
    const Mat3 H = K(400, 410, 320, 240) * G * Kinv(400, 410, 320, 240);
    const V2 u = dehom(K(400, 410, 320, 240) * V3(T1 * X));
    const V2 p = dehom(H * V3(u[0], u[1], 1));
    // The columns of W are the moves caused by a full pixel step in x and in y, not derivatives.
    // Both are therefore taken as differences from the mapped centre.
    const V2 pa = dehom(H * V3(u[0] + 1, u[1], 1));
    const V2 pb = dehom(H * V3(u[0], u[1] + 1, 1));

    Matrix<double, 2, 2> W;
    ASSERT_TRUE(AR::CV::WarpingMatrix<double>::compute_WithNormal_Accurate(X, n, T1, cam, T2, cam, W));
    EXPECT_NEAR(W(0, 0), pa[0] - p[0], 1e-6);
    EXPECT_NEAR(W(1, 0), pa[1] - p[1], 1e-6);
    EXPECT_NEAR(W(0, 1), pb[0] - p[0], 1e-6);
    EXPECT_NEAR(W(1, 1), pb[1] - p[1], 1e-6);

    Matrix<float, 2, 2> WF;
    ASSERT_TRUE(AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(
        Vector<float, 3>(X), Vector<float, 3>(n), SE3<float>(T1), camF, SE3<float>(T2), camF, WF));
    // The float version is held to the double result, with a wider tolerance for its rounding.
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_NEAR(WF(i, j), W(i, j), 1e-3);
}

TEST(WarpingMatrixWithNormal, DistortedStepsMatchTheRayPlaneMap) {
    const auto cam = makeCamera<double>(-0.2, 0.05);
    const V3 X(0.4, 0.3, 2.0);
    V3 n(-0.1, 0.2, -1.0);
    AR::Math::normalize(n);
    const auto T1 = pose<double>(V3(0, 0, 0), V3(0, 0, 0));
    const auto T2 = pose<double>(V3(0.0, 0.15, 0.05), V3(-0.4, 0.0, 0.2));

    // Pixel of camera 1 -> plane point (in camera 1 = world) -> pixel of camera 2.
    auto map = [&](const V2& px, V2& out) {
        V2 m;
        if (!cam.tryPixel2ideal(px, m)) return false;
        const V3 ray(m[0], m[1], 1.0);
        // Scales the ray until it meets the plane through X: n . (s ray) = n . X gives s. Camera 1
        // sits at the world origin, so no transform is needed first.
        const V3 P = ray * (AR::Math::dot(n, X) / AR::Math::dot(n, ray));
        return cam.tryProjectToPix(V3(T2 * P), out);
    };
    V2 u;
    ASSERT_TRUE(cam.tryProjectToPix(X, u));
    V2 p, pa, pb;
    // The short-circuit stops at the first failed mapping, so none of the three pixels is read
    // unless all were computed.
    ASSERT_TRUE(map(u, p) && map(V2(u[0] + 1, u[1]), pa) && map(V2(u[0], u[1] + 1), pb));

    Matrix<double, 2, 2> W;
    ASSERT_TRUE(AR::CV::WarpingMatrix<double>::compute_WithNormal_Accurate(X, n, T1, cam, T2, cam, W));
    EXPECT_NEAR(W(0, 0), pa[0] - p[0], 1e-4);
    EXPECT_NEAR(W(1, 0), pa[1] - p[1], 1e-4);
    EXPECT_NEAR(W(0, 1), pb[0] - p[0], 1e-4);
    EXPECT_NEAR(W(1, 1), pb[1] - p[1], 1e-4);
}

TEST(WarpingMatrixWithNormal, IdentityHalfScaleAndRefusals) {
    const auto cam = makeCamera<float>(0, 0);
    using WM = AR::CV::WarpingMatrix<float>;
    using V3F = Vector<float, 3>;
    const SE3<float> id;
    // Filled with 7 so that a call which returned true without writing would fail the checks.
    Matrix<float, 2, 2> W(7.f, 7.f, 7.f, 7.f);

    const V3F X(0.1f, -0.05f, 2.0f);
    // The normal points from the surface back to the camera, which is the orientation the tests
    // use throughout.
    V3F toCamera(-X[0], -X[1], -X[2]);
    AR::Math::normalize(toCamera);
    ASSERT_TRUE(WM::compute_WithNormal_Accurate(X, toCamera, id, cam, id, cam, W));
    EXPECT_NEAR(W(0, 0), 1, 1e-3);
    EXPECT_NEAR(W(1, 1), 1, 1e-3);
    EXPECT_NEAR(W(0, 1), 0, 1e-3);
    EXPECT_NEAR(W(1, 0), 0, 1e-3);

    const SE3<float> back(SO3<float>(), V3F(0, 0, 2));
    // The second pose moves the point from depth 2 to depth 4. One pixel at depth 2 covers 2 / 400
    // = 0.005, which spans 0.005 * 400 / 4 = 0.5 pixels in the second view.
    ASSERT_TRUE(WM::compute_WithNormal_Accurate(V3F(0, 0, 2), V3F(0, 0, -1), id, cam, back, cam, W));
    EXPECT_NEAR(W(0, 0), 0.5f, 1e-4);
    EXPECT_NEAR(W(1, 1), 0.5f, 1e-4);
    EXPECT_NEAR(W(0, 1), 0.0f, 1e-4);

    // The normal tilted about y away from the way back to the camera.
    for (const auto& c : {std::make_pair(79.5, true), std::make_pair(80.5, false)}) {
        const double a = c.first * M_PI / 180.0;
        const V3F n(float(std::sin(a)), 0.0f, float(-std::cos(a)));
        Matrix<float, 2, 2> Wa(7.f, 7.f, 7.f, 7.f);
        EXPECT_EQ(WM::compute_WithNormal_Accurate(V3F(0, 0, 2), n, id, cam, id, cam, Wa), c.second) << c.first;
        if (!c.second) {
            EXPECT_EQ(Wa(0, 0), 7.f);
        }
    }

    // Too close to either camera.
    const SE3<float> near(SO3<float>(), V3F(0, 0, -1.995f));
    EXPECT_FALSE(WM::compute_WithNormal_Accurate(V3F(0, 0, 0.005f), V3F(0, 0, -1), id, cam, id, cam, W));
    EXPECT_FALSE(WM::compute_WithNormal_Accurate(V3F(0, 0, 2), V3F(0, 0, -1), id, cam, near, cam, W));
    // NaN input gives no warp.
    EXPECT_FALSE(WM::compute_WithNormal_Accurate(V3F(NAN, 0, 2), V3F(0, 0, -1), id, cam, id, cam, W));
}

TEST(WarpingMatrixNoNormal, FarCameraHalvesAndBorderAndDepth) {
    const auto cam = makeCamera<float>(0, 0);
    using WM = AR::CV::WarpingMatrix<float>;
    using V3F = Vector<float, 3>;
    using V2F = Vector<float, 2>;
    const SE3<float> id;
    // Unlike the form with a normal, this one takes camera B's pose as camera to world: -2 here,
    // not +2, gives the point depth 4 in B.
    const SE3<float> bToWorld(SO3<float>(), V3F(0, 0, -2)); // camera B 2 behind camera A
    Matrix<float, 2, 2> W;
    float s = 0;
    ASSERT_TRUE(WM::compute_NoNormal_Accurate(V3F(0, 0, 2), V2F(320, 240), id, cam, bToWorld, cam, W, s));
    EXPECT_NEAR(W(0, 0), 0.5f, 1e-4);
    EXPECT_NEAR(W(1, 1), 0.5f, 1e-4);
    EXPECT_NEAR(W(0, 1), 0.0f, 1e-4);
    // The returned scale is 2, here equal to the depth ratio 4 / 2 and the inverse of the shrink
    // factor 0.5.
    EXPECT_NEAR(s, 2.0f, 1e-4);

    // x = 4.9 in camera A is inside the 5-pixel border, 5.0 is not.
    for (const auto& c : {std::make_pair(4.9f, false), std::make_pair(5.0f, true)}) {
        const float z = 1.0f;
        // Computed in double and nudged by 1e-9 so that rounding to float does not drop the pixel
        // just below 5. The assertions below confirm on which side it landed before the border is
        // judged.
        const V3F X(float((double(c.first) - 320.0) / 400.0 + 1e-9), 0.0f, z);
        V2F pix;
        ASSERT_TRUE(cam.tryProjectToPix(X, pix));
        ASSERT_NEAR(pix[0], c.first, 1e-4);
        ASSERT_EQ(pix[0] >= 5.0f, c.second);
        V2F q;
        // B has the same orientation and stands 2 behind, so adding 2 to z gives the point in B's
        // frame; q is the pixel there.
        ASSERT_TRUE(cam.tryProjectToPix(V3F(X[0], X[1], X[2] + 2), q));
        EXPECT_EQ(WM::compute_NoNormal_Accurate(X, q, id, cam, bToWorld, cam, W, s), c.second) << c.first;
    }

    // Camera B looking back at the point from the far side: its x axis is mirrored, det < 0.
    const SE3<float> facing(SO3<float>(V3F(0.0f, float(M_PI), 0.0f)), V3F(0, 0, 4));
    Matrix<float, 2, 2> Wm(7.f, 7.f, 7.f, 7.f);
    float sm = 7.f;
    EXPECT_FALSE(WM::compute_NoNormal_Accurate(V3F(0, 0, 2), V2F(320, 240), id, cam, facing, cam, Wm, sm));
    // A refused warp must leave both the matrix and the scale as they were.
    EXPECT_EQ(Wm(0, 0), 7.f);
    EXPECT_EQ(sm, 7.f);

    // Behind camera B: refused with the depth report.
    LogCapture log(AR::Common::Logger::ERROR);
    // At z = 5 facing forward, B has the point at depth 2 - 5 = -3.
    const SE3<float> bAhead(SO3<float>(), V3F(0, 0, 5));
    EXPECT_FALSE(WM::compute_NoNormal_Accurate(V3F(0, 0, 2), V2F(320, 240), id, cam, bAhead, cam, W, s));
    EXPECT_TRUE(log.contains("depth>0"));
}

TEST(WarpingMatrix, FindBestScale) {
    struct Case {
        unsigned levels;
        double scale;
        unsigned level;
    } cases[] = {{4, 0.3, 2}, {4, 0.375, 1}, {8, 0.01, 7}, {1, 0.01, 0}, {0, 0.2, 0}, {12, 0.001, 7}, {3, 0.75, 0}};
    for (const Case& c : cases) {
        unsigned level = 99;
        double ls = 0;
        AR::CV::WarpingMatrix<double>::findBestScale(c.levels, c.scale, level, ls);
        EXPECT_EQ(level, c.level) << c.levels << " " << c.scale;
        // Exact comparison is right here because powers of two have no rounding error.
        EXPECT_EQ(ls, std::ldexp(1.0, -int(c.level)));
        unsigned lf = 99;
        float lsf = 0;
        AR::CV::WarpingMatrix<float>::findBestScale(c.levels, float(c.scale), lf, lsf);
        EXPECT_EQ(lf, c.level);
    }
}
