/*
 * Host stand-in for the vision library's ICP kernel: point-to-plane residuals
 * and their Jacobians of reference points with normals against a 16-bit depth
 * map (millimetres) seen by a pinhole camera.
 *
 * For point i (p, n = six floats at refs + 6 i, in the reference frame) and the
 * rigid transform T = [R | t] (row-major 3 x 4: each rotation row followed by
 * its translation component):
 *   q = R p + t, n' = R n;
 *   a point with q.z below 0.01 is unusable;
 *   pixel (u, v) = (fx q.x / q.z + cx, fy q.y / q.z + cy) with
 *   camera = {fx, fy, cx, cy, 1/fx, 1/fy}; c = floor(u + 0.5), r = floor(v + 0.5)
 *   must lie in 0 .. width-1, 0 .. height-1 (else unusable);
 *   d = depth(c, r) * 0.001 metres must be above 0 (else unusable);
 *   P = ((c - cx) / fx d, (r - cy) / fy d, d), the depth-map point;
 *   distances[i] = |q - P|^2;
 *   when that is below maxDistanceSq: residuals[i] = n' . (P - q) and
 *   jacobians[6i .. 6i+5] = (n', q x n'); otherwise both are 0.
 * An unusable point gets distances[i] = +infinity (above any maxDistanceSq),
 * residual 0 and Jacobian 0. Row r of the map starts r * stride bytes after
 * depth.
 *
 * Returns 0, or RVS_ERR_ARGS (nothing written) for a null pointer, an odd
 * stride or one below 2 * width. Pure; any thread.
 */
#ifndef PLATFORM_RAPVIS_ICP_H
#define PLATFORM_RAPVIS_ICP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t rvsICPJacobianErrorSE3f32(const uint16_t* depth, uint32_t width, uint32_t height, uint32_t stride,
                                  const float* refs, uint32_t numPoints, const float* transform, const float* camera,
                                  float maxDistanceSq, float* distances, float* residuals, float* jacobians);

#ifdef __cplusplus
}
#endif

#endif
