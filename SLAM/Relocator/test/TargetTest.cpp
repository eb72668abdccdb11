/*
 * Checks how a target files its keyframes' features as identifiers in the leaves of a vocabulary
 * tree and takes them out again. Each test builds its own tree of eight leaves, gives one or two
 * targets some keyframes, and passes that same tree to activate(), deactivate() and
 * removeKeyframe(). The results are read from both sides: the leaf index kept in each feature, and
 * the identifiers stored in the tree's blocks. Keyframes can be added to an inactive target, but
 * removing one needs the target to be active. The tree is shared state, so some tests check that
 * one target's withdrawal leaves the other entries in place.
 */
#include "Relocator/Target.h"

#include "LogCapture.h"
#include "RelocatorFixtures.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using AR::Common::Testing::LogCapture;
using Relocator::FeatureDB;
using Relocator::Keyframe;
using Relocator::Target;
using Relocator::TargetIdentifier;
using Relocator::UnivKMeansTree;
using RelocatorTesting::axis;
using RelocatorTesting::featureWith;
using RelocatorTesting::StreamBuilder;

// The root with 8 leaves, leaf i along axis i.
std::unique_ptr<UnivKMeansTree> eightLeafTree() {
    // Leaf i is both the i-th leaf added and the i-th child of the root, so in these tests a
    // direction number is also the expected leaf index.
    StreamBuilder s;
    std::vector<uint32_t> children;
    for (uint32_t i = 0; i < 8; ++i)
        children.push_back(StreamBuilder::leaf(s.addLeaf(axis(int(i)))));
    s.addNode(axis(0, 1, 10), children);
    return RelocatorTesting::prepared(s.bytes());
}

// A keyframe whose feature i points mostly along axis directions[i].
Keyframe* keyframeAlong(uint16_t id, const std::vector<int>& directions) {
    // The target takes ownership only when addKeyframe() returns true; a refused keyframe still
    // has to be deleted by the caller.
    auto* k = new Keyframe();
    k->keyframeId = id;
    for (size_t i = 0; i < directions.size(); ++i) {
        // The small second component lies on one of the axes 20 to 29, where no leaf has its
        // direction, so features differ without changing their nearest leaf. For example, feature
        // 3 along axis 2 has 100 on axis 2 and 10 on axis 23.
        FeatureDB f = featureWith({{directions[i], 100}, {20 + int(i % 10), 10}});
        // Point ids depend only on the position in the keyframe, so feature 0 of any keyframe made
        // here observes point 1000. The point counting test relies on this sharing.
        f.mapPointId = uint32_t(1000 + i);
        k->features.push_back(f);
    }
    return k;
}

// Lists what the tree holds as pairs of leaf number and packed identifier, with the keyframe id
// above the 16 bits of the feature index: keyframe 4, feature 2 becomes 0x40002. A multiset is
// used so that an identifier filed twice shows up. The target id is left out, so two targets with
// equal keyframe ids cannot be told apart here.
std::multiset<std::pair<uint32_t, uint32_t>> leafContents(const UnivKMeansTree& tree) {
    std::multiset<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t l = 0; l < tree.getNumLeaves(); ++l) {
        const auto& leaf = tree.lNodes[l];
        for (uint32_t i = 0; i < leaf.numItemsStored; ++i) {
            // A leaf's level selects the pool and its block index the block within it; only the
            // first numItemsStored entries are in use.
            const auto& id = tree.indexBlocks[leaf.blockLevel].block(leaf.blockIndex)[i];
            out.insert({l, (uint32_t(id.keyframeId) << 16) | id.featureIndex});
        }
    }
    return out;
}

