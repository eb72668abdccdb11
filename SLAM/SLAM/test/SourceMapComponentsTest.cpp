/*
 * Checks how a SourceMap chooses which connected component survives a merge, and what the merge
 * does to keyframes, map points and anchors. Each test fills a new map through the fixtures,
 * giving keyframes their component and time stamp by hand, since those decide the choice. The
 * merge test records poses and positions first, merges once, and compares the result with the same
 * transform applied to the recorded values. The order of startConnectedComponent calls matters,
 * because the component started last breaks the choice when no live keyframe can.
 */
#include "SLAM/SourceMap.h"

#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using AR::Math::Vec3F;
using namespace SLAM;
using namespace SLAM::Testing;
using ComponentSet = AR::Common::FlatSet<unsigned int, AR::Common::hash<unsigned int>>;

// The pose is camera to world, so it comes back from getInversePose() and not from getPose(). A
// stamp of -1 marks a keyframe loaded from a map file, which does not count as live.
SourceKeyframe::Ptr kf(SourceMap& map, unsigned short uid, uint32_t component, int64_t stamp, const Pose& pose = Pose(),
                       uint32_t flags = KEYFRAME_PRIMARY_CAMERA) {
    KeyframeRecipe s;
    s.uid = uid;
    s.component = component;
    s.timeStamp = stamp;
    s.cameraToWorld = pose;
    s.flags = flags;
    return addKeyframe(map, s);
}

// Iteration follows the set's own order and not that of the list, which is why the undecided cases
// below compare with *begin() instead of a fixed id.
ComponentSet setOf(const std::vector<unsigned>& ids) {
    ComponentSet set;
    for (unsigned id : ids) set.insert(id);
    return set;
}

TEST(SourceMapComponents, TheComponentWithTheOldestLiveKeyframeSurvives) {
    MapPtr map = newMap();
    EXPECT_FALSE(map->selectComponentToMergeInto(ComponentSet()).has_value());
    // A single candidate is returned without any keyframe to back it; the map is still empty here.
    EXPECT_EQ(map->selectComponentToMergeInto(setOf({7})).value(), 7u);
    kf(*map, 0, 1, 500);
    kf(*map, 1, 1, 300);
    kf(*map, 2, 2, 200); // the oldest
    kf(*map, 3, 2, 900);
    kf(*map, 4, 3, -1);  // loaded only
    kf(*map, 5, 4, -1);
    kf(*map, 6, 5, 300); // as old as component 1's oldest
    map->startConnectedComponent(4);
    // Most pairs are listed both ways round to show that the order of ids has no influence. In {1,
    // 2} the oldest stamps are 300 and 200, so 2 wins. In {3, 4} neither is live and 4 was started
    // last. In {4, 2} the live keyframes of 2 outweigh that.
    struct Case {
        std::vector<unsigned> ids;
        unsigned expected;
    } const cases[] = {
        {{1, 2}, 2},    {{2, 1}, 2}, {{1, 3}, 1},    {{3, 1}, 1}, {{3, 4}, 4}, {{4, 3}, 4},
        {{1, 2, 3}, 2}, {{4, 2}, 2},    {{6, 4}, 4},
    };
    for (const Case& c : cases) {
        const ComponentSet set = setOf(c.ids);
        EXPECT_EQ(map->selectComponentToMergeInto(set).value(), c.expected) << c.ids.size() << " " << c.ids[0];
    }
    // Equal stamps keep the current choice: whichever the set's order puts first.
    const ComponentSet tie = setOf({1, 5});
    EXPECT_EQ(map->selectComponentToMergeInto(tie).value(), *tie.begin());
    // Neither has live keyframes and the newest is not in the set: the first in the set's order.
    const ComponentSet loaded = setOf({3, 9});
    EXPECT_EQ(map->selectComponentToMergeInto(loaded).value(), *loaded.begin());
}

