/*
 * Exercises MapVoter, which copies a map's points in update() and afterwards answers from that
 * copy: vote() counts, per keyframe slot, how many of the given points the keyframe sees, and
 * getPoseBasedClosestKeyframe() picks a keyframe by pose. The tests fill a small map, call
 * update(), then query; a change to the map stays invisible until the next update(). The voter
 * holds two halves that successive updates rebuild in turn, so a changed point counts as updated
 * in one pass and as reused in the next. The five counters in the log line of update() make this
 * visible, so several tests parse that line.
 */
#include "SLAM/MapVoter.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using SLAM::KeyframeId;
using SLAM::MapPointId;
using SLAM::MapVoter;
using SLAM::Pose;
using namespace SLAM::Testing;

constexpr float kPi = 3.14159265f;

// SO3::exp takes a rotation vector whose length is the angle in radians, so the degrees are
// converted first: 90 becomes about 1.5708 around y. Used as a camera-to-world pose, the second
// part is the camera centre in world coordinates.
Pose rotationAboutY(float degrees, const Vec3F& centre = Vec3F(0.f, 0.f, 0.f)) {
    return Pose(AR::Math::SO3<float>::exp(Vec3F(0.f, degrees * kPi / 180.f, 0.f)), centre);
}

// The five counters of the update's INFO line, in order: unchanged, reused,
// updated, updated observations, erased.
std::vector<size_t> updateCounters(const LogCapture& log) {
    // Takes the first line that parses completely. Without one the result is empty, so a
    // comparison with five expected counters fails instead of reading unset values.
    for (const std::string& line : log.lines()) {
        const size_t at = line.find("ms: ");
        if (line.find("MapVoter::update()") == std::string::npos || at == std::string::npos)
            continue;
        size_t c[5];
        // The counters start right after the four characters of "ms: ", hence the offset of 4; the
        // elapsed time before them varies and is skipped.
        if (std::sscanf(line.c_str() + at + 4,
                        "%zu unchangedPts, %zu reusedPts, %zu updatedPts, %zu updatedObs, %zu erasedPts", &c[0],
                        &c[1], &c[2], &c[3], &c[4]) == 5)
            return std::vector<size_t>(c, c + 5);
    }
    return {};
}

// The capture has to exist before update() runs and end after it, since the counters are
// obtainable only from the logged line. It lives for this one call, so counters of an earlier
// update cannot be picked up.
std::vector<size_t> updateAndCount(MapVoter& voter, const SLAM::SourceMap& map) {
    LogCapture log(AR::Common::Logger::INFO);
    voter.update(&map);
    return updateCounters(log);
}

// Votes per keyframe unique id, from a vote result.
std::map<int, int> votesById(const MapVoter::KeyframeCounts& counts) {
    // Slots without a keyframe carry the invalid id and are dropped here, so an expected map lists
    // live keyframes only. The order of the result is lost as well; tests that care about order
    // look at the vector itself.
    std::map<int, int> votes;
    for (const MapVoter::KfIdCount& c : counts)
        if (c.kfId != KeyframeId::INVALID_UNIQUEID.get())
            votes[c.kfId] = c.count;
    return votes;
}

// A map of three keyframes in slots 0, 1, 2 looking down +z from x = 0, 1, 2,
// and points in front of them.
struct SmallMap {
    MapPtr map = newMap();
    SLAM::SourceKeyframe::Ptr keyframes[3];
    std::vector<SLAM::SourceMapPoint::Ptr> points;

    SmallMap() {
        for (unsigned short i = 0; i < 3; ++i) {
            KeyframeRecipe recipe;
            // Unique ids 10, 11 and 12 differ from the slots 0, 1 and 2 on purpose of the checks:
            // a result that confused slot and id would not match.
            recipe.uid = static_cast<unsigned short>(10 + i);
            recipe.cameraToWorld = Pose(AR::Math::SO3<float>(), Vec3F(float(i), 0.f, 0.f));
            keyframes[i] = addKeyframe(*map, recipe);
        }
    }

    // The observers are indices into keyframes, not unique ids: {0, 2} means the keyframes with
    // ids 10 and 12. Each call also appends to points, so idsOf(m.points) covers every point made
    // this way.
    SLAM::SourceMapPoint::Ptr point(std::vector<int> observers, float x = 1.f) {
        SLAM::SourceMapPoint::Ptr p = addPoint(*map, Vec3F(x, 0.5f, 5.f));
        for (int k : observers)
            observe(*keyframes[k], *p);
        points.push_back(p);
        return p;
    }

