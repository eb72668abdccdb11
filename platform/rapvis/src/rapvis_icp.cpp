/*
 * Computes one squared distance, one residual and one six-element Jacobian row per reference point
 * for point-to-plane alignment with a depth image. A reference is a position followed by a normal;
 * it is moved by the transform, projected to the nearest pixel and compared with the point
 * back-projected from that pixel's depth. Points that drop out still get values, so the outputs
 * stay aligned with refs by index.
 */
#include "rapvis_cv.h"
#include "rapvis_icp.h"

#include <cmath>
#include <limits>

namespace {

// Every value of an unusable point.
void markUnusable(uint32_t i, float* distances, float* residuals, float* jacobians) {
    // Infinity sets an unusable point apart from one that was measured but too far, which keeps
    // its real distance.
    distances[i] = std::numeric_limits<float>::infinity();
    residuals[i] = 0.f;
    for (int k = 0; k < 6; ++k) jacobians[6 * i + k] = 0.f;
}

} // namespace

int32_t rvsICPJacobianErrorSE3f32(const uint16_t* depth, uint32_t width, uint32_t height, uint32_t stride,
                                  const float* refs, uint32_t numPoints, const float* transform, const float* camera,
                                  float maxDistanceSq, float* distances, float* residuals, float* jacobians) {
    if (!depth || !refs || !transform || !camera || !distances || !residuals || !jacobians)
        return RVS_ERR_ARGS;
    // The stride is in bytes and the samples have two, so it must be even; the 64-bit product
    // cannot wrap for large widths.
    if ((stride & 1u) != 0 || uint64_t(stride) < 2 * uint64_t(width))
        return RVS_ERR_ARGS;
    const float* T = transform;
    const float fx = camera[0], fy = camera[1], cx = camera[2], cy = camera[3], ifx = camera[4], ify = camera[5];
    const uint32_t pitch = stride / 2;
    for (uint32_t i = 0; i < numPoints; ++i) {
        const float* p = refs + 6 * size_t(i);
        const float qx = T[0] * p[0] + T[1] * p[1] + T[2] * p[2] + T[3];
        const float qy = T[4] * p[0] + T[5] * p[1] + T[6] * p[2] + T[7];
        const float qz = T[8] * p[0] + T[9] * p[1] + T[10] * p[2] + T[11];
        // The negated test also catches NaN, and the lower limit keeps the division away from
        // zero.
        if (!(qz >= 0.01f)) {
            markUnusable(i, distances, residuals, jacobians);
            continue;
        }
        const float invZ = 1.f / qz;
        const float u = fx * (qx * invZ) + cx;
        const float v = fy * (qy * invZ) + cy;
        // Rounds to the nearest pixel (2.5 gives 3) and checks the range while still in float,
        // because converting a negative or oversized float to uint32_t is undefined.
        const float cf = std::floor(u + 0.5f), rf = std::floor(v + 0.5f);
        if (!(cf >= 0.f && cf < float(width) && rf >= 0.f && rf < float(height))) {
            markUnusable(i, distances, residuals, jacobians);
            continue;
        }
        const uint32_t c = uint32_t(cf), r = uint32_t(rf);
        // One depth step is 0.001, so 1500 becomes 1.5; a sample of 0 is unusable.
        const float d = float(depth[size_t(r) * pitch + c]) * 0.001f;
        if (!(d > 0.f)) {
            markUnusable(i, distances, residuals, jacobians);
            continue;
        }
        const float Px = ((cf - cx) * ifx) * d;
        const float Py = ((rf - cy) * ify) * d;
        const float Pz = d;
        const float dx = qx - Px, dy = qy - Py, dz = qz - Pz;
        const float distSq = dx * dx + dy * dy + dz * dz;
        distances[i] = distSq;
        float* J = jacobians + 6 * size_t(i);
        if (!(distSq < maxDistanceSq)) {
            residuals[i] = 0.f;
            for (int k = 0; k < 6; ++k) J[k] = 0.f;
            continue;
        }
        // Normals are directions, so they take the rotation but not the translation.
        const float nx = T[0] * p[3] + T[1] * p[4] + T[2] * p[5];
        const float ny = T[4] * p[3] + T[5] * p[4] + T[6] * p[5];
        const float nz = T[8] * p[3] + T[9] * p[4] + T[10] * p[5];
        residuals[i] = nx * (Px - qx) + ny * (Py - qy) + nz * (Pz - qz);
        J[0] = nx;
        J[1] = ny;
        J[2] = nz;
        // The last three entries are the cross product q x n, the change of n.q under a small
        // rotation about the origin.
        J[3] = qy * nz - qz * ny;
        J[4] = qz * nx - qx * nz;
        J[5] = qx * ny - qy * nx;
    }
    return 0;
}
