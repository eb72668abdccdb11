/*
 * Drives a FeatureSet through its life with small synthetic scenes: targets are added, named,
 * activated and removed, keyframe features are extracted and filed in the tree, and descriptors
 * are matched against them. Most tests load a tree, add a target, activate it and then add
 * features. That order matters, because features of an inactive target stay in their keyframe and
 * enter the leaves at activation. The match tests need no images: MatchScene files hand-made
 * descriptors and passes blocks of their identifiers straight to match(). Tests that switch the
 * vector units change state outside the set, and put it back to 0 at their end.
 */
#include "Relocator/FeatureSet.h"

#include "AR/CV/Image/ImageStack.h"

#include "LogCapture.h"
#include "RelocatorFixtures.h"
#include "SourceMapFixtures.h"
#include "nubo_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using Relocator::FeatureCam;
using Relocator::FeatureCorrespondenceVector;
using Relocator::FeatureDB;
using Relocator::FeatureIdentifier;
using Relocator::FeatureSet;
using Relocator::Keyframe;
using Relocator::Target;
using Relocator::TargetIdentifier;
using RelocatorTesting::axis;
using RelocatorTesting::featureWith;
using RelocatorTesting::StreamBuilder;

// Each call makes a fresh default configuration, so no test can change the settings of another.
Relocator::Config_Vesk::Config_Relocator defaultConfig() { return Relocator::Config_Vesk::Config_Relocator(); }

// New-observation messages of keyframe 5 at the level-0 corners, points from 500 on.
AR::Common::Vector<Relocator::IFeatureDatabase::MsgObsNew> messagesAtCorners(const Relocator::FeatureCamVector& corners,
                                                                          size_t limit) {
    // Corners of other levels are skipped without counting toward the limit, so the point ids run
    // 500, 501, 502 without gaps. A limit of SIZE_MAX takes all level-0 corners.
    AR::Common::Vector<Relocator::IFeatureDatabase::MsgObsNew> messages;
    for (const FeatureCam& c : corners)
        if (c.level == 0 && messages.size() < limit) {
            Relocator::IFeatureDatabase::MsgObsNew m;
            // The size is read before the push, so the first message gets 500. Distinct ids let a
            // test trace a feature back to its message.
            m.pointId = 500 + messages.size();
            m.keyframeId = 5;
            m.inlier = 1;
            // A message holds whole 16-bit pixels, so any fraction in the corner's position is cut
            // off here.
            m.x = uint16_t(c.x);
            m.y = uint16_t(c.y);
            messages.push_back(m);
        }
    return messages;
}

// With one node and one leaf, whatever is filed lands in leaf 0, so a test can fill or inspect
// lNodes[0] and know the outcome. The addLeaf call is an argument of addNode and therefore runs
// first, so the leaf exists before the node refers to it.
std::vector<uint8_t> singleLeafTree() {
    StreamBuilder s;
    s.addNode(axis(0), {StreamBuilder::leaf(s.addLeaf(axis(0)))});
    return s.bytes();
}

// Active state is what blocks removal and reset here: both fail while target (0, 1) is active, and
// both succeed once it has been deactivated.
TEST(RelocatorFeatureSet, TargetsAreCreatedOnceAndRefusedWhileActive) {
    FeatureSet set(defaultConfig());
    const std::vector<uint8_t> tree = RelocatorTesting::twoLevelTree().bytes();
    ASSERT_TRUE(set.loadTree(tree.data(), uint32_t(tree.size())));
    // One capture serves the whole test, so each later check must look for a message that no
    // earlier step could have written.
    LogCapture log(AR::Common::Logger::ERROR);
    Target* a = set.addTarget(TargetIdentifier(0, 1), "a");
    Target* b = set.addTarget(TargetIdentifier(0, 2), "b");
    ASSERT_TRUE(a && b);
    // Unique ids are handed out in order of creation, starting from 0; they are separate from the
    // pair in the TargetIdentifier.
    EXPECT_EQ(a->getId().getUniqueId().get(), 0);
    EXPECT_EQ(b->getId().getUniqueId().get(), 1);
    // A duplicate identifier yields null instead of the existing target, so a caller who wants
    // that one has to ask getTarget().
    EXPECT_EQ(set.addTarget(TargetIdentifier(0, 1), "again"), nullptr);
    EXPECT_EQ(set.getTarget(TargetIdentifier(0, 1))->name, "a") << "the existing target untouched";
    EXPECT_TRUE(set.activateTarget(TargetIdentifier(0, 1)));
    EXPECT_TRUE(set.isTargetActive(TargetIdentifier(0, 1)));
    EXPECT_EQ(set.getNumActiveTargets(), 1u);
    EXPECT_FALSE(set.removeTarget(TargetIdentifier(0, 1)));
    EXPECT_TRUE(log.contains("FeatureSet::removeTarget() : Target is active - cannot remove"));
    EXPECT_FALSE(set.resetTarget(TargetIdentifier(0, 1)));
    EXPECT_TRUE(set.deactivateTarget(TargetIdentifier(0, 1)));
    EXPECT_TRUE(set.resetTarget(TargetIdentifier(0, 1)));
    EXPECT_TRUE(set.removeTarget(TargetIdentifier(0, 1)));
    // The second removal fails for another reason than the first refusal: the target is gone, not
    // active, and the log tells the two apart.
    EXPECT_FALSE(set.removeTarget(TargetIdentifier(0, 1)));
    EXPECT_TRUE(log.contains("FeatureSet::removeTarget() : Target not found"));
    EXPECT_FALSE(set.activateTarget(TargetIdentifier(5, 5)));
    EXPECT_TRUE(log.contains("FeatureSet::activateTarget() : Target not found"));
    EXPECT_FALSE(set.deactivateTarget(TargetIdentifier(5, 5)));
    EXPECT_TRUE(log.contains("FeatureSet::deactivateTarget() : Target not found"));
    // Asking about an unknown target is an ordinary false.
    EXPECT_FALSE(set.isTargetActive(TargetIdentifier(5, 5)));
    // A unique id is never handed out twice among live targets.
    Target* c = set.addTarget(TargetIdentifier(0, 3), "c");
    ASSERT_TRUE(c);
    // Target a has been removed, so its id 0 may or may not come back; the one value ruled out is
    // the 1 that b still holds.
    EXPECT_NE(c->getId().getUniqueId().get(), b->getId().getUniqueId().get());
}

