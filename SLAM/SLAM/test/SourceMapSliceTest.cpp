/*
 * Tests how slices, that is lists of keyframe and map point ids with matching slot bits, are cut
 * out of a map. HandMap supplies a small graph with known weights, so expected neighbourhoods can
 * be worked out by hand, while the last test uses random maps and checks invariants instead. A map
 * is filled with keyframes, groups, points and observations first, and then its voter is updated,
 * because the neighbour makers depend on the shared-point counts. A maker then fills a slice owned
 * by the caller; both are reused across calls, and several tests depend on that reuse leaving
 * nothing behind.
 */
#include "SLAM/SourceMapSlice.h"

#include "SLAM/SourceMap.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"
#include "dsp_sdk_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using namespace SLAM;
using namespace SLAM::Testing;

// A stereo map whose covisibility is written by hand: every point is seen by
// exactly two keyframes, so the shared-point count of a pair is the number of
// points made for it.
//   groups: 0+1, 2+3, 4, 5+6, 7 (primaries 0, 2, 4, 5, 7)
//   pairs:  0-1 30, 0-2 40, 0-4 20, 1-4 5, 2-3 30, 2-5 25, 4-7 15, 5-6 30, 6-7 15
struct HandMap {
    MapPtr map = newMap();
    std::map<unsigned, SourceKeyframe::Ptr> kfs;
    // Keyed by the pair in the order given to bundle, so {0, 2} finds its points while {2, 0}
    // would create an empty entry.
    std::map<std::pair<unsigned, unsigned>, MapPointIdVector> bundles;

    HandMap() {
        for (unsigned short uid : {0, 1, 2, 3, 4, 5, 6, 7}) {
            KeyframeRecipe s;
            s.uid = uid;
            // The secondaries 1, 3 and 6 carry no primary flag; the groups below tie them to 0, 2
            // and 5. Keyframes 4 and 7 are primaries without a partner.
            s.flags = (uid == 1 || uid == 3 || uid == 6) ? 0u : uint32_t(KEYFRAME_PRIMARY_CAMERA);
            s.cameraToWorld = poseAt(float(uid), 0, -5);
            kfs[uid] = addKeyframe(*map, s);
        }
        group(0, 1);
        group(2, 3);
        group(5, 6);
        const unsigned pairs[][3] = {{0, 1, 30}, {0, 2, 40}, {0, 4, 20}, {1, 4, 5},  {2, 3, 30},
                                     {2, 5, 25}, {4, 7, 15}, {5, 6, 30}, {6, 7, 15}};
        for (const auto& p : pairs) bundle(p[0], p[1], p[2]);
        // Runs last, so that the voter's counts take in the observations of all nine bundles.
        map->getMapVoter().update(map.get());
    }
    void group(unsigned primary, unsigned secondary) {
        KeyframeIdStereoVector s;
        s.push_back(kfs[secondary]->getId());
        EXPECT_TRUE(map->addStereoKeyframeGroup(kfs[primary]->getId(), s));
    }
    void bundle(unsigned a, unsigned b, unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            auto p = addPoint(*map, AR::Math::Vec3F(float(a), float(b), float(i + 1)));
            observe(*kfs[a], *p);
            observe(*kfs[b], *p);
            bundles[{a, b}].push_back(p->getId());
        }
    }
    KeyframeId id(unsigned uid) { return kfs[uid]->getId(); }
};

// Loses order and repeats, for comparing membership. Comparing its size with that of
// keyframeListOf shows whether a keyframe was listed twice.
std::set<unsigned> keyframesOf(const SourceMapSlice& slice) {
    std::set<unsigned> ids;
    for (const KeyframeId& id : slice.getKeyframeIds()) ids.insert(id.getUniqueId().get());
    return ids;
}

std::vector<unsigned> keyframeListOf(const SourceMapSlice& slice) {
    std::vector<unsigned> ids;
    for (const KeyframeId& id : slice.getKeyframeIds()) ids.push_back(id.getUniqueId().get());
    return ids;
}

