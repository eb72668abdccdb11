// Synthetic rigs, planes and textures for the map-point search tests and
// benchmarks: pinhole cameras, poses, a textured plane rendered into any view
// in double precision, and double-precision reference geometry. No test
// framework is needed here.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Image/Image.h"
#include "AR/Math/SE3.h"

#include <cmath>
#include <random>
#include <vector>

namespace FinderScenes {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Pose = AR::Math::SE3<float>;
using Camera = AR::CV::Camera<float>;

// A width x height camera with focal length f at the image centre; k1 adds
// radial distortion (second-order model).
inline Camera camera(float f = 500.f, float width = 640.f, float height = 480.f, float k1 = 0.f) {
    Camera cam;
    cam.init(Vec2F(width, height), Vec2F(f, f), Vec2F(width / 2, height / 2), AR::Math::Vector<float, 6>(k1, 0, 0, 0, 0, 0),
             Vec2F(0.f, 0.f), k1 == 0.f ? AR::CV::LINEAR : AR::CV::RADIAL_2_PARAMETERS);
    return cam;
}

// World-to-camera pose of a camera at centre c whose rotation is exp(w)
// (camera to world).
inline Pose lookFrom(const Vec3F& c, const Vec3F& w) {
    const AR::Math::SO3<float> R(w);
    const Pose camToWorld(R, c);
    return camToWorld.inverse();
}

struct Mat3d {
    double m[3][3];
};
inline Mat3d toD(const AR::Math::Matrix33F& a) {
    Mat3d r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r.m[i][j] = a(i, j);
    return r;
}

struct V3d {
    double x, y, z;
};
inline V3d apply(const Pose& T, const V3d& p) {
    const auto& R = T.rotation().matrix();
    const auto& t = T.translation();
    return V3d{R(0, 0) * p.x + R(0, 1) * p.y + R(0, 2) * p.z + t[0], R(1, 0) * p.x + R(1, 1) * p.y + R(1, 2) * p.z + t[1],
               R(2, 0) * p.x + R(2, 1) * p.y + R(2, 2) * p.z + t[2]};
}
inline V3d applyInverse(const Pose& T, const V3d& p) {
    const auto& R = T.rotation().matrix();
    const auto& t = T.translation();
    const V3d q{p.x - t[0], p.y - t[1], p.z - t[2]};
    return V3d{R(0, 0) * q.x + R(1, 0) * q.y + R(2, 0) * q.z, R(0, 1) * q.x + R(1, 1) * q.y + R(2, 1) * q.z,
               R(0, 2) * q.x + R(1, 2) * q.y + R(2, 2) * q.z};
}

// A textured plane: origin o, unit axes u and v in the plane (world), and a
// smooth random texture over [0, extent) x [0, extent) metres.
struct Plane {
    V3d o, u, v;
    double extent = 2.0;
    int res = 256; // texture cells across the extent
    std::vector<double> tex;

    Plane(const V3d& origin, const V3d& axisU, const V3d& axisV, unsigned seed, double extent_ = 2.0, int res_ = 256,
          int passes = 2)
        : o(origin), u(axisU), v(axisV), extent(extent_), res(res_) {
        std::mt19937 gen(seed);
        std::uniform_real_distribution<double> d(0, 1);
        std::vector<double> raw(size_t(res) * res), tmp(raw.size());
        for (double& x : raw) x = d(gen);
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < res; ++y)
                for (int x = 0; x < res; ++x) {
                    double s = 0;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) s += raw[size_t((y + dy + res) % res) * res + (x + dx + res) % res];
                    tmp[size_t(y) * res + x] = s / 9;
                }
            raw.swap(tmp);
        }
        tex = raw;
    }
    V3d normal() const {
        return V3d{u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x};
    }
    V3d point(double a, double b) const { return V3d{o.x + a * u.x + b * v.x, o.y + a * u.y + b * v.y, o.z + a * u.z + b * v.z}; }
    // Bilinear texture value in 20 .. 235 at plane coordinates (a, b) metres.
    double value(double a, double b) const {
        const double x = a / extent * res, y = b / extent * res;
        const double fx = std::floor(x), fy = std::floor(y);
        const int x0 = (int(fx) % res + res) % res, y0 = (int(fy) % res + res) % res;
        const int x1 = (x0 + 1) % res, y1 = (y0 + 1) % res;
        const double ax = x - fx, ay = y - fy;
        const double t = tex[size_t(y0) * res + x0] * (1 - ax) + tex[size_t(y0) * res + x1] * ax;
        const double w = tex[size_t(y1) * res + x0] * (1 - ax) + tex[size_t(y1) * res + x1] * ax;
        return 20 + 215 * (t * (1 - ay) + w * ay);
    }
};