// Map names are a second way to find a target, and no tree is needed for them. Unlinking must give
// the name that was linked, so a wrong name cannot cut an existing link.
TEST(RelocatorFeatureSet, MapNamesAreLinkedAndUnlinked) {
    FeatureSet set(defaultConfig());
    set.addTarget(TargetIdentifier(1, 1), "t");
    LogCapture log(AR::Common::Logger::ERROR);
    set.linkMapIdTotarget(TargetIdentifier(1, 1), "room");
    // Both lookups must give the same pointer: the name leads to the target itself, not to a copy.
    EXPECT_EQ(set.getTarget(std::string("room")), set.getTarget(TargetIdentifier(1, 1)));
    set.unlinkMapIdTotarget(TargetIdentifier(1, 1), "kitchen");
    EXPECT_TRUE(log.contains("FeatureSet::unlinkMapIdTotarget() : invalid map id"));
    EXPECT_NE(set.getTarget(std::string("room")), nullptr) << "the link stays";
    set.unlinkMapIdTotarget(TargetIdentifier(1, 1), "room");
    EXPECT_EQ(set.getTarget(std::string("room")), nullptr);
    // Linking and unlinking report an unknown target through the log, which is why the message
    // with the identifier is checked here and no return value.
    set.linkMapIdTotarget(TargetIdentifier(3, 7), "x");
    EXPECT_TRUE(log.contains("FeatureSet::linkMapIdTotarget() : error target [3,7] does not exist"));
    set.unlinkMapIdTotarget(TargetIdentifier(3, 7), "x");
    EXPECT_TRUE(log.contains("FeatureSet::unlinkMapIdTotarget() : error target [3,7] does not exist"));
    EXPECT_FALSE(set.releaseKeyframe(TargetIdentifier(3, 7), 1));
    EXPECT_TRUE(log.contains("FeatureSet::releaseKeyframe() : target is null"));
}

// A container id pairs a unique id with a slot. The slot alone would find some target, so the
// unique id has to agree with it before that target is returned.
TEST(RelocatorFeatureSet, ContainerIdLookupChecksTheUniqueId) {
    FeatureSet set(defaultConfig());
    Target* a = set.addTarget(TargetIdentifier(0, 1), "a");
    Target* b = set.addTarget(TargetIdentifier(0, 2), "b");
    EXPECT_EQ(set.getTarget(a->getId()), a);
    // a's slot with b's unique id names nothing.
    const Relocator::TargetContainerId mixed(b->getId().getUniqueId(), a->getId().getSlot());
    EXPECT_EQ(set.getTarget(mixed), nullptr);
    // Without a slot the unique id finds it, and the slot is written back.
    const Relocator::TargetContainerId noSlot(b->getId().getUniqueId());
    EXPECT_EQ(set.getTarget(noSlot), b);
    // The object is declared const and still gains its slot during the lookup, so a const
    // container id must not be taken as unchanging.
    EXPECT_EQ(noSlot.getSlot(), b->getId().getSlot());
}

// A source keyframe whose observations sit on detected corners of a texture.
struct KeyframeScene {
    // Tests pass the map's points to addFromKeyframe next to the keyframe, so the map has to live
    // as long as the scene does.
    SLAM::Testing::MapPtr map = SLAM::Testing::newMap();
    SLAM::CameraVectorPtr rig = SLAM::Testing::stereoRig();
    SLAM::SourceKeyframe::Ptr keyframe;

    // The levels argument sets only the depth of the keyframe's own image stack. Corners are found
    // on a three-level pyramid in any case, so scenes with 1, 2 or 3 levels carry the same
    // observations and differ in their images alone.
    explicit KeyframeScene(int levels, uint16_t uid = 3) {
        SLAM::Testing::KeyframeRecipe recipe;
        recipe.uid = uid;
        recipe.camera = SLAM::Testing::keyframeCamera(rig, 0);
        recipe.cameraToWorld = SLAM::Testing::poseAt(0.5f, -0.2f, 1.0f);
        keyframe = SLAM::Testing::addKeyframe(*map, recipe);
        AR::CV::Image8 image = RelocatorTesting::blocks(640, 480, 21);
        // The stack below is created from image and takes it over, so the corner search gets a
        // copy made beforehand.
        const AR::CV::Image8 copy = image;
        keyframe->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, levels);
        // Finding corners needs neither a tree nor a target, so a bare set is enough.
        FeatureSet finder(defaultConfig());
        Relocator::FeatureCamVector corners;
        finder.getFeaturesCam(RelocatorTesting::pyramidOf(copy, 3), nullptr, false, corners);
        for (const FeatureCam& c : corners) {
            if (c.level != 0)
                continue;
            // Points are spread in a plane at depth 3 by their pixel position: a corner at (320,
            // 240) becomes (3.2, 2.4, 3).
            auto p = SLAM::Testing::addPoint(*map, AR::Math::Vec3F(c.x / 100.0f, c.y / 100.0f, 3.0f));
            const SLAM::ObservationId id =
                p->addObservation(keyframe.get(), AR::Math::Vec2F(c.x, c.y), AR::Math::Vec2F(0, 0), 0.3f);
            // The link is kept on both sides: the point holds the observation, and the keyframe
            // holds the ids of the point and of that observation.
            SLAM::SourceKeyframe::Observation o;
            o.mapPointId = p->getId();
            o.observationId = id;
            keyframe->addObservation(o);
        }
    }
};

size_t featuresInTree(const Relocator::UnivKMeansTree& tree) {
    // Counts filed identifiers, not distinct features, so anything filed twice would show up as a
    // larger sum.
    size_t n = 0;
    for (uint32_t l = 0; l < tree.getNumLeaves(); ++l)
        n += tree.lNodes[l].numItemsStored;
    return n;
}

