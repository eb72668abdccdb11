// Test support: a synthetic map component on the generator's rig (an
// undistorted rig with fx = 512, so chosen pixels map to exact points), map
// features made at chosen pixels and depths of a keyframe's camera 0, with a
// first observation each.
#pragma once

#include "New6DOF/MapComponent.h"
#include "New6DOF/MapFeature.h"

#include "AR/SceneGen/Rig.h"

#include <gtest/gtest.h>

#include <memory>

namespace New6DOF {
namespace Testing {

struct SyntheticMap {
    AR::SceneGen::RigConfig config;
    Cameras cameras{AR::CV::CalibrationInfo()};
    New6DOFParams params;
    MapComponent component{1, IMUParams<SFType>(), params};
    int64_t nextId = 1;

    SyntheticMap() {
        config.fx = config.fy = 512.0;
        EXPECT_TRUE(AR::SceneGen::makeRig(config, cameras));
    }

    // A keyframe at the given stored pose (world to rig).
    KeyframePtr addKeyframe(TimeStamp t, const AR::Math::SE3<float>& worldToRig = AR::Math::SE3<float>()) {
        auto kf = std::make_shared<Keyframe>(t);
        kf->pose_s = worldToRig;
        component.keyframes[t] = kf;
        return kf;
    }

    // A feature anchored in kf, at depth z on the ray of camera-0 pixel
    // (px, py) of that keyframe; its reference descriptor is an NCC
    // descriptor at that pixel, and it has one observation there.
    MapFeaturePtr addFeature(const KeyframePtr& kf, float px, float py, float z) {
        const float x = (px - 320.0f) / 512.0f, y = (py - 240.0f) / 512.0f;
        const V3 inRig(x * z, y * z, z);
        PointWithSqrtInfo loc;
        loc.pix = V2(px, py);
        loc.cam = V2(x, y);
        loc.frameId.timestamp = kf->getTimeStamp();
        loc.frameId.camId = cameras[0].getCamId();
        loc.sqrtInfo = AR::Math::Matrix22F(500, 0, 0, 500);
        auto desc = std::make_shared<NCCDescriptor>(loc, kf);
        auto f = std::make_shared<MapFeature>(nextId++, kf->pose_s.get(false).inverse() * inRig, desc);
        f->assign(*kf, loc, cameras);
        kf->anchoredMapFeatures.push_back(f);
        return f;
    }
};

} // namespace Testing
} // namespace New6DOF
