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

namespace {

// A stereo frame half a metre in front of a stored keyframe at the origin:
// both new keyframes and the stored one are in the keyframe set.
struct TwoCameras : Scene {
    std::unique_ptr<M::MapCommandAddKeyframe> cmd;

    TwoCameras() {
        addStored(cameraAt(Vec3F(0, 0, 0)));
        newFrame(cameraAt(Vec3F(0.5f, 0, 0)));
        cmd = command();
        cmd->candidates.clear();
        cmd->candidates.resize(2);
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(map->getKeyframeSet().addKeyframeStart(frame[i]));
    }
    uint16_t uid(const SLAM::SourceKeyframe& k) const { return k.getId().getUniqueId().get(); }
};

TEST(MapCommandAddKeyframeMapPoints, MergedTableTakesTheFirstCameraAndEachKeyframeOnce) {
    TwoCameras s;
    const Vec3F x(0.2f, 0.1f, 3.f);
    SLAM::MapPointCandidate c0 = s.candidate(7, x, 0, s.stored[0].get());
    SLAM::MapPointCandidate c1 = s.candidate(7, x, 1, s.frame[0].get()); // its reference is camera 0's keyframe
    c1.position = Vec3F(9, 9, 9);
    s.cmd->candidates[0].push_back(c0);
    s.cmd->candidates[1].push_back(c1);
    s.cmd->createNewMapPointCandidateList();
    ASSERT_EQ(s.cmd->newMapPointCandidates.size(), 1u);
    const auto& entry = s.cmd->newMapPointCandidates.find(7)->second;
    EXPECT_EQ(entry.mpc.position[0], c0.position[0]);
    ASSERT_EQ(entry.observations.size(), 3u);
    const auto* in0 = entry.findObservation(s.uid(*s.frame[0]));
    ASSERT_TRUE(in0);
    EXPECT_EQ(in0->pixel[0], c0.pixel[0]); // camera 1's reference did not replace it
    EXPECT_TRUE(entry.findObservation(s.uid(*s.frame[1])));
    EXPECT_TRUE(entry.findObservation(s.uid(*s.stored[0])));

    s.cmd->addNewMapPoints(*s.map);
    const SLAM::SourceMapPoint* p = s.map->getMapPointSet().getMapPoint(SLAM::MapPointId(SLAM::MapPointId::UniqueId(7)));
    ASSERT_TRUE(p);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(p->getPosition()[a], x[a], 1e-3f);
    EXPECT_EQ(p->getObservations().size(), 3u);
    EXPECT_TRUE(s.map->checkIntegrity());

    // Once the map holds id 7, the table adds no second point of it.
    const uint32_t before = s.map->getNumMapPoints();
    s.cmd->addNewMapPoints(*s.map);
    EXPECT_EQ(s.map->getNumMapPoints(), before);
}

TEST(MapCommandAddKeyframeMapPoints, CandidatesWithoutTrackerIdShareOneEntryThatEndsWithTheLast) {
    TwoCameras s;
    SLAM::MapPointCandidate a = s.candidate(-1, Vec3F(0.2f, 0.1f, 3.f), 0, s.stored[0].get());
    SLAM::MapPointCandidate b = s.candidate(-1, Vec3F(-0.2f, 0.1f, 3.f), 0, nullptr);
    s.cmd->candidates[0].push_back(a);
    s.cmd->candidates[0].push_back(b);
    s.cmd->createNewMapPointCandidateList();
    ASSERT_EQ(s.cmd->newMapPointCandidates.size(), 1u);
    const auto& entry = s.cmd->newMapPointCandidates.find(-1)->second;
    EXPECT_EQ(entry.mpc.pixel[0], b.pixel[0]);
    ASSERT_EQ(entry.observations.size(), 1u);
    EXPECT_EQ(entry.observations[0].pixel[0], b.pixel[0]);

    // One observing keyframe: the candidate's own position, a fresh id.
    const uint32_t before = s.map->getNumMapPoints();
    s.cmd->addNewMapPoints(*s.map);
    ASSERT_EQ(s.map->getNumMapPoints(), before + 1);
    EXPECT_EQ(s.frame[0]->getObservations().size(), 1u);
}

TEST(MapCommandAddKeyframeMapPoints, NoKeyframeLeavesTheTableEmpty) {
    TwoCameras s;
    s.cmd->candidates[0].push_back(s.candidate(3, Vec3F(0, 0, 3), 0, nullptr));
    s.cmd->createNewMapPointCandidateList();
    EXPECT_EQ(s.cmd->newMapPointCandidates.size(), 1u);
    s.cmd->newKeyframes.clear();
    s.cmd->createNewMapPointCandidateList();
    EXPECT_EQ(s.cmd->newMapPointCandidates.size(), 0u);
}

// Depth candidates (no reference, known position) are kept where they were
// measured when they lie in front of the new keyframe.
TEST(MapCommandAddKeyframeMapPoints, DepthCandidatesKeepTheirPositionInFrontOnly) {
    OneCamera s;
    M::MapPointCandidateFromOneKeyframeVector depthPoints;
    depthPoints.resize(2);
    depthPoints[0].position = Vec3F(1.2f, 0.1f, 2.f);  // in front of the new keyframe
    depthPoints[1].position = Vec3F(1.2f, 0.1f, -2.f); // behind it
    for (auto& d : depthPoints) {
        d.ideal = Scene::idealIn(*s.frame[0], d.position);
        d.pixel = Scene::pixelIn(*s.frame[0], d.position);
        d.inverseDepth = 0.5f;
    }
    SLAM::MapPointCandidateVector list;
    M::MapCommandAddKeyframeBase::convertPoints(depthPoints, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].VIOid, -1);
    EXPECT_EQ(list[0].refInverseDepth, 1.f);
    EXPECT_TRUE(list[0].hasPosition);
    const uint32_t before = s.map->getNumMapPoints();
    ASSERT_TRUE(s.cmd->addMapPoints(list, 0, *s.frame[0], *s.map));
    ASSERT_EQ(s.map->getNumMapPoints(), before + 1);
    ASSERT_EQ(s.frame[0]->getObservations().size(), 1u);
    const SLAM::SourceMapPoint* p = s.map->getMapPointSet().getMapPoint(s.frame[0]->getObservations()[0].mapPointId);
    ASSERT_TRUE(p);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(p->getPosition()[a], depthPoints[0].position[a]);
    EXPECT_TRUE(s.map->checkIntegrity());
}

} // namespace