// Follows one batch of features through both states: added while the target is inactive they are
// held and counted but in no leaf, and activation files all of them.
TEST(RelocatorFeatureSet, KeyframeFeaturesOfAnInactiveTargetAreFiledOnActivation) {
    KeyframeScene scene(3);
    // Without a good number of observations the checks on counts and scales below would prove
    // little.
    ASSERT_GT(scene.keyframe->getObservations().size(), 50u);
    FeatureSet set(defaultConfig());
    ASSERT_TRUE(set.loadTree());
    set.addTarget(TargetIdentifier(0, 4), "t");
    EXPECT_TRUE(set.addFromKeyframe(TargetIdentifier(0, 4), *scene.keyframe,
                                    scene.map->getMapPointSet().getMapPoints(), false));
    const Target* target = set.getTarget(TargetIdentifier(0, 4));
    const Keyframe* k = target->getKeyframe(3);
    ASSERT_NE(k, nullptr);
    ASSERT_GT(k->features.size(), 50u);
    // The set's count already includes features of an inactive target.
    EXPECT_EQ(set.getNumFeatures(), k->features.size());
    EXPECT_EQ(featuresInTree(set.getTree()), 0u) << "inactive: nothing filed";
    EXPECT_EQ(k->pose.translation(), AR::Math::Vec3F(0.5f, -0.2f, 1.0f)) << "camera to map";
    // One flag per extraction pass, set when a feature of that pass's scale turns up.
    bool scales[4] = {false, false, false, false};
    for (uint32_t i = 0; i < k->features.size(); ++i) {
        const FeatureDB& f = k->features[i];
        EXPECT_EQ(f.id.featureIndex, i);
        EXPECT_EQ(f.id.keyframeId, 3u);
        EXPECT_EQ(f.inlier, 1);
        // All bits set marks a feature that lies in no leaf.
        EXPECT_EQ(f.leafIndex, 0xFFFFFFFFu);
        // Scale 1 maps to slot 0, 0.5 to slot 2, 0.25 to slot 3, and anything else to slot 1. An
        // unexpected scale would therefore count as pass 1.
        scales[f.scale == 1.0f ? 0 : f.scale == 0.5f ? 2 : f.scale == 0.25f ? 3 : 1] = true;
        // The points come over with the features, so each mapPointId can be resolved inside the
        // target.
        ASSERT_NE(target->mSourcePoints.find(f.mapPointId), nullptr);
    }
    EXPECT_TRUE(scales[0] && scales[1] && scales[2]);
    EXPECT_FALSE(scales[3]) << "pass 3 only with the flag";
    ASSERT_TRUE(set.activateTarget(TargetIdentifier(0, 4)));
    EXPECT_EQ(featuresInTree(set.getTree()), k->features.size());
    // Adding counted the features once and activation counts them again: 300 features would give
    // 300 before and 600 after. Code that reads this number must not take it for the number of
    // stored features.
    EXPECT_EQ(set.getNumFeatures(), 2 * k->features.size()) << "activation adds the target's count";

    // A keyframe that already holds features is refused without extracting.
    LogCapture log(AR::Common::Logger::WARNING);
    EXPECT_FALSE(set.addFromKeyframe(TargetIdentifier(0, 4), *scene.keyframe,
                                     scene.map->getMapPointSet().getMapPoints(), false));
    EXPECT_TRUE(log.contains("FeatureSet::addFromKeyframe(): This function must only be called on empty keyframes!"));
    // An unknown target is refused as well, before there is any keyframe to fill.
    EXPECT_FALSE(set.addFromKeyframe(TargetIdentifier(9, 9), *scene.keyframe,
                                     scene.map->getMapPointSet().getMapPoints(), false));
}

// The flag is true throughout, so the depth of the stack alone decides. One level is refused, two
// succeed without quarter-scale features, and three bring them in.
TEST(RelocatorFeatureSet, TheLevelTwoPassNeedsTheFlagAndAThirdLevel) {
    for (int levels : {1, 2, 3}) {
        KeyframeScene scene(levels);
        FeatureSet set(defaultConfig());
        ASSERT_TRUE(set.loadTree());
        set.addTarget(TargetIdentifier(0, 4), "t");
        const bool ok = set.addFromKeyframe(TargetIdentifier(0, 4), *scene.keyframe,
                                            scene.map->getMapPointSet().getMapPoints(), true);
        const Keyframe* k = set.getTarget(TargetIdentifier(0, 4))->getKeyframe(3);
        if (levels == 1) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(k, nullptr) << "one image level: refused at once";
            // The refusal came before a keyframe was made, so k is null and the checks below would
            // dereference it.
            continue;
        }
        EXPECT_TRUE(ok);
        bool quarter = false;
        for (const FeatureDB& f : k->features)
            quarter = quarter || f.scale == 0.25f;
        // Having too few levels for the extra pass is no error: with two levels the call returns
        // true and that pass adds nothing.
        EXPECT_EQ(quarter, levels == 3) << levels;
    }
}

