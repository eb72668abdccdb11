// The map manager's copy refresh: which slice a new copy holds, which pool
// entry it goes into, and when a returned copy makes the checks ask the
// command thread (here a counting scheduler) for a new one.
#include "SLAM/Mapper/MapManager.h"

#include "MapManagerFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using Manager = SLAM::Mapper::MapManager;

// The tests build a corridor of keyframes 0.3 apart, set what a copy depends on (flags, camera
// pose, recently tracked points) and call updateMapCopy. The outcome is read from the copier's
// master keyframe, the pool entry with the highest revision and the captured log. The tests for
// the checks first make a copy around keyframe 3, because a check compares against the copier's
// master, then feed points, sightings or a pose and count the scheduler's requests. Requests are
// just recorded, so a test that wants the resulting copy has to call updateMapCopy itself.
std::set<unsigned> keyframesOf(const Map& copy) {
    std::set<unsigned> ids;
    for (const Keyframe& k : copy.keyframes)
        ids.insert(k.getUniqueId().get());
    return ids;
}

// Holds a manager and one map without deriving from the gtest class, so a test can also create
// several of them as local objects, one for each table row.
struct Scenario : ManagerFixture {
    SourceMap* map = nullptr;
    std::vector<SourceKeyframe::Ptr> keyframes;

    // Fills the map and then sets the times, so the voter is updated a second time after the
    // keyframes were changed. Call it before using id() or meta(), which dereference map.
    void build(int n, const char* name = "m") {
        map = create(name);
        keyframes = corridor(*map, n);
        for (size_t i = 0; i < keyframes.size(); ++i) {
            keyframes[i]->avgSceneDepth = 4.f;
            // Creation times rise with the index (100, 101, ...), which makes keyframe n - 1 the
            // newest. The tests of the fallback to the newest keyframe expect 16 of 17 and 17 of
            // 18 for this reason.
            keyframes[i]->creationTime = AR::Common::TimeStamp::fromNanoSeconds(100 + i);
        }
        map->getMapVoter().update(map);
    }
    MapId id() const { return map->getMapInfo().id; }
    // This overload hides the base's meta(SourceMap*), so the call has to name ManagerFixture
    // explicitly.
    Manager::SourceMapMeta& meta() { return ManagerFixture::meta(map); }
    // The copy the last update filled: the newest one.
    const Map& newest() {
        // The comparison is strict, so of two entries with the same revision the lower index wins.
        // Call refresh() between two copies when the later one is to be found.
        const Map* best = nullptr;
        for (const Manager::MapPoolEntry& e : meta().mapPool)
            if (!best || e.map->mapInfo.rev > best->mapInfo.rev)
                best = e.map;
        return *best;
    }
    // Uses the corridor's default spacing: i = 12 gives x = 3.6, exactly where keyframe 12 stands.
    // A corridor built with another spacing would need another factor.
    void poseAtKeyframe(int i) { meta().cameraPose = poseAt(0.3f * float(i), 0.f, 0.f); }
    // Points seen by keyframe a, the first `both` of them by keyframe b too.
    std::vector<uint32_t> sharedPoints(int a, int b, int count, int both) {
        std::vector<uint32_t> ids;
        for (int i = 0; i < count; ++i) {
            // The positions are the same whatever a and b are. Which keyframe gets a vote is
            // decided by the observe() calls below.
            auto p = addPoint(*map, AR::Math::Vec3F(1.6f + 0.001f * float(i), 0.f, 3.f));
            observe(*keyframes[size_t(a)], *p);
            // With count 103 and both 100, points 0 to 99 are seen by a and b and points 100 to
            // 102 by a alone, so a has 103 votes and b has 100.
            if (i < both)
                observe(*keyframes[size_t(b)], *p);
            ids.push_back(p->getId().getUniqueId().get());
        }
        // Brings the voter up to date with the new observations, which it would not know of
        // otherwise, and raises the revision.
        refresh(*map);
        return ids;
    }
    AR::Common::Vector<uint32_t> asList(const std::vector<uint32_t>& ids) {
        AR::Common::Vector<uint32_t> list;
        for (uint32_t i : ids)
            list.push_back(i);
        return list;
    }
    // A copy around keyframe 3: the copier's master.
    void masterAt3() {
        // Eighteen keyframes are more than the sixteen that are copied whole, so the copy is a
        // slice and the copier gets a master.
        build(18);
        poseAtKeyframe(3);
        // A failed ASSERT leaves just this helper, not the test that called it, which is also why
        // the helper returns void.
        ASSERT_TRUE(manager->updateMapCopy(id()));
        ASSERT_EQ(manager->getMapCopier().getMasterKeyframe().get(), 3u);
    }
};

