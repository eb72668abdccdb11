/*
 * Checks how an anchor binds itself to a keyframe and then follows it. Each test builds a small
 * map, places keyframes and points by hand and links them through see(), since the anchor picks
 * its keyframe through the points near it. reanchor() makes the binding and derives the pose
 * relative to the keyframe; update() goes the other way and derives the world pose from the
 * keyframe and that relative pose. Binding therefore has to come before update() can move
 * anything.
 */
#include "SLAM/SourceAnchor.h"

#include "SLAM/AnchorPoint.h"
#include "SLAM/SourceMap.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using namespace SLAM;
using namespace SLAM::Testing;

// Compares the rotations as matrices, element by element. With a tolerance of 0 the two poses have
// to be numerically equal, which the tests use where a pose must not have been recomputed.
void expectPoseNear(const Pose& a, const Pose& b, float tol = 1e-5f) {
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(a.translation()[r], b.translation()[r], tol);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a.rotation().matrix()(r, c), b.rotation().matrix()(r, c), tol);
    }
}

// A keyframe of the given component centred at c (camera to world, turned a little).
SourceKeyframe::Ptr kf(SourceMap& map, unsigned short uid, const Vec3F& c, uint32_t component = 0) {
    KeyframeRecipe s;
    s.uid = uid;
    // The turn depends on uid (0.4 about the second axis for uid 2, 0.6 for uid 3), so a relative
    // pose taken from the wrong keyframe differs in rotation as well as in translation.
    s.cameraToWorld = poseAt(c[0], c[1], c[2], Vec3F(0.1f, 0.2f * uid, 0));
    s.component = component;
    return addKeyframe(map, s);
}

// Links both sides: the point records the keyframe first, because the observation id it returns
// has to be stored in the keyframe's own observation.
void see(SourceKeyframe& k, SourceMapPoint& p) {
    SourceKeyframe::Observation o;
    o.mapPointId = p.getId();
    o.observationId = p.addObservation(&k, AR::Math::Vec2F(), AR::Math::Vec2F(), 0);
    k.addObservation(o);
}

// The anchor sits at the origin. Both points are at distance 1 and the tie goes to the first,
// which only seer1 (distance 3) and seer2 (distance 2) see. So seer2 wins, although the camera
// called near is only 0.5 away.
TEST(SourceAnchor, BindsToTheNearestCameraAmongThoseThatSeeTheNearestPoint) {
    MapPtr map = newMap();
    auto near = kf(*map, 1, Vec3F(0, 0, 0.5f)); // nearest camera, but does not see the nearest point
    auto seer1 = kf(*map, 2, Vec3F(3, 0, 0));
    auto seer2 = kf(*map, 3, Vec3F(2, 0, 0));
    auto first = addPoint(*map, Vec3F(1, 0, 0));  // distance 1, first in map-point order
    auto second = addPoint(*map, Vec3F(0, 1, 0)); // distance 1 too
    see(*seer1, *first);
    see(*seer2, *first);
    see(*near, *second);
    SourceAnchor anchor(poseAt(0, 0, 0), SourceAnchor::createUniqueId(), *map);
    ASSERT_TRUE(anchor.reanchor(*map, false));
    EXPECT_EQ(anchor.getReferenceKeyframe().get(), seer2.get());
    // getPose() maps world to camera, so multiplying it by the anchor's world pose gives the
    // anchor in camera coordinates.
    expectPoseNear(anchor.getRelativePose(), seer2->getPose() * anchor.getWorldPose());
    EXPECT_EQ(anchor.getReferenceRevision(), seer2->revision);

    // Without force nothing changes while the keyframe is in the map, even with a nearer one.
    auto nearer = kf(*map, 4, Vec3F(1.5f, 0, 0));
    // The new camera is 1.5 from the anchor, closer than seer2 at 2, and sees the same point, so
    // only the existing binding keeps it from being chosen.
    see(*nearer, *first);
    ASSERT_TRUE(anchor.reanchor(*map, false));
    EXPECT_EQ(anchor.getReferenceKeyframe().get(), seer2.get());
    // With force it chooses again; the world pose stays.
    const Pose world = anchor.getWorldPose();
    ASSERT_TRUE(anchor.reanchor(*map, true));
    EXPECT_EQ(anchor.getReferenceKeyframe().get(), nearer.get());
    expectPoseNear(anchor.getWorldPose(), world, 0.f);
    expectPoseNear(anchor.getRelativePose(), nearer->getPose() * world);
}

TEST(SourceAnchor, OnlyKeyframesOfItsComponentQualify) {
    MapPtr map = newMap();
    auto other = kf(*map, 1, Vec3F(0, 0, 0), 5);
    auto p = addPoint(*map, Vec3F(0, 0, 1));
    see(*other, *p);
    // The anchor takes its component from the map at construction. The only keyframe belongs to
    // component 5, so even a forced call finds no candidate.
    SourceAnchor anchor(poseAt(0, 0, 1), SourceAnchor::createUniqueId(), *map); // component 0
    EXPECT_EQ(anchor.getComponentId(), 0u);
    EXPECT_FALSE(anchor.reanchor(*map, true));
    EXPECT_FALSE(anchor.getReferenceKeyframe());

    // Anchors constructed from here on belong to component 5; the one built above stays in 0.
    map->startConnectedComponent(5);
    SourceAnchor inFive(poseAt(0, 0, 1), SourceAnchor::createUniqueId(), *map);
    EXPECT_EQ(inFive.getComponentId(), 5u);
    EXPECT_TRUE(inFive.reanchor(*map, false));
    EXPECT_EQ(inFive.getReferenceKeyframe().get(), other.get());
}