// Filing can fail halfway through a batch. Features the leaf refuses must vanish from the
// keyframe, and the survivors must be renumbered so that ids and point indices still agree.
TEST(RelocatorFeatureSet, ALeafThatIsFullMakesAddToKeyframeDropAndRepair) {
    FeatureSet set(defaultConfig());
    const std::vector<uint8_t> tree = singleLeafTree();
    ASSERT_TRUE(set.loadTree(tree.data(), uint32_t(tree.size())));
    Target* target = set.addTarget(TargetIdentifier(0, 1), "t");
    ASSERT_TRUE(set.activateTarget(TargetIdentifier(0, 1)));
    AR::CV::Image8 image = RelocatorTesting::blocks(320, 240, 22);
    const AR::CV::Image8 copy = image;
    ASSERT_TRUE(target->addKeyframe(5, Relocator::Pose(), nullptr,
                                    AR::CV::ImageStackT::createWithOwnership(image, 3), {}, 0, 0));
    Relocator::FeatureCamVector corners;
    set.getFeaturesCam(RelocatorTesting::pyramidOf(copy, 3), nullptr, false, corners);
    const auto messages = messagesAtCorners(corners, SIZE_MAX);
    // More than twenty messages against five free places makes sure that most of the batch is
    // refused.
    ASSERT_GT(messages.size(), 20u);
    // Room for five more identifiers in the only leaf.
    auto& leaf = set.getTree().lNodes[0];
    FeatureIdentifier dummy;
    // A leaf holds 2048 identifiers. Filling it up to 2043 leaves exactly five places, and the
    // default identifiers used for that are never looked up by this test.
    while (leaf.numItemsStored < 2048 - 5)
        set.getTree().storeIndex(leaf, dummy);
    const uint32_t before = set.getNumFeatures();
    // Dropped features do not make the call fail; the return value is true though the leaf took
    // only five.
    EXPECT_TRUE(set.addToKeyframe(target, 5, Relocator::IFeatureDatabase::MsgObsNewArrayView(messages.data(), messages.size()),
                                  false));
    const Keyframe* k = target->getKeyframe(5);
    ASSERT_EQ(k->features.size(), 5u) << "what the leaf refused is dropped";
    EXPECT_EQ(set.getNumFeatures(), before + 5);
    EXPECT_EQ(leaf.numItemsStored, 2048u);
    // Each entry maps a point id to four feature indices, one per extraction pass, with all bits
    // set where a pass gave no feature. Counting the used ones finds entries left behind by
    // dropped features.
    uint32_t entries = 0;
    for (const auto& entry : k->mapPointIndices)
        for (int pass = 0; pass < 4; ++pass) {
            const uint32_t index = entry.second[pass];
            if (index == 0xFFFFFFFFu)
                continue;
            ++entries;
            // This has to be fatal, since the next line reads the feature at that index. An index
            // from before the renumbering could lie past the end.
            ASSERT_LT(index, k->features.size());
            EXPECT_EQ(k->features[index].mapPointId, entry.first);
        }
    EXPECT_EQ(entries, 5u) << "the indices name exactly the kept features";
    for (uint32_t i = 0; i < k->features.size(); ++i) {
        // Features must be numbered 0 to 4 without gaps, because the identifiers in the tree find
        // them by position.
        EXPECT_EQ(k->features[i].id.featureIndex, i);
        EXPECT_EQ(k->features[i].leafIndex, 0u);
    }
    // Keyframe 77 was never added, so the call fails whatever the messages are.
    EXPECT_FALSE(set.addToKeyframe(target, 77, Relocator::IFeatureDatabase::MsgObsNewArrayView(), false));
}

// Field by field (a feature's padding is not compared), and the indices
// entries in their order, which later walks of the map follow.
void expectSameKeyframe(const FeatureSet& setA, const Keyframe& a, const FeatureSet& setB, const Keyframe& b,
                        const std::string& name) {
    // Both totals are compared as well as the keyframes, so a feature that is stored but not
    // filed, or counted twice, shows up here.
    EXPECT_EQ(setA.getNumFeatures(), setB.getNumFeatures()) << name;
    EXPECT_EQ(featuresInTree(setA.getTree()), featuresInTree(setB.getTree())) << name;
    // A fatal assertion ends only this helper, not the calling test. It guards the loop below,
    // which reads b at indices of a.
    ASSERT_EQ(a.features.size(), b.features.size()) << name;
    for (uint32_t i = 0; i < a.features.size(); ++i) {
        const FeatureDB& x = a.features[i];
        const FeatureDB& y = b.features[i];
        EXPECT_EQ(std::memcmp(x.descriptor, y.descriptor, sizeof x.descriptor), 0) << name << " feature " << i;
        EXPECT_EQ(x.invNorm, y.invNorm) << name << " feature " << i;
        EXPECT_EQ(x.x, y.x) << name << " feature " << i;
        EXPECT_EQ(x.y, y.y) << name << " feature " << i;
        EXPECT_EQ(x.orientation, y.orientation) << name << " feature " << i;
        EXPECT_EQ(x.valid, y.valid) << name << " feature " << i;
        EXPECT_EQ(x.inlier, y.inlier) << name << " feature " << i;
        EXPECT_EQ(x.id.keyframeId, y.id.keyframeId) << name << " feature " << i;
        EXPECT_EQ(x.id.featureIndex, y.id.featureIndex) << name << " feature " << i;
        EXPECT_EQ(x.leafIndex, y.leafIndex) << name << " feature " << i;
        EXPECT_EQ(x.mapPointId, y.mapPointId) << name << " feature " << i;
        EXPECT_EQ(x.scale, y.scale) << name << " feature " << i;
    }
    // Each map entry becomes a row of point id and four pass indices, pushed in walking order.
    // Comparing the two lists therefore checks the order along with the contents.
    std::vector<std::vector<uint32_t>> entriesA, entriesB;
    for (const auto& e : a.mapPointIndices)
        entriesA.push_back({e.first, e.second[0], e.second[1], e.second[2], e.second[3]});
    for (const auto& e : b.mapPointIndices)
        entriesB.push_back({e.first, e.second[0], e.second[1], e.second[2], e.second[3]});
    EXPECT_EQ(entriesA, entriesB) << name;
}

