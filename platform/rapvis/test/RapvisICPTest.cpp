/*
 * Checks a kernel that matches reference points against a depth map and returns, for each point, a
 * squared distance, a point-to-plane residual and six Jacobian values. planeDepth renders a
 * synthetic plane in millimetres, the tests place points on or near it, and run passes both to the
 * kernel with the shared camera. Results land in an Out, whose -5 filling shows what was never
 * written. Expected values come from geometry worked out in the tests, so the plane's offset, the
 * pixel rounding and the transform must agree between both sides.
 */
#include "rapvis_cv.h"
#include "rapvis_icp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// A 64 x 48 pinhole camera.
constexpr uint32_t W = 64, H = 48;
constexpr float FX = 50.f, FY = 52.f, CX = 31.5f, CY = 23.5f;
// The layout is focal lengths, principal point, then the reciprocal focal lengths, which must
// change together with FX and FY.
const float CAMERA[6] = {FX, FY, CX, CY, 1.f / FX, 1.f / FY};
// Transforms are 3 x 4 and row-major, so the shift sits at indices 3, 7 and 11.
const float IDENTITY[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// The depth map of the plane n . X = offset, in millimetres (0 where the ray misses it).
std::vector<uint16_t> planeDepth(const double n[3], double offset, uint32_t pitch = W) {
    // pitch counts pixels, not bytes. Padding columns keep 7777, a depth of 7.777 m that shows up
    // at once if a row is read with the wrong stride.
    std::vector<uint16_t> depth(size_t(pitch) * H, 7777);
    for (uint32_t r = 0; r < H; ++r)
        for (uint32_t c = 0; c < W; ++c) {
            const double ray[3] = {(c - CX) / FX, (r - CY) / FY, 1.0};
            const double along = n[0] * ray[0] + n[1] * ray[1] + n[2] * ray[2];
            // A ray parallel to the plane or pointing away from it has along <= 0. It gets depth 0
            // instead of a division by zero or a point behind the camera.
            const double z = along > 0 ? offset / along : 0.0;
            // The 65 m cap keeps the millimetre value below 65535, the largest a uint16_t can
            // hold.
            depth[size_t(r) * pitch + c] = uint16_t(z > 0 && z < 65.0 ? std::lround(z * 1000.0) : 0);
        }
    return depth;
}

struct Out {
    std::vector<float> distances, residuals, jacobians;
    explicit Out(size_t n) : distances(n, -5.f), residuals(n, -5.f), jacobians(6 * n, -5.f) {}
};

// stride is in bytes, so a packed map passes 2 * W. refs holds six floats per point, position then
// normal, and out must have been sized for refs.size() / 6 points because the kernel gets bare
// pointers.
int32_t run(const std::vector<uint16_t>& depth, uint32_t stride, const std::vector<float>& refs, const float* T,
            float maxDistanceSq, Out& out) {
    return rvsICPJacobianErrorSE3f32(depth.data(), W, H, stride, refs.data(), uint32_t(refs.size() / 6), T, CAMERA,
                                     maxDistanceSq, out.distances.data(), out.residuals.data(), out.jacobians.data());
}

TEST(RapvisICP, PointsOnAFrontoParallelPlaneHaveNoResidual) {
    const double n[3] = {0, 0, 1};
    const std::vector<uint16_t> depth = planeDepth(n, 1.5);
    const std::vector<float> refs = {0.1f, -0.2f, 1.5f, 0, 0, 1, -0.3f, 0.25f, 1.5f, 0, 0, 1};
    Out out(2);
    ASSERT_EQ(run(depth, 2 * W, refs, IDENTITY, 0.14f * 0.14f, out), 0);
    // At 1.5 m a pixel is 1.5 / 50 = 0.03 m wide. Half a pixel of error on both axes gives at most
    // 2 * 0.015 * 0.015 = 0.00045, the bound used for the squared distance.
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(out.residuals[i], 0.f, 1e-6); // 1500 * 0.001f is 1.5 plus one ulp
        // Only the rounding to the pixel centre separates q from the depth-map point.
        EXPECT_LT(out.distances[i], 0.5f * (1.5f / FX) * (1.5f / FX));
        const float* p = &refs[6 * i];
        // The last three values are the cross product p x n, which for n = (0, 0, 1) reduces to
        // (p.y, -p.x, 0).
        const float expected[6] = {0, 0, 1, p[1], -p[0], 0};
        for (int k = 0; k < 6; ++k) EXPECT_FLOAT_EQ(out.jacobians[6 * i + k], expected[k]) << i << " " << k;
    }
}