    // The point must already be observed by that keyframe. The ASSERT macros return from this
    // helper only, so a failure here marks the test as failed but the test body carries on.
    void makeOutlier(const SLAM::SourceMapPoint::Ptr& p, int keyframe) {
        const SLAM::SourceMapPoint::Observation* obs =
            p->getObservationForKeyframe(keyframes[keyframe]->getId());
        ASSERT_NE(obs, nullptr);
        ASSERT_TRUE(map->makeObservationOutlier(p->getId(), obs->getId(), keyframes[keyframe]->getId()));
    }
};

using SLAM::MapPointIdVector;

MapPointIdVector idsOf(const std::vector<SLAM::SourceMapPoint::Ptr>& points) {
    MapPointIdVector ids;
    for (const auto& p : points)
        ids.push_back(p->getId());
    return ids;
}

// Votes per keyframe unique id for these points.
std::map<int, int> votesFor(const MapVoter& voter, const std::vector<SLAM::SourceMapPoint::Ptr>& points) {
    MapVoter::KeyframeCounts out;
    voter.vote(idsOf(points), out);
    return votesById(out);
}

TEST(MapVoterVote, EmptyListGivesEverySlotWithoutVotes) {
    SmallMap m;
    m.point({0, 1});
    MapVoter voter;
    voter.update(m.map.get());
    MapVoter::KeyframeCounts out;
    voter.vote(MapPointIdVector(), out);
    // One entry per keyframe slot is returned even when nothing was asked, so callers must not
    // read a non-empty result as a sign that votes exist.
    ASSERT_EQ(out.size(), 3u);
    for (const MapVoter::KfIdCount& c : out)
        EXPECT_EQ(c.count, 0);
    EXPECT_EQ(votesById(out), (std::map<int, int>{{10, 0}, {11, 0}, {12, 0}}));
}

TEST(MapVoterVote, CountsInlierObservationsOnly) {
    SmallMap m;
    const auto p = m.point({0, 1, 2});
    // Keyframe 11 still observes the point, but as an outlier; it stays in the result with 0 votes
    // rather than disappearing.
    m.makeOutlier(p, 1);
    MapVoter voter;
    voter.update(m.map.get());
    EXPECT_EQ(votesFor(voter, {p}), (std::map<int, int>{{10, 1}, {11, 0}, {12, 1}}));
}

TEST(MapVoterVote, MostVotedFirstWithObservationCountsPerSlot) {
    SmallMap m;
    m.point({2});
    m.point({1, 2});
    m.point({0, 1, 2});
    const auto outlier = m.point({0, 2});
    m.makeOutlier(outlier, 0);
    MapVoter voter;
    voter.update(m.map.get());
    MapVoter::KeyframeCounts out;
    voter.vote(idsOf(m.points), out);
    ASSERT_EQ(out.size(), 3u);
    // Id 12 sees all four points. Id 10 sees the third and fourth, but the fourth as an outlier,
    // so it has 2 observations, 1 inlier and 1 vote. The two last columns describe the keyframe's
    // slot, while count depends on the ids passed in.
    const int expected[3][4] = {
        {12, 4, 4, 4}, // kfId, count, observations, inliers
        {11, 2, 2, 2},
        {10, 1, 2, 1},
    };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].kfId, expected[i][0]) << i;
        EXPECT_EQ(out[i].count, expected[i][1]) << i;
        EXPECT_EQ(out[i].numObservations, expected[i][2]) << i;
        EXPECT_EQ(out[i].numInlierObservations, expected[i][3]) << i;
    }
}

TEST(MapVoterVote, UnknownIdsCountNothing) {
    SmallMap m;
    const auto p = m.point({0});
    MapVoter voter;
    voter.update(m.map.get());
    MapPointIdVector ids;
    ids.push_back(MapPointId(MapPointId::UniqueId(9999)));
    ids.push_back(p->getId());
    // This unknown id also names slot 0. It must count nothing whatever point sits in that slot,
    // so a slot index alone is no proof of a match.
    ids.push_back(MapPointId(MapPointId::UniqueId(9998), MapPointId::SlotId(0)));
    MapVoter::KeyframeCounts out;
    voter.vote(ids, out);
    EXPECT_EQ(votesById(out), (std::map<int, int>{{10, 1}, {11, 0}, {12, 0}}));
}