// Features described from a keyframe's stack beforehand (no lock held) and
// handed over later make exactly what addToKeyframe makes from the messages,
// for a keyframe that holds features already as for one that holds none.
TEST(RelocatorFeatureSet, PreparedFeaturesJoinAKeyframeAsAddToKeyframeMakesThem) {
    // One row per situation in which the two ways could drift apart. The first earlier messages go
    // to both sets directly, and the following batch is what gets compared.
    struct Case {
        const char* name;
        size_t earlier;    // messages added before, the direct way
        size_t messages;   // then these, both ways
        int levels;
        bool extractLevel2;
        bool stackReplaced; // the keyframe's stack changes between preparing and handing over
    };
    const Case cases[] = {
        {"sparse, first batch", 0, 12, 3, false, false},
        {"dense, first batch", 0, SIZE_MAX, 3, false, false},
        {"sparse after earlier features", 20, 15, 3, false, false},
        {"level-two pass", 10, 30, 3, true, false},
        {"two levels, level-two asked for", 0, 25, 2, true, false},
        {"stack replaced: described again", 5, 20, 3, false, true},
    };
    const AR::CV::Image8 image = RelocatorTesting::blocks(640, 480, 21);
    const AR::CV::Image8 other = RelocatorTesting::blocks(640, 480, 34);
    Relocator::FeatureCamVector corners;
    // Corners are taken once from the first texture and reused in every case, so the cases differ
    // in their settings and not in their messages.
    FeatureSet(defaultConfig()).getFeaturesCam(RelocatorTesting::pyramidOf(image, 3), nullptr, false, corners);
    const auto all = messagesAtCorners(corners, SIZE_MAX);
    // In whole numbers 640 * 480 / 3125 is 98, so more than 138 corners are required. That leaves
    // a margin even after a case has set aside its earlier messages.
    ASSERT_GT(all.size(), 640u * 480u / 3125u + 40u) << "enough corners for the dense path";
    // Extractor and work image are shared by all cases, so anything left over from one case that
    // leaked into the next would show as a difference.
    Relocator::FeatureExtractor extractor;
    AR::CV::Image8 work;
    for (const Case& c : cases) {
        // The subtraction cannot wrap: the largest earlier count is 20 and more than 138 messages
        // exist. For SIZE_MAX the minimum becomes all that remain.
        const size_t n = std::min(c.messages, all.size() - c.earlier);
        // The views borrow from the message vector, which is left unchanged for as long as they
        // are used.
        const Relocator::IFeatureDatabase::MsgObsNewArrayView earlier(all.data(), c.earlier);
        const Relocator::IFeatureDatabase::MsgObsNewArrayView batch(all.data() + c.earlier, n);
        FeatureSet direct(defaultConfig()), handed(defaultConfig());
        Target* targets[2] = {nullptr, nullptr};
        FeatureSet* sets[2] = {&direct, &handed};
        // Both sets go through identical steps, each with its own image copy, so that only the
        // final batch is handled differently.
        for (int k = 0; k < 2; ++k) {
            ASSERT_TRUE(sets[k]->loadTree());
            targets[k] = sets[k]->addTarget(TargetIdentifier(0, 1), "t");
            ASSERT_TRUE(sets[k]->activateTarget(TargetIdentifier(0, 1)));
            AR::CV::Image8 copy = image;
            ASSERT_TRUE(targets[k]->addKeyframe(5, Relocator::Pose(), nullptr,
                                                AR::CV::ImageStackT::createWithOwnership(copy, c.levels), {}, 0, 0));
            if (c.earlier) {
                EXPECT_TRUE(sets[k]->addToKeyframe(targets[k], 5, earlier, c.extractLevel2)) << c.name;
            }
        }
        FeatureSet::PreparedFeatures prepared;
        // The prepared features remember the stack they are described from. In the last case the
        // keyframe holds another one by the time they are handed over.
        prepared.images = targets[1]->getKeyframe(5)->images;
        // Preparing is a static call that is given the stack, the messages and its own buffers,
        // but neither set nor target. This is what lets it run without a lock on the database.
        FeatureSet::prepareForKeyframe(batch, c.extractLevel2, extractor, work, prepared);
        EXPECT_TRUE(prepared.described) << c.name;
        if (c.stackReplaced)
            for (int k = 0; k < 2; ++k) {
                // Both keyframes get the other texture. Descriptors kept from the first one would
                // differ from what the direct way now reads, so equality proves that they were
                // made anew.
                AR::CV::Image8 copy = other;
                targets[k]->getKeyframe(5)->images = AR::CV::ImageStackT::createWithOwnership(copy, c.levels);
            }
        const bool a = direct.addToKeyframe(targets[0], 5, batch, c.extractLevel2);
        const bool b = handed.addToKeyframe(targets[1], 5, batch, c.extractLevel2, prepared);
        EXPECT_EQ(a, b) << c.name;
        // Without this check two keyframes that both gained nothing would pass as equal.
        ASSERT_GT(targets[0]->getKeyframe(5)->features.size(), c.earlier) << c.name;
        expectSameKeyframe(direct, *targets[0]->getKeyframe(5), handed, *targets[1]->getKeyframe(5), c.name);
    }
}

// What has no keyframe or no usable stack is refused as addToKeyframe refuses it.
TEST(RelocatorFeatureSet, PreparedFeaturesOfAMissingKeyframeOrStackAreRefused) {
    FeatureSet set(defaultConfig());
    ASSERT_TRUE(set.loadTree());
    Target* target = set.addTarget(TargetIdentifier(0, 1), "t");
    ASSERT_TRUE(set.activateTarget(TargetIdentifier(0, 1)));
    AR::CV::Image8 one = RelocatorTesting::blocks(320, 240, 22);
    ASSERT_TRUE(target->addKeyframe(6, Relocator::Pose(), nullptr, AR::CV::ImageStackT::createWithOwnership(one, 1),
                                    {}, 0, 0));
    Relocator::IFeatureDatabase::MsgObsNew m;
    m.pointId = 1;
    m.keyframeId = 6;
    m.x = 100;
    m.y = 100;
    const Relocator::IFeatureDatabase::MsgObsNewArrayView view(&m, 1);
    Relocator::FeatureExtractor extractor;
    AR::CV::Image8 work;
    FeatureSet::PreparedFeatures prepared;
    // The stack exists but has a single level, so preparing starts and then leaves described
    // false.
    prepared.images = target->getKeyframe(6)->images;
    FeatureSet::prepareForKeyframe(view, false, extractor, work, prepared);
    EXPECT_FALSE(prepared.described) << "one level: nothing to describe";
    EXPECT_FALSE(set.addToKeyframe(target, 6, view, false, prepared));
    EXPECT_FALSE(set.addToKeyframe(target, 7, view, false, prepared)) << "no such keyframe";
    EXPECT_FALSE(set.addToKeyframe(nullptr, 6, view, false, prepared));
    EXPECT_EQ(target->getKeyframe(6)->features.size(), 0u);
    EXPECT_EQ(set.getNumFeatures(), 0u);
}