// Joins the gtest class with a Scenario, so the test bodies use build(), meta() and the manager as
// their own members.
struct CopyTest : ::testing::Test, Scenario {};

TEST_F(CopyTest, CopyingOffTouchesNoEntry) {
    // Set before build(), because creating a map already makes a first copy; a later change would
    // find one entry filled.
    config.SLAM.Mapper.MapManager.mapCopyingEnabled = false;
    build(3);
    EXPECT_FALSE(manager->updateMapCopy(id()));
    for (const Manager::MapPoolEntry& e : meta().mapPool) {
        EXPECT_EQ(e.status, Manager::MAP_AVAILABLE);
        EXPECT_FALSE(e.map->mapInfo.id.isValid()) << "not even the copy at creation";
    }
}

TEST_F(CopyTest, UnknownAndInvalidMapsAreRefused) {
    build(2);
    // Opened after the map is built, so that lines logged during its creation do not count.
    LogCapture log(AR::Common::Logger::ERROR);
    MapId unknown;
    unknown.id = AR::Common::RuntimeUniqueStringId(std::string("nothing"));
    unknown.instance = 1;
    EXPECT_FALSE(manager->updateMapCopy(unknown));
    EXPECT_EQ(log.count("MapManager::updateMapCopy(): Could not find map with id 'nothing'"), 1u);
}

// Sixteen is the upper edge of copying a map whole; the next test adds one keyframe and gets a
// slice.
TEST_F(CopyTest, SixteenKeyframesAreCopiedWhole) {
    build(16);
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(newest().keyframes.size(), 16u);
}

TEST_F(CopyTest, SeventeenAreSlicedAroundThePoseClosestKeyframe) {
    build(17);
    poseAtKeyframe(12);
    LogCapture log(AR::Common::Logger::INFO);
    ASSERT_TRUE(manager->updateMapCopy(id()));
    // No tracked points were set, so the pose alone picks the centre of the slice.
    EXPECT_EQ(log.count("recentlytrackedMapPoints zero"), 1u);
    EXPECT_EQ(manager->getMapCopier().getMasterKeyframe().get(), 12u);
    const std::set<unsigned> copied = keyframesOf(newest());
    // The exact size of the slice is left open. It has to be smaller than the map and hold its
    // master.
    EXPECT_LT(copied.size(), 17u);
    EXPECT_EQ(copied.count(12), 1u);
    EXPECT_EQ(log.count("MapManager::updateMapCopy: Created new map copy of [Id 'm' / Gen 1] with rev"), 1u);
}

TEST_F(CopyTest, TheVotedKeyframeIsTheMasterWhenAsked) {
    config.SLAM.Mapper.MapManager.useCopyAroundMaster = true;
    build(18);
    // Points of keyframe 9 (seen by 9 and 10) and of keyframe 8 (seen by 8 and 9): 9 has most votes.
    std::vector<MapPointId> points;
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints()) {
        // Keyframe i's own points lie at x = 0.3 * i + 0.01 * j for j up to 19, so this range
        // takes 2.40 to 2.59 and 2.70 to 2.89 and stops short of 3.00. The margin of 0.001 absorbs
        // float rounding and stays below the point step of 0.01.
        const float x = p->getPosition()[0];
        if (x > 0.3f * 8.f - 1e-3f && x < 0.3f * 10.f - 1e-3f)
            points.push_back(p->getId());
    }
    // Two groups of 20. Keyframe 9 sees both and gets 40 votes; keyframes 8 and 10 see one group
    // each and get 20.
    ASSERT_EQ(points.size(), 40u);
    for (const MapPointId& p : points)
        meta().recentlyTrackedMapPoints.push_back(MapPointId(p.getUniqueId()));
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(manager->getMapCopier().getMasterKeyframe().get(), 9u);
}