TEST(SourceMapComponents, MergeMovesTheComponentOnceAndItsAnchorsFollow) {
    MapPtr map = newMap();
    map->startConnectedComponent(1);
    map->startConnectedComponent(2);
    // Component 2 is started once more below before the merge removes one, so the two cancel out
    // and the final count must equal this value.
    const uint32_t countBefore = map->getConnCompCount();
    auto t1 = kf(*map, 0, 1, 100, poseAt(0, 0, 0), KEYFRAME_PRIMARY_CAMERA | KEYFRAME_LOADED);
    auto t2 = kf(*map, 1, 1, 110, poseAt(1, 0, 0));
    auto m1 = kf(*map, 2, 2, 200, poseAt(0, 0, 0, Vec3F(0, 0.2f, 0)), KEYFRAME_PRIMARY_CAMERA | KEYFRAME_LOADED);
    auto m2 = kf(*map, 3, 2, 210, poseAt(0.5f, 0, 0));
    auto m3 = kf(*map, 4, 2, 220, poseAt(1, 0, 0));
    // Component 7 takes no part in the merge and must keep its id.
    auto other = kf(*map, 5, 7, 230, poseAt(3, 3, 3));
    auto shared = addPoint(*map, Vec3F(0, 0, 4));  // seen from both components
    auto threeTimes = addPoint(*map, Vec3F(1, 1, 5));
    auto targetOnly = addPoint(*map, Vec3F(2, 0, 3));
    auto unseen = addPoint(*map, Vec3F(9, 9, 9)); // no keyframe sees it: stays
    threeTimes->patchNormal = Vec3F(0, 0, -1);
    threeTimes->normalEstimationStatus = 5;
    // One sighting from the moved side is enough to move a point, so this one goes along with
    // component 2 although the target's t1 sees it too.
    for (SourceKeyframe* k : {t1.get(), m1.get()}) observe(*k, *shared);
    // Three moved keyframes see this point. Applying the transform once per sighting instead of
    // once per point would carry it far off.
    for (SourceKeyframe* k : {m1.get(), m2.get(), m3.get()}) observe(*k, *threeTimes);
    observe(*t2, *targetOnly);
    // An anchor of the moved component, bound to m2.
    map->startConnectedComponent(2);
    SourceAnchor::Ptr anchor(new SourceAnchor(poseAt(1, 1, 4.5f), SourceAnchor::createUniqueId(), *map));
    ASSERT_TRUE(map->addAnchor(anchor));
    ASSERT_EQ(anchor->getReferenceKeyframe().get(), m3.get());
    const Pose anchorRelative = anchor->getRelativePose();

    // Turns by 0.7 rad about z, then shifts. It acts on world coordinates, so it multiplies
    // camera-to-world poses from the left.
    const Pose T = poseAt(10, -2, 1, Vec3F(0, 0, 0.7f));
    std::vector<Pose> movedBefore = {m1->getInversePose(), m2->getInversePose(), m3->getInversePose()};
    const Pose t2Before = t2->getInversePose();
    const uint32_t rev = map->getMapRevision();
    const uint32_t threeRev = threeTimes->positionRevision, sharedRev = shared->positionRevision;
    const Vec3F threeBefore = threeTimes->getPosition(), sharedBefore = shared->getPosition();

    map->mergeComponents(2, 1, T, 1);

    const SourceKeyframe* moved[] = {m1.get(), m2.get(), m3.get()};
    for (int i = 0; i < 3; ++i) {
        const Pose expected = T * movedBefore[i];
        for (int r = 0; r < 3; ++r) EXPECT_NEAR(moved[i]->getInversePose().translation()[r], expected.translation()[r], 1e-5f);
        const Pose product = moved[i]->getPose() * moved[i]->getInversePose();
        EXPECT_NEAR(AR::Math::length(product.translation()), 0.f, 1e-4f);
        EXPECT_EQ(moved[i]->getMapComponent(), 1u);
        // A moved keyframe's revision goes from 0 to 1, while t2, whose pose does not change,
        // stays at 0.
        EXPECT_EQ(moved[i]->revision, 1u);
        EXPECT_FALSE(moved[i]->isFlagSet(KEYFRAME_LOADED));
    }
    // The target's keyframes keep their poses, lose the loaded flag and take the merged id.
    EXPECT_FALSE(t1->isFlagSet(KEYFRAME_LOADED));
    EXPECT_EQ(t1->getMapComponent(), 1u);
    EXPECT_EQ(t2->revision, 0u);
    EXPECT_EQ(t2->getInversePose().translation()[0], t2Before.translation()[0]);
    EXPECT_EQ(other->getMapComponent(), 7u);
    // Each point once.
    const Vec3F threeExpected = T * threeBefore, sharedExpected = T * sharedBefore;
    // For example (0, 0, 4) goes to (10, -2, 5), and (1, 1, 5) to about (10.12, -0.59, 6).
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(threeTimes->getPosition()[r], threeExpected[r], 1e-5f);
        EXPECT_NEAR(shared->getPosition()[r], sharedExpected[r], 1e-5f);
    }
    EXPECT_EQ(threeTimes->positionRevision, threeRev + 1);
    EXPECT_EQ(shared->positionRevision, sharedRev + 1);
    // A normal is a direction, so it takes the rotation without the shift. A turn about z leaves
    // (0, 0, -1) as it is, so an added translation would stand out.
    const Vec3F normal = T.rotation() * Vec3F(0, 0, -1);
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(threeTimes->getPatchNormal()[r], normal[r], 1e-6f);
    EXPECT_EQ(targetOnly->getPosition()[0], 2.f);
    EXPECT_EQ(unseen->getPosition()[0], 9.f);
    // Points still project where they were seen: the moved part kept its inner geometry.
    const Vec3F inCamera = m2->getPose() * threeTimes->getPosition();
    // With C the old camera-to-world pose, the new camera coordinates are (T * C)^-1 * (T * p), in
    // which T cancels and C^-1 * p remains.
    const Vec3F inCameraBefore = movedBefore[1].inverse() * threeBefore;
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(inCamera[r], inCameraBefore[r], 1e-4f);
    // The anchor stays where it was relative to its keyframe and joins the merged component.
    EXPECT_EQ(anchor->getComponentId(), 1u);
    const Pose anchorExpected = m3->getInversePose() * anchorRelative;
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(anchor->getWorldPose().translation()[r], anchorExpected.translation()[r], 1e-5f);
    // No revision is raised; one component fewer.
    EXPECT_EQ(map->getMapRevision(), rev);
    EXPECT_EQ(map->getConnCompCount(), countBefore);
    EXPECT_TRUE(map->checkIntegrity());
}

TEST(SourceMapComponents, EqualIdsAreHandledAsTheTarget) {
    MapPtr map = newMap();
    map->startConnectedComponent(3);
    auto k = kf(*map, 0, 3, 100, poseAt(1, 2, 3), KEYFRAME_PRIMARY_CAMERA | KEYFRAME_LOADED);
    // Source and target are the same component, so the transform is ignored: x stays 1 rather than
    // becoming 6. The new id 8, the cleared loaded flag and the lower count still apply.
    map->mergeComponents(3, 3, poseAt(5, 5, 5), 8);
    EXPECT_EQ(k->getMapComponent(), 8u);
    EXPECT_EQ(k->getInversePose().translation()[0], 1.f);
    EXPECT_FALSE(k->isFlagSet(KEYFRAME_LOADED));
    EXPECT_EQ(map->getConnCompCount(), 0u);
    // The count is unsigned and already 0, so it must stay there and not wrap around.
    map->mergeComponents(3, 4, Pose(), 3); // no component left to count down
    EXPECT_EQ(map->getConnCompCount(), 0u);
}

} // namespace
