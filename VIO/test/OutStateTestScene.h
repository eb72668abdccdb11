// A small sliding-window scene for the out-of-state manager's tests: a
// two-camera rig, a filter state whose window poses move along an arc, and
// the ideal observations of world points from those poses.
#pragma once

#include "VIO/OutStateFeatureManager.h"

#include "../../CV/test/Camera/TestCameraModel.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

namespace VIO {
namespace Testing {

using Rig = OutStateFeatureManager::Rig;

inline AR::Math::SO3<float> rotation(const V3& w) { return AR::Math::SO3<float>(VIO::expRotation(w)); }

// Cameras "left" (at the reference) and "right" of one model.
inline Rig makeRig(const CamModel::CameraModel<float>& model, const SE3Pose& rightExtrinsics) {
    Rig rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    const SE3Pose extrinsics[2] = {SE3Pose(), rightExtrinsics};
    const char* names[2] = {"left", "right"};
    for (int c = 0; c < 2; ++c) {
        AR::CV::FullCamera<float> cam{AR::CV::CamImageId(names[c])};
        testing::internal::CaptureStdout();
        cam.init(model, extrinsics[c], AR::CV::CamImageId(names[c]), false, 0, CaptureDetails{}, 0);
        testing::internal::GetCapturedStdout();
        rig.push_back(cam);
    }
    return rig;
}

inline Rig makeRig() {
    return makeRig(AR::CV::Testing::makeRadialModel(), SE3Pose(rotation(V3(0.0f, 0.01f, 0.0f)), V3(-0.1f, 0.0f, 0.0f)));
}

// A filter state with W window poses along a sideways arc and a slightly
// rotated camera-to-body transform.
struct OutStateScene {
    VIO::SensorFusionParameters params;
    VIO::StateManager sm;
    OutStateFeatureManager mgr{sm};
    Rig rig = makeRig();
    static constexpr int W = 6;

    // autocal: the state also estimates the camera-to-body rotation and translation.
    explicit OutStateScene(bool autocal = false) {
        params.Autocal.estimateOmbc = autocal;
        params.Autocal.estimateTbc = autocal;
        mgr.init(&params, rig, nullptr);
        VIO::State& s = sm.getState();
        s.init(params);
        auto& nav = s.getNavStates();
        nav.Ombc = rotation(V3(0.02f, -0.01f, 0.03f)).matrix();
        nav.Tbc = V3(0.03f, -0.01f, 0.02f);
        for (int k = 0; k < W; ++k) {
            nav.Rsb = rotation(V3(0.01f * k, 0.03f * k, -0.02f * k)).matrix();
            nav.Tsb = V3(0.08f * k, 0.02f * k, -0.01f * k);
            s.addSlidingWindowItem();
        }
    }

    // World to camera c at window frame k, built here from the state's fields.
    SE3Pose worldToCamera(int k, int c) const {
        const auto& item = sm.getState().getSlidingWindow()[uint32_t(k)];
        const auto& nav = sm.getState().getNavStates();
        const SE3Pose bodyInWorld(AR::Math::SO3<float>(item.Rsb), item.Tsb);
        const SE3Pose camInBody(AR::Math::SO3<float>(nav.Ombc), nav.Tbc);
        return rig[uint32_t(c)].getCamReferenceToLocal() * (bodyInWorld * camInBody).inverse();
    }
    V2 ideal(const V3& world, int k, int c) const {
        const V3 p = worldToCamera(k, c) * world;
        return V2(p[0] / p[2], p[1] / p[2]);
    }
    V3 taucNfTrue(const V3& world, int k, int c) const {
        const V3 p = worldToCamera(k, c) * world;
        return V3(p[0] / p[2], p[1] / p[2], 1.0f / p[2]);
    }
};

struct Problem {
    VIO::CameraMeasurementsVector meas;
    VIO::ValidMeasurementIndexVector valid;
    VIO::FeatMeasCovarVectors cov;
};

// Both cameras at every window frame, ideal-coordinate noise sigma.
inline Problem observe(const OutStateScene& s, const V3& world, float sigma, std::mt19937* rng) {
    Problem p;
    p.meas.resize(2);
    p.valid.resize(2);
    p.cov.resize(2);
    std::normal_distribution<float> n(0.0f, sigma);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < OutStateScene::W; ++k) {
            V2 z = s.ideal(world, k, c);
            if (rng) z = z + V2(n(*rng), n(*rng));
            p.meas[uint32_t(c)].push_back(z);
            p.valid[uint32_t(c)].push_back(k);
            p.cov[uint32_t(c)].push_back(M2x2(sigma * sigma, 0.0f, 0.0f, sigma * sigma));
        }
    return p;
}

// A textured 640 x 480 image of a camera at time t.
inline std::unique_ptr<AR::CV::Image8> texturedImage(const char* cam, int64_t t) {
    auto im = std::make_unique<AR::CV::Image8>(AR::Math::Vec2I(640, 480), static_cast<unsigned char>(0));
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = static_cast<unsigned char>((x * 3 + y * 5) ^ (x * y >> 3));
    im->setCamId(AR::CV::CamImageId(cam));
    im->setDataTimestamp(t);
    return im;
}

// The pyramids of one stereo frame at time 1000, optionally without the right image.
struct StereoFrame {
    std::unique_ptr<AR::CV::Image8> left = texturedImage("left", 1000), right = texturedImage("right", 1000);
    TaskPerCameraVector tasks;
    ImgPyramids pyramids;
    explicit StereoFrame(bool withRight = true) {
        ImgPtrVector v;
        v.mImages.push_back(left.get());
        v.mImages.push_back(withRight ? right.get() : nullptr);
        tasks.push_back({0, 3, true, true, true});
        tasks.push_back({1, 3, true, true, true});
        pyramids.setImages(v, tasks, false);
    }
};

} // namespace Testing
} // namespace VIO