TEST_F(CopyTest, PointCopiesWithoutMasterOrPoseSlices) {
    config.SLAM.Mapper.MapManager.useCopyAroundPose = false;
    build(18);
    // Takes the 20 points from x = 1.20 to 1.39. The corridor links them to keyframe 4 and to its
    // successor 5, which is why exactly these two are expected in the copy.
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints())
        if (p->getPosition()[0] > 0.3f * 4.f - 1e-3f && p->getPosition()[0] < 0.3f * 5.f - 1e-3f)
            meta().recentlyTrackedMapPoints.push_back(MapPointId(p->getId().getUniqueId()));
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(keyframesOf(newest()), (std::set<unsigned>{4, 5})) << "the keyframes that see the points";
    // No points and no pose slices: a warning and the newest keyframe.
    meta().recentlyTrackedMapPoints.clear();
    LogCapture log(AR::Common::Logger::WARNING);
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(log.count("Requesting a voted keyframe with no recently tracked points, this should never happen"), 1u);
    // Keyframe 17 has the highest creation time of the 18, which is 117.
    EXPECT_EQ(manager->getMapCopier().getMasterKeyframe().get(), 17u);
}

TEST_F(CopyTest, WithoutACameraThePoseSliceFallsBackToTheNewestKeyframe) {
    // Seventeen keyframes are needed here: a map of sixteen would be copied whole and would not
    // reach the pose slice.
    build(17);
    // Replaces the rig that corridor() installed. It has to come after build(), which would set
    // the cameras again.
    map->initCameras(CameraVectorPtr());
    LogCapture log(AR::Common::Logger::WARNING);
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(log.count("MapManager::updateMapCopy(): Pose based nearest keyframe is not returning valid keyframes"),
              1u);
    EXPECT_EQ(manager->getMapCopier().getMasterKeyframe().get(), 16u);
}

TEST_F(CopyTest, Tracker35CopiesAroundTheNewestLiveKeyframeWhenItsPointsVanished) {
    config.SLAM.isTracker3_5 = true;
    build(18);
    // Without this stamp keyframe 17, created at 117, would be the newest one and hide the choice
    // tested here.
    keyframes[17]->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(UINT64_MAX); // loaded: no live image
    // The other keyframes were created at 100 to 117, so 1000 puts keyframe 3 ahead of them
    // although it stands near the start of the corridor.
    keyframes[3]->creationTime = AR::Common::TimeStamp::fromNanoSeconds(1000);         // the newest live one
    // An id that no point of the map has. The list is not empty, yet it yields nothing to slice
    // around, so the fallback must also cover useless points.
    meta().recentlyTrackedMapPoints.push_back(MapPointId(MapPointId::UniqueId(999999u)));
    LogCapture log(AR::Common::Logger::INFO);
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(log.count("number of recentlyTrackedMapPoints = 1"), 1u);
    EXPECT_EQ(log.count("map pointer 999999 has become null"), 1u);
    EXPECT_EQ(log.count("recentlytrackedMapPoints zero or not useful, updating map copy from keyframe 3"), 1u);
    EXPECT_EQ(manager->getMapCopier().getMasterKeyframe().get(), 3u);
    EXPECT_EQ(log.count("mapInfo:: lcRev = 0, gbaRev = 0, rev = "), 1u);
    // A point that still has an inlier observation: the copy of its keyframes.
    meta().recentlyTrackedMapPoints.clear();
    // The 20 points from x = 1.80 to 1.99, which keyframes 6 and 7 see.
    for (const SourceMapPoint::Ptr& p : map->getMapPointSet().getMapPoints())
        if (p->getPosition()[0] > 0.3f * 6.f - 1e-3f && p->getPosition()[0] < 0.3f * 7.f - 1e-3f)
            meta().recentlyTrackedMapPoints.push_back(MapPointId(p->getId().getUniqueId()));
    // Raises the revision, so that newest() finds the second copy and not the one made around
    // keyframe 3.
    refresh(*map);
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(keyframesOf(newest()), (std::set<unsigned>{6, 7}));
}

