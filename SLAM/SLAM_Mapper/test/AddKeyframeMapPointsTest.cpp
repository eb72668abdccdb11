// The map points an add-keyframe command makes from its candidates: one
// camera's list (addMapPoints) and the table merged by tracker id
// (createNewMapPointCandidateList, addNewMapPoints).
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframe.h"

#include "AddKeyframeScene.h"

#include "SLAM/SourceMap.h"

#include <gtest/gtest.h>

namespace {

using namespace AddKeyframeScene;

// A stored keyframe at the origin that sees the point (0, 0, 3); the new
// keyframe of camera 0 one metre to the right, already started in the set.
struct OneCamera : Scene {
    std::unique_ptr<M::MapCommandAddKeyframe> cmd;

    OneCamera() : Scene(1) {
        addStored(cameraAt(Vec3F(0, 0, 0)));
        addPoint(Vec3F(0, 0, 3), {0});
        newFrame(cameraAt(Vec3F(1, 0, 0)));
        cmd = command();
        EXPECT_TRUE(map->getKeyframeSet().addKeyframeStart(frame[0]));
    }
};

// A tracker candidate that names an existing point but whose two rays meet
// behind both cameras is rejected; the point keeps the position it had, not
// the rejected triangulation, and loses only what this step gave it.
TEST(MapCommandAddKeyframeMapPoints, RejectedCandidateLeavesAnExistingPointWhereItWas) {
    OneCamera s;
    SLAM::SourceMapPoint& p = *s.points[0];
    const uint32_t revision = p.positionRevision;
    SLAM::MapPointCandidate c = s.candidate(int(p.getId().getUniqueId().get()), p.getPosition(), 0, s.stored[0].get());
    // From (1, 0, 0) along (0.5, 0, 1) the ray meets the stored keyframe's
    // axis at (0, 0, -2).
    c.ideal = Vec2F(0.5f, 0.f);
    c.pixel = Vec2F(kFocal * 0.5f + kWidth / 2.f, kHeight / 2.f);
    SLAM::MapPointCandidateVector list;
    list.push_back(c);
    ASSERT_TRUE(s.cmd->addMapPoints(list, 0, *s.frame[0], *s.map));

    for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(p.getPosition()[a], Vec3F(0, 0, 3)[a]);
    EXPECT_EQ(p.positionRevision, revision);
    EXPECT_EQ(p.getObservations().size(), 1u);
    EXPECT_FALSE(p.getObservationForKeyframe(s.frame[0]->getId()));
    EXPECT_EQ(s.frame[0]->getObservations().size(), 0u);
    EXPECT_TRUE(s.map->checkIntegrity());
}

} // namespace