// The bits mark exactly the listed slots, each once; every listed point is an
// inlier observation of one of the first walked keyframes.
// With complete, the points are all the inliers of those keyframes (one make, not a merge).
void expectConsistent(const SourceMap& map, const SourceMapSlice& slice, size_t walkedPrimaries = 0,
                      bool complete = true) {
    // Counting the set bits over the full width matters: testing the listed slots alone would miss
    // bits left over from an earlier slice. Each listed slot being set, together with equal
    // counts, proves that bits and lists agree.
    uint32_t kfBits = 0, mpBits = 0;
    for (uint32_t i = 0; i < slice.getKeyframeBits().size(); ++i) kfBits += slice.getKeyframeBits().isBitSet(i);
    for (uint32_t i = 0; i < slice.getMapPointBits().size(); ++i) mpBits += slice.getMapPointBits().isBitSet(i);
    std::set<unsigned> kfSlots, mpSlots;
    for (const KeyframeId& id : slice.getKeyframeIds()) {
        // An ASSERT here leaves just this helper; the calling test records the failure and carries
        // on.
        ASSERT_TRUE(slice.hasKeyframeSlot(id.getSlot().get()));
        kfSlots.insert(id.getSlot().get());
    }
    for (const MapPointId& id : slice.getMapPointIds()) {
        ASSERT_TRUE(slice.hasMapPointSlot(id.getSlot().get()));
        ASSERT_TRUE(mpSlots.insert(id.getSlot().get()).second) << "listed twice";
    }
    EXPECT_EQ(kfBits, kfSlots.size());
    EXPECT_EQ(mpBits, mpSlots.size());
    std::set<unsigned> seen;
    size_t primaries = 0;
    for (const KeyframeId& id : slice.getKeyframeIds()) {
        // A limit of 0 walks the whole list. Otherwise the walk ends right after the last counted
        // primary, before its secondaries: with limit 1 and the list 0, 1, keyframe 0 is walked
        // and 1 is not.
        if (walkedPrimaries && primaries >= walkedPrimaries) break;
        const SourceKeyframe* k = map.getKeyframeSet().getKeyframe(id);
        ASSERT_NE(k, nullptr);
        for (const auto& o : k->getObservations())
            if (o.inlier) seen.insert(o.mapPointId.getUniqueId().get());
        primaries += k->isFlagSet(KEYFRAME_PRIMARY_CAMERA);
    }
    for (const MapPointId& id : slice.getMapPointIds()) EXPECT_EQ(seen.count(id.getUniqueId().get()), 1u);
    if (complete) {
        EXPECT_EQ(slice.getMapPointIds().size(), seen.size());
    }
}

// The list starts with the master's group and goes on by falling weight, and a neighbour brings
// its whole group. From keyframe 0 that is 0 and 1, then 2 (40 shared points) with 3, then 4 (20).
TEST(SourceMapSlice, NeighbourhoodsOfTheHandMap) {
    HandMap h;
    struct Case {
        const char* name;
        unsigned master;
        // maxKeyframes counts groups and not single keyframes: 2 from master 0 gives the four
        // keyframes 0 to 3. maxInner limits the groups whose points are taken, with 0 for no
        // limit.
        size_t maxInner, maxKeyframes;
        int minShared;
        // A share of the master's own point count. Keyframe 2 sees 40 + 30 + 25 = 95 points, and
        // 0.3 of that is 28.5, so 0 (40) and 3 (30) stay while 5 (25) drops out.
        float minRatio;
        // Adds neighbours of neighbours. From keyframe 0 with room for four groups, 5 comes in
        // through 2 with 25 shared points, ahead of 7, which shares 15 with 4.
        bool second;
        // Keyframe 7 shares 15 points with both 4 and 6, and there is room for one more group.
        // Either choice is accepted, so the test does not depend on how ties are sorted.
        std::vector<std::set<unsigned>> allowed; // any one of these
        std::vector<unsigned> first;            // the list begins so
    } const cases[] = {
        {"whole first ring", 0, 0, 5, 1, 0.f, false, {{0, 1, 2, 3, 4}}, {0, 1, 2, 3, 4}},
        {"first ring cut at two groups", 0, 0, 2, 1, 0.f, false, {{0, 1, 2, 3}}, {0, 1, 2, 3}},
        {"secondary master brings its group", 1, 0, 2, 1, 0.f, false, {{0, 1, 2, 3}}, {0, 1}},
        {"inner limit one", 0, 1, 5, 1, 0.f, false, {{0, 1}}, {0, 1}},
        {"second ring", 0, 0, 4, 1, 0.f, true, {{0, 1, 2, 3, 4, 5, 6}}, {0, 1, 2, 3, 4}},
        {"inner one with the second ring", 0, 1, 3, 1, 0.f, true, {{0, 1, 2, 3, 4}}, {0, 1}},
        // Without a minimum, keyframes that share nothing (weight 0) are neighbours too.
        {"no minimum", 0, 0, 5, 0, 0.f, false, {{0, 1, 2, 3, 4, 5, 6}}, {0, 1, 2, 3, 4}},
        {"shared-point minimum", 0, 0, 5, 25, 0.f, false, {{0, 1, 2, 3}}, {0, 1}},
        {"ratio of the master's own weight", 2, 0, 5, 0, 0.3f, false, {{0, 1, 2, 3}}, {2, 3}},
        {"tie at the limit", 7, 0, 2, 0, 0.f, false, {{7, 5, 6}, {7, 4}}, {7}},
    };
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        maker.makeFromKeyframeNeighbours(h.map.get(), h.id(c.master), c.maxInner, c.maxKeyframes, c.minShared,
                                         c.minRatio, c.second, slice);
        const std::set<unsigned> got = keyframesOf(slice);
        EXPECT_TRUE(std::find(c.allowed.begin(), c.allowed.end(), got) != c.allowed.end());
        const auto list = keyframeListOf(slice);
        // std::equal reads as many list entries as first holds, so a shorter list has to stop the
        // test here.
        ASSERT_GE(list.size(), c.first.size());
        EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), list.begin()));
        EXPECT_EQ(list.size(), got.size()); // no keyframe twice
        // Passes maxInner on, because keyframes beyond the inner limit are listed without adding
        // their points.
        expectConsistent(*h.map, slice, c.maxInner);
    }
}

