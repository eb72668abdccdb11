// A synthetic scene for the relocaliser's and the loop detector's tests: two
// textured planes (a wall at z = 4 and a floor at y = 1.2, world metres, y
// down), rendered through a distorted 640 x 480 camera. A keyframe is made by
// rendering a view, detecting its corners with the relocaliser's own
// detector and placing a map point where each corner's ray meets the planes;
// points within 1 cm of an earlier one are that point again, so keyframes
// share map points as a map would.
#pragma once

#include "Relocator/Config.h"
#include "Relocator/FeatureSet.h"
#include "Relocator/IFeatureDatabase.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Math/SE3.h"

#include "RelocatorFixtures.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace RelocatorTesting {

using AR::Math::Vec3F;
using Pose = AR::Math::SE3<float>;

// Camera to world: turned by the rotation vector w, centred at c.
inline Pose viewAt(const Vec3F& c, const Vec3F& w = Vec3F(0, 0, 0)) {
    return Pose(AR::Math::SO3<float>::exp(w), c);
}

struct ScenePoint {
    uint32_t id;
    Vec3F position;
};

struct SceneObservation {
    uint32_t pointId;
    float x, y;
};

struct SceneKeyframe {
    uint16_t id;
    Pose cameraToWorld;
    AR::CV::Image8 image;
    std::vector<SceneObservation> observations;
};

class Scene {
public:
    explicit Scene(uint32_t textureSeed = 31, Relocator::CameraPtr cam = distortedCamera())
        : camera(std::move(cam)), mTexture(blocks(TEXTURE, TEXTURE, textureSeed)) {}

    // The grey image of a view.
    AR::CV::Image8 render(const Pose& cameraToWorld) const {
        const int w = int(camera->getSize()[0]), h = int(camera->getSize()[1]);
        AR::CV::Image8 image(AR::Math::Vec2I(w, h), static_cast<unsigned char>(0));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                Vec3F hit;
                int plane;
                if (!cast(cameraToWorld, AR::Math::Vec2F(float(x), float(y)), hit, plane))
                    continue;
                image.pixels()[size_t(y) * size_t(image.stride()) + size_t(x)] = sample(hit, plane);
            }
        return image;
    }

    // The world point where the ray of a pixel meets the planes (nearest hit).
    bool cast(const Pose& cameraToWorld, const AR::Math::Vec2F& pixel, Vec3F& hit, int& plane) const {
        AR::CV::Camera<float>::Vec2 ideal;
        if (!camera->tryPixel2ideal(AR::CV::Camera<float>::Vec2(pixel[0], pixel[1]), ideal))
            return false;
        const Vec3F o = cameraToWorld.translation();
        const Vec3F d = cameraToWorld.rotation() * Vec3F(ideal[0], ideal[1], 1.0f);
        float best = 1e9f;
        plane = -1;
        const float tWall = d[2] > 1e-6f ? (WALL_Z - o[2]) / d[2] : -1.0f;
        if (tWall > 0 && tWall < best) {
            best = tWall;
            plane = 0;
        }
        const float tFloor = d[1] > 1e-6f ? (FLOOR_Y - o[1]) / d[1] : -1.0f;
        if (tFloor > 0 && tFloor < best && o[2] + tFloor * d[2] < WALL_Z) {
            best = tFloor;
            plane = 1;
        }
        if (plane < 0)
            return false;
        hit = o + d * best;
        return true;
    }

    // A keyframe of a view: its image and its corners as map points.
    // Every keepEvery-th corner becomes a map point (the others stay without one).
    SceneKeyframe makeKeyframe(uint16_t id, const Pose& cameraToWorld, const Pose& mapFromWorld = Pose(),
                               int keepEvery = 1) {
        SceneKeyframe k;
        k.id = id;
        k.cameraToWorld = cameraToWorld;
        k.image = render(cameraToWorld);
        Relocator::FeatureSet detector{Relocator::Config_Vesk::Config_Relocator()};
        Relocator::FeatureCamVector corners;
        detector.getFeaturesCam(pyramidOf(k.image, 3), nullptr, false, corners);
        int n = 0;
        for (const Relocator::FeatureCam& c : corners) {
            if (c.level != 0 || n++ % keepEvery != 0)
                continue;
            Vec3F hit;
            int plane;
            if (!cast(cameraToWorld, AR::Math::Vec2F(c.x, c.y), hit, plane))
                continue;
            const Vec3F inMap = mapFromWorld * hit;
            k.observations.push_back(SceneObservation{pointNear(inMap), c.x, c.y});
        }
        return k;
    }

    // A new-keyframe message of it (camera to map; 3 image levels).
    Relocator::IFeatureDatabase::MsgKeyframeNew keyframeMessage(const SceneKeyframe& k, const Pose& mapFromWorld,
                                                                int64_t timeStamp, uint32_t component = 0) const {
        Relocator::IFeatureDatabase::MsgKeyframeNew m;
        m.keyframeId = k.id;
        m.pose = mapFromWorld * k.cameraToWorld;
        AR::CV::Image8 copy = k.image;
        copy.setDataTimestamp(timeStamp);
        m.images = AR::CV::ImageStackT::createWithOwnership(copy, 3);
        m.timeStamp = timeStamp;
        m.camera = camera;
        m.extra = component;
        return m;
    }

    // Every observation of the keyframe as a new-observation message.
    AR::Common::Vector<Relocator::IFeatureDatabase::MsgObsNew> observationMessages(const SceneKeyframe& k) const {
        AR::Common::Vector<Relocator::IFeatureDatabase::MsgObsNew> out;
        for (const SceneObservation& o : k.observations) {
            Relocator::IFeatureDatabase::MsgObsNew m;
            m.pointId = o.pointId;
            m.keyframeId = k.id;
            m.inlier = 1;
            m.x = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(o.x);
            m.y = Relocator::IFeatureDatabase::MsgObsNew::roundPixel(o.y);
            out.push_back(m);
        }
        return out;
    }

    // The update package of one keyframe: the keyframe, its points, its observations.
    Relocator::IFeatureDatabase::UpdatePackage package(const SceneKeyframe& k, uint16_t mapId = 1,
                                                       const std::string& name = "map") const {
        Relocator::IFeatureDatabase::UpdatePackage p;
        p.mapName = name;
        p.mapId = mapId;
        p.keyframesNew.push_back(keyframeMessage(k, Pose(), 1000 + k.id));
        for (const SceneObservation& o : k.observations)
            for (const ScenePoint& s : mPoints)
                if (s.id == o.pointId) {
                    p.pointsNew.push_back(Relocator::IFeatureDatabase::MsgPointNew{s.id, s.position});
                    break;
                }
        const auto messages = observationMessages(k);
        p.observationsNew.append(messages.begin(), messages.end());
        return p;
    }

    const std::vector<ScenePoint>& points() const { return mPoints; }

    Relocator::CameraPtr camera;

