// A map of the stand-in mapper in front of the textured wall z = 3 of the
// map-point finder's scenes: keyframes along x looking down +z with their
// rendered images (320 x 240, focal length 200), and wall points observed
// where the keyframes see them.
#pragma once

#include "AR/CV/Image/ImageStack.h"

#include "CommandFixtures.h"
#include "FinderFixture.h"

#include <cmath>
#include <memory>
#include <vector>

namespace SLAM {
namespace Testing {

struct WallMap : ConfiguredMapper {
    FinderFixture::Scene scene;
    std::unique_ptr<StandInMapper> mapper{new StandInMapper(config)};
    SourceMap* map = mapper->createMap("wall");
    std::vector<SourceKeyframe::Ptr> keyframes;
    std::vector<float> centres;
    std::vector<SourceMapPoint::Ptr> points;

    // Keyframe uid = its index + 1, its camera at (cx, 0, 0).
    SourceKeyframe& addKeyframe(float cx, bool render = true, uint32_t flags = KEYFRAME_PRIMARY_CAMERA) {
        KeyframeRecipe recipe;
        recipe.uid = uint16_t(keyframes.size() + 1);
        recipe.cameraToWorld = poseAt(cx, 0.f, 0.f);
        recipe.camera = keyframeCamera(scene.rig, 0);
        recipe.flags = flags;
        SourceKeyframe::Ptr k = SLAM::Testing::addKeyframe(*map, recipe);
        if (render) {
            AR::CV::Image8 image = FinderScenes::render(scene.plane, k->getPose(), scene.camera(),
                                                        FinderFixture::kWidth, FinderFixture::kHeight);
            k->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 1);
        }
        keyframes.push_back(k);
        centres.push_back(cx);
        return *k;
    }
    // A wall point with its patch normal (from its viewing directions), not yet observed.
    SourceMapPoint::Ptr addWallPoint(float x, float y) {
        SourceMapPoint::Ptr p = addPoint(*map, AR::Math::Vec3F(x, y, 3.f));
        p->normalEstimationStatus = SourceMapPoint::HISTOGRAM;
        points.push_back(p);
        return p;
    }
    // Observed by keyframe k where it sees it, moved by offset pixels.
    ObservationId see(size_t k, SourceMapPoint& p, const AR::Math::Vec2F& offset = AR::Math::Vec2F(0.f, 0.f)) {
        return observe(*keyframes[k], p, FinderFixture::kFocal,
                       AR::Math::Vec2F(FinderFixture::kWidth / 2.f - 320 + offset[0],
                                       FinderFixture::kHeight / 2.f - 240 + offset[1]));
    }
    // Where keyframe k sees the point, by the pinhole in double.
    AR::Math::Vec2F truth(size_t k, const SourceMapPoint& p) const {
        double x = 0, y = 0;
        FinderScenes::project(keyframes[k]->getPose(), scene.camera(),
                              FinderScenes::V3d{p.position[0], p.position[1], p.position[2]}, x, y);
        return AR::Math::Vec2F(float(x), float(y));
    }
    // A grid 0.5 m apart over x in [-5, 5], y in [-1.5, 1.5], each point
    // observed by every keyframe that sees it well inside its image (9 columns
    // x 7 rows per keyframe).
    void addGrid() {
        for (int col = -10; col <= 10; ++col)
            for (int row = -3; row <= 3; ++row) {
                const float x = 0.5f * float(col), y = 0.5f * float(row);
                SourceMapPoint::Ptr p = addWallPoint(x, y);
                for (size_t k = 0; k < keyframes.size(); ++k)
                    if (std::fabs(x - centres[k]) <= 2.25f)
                        see(k, *p);
            }
    }
};

} // namespace Testing
} // namespace SLAM