TEST(MapVoterVote, SeesTheMapOfTheLastUpdateOnly) {
    SmallMap m;
    MapVoter voter;
    MapVoter::KeyframeCounts out;
    voter.vote(MapPointIdVector(), out);
    EXPECT_TRUE(out.empty()); // never updated

    const auto p = m.point({0});
    voter.update(m.map.get());
    // Changes the map behind the voter's back: the vote below still shows 0 for id 11, and only
    // the second update() turns it into 1.
    observe(*m.keyframes[1], *p); // after the update
    EXPECT_EQ(votesFor(voter, {p}), (std::map<int, int>{{10, 1}, {11, 0}, {12, 0}}));
    voter.update(m.map.get());
    EXPECT_EQ(votesFor(voter, {p}), (std::map<int, int>{{10, 1}, {11, 1}, {12, 0}}));
}

TEST(MapVoterVote, RemovedKeyframeLeavesAnEmptySlot) {
    SmallMap m;
    const auto p = m.point({0, 1, 2});
    ASSERT_TRUE(m.map->removeKeyframe(m.keyframes[1]->getId()));
    MapVoter voter;
    voter.update(m.map.get());
    MapVoter::KeyframeCounts out;
    voter.vote(idsOf({p}), out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(votesById(out), (std::map<int, int>{{10, 1}, {12, 1}}));
    // The freed slot 1 has no votes and is sorted behind the two keyframes with one vote each, so
    // it is found at index 2, not at its slot index.
    const MapVoter::KfIdCount& empty = out[2];
    EXPECT_EQ(empty.kfId, KeyframeId::INVALID_UNIQUEID.get());
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.numObservations, 0);
    EXPECT_EQ(empty.numInlierObservations, 0);
}

TEST(MapVoterUpdate, UnchangedPointsAreUpdatedThenReusedThenLeft) {
    SmallMap m;
    for (int i = 0; i < 5; ++i)
        m.point({0, 1});
    const auto changing = m.point({2});
    MapVoter voter;
    // unchanged, reused, updated, updated observations, erased
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{0, 0, 6, 11, 0}));
    // This pass rebuilds the other half, which is still empty, and takes all six points from the
    // half filled before. From the third pass on both halves are current and nothing is copied.
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{0, 6, 0, 0, 0}));
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{6, 0, 0, 0, 0}));

    observe(*m.keyframes[0], *changing); // its revision moves
    // Only the changed point is walked again, with both its observations, 2 and 0. The next pass
    // finds the other half outdated for this point and reuses the fresh copy, which gives the {5,
    // 1, 0, 0, 0} below.
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{5, 0, 1, 2, 0}));
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{5, 1, 0, 0, 0}));
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{6, 0, 0, 0, 0}));

    // The reused copy carries the new observation.
    EXPECT_EQ(votesFor(voter, {changing}), (std::map<int, int>{{10, 1}, {11, 0}, {12, 1}}));
}

TEST(MapVoterUpdate, LineReportsTheMapsFigures) {
    SmallMap m;
    m.point({0, 1});
    m.point({2});
    MapVoter voter;
    LogCapture log(AR::Common::Logger::INFO);
    voter.update(m.map.get());
    EXPECT_TRUE(log.contains("(Map has 3 keyframes, 2 points, 3 observations)"));
    log.clear();
    {
        // While this nested capture is active, the outer one, just cleared, must not receive the
        // line of the second update().
        LogCapture quiet(AR::Common::Logger::DEBUG);
        voter.update(m.map.get());
    }
    EXPECT_FALSE(log.contains("MapVoter::update()"));
}

TEST(MapVoterUpdate, RemovedPointsAreErasedInOnePass) {
    SmallMap m;
    for (int i = 0; i < 200; ++i)
        m.point({i % 3});
    // The voter needs two updates before the removal; after just one, the other half would be
    // empty and there would be nothing in it to erase.
    MapVoter voter;
    voter.update(m.map.get());
    voter.update(m.map.get()); // both halves hold every point
    std::vector<SLAM::SourceMapPoint::Ptr> kept, removed;
    // Every fourth point is kept: of 200 points 50 stay and 150 go. Each has exactly one observer,
    // so the kept ones must yield 50 votes in total.
    for (size_t i = 0; i < m.points.size(); ++i)
        (i % 4 ? removed : kept).push_back(m.points[i]);
    for (const auto& p : removed)
        ASSERT_TRUE(m.map->removeMapPoint(p->getId()));

    // The half rebuilt now was filled by the first update: its kept entries are current.
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{50, 0, 0, 0, 150}));
    EXPECT_EQ(votesFor(voter, removed), (std::map<int, int>{{10, 0}, {11, 0}, {12, 0}}));
    int total = 0;
    for (const auto& c : votesFor(voter, kept))
        total += c.second;
    EXPECT_EQ(total, 50);
    // The back half still held the removed points; the next update drops them too.
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{50, 0, 0, 0, 150}));
}

