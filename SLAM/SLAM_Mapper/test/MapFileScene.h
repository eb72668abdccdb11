// Source maps for the map saver's and loader's tests: keyframes with small
// patterned camera images and chosen UUIDs, points seen by chosen keyframes,
// stereo groups, and one task run through the stand-in mapper's exclusive
// access.
#pragma once

#include "CommandFixtures.h"

#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/SourceMap.h"

#include "AR/CV/Image/ImageStack.h"

#include <cstdint>
#include <vector>

namespace SLAM {
namespace Testing {

// A keyframe with a 16 x 12 image whose pixels tell it apart, stored in map.
inline SourceKeyframe::Ptr fileKeyframe(SourceMap& map, const CameraVectorPtr& rig, unsigned short uid,
                                        const Pose& cameraToWorld, bool primary, uint32_t component = 0,
                                        const AR::Common::UUID* uuid = nullptr,
                                        const AR::Math::Vec2I& imageSize = AR::Math::Vec2I(16, 12)) {
    const uint32_t camera = primary ? 0 : 1;
    auto k = SourceKeyframe::createEmpty(cameraToWorld.inverse(), SourceKeyframe::IMUPreintegratorPtr(),
                                         KeyframeId(KeyframeId::UniqueId(uid)),
                                         uuid ? *uuid : SourceKeyframeSet::uuidGenerator()(), CameraVelocityF(),
                                         keyframeCamera(rig, camera), camera,
                                         primary ? uint32_t(KEYFRAME_PRIMARY_CAMERA) : 0u, int32_t(uid / 2), 0);
    AR::CV::Image8 image;
    EXPECT_TRUE(image.allocPixels(imageSize));
    for (int r = 0; r < imageSize[1]; ++r)
        for (int c = 0; c < imageSize[0]; ++c)
            image.pixels()[r * image.stride() + c] = uint8_t(uid * 37 + r * 16 + c);
    image.setDataTimestamp(1000 + uid);
    k->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 1);
    k->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(1000 + uid);
    k->mapComponent = component;
    EXPECT_TRUE(map.getKeyframeSet().addKeyframe(k));
    return k;
}

struct MapFileScene {
    StandInMapper& mapper;
    SourceMap* map;
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<SourceMapPoint::Ptr> points;

    MapFileScene(StandInMapper& m, const char* name) : mapper(m), map(m.createMap(name)) {}

    MapId id() const { return map->getMapInfo().id; }

    SourceKeyframe::Ptr keyframe(unsigned short uid, const Pose& cameraToWorld, bool primary, uint32_t component = 0,
                                 const AR::Common::UUID* uuid = nullptr) {
        SourceKeyframe::Ptr k = fileKeyframe(*map, mapper.rig, uid, cameraToWorld, primary, component, uuid);
        keyframes.push_back(k);
        return k;
    }

    SourceMapPoint::Ptr point(const AR::Math::Vec3F& position, const AR::Common::UUID* uuid = nullptr) {
        SourceMapPoint::Ptr p = map->getMapPointSet().createMapPoint(0, -1, false, true);
        p->position = position;
        if (uuid)
            p->uuid = *uuid; // before it is stored: the set indexes points by UUID
        EXPECT_TRUE(map->getMapPointSet().addMapPoint(p));
        points.push_back(p);
        return p;
    }

    // n points on a wall at z = 6 in front of the first keyframes, seen by the listed keyframes.
    void wall(int n, std::initializer_list<size_t> seenBy, float x0 = 0.f) {
        for (int i = 0; i < n; ++i) {
            SourceMapPoint::Ptr p = point(AR::Math::Vec3F(x0 + 0.1f * float(i % 10), 0.1f * float(i / 10), 6.f));
            for (size_t k : seenBy)
                observe(*keyframes[k], *p);
        }
    }

    void group(size_t primary, std::initializer_list<size_t> secondaries) {
        KeyframeIdStereoVector ids;
        for (size_t s : secondaries)
            ids.push_back(keyframes[s]->getId());
        EXPECT_TRUE(map->addStereoKeyframeGroup(keyframes[primary]->getId(), ids));
    }

    void finish() {
        map->getKeyframeSet().rebuildStats();
        map->getMapPointSet().rebuildStats();
        map->incMapRev("test", false);
    }

    // One run of the task on this map, as the task manager starts it.
    void run(Mapper::AsynchronousMapperTask& task) { task.execute(id(), &mapper, nullptr); }
};

} // namespace Testing
} // namespace SLAM