// The stalest free entry is refilled: an older generation first, then a lower
// revision; equal copies give the lower index. Lent entries are never touched.
TEST_F(CopyTest, TheStalestFreeEntryIsRefilled) {
    build(3);
    // The Map objects stay with their entries and are refilled in place, so these pointers can be
    // compared across the rounds.
    const Map* entries[Manager::MAP_POOL_SIZE];
    for (int i = 0; i < Manager::MAP_POOL_SIZE; ++i)
        entries[i] = meta().mapPool[i].map;
    std::vector<int> filled;
    for (int round = 0; round < 6; ++round) {
        uint32_t revisions[Manager::MAP_POOL_SIZE];
        for (int i = 0; i < Manager::MAP_POOL_SIZE; ++i)
            revisions[i] = entries[i]->mapInfo.rev;
        // Each round needs a new revision; without it a refilled entry could not be told from an
        // untouched one.
        refresh(*map);
        ASSERT_TRUE(manager->updateMapCopy(id()));
        // A changed revision marks the entry as refilled. In the first round a filled entry other
        // than 0 counts as well, in case its new revision equals the old. Entry 0 is left out
        // there because it got the copy made at creation.
        for (int i = 0; i < Manager::MAP_POOL_SIZE; ++i)
            if (entries[i]->mapInfo.rev != revisions[i] || (round == 0 && !entries[i]->keyframes.empty() && i != 0))
                filled.push_back(i);
    }
    // Entry 0 holds the copy from creation, so the empty entries 1 to 4 go first. Then entry 0 is
    // the stalest, and after it entry 1, filled in the first round.
    EXPECT_EQ(filled, (std::vector<int>{1, 2, 3, 4, 0, 1}));
    // A lent entry stays as it is; with every entry lent no copy is made.
    for (Manager::MapPoolEntry& e : meta().mapPool) {
        e.status = Manager::MAP_CHECKED_OUT;
        e.clients = 1;
    }
    // Entry 2 was filled in the second round and is now the stalest, so it would be the next one
    // refilled if it were free.
    const uint32_t before = entries[2]->mapInfo.rev;
    refresh(*map);
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(manager->updateMapCopy(id()));
    // The failed assertion is logged and the call goes on to return false; it does not end the
    // process.
    EXPECT_EQ(log.count("AR_ASSERT mapCopyIdx != -1"), 1u);
    EXPECT_EQ(log.count("Every copy of map 'm' is lent; no new copy is made"), 1u);
    EXPECT_EQ(entries[2]->mapInfo.rev, before);
    // The marks were set by hand, with no client to return the copies, so they are undone by hand
    // before the fixture shuts the manager down.
    for (Manager::MapPoolEntry& e : meta().mapPool) {
        e.status = Manager::MAP_AVAILABLE;
        e.clients = 0;
    }
}

// ---- the checks on return

using CheckTest = CopyTest;

TEST_F(CheckTest, ANewMasterNeedsItsLead) {
    // Against 100 votes for the master, a lead of 3 is too small and a lead of 4 asks for a copy.
    // In the last row the master has no votes at all, which asks for another reason and writes its
    // own log line.
    const struct {
        int newVotes, oldVotes;
        size_t requests;
        size_t coverageLines;
    } cases[] = {{103, 100, 0, 0}, {104, 100, 1, 0}, {50, 0, 1, 1}};
    for (const auto& c : cases) {
        // A fresh scenario for each row, since the master and the list of requests would carry
        // over.
        Scenario t;
        t.masterAt3();
        const std::vector<uint32_t> points = t.sharedPoints(8, 3, c.newVotes, c.oldVotes);
        LogCapture log(AR::Common::Logger::INFO);
        // Handing in the points runs the check at once; no returned copy is needed.
        EXPECT_TRUE(t.manager->setRecentlyTrackerMapPoints(t.id(), t.asList(points)));
        EXPECT_EQ(t.scheduler.requests.size(), c.requests) << c.newVotes << " over " << c.oldVotes;
        EXPECT_EQ(log.count("MapManager::checkIfMapCopyNeedsUpdate(): sliceKfId = 3 votedKfId = 8"), 1u);
        EXPECT_EQ(log.count("MapManager::checkIfMapCopyNeedsUpdate(): Triggering map copy due to coverage improved by "
                            "0.00 percent - oldKf: 3, newKf: 8"),
                  c.coverageLines);
        // Counts the common start of the trigger lines, which shows that no other trigger fired as
        // well.
        EXPECT_EQ(log.count("Triggering map copy"), c.coverageLines) << "the vote lead logs nothing";
        if (c.requests) {
            EXPECT_EQ(t.scheduler.requests[0], std::make_pair(std::string("checkIfMapCopyNeedsUpdate"),
                                                              std::string("m")));
        }
    }
}