TEST(RelocatorTarget, ActivationFilesEveryFeatureInItsNearestLeafAndReactivationReusesIt) {
    auto tree = eightLeafTree();
    Target target(TargetIdentifier(3, 7), "map", 0x105);
    EXPECT_EQ(target.getId().getUniqueId().get(), 5) << "the low byte";
    EXPECT_FALSE(target.isActive());
    ASSERT_TRUE(target.addKeyframe(4, keyframeAlong(4, {0, 1, 2, 2, 7, 5})));
    ASSERT_TRUE(target.addKeyframe(9, keyframeAlong(9, {3, 3, 3, 6})));
    EXPECT_EQ(target.getNumFeatures(), 10u);
    Relocator::SearchParams params;
    ASSERT_TRUE(target.activate(*tree, params));
    const auto first = leafContents(*tree);
    EXPECT_EQ(first.size(), 10u);
    const Keyframe* k4 = target.getKeyframe(4);
    // The same directions as keyframe 4 was made with, now read as leaf numbers.
    const int along4[6] = {0, 1, 2, 2, 7, 5};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(k4->features[i].leafIndex, uint32_t(along4[i]));
        EXPECT_EQ(k4->features[i].id.keyframeId, 4u);
        EXPECT_EQ(k4->features[i].id.featureIndex, i);
        EXPECT_EQ(k4->features[i].id.targetId.getUniqueId().get(), 5);
    }
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(target.activate(*tree, params));
    EXPECT_TRUE(log.contains("Target::activate() : Target is active - cannot activate again"));
    // Deactivation empties the leaves but keeps each feature's leafIndex, which is what lets the
    // next activation skip the search.
    ASSERT_TRUE(target.deactivate(*tree));
    EXPECT_TRUE(leafContents(*tree).empty());
    EXPECT_EQ(k4->features[2].leafIndex, 2u) << "the leaf is remembered";
    EXPECT_FALSE(target.deactivate(*tree));
    EXPECT_TRUE(log.contains("Target::deactivate() : Target is not active"));
    ASSERT_TRUE(target.activate(*tree, params));
    EXPECT_EQ(leafContents(*tree), first) << "every feature back in its leaf";
    // The remembered leaf is used without a descent: one moved by hand stays moved.
    ASSERT_TRUE(target.deactivate(*tree));
    // Feature 0 points along axis 0, so a fresh descent would put it in leaf 0. Finding it in leaf
    // 7 afterwards proves that the stored index was used.
    target.getKeyframe(4)->features[0].leafIndex = 7;
    ASSERT_TRUE(target.activate(*tree, params));
    auto moved = first;
    moved.erase(moved.find({0u, (4u << 16) | 0u}));
    moved.insert({7u, (4u << 16) | 0u});
    EXPECT_EQ(leafContents(*tree), moved);
}

TEST(RelocatorTarget, KeyframesComeAndGo) {
    auto tree = eightLeafTree();
    Target target(TargetIdentifier(0, 1), "map", 2);
    Relocator::SearchParams params;
    LogCapture log(AR::Common::Logger::WARNING);
    ASSERT_TRUE(target.activate(*tree, params)) << "an empty target activates";
    ASSERT_TRUE(target.deactivate(*tree));
    EXPECT_TRUE(target.addKeyframe(1, keyframeAlong(1, {0, 1})));
    // Has the id of a keyframe already present, so the target must refuse it and keep its own.
    Keyframe* spare = keyframeAlong(1, {2});
    EXPECT_FALSE(target.addKeyframe(1, spare));
    delete spare; // refused: still the caller's
    EXPECT_TRUE(log.contains("Skipped adding keyframe features because they already exists - Keyframe uniqueId: 1"));
    EXPECT_FALSE(target.addKeyframe(1, Relocator::Pose(), nullptr, Relocator::CameraImage(), {}, 0, 0));
    EXPECT_TRUE(log.contains("Target::addKeyframe(): Skipping keyframe 1 because it already exists"));
    EXPECT_TRUE(target.addKeyframe(2, Relocator::Pose(), nullptr, Relocator::CameraImage(), {}, 11, 1));
    EXPECT_EQ(target.getKeyframe(2)->mapComponent, 11u);
    EXPECT_EQ(target.getKeyframe(2)->cameraId, 1u);
    // The return value is the number of features removed. An inactive target returns 0 and keeps
    // the keyframe, so a caller cannot take 0 to mean that the keyframe is gone.
    EXPECT_EQ(target.removeKeyframe(1, *tree), 0u) << "inactive: nothing removed";
    EXPECT_NE(target.getKeyframe(1), nullptr);
    ASSERT_TRUE(target.activate(*tree, params));
    EXPECT_EQ(target.removeKeyframe(1, *tree), 2u);
    EXPECT_EQ(target.getKeyframe(1), nullptr);
    EXPECT_TRUE(leafContents(*tree).empty());
    EXPECT_EQ(target.removeKeyframe(1, *tree), 0u);
}

// The point storage counts the target's features of each point: they come
// with a keyframe and go with it, and a point that has left the map goes
// with the last keyframe that has features of it.
TEST(RelocatorTarget, ThePointStorageCountsTheFeaturesOfEachPoint) {
    auto tree = eightLeafTree();
    Target target(TargetIdentifier(0, 1), "map", 2);
    Relocator::SearchParams params;
    // Keyframe 1 sees points 1000 and 1001, keyframe 2 the point 1000.
    ASSERT_TRUE(target.addKeyframe(1, keyframeAlong(1, {0, 1})));
    // Its only feature is feature 0, hence point 1000 again, which brings that point's count to 2.
    ASSERT_TRUE(target.addKeyframe(2, keyframeAlong(2, {3})));
    for (uint32_t id : {1000u, 1001u, 1002u})
        target.mSourcePoints.setPos(id, AR::Math::Vec3F(float(id), 0.f, 1.f));
    ASSERT_TRUE(target.activate(*tree, params));
    ASSERT_NE(target.mSourcePoints.record(1000), nullptr);
    EXPECT_EQ(target.mSourcePoints.record(1000)->features, 2u);
    EXPECT_EQ(target.mSourcePoints.record(1001)->features, 1u);
    EXPECT_EQ(target.mSourcePoints.record(1002)->features, 0u);
    // forget() drops a record at once only if no feature refers to it, as with 1002. The records
    // of 1000 and 1001 stay until their last feature leaves.
    for (uint32_t id : {1000u, 1001u, 1002u})
        target.mSourcePoints.forget(id);
    EXPECT_EQ(target.mSourcePoints.record(1002), nullptr) << "no feature of it";
    EXPECT_EQ(target.removeKeyframe(1, *tree), 2u);
    EXPECT_EQ(target.mSourcePoints.record(1001), nullptr) << "its only keyframe went";
    ASSERT_NE(target.mSourcePoints.find(1000), nullptr) << "keyframe 2 still observes it";
    ASSERT_TRUE(target.deactivate(*tree));
    // Takes away keyframe 2 and with it the last feature of the forgotten point 1000, so the
    // storage ends up empty.
    target.removeAllFeatures();
    EXPECT_EQ(target.mSourcePoints.size(), 0u);
}

