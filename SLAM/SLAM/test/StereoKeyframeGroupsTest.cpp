// The source map's stereo keyframe groups (the map copy's are in MapTest).
#include "SLAM/StereoKeyframeGroups.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using SLAM::KeyframeId;
using SLAM::KeyframeIdStereoVector;
using namespace SLAM::Testing;

using Ids = std::vector<std::pair<int, int>>; // (unique id, slot)

// Turns ids into plain pairs so that a comparison covers the slot as well as the unique id, and
// the order of the group too.
Ids idsOf(const KeyframeIdStereoVector& group) {
    Ids ids;
    for (const KeyframeId& id : group)
        ids.emplace_back(id.getUniqueId().get(), id.getSlot().get());
    return ids;
}

// An id built without a slot, as a caller would have it who knows only the unique id.
KeyframeId byUniqueId(unsigned short uid) {
    return KeyframeId(KeyframeId::UniqueId(uid));
}

KeyframeIdStereoVector group(std::vector<KeyframeId> ids) {
    KeyframeIdStereoVector v;
    for (const KeyframeId& id : ids)
        v.push_back(id);
    return v;
}

struct GroupMap {
    MapPtr map = newMap();
    // Primaries 30 and 40 in slots 0 and 1, secondaries 31 and 41 in 2 and 3.
    KeyframeId p, q, s, t;

    // The order of these calls decides the slots that the tests expect: 30 and 40 take 0 and 1,
    // then 31 and 41 take 2 and 3. No group is recorded yet; each test adds its own.
    GroupMap() {
        p = store(30, SLAM::KEYFRAME_PRIMARY);
        q = store(40, SLAM::KEYFRAME_PRIMARY);
        s = store(31, 0);
        t = store(41, 0);
    }
    KeyframeId store(unsigned short uid, uint32_t flags) {
        KeyframeRecipe recipe;
        recipe.uid = uid;
        recipe.flags = flags;
        return addKeyframe(*map, recipe)->getId();
    }
};

TEST(SourceMapStereoGroups, EitherKeyframeOfAPairYieldsSecondaryThenPrimary) {
    GroupMap g;
    LogCapture log;
    g.map->addStereoKeyframeGroup(g.p, group({g.s}));
    // The primary as recorded (with its slot) when the secondary is asked for ...
    EXPECT_EQ(idsOf(g.map->getStereoPairKeyframeIds(g.s)), (Ids{{31, 2}, {30, 0}}));
    // Asked without a slot, the map still answers with slot 2, so the lookup goes by unique id.
    EXPECT_EQ(idsOf(g.map->getStereoPairKeyframeIds(byUniqueId(31))), (Ids{{31, 2}, {30, 0}}));
    // ... and as passed in when the primary itself is.
    EXPECT_EQ(idsOf(g.map->getStereoPairKeyframeIds(g.p)), (Ids{{31, 2}, {30, 0}}));
    EXPECT_EQ(idsOf(g.map->getStereoPairKeyframeIds(KeyframeId(KeyframeId::UniqueId(30), KeyframeId::SlotId(7)))),
              (Ids{{31, 2}, {30, 0}})); // a stale slot is corrected by the lookup
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(SourceMapStereoGroups, ASecondaryMovesToItsNewPrimary) {
    GroupMap g;
    g.map->addStereoKeyframeGroup(g.p, group({g.s}));
    g.map->addStereoKeyframeGroup(g.q, group({g.s}));
    EXPECT_EQ(idsOf(g.map->getStereoPairKeyframeIds(g.s)), (Ids{{31, 2}, {40, 1}}));
    EXPECT_EQ(idsOf(g.map->getStereoPairKeyframeIds(g.p)), (Ids{{31, 2}, {30, 0}})); // P's list still names S
    // The secondary has one primary at a time, so 31 keeps a single entry that now points to 40.
    // The other table has two, since 30 and 40 both list 31.
    EXPECT_EQ(g.map->getPrimaryOfTable().size(), 1u);
    EXPECT_EQ(g.map->getSecondariesOfTable().size(), 2u);
}

TEST(SourceMapStereoGroups, TablesStaySortedByUniqueId) {
    GroupMap g;
    g.map->addStereoKeyframeGroup(g.q, group({g.t}));
    g.map->addStereoKeyframeGroup(g.p, group({g.s}));
    // Ids 9 and 8 were never stored in the map, yet their group is recorded. Being added last with
    // the lowest ids, they show that the order comes from the id and not from insertion.
    g.map->addStereoKeyframeGroup(byUniqueId(9), group({byUniqueId(8)}));
    std::vector<int> primaries, secondaries;
    for (const auto& entry : g.map->getSecondariesOfTable())
        primaries.push_back(entry.first.get());
    for (const auto& entry : g.map->getPrimaryOfTable())
        secondaries.push_back(entry.first.get());
    EXPECT_EQ(primaries, (std::vector<int>{9, 30, 40}));
    EXPECT_EQ(secondaries, (std::vector<int>{8, 31, 41}));
}

TEST(SourceMapStereoGroups, PrimaryWithoutSecondariesIsItsOwnGroup) {
    GroupMap g;
    LogCapture log;
    // Keyframe 40 is marked as primary, so having no secondaries is a normal state: it comes back
    // alone and nothing is logged.
    EXPECT_EQ(idsOf(g.map->getStereoPairKeyframeIds(g.q)), (Ids{{40, 1}}));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(SourceMapStereoGroups, KeyframeWithoutPrimaryIsReportedAndYieldsItself) {
    GroupMap g;
    for (const KeyframeId& id : {g.t, byUniqueId(99)}) { // unmarked, and not in the map
        // A new capture for each id, so a report for the first cannot satisfy the check for the
        // second.
        LogCapture log;
        const Ids alone = idsOf(g.map->getStereoPairKeyframeIds(id));
        ASSERT_EQ(alone.size(), 1u);
        // Only the unique id is compared, which leaves the slot of the returned id open.
        EXPECT_EQ(alone[0].first, int(id.getUniqueId().get()));
        EXPECT_TRUE(log.contains("getKeyFramePrimaryCam(id) != nullptr"));
    }
}

TEST(SourceMapStereoGroups, GroupOfTwoSecondariesIsRefused) {
    GroupMap g;
    LogCapture log;
    g.map->addStereoKeyframeGroup(g.p, group({g.s, g.t}));
    EXPECT_TRUE(log.contains("the group is not recorded"));
    // A refusal is complete: neither the primary nor one of the two secondaries leaves an entry
    // behind.
    EXPECT_TRUE(g.map->getPrimaryOfTable().empty());
    EXPECT_TRUE(g.map->getSecondariesOfTable().empty());
}

TEST(SourceMapStereoGroups, InvalidPrimaryIsReported) {
    GroupMap g;
    LogCapture log;
    // A default-constructed id has no valid unique id, which is the condition named in the
    // expected message.
    g.map->addStereoKeyframeGroup(KeyframeId(), group({g.s}));
    EXPECT_TRUE(log.contains("primaryKeyframe.isUniqueIdValid()"));
}

} // namespace