// The inner limit counts primaries, and a secondary's points do not come along with it. The five
// points of pair 1-4 are seen by keyframe 1 but not by 0, so they tell the two calls apart: 90
// points against 95.
TEST(SourceMapSlice, InnerLimitOneTakesThePointsOfThePrimaryAlone) {
    HandMap h;
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    maker.makeFromKeyframeNeighbours(h.map.get(), h.id(0), 1, 5, 0, 0.f, false, slice);
    ASSERT_EQ(keyframeListOf(slice), (std::vector<unsigned>{0, 1}));
    EXPECT_EQ(slice.getMapPointIds().size(), size_t(30 + 40 + 20)); // keyframe 0's points, not 1-4's
    maker.makeFromKeyframeNeighbours(h.map.get(), h.id(0), 0, 1, 0, 0.f, false, slice);
    EXPECT_EQ(slice.getMapPointIds().size(), size_t(30 + 40 + 20 + 5)); // both keyframes walked
}

// An unknown master, an empty map or an empty point list is no error: the slice ends up empty.
TEST(SourceMapSlice, UnknownMastersAndEmptyMapsGiveEmptySlices) {
    HandMap h;
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    maker.makeFromKeyframeNeighbours(h.map.get(), KeyframeId(KeyframeId::UniqueId(42)), 0, 5, 0, 0.f, true, slice);
    EXPECT_TRUE(slice.getKeyframeIds().empty());
    EXPECT_TRUE(slice.getMapPointIds().empty());
    MapPtr empty = newMap();
    MapPointIdVector none;
    // makeFromKeyframes reads and writes this value. Starting from the invalid id asks it to
    // choose a master, and with nothing to choose from it must leave the value alone.
    unsigned short master = KeyframeId::INVALID_UNIQUEID.get();
    maker.makeFull(empty.get(), slice);
    EXPECT_TRUE(slice.getKeyframeIds().empty());
    maker.makeFromAll(empty.get(), 10, slice);
    EXPECT_TRUE(slice.getKeyframeIds().empty());
    maker.makeFromPoints(empty.get(), none, 5, 0.f, slice, true);
    EXPECT_TRUE(slice.getKeyframeIds().empty());
    maker.makeFromKeyframes(empty.get(), none, slice, AR::Common::Vector<unsigned short>(), master);
    EXPECT_TRUE(slice.getKeyframeIds().empty());
    EXPECT_EQ(master, KeyframeId::INVALID_UNIQUEID.get());
    maker.makeFromLastKeyframeNeighbours(empty.get(), 0, 5, 0, 0.f, true, slice);
    EXPECT_TRUE(slice.getKeyframeIds().empty());
    maker.makeFromFirstKeyframeNeighbours(empty.get(), 0, 5, 0, 0.f, true, slice);
    EXPECT_TRUE(slice.getKeyframeIds().empty());
}

