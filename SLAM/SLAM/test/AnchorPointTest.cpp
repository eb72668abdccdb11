#include "SLAM/AnchorPoint.h"
#include "SLAM/SourceAnchor.h"

#include "SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace SLAM::Testing;

TEST(AnchorPoint, ASnapshotOfTheSourceAnchor) {
    MapPtr map = newMap();
    const SLAM::Pose pose = poseAt(1.0f, 2.0f, 3.0f, AR::Math::Vec3F(0.1f, 0.2f, 0.3f));
    SLAM::SourceAnchor anchor(pose, SLAM::SourceAnchor::createUniqueId(), *map);
    const SLAM::AnchorPoint before(anchor);
    EXPECT_TRUE(before.uuid == anchor.getId());
    EXPECT_EQ(before.revision, anchor.getRevision());
    EXPECT_EQ(std::memcmp(&before.pose, &anchor.getWorldPose(), sizeof(SLAM::Pose)), 0);
    EXPECT_EQ(before.component, anchor.getComponentId());
    EXPECT_FALSE(before.hasReferenceKeyframe) << "never bound";

    map->incMapRev("test", false);
    anchor.updateRevision(*map);
    const SLAM::AnchorPoint after(anchor);
    EXPECT_NE(after.revision, before.revision);
    EXPECT_TRUE(after.uuid == before.uuid);
    EXPECT_EQ(std::memcmp(&after.pose, &before.pose, sizeof(SLAM::Pose)), 0);
    EXPECT_EQ(after.component, before.component);
    EXPECT_EQ(after.hasReferenceKeyframe, before.hasReferenceKeyframe);

    KeyframeRecipe recipe;
    recipe.uid = 4;
    recipe.camera = keyframeCamera(stereoRig(), 0);
    auto keyframe = addKeyframe(*map, recipe);
    auto bound = SLAM::SourceAnchor::create(SLAM::SourceAnchor::createUniqueId(), keyframe, SLAM::Pose());
    EXPECT_TRUE(SLAM::AnchorPoint(*bound).hasReferenceKeyframe);
}

} // namespace
