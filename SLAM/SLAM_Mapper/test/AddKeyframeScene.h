// A stereo frame over a textured plane for the add-keyframe tests: a source
// map in the stand-in mapper with keyframes that see the plane z = 3 from
// known poses, map points on it observed where those keyframes see them, and
// a new frame of two keyframes (cameras 0 and 1 of a rig with a 0.1 m
// baseline) with rendered images, tracking results and candidates made from
// exact projections.
#pragma once

#include "CommandFixtures.h"
#include "FinderScenes.h"
#include "SourceMapFixtures.h"

#include "SLAM/FrameInfo.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"
#include "SLAM/TrackingResults.h"

#include "AR/CV/Image/ImageStack.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace AddKeyframeScene {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::Pose;
namespace M = SLAM::Mapper;

constexpr float kFocal = 200.f;
constexpr int kWidth = 320, kHeight = 240;
constexpr float kBaseline = 0.1f;

// Camera to world at c, turned by the rotation vector w.
inline Pose cameraAt(const Vec3F& c, const Vec3F& w = Vec3F(0, 0, 0)) {
    return SLAM::Testing::poseAt(c[0], c[1], c[2], w);
}

inline AR::CV::FullCamera<float> camera(const char* name, const Pose& referenceToLocal) {
    using Cam = AR::CV::Camera<float>;
    const auto model =
        Cam::makeModel(Cam::Vec2(kWidth, kHeight), Cam::Vec2(kFocal, kFocal), Cam::Vec2(kWidth / 2.f, kHeight / 2.f),
                       AR::Math::Vector<float, 6>(), Cam::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS);
    AR::CV::FullCamera<float> c{AR::CV::CamImageId(name)};
    const CaptureDetails details{{kWidth, kHeight}, 0, 0, 0, 0, 1, 1};
    EXPECT_TRUE(c.init(model, referenceToLocal, AR::CV::CamImageId(name), false, 0.f, details, 0.0));
    return c;
}

// Camera 1 sits kBaseline to the right of camera 0.
inline SLAM::CameraVectorPtr stereoRig(uint32_t numCameras = 2) {
    auto rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    rig->push_back(camera("cam0", Pose()));
    if (numCameras > 1)
        rig->push_back(camera("cam1", Pose(AR::Math::SO3<float>(), Vec3F(-kBaseline, 0, 0))));
    return rig;
}

struct Scene {
    SLAM::Testing::ConfiguredMapper configured;
    SLAM::Config_Vesk& config = configured.config;
    SLAM::Testing::StandInMapper mapper{config};
    SLAM::CameraVectorPtr rig;
    SLAM::SourceMap* map = nullptr;
    FinderScenes::Plane plane{FinderScenes::V3d{-4, -4, 3}, FinderScenes::V3d{1, 0, 0}, FinderScenes::V3d{0, 1, 0}, 7,
                              8.0, 384, 1};
    std::vector<SLAM::SourceKeyframe::Ptr> stored; // keyframes in the map
    std::vector<SLAM::SourceMapPoint::Ptr> points;
    SLAM::SourceKeyframe::Ptr frame[2]; // the new frame, not in the map
    SLAM::TrackingResults::Ptr results[2];
    M::MapCommandAddKeyframe::FrameInfoVector frameInfos;

    explicit Scene(uint32_t numCameras = 2, const char* name = "scene") : rig(stereoRig(numCameras)) {
        mapper.rig = rig;
        map = mapper.createMap(name);
        for (uint32_t i = 0; i < numCameras; ++i) {
            SLAM::FrameInfo info;
            info.timestamp = 5000 + i;
            info.frameNumber = 40 + int(i);
            frameInfos.push_back(info);
        }
    }

    const AR::CV::Camera<float>& intrinsics(uint32_t i) const { return (*rig)[i].getIntrinsics(); }

    AR::CV::Image8 renderFor(const SLAM::SourceKeyframe& k) const {
        return FinderScenes::render(plane, k.getPose(), intrinsics(0), kWidth, kHeight);
    }

