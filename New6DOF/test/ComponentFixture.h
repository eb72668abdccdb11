// Test support: map components grown the way the tracker grows them. Every
// keyframe goes in through initNewKeyframe with the IMU constraint from the
// previous keyframe (a device at rest, samples at 200 Hz), so windows and
// joins see real constraints. Map features are anchored in a chosen keyframe
// and observed in chosen keyframes by camera 0 (or both cameras).
#pragma once

#include "IMUFixture.h"
#include "MapFixture.h"

#include "New6DOF/Map.h"

#include <cmath>
#include <memory>
#include <vector>

namespace New6DOF {
namespace Testing {

constexpr TimeStamp kMs = 1000000;

inline PointWithSqrtInfo observationAt(TimeStamp t, const AR::CV::CamImageId& cam, float u, float v,
                                       float info = 2.0f) {
    PointWithSqrtInfo p;
    p.pix = V2(u, v);
    p.cam = V2((u - 320.0f) / 512.0f, (v - 240.0f) / 512.0f);
    p.frameId.timestamp = t;
    p.frameId.camId = cam;
    p.sqrtInfo = AR::Math::Matrix22F(info, 0, 0, info);
    return p;
}

struct ComponentFixture {
    SyntheticMap rig; // cameras (fx 512, 640 x 480, cam1 0.1 m to the right)
    New6DOFParams& params = rig.params;
    IMURig imu;
    Map map{params};
    MapComponentPtr component;

    ComponentFixture() { component = map.addNewMapComponent(imu.manager); }

    const Cameras& cameras() const { return rig.cameras; }
    AR::CV::CamImageId cam(int c) const { return rig.cameras[uint32_t(c)].getCamId(); }

    // A keyframe at t whose camera pose is cameraPose, linked by an IMU
    // constraint to the newest keyframe (none for the first), with the
    // given image data.
    KeyframePtr add(TimeStamp t, const OptimizablePose& cameraPose = OptimizablePose(),
                    const ImageDataPtr& images = nullptr, MapComponent* into = nullptr) {
        MapComponent& c = into ? *into : *component;
        IMUConstraintPtr constraint;
        if (!c.keyframes.empty()) {
            const TimeStamp t1 = c.keyframes.rbegin()->first;
            constraint = imu.constraint(Motion(), double(t1) * 1e-9, double(t) * 1e-9, 200.0, c.imuParams,
                                        params.imuParamSet);
        }
        Prediction p;
        p.pose = cameraPose;
        p.timestamp = t;
        return c.initNewKeyframe(p, images, constraint);
    }
    KeyframePtr kf(TimeStamp t) const { return component->keyframes.at(t); }

    // A feature at position X (component frame) anchored in the first time of
    // `times`, observed by camera 0 at each time (and camera 1 with stereo),
    // at pixel (u, v); its anchor descriptor is an NCC descriptor there.
    MapFeaturePtr feature(const std::vector<TimeStamp>& times, const V3& X = V3(0, 0, 2), float u = 320,
                          float v = 240, bool stereo = false, MapComponent* in = nullptr) {
        MapComponent& c = in ? *in : *component;
        const KeyframePtr anchor = c.keyframes.at(times.front());
        auto desc = std::make_shared<NCCDescriptor>(observationAt(times.front(), cam(0), u, v), anchor);
        MapFeaturePtr f = MapFeature::make(X, desc);
        for (TimeStamp t : times) {
            f->assign(*c.keyframes.at(t), observationAt(t, cam(0), u, v), cameras());
            if (stereo)
                f->assign(*c.keyframes.at(t), observationAt(t, cam(1), u - 25.0f, v), cameras());
        }
        anchor->anchoredMapFeatures.push_back(f);
        return f;
    }

    // Pyramids of flat images for both cameras at time t.
    ImageDataPtr images(TimeStamp t) const {
        AR::CV::Image8 left(AR::Math::Vec2I(640, 480), 100), right(AR::Math::Vec2I(640, 480), 120);
        left.setCamId(cam(0));
        right.setCamId(cam(1));
        left.setDataTimestamp(t);
        right.setDataTimestamp(t);
        VIO::CamImageMap m;
        m.addImage(&left);
        m.addImage(&right);
        return ImageData::make(cameras(), params, m);
    }
};

// A camera pose at x metres along the x axis, turned by deg degrees about y.
inline OptimizablePose poseAt(float x, float deg = 0.0f) {
    return OptimizablePose(AR::Math::SO3<float>(V3(0.0f, deg * float(M_PI) / 180.0f, 0.0f)), V3(x, 0, 0));
}

} // namespace Testing
} // namespace New6DOF