TEST(RapvisICP, AnOffsetAlongTheNormalIsTheNegatedResidual) {
    // Tilted plane; the transform moves every point 3 cm along the plane's normal.
    const double len = std::sqrt(0.2 * 0.2 + 0.1 * 0.1 + 1.0);
    const double n[3] = {0.2 / len, -0.1 / len, 1.0 / len};
    const double offset = 1.2;
    const std::vector<uint16_t> depth = planeDepth(n, offset);
    std::vector<float> refs;
    for (int k = 0; k < 9; ++k) {
        const double x = -0.3 + 0.07 * k, y = 0.2 - 0.05 * k;
        // Solving n . X = offset for z puts each point on the rendered plane, so the transform
        // below is the sole intended source of residual.
        const double z = (offset - n[0] * x - n[1] * y) / n[2];
        refs.insert(refs.end(), {float(x), float(y), float(z), float(n[0]), float(n[1]), float(n[2])});
    }
    const float delta = 0.03f;
    // Identity rotation with a shift of delta * n. The residual is n . (P - q), and q has moved by
    // +delta along n, hence the expected -0.03.
    const float T[12] = {1, 0, 0, float(n[0] * delta), 0, 1, 0, float(n[1] * delta), 0, 0, 1, float(n[2] * delta)};
    Out out(9);
    ASSERT_EQ(run(depth, 2 * W, refs, T, 0.14f * 0.14f, out), 0);
    for (int i = 0; i < 9; ++i) {
        // Millimetre depths and the pixel rounding leave about a millimetre.
        EXPECT_NEAR(out.residuals[i], -delta, 2e-3) << i;
        EXPECT_LT(out.distances[i], 0.14f * 0.14f);
    }
}

TEST(RapvisICP, JacobianIsTheRotatedNormalAndItsMomentAboutTheCamera) {
    // A rotation of 0.3 rad about y, then a shift; the plane is z = 2.
    const double a = 0.3;
    const float T[12] = {float(std::cos(a)), 0, float(std::sin(a)), 0.05f, 0, 1, 0, -0.02f,
                         float(-std::sin(a)), 0, float(std::cos(a)), 0.1f};
    const double n[3] = {0, 0, 1};
    const std::vector<uint16_t> depth = planeDepth(n, 2.0);
    // The reference normal (0, 0.6, 0.8) has unit length and differs from the depth plane's (0, 0,
    // 1), so a Jacobian built from the wrong normal would fail.
    const std::vector<float> refs = {-0.9f, 0.1f, 1.7f, 0.f, 0.6f, 0.8f};
    Out out(1);
    ASSERT_EQ(run(depth, 2 * W, refs, T, 1.f, out), 0);
    double q[3], nn[3];
    for (int r = 0; r < 3; ++r) {
        q[r] = double(T[4 * r]) * refs[0] + double(T[4 * r + 1]) * refs[1] + double(T[4 * r + 2]) * refs[2] + T[4 * r + 3];
        // The normal is rotated but not shifted, as it is a direction; q above takes the shift as
        // well.
        nn[r] = double(T[4 * r]) * refs[3] + double(T[4 * r + 1]) * refs[4] + double(T[4 * r + 2]) * refs[5];
    }
    const double expected[6] = {nn[0], nn[1], nn[2], q[1] * nn[2] - q[2] * nn[1], q[2] * nn[0] - q[0] * nn[2],
                                q[0] * nn[1] - q[1] * nn[0]};
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(out.jacobians[k], expected[k], 1e-6) << k;
    // The depth-map point lies on z = 2 on the pixel's ray: the residual is n' . (P - q).
    const double u = FX * q[0] / q[2] + CX, v = FY * q[1] / q[2] + CY;
    // Adding 0.5 before floor picks the nearest pixel. Here u is about 23.78 and v about 25.59,
    // giving column 24 and row 26.
    const double c = std::floor(u + 0.5), r = std::floor(v + 0.5);
    const double P[3] = {(c - CX) / FX * 2.0, (r - CY) / FY * 2.0, 2.0};
    const double e = nn[0] * (P[0] - q[0]) + nn[1] * (P[1] - q[1]) + nn[2] * (P[2] - q[2]);
    EXPECT_NEAR(out.residuals[0], e, 1e-5);
}