// Feature indices are 16 bits in the tree's identifiers: a keyframe's
// features beyond 65535 would name its first ones, so none of them is filed.
TEST(RelocatorFeatureSet, FeaturesBeyondSixteenBitIndicesAreNotFiled) {
    FeatureSet set(defaultConfig());
    const std::vector<uint8_t> tree = singleLeafTree();
    ASSERT_TRUE(set.loadTree(tree.data(), uint32_t(tree.size())));
    Target* target = set.addTarget(TargetIdentifier(0, 1), "t");
    ASSERT_TRUE(set.activateTarget(TargetIdentifier(0, 1)));
    AR::CV::Image8 image = RelocatorTesting::blocks(320, 240, 22);
    const AR::CV::Image8 copy = image;
    ASSERT_TRUE(target->addKeyframe(5, Relocator::Pose(), nullptr,
                                    AR::CV::ImageStackT::createWithOwnership(image, 3), {}, 0, 0));
    Keyframe* k = target->getKeyframe(5);
    // The highest index plus one is the number of features that fills the whole range, so the next
    // feature added is the first one too many.
    const uint32_t full = Relocator::FeatureIdentifier::MAX_FEATURE_INDEX + 1;
    k->features.resize(full);
    for (FeatureDB& f : k->features) { // held, and no leaf takes them
        std::memset(f.descriptor, 0, sizeof(f.descriptor));
        f.invNorm = NAN;
    }
    Relocator::FeatureCamVector corners;
    set.getFeaturesCam(RelocatorTesting::pyramidOf(copy, 3), nullptr, false, corners);
    const auto messages = messagesAtCorners(corners, 10);
    ASSERT_EQ(messages.size(), 10u);
    // The return value is left unchecked; what counts is that the keyframe and the leaf stay as
    // they were.
    set.addToKeyframe(target, 5, Relocator::IFeatureDatabase::MsgObsNewArrayView(messages.data(), messages.size()),
                      false);
    EXPECT_EQ(k->features.size(), full) << "refused like a full leaf: dropped";
    EXPECT_EQ(set.getTree().lNodes[0].numItemsStored, 0u);
    // Activation files nothing beyond the limit either.
    ASSERT_TRUE(set.deactivateTarget(TargetIdentifier(0, 1)));
    // Pushed directly, past addToKeyframe, this feature lands at index 65536. Its descriptor is
    // usable, so the index is the one thing that can keep it out of the leaf.
    k->features.push_back(featureWith({{0, 100}}));
    ASSERT_TRUE(set.activateTarget(TargetIdentifier(0, 1)));
    EXPECT_EQ(set.getTree().lNodes[0].numItemsStored, 0u);
    EXPECT_EQ(k->features[full].leafIndex, Relocator::UnivKMeansTree::INVALID_INDEX);
}

// Hand-made database features in one keyframe of an active target, for the match tables.
struct MatchScene {
    // The set holds the target, so both pointers below are valid only while this scene lives.
    FeatureSet set{defaultConfig()};
    Target* target = nullptr;
    Keyframe* keyframe = nullptr;
    // Copies of the features' identifiers in feature order, so ids[i] belongs to
    // keyframe->features[i]. Blocks point into this vector, which must not grow once they are
    // made.
    AR::Common::Vector<FeatureIdentifier> ids;

    explicit MatchScene(const std::vector<FeatureDB>& features) {
        const std::vector<uint8_t> tree = RelocatorTesting::twoLevelTree().bytes();
        // A fatal assertion returns from its function with a void expression, which a constructor
        // does not allow, so the check here is a non-fatal one.
        EXPECT_TRUE(set.loadTree(tree.data(), uint32_t(tree.size())));
        target = set.addTarget(TargetIdentifier(0, 1), "t");
        keyframe = new Keyframe();
        keyframe->keyframeId = 2;
        for (const FeatureDB& f : features)
            keyframe->features.push_back(f);
        // The target takes the raw pointer over, and the scene does not delete it.
        target->addKeyframe(2, keyframe);
        set.activateTarget(TargetIdentifier(0, 1));
        // The identifiers are read after the keyframe has been added and the target activated, so
        // they are the ones in force when match() looks the features up.
        for (const FeatureDB& f : keyframe->features)
            ids.push_back(f.id);
    }
    // Blocks of the given sizes over the identifiers, in order (wrapping).
    void blocks(const std::vector<uint32_t>& sizes, FeatureSet::BlockVector& b, FeatureSet::CountVector& c) {
        // Only the start of a block wraps, not its inside, so start plus size must stay within the
        // identifiers. Thirteen ids with sizes 4 and 9 start at 0 and 4; sizes 4000, 4000, 4000
        // over 4000 ids all start at 0.
        uint32_t at = 0;
        for (uint32_t n : sizes) {
            b.push_back(ids.data() + at);
            c.push_back(n);
            // The fallback to 1 avoids a division by zero when the scene has no features.
            at = (at + n) % (ids.size() ? ids.size() : 1);
        }
    }
};

// Candidates at growing distances from the query along axis 0.
std::vector<FeatureDB> ladder(int n, int step = 3, int offset = 0) {
    std::vector<FeatureDB> out;
    for (int i = 0; i < n; ++i) {
        // Component 0 matches the query, and a second component pulls the vector away by offset +
        // step * (i % 7). With step 3, i = 6 gets 18 there and lies at about 0.022, while i = 7
        // starts again at 0 and is close. Lists longer than seven are therefore not in ascending
        // order as found, which gives sorting something to do.
        FeatureDB f = featureWith({{0, 120}, {1 + (i % 30), offset + step * (i % 7)}, {31, i % 5}});
        f.orientation = int16_t(10 * i);
        out.push_back(f);
    }
    return out;
}

