// A map of the stand-in mapper for the densifier: keyframes in front of the
// rendered textured plane z = 3 (640 x 480, focal length 400), with a 5 x 4
// grid of plane points that every keyframe observes.
#pragma once

#include "SLAM/Mapper/MapPointsDensifier.h"

#include "SLAM/SourceMapSlice.h"

#include "CommandFixtures.h"
#include "FinderScenes.h"
#include "RecordingSliceListener.h"

#include <memory>
#include <set>
#include <vector>

namespace SLAM {
namespace Testing {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using DensifierHelper = Mapper::MapPointsDensifierHelper;

// Shared by the rendered plane, the grid points and planeHit(), so that image, map and expected
// positions agree.
constexpr float kPlaneZ = 3.f;

// The member order matters: the mapper is built from the config in the base, and the map is
// created by the mapper. The map pointer is a plain one, valid as long as the mapper keeps the
// map.
struct DenseScene : ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper{new StandInMapper(config)};
    SourceMap* map = mapper->createMap("dense");
    FinderScenes::Plane plane{FinderScenes::V3d{-4, -4, kPlaneZ}, FinderScenes::V3d{1, 0, 0},
                              FinderScenes::V3d{0, 1, 0}, 7, 8.0, 384, 1};
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<SourceMapPoint::Ptr> points;
    std::unique_ptr<Mapper::MapPointsDensifier> task;
    RecordingListener listener;

    // Keyframe uid i + 1 at centres[i]; a 5 x 4 grid of plane points seen by all.
    explicit DenseScene(const std::vector<Vec3F>& centres, bool render = true) {
        // Keyframes come first, because each grid point is then observed by every keyframe that
        // exists at that moment.
        for (const Vec3F& c : centres) addKeyframe(c, render);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 4; ++j) {
                // x runs from -0.6 to -0.6 + 4 * 0.3 = 0.6 and y from -0.45 to 0.45, centred on
                // the world's z axis.
                const Vec3F x(-0.6f + 0.3f * float(i), -0.45f + 0.3f * float(j), kPlaneZ);
                SourceMapPoint::Ptr p = addPoint(*map, x);
                for (SourceKeyframe::Ptr& k : keyframes) observe(*k, *p);
                points.push_back(p);
            }
        refresh();
        task.reset(new Mapper::MapPointsDensifier(config));
        task->mSliceListener = &listener;
    }
    // A keyframe added after construction observes none of the grid points; the caller has to add
    // observations and call refresh(). With render false it gets no camera image.
    SourceKeyframe& addKeyframe(const Vec3F& c, bool render = true, int64_t timeStamp = 1000) {
        KeyframeRecipe recipe;
        recipe.uid = uint16_t(keyframes.size() + 1);
        recipe.cameraToWorld = poseAt(c[0], c[1], c[2]);
        recipe.camera = keyframeCamera(mapper->rig, 0);
        recipe.timeStamp = timeStamp;
        SourceKeyframe::Ptr k = SLAM::Testing::addKeyframe(*map, recipe);
        if (render) {
            AR::CV::Image8 image =
                FinderScenes::render(plane, k->getPose(), recipe.camera->getIntrinsics(), 640, 480);
            k->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 4);
        }
        keyframes.push_back(k);
        return *k;
    }
    // Recomputes keyframe statistics and votes, which do not follow by themselves when a test adds
    // keyframes or observations by hand.
    void refresh() {
        map->getKeyframeSet().rebuildStats();
        map->getMapVoter().update(map);
    }
    Mapper::AsynchronousMapperTask::MapSummary summary() const {
        Mapper::AsynchronousMapperTask::MapSummary s;
        s.update(map);
        return s;
    }
    void run() { task->execute(map->getMapInfo().id, mapper.get(), nullptr); }
    unsigned short lastReference() { return task->getMapData(map->getMapInfo().id).lastReferenceKeyframe; }
    // Points made by the densifier (origin code 1).
    std::vector<const SourceMapPoint*> densified() const {
        // Null slots are skipped, and the pointers returned do not keep the points alive.
        std::vector<const SourceMapPoint*> out;
        for (const auto& p : map->getMapPointSet().getMapPoints())
            if (p && p->originKind == 1) out.push_back(p.get());
        return out;
    }
};

// All centres have z = 0, so each view is 3 from the plane. The baselines to the first view are
// 0.15, about 0.35, and twice about 0.32.
inline const std::vector<Vec3F> kFiveViews = {Vec3F(0, 0, 0), Vec3F(0.15f, 0, 0), Vec3F(0.35f, 0.05f, 0),
                                       Vec3F(-0.3f, 0.1f, 0), Vec3F(0.1f, -0.3f, 0)};

// Where the reference ray of a pixel meets the plane.
inline Vec3F planeHit(const DensifierHelper::KeyframeInfo& k, const Vec2F& pixel) {
    Vec2F ideal;
    EXPECT_TRUE(k.camera->getIntrinsics().tryPixel2ideal(pixel, ideal));
    // Valid only for cameras whose axes are parallel to the world's, since no rotation is applied
    // to the ray. From centre (0.15, 0, 0), ideal coordinates (0.1, 0) are scaled by 3 and hit the
    // plane at (0.45, 0, 3).
    const Vec3F c = k.pose.translation();
    return c + Vec3F(ideal[0], ideal[1], 1.f) * (kPlaneZ - c[2]);
}

} // namespace Testing
} // namespace SLAM
