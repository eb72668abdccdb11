// The Tracker 3.5 mapper bridge's tests: a bridge over its real mapper
// (synchronous and single-camera unless the XML says otherwise) initialised
// over the two-camera test rig, and a tracked sequence over known points on
// four planes that starts and grows its map.
#pragma once

#include "Tracker3_5/MapperBridge.h"

#include "ConfigText.h"
#include "OutStateTestScene.h"

#include "SLAM/SourceMap.h"
#include "SLAM/Mapper/MapManager.h"
#include "SLAM/Mapper/Mapper.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace VIO {
namespace Testing {

constexpr const char* kSyncMono =
    "<Root><Vesk><SLAM><Mapper synchronousMode=\"true\"><Stereo enabled=\"false\"/></Mapper></SLAM></Vesk></Root>";

struct Bridge {
    Rig rig;
    std::unique_ptr<AR::Common::ConfigNode> node;
    std::unique_ptr<MapperBridge> bridge;
    bool initialised = false;
    explicit Bridge(const std::string& xml = kSyncMono, size_t minNewMapPoints = 10, Rig cameras = makeRig())
        : rig(std::move(cameras)), node(configFrom(xml)), bridge(std::make_unique<MapperBridge>(rig)) {
        initialised = bridge->init(4, minNewMapPoints, *node);
    }
    SLAM::Mapper::MapManager& manager() { return *bridge->getMapper()->getMapManager(); }
    SLAM::MapSize size() {
        SLAM::MapSize s;
        manager().getSourceMapSize(bridge->getMapId(), s);
        return s;
    }
};

// A textured 640 x 480 frame of camera 0 at time t.
inline ImgPyramids frameAt(int64_t t, uint32_t cameras = 1) {
    ImgPyramids p;
    p.setup(cameras);
    AR::CV::Image8 image(AR::Math::Vec2I(640, 480), static_cast<unsigned char>(0), AR::Common::MEMORY_ALIGNMENT_16);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            image.atInternal(x, y) = static_cast<unsigned char>((x * 7 + y * 13 + ((x / 16 + y / 16) % 2) * 90) & 0xFF);
    image.setDataTimestamp(t);
    for (uint32_t c = 0; c < cameras; ++c) {
        p.mImgPyrVector[c]->setup(4, 0.5f, true, AR::CV::CamImageId(c == 0 ? "left" : "right"));
        p.mImgPyrVector[c]->setImage(image);
    }
    return p;
}

// Points on four planes in front of the start pose, 48 each; the first plane
// starts the map, each further keyframe brings the next.
inline std::vector<AR::Math::Vec3F> scenePoints() {
    std::vector<AR::Math::Vec3F> points;
    for (int plane = 0; plane < 4; ++plane)
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 8; ++i)
                points.push_back(AR::Math::Vec3F(-0.7f + 0.2f * float(i) + 0.05f * float(plane),
                                                 -0.5f + 0.2f * float(j), 2.5f + 0.5f * float(plane)));
    return points;
}

struct Sequence {
    Bridge b;
    std::vector<AR::Math::Vec3F> points = scenePoints();
    std::unique_ptr<MapperData> data = std::make_unique<MapperData>();
    int64_t t = 1000000000;

    uint32_t component = 0;  // of the map's first keyframes

    explicit Sequence(const std::string& xml = kSyncMono) : b(xml) {
        if (b.initialised)
            component = b.manager().getSourceMap(b.bridge->getMapId())->getConnCompLatestId();
        b.bridge->retrieveMapperData(data.get());
    }

    static SE3Pose worldToCamera(float x) { return SE3Pose(AR::Math::SO3<float>(), AR::Math::Vec3F(-x, 0.f, 0.f)); }

    uint32_t cameras() const { return uint32_t(b.bridge->numCameras()); }

    // One feature per point visible at the pose, in each camera the mapper
    // uses: slice points by their map id, the others as new candidates (id
    // 1000 + index).
    FeaturesDataVIOtoSLAMVector features(const SE3Pose& pose, const std::vector<size_t>& newPoints,
                                         const std::vector<std::pair<uint32_t, AR::Math::Vec3F>>& tracked) {
        FeaturesDataVIOtoSLAMVector out;
        out.resize(cameras());
        for (uint32_t c = 0; c < cameras(); ++c)
            addFeatures(out[c], c, pose, newPoints, tracked);
        return out;
    }

    void addFeatures(FeaturesDataVIOtoSLAM& out, uint32_t c, const SE3Pose& pose, const std::vector<size_t>& newPoints,
                     const std::vector<std::pair<uint32_t, AR::Math::Vec3F>>& tracked) {
        const AR::CV::Camera<float>& camera = b.rig[c].getIntrinsics();
        const SE3Pose cameraPose = b.rig[c].getCamReferenceToLocal() * pose;
        const auto add = [&](uint32_t id, uint32_t link, const AR::Math::Vec3F& p) {
            const AR::Math::Vec3F pc = cameraPose * p;
            AR::Math::Vec2F pixel;
            if (!camera.tryProjectToPix(pc, pixel))
                return;
            MapPointFeatureData f;
            f.mapPointId = id;
            f.mapPointLink = link;
            f.observation = AR::Math::Vector<float, 4>(pixel[0], pixel[1], pc[0] / pc[2], pc[1] / pc[2]);
            f.position = p;
            out.push_back(f);
        };
        for (size_t i : newPoints)
            add(uint32_t(1000 + i), MapPointFeatureData::NO_MAP_POINT, points[i]);
        for (const auto& tp : tracked)
            add(tp.first, tp.first, tp.second);
    }

    void frame(float x, bool keyframe, const FeaturesDataVIOtoSLAMVector& f, bool tracking = true) {
        t += 33000000;
        const ImgPyramids pyramids = frameAt(t, cameras());
        Results results;
        results.timestamp = t;
        results.keyframePose = worldToCamera(x);
        results.isKeyframe = keyframe;
        results.isTracking = tracking;
        results.componentId = component;
        FrameIdSmallVector ids;
        ids.push_back(FrameId(t, 0));
        b.bridge->postTrack(false, pyramids, results, f, ids, 0u, b.rig);
    }

    // The slice last published: map id to position.
    std::vector<std::pair<uint32_t, AR::Math::Vec3F>> slice() const {
        std::vector<std::pair<uint32_t, AR::Math::Vec3F>> out;
        for (uint32_t i = 0; i < data->mapPointsDataSize; ++i) {
            const MapPointData& p = data->mapPointsData[uint32_t(data->mapPointsDataOffset) + i];
            out.emplace_back(p.id, p.pos3D);
        }
        return out;
    }

    // Keyframes 2 .. n + 1, 0.3 apart, each tracking the slice and adding a plane.
    void grow(int n) {
        for (int k = 1; k <= n; ++k) {
            std::vector<size_t> next;
            for (size_t i = 48 * size_t(k); i < 48 * size_t(k + 1); ++i)
                next.push_back(i);
            const float x = 0.3f * float(k);
            frame(x, true, features(worldToCamera(x), next, slice()));
            b.bridge->retrieveMapperData(data.get());
        }
    }

    void startMap() {
        std::vector<size_t> first;
        for (size_t i = 0; i < 48; ++i)
            first.push_back(i);
        frame(0.f, true, features(worldToCamera(0.f), first, {}));
        b.bridge->retrieveMapperData(data.get());
    }
};

} // namespace Testing
} // namespace VIO