FeatureCam queryAlongAxis0() {
    FeatureCam q{};
    std::memset(q.descriptor, 0, 36);
    q.descriptor[0] = 120;
    // The inverse length must be taken after the bytes are set. Here it is 1/120, which makes the
    // distance to an identical descriptor 0.
    q.invNorm = AR::CV::inverseLength<36>(q.descriptor);
    // A value other than 0 makes the sign and order of the orientation difference visible:
    // candidate 0 gives 0 - 4 = -4.
    q.orientation = 4;
    return q;
}

// Up to six accepted candidates are returned in the order found. From seven on they are sorted,
// the best six are kept and the others go to the second list.
TEST(RelocatorFeatureSet, MatchKeepsSixAndSortsFromSeven) {
    for (int n : {0, 1, 5, 6, 7, 9}) {
        MatchScene scene(ladder(n));
        const FeatureCam q = queryAlongAxis0();
        FeatureSet::BlockVector b;
        FeatureSet::CountVector c;
        scene.blocks({uint32_t(n)}, b, c);
        FeatureCorrespondenceVector scratch, results, second;
        // One entry is put into each list beforehand to tell appending from replacing: results
        // must keep it, and second must lose it once there are seven candidates.
        second.push_back(Relocator::FeatureCorrespondence());
        results.push_back(Relocator::FeatureCorrespondence()); // appended to, never emptied
        // The return value is the number of items offered, not the number returned. The threshold
        // 0.1 lies well above the farthest candidate, so all are accepted.
        EXPECT_EQ(scene.set.match(&q, b, c, 0.1f, scratch, results, &second), size_t(n));
        ASSERT_EQ(results.size(), 1u + std::min(n, 6)) << n;
        // Index 0 is the entry put in beforehand, so the matches begin at 1.
        for (int i = 1; i < int(results.size()); ++i) {
            const auto& r = results[uint32_t(i)];
            EXPECT_EQ(r.img(), &q);
            EXPECT_EQ(r.meta().numMatches, uint32_t(n));
            EXPECT_EQ(r.meta().orientationDifference, r.obj()->orientation - q.orientation);
            if (n <= 6) {
                EXPECT_EQ(r.obj(), &scene.keyframe->features[uint32_t(i - 1)]) << "candidate order";
            } else if (i > 1) {
                EXPECT_LE(results[uint32_t(i - 1)].meta().distance, r.meta().distance) << "ascending";
            }
        }
        if (n >= 7) {
            // For nine candidates this is 3. Had the list been appended to, the entry from before
            // would make it 4.
            ASSERT_EQ(second.size(), uint32_t(n - 6));
            for (const auto& s : second) {
                EXPECT_EQ(s.meta().numMatches, 0u);
                // Entry 6 is the sixth and worst match kept, so nothing passed over may be nearer
                // than it.
                EXPECT_GE(s.meta().distance, results[6].meta().distance);
            }
        } else {
            EXPECT_EQ(second.size(), 1u) << "untouched";
        }
        // The scratch list holds all accepted candidates, before the cut to six.
        EXPECT_EQ(scratch.size(), uint32_t(n));
    }
}

TEST(RelocatorFeatureSet, DistanceEqualToTheThresholdIsAccepted) {
    // One candidate alone (the one-at-a-time distance) and four (the four-wide |d|).
    for (int n : {1, 4}) {
        // Step 20 and offset 5 give side components 5, 25, 45 and 65, so the distances differ
        // clearly and just one candidate is the farthest.
        MatchScene scene(ladder(n, 20, 5));
        const FeatureCam q = queryAlongAxis0();
        FeatureSet::BlockVector b;
        FeatureSet::CountVector c;
        scene.blocks({uint32_t(n)}, b, c);
        FeatureCorrespondenceVector scratch, all, exact;
        // No distance exceeds 4, the value for opposite descriptors, so this first pass accepts
        // all candidates and reveals their exact distances.
        scene.set.match(&q, b, c, 4.0f, scratch, all, nullptr);
        ASSERT_EQ(all.size(), uint32_t(n));
        float largest = 0;
        for (const auto& r : all)
            largest = std::max(largest, r.meta().distance);
        // The threshold is a distance that match() itself computed, so the comparison is between
        // identical floats and needs no tolerance.
        scene.set.match(&q, b, c, largest, scratch, exact, nullptr);
        EXPECT_EQ(exact.size(), uint32_t(n)) << "the farthest lies exactly at the threshold";
        scene.set.match(&q, b, c, std::nextafter(largest, 0.0f), scratch, exact, nullptr);
        // Results are appended: n from the call before plus n - 1 now, since the farthest just
        // misses the next smaller float. For four candidates that is 4 + 3 = 7.
        EXPECT_EQ(exact.size(), uint32_t(2 * n - 1));
    }
}