// With room for one group, the list shows the master's own group and nothing else, which reveals
// the master that was picked.
TEST(SourceMapSlice, LastAndFirstKeyframeMasters) {
    HandMap h;
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    // The oldest keyframe other than unique id 0 is 1, a secondary: its group comes first.
    maker.makeFromFirstKeyframeNeighbours(h.map.get(), 0, 1, 0, 0.f, false, slice);
    EXPECT_EQ(keyframeListOf(slice), (std::vector<unsigned>{0, 1}));
    // The newest keyframe of the current component (0 for all) is 7.
    maker.makeFromLastKeyframeNeighbours(h.map.get(), 0, 1, 0, 0.f, false, slice);
    EXPECT_EQ(keyframeListOf(slice), (std::vector<unsigned>{7}));
    // Makes component 3 the current one while the keyframes stay in theirs, so the search for the
    // newest keyframe finds no candidate.
    h.map->startConnectedComponent(3);
    maker.makeFromLastKeyframeNeighbours(h.map.get(), 0, 1, 0, 0.f, false, slice);
    EXPECT_TRUE(slice.getKeyframeIds().empty()); // no keyframe in component 3
}

// A given point votes for the keyframes that see it, and the ratio sets a threshold relative to
// the winner. With 60 votes for keyframe 0, a ratio of 0.5 asks for 30 and drops keyframe 4 with
// 20; a ratio of 2 asks for 120, which the winner itself misses. Unlike the neighbour makers, this
// one does not bring in the rest of a group: keyframe 1 is missing next to 0.
TEST(SourceMapSlice, FromPointsTheMostVotedKeyframesDownToTheRatio) {
    HandMap h;
    MapPointIdVector points = h.bundles[{0, 2}];
    for (const auto& id : h.bundles[{0, 4}]) points.push_back(id); // votes: 0 60, 2 40, 4 20
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    struct Case {
        size_t maxKeyframes;
        float ratio;
        bool neighbours;
        std::set<unsigned> expected;
    } const cases[] = {
        {5, 0.5f, false, {0, 2}},      {5, 0.f, false, {0, 2, 4}}, {1, 0.f, false, {0}},
        {5, 2.f, false, {}},           {3, 0.5f, true, {0, 2, 1}}, // keyframe 0's next neighbour by weight: 1 (30)
        {5, 0.34f, false, {0, 2, 4}}, // 60 x 0.34 = 20.4, truncated to 20: keyframe 4's 20 votes qualify
        // A configured ratio beyond any vote count asks for more votes than anyone has.
        {5, 1e30f, false, {}},         {5, INFINITY, true, {}},
    };
    for (const Case& c : cases) {
        LogCapture log(AR::Common::Logger::INFO);
        maker.makeFromPoints(h.map.get(), points, c.maxKeyframes, c.ratio, slice, c.neighbours);
        EXPECT_EQ(keyframesOf(slice), c.expected) << c.maxKeyframes << " " << c.ratio;
        EXPECT_TRUE(log.contains("SourceMapSliceMaker::makeFromPoints(): executed in"));
        // The slice holds the inlier points of the chosen keyframes, not just the given ones. For
        // 0 and 2 that is 90 points from 0 plus the 55 that 2 does not share with it, 145 in all.
        expectConsistent(*h.map, slice);
    }
    // The map operator creates an empty vector for the unused key, so no vote is cast.
    maker.makeFromPoints(h.map.get(), h.bundles[{7, 7}], 5, 0.f, slice, false); // points nobody sees
    EXPECT_TRUE(slice.getKeyframeIds().empty());
    EXPECT_TRUE(slice.getMapPointIds().empty());
}

