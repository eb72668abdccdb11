// Small source maps built by hand for the source map's tests: pinhole cameras,
// keyframes stored with the flags and components a test asks for, and
// observations entered on both sides as the mapper's tasks enter them.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/ConfigDefault.h"
#include "SLAM/SourceMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace SLAM {
namespace Testing {

// Camera to world: turned by the rotation vector w, centred at (x, y, z).
inline Pose poseAt(float x, float y, float z, const AR::Math::Vec3F& w = AR::Math::Vec3F(0, 0, 0)) {
    return Pose(AR::Math::SO3<float>::exp(w), AR::Math::Vec3F(x, y, z));
}

// A valid preintegrator at time 0 with the constants the bridge uses.
inline IMUPreintegrator::Ptr newPreintegrator() {
    const IMUPreintegrator::V3 noise(0.01f, 0.01f, 0.01f);
    return IMUPreintegrator::Ptr(new IMUPreintegrator(0, noise, noise, 0.1f, 0.1f, 0.5f));
}

inline Config_Vesk& testConfig() {
    static Config_Vesk* config = [] {
        auto* c = new Config_Vesk();
        ConfigDefault().set(*c);
        return c;
    }();
    return *config;
}

// A camera without distortion: focal length f, principal point at the image centre.
inline AR::CV::FullCamera<float> pinhole(const char* name, float f = 400.f, const Pose& camReferenceToLocal = Pose()) {
    using Cam = AR::CV::Camera<float>;
    const auto model = Cam::makeModel(Cam::Vec2(640, 480), Cam::Vec2(f, f), Cam::Vec2(320, 240),
                                      AR::Math::Vector<float, 6>(), Cam::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS);
    AR::CV::FullCamera<float> camera{AR::CV::CamImageId(name)};
    const CaptureDetails details{{640, 480}, 0, 0, 0, 0, 1, 1};
    EXPECT_TRUE(camera.init(model, camReferenceToLocal, AR::CV::CamImageId(name), false, 0.f, details, 0.0));
    return camera;
}

inline CameraVectorPtr stereoRig(float f = 400.f, const Pose& secondInFirst = Pose()) {
    auto rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    rig->push_back(pinhole("cam0", f));
    rig->push_back(pinhole("cam1", f, secondInFirst));
    return rig;
}

// The camera of a rig as keyframes hold it.
inline FullCameraPtr keyframeCamera(const CameraVectorPtr& rig, uint32_t index) {
    return FullCameraPtr(rig, &(*rig)[index]);
}

struct KeyframeRecipe {
    unsigned short uid = 0;
    Pose cameraToWorld;
    uint32_t flags = KEYFRAME_PRIMARY_CAMERA;
    uint32_t component = 0;
    int64_t timeStamp = 1000; // -1: loaded from a map file
    uint32_t cameraIndex = 0;
    FullCameraPtr camera;
};

// Stored in the map's keyframe set as the add-keyframe command stores it.
inline SourceKeyframe::Ptr addKeyframe(SourceMap& map, const KeyframeRecipe& s) {
    auto k = SourceKeyframe::createEmpty(s.cameraToWorld.inverse(), SourceKeyframe::IMUPreintegratorPtr(),
                                         KeyframeId(KeyframeId::UniqueId(s.uid)),
                                         SourceKeyframeSet::uuidGenerator()(), CameraVelocityF(), s.camera,
                                         s.cameraIndex, s.flags, 0, 0);
    k->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(s.timeStamp));
    k->mapComponent = s.component;
    EXPECT_TRUE(map.getKeyframeSet().addKeyframe(k));
    return k;
}

inline SourceMapPoint::Ptr addPoint(SourceMap& map, const AR::Math::Vec3F& position) {
    auto p = map.getMapPointSet().createMapPoint(0, -1, false, true);
    p->position = position;
    EXPECT_TRUE(map.getMapPointSet().addMapPoint(p));
    return p;
}

// Both sides of one sighting; the pixel is where the keyframe's pinhole sees the point.
inline ObservationId observe(SourceKeyframe& keyframe, SourceMapPoint& point, float f = 400.f,
                             const AR::Math::Vec2F& offset = AR::Math::Vec2F(0, 0)) {
    const AR::Math::Vec3F c = keyframe.getPose() * point.getPosition();
    const AR::Math::Vec2F ideal(c[0] / c[2], c[1] / c[2]);
    const AR::Math::Vec2F pixel(f * ideal[0] + 320 + offset[0], f * ideal[1] + 240 + offset[1]);
    const ObservationId id = point.addObservation(&keyframe, pixel, ideal, 1.f / c[2]);
    SourceKeyframe::Observation o;
    o.mapPointId = point.getId();
    o.observationId = id;
    o.inlier = true;
    keyframe.addObservation(o);
    return id;
}

struct MapDeleter {
    void operator()(SourceMap* map) const { SourceMap::destroy(map); }
};
using MapPtr = std::unique_ptr<SourceMap, MapDeleter>;

inline MapPtr newMap() { return MapPtr(SourceMap::create(testConfig(), nullptr)); }

} // namespace Testing
} // namespace SLAM
