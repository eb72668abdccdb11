// A textured plane seen by keyframes of a small source map and of its map
// copy, for the map-point finder and the keypoint detectors: rendered
// keyframe pyramids, map points on the plane observed where the keyframes see
// them, and rendered search views with their true projections.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/ConfigDefault.h"
#include "SLAM/Map.h"
#include "SLAM/SourceMap.h"

#include "FinderScenes.h"
#include "SourceMapFixtures.h"

#include "AR/CV/Image/ImageStack.h"
#include "AR/Common/BitField.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace FinderFixture {

using namespace FinderScenes;

constexpr float kFocal = 200.f;
constexpr int kWidth = 320, kHeight = 240;

// Camera to world of a camera at c whose optical axis points at target.
inline Pose lookAt(const Vec3F& c, const Vec3F& target) {
    Vec3F z(target[0] - c[0], target[1] - c[1], target[2] - c[2]);
    z = z / AR::Math::length(z);
    Vec3F x = AR::Math::cross(Vec3F(0, 1, 0), z);
    x = x / AR::Math::length(x);
    const Vec3F y = AR::Math::cross(z, x);
    const AR::Math::Matrix33F R(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
    return Pose(AR::Math::SO3<float>(R), c);
}

// The plane z = 3 (world), textured over x, y in [-4, 4).
inline Plane wall(unsigned seed = 7) { return Plane(V3d{-4, -4, 3}, V3d{1, 0, 0}, V3d{0, 1, 0}, seed, 8.0, 384, 1); }

struct Scene {
    SLAM::Config_Vesk config;
    SLAM::CameraVectorPtr rig;
    SLAM::Testing::MapPtr map;
    Plane plane;
    std::vector<SLAM::SourceKeyframe::Ptr> keyframes;
    std::vector<SLAM::SourceMapPoint::Ptr> points;
    SLAM::Map copy;

    explicit Scene(unsigned seed = 7) : plane(wall(seed)) {
        SLAM::ConfigDefault().set(config);
        rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
        using Cam = AR::CV::Camera<float>;
        const auto model = Cam::makeModel(Cam::Vec2(kWidth, kHeight), Cam::Vec2(kFocal, kFocal),
                                          Cam::Vec2(kWidth / 2.f, kHeight / 2.f), AR::Math::Vector<float, 6>(),
                                          Cam::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS);
        AR::CV::FullCamera<float> camera{AR::CV::CamImageId("cam0")};
        const CaptureDetails details{{kWidth, kHeight}, 0, 0, 0, 0, 1, 1};
        EXPECT_TRUE(camera.init(model, SLAM::Pose(), AR::CV::CamImageId("cam0"), false, 0.f, details, 0.0));
        rig->push_back(camera);
        map = SLAM::Testing::MapPtr(SLAM::SourceMap::create(config, nullptr));
    }

    const AR::CV::Camera<float>& camera() const { return (*rig)[0].getIntrinsics(); }

    // A keyframe whose camera sits at centre turned by w (camera to world),
    // with its rendered image as a pyramid of `levels` levels.
    SLAM::SourceKeyframe& addKeyframe(const Vec3F& centre, const Vec3F& w = Vec3F(0, 0, 0), int levels = 4) {
        SLAM::Testing::KeyframeRecipe recipe;
        recipe.uid = static_cast<unsigned short>(keyframes.size() + 1);
        recipe.cameraToWorld = SLAM::Testing::poseAt(centre[0], centre[1], centre[2], w);
        recipe.camera = SLAM::Testing::keyframeCamera(rig, 0);
        SLAM::SourceKeyframe::Ptr k = SLAM::Testing::addKeyframe(*map, recipe);
        AR::CV::Image8 image = render(plane, k->getPose(), camera(), kWidth, kHeight);
        k->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, levels);
        EXPECT_TRUE(k->cameraImage);
        keyframes.push_back(k);
        return *k;
    }

    // A keyframe at any camera-to-world pose; with render false it gets a flat
    // image (enough for the reference choice, which only asks for one).
    SLAM::SourceKeyframe& addKeyframeAt(const Pose& cameraToWorld, bool renderIt, int levels = 4) {
        SLAM::Testing::KeyframeRecipe recipe;
        recipe.uid = static_cast<unsigned short>(keyframes.size() + 1);
        recipe.cameraToWorld = cameraToWorld;
        recipe.camera = SLAM::Testing::keyframeCamera(rig, 0);
        SLAM::SourceKeyframe::Ptr k = SLAM::Testing::addKeyframe(*map, recipe);
        AR::CV::Image8 image;
        if (renderIt) {
            image = render(plane, k->getPose(), camera(), kWidth, kHeight);
        } else {
            image.allocPixels(AR::Math::Vec2I(kWidth, kHeight));
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) image.pixels()[y * image.bufferSize()(0) + x] = 100;
        }
        k->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, levels);
        EXPECT_TRUE(k->cameraImage);
        keyframes.push_back(k);
        return *k;
    }

    // An observation of p in keyframe i at the given pixel (both sides).
    void observeAt(int i, SLAM::SourceMapPoint& p, const Vec2F& pixel) {
        SLAM::SourceKeyframe& k = *keyframes[size_t(i)];
        const SLAM::ObservationId id = p.addObservation(&k, pixel, Vec2F(0, 0), 0.f);
        SLAM::SourceKeyframe::Observation o;
        o.mapPointId = p.getId();
        o.observationId = id;
        k.addObservation(o);
    }

    // A point of the plane, its normal towards the cameras, observed by the
    // given keyframes (all when none are named) at their projections.
    SLAM::SourceMapPoint& addPoint(double x, double y, std::vector<int> observers = {}) {
        SLAM::SourceMapPoint::Ptr p = SLAM::Testing::addPoint(*map, Vec3F(float(x), float(y), 3.f));
        p->patchNormal = Vec3F(0, 0, -1);
        p->normalEstimationStatus = SLAM::SourceMapPoint::HISTOGRAM;
        if (observers.empty())
            for (size_t i = 0; i < keyframes.size(); ++i) observers.push_back(int(i));
        for (int i : observers) SLAM::Testing::observe(*keyframes[size_t(i)], *p, kFocal, Vec2F(kWidth / 2.f - 320, kHeight / 2.f - 240));
        points.push_back(p);
        return *p;
    }

    // The map copy of every keyframe and point.
    void buildCopy() {
        copy.clear();
        AR::Common::BitField selected(uint32_t(map->getKeyframeSet().getKeyframes().getNumSlots()));
        for (auto& k : keyframes) {
            copy.keyframes.push_back(SLAM::Keyframe());
            copy.keyframes.back().copyFrom(*k);
            selected.setBit(k->getId().getSlot().get());
        }
        uint32_t total = 0;
        for (auto& p : points) total += p->getObservations().size();
        copy.observations.adjustBlock(total);
        for (auto& p : points) copy.mapPoints.push_back(SLAM::MapPoint(*p, selected, copy));
        copy.updateInternals();
    }

    // The search view: camera at centre turned by w, rendered at pyramid level `scale`.
    struct View {
        Pose pose; // world to camera
        AR::CV::Image8 image;
        int scale = 0;
    };
    View view(const Vec3F& centre, const Vec3F& w, int scale = 0) const {
        View v;
        v.pose = SLAM::Testing::poseAt(centre[0], centre[1], centre[2], w).inverse();
        v.scale = scale;
        v.image = render(plane, v.pose, camera(), kWidth >> scale, kHeight >> scale, double(1 << scale));
        return v;
    }

    // The level-0 pixel at which a view sees point p.
    Vec2F truth(const View& v, const SLAM::SourceMapPoint& p) const {
        double x = 0, y = 0;
        EXPECT_TRUE(project(v.pose, camera(), V3d{p.position[0], p.position[1], p.position[2]}, x, y));
        return Vec2F(float(x), float(y));
    }
};

} // namespace FinderFixture