// The listed keyframes are taken as given, in order and without their groups; the points serve to
// elect the master. Keyframe 2 leads with 55 votes and is in the list, so it wins over 4, which
// comes first.
TEST(SourceMapSlice, FromKeyframesTheMostVotedGivenKeyframeIsTheMaster) {
    HandMap h;
    MapPointIdVector points = h.bundles[{2, 3}];
    for (const auto& id : h.bundles[{2, 5}]) points.push_back(id); // votes: 2 55, 3 30, 5 25
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    AR::Common::Vector<unsigned short> ids;
    for (unsigned short u : {4, 2, 2}) ids.push_back(u);
    unsigned short master = KeyframeId::INVALID_UNIQUEID.get();
    maker.makeFromKeyframes(h.map.get(), points, slice, ids, master);
    EXPECT_EQ(keyframeListOf(slice), (std::vector<unsigned>{4, 2, 2})); // a repeated id is listed twice
    EXPECT_EQ(master, 2);
    ids.clear();
    for (unsigned short u : {4, 7}) ids.push_back(u);
    // Has to go back to the invalid id, as the 2 from the first call would be kept as a given
    // master.
    master = KeyframeId::INVALID_UNIQUEID.get();
    maker.makeFromKeyframes(h.map.get(), points, slice, ids, master);
    EXPECT_EQ(master, 4); // none is the most voted: the first listed
    master = 9;
    maker.makeFromKeyframes(h.map.get(), points, slice, ids, master);
    EXPECT_EQ(master, 9); // a master given stays
    // An id the map does not know is skipped with a warning, and the rest of the list is still
    // used.
    ids.push_back(99);
    LogCapture log(AR::Common::Logger::WARNING);
    maker.makeFromKeyframes(h.map.get(), points, slice, ids, master);
    EXPECT_EQ(keyframeListOf(slice), (std::vector<unsigned>{4, 7}));
    EXPECT_TRUE(log.contains("keyframe 99 is not in the map"));
}

// Keyframe 8 is neither a primary nor in a group, which separates the makers: makeFull takes it,
// makeFromAll leaves it out, and makeFullComponent picks it by its component number.
TEST(SourceMapSlice, FullComponentAllAndMakersWithoutPoints) {
    HandMap h;
    KeyframeRecipe loose; // neither primary nor grouped
    loose.uid = 8;
    loose.flags = 0;
    loose.component = 4;
    addKeyframe(*h.map, loose);
    h.kfs[2]->mapComponent = 4;
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    maker.makeFull(h.map.get(), slice);
    EXPECT_EQ(keyframesOf(slice), (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8})); // every keyframe
    EXPECT_EQ(slice.getMapPointIds().size(), h.map->getNumMapPoints());
    expectConsistent(*h.map, slice);
    // Selects by the keyframe's own component and ignores groups: 2 was moved to component 4 and
    // its partner 3 was not, so 3 is missing.
    maker.makeFullComponent(h.map.get(), slice, 4);
    EXPECT_EQ(keyframeListOf(slice), (std::vector<unsigned>{2, 8}));
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // The map has five primaries, more than the 3 allowed. An error is logged, but the
        // keyframes of all the groups are still listed; the limit cuts the points, which come from
        // the first three primaries.
        maker.makeFromAll(h.map.get(), 3, slice);
        EXPECT_TRUE(log.contains("maxPrimaryKeyframes >= allKeyframes.size()"));
    }
    EXPECT_EQ(keyframesOf(slice), (std::set<unsigned>{0, 1, 2, 3, 4, 5, 6, 7})); // 8 left out
    expectConsistent(*h.map, slice, 3);
    // The setting stays with the maker, so later slices made by it list keyframes alone.
    maker.setAddMapPoints(false);
    maker.makeFull(h.map.get(), slice);
    EXPECT_EQ(slice.getKeyframeIds().size(), 9u);
    EXPECT_TRUE(slice.getMapPointIds().empty());
}