TEST(RelocatorFeatureSet, VectorAndScalarPathsGiveTheSameMatches) {
    // The totals cover fewer than four, exact groups of four and groups with a remainder. Split by
    // thirds, 13 becomes blocks of 4 and 9, while 1 and 2 start with an empty block.
    for (uint32_t total : {1u, 2u, 3u, 4u, 5u, 8u, 13u}) {
        MatchScene scene(ladder(int(total), 2));
        const FeatureCam q = queryAlongAxis0();
        FeatureSet::BlockVector b;
        FeatureSet::CountVector c;
        // Split over blocks so that groups of four span blocks.
        scene.blocks({total / 3, total - total / 3}, b, c);
        FeatureCorrespondenceVector scratch, results[2], second[2];
        for (int vector = 0; vector < 2; ++vector) {
            // The value 0 selects the scalar path and 2 the vector path. The scratch list is
            // shared by both runs, so its old contents must not influence the second.
            nubo_test_set_kpe_units(vector ? 2 : 0);
            EXPECT_EQ(scene.set.match(&q, b, c, 0.2f, scratch, results[vector], &second[vector]), total);
        }
        nubo_test_set_kpe_units(0);
        ASSERT_EQ(results[0].size(), results[1].size()) << total;
        // Two empty lists would also be equal, so at least one match is required.
        ASSERT_GT(results[0].size(), 0u);
        for (uint32_t i = 0; i < results[0].size(); ++i) {
            EXPECT_EQ(results[0][i].obj(), results[1][i].obj()) << total << " " << i;
            // The distances are compared exactly, not within a tolerance: a difference in the last
            // bit could change which candidates pass a threshold.
            EXPECT_EQ(results[0][i].meta().distance, results[1][i].meta().distance);
            EXPECT_EQ(results[0][i].meta().numMatches, results[1][i].meta().numMatches);
        }
        ASSERT_EQ(second[0].size(), second[1].size());
    }
    // With the unit refused the scalar path runs: the same again.
    nubo_test_set_kpe_units(2);
    nubo_test_refuse_kpe_mode(1, 1);
    MatchScene scene(ladder(13, 2));
    const FeatureCam q = queryAlongAxis0();
    FeatureSet::BlockVector b;
    FeatureSet::CountVector c;
    scene.blocks({13}, b, c);
    FeatureCorrespondenceVector scratch, refused, granted;
    scene.set.match(&q, b, c, 0.2f, scratch, refused, nullptr);
    // Lifting the refusal lets the same query take the vector path, so the two lists come from
    // different code.
    nubo_test_refuse_kpe_mode(1, 0);
    scene.set.match(&q, b, c, 0.2f, scratch, granted, nullptr);
    // Back to the default, so that tests run later do not inherit the unit setting.
    nubo_test_set_kpe_units(0);
    ASSERT_EQ(refused.size(), granted.size());
    for (uint32_t i = 0; i < refused.size(); ++i)
        EXPECT_EQ(refused[i].obj(), granted[i].obj());
}

TEST(RelocatorFeatureSet, ABlockThatWouldOverflowTheScratchEndsTheSearch) {
    // 4000 identical candidates, offered in three blocks of 4000.
    std::vector<FeatureDB> same;
    // Identical descriptors all pass the threshold, so the number accepted equals the number
    // offered and the scratch limit is reached at a known point.
    for (int i = 0; i < 4000; ++i)
        same.push_back(featureWith({{0, 120}}));
    MatchScene scene(same);
    const FeatureCam q = queryAlongAxis0();
    FeatureSet::BlockVector b;
    FeatureSet::CountVector c;
    // All three blocks begin at the first identifier, so 4000 features stand in for 12000
    // candidates.
    scene.blocks({4000, 4000, 4000}, b, c);
    for (int vector = 0; vector < 2; ++vector) {
        nubo_test_set_kpe_units(vector ? 2 : 0);
        LogCapture log(AR::Common::Logger::WARNING);
        FeatureCorrespondenceVector scratch, results;
        // The total still covers the block that was not searched.
        EXPECT_EQ(scene.set.match(&q, b, c, 0.1f, scratch, results, nullptr), 12000u);
        // The vector path counts the candidates still in flight as written.
        EXPECT_TRUE(log.contains(vector ? "exceeding allocated size 10000 for tmp buffer"
                                        : "8000+4000=12000 exceeding allocated size 10000 for tmp buffer"))
            << vector;
        ASSERT_EQ(results.size(), 6u);
        // Two blocks make 8000, which fits into 10000; a third would make 12000 and is left out
        // whole. The matches found until then are still returned.
        EXPECT_EQ(results[0].meta().numMatches, 8000u);
    }
    nubo_test_set_kpe_units(0);
}

TEST(RelocatorFeatureSet, DatabaseQueriesSkipOutliersAndCountEveryItem) {
    // Identical, opposite and in-between candidates; some outliers.
    std::vector<FeatureDB> candidates;
    candidates.push_back(featureWith({{0, 120}}));
    candidates.push_back(featureWith({{0, -120}}));
    // For i = 0 the second component is 0, so this candidate is identical to the first one. At i =
    // 7 it is 28, which gives a distance of about 0.05.
    for (int i = 0; i < 8; ++i)
        candidates.push_back(featureWith({{0, 120}, {1, 4 * i}}));
    MatchScene scene(candidates);
    FeatureDB q = featureWith({{0, 120}});
    FeatureSet::BlockVector b;
    FeatureSet::CountVector c;
    scene.blocks({10}, b, c);
    Relocator::DBFeatureCorrespondenceVector scratch, results, rejected;
    // An opposite descriptor lies at 2 + 2 = 4. The threshold 4.1 leaves room for rounding, so all
    // ten are accepted and split into six kept and four rejected.
    EXPECT_EQ(scene.set.match(&q, b, c, 4.1f, scratch, results, &rejected), 10u);
    ASSERT_EQ(results.size(), 6u);
    EXPECT_NEAR(results[0].meta().distance, 0.0f, 1e-6f) << "identical: 0";
    EXPECT_EQ(results[0].meta().numMatches, 10u);
    ASSERT_EQ(rejected.size(), 4u);
    EXPECT_NEAR(rejected[3].meta().distance, 4.0f, 1e-5f) << "opposite: 4, last";
    // Outliers are not candidates; the item total still counts them.
    for (uint32_t i = 0; i < 10; ++i)
        scene.keyframe->features[i].inlier = i < 3 ? 1 : 0;
    // match() appends, so the six results from above have to go before sizes are checked again.
    results.clear();
    EXPECT_EQ(scene.set.match(&q, b, c, 4.0f, scratch, results, nullptr), 10u);
    EXPECT_EQ(results.size(), 3u);
    // The opposite descriptor is the farthest of the three and still comes second, which shows
    // that short lists are not sorted.
    EXPECT_EQ(results[1].obj(), &scene.keyframe->features[1]) << "fewer than seven: discovery order";
    for (FeatureDB& f : scene.keyframe->features)
        f.inlier = 0;
    results.clear();
    // With no inlier left the result is empty, yet the return value is still 10. It cannot serve
    // as a test for whether anything matched.
    EXPECT_EQ(scene.set.match(&q, b, c, 4.0f, scratch, results, nullptr), 10u);
    EXPECT_EQ(results.size(), 0u);
}

} // namespace