private:
    static constexpr int TEXTURE = 2048;
    static constexpr float WALL_Z = 4.0f, FLOOR_Y = 1.2f, TEXTURE_METRES = 8.0f;

    unsigned char sample(const Vec3F& hit, int plane) const {
        const float a = plane == 0 ? hit[0] : hit[0] + 0.37f;
        const float b = plane == 0 ? hit[1] : hit[2];
        float u = (a / TEXTURE_METRES + 0.5f) * TEXTURE, v = (b / TEXTURE_METRES + 0.5f) * TEXTURE;
        u = std::fmod(std::fmod(u, float(TEXTURE - 1)) + float(TEXTURE - 1), float(TEXTURE - 1));
        v = std::fmod(std::fmod(v, float(TEXTURE - 1)) + float(TEXTURE - 1), float(TEXTURE - 1));
        const int iu = int(u), iv = int(v);
        const float fu = u - iu, fv = v - iv;
        auto at = [&](int x, int y) { return float(mTexture.pixels()[size_t(y) * size_t(mTexture.stride()) + size_t(x)]); };
        const float top = at(iu, iv) * (1 - fu) + at(iu + 1, iv) * fu;
        const float bottom = at(iu, iv + 1) * (1 - fu) + at(iu + 1, iv + 1) * fu;
        return static_cast<unsigned char>(top * (1 - fv) + bottom * fv + 0.5f);
    }

    uint32_t pointNear(const Vec3F& p) {
        for (const ScenePoint& s : mPoints)
            if (AR::Math::length(s.position - p) < 0.01f)
                return s.id;
        mPoints.push_back(ScenePoint{uint32_t(mPoints.size() + 1), p});
        return mPoints.back().id;
    }

    AR::CV::Image8 mTexture;
    std::vector<ScenePoint> mPoints;
};

// Files a scene keyframe into a target as a map update would: the keyframe,
// its points' positions, its observations' database features.
inline void fileKeyframe(Relocator::FeatureSet& set, Relocator::Target& target, const Scene& scene,
                         const SceneKeyframe& k, const Pose& mapFromWorld, uint32_t component, int64_t timeStamp = 0) {
    const auto m = scene.keyframeMessage(k, mapFromWorld, timeStamp, component);
    ASSERT_TRUE(target.addKeyframe(k.id, m.pose, m.camera, m.images, m.velocity, component, 0));
    for (const SceneObservation& o : k.observations)
        for (const ScenePoint& p : scene.points())
            if (p.id == o.pointId)
                target.mSourcePoints.setPos(p.id, p.position);
    const auto messages = scene.observationMessages(k);
    set.addToKeyframe(&target, k.id, Relocator::IFeatureDatabase::MsgObsNewArrayView(messages.data(), messages.size()),
                      false);
}

} // namespace RelocatorTesting