// The first slice holds 150 points and the second 140. They share keyframes 2 and 3, and with them
// pairs 0-2, 2-3 and 2-5, or 40 + 30 + 25 = 95 points, so the merged list has 195 entries and not
// 290.
TEST(SourceMapSlice, MergeListsEachIdOnceAndRebuildsTheBits) {
    HandMap h;
    SourceMapSliceMaker maker;
    SourceMapSlice a, b;
    maker.makeFromKeyframeNeighbours(h.map.get(), h.id(0), 0, 2, 0, 0.f, false, a); // 0 1 2 3
    maker.makeFromKeyframeNeighbours(h.map.get(), h.id(5), 0, 2, 0, 0.f, false, b); // 5 6 2 3
    const size_t before = a.getMapPointIds().size() + b.getMapPointIds().size();
    a.merge(b);
    EXPECT_EQ(keyframesOf(a), (std::set<unsigned>{0, 1, 2, 3, 5, 6}));
    EXPECT_EQ(a.getKeyframeIds().size(), 6u);
    EXPECT_LT(a.getMapPointIds().size(), before); // shared points once
    expectConsistent(*h.map, a);
    // Ids the map lost come back with the invalid slot.
    ASSERT_TRUE(h.map->removeKeyframe(h.id(6)));
    a.merge(b);
    bool sawInvalid = false;
    for (const KeyframeId& id : a.getKeyframeIds())
        if (id.getUniqueId().get() == 6) sawInvalid = !id.isSlotValid();
    EXPECT_TRUE(sawInvalid);
}

// Without a map there is no size to take over, so the bit arrays keep theirs and are merely
// cleared. Lists, bits and map pointer are reset together.
TEST(SourceMapSlice, ResetWithANullMapKeepsTheBitSizes) {
    HandMap h;
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    maker.makeFull(h.map.get(), slice);
    const uint32_t kfBits = slice.getKeyframeBits().size(), mpBits = slice.getMapPointBits().size();
    slice.reset(nullptr);
    EXPECT_EQ(slice.getMap(), nullptr);
    EXPECT_EQ(slice.getKeyframeBits().size(), kfBits);
    EXPECT_EQ(slice.getMapPointBits().size(), mpBits);
    for (uint32_t i = 0; i < kfBits; ++i) EXPECT_FALSE(slice.getKeyframeBits().isBitSet(i));
    EXPECT_TRUE(slice.getKeyframeIds().empty());
}

// Equal data pointers show that the id lists were refilled in place. Calls with another master in
// between make sure that this holds for changing contents too.
TEST(SourceMapSlice, AWarmMakerKeepsItsStorage) {
    HandMap h;
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    maker.makeFromKeyframeNeighbours(h.map.get(), h.id(0), 0, 5, 0, 0.f, true, slice);
    const auto* kfData = slice.getKeyframeIds().data();
    const auto* mpData = slice.getMapPointIds().data();
    for (int i = 0; i < 3; ++i) {
        maker.makeFromKeyframeNeighbours(h.map.get(), h.id(2), 0, 5, 0, 0.f, true, slice);
        maker.makeFromKeyframeNeighbours(h.map.get(), h.id(0), 0, 5, 0, 0.f, true, slice);
        EXPECT_EQ(slice.getKeyframeIds().data(), kfData);
        EXPECT_EQ(slice.getMapPointIds().data(), mpData);
    }
}

// Once warm, the makers need no new storage: with the platform allocator
// refusing every request they make the same slices, in the same order.
TEST(SourceMapSlice, AWarmMakerMakesTheSameSlicesWithoutAllocating) {
    HandMap h;
    MapPointIdVector points = h.bundles[{0, 2}];
    for (const auto& id : h.bundles[{4, 7}]) points.push_back(id);
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    // Returns the keyframes in order but the points as a count, so a changed order of points would
    // not be noticed here.
    const auto make = [&](int which) {
        if (which == 0)
            maker.makeFromKeyframeNeighbours(h.map.get(), h.id(0), 0, 8, 0, 0.f, true, slice);
        else if (which == 1)
            maker.makeFromKeyframeNeighbours(h.map.get(), h.id(5), 2, 8, 0, 0.f, false, slice);
        else
            maker.makeFromPoints(h.map.get(), points, 8, 0.f, slice, true);
        return std::make_pair(keyframeListOf(slice), slice.getMapPointIds().size());
    };
    std::vector<std::pair<std::vector<unsigned>, size_t>> cold;
    // The cold round grows the buffers of maker and slice for all three kinds of call; without it
    // the refused allocations below would be needed.
    for (int which = 0; which < 3; ++which)
        cold.push_back(make(which));
    // Opened before allocation is cut off, so that a failed request during the warm round is
    // counted.
    LogCapture log(AR::Common::Logger::ERROR);
    dsp_sdk_test::failAllocationsAfter(0);
    std::vector<std::pair<std::vector<unsigned>, size_t>> warm;
    for (int which = 0; which < 3; ++which)
        warm.push_back(make(which));
    // Lifts the refusal before the checks, since it would otherwise reach into whatever runs next
    // in the process.
    dsp_sdk_test::failAllocationsAfter(-1);
    EXPECT_EQ(warm, cold);
    EXPECT_EQ(log.count("AR_ASSERT"), 0u) << "no refused allocation was asked for";
}