TEST(SourceAnchor, AMapWithoutKeyframesOrPointsKeepsTheBinding) {
    MapPtr map = newMap();
    auto k = kf(*map, 1, Vec3F(0, 0, 0));
    auto p = addPoint(*map, Vec3F(0, 0, 1));
    see(*k, *p);
    SourceAnchor anchor(poseAt(0, 0, 1), SourceAnchor::createUniqueId(), *map);
    ASSERT_TRUE(anchor.reanchor(*map, false));
    // The keyframe is still in the map, but with the only point gone the search has nothing to
    // start from. A failed forced call returns false and leaves the old binding in place.
    ASSERT_TRUE(map->removeMapPoint(p->getId()));
    EXPECT_FALSE(anchor.reanchor(*map, true));
    EXPECT_EQ(anchor.getReferenceKeyframe().get(), k.get());
    MapPtr empty = newMap();
    EXPECT_FALSE(anchor.reanchor(*empty, true));
    EXPECT_EQ(anchor.getReferenceKeyframe().get(), k.get());
}

TEST(SourceAnchor, UpdateFollowsTheKeyframeAndTakesTheMapRevisionWhenItMoved) {
    MapPtr map = newMap();
    auto k = kf(*map, 1, Vec3F(1, 0, 0));
    auto p = addPoint(*map, Vec3F(1, 0, 2));
    see(*k, *p);
    // Raises the map revision from 0 to 1, so that the anchor is seen to take the current value at
    // construction.
    map->incMapRev("a", false);
    SourceAnchor anchor(poseAt(1, 1, 1, Vec3F(0, 0.3f, 0)), SourceAnchor::createUniqueId(), *map);
    EXPECT_EQ(anchor.getRevision(), 1u);
    ASSERT_TRUE(anchor.reanchor(*map, false));
    const Pose relative = anchor.getRelativePose();
    map->incMapRev("b", false);
    anchor.update(*map);
    EXPECT_EQ(anchor.getRevision(), 1u); // the keyframe did not move
    expectPoseNear(anchor.getWorldPose(), k->getInversePose() * relative);

    // The keyframe moves by a known transform: the anchor goes with it.
    const Pose move = poseAt(0.5f, -1, 2, Vec3F(0.2f, 0, -0.1f));
    // The new world pose is move * oldInversePose * relative, which equals move * oldWorldPose
    // because the relative pose stays fixed.
    const Pose expected = move * anchor.getWorldPose();
    k->setInversePose(move * k->getInversePose());
    // The revision is raised by hand along with the pose; the anchor is expected to end up with
    // this count as its reference revision.
    ++k->revision;
    anchor.update(*map);
    EXPECT_EQ(anchor.getRevision(), 2u);
    EXPECT_EQ(anchor.getReferenceRevision(), 1u);
    expectPoseNear(anchor.getWorldPose(), expected);
    anchor.updateRevision(*map);
    EXPECT_EQ(anchor.getRevision(), 2u);
}

TEST(SourceAnchor, UnboundAnchorsLogAndKeepTheirValues) {
    MapPtr map = newMap();
    SourceAnchor anchor(poseAt(1, 2, 3), SourceAnchor::createUniqueId(), *map);
    LogCapture log(AR::Common::Logger::DEBUG);
    anchor.update(*map);
    EXPECT_TRUE(log.contains("SourceAnchor::update failed.  Anchor [" + anchor.getId().str() +
                             "] has no reference keyframe."));
    EXPECT_EQ(anchor.getWorldPose().translation()[2], 3.f);
    EXPECT_EQ(anchor.getRevision(), 0u);

    // Copying an unbound anchor logs a message but still works: the copy has the same id and a
    // reference count of its own that starts at 0.
    const SourceAnchor copy(anchor);
    EXPECT_TRUE(log.contains("SourceAnchor copy created without reference keyframe"));
    EXPECT_EQ(copy.getId(), anchor.getId());
    EXPECT_EQ(copy.getRefCount(), 0);

    // A null keyframe is logged, and create() still returns an anchor object, just an unbound one.
    EXPECT_FALSE(SourceAnchor::create(anchor.getId(), SourceKeyframe::ConstPtr(), Pose())->getReferenceKeyframe());
    EXPECT_TRUE(log.contains("SourceAnchor::SourceAnchor: null pKf pointer"));
    EXPECT_NE(SourceAnchor::createUniqueId(), SourceAnchor::createUniqueId());
    EXPECT_EQ(SourceAnchor::InvalidId, AR::Common::UUID::nilUUID);
}

TEST(SourceAnchor, CreatedBoundToAKeyframeAndReportedAsAnAnchorPoint) {
    MapPtr map = newMap();
    auto k = kf(*map, 1, Vec3F(0, 0, 0), 3);
    const Pose relative = poseAt(0, 0, 2);
    const auto id = SourceAnchor::createUniqueId();
    // The component comes from the keyframe here (3), not from the map as in the other
    // constructor.
    auto anchor = SourceAnchor::create(id, SourceKeyframe::ConstPtr(k.get()), relative);
    EXPECT_EQ(anchor->getComponentId(), 3u);
    EXPECT_EQ(anchor->getReferenceRevision(), 0u);
    expectPoseNear(anchor->getWorldPose(), Pose(), 0.f); // until the first update
    anchor->update(*map);
    // The inverse of the formula used when binding: camera to world times the relative pose.
    expectPoseNear(anchor->getWorldPose(), k->getInversePose() * relative);
    const AnchorPoint point(*anchor);
    EXPECT_EQ(point.uuid, id);
    EXPECT_EQ(point.component, 3u);
    EXPECT_TRUE(point.hasReferenceKeyframe);
    expectPoseNear(point.pose, anchor->getWorldPose(), 0.f);
}

} // namespace
