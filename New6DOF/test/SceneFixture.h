// Test support: the generator's two-camera rig in single precision (reference
// frame cam0, so a rig pose is cam0's pose) and a textured plane rendered
// from rig poses, with keyframes that hold the rendered frames' image data.
#pragma once

#include "New6DOF/ImageData.h"
#include "New6DOF/Keyframe.h"

#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace New6DOF {
namespace Testing {

using Pose = AR::Math::SE3<float>;
using PoseD = AR::Math::SE3<double>;

inline Pose toFloat(const PoseD& p) { return Pose(p); }

// A rotation about an axis by an angle (radians).
inline AR::Math::SO3<double> axisAngle(double x, double y, double z, double angle) {
    const double n = std::sqrt(x * x + y * y + z * z);
    return AR::Math::SO3<double>(AR::Math::Vector<double, 3>(x / n * angle, y / n * angle, z / n * angle));
}

struct PlaneScene {
    AR::SceneGen::RigConfig config;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    Cameras cameras{AR::CV::CalibrationInfo()};
    AR::SceneGen::Scene scene;
    AR::SceneGen::Renderer renderer;
    // The plane z = depth (world frame), textured with cells of cellSize metres.
    double depth = 2.0;

    bool build(double planeDepth = 2.0, double cellSize = 0.012, double k1 = 0.0, double fx = 0.0) {
        depth = planeDepth;
        config.k1 = k1;
        config.fx = config.fy = fx;
        if (!AR::SceneGen::makeRig(config, rig) || !AR::SceneGen::makeRig(config, cameras))
            return false;
        AR::SceneGen::TexturedRect rect;
        rect.origin = AR::SceneGen::Vec3(-4.0, -4.0, planeDepth);
        rect.axisU = AR::SceneGen::Vec3(1, 0, 0);
        rect.axisV = AR::SceneGen::Vec3(0, 1, 0);
        rect.sizeU = rect.sizeV = 8.0;
        rect.texture = 5;
        rect.cellSize = cellSize;
        return scene.addRect(rect) && renderer.init(rig, config, 2);
    }

    // The generator's body pose for a rig (cam0) to world transform.
    PoseD worldFromBody(const PoseD& worldFromRig) const {
        return worldFromRig * AR::SceneGen::bodyToCamera(config, rig, 0).inverse();
    }

    // Camera c's image seen from the rig pose, stamped with time and camera.
    AR::CV::Image8 render(const PoseD& worldFromRig, int c, TimeStamp time) const {
        AR::SceneGen::CameraFrame frame;
        EXPECT_TRUE(renderer.render(scene, worldFromBody(worldFromRig), c, frame));
        frame.image.setDataTimestamp(time);
        frame.image.setCamId(cameras[uint32_t(c)].getCamId());
        return frame.image;
    }

    // Smooth value noise on the plane (a grid of `grain` metres): a texture
    // without flat cells or repeats, for trackers that search several levels.
    static double valueNoise(double x, double y) {
        const auto grid = [](int i, int j) {
            uint32_t h = uint32_t(i) * 73856093u ^ uint32_t(j) * 19349663u;
            h = (h ^ (h >> 13)) * 1274126177u;
            return double((h >> 8) & 255);
        };
        const int i = int(std::floor(x)), j = int(std::floor(y));
        const auto smoothstep = [](double t) { return t * t * (3 - 2 * t); };
        const double u = smoothstep(x - i), v = smoothstep(y - j);
        return (grid(i, j) * (1 - u) + grid(i + 1, j) * u) * (1 - v) +
               (grid(i, j + 1) * (1 - u) + grid(i + 1, j + 1) * u) * v;
    }
    // The plane of renderSmooth: through (0, 0, depth), with this normal
    // (facing the cameras), textured in the plane's own coordinates.
    AR::Math::Vector<double, 3> smoothNormal{0.0, 0.0, -1.0};

    // Where camera c's ray through pixel meets that plane (world frame).
    AR::Math::Vector<double, 3> intersect(const PoseD& worldFromRig, int c, const AR::Math::Vector<double, 2>& pixel) const {
        const auto& cam = rig[uint32_t(c)];
        const PoseD worldFromCam = worldFromRig * cam.getLocalToCamReference();
        AR::Math::Vector<double, 2> ideal;
        cam.getIntrinsics().tryPixel2ideal(pixel, ideal);
        const AR::Math::Vector<double, 3> d =
            worldFromCam.rotation().matrix() * AR::Math::Vector<double, 3>(ideal(0), ideal(1), 1.0);
        const AR::Math::Vector<double, 3>& o = worldFromCam.translation();
        const AR::Math::Vector<double, 3> p0(0.0, 0.0, depth);
        const double t = AR::Math::dot(AR::Math::Vector<double, 3>(p0 - o), smoothNormal) / AR::Math::dot(d, smoothNormal);
        return o + d * t;
    }

    // Camera c's view of that plane textured with value noise, 2 x 2
    // samples a pixel (undistorted rigs only).
    AR::CV::Image8 renderSmooth(const PoseD& worldFromRig, int c, TimeStamp time, double grain = 0.025) const {
        // Two directions in the plane for its texture coordinates.
        const AR::Math::Vector<double, 3>& n = smoothNormal;
        AR::Math::Vector<double, 3> u = AR::Math::cross(n, AR::Math::Vector<double, 3>(0.0, 1.0, 0.0));
        u = u * (1.0 / AR::Math::norm(u));
        const AR::Math::Vector<double, 3> v = AR::Math::cross(n, u);
        AR::CV::Image8 im(AR::Math::Vec2I(config.width, config.height), 0);
        for (int y = 0; y < config.height; ++y)
            for (int x = 0; x < config.width; ++x) {
                double sum = 0;
                for (int k = 0; k < 4; ++k) {
                    const AR::Math::Vector<double, 3> X =
                        intersect(worldFromRig, c,
                                  AR::Math::Vector<double, 2>(x - 0.25 + 0.5 * (k & 1), y - 0.25 + 0.5 * (k >> 1)));
                    sum += valueNoise(AR::Math::dot(X, u) / grain + 100, AR::Math::dot(X, v) / grain + 100);
                }
                im.pixels()[y * im.bufferSize()(0) + x] = uint8_t(sum / 4);
            }
        im.setDataTimestamp(time);
        im.setCamId(cameras[uint32_t(c)].getCamId());
        return im;
    }

    // A keyframe at that pose (stored pose: world to rig) with both cameras'
    // images in pyramids of the parameters' level count.
    KeyframePtr keyframe(const PoseD& worldFromRig, TimeStamp time, const New6DOFParams& params,
                         bool smooth = false) const {
        auto kf = std::make_shared<Keyframe>(time);
        kf->pose_s = toFloat(worldFromRig.inverse());
        const AR::CV::Image8 left = smooth ? renderSmooth(worldFromRig, 0, time) : render(worldFromRig, 0, time);
        const AR::CV::Image8 right = smooth ? renderSmooth(worldFromRig, 1, time) : render(worldFromRig, 1, time);
        VIO::CamImageMap images;
        images.addImage(&left);
        images.addImage(&right);
        kf->imageData = ImageData::make(cameras, params, images);
        return kf;
    }
};

} // namespace Testing
} // namespace New6DOF