// A huge configured keyframe limit asks for no more room than the map has keyframes.
TEST(SourceMapSlice, FromPointsWithAHugeLimitReservesWhatTheMapHolds) {
    // Reserving by the limit would ask for room for four billion ids. The map has 8 keyframes, so
    // a capacity of at most 16 shows that its size bounds the request.
    HandMap h;
    MapPointIdVector points = h.bundles[{0, 2}];
    SourceMapSliceMaker maker;
    SourceMapSlice slice;
    LogCapture log(AR::Common::Logger::ERROR);
    maker.makeFromPoints(h.map.get(), points, size_t(4000000000u), 0.f, slice, false);
    EXPECT_EQ(keyframesOf(slice), (std::set<unsigned>{0, 2}));
    EXPECT_LE(slice.getKeyframeIds().capacity(), 16u);
    EXPECT_EQ(log.count("AR_ASSERT"), 0u);
}

// Random maps, random makers: the invariants hold whatever the selection.
TEST(SourceMapSlice, RandomMapsKeepListsAndBitsInStep) {
    std::mt19937 rng(77);
    for (int trial = 0; trial < 20; ++trial) {
        MapPtr map = newMap();
        std::vector<SourceKeyframe::Ptr> kfs;
        // Gives 3 to 12 keyframes. The index modulo 3 decides the role: 0 is a primary, 1 a
        // secondary joined to the keyframe before it, and 2 a primary on its own.
        const int n = 3 + int(rng() % 10);
        for (int i = 0; i < n; ++i) {
            KeyframeRecipe s;
            s.uid = uint16_t(i);
            s.flags = (i % 3 == 1) ? 0u : uint32_t(KEYFRAME_PRIMARY_CAMERA);
            s.cameraToWorld = poseAt(float(i), 0, -5);
            kfs.push_back(addKeyframe(*map, s));
            if (i % 3 == 1) {
                KeyframeIdStereoVector sec;
                sec.push_back(kfs.back()->getId());
                map->addStereoKeyframeGroup(kfs[size_t(i - 1)]->getId(), sec);
            }
        }
        MapPointIdVector all;
        for (int p = 0; p < 60; ++p) {
            auto point = addPoint(*map, AR::Math::Vec3F(0, 0, float(p)));
            for (auto& k : kfs)
                if (rng() % 3 == 0) {
                    const ObservationId o = observe(*k, *point);
                    // About one sighting in five becomes an outlier, so a maker that took outlier
                    // observations into its point list would be caught by expectConsistent.
                    if (rng() % 5 == 0) map->makeObservationOutlier(point->getId(), o, k->getId());
                }
            all.push_back(point->getId());
        }
        // Some removals leave free slots behind.
        map->removeMapPoint(all[3]);
        map->removeKeyframeGroup(kfs[size_t(n - 1)]->getId());
        // Comes after the removals, so that the shared-point counts describe the map the makers
        // will read.
        map->getMapVoter().update(map.get());
        SourceMapSliceMaker maker;
        SourceMapSlice slice, other;
        const size_t inner = rng() % 3, maxK = 1 + rng() % 6;
        // Leaves out the last keyframe, whose group has just been removed.
        const KeyframeId master = kfs[rng() % size_t(n - 1)]->getId();
        maker.makeFromKeyframeNeighbours(map.get(), master, inner, maxK, int(rng() % 4), 0.f, rng() % 2, slice);
        expectConsistent(*map, slice, inner);
        maker.makeFromPoints(map.get(), all, maxK, 0.1f * float(rng() % 5), other, rng() % 2);
        expectConsistent(*map, other);
        slice.merge(other);
        // Completeness is not asked for: the first slice may list keyframes beyond its inner
        // limit, whose points were not taken, and the merge does not add them.
        expectConsistent(*map, slice, 0, false);
        maker.makeFull(map.get(), slice);
        expectConsistent(*map, slice);
    }
}

} // namespace
