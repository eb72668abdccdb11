// A synthetic depth scene for ICP tests: the inside of a box (six walls:
// left, right, floor, ceiling, back and front) seen by pinhole cameras placed
// inside it. Depth maps are ray-cast in double precision from the pinhole values
// alone, independent of the camera classes; reference points with normals
// are taken from those depth maps.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace AR {
namespace CV {
namespace Testing {

struct PinholeParams {
    int width = 160, height = 120;
    double fx = 120, fy = 125, cx = 79.5, cy = 59.5;
};

// An undistorted camera of those values.
inline std::shared_ptr<Camera<float>> makePinholeCamera(const PinholeParams& p = PinholeParams()) {
    auto camera = std::make_shared<Camera<float>>();
    ::testing::internal::CaptureStdout();
    const bool ok = camera->init(Math::Vector<float, 2>(float(p.width), float(p.height)),
                                 Math::Vector<float, 2>(float(p.fx), float(p.fy)),
                                 Math::Vector<float, 2>(float(p.cx), float(p.cy)), Math::Vector<float, 6>(),
                                 Math::Vector<float, 2>(), LINEAR);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return camera;
}

struct Plane {
    double n[3]; // unit normal pointing into the box
    double k;    // n . X = k
};

class BoxScene {
public:
    BoxScene()
        : planes{{{1, 0, 0}, -1.0}, {{-1, 0, 0}, -1.2}, {{0, -1, 0}, -0.8}, {{0, 1, 0}, -0.9}, {{0, 0, -1}, -2.5},
                 {{0, 0, 1}, -2.0}} {}

    // Distance along the world ray o + s d to the first wall, and which wall.
    double hit(const double o[3], const double d[3], int& plane) const {
        double best = std::numeric_limits<double>::infinity();
        plane = -1;
        for (int i = 0; i < int(planes.size()); ++i) {
            const Plane& p = planes[i];
            const double along = p.n[0] * d[0] + p.n[1] * d[1] + p.n[2] * d[2];
            if (along >= 0) continue; // the ray leaves through the other walls
            const double s = (p.k - (p.n[0] * o[0] + p.n[1] * o[1] + p.n[2] * o[2])) / along;
            if (s > 0 && s < best) {
                best = s;
                plane = i;
            }
        }
        return best;
    }

    // The camera-frame depth (z) of every pixel of a camera at worldToCamera,
    // row-major; the wall index of each pixel in walls when given.
    std::vector<double> render(const PinholeParams& cam, const Math::SE3<double>& worldToCamera,
                               std::vector<int>* walls = nullptr) const {
        const Math::SE3<double> cameraToWorld = worldToCamera.inverse();
        const Math::Matrix<double, 3, 3>& R = cameraToWorld.rotation().matrix();
        const double o[3] = {cameraToWorld.translation()[0], cameraToWorld.translation()[1],
                             cameraToWorld.translation()[2]};
        std::vector<double> depth(size_t(cam.width) * cam.height, 0.0);
        if (walls) walls->assign(depth.size(), -1);
        for (int r = 0; r < cam.height; ++r)
            for (int c = 0; c < cam.width; ++c) {
                const double ray[3] = {(c - cam.cx) / cam.fx, (r - cam.cy) / cam.fy, 1.0};
                double d[3];
                for (int i = 0; i < 3; ++i) d[i] = R(i, 0) * ray[0] + R(i, 1) * ray[1] + R(i, 2) * ray[2];
                int wall = -1;
                const double s = hit(o, d, wall);
                if (wall < 0) continue;
                depth[size_t(r) * cam.width + c] = s; // the ray's z in the camera frame is 1
                if (walls) (*walls)[size_t(r) * cam.width + c] = wall;
            }
        return depth;
    }

    // Points with their walls' normals, in the frame of a camera at
    // worldToCamera, from every step-th pixel of its depth map.
    Common::Vector<Math::Vector<float, 6>> referencePoints(const PinholeParams& cam,
                                                            const Math::SE3<double>& worldToCamera, int step,
                                                            int offset = 0) const {
        std::vector<int> walls;
        const std::vector<double> depth = render(cam, worldToCamera, &walls);
        const Math::Matrix<double, 3, 3>& R = worldToCamera.rotation().matrix();
        Common::Vector<Math::Vector<float, 6>> points;
        for (int r = offset; r < cam.height; r += step)
            for (int c = offset; c < cam.width; c += step) {
                const double z = depth[size_t(r) * cam.width + c];
                const int wall = walls[size_t(r) * cam.width + c];
                if (wall < 0) continue;
                const double* n = planes[size_t(wall)].n;
                double nc[3];
                for (int i = 0; i < 3; ++i) nc[i] = R(i, 0) * n[0] + R(i, 1) * n[1] + R(i, 2) * n[2];
                points.push_back(Math::Vector<float, 6>(float((c - cam.cx) / cam.fx * z), float((r - cam.cy) / cam.fy * z),
                                                        float(z), float(nc[0]), float(nc[1]), float(nc[2])));
            }
        return points;
    }

    std::vector<Plane> planes;
};

// A depth map as 16-bit millimetres (0 where there is none).
inline std::vector<uint16_t> toMillimetres(const std::vector<double>& depth) {
    std::vector<uint16_t> out(depth.size());
    for (size_t i = 0; i < depth.size(); ++i)
        out[i] = uint16_t(depth[i] > 0 && depth[i] < 65.0 ? std::lround(depth[i] * 1000.0) : 0);
    return out;
}

inline std::vector<float> toFloat(const std::vector<double>& depth) {
    return std::vector<float>(depth.begin(), depth.end());
}

// exp(twist) as a double pose, twist = (translation, rotation).
inline Math::SE3<double> poseFromTwist(double tx, double ty, double tz, double rx, double ry, double rz) {
    return Math::SE3<double>::exp(Math::Vector<double, 6>(tx, ty, tz, rx, ry, rz));
}

} // namespace Testing
} // namespace CV
} // namespace AR