TEST(RapvisICP, UnusablePointsGetADistanceAboveAnyLimitAndNoResidual) {
    const double n[3] = {0, 0, 1};
    std::vector<uint16_t> depth = planeDepth(n, 1.0);
    // Column 40, row 30 has no depth.
    depth[30 * W + 40] = 0;
    // Inverts the projection at depth 1: (40 - 31.5) / 50 = 0.17 and (30 - 23.5) / 52 = 0.125, so
    // the point falls on the cleared pixel.
    const float holeX = (40 - CX) / FX, holeY = (30 - CY) / FY;
    struct Case {
        const char* what;
        float point[3];
        float maxDistanceSq;
        // False where no depth-map point can be paired with the reference; true where one was
        // found but rejected for its distance.
        bool finiteDistance;
    } cases[] = {
        {"behind the camera", {0.f, 0.f, -1.f}, 1.f, false},
        {"depth just below 0.01", {0.f, 0.f, 0.0099f}, 1.f, false},
        {"left of the image", {-0.7f, 0.f, 1.f}, 1.f, false},
        {"below the image", {0.f, 0.5f, 1.f}, 1.f, false},
        {"no depth at its pixel", {holeX, holeY, 1.f}, 1.f, false},
        {"too far from its depth-map point", {0.f, 0.f, 1.2f}, 0.2f * 0.2f, true},
        {"exactly at the limit", {0.f, 0.f, 1.25f}, 0.25f * 0.25f, true},
    };
    for (const Case& c : cases) {
        const std::vector<float> refs = {c.point[0], c.point[1], c.point[2], 0, 0, 1};
        Out out(1);
        ASSERT_EQ(run(depth, 2 * W, refs, IDENTITY, c.maxDistanceSq, out), 0) << c.what;
        // Negating the less-than accepts infinity as well as a finite distance at or over the
        // limit; the next check tells the two apart.
        EXPECT_FALSE(out.distances[0] < c.maxDistanceSq) << c.what;
        EXPECT_EQ(std::isfinite(out.distances[0]), c.finiteDistance) << c.what;
        EXPECT_EQ(out.residuals[0], 0.f) << c.what;
        for (int k = 0; k < 6; ++k) EXPECT_EQ(out.jacobians[k], 0.f) << c.what;
    }
}

TEST(RapvisICP, RowsAreReadThroughTheStride) {
    const double n[3] = {0, 0, 1};
    const uint32_t pitch = W + 8;
    const std::vector<uint16_t> padded = planeDepth(n, 0.8, pitch);
    const std::vector<uint16_t> packed = planeDepth(n, 0.8);
    // The point projects to column 44, row 33. Reading the padded map as packed would fetch entry
    // 33 * 64 + 44 = 2156, which is column 68 of row 29 and holds the 7777 filling.
    const std::vector<float> refs = {0.2f, 0.15f, 0.82f, 0, 0, 1};
    Out a(1), b(1);
    ASSERT_EQ(run(padded, 2 * pitch, refs, IDENTITY, 1.f, a), 0);
    ASSERT_EQ(run(packed, 2 * W, refs, IDENTITY, 1.f, b), 0);
    EXPECT_NEAR(a.residuals[0], -0.02f, 1e-6);
    EXPECT_EQ(a.residuals[0], b.residuals[0]);
    EXPECT_EQ(a.distances[0], b.distances[0]);
}

TEST(RapvisICP, RefusesBadArgumentsWithoutWriting) {
    const std::vector<uint16_t> depth(W * H, 1000);
    const std::vector<float> refs = {0, 0, 1, 0, 0, 1};
    Out out(1);
    // 126 bytes cannot hold a row of 64 two-byte depths, and the 129 tried next is long enough but
    // odd, so rows would not start on whole entries.
    EXPECT_EQ(run(depth, 2 * W - 2, refs, IDENTITY, 1.f, out), RVS_ERR_ARGS);
    EXPECT_EQ(run(depth, 2 * W + 1, refs, IDENTITY, 1.f, out), RVS_ERR_ARGS);
    EXPECT_EQ(rvsICPJacobianErrorSE3f32(nullptr, W, H, 2 * W, refs.data(), 1, IDENTITY, CAMERA, 1.f,
                                        out.distances.data(), out.residuals.data(), out.jacobians.data()),
              RVS_ERR_ARGS);
    EXPECT_EQ(rvsICPJacobianErrorSE3f32(depth.data(), W, H, 2 * W, refs.data(), 1, IDENTITY, CAMERA, 1.f, nullptr,
                                        out.residuals.data(), out.jacobians.data()),
              RVS_ERR_ARGS);
    // The -5 from Out's constructor must survive the refused calls, which shows that the arguments
    // are checked before the first write.
    EXPECT_EQ(out.distances[0], -5.f);
    EXPECT_EQ(out.residuals[0], -5.f);
}

} // namespace
