// A small SLAM map copy built by hand for the mapping bridge's tests:
// keyframes at chosen camera centres, map points with observations at chosen
// pixels. finish() lays the observations out as the copier does (one run per
// point) and builds the lookups.
#pragma once

#include "SLAM/Map.h"
#include "SLAM/Mapper/ExclusiveSourceMapAccess.h"
#include "SLAM/SourceMap.h"

#include "AR/Math/SE3.h"
#include "AR/Math/SO3.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace VIO {
namespace Testing {

// The world-to-camera pose of a camera at centre c with rotation vector w (world to camera).
inline AR::Math::SE3<float> worldToCameraAt(const AR::Math::Vec3F& c,
                                            const AR::Math::Vec3F& w = AR::Math::Vec3F(0.f, 0.f, 0.f)) {
    const AR::Math::SO3<float> R(w);
    const AR::Math::Vec3F Rc = R.matrix() * c;
    return AR::Math::SE3<float>(R, AR::Math::Vec3F(-Rc[0], -Rc[1], -Rc[2]));
}

// The world-to-camera pose of a camera at centre c whose optical axis points at target.
inline AR::Math::SE3<float> lookAt(const AR::Math::Vec3F& c, const AR::Math::Vec3F& target) {
    using AR::Math::Vec3F;
    const auto unit = [](const Vec3F& v) {
        const float n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        return Vec3F(v[0] / n, v[1] / n, v[2] / n);
    };
    const auto cross = [](const Vec3F& a, const Vec3F& b) {
        return Vec3F(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
    };
    const Vec3F z = unit(Vec3F(target[0] - c[0], target[1] - c[1], target[2] - c[2]));
    const Vec3F up = std::fabs(z[1]) < 0.9f ? Vec3F(0.f, 1.f, 0.f) : Vec3F(1.f, 0.f, 0.f);
    const Vec3F x = unit(cross(up, z));
    const Vec3F y = cross(z, x);
    AR::Math::Matrix33F R;
    for (int j = 0; j < 3; ++j) {
        R(0, j) = x[j];
        R(1, j) = y[j];
        R(2, j) = z[j];
    }
    const Vec3F Rc = R * c;
    return AR::Math::SE3<float>(AR::Math::SO3<float>(R), Vec3F(-Rc[0], -Rc[1], -Rc[2]));
}

struct PlannedObservation {
    uint16_t keyframeId;
    AR::Math::Vec2F pixel;
    uint16_t observationId;
};

struct PlannedPoint {
    uint32_t id;
    AR::Math::Vec3F position;
    std::vector<PlannedObservation> observations;
    uint32_t creationFrame = 0;
    uint32_t bundleAdjusted = 0;
};

class MapCopyFixture {
public:
    SLAM::Keyframe& addKeyframe(uint16_t id, const AR::Math::SE3<float>& worldToCamera) {
        SLAM::Keyframe k;
        k.uniqueId = SLAM::KeyframeId::UniqueId(id);
        k.pose = worldToCamera;
        k.inversePose = worldToCamera.inverse();
        map.keyframes.push_back(k);
        return map.keyframes.back();
    }
    void addPoint(const PlannedPoint& p) { planned.push_back(p); }

    // Observations first (one run per point), then the points viewing them.
    SLAM::Map& finish() {
        map.observations.clear();
        map.mapPoints.clear();
        for (const PlannedPoint& p : planned)
            for (const PlannedObservation& o : p.observations) {
                SLAM::MapPoint::Observation obs;
                obs.location = o.pixel;
                obs.undistortedLocation = o.pixel;
                obs.observationId = SLAM::ObservationId::UniqueId(o.observationId);
                obs.keyframeId = SLAM::KeyframeId::UniqueId(o.keyframeId);
                map.observations.push_back(obs);
            }
        uint32_t first = 0;
        for (const PlannedPoint& p : planned) {
            SLAM::MapPoint mp;
            mp.uniqueId = SLAM::MapPointId::UniqueId(p.id);
            mp.position = p.position;
            mp.frameAndBACount = SLAM::MapPoint::packFrameAndBACount(p.creationFrame, p.bundleAdjusted);
            const uint32_t n = uint32_t(p.observations.size());
            mp.observations = AR::Common::ArrayView<const SLAM::MapPoint::Observation>(
                n ? map.observations.data() + first : nullptr, n);
            first += n;
            map.mapPoints.push_back(mp);
        }
        map.updateInternals();
        return map;
    }

    SLAM::Map map;
    std::vector<PlannedPoint> planned;
};

// Puts one keyframe and one point into a source map, under the mapper's
// exclusive access, so that the map counts as initialised.
class SeedSourceMap : public SLAM::Mapper::ExclusiveSourceMapAccessor {
public:
    void onExclusiveSourceMapAccess(SLAM::SourceMap* map, SLAM::Mapper::ExclusiveSourceMapAccessCopyMaker*) override {
        auto k = SLAM::SourceKeyframe::createEmpty(AR::Math::SE3<float>(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
                                                   SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(1)),
                                                   SLAM::SourceKeyframeSet::uuidGenerator()(), SLAM::CameraVelocityF(),
                                                   camera, 0, SLAM::KEYFRAME_PRIMARY_CAMERA, 0, 0);
        added = map->getKeyframeSet().addKeyframe(k);
        auto p = map->getMapPointSet().createMapPoint(0, -1, false, true);
        p->position = AR::Math::Vec3F(0.f, 0.f, 2.f);
        added = added && map->getMapPointSet().addMapPoint(p);
    }
    SLAM::FullCameraPtr camera;
    bool added = false;
};

} // namespace Testing
} // namespace VIO
