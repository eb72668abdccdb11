// Keyframes with depth images and ICP features in the box scene of the ICP
// constraint's tests: each keyframe's depth map is ray-cast from its true pose
// and its ICP points are taken from that map, while the pose it holds may be a
// perturbed belief. The map's camera 0 is the undistorted depth camera.
#pragma once

#include "../../../CV/test/Geometry/ICPScene.h"
#include "BAScene.h"

#include "SLAM/ICPFeatures.h"

#include "AR/Common/Image.h"

#include <cstring>
#include <vector>

namespace SLAM {
namespace Testing {

inline CameraVectorPtr depthRig(const AR::CV::Testing::PinholeParams& p) {
    using Cam = AR::CV::Camera<float>;
    const auto model = Cam::makeModel(Cam::Vec2(float(p.width), float(p.height)), Cam::Vec2(float(p.fx), float(p.fy)),
                                      Cam::Vec2(float(p.cx), float(p.cy)), AR::Math::Vector<float, 6>(),
                                      Cam::Vec2(0, 0), AR::CV::LINEAR);
    AR::CV::FullCamera<float> camera{AR::CV::CamImageId("depth")};
    const CaptureDetails details{{p.width, p.height}, 0, 0, 0, 0, 1, 1};
    EXPECT_TRUE(camera.init(model, Pose(), AR::CV::CamImageId("depth"), false, 0.f, details, 0.0));
    auto rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    rig->push_back(camera);
    return rig;
}

// A depth image of the map as 16-bit millimetres or float metres.
inline AR::Common::Image::Ptr depthImage(const std::vector<double>& depth, int width, int height, bool millimetres) {
    const AR::Common::Image::Ptr image = AR::Common::Image::create(
        AR::Math::Vec2I(width, height), millimetres ? AR::Common::DEPTH_USHORT : AR::Common::DEPTH_FLOAT);
    for (int r = 0; r < height; ++r) {
        unsigned char* row = image->getData() + size_t(r) * image->getStride();
        for (int c = 0; c < width; ++c) {
            const double d = depth[size_t(r) * width + c];
            if (millimetres) {
                const uint16_t v = uint16_t(d > 0 && d < 65.0 ? std::lround(d * 1000.0) : 0);
                std::memcpy(row + 2 * c, &v, 2);
            } else {
                const float v = float(d);
                std::memcpy(row + 4 * c, &v, 4);
            }
        }
    }
    return image;
}

struct ICPMapScene : OwnMap {
    AR::CV::Testing::PinholeParams params;
    AR::CV::Testing::BoxScene box;
    CameraVectorPtr rig = depthRig(params);
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<Pose> truth; // world to camera

    ICPMapScene() { map->initCameras(rig); }

    // A keyframe seen truly from worldToCamera, holding believed (or the truth) as its pose.
    SourceKeyframe& add(const AR::Math::SE3<double>& worldToCamera, const Pose* believed = nullptr,
                        bool millimetres = true, int step = 4) {
        KeyframeRecipe s;
        s.uid = static_cast<unsigned short>(keyframes.size());
        s.camera = keyframeCamera(rig, 0);
        s.cameraToWorld = (believed ? *believed : Pose(worldToCamera)).inverse();
        SourceKeyframe::Ptr k = addKeyframe(*map, s);
        k->depthImage = depthImage(box.render(params, worldToCamera), params.width, params.height, millimetres);
        ICPFeatures* features = new ICPFeatures();
        features->mReferencePoints = box.referencePoints(params, worldToCamera, step, 2);
        k->icpFeatures = ICPFeatures::ConstPtr(features);
        keyframes.push_back(k);
        truth.push_back(Pose(worldToCamera));
        return *k;
    }
};

} // namespace Testing
} // namespace SLAM