TEST_F(CheckTest, ManySightingsAskForACopyWhenTheTopKeyframeMoved) {
    const struct {
        int topKeyframe;
        size_t requests;
    } cases[] = {{8, 1}, {3, 0}};
    for (const auto& c : cases) {
        Scenario t;
        t.masterAt3();
        // For keyframe 8 the votes are 20 to 19, so the top keyframe differs from the master. For
        // keyframe 3 both arguments name the same keyframe, and 0 keeps it from observing a point
        // twice.
        const std::vector<uint32_t> points = t.sharedPoints(c.topKeyframe, 3, 20, c.topKeyframe == 3 ? 0 : 19);
        const Mapper::MapClientId client = t.manager->registerMapClient("t");
        size_t size = 0;
        const Map* copy = t.manager->getLatestMap(t.id(), client, size, {});
        MapPoint::SightingVector sightings;
        // The sightings cycle through the 20 points, so the queue grows to 1001 entries while few
        // points are involved.
        for (int i = 0; i < 1001; ++i)
            sightings.push_back(MapPoint::Sighting{points[size_t(i) % points.size()], AR::Math::Vec3F(0.f, 0.f, 1.f)});
        ASSERT_TRUE(t.manager->returnMap(client, copy, nullptr, &sightings, nullptr, false));
        LogCapture log(AR::Common::Logger::INFO);
        EXPECT_TRUE(t.manager->setRecentlyTrackerMapPoints(t.id(), t.asList(points)));
        // The list covers the whole scenario, so with keyframe 3 on top neither the return above
        // nor this check has asked, in spite of the full queue.
        EXPECT_EQ(t.scheduler.requests.size(), c.requests) << "top keyframe " << c.topKeyframe;
        EXPECT_EQ(log.count("Triggering map copy due to too many mapPointSightings 1001"), c.requests);
    }
}

TEST_F(CheckTest, ChecksStaySilentWithoutAMasterOrPoints) {
    map = create("m"); // no keyframes: the copier has no master yet
    AR::Common::Vector<uint32_t> points;
    // Thirty made-up ids; the map has no points. The call still succeeds and keeps them, as the
    // size check below shows.
    for (uint32_t i = 0; i < 30; ++i)
        points.push_back(2 * i + 1);
    EXPECT_TRUE(manager->setRecentlyTrackerMapPoints(id(), points));
    EXPECT_TRUE(scheduler.requests.empty());
    EXPECT_TRUE(manager->setRecentlyTrackerMapPoints(id(), AR::Common::Vector<uint32_t>()));
    EXPECT_EQ(meta().recentlyTrackedMapPoints.size(), 30u) << "an empty list leaves the old one";
    LogCapture log(AR::Common::Logger::ERROR);
    MapId unknown;
    unknown.id = AR::Common::RuntimeUniqueStringId(std::string("x"));
    unknown.instance = 1;
    EXPECT_FALSE(manager->setRecentlyTrackerMapPoints(unknown, points));
    EXPECT_EQ(log.count("MapManager::setRecentlyTrackerMapPoints(): Could not find map for given MapId"), 1u);
    manager->checkIfMapCopyNeedsUpdate(unknown);
    EXPECT_EQ(log.count("MapManager::checkIfMapCopyNeedsUpdate(): Cannot find map with id 'x'"), 1u);
    manager->checkIfSliceNeedsUpdateBasedonPose(nullptr, Pose());
    EXPECT_EQ(log.count("MapManager::checkIfSliceNeedsUpdateBasedonPose(): 'map' parameter is nullptr"), 1u);
}