    // A keyframe of camera i in the map, camera to world as given, with its image.
    SLAM::SourceKeyframe& addStored(const Pose& cameraToWorld, uint32_t cameraIndex = 0) {
        SLAM::Testing::KeyframeRecipe recipe;
        recipe.uid = map->getKeyframeSet().getUniqueId().get();
        recipe.cameraToWorld = cameraToWorld;
        recipe.camera = SLAM::Testing::keyframeCamera(rig, cameraIndex);
        recipe.cameraIndex = cameraIndex;
        SLAM::SourceKeyframe::Ptr k = SLAM::Testing::addKeyframe(*map, recipe);
        AR::CV::Image8 image = renderFor(*k);
        k->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 4);
        stored.push_back(k);
        return *k;
    }

    // The new frame: camera 0 at cameraToWorld, camera 1 beside it.
    void newFrame(const Pose& cameraToWorld) {
        for (uint32_t i = 0; i < rig->size(); ++i) {
            const Pose worldToCamera = (*rig)[i].getCamReferenceToLocal() * cameraToWorld.inverse();
            const SLAM::KeyframeId id(map->getKeyframeSet().getUniqueId());
            frame[i] = SLAM::SourceKeyframe::createEmpty(worldToCamera, SLAM::SourceKeyframe::IMUPreintegratorPtr(),
                                                         id, SLAM::SourceKeyframeSet::uuidGenerator()(),
                                                         SLAM::CameraVelocityF(),
                                                         SLAM::Testing::keyframeCamera(rig, i), i, 0, 0, 0);
            frame[i]->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(1000);
            AR::CV::Image8 image = renderFor(*frame[i]);
            frame[i]->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 4);
            results[i] = SLAM::TrackingResults::Ptr(SLAM::TrackingResults::makeTrackingResults());
            results[i]->pose = worldToCamera;
            results[i]->auxIndex = 40;
        }
    }

    // A map point of the plane observed by the given stored keyframes.
    SLAM::SourceMapPoint& addPoint(const Vec3F& position, std::vector<int> observers) {
        SLAM::SourceMapPoint::Ptr p = SLAM::Testing::addPoint(*map, position);
        p->patchNormal = Vec3F(0, 0, -1);
        p->normalEstimationStatus = SLAM::SourceMapPoint::HISTOGRAM;
        for (int i : observers)
            SLAM::Testing::observe(*stored[size_t(i)], *p, kFocal,
                                   Vec2F(kWidth / 2.f - 320.f, kHeight / 2.f - 240.f));
        points.push_back(p);
        return *p;
    }

    static Vec2F idealIn(const SLAM::SourceKeyframe& k, const Vec3F& x) {
        const Vec3F c = k.getPose() * x;
        return Vec2F(c[0] / c[2], c[1] / c[2]);
    }
    static Vec2F pixelIn(const SLAM::SourceKeyframe& k, const Vec3F& x) {
        const Vec2F u = idealIn(k, x);
        return Vec2F(kFocal * u[0] + kWidth / 2.f, kFocal * u[1] + kHeight / 2.f);
    }

    // A tracker candidate of camera i at world point x, first seen in reference.
    SLAM::MapPointCandidate candidate(int vioId, const Vec3F& x, uint32_t i,
                                      const SLAM::SourceKeyframe* reference) const {
        SLAM::MapPointCandidate c;
        c.VIOid = vioId;
        c.pixel = pixelIn(*frame[i], x);
        c.ideal = idealIn(*frame[i], x);
        c.inverseDepth = 1.f / (frame[i]->getPose() * x)[2];
        c.position = x + Vec3F(0.05f, -0.05f, 0.2f); // the tracker's rough guess
        if (reference) {
            c.refKeyframeId = reference->getId().getUniqueId();
            c.refPixel = pixelIn(*reference, x);
            c.refIdeal = idealIn(*reference, x);
            c.refInverseDepth = 1.f / (reference->getPose() * x)[2];
        }
        return c;
    }

    // A located record of a map point in camera i of the new frame.
    SLAM::ObservedMapPoint located(const SLAM::SourceMapPoint& p, uint32_t i) const {
        SLAM::ObservedMapPoint o;
        o.id = p.getId().getUniqueId();
        o.pixel = pixelIn(*frame[i], p.getPosition());
        o.ideal = idealIn(*frame[i], p.getPosition());
        o.status = SLAM::ObservedMapPoint::LOCATED;
        return o;
    }

    SLAM::MapId mapId() const { return map->getMapInfo().id; }

    // The command over the new frame (its setters as the keyframe creator calls them).
    std::unique_ptr<M::MapCommandAddKeyframe> command(SLAM::KPI* kpi = nullptr) {
        auto cmd = std::make_unique<M::MapCommandAddKeyframe>(rig, mapId(), config, frameInfos, kpi);
        M::MapCommandAddKeyframe::TrackingResultsVector trs;
        for (uint32_t i = 0; i < rig->size(); ++i) {
            if (!frame[i])
                continue;
            cmd->newKeyframes.push_back(frame[i]);
            trs.push_back(results[i]);
        }
        cmd->setTrackingResults(trs);
        return cmd;
    }
};

} // namespace AddKeyframeScene