TEST(MapVoterUpdate, NullMapIsRefused) {
    MapVoter voter;
    LogCapture log;
    // A null map is logged and leaves the voter as if never updated: the vote below returns no
    // slots at all, not slots with zero votes.
    voter.update(nullptr);
    EXPECT_TRUE(log.contains("MapVoter::update()"));
    MapVoter::KeyframeCounts out;
    voter.vote(MapPointIdVector(), out);
    EXPECT_TRUE(out.empty());
}

TEST(MapVoterClear, EmptiesBothHalves) {
    SmallMap m;
    const auto p = m.point({0});
    MapVoter voter;
    voter.update(m.map.get());
    // The second update fills the other half too; otherwise clear() would be tested with one half
    // already empty.
    voter.update(m.map.get());
    LogCapture log;
    voter.clear();
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_TRUE(votesFor(voter, {p}).empty());
    EXPECT_FALSE(voter.getPoseBasedClosestKeyframe(Pose(), 90.f).isUniqueIdValid());
    // Nothing is left to reuse: the next update walks every point again.
    EXPECT_EQ(updateAndCount(voter, *m.map), (std::vector<size_t>{0, 0, 1, 1, 0}));
}

// Entries come from a pool: releasing the last shared_ptr gives the object back, and the next
// request receives the same object. Its id, revision and slots must look new again, or data of the
// previous point would leak into the next one.
TEST(MapVoterPool, EntriesAreRecycled) {
    std::shared_ptr<MapVoter::MapPtInfo> a = MapVoter::newMapPtInfo();
    EXPECT_FALSE(a->id.isUniqueIdValid());
    EXPECT_EQ(a->revision, 0xFFFFFFFFu);
    a->id = MapPointId(MapPointId::UniqueId(5));
    a->revision = 3;
    a->keyframeSlots.push_back(4);
    // Kept for comparison only; it must not be dereferenced after the reset below.
    const MapVoter::MapPtInfo* address = a.get();
    a.reset();
    const std::shared_ptr<MapVoter::MapPtInfo> b = MapVoter::newMapPtInfo();
    EXPECT_EQ(b.get(), address); // the one just returned
    EXPECT_FALSE(b->id.isUniqueIdValid());
    EXPECT_EQ(b->revision, 0xFFFFFFFFu);
    EXPECT_TRUE(b->keyframeSlots.empty());
}

// ---- closest keyframe by pose

struct PoseKeyframe {
    Pose cameraToWorld;
    float avgSceneDepth;
};

// Builds a fresh map and voter for each query. Unique ids are the vector indices, and the
// keyframes are added in that order, so the expected result can be given as an index for both id
// and slot.
KeyframeId closest(const std::vector<PoseKeyframe>& keyframes, const Pose& query, float maxAngle) {
    MapPtr map = newMap();
    for (size_t i = 0; i < keyframes.size(); ++i) {
        KeyframeRecipe recipe;
        recipe.uid = static_cast<unsigned short>(i);
        recipe.cameraToWorld = keyframes[i].cameraToWorld;
        // The depth is set before update(), because the voter works on what it saw then.
        addKeyframe(*map, recipe)->avgSceneDepth = keyframes[i].avgSceneDepth;
    }
    MapVoter voter;
    voter.update(map.get());
    return voter.getPoseBasedClosestKeyframe(query, maxAngle);
}

