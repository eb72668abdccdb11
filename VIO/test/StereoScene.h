// Test support for the stereo matcher: a rendered synthetic rig (cam0 left,
// cam1 right, 10 cm apart) looking at a textured plane parallel to the image
// planes, the float rig the matcher uses and the pyramids of both views.
#pragma once

#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/SensorFusionParameters.h"
#include "VIO/Stereo.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace VIO {
namespace Testing {

using FloatRig = AR::CV::FullStereoCameraCalibration<float>;

// The matcher's float rig from the generator's double one.
inline FloatRig toFloatRig(const AR::SceneGen::Rig& rig) {
    std::vector<CameraCalibrationWQT> records;
    for (uint32_t i = 0; i < rig.size(); ++i) records.push_back(rig[i].toIdl(AR::Math::SE3<double>()));
    FloatRig out{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    out.setFromIdl(AR::Common::ArrayView<const CameraCalibrationWQT>(records.data(), uint32_t(records.size())),
                   AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST));
    return out;
}

inline void makePyramid(const AR::CV::Image8& image, int64_t timestamp, ImgPyramid8UWithIdx& pyr) {
    AR::CV::Image8 copy(image);
    copy.setDataTimestamp(timestamp);
    pyr.copyInput = true;
    pyr.setImage(copy);
}

struct StereoScene {
    AR::SceneGen::RigConfig config;
    AR::SceneGen::Rig rig{AR::CV::CalibrationInfo()};
    FloatRig frig{AR::CV::CalibrationInfo()};
    AR::SceneGen::Scene scene;
    AR::SceneGen::Renderer renderer;
    AR::SceneGen::CameraFrame frames[2];
    ImgPyramid8UWithIdx left{0}, right{1};
    double planeDepth = 0.0;
    double cell = 0.0;

    // A plane at depth z (cam0 frame) whose texture cells are about cellPx
    // pixels wide in the image. Distortion from k1 when given.
    bool build(double z, double cellPx = 14.0, double k1 = 0.0) {
        config.k1 = k1;
        if (!AR::SceneGen::makeRig(config, rig))
            return false;
        frig = toFloatRig(rig);
        const double f = AR::SceneGen::resolved(config).fx;
        planeDepth = z;
        cell = cellPx * z / f;
        const double half = 3.0 * z;
        AR::SceneGen::TexturedRect rect;
        rect.origin = AR::SceneGen::Vec3(-half, -half, z);
        rect.axisU = AR::SceneGen::Vec3(1, 0, 0);
        rect.axisV = AR::SceneGen::Vec3(0, 1, 0);
        rect.sizeU = rect.sizeV = 2.0 * half;
        rect.texture = 11;
        rect.cellSize = cell;
        if (!scene.addRect(rect) || !renderer.init(rig, config, 2))
            return false;
        for (int c = 0; c < 2; ++c)
            if (!renderer.render(scene, bodyPose(), c, frames[c]))
                return false;
        makePyramid(frames[0].image, 1000000000, left);
        makePyramid(frames[1].image, 1000000000, right);
        return true;
    }

    // The body sits so that cam0 is the world origin, axes aligned.
    AR::Math::SE3<double> bodyPose() const { return AR::SceneGen::bodyToCamera(config, rig, 0).inverse(); }

    // Texture corners seen by both cameras at least margin pixels inside.
    struct Corner {
        V2 left, right;
        double depth;
    };
    std::vector<Corner> corners(int margin, size_t maxCount) const {
        std::vector<Corner> out;
        const double half = 3.0 * planeDepth;
        const int n = int(2.0 * half / cell);
        for (int j = 1; j < n && out.size() < maxCount; j += 3)
            for (int i = 1; i < n && out.size() < maxCount; i += 3) {
                const AR::SceneGen::Vec3 w(-half + i * cell, -half + j * cell, planeDepth);
                const auto pl = renderer.project(scene, bodyPose(), 0, w);
                const auto pr = renderer.project(scene, bodyPose(), 1, w);
                if (!pl.visible || !pr.visible || !inside(pl.pixel, margin) || !inside(pr.pixel, margin))
                    continue;
                out.push_back({V2(float(pl.pixel[0]), float(pl.pixel[1])), V2(float(pr.pixel[0]), float(pr.pixel[1])),
                               pl.depth});
            }
        return out;
    }

    bool inside(const AR::Math::Vector<double, 2>& p, int margin) const {
        return p[0] >= margin && p[1] >= margin && p[0] < config.width - margin && p[1] < config.height - margin;
    }
};

} // namespace Testing
} // namespace VIO