TEST_F(CheckTest, APoseNearAnotherKeyframeAsksForACopyOnReturn) {
    masterAt3();
    const Mapper::MapClientId client = manager->registerMapClient("t");
    size_t size = 0;
    // Both steps run on one scenario and the requests add up, while the log is captured anew for
    // each step. The numbers agree because the first step adds nothing.
    const struct {
        int keyframe;
        size_t requests;
    } steps[] = {{3, 0}, {10, 1}};
    for (const auto& s : steps) {
        const Map* copy = manager->getLatestMap(id(), client, size, {});
        ASSERT_NE(copy, nullptr);
        const Pose pose = poseAt(0.3f * float(s.keyframe), 0.f, 0.f);
        LogCapture log(AR::Common::Logger::INFO);
        ASSERT_TRUE(manager->returnMap(client, copy, nullptr, nullptr, &pose, true));
        EXPECT_EQ(scheduler.requests.size(), s.requests) << "pose at keyframe " << s.keyframe;
        EXPECT_EQ(log.count("Triggering map copy due to change in closest keyframe - oldKf: 3, newKf: 10"), s.requests);
    }
    EXPECT_EQ(scheduler.requests[0].first, "checkIfSliceNeedsUpdateBasedonPose");
    // The pose is kept for the next copy's slice.
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(manager->getMapCopier().getMasterKeyframe().get(), 10u);
}

TEST_F(CheckTest, TheMostActiveKeyframesComeFromTheRecentPoints) {
    build(8);
    // Keyframe 5 gets 30 votes and keyframe 2 gets 10; the other six get none from these points.
    const std::vector<uint32_t> points = sharedPoints(5, 2, 30, 10);
    ASSERT_TRUE(manager->setRecentlyTrackerMapPoints(id(), asList(points)));
    SourceMapSlice slice;
    manager->getMostActiveKeyframes(id(), slice);
    std::set<unsigned> ids;
    for (const KeyframeId& k : slice.getKeyframeIds())
        ids.insert(k.getUniqueId().get());
    EXPECT_EQ(ids, (std::set<unsigned>{5, 2})) << "two keyframes for incremental release";
    // Without recent points: the newest keyframe's neighbourhood.
    meta().recentlyTrackedMapPoints.clear();
    manager->getMostActiveKeyframes(id(), slice);
    EXPECT_GT(slice.getKeyframeIds().size(), 0u);
}

} // namespace

namespace {

// A tracker that stays put asks for no copy, and only a copy applies what it
// hands back: the queues must not grow for as long as it stays.
TEST_F(CheckTest, AStillTrackersQueuedSightingsAskForTheCopyThatAppliesThem) {
    masterAt3();
    // Every point is seen by keyframe 3, the master, and none by keyframe 4. With the pose also at
    // keyframe 3, neither the votes nor the pose give a reason to ask.
    const std::vector<uint32_t> points = sharedPoints(3, 4, 20, 0);
    const Mapper::MapClientId client = manager->registerMapClient("t");
    MapPoint::SightingVector sightings;
    for (int i = 0; i < 500; ++i)
        sightings.push_back(MapPoint::Sighting{points[size_t(i) % points.size()], AR::Math::Vec3F(0.f, 0.f, 1.f)});
    const Pose still = poseAt(0.3f * 3.f, 0.f, 0.f);
    const size_t bound = 16u * size_t(config.SLAM.Mapper.MapManager.maxMapPointSightings);
    size_t firstRequest = 0;
    // Stops at the first request. The limit of 40 frames ends the loop if none comes; firstRequest
    // then stays 0 and the check below fails.
    for (size_t frame = 1; frame <= 40 && firstRequest == 0; ++frame) {
        size_t size = 0;
        const Map* copy = manager->getLatestMap(id(), client, size, {});
        ASSERT_NE(copy, nullptr);
        // The copy goes back in every frame; a client that still holds one would get null from the
        // next getLatestMap.
        ASSERT_TRUE(manager->returnMap(client, copy, nullptr, &sightings, &still, true));
        if (!scheduler.requests.empty())
            firstRequest = frame;
    }
    // After frame k the queue holds 500 * k sightings. If the configured limit were 1000, the
    // bound would be 16000: frame 32 reaches it exactly and frame 33, with 16500, is the first
    // above it, which is 16000 / 500 + 1.
    EXPECT_EQ(firstRequest, bound / sightings.size() + 1) << "the first return past the bound asks";
    ASSERT_FALSE(scheduler.requests.empty());
    // The reason names returnMap, so the request comes from the size of the queue and not from the
    // pose or vote check.
    EXPECT_EQ(scheduler.requests[0], std::make_pair(std::string("returnMap"), std::string("m")));
    // What the requested empty command leads to: the copy applies and empties the queue.
    ASSERT_TRUE(manager->updateMapCopy(id()));
    EXPECT_EQ(meta().mapPointSightings.size(), 0u);
}

} // namespace