TEST(MapVoterClosestKeyframe, PicksTheNearestCentreThatQualifies) {
    const float nan = std::nanf("");
    const Pose origin;
    struct Case {
        const char* what;
        std::vector<PoseKeyframe> keyframes;
        Pose query;
        float maxAngle;
        int expected; // -1: none
    } const cases[] = {
        {"same place and orientation", {{origin, 2.f}}, origin, 57.29578f, 0},
        {"maxAngle 0 admits nothing", {{origin, 2.f}}, origin, 0.f, -1},
        {"scene depth 0 is not beyond depth 0", {{origin, 0.f}}, origin, 90.f, -1},
        {"query as deep as the scene", {{origin, 2.f}}, Pose(AR::Math::SO3<float>(), Vec3F(0, 0, 2.f)), 90.f, -1},
        {"query nearer than the scene", {{origin, 2.f}}, Pose(AR::Math::SO3<float>(), Vec3F(0, 0, 1.9f)), 90.f, 0},
        {"behind the keyframe counts as near", {{origin, 2.f}}, Pose(AR::Math::SO3<float>(), Vec3F(0, 0, -9.f)), 90.f, 0},
        {"50 degrees apart", {{origin, 2.f}}, rotationAboutY(50.f), 57.29578f, 0},
        {"60 degrees apart", {{origin, 2.f}}, rotationAboutY(60.f), 57.29578f, -1},
        {"opposite views", {{origin, 2.f}}, rotationAboutY(180.f), 190.f, 0},
        {"nearest of three",
         {{Pose(AR::Math::SO3<float>(), Vec3F(3, 0, 0)), 5.f},
          {Pose(AR::Math::SO3<float>(), Vec3F(-1, 0, 0)), 5.f},
          {Pose(AR::Math::SO3<float>(), Vec3F(0, 2, 0)), 5.f}},
         origin, 30.f, 1},
        {"the nearer one sees the query too far",
         {{Pose(AR::Math::SO3<float>(), Vec3F(0, 0, -1)), 0.5f}, {Pose(AR::Math::SO3<float>(), Vec3F(0, 0, -3)), 5.f}},
         origin, 30.f, 1},
        {"equal distances keep the first",
         {{Pose(AR::Math::SO3<float>(), Vec3F(1, 0, 0)), 5.f}, {Pose(AR::Math::SO3<float>(), Vec3F(-1, 0, 0)), 5.f}},
         origin, 30.f, 0},
        {"a NaN scene depth does not exclude", {{origin, nan}}, origin, 30.f, 0},
    };
    for (const Case& c : cases) {
        const KeyframeId found = closest(c.keyframes, c.query, c.maxAngle);
        if (c.expected < 0) {
            EXPECT_FALSE(found.isUniqueIdValid()) << c.what;
            // A failed search must leave both parts of the id invalid, since either could be used
            // for a lookup.
            EXPECT_FALSE(found.isSlotValid()) << c.what;
        } else {
            EXPECT_EQ(int(found.getUniqueId().get()), c.expected) << c.what;
            EXPECT_EQ(int(found.getSlot().get()), c.expected) << c.what;
        }
    }
}

TEST(MapVoterClosestKeyframe, DistanceIsBetweenTheCameraCentres) {
    // A keyframe turned 45 degrees whose centre is 1 from the query's, and one
    // not turned 1.5 away.
    const Pose turned = rotationAboutY(45.f, Vec3F(1.f, 0.f, 0.f));
    const Pose straight(AR::Math::SO3<float>(), Vec3F(0.f, 1.5f, 0.f));
    // The turned keyframe is listed second and must still win with distance 1 against 1.5; its 45
    // degrees are within the limit of 50.
    EXPECT_EQ(closest({{straight, 9.f}, {turned, 9.f}}, Pose(), 50.f).getUniqueId().get(), 1);
}

TEST(MapVoterClosestKeyframe, EachKeyframeIsFoundFromItsOwnCameraPose) {
    // Turned and moved keyframes; a query from where a keyframe stood, looking
    // its way, must find that one and no other (the query is camera to world,
    // the keyframes' poses world to camera).
    std::vector<PoseKeyframe> keyframes;
    for (int i = 0; i < 5; ++i) {
        // Axis and centre vary with i so that the poses are neither pure turns nor pure shifts.
        // The x coordinates lie 1.5 apart, so no two centres coincide and only the keyframe's own
        // centre is at distance 0.
        const Vec3F axis(0.3f * float(i) - 0.5f, 0.7f - 0.2f * float(i), 0.25f * float(i % 3));
        const Vec3F centre(1.5f * float(i), -0.8f * float(i % 2), 0.6f * float(i) - 1.f);
        keyframes.push_back({Pose(AR::Math::SO3<float>::exp(axis), centre), 3.f});
    }
    for (size_t i = 0; i < keyframes.size(); ++i)
        EXPECT_EQ(int(closest(keyframes, keyframes[i].cameraToWorld, 10.f).getUniqueId().get()), int(i)) << i;
}

} // namespace