// The plane rendered by a pinhole view of camera (no distortion used), each
// pixel the mean of the texture at 4 x 4 ray points over its area. The pose
// of each sample's row comes from poseOfRow (level-0 row), for rolling-shutter
// views; render() uses one pose for all rows.
template <class POSE_OF_ROW>
AR::CV::Image8 renderRows(const Plane& plane, POSE_OF_ROW&& poseOfRow, const Camera& cam, int width, int height,
                          double pixelScale = 1.0) {
    AR::CV::Image8 im;
    im.allocPixels(AR::Math::Vec2I(width, height));
    const Vec2F f = cam.getOriginalFocalLength(), c = cam.getPrincipalPoint();
    const V3d n = plane.normal();
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double sum = 0;
            for (int s = 0; s < 16; ++s) {
                // Pixel (x, y) of a level covers the level-0 area [x, x + 1) 2^level - 0.5.
                const double px = (x + 0.125 + 0.25 * (s & 3)) * pixelScale - 0.5,
                             py = (y + 0.125 + 0.25 * (s >> 2)) * pixelScale - 0.5;
                const Pose worldToCam = poseOfRow(py);
                const V3d centre = applyInverse(worldToCam, V3d{0, 0, 0});
                const V3d rayCam{(px - c[0]) / f[0], (py - c[1]) / f[1], 1};
                const V3d p1 = applyInverse(worldToCam, rayCam);
                const V3d d{p1.x - centre.x, p1.y - centre.y, p1.z - centre.z};
                const double num = (plane.o.x - centre.x) * n.x + (plane.o.y - centre.y) * n.y + (plane.o.z - centre.z) * n.z;
                const double den = d.x * n.x + d.y * n.y + d.z * n.z;
                const double lambda = num / den;
                const V3d q{centre.x + lambda * d.x - plane.o.x, centre.y + lambda * d.y - plane.o.y,
                            centre.z + lambda * d.z - plane.o.z};
                sum += plane.value(q.x * plane.u.x + q.y * plane.u.y + q.z * plane.u.z,
                                   q.x * plane.v.x + q.y * plane.v.y + q.z * plane.v.z);
            }
            im.pixels()[size_t(y) * im.bufferSize()(0) + x] = (unsigned char)std::lround(sum / 16);
        }
    return im;
}

inline AR::CV::Image8 render(const Plane& plane, const Pose& worldToCam, const Camera& cam, int width, int height,
                             double pixelScale = 1.0) {
    return renderRows(plane, [&](double) -> const Pose& { return worldToCam; }, cam, width, height, pixelScale);
}

// Pinhole projection in double.
inline bool project(const Pose& T, const Camera& cam, const V3d& p, double& px, double& py) {
    const V3d q = apply(T, p);
    if (q.z <= 0) return false;
    const Vec2F f = cam.getOriginalFocalLength(), c = cam.getPrincipalPoint();
    px = f[0] * q.x / q.z + c[0];
    py = f[1] * q.y / q.z + c[1];
    return true;
}

} // namespace FinderScenes