TEST(RelocatorTarget, RemovingAKeyframeFromTheMiddleOfALeafKeepsTheOthers) {
    auto tree = eightLeafTree();
    Target target(TargetIdentifier(0, 1), "map", 2);
    target.addKeyframe(1, keyframeAlong(1, {4, 4}));
    target.addKeyframe(2, keyframeAlong(2, {4}));
    target.addKeyframe(3, keyframeAlong(3, {4, 4}));
    Relocator::SearchParams params;
    ASSERT_TRUE(target.activate(*tree, params));
    // All five features point along axis 4 and share one leaf: two from keyframe 1, one from
    // keyframe 2 and two from keyframe 3.
    ASSERT_EQ(tree->lNodes[4].numItemsStored, 5u);
    EXPECT_EQ(target.removeKeyframe(2, *tree), 1u);
    const auto rest = leafContents(*tree);
    EXPECT_EQ(rest.size(), 4u);
    for (const auto& item : rest)
        EXPECT_NE(item.second >> 16, 2u);
}

TEST(RelocatorTarget, ForgottenLeavesAreFoundAgainByDescent) {
    auto tree = eightLeafTree();
    Target target(TargetIdentifier(0, 1), "map", 2);
    target.addKeyframe(1, keyframeAlong(1, {6}));
    Relocator::SearchParams params;
    target.activate(*tree, params);
    // The feature's true leaf is 6, so a reused index would show as 3 at the end and a new descent
    // as 6.
    target.getKeyframe(1)->features[0].leafIndex = 3; // as if from another tree
    EXPECT_TRUE(target.forgetLeafIndices());
    EXPECT_FALSE(target.isActive());
    // forgetLeafIndices() is given no tree, so the leaves are reset here before the target is
    // filed a second time.
    tree->setupIndices(16, 2.0f, 1.5f);
    target.activate(*tree, params);
    EXPECT_EQ(target.getKeyframe(1)->features[0].leafIndex, 6u);
}


// Two maps may use the same keyframe ids: withdrawing one map's features must
// leave the other map's identifiers in a shared leaf.
TEST(RelocatorTarget, WithdrawingOneTargetLeavesAnotherTargetsEqualIdentifiers) {
    auto tree = eightLeafTree();
    Target first(TargetIdentifier(0, 1), "first", 2);
    Target second(TargetIdentifier(0, 2), "second", 3);
    first.addKeyframe(1, keyframeAlong(1, {4, 4}));
    second.addKeyframe(1, keyframeAlong(1, {4, 4}));
    Relocator::SearchParams params;
    // The second target goes in first, so its identifiers stand ahead of the first target's in
    // leaf 4. A removal that compared only keyframe id and feature index would meet the wrong ones
    // first.
    ASSERT_TRUE(second.activate(*tree, params));
    ASSERT_TRUE(first.activate(*tree, params));
    ASSERT_EQ(tree->lNodes[4].numItemsStored, 4u);
    const auto secondsLeft = [&] {
        const auto& leaf = tree->lNodes[4];
        std::multiset<int> uids;
        // Collects the unique ids of the owners; the keyframe and feature numbers are equal in
        // both targets and would not show whose entries are left.
        for (uint32_t i = 0; i < leaf.numItemsStored; ++i)
            uids.insert(tree->indexBlocks[leaf.blockLevel].block(leaf.blockIndex)[i].targetId.getUniqueId().get());
        return uids;
    };
    ASSERT_TRUE(first.deactivate(*tree));
    EXPECT_EQ(secondsLeft(), (std::multiset<int>{3, 3}));
    // Filed again so that the second way of withdrawing, by single keyframe, is held to the same
    // rule as deactivate().
    ASSERT_TRUE(first.activate(*tree, params));
    EXPECT_EQ(first.removeKeyframe(1, *tree), 2u);
    EXPECT_EQ(secondsLeft(), (std::multiset<int>{3, 3}));
}

} // namespace
