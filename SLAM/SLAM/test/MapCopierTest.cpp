/*
 * Builds small source maps, fills a copy from them through MapCopier and checks what arrives:
 * keyframe order, points, observation views, support data, log lines and timing events. CopierMap
 * holds the source side and its configuration, and a test adds keyframes first, because points are
 * tied to them by index. The copier is then built from that configuration, so limits are set
 * before it. Copies that choose keyframes or a master by votes also need refreshVoter after the
 * last change to the map. Observations are compared with the live source map, which therefore must
 * not change between the copy and the check.
 */
#include "SLAM/MapCopier.h"

#include "SLAM/KPI.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using SLAM::KeyframeId;
using SLAM::MapCopier;
using SLAM::Pose;
using namespace SLAM::Testing;

// Keeps the copy's own order, so comparing the result with a vector checks the order too. Tests
// that promise no order turn it into a set first.
std::vector<int> keyframeIdsOf(const SLAM::Map& map) {
    std::vector<int> ids;
    for (const SLAM::Keyframe& k : map.keyframes)
        ids.push_back(k.getUniqueId().get());
    return ids;
}

// Every point's view lies in the copy's observation vector and holds what the
// source point holds for the copy's keyframes, in the source's order.
void expectObservationsMatchTheSource(const SLAM::Map& map, const SLAM::SourceMap& source) {
    // Running start of the next point's view. It grows by each view's size, so views must follow
    // each other without gap or overlap: sizes 2, 2 and 3 have to start at 0, 2 and 4.
    uint32_t next = 0;
    for (const SLAM::MapPoint& point : map.mapPoints) {
        // A failed ASSERT leaves only this function, not the test that called it; the checks after
        // the call still run.
        ASSERT_EQ(point.observations.data(), map.observations.data() + next) << point.getUniqueId().get();
        next += point.observations.size();
        const SLAM::SourceMapPoint* original =
            source.getMapPointSet().getMapPoint(SLAM::MapPointId(point.getUniqueId()));
        // The lookup goes by unique id, so a point that left the source after the copy would end
        // the comparison here.
        ASSERT_NE(original, nullptr);
        uint32_t i = 0;
        for (const SLAM::SourceMapPoint::Observation* obs : original->getObservations()) {
            // Outliers and observations from keyframes the copy does not hold are passed over
            // without advancing i, so i counts only what should have been copied.
            if (!obs->isInlier() || !map.getKeyframe(obs->getKeyframeId().getUniqueId()))
                continue;
            // Guards the indexing below when the copy holds fewer observations than expected; the
            // check after the loop catches the opposite case.
            ASSERT_LT(i, point.observations.size());
            const SLAM::MapPoint::Observation& copied = point.observations[i++];
            EXPECT_EQ(copied.observationId, obs->getId().getUniqueId());
            EXPECT_EQ(copied.keyframeId, obs->getKeyframeId().getUniqueId());
            EXPECT_EQ(copied.location[0], obs->location[0]);
            EXPECT_EQ(copied.undistortedLocation[1], obs->undistortedLocation[1]);
        }
        EXPECT_EQ(i, point.observations.size());
    }
    // The views together must use up the whole vector; observations belonging to no point would
    // make it longer than the sum.
    EXPECT_EQ(next, map.observations.size());
}

// A source map with its own configuration record: keyframes on a line looking
// down +z, points in front of them.
struct CopierMap {
    // Declared before the map, which is created from it: members are initialised in declaration
    // order.
    SLAM::Config_Vesk config = testConfig();
    MapPtr map{SLAM::SourceMap::create(config, nullptr)};
    std::vector<SLAM::SourceKeyframe::Ptr> keyframes;
    std::vector<SLAM::SourceMapPoint::Ptr> points;
    SLAM::KPI kpi;

    // Each keyframe stands 0.01 further along x than the one before, as the vector's size is read
    // before the new one is added: the third is placed at x = 0.02.
    SLAM::SourceKeyframe::Ptr keyframe(unsigned short uid, uint32_t flags = SLAM::KEYFRAME_PRIMARY) {
        KeyframeRecipe recipe;
        recipe.uid = uid;
        recipe.flags = flags;
        recipe.cameraToWorld = Pose(AR::Math::SO3<float>(), Vec3F(0.01f * float(keyframes.size()), 0.f, 0.f));
        keyframes.push_back(addKeyframe(*map, recipe));
        return keyframes.back();
    }
    // Ids continue from the current size, so keyframe i has id 100 + i as long as the fixture
    // holds only keyframes added here: three on an empty fixture get 100, 101 and 102.
    void keyframes_(int n) {
        for (int i = 0; i < n; ++i)
            keyframe(static_cast<unsigned short>(100 + keyframes.size()));
    }
    // n points, each seen by the keyframes given (indices into keyframes).
    void points_(int n, const std::vector<size_t>& observers) {
        // x repeats after 50 points and y after 30, but the depth keeps growing, so points of one
        // call stay apart: point 150 is back at x = y = 0 with depth 3.15. A second call starts
        // again at the same positions.
        for (int i = 0; i < n; ++i) {
            SLAM::SourceMapPoint::Ptr p =
                addPoint(*map, Vec3F(0.01f * float(i % 50), 0.01f * float(i % 30), 3.f + 0.001f * float(i)));
            for (size_t k : observers)
                observe(*keyframes[k], *p);
            points.push_back(p);
        }
    }
    // Covers the keyframes present at the time of the call, so they have to be added before the
    // points.
    std::vector<size_t> all() const {
        std::vector<size_t> indices;
        for (size_t i = 0; i < keyframes.size(); ++i)
            indices.push_back(i);
        return indices;
    }
    // The mapper refreshes the voter after changing the map; votes see that refresh.
    void refreshVoter() { map->getMapVoter().update(map.get()); }
    // Ids come in order of creation, with no check that the map still holds the points.
    SLAM::MapPointIdVector pointIds() const {
        SLAM::MapPointIdVector ids;
        for (const auto& p : points)
            ids.push_back(p->getId());
        return ids;
    }
};

// ---- whole map

TEST(MapCopierCopyAll, CopiesKeyframesPointsSupportDataAndAnchors) {
    // The two groups of points share keyframe 101 and together use three keyframes, so both the
    // point order and the per-point views are exercised.
    CopierMap m;
    m.keyframes_(3);
    m.points_(4, {0, 1});
    m.points_(2, {1, 2});
    m.map->initCameras(stereoRig());
    // The map's revision, adjustment data and active group are set before the copy, so the checks
    // below do not merely compare the values of a fresh map.
    m.map->incMapRev("test", true);
    m.map->updateMapInfoFromBundleAdjustment(7, 1.5f, 2.5f);
    m.map->getKeyframeSet().setActiveKeyframeGroupId(2);
    ASSERT_TRUE(m.map->addAnchor(SLAM::SourceAnchor::Ptr(new SLAM::SourceAnchor(Pose(), SLAM::SourceAnchor::createUniqueId(), *m.map))));

    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_TRUE(copier.copyAll(*m.map, copy, "client"));

    EXPECT_EQ(keyframeIdsOf(copy), (std::vector<int>{100, 101, 102}));
    EXPECT_EQ(copy.mapPoints.size(), 6u);
    // Four points seen twice and two points seen twice: 4 x 2 + 2 x 2 = 12.
    EXPECT_EQ(copier.getNumObservations(), 12u);
    EXPECT_EQ(copy.observations.size(), 12u);
    expectObservationsMatchTheSource(copy, *m.map);
    // The lookup must lead to the record inside the copy's own vector, hence the comparison of
    // addresses.
    EXPECT_EQ(copy.getMapPoint(m.points[5]->getId().getUniqueId()), &copy.mapPoints[5]);
    EXPECT_EQ(copy.getKeyframeIndex(KeyframeId::UniqueId(102)), 2u);
    // A whole-map copy has no master asked for; the first keyframe of the copy is reported.
    EXPECT_EQ(copier.getMasterKeyframe().get(), 100);
    // Support data.
    EXPECT_EQ(copy.cameras.get(), m.map->getCameras().get());
    EXPECT_EQ(copy.mapInfo.id.id, m.map->getMapInfo().id.id);
    EXPECT_EQ(copy.mapInfo.rev, m.map->getMapInfo().rev);
    EXPECT_EQ(copy.mapInfo.gbaRev, 1u);
    EXPECT_EQ(copy.sourceKeyframeCount, 3u);
    EXPECT_EQ(copy.sourceMapPointCount, 6u);
    EXPECT_EQ(copy.keyframeStats.numEverAdded, m.map->getKeyframeSet().getStats().numEverAdded);
    EXPECT_EQ(copy.bundleAdjustmentInfo.a, 7u);
    EXPECT_EQ(copy.bundleAdjustmentInfo.c, 2.5f);
    EXPECT_EQ(copy.activeKeyframeGroup, 2);
    // Anchors.
    ASSERT_EQ(copy.anchors.size(), 1u);
    EXPECT_TRUE(copy.anchors[0].hasReferenceKeyframe);
    // The summary line and the event.
    EXPECT_TRUE(log.contains("MapCopier::copyAll(client) ["));
    // The log is matched in two parts because the measured times between them differ from run to
    // run.
    EXPECT_TRUE(log.contains("ms for 3 keyframes, 6 map-points, 12 observations (source has 3 keyframes and 6 "
                             "map-points), 1 anchors"));
    const auto events = m.kpi.getMapCopyEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_STREQ(events[0].name, "copyAll");
}

// The caller's name only goes into the log line; the event is named after the method, so a null
// name leaves it unchanged.
TEST(MapCopierCopyAll, NullNamePrintsEmptyAndNoKPIIsFine) {
    CopierMap m;
    m.keyframes_(1);
    SLAM::Map copy;
    {
        MapCopier copier(m.config, &m.kpi);
        LogCapture log(AR::Common::Logger::INFO);
        EXPECT_TRUE(copier.copyAll(*m.map, copy, nullptr));
        EXPECT_TRUE(log.contains("MapCopier::copyAll() ["));
        EXPECT_STREQ(m.kpi.getMapCopyEvents()[0].name, "copyAll");
    }
    MapCopier alone(m.config, nullptr);
    EXPECT_TRUE(alone.copyAll(*m.map, copy, "x"));
    // The copy already held one keyframe from the block above. Still finding one shows that a copy
    // replaces the contents and does not append.
    EXPECT_EQ(copy.keyframes.size(), 1u);
}

TEST(MapCopierCopyAll, ManyObservationsMoveTheStorageAndTheViewsFollow) {
    CopierMap m;
    m.keyframes_(4);
    m.points_(300, {0, 1, 2, 3}); // 1200 observations, more than the 1024 a copy reserves
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    // Kept only to compare addresses. Once the vector has grown, this pointer must not be read,
    // and views set before the growth would point into the old storage.
    const SLAM::MapPoint::Observation* reserved = copy.observations.data();
    copier.copyAll(*m.map, copy, "many");
    EXPECT_NE(copy.observations.data(), reserved);
    EXPECT_EQ(copier.getNumObservations(), 1200u);
    expectObservationsMatchTheSource(copy, *m.map);
    // Warm: the second copy fits and moves nothing.
    const SLAM::MapPoint::Observation* grown = copy.observations.data();
    copier.copyAll(*m.map, copy, "many");
    EXPECT_EQ(copy.observations.data(), grown);
    expectObservationsMatchTheSource(copy, *m.map);
}

TEST(MapCopierCopyAll, MoreThanTheCopysKeyframesKeepsTheFirstInSliceOrder) {
    CopierMap m;
    m.keyframes_(70);
    // Ids run from 100 to 169 and the copy ends at 163, so observers 0, 1 and 63 are kept while 64
    // and 69 fall away.
    m.points_(3, {0, 1, 63, 64, 69}); // seen in kept and in left-out keyframes
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    LogCapture log;
    copier.copyAll(*m.map, copy, "large");
    // 70 keyframes less the 64 that fit leaves 6. The overflow is reported as a message and must
    // not raise an assertion.
    EXPECT_TRUE(log.contains("MapCopier::copySlicedMap(): the slice holds 6 keyframes more than the copy's 64"));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    ASSERT_EQ(copy.keyframes.size(), 64u);
    EXPECT_EQ(copy.keyframes[63].getUniqueId().get(), 163);
    // No observation names a keyframe the copy does not hold.
    for (const SLAM::MapPoint& p : copy.mapPoints) {
        EXPECT_EQ(p.observations.size(), 3u);
        for (const SLAM::MapPoint::Observation& o : p.observations)
            EXPECT_NE(copy.getKeyframe(o.keyframeId), nullptr);
    }
    // Three points with three remaining observations each; the two from left-out keyframes are not
    // counted.
    EXPECT_EQ(copier.getNumObservations(), 9u);
    expectObservationsMatchTheSource(copy, *m.map);
}

// ---- around a master keyframe

TEST(MapCopierAroundMaster, NeighbourhoodOfTheMaster) {
    CopierMap m;
    m.keyframes_(4);
    // The two groups share no keyframe, so nothing links 100 and 101 to 102 and 103, and only the
    // first 20 points belong to the neighbourhood.
    m.points_(20, {0, 1});
    m.points_(20, {2, 3}); // not connected to keyframe 0
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    EXPECT_TRUE(copier.copyAroundMaster(*m.map, m.keyframes[0]->getId(), copy, "around"));
    const std::vector<int> ids = keyframeIdsOf(copy);
    EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), (std::set<int>{100, 101}));
    EXPECT_EQ(copy.mapPoints.size(), 20u);
    // The reported master is the first entry of the slice the copier keeps.
    EXPECT_EQ(copier.getMasterKeyframe().get(), copier.getSlice().getKeyframeIds()[0].getUniqueId().get());
    expectObservationsMatchTheSource(copy, *m.map);
}

TEST(MapCopierAroundMaster, GoneMasterCopiesThePreviousSliceAgain) {
    CopierMap m;
    m.keyframes_(3);
    m.points_(15, {0, 1, 2});
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    // This copy leaves its slice in the copier; the second copy falls back on it.
    copier.copyAroundMaster(*m.map, m.keyframes[0]->getId(), copy, "first");
    ASSERT_EQ(copy.keyframes.size(), 3u);
    const KeyframeId::UniqueId master = copier.getMasterKeyframe();

    // Keyframe 1 leaves; a new keyframe takes its slot, so its old id (with
    // the slot) names another keyframe now.
    const KeyframeId old = m.keyframes[1]->getId();
    ASSERT_TRUE(m.map->removeKeyframe(old));
    m.keyframe(200);
    // The case depends on the slot being reused: a lookup by slot alone would find keyframe 200 in
    // place of 101.
    ASSERT_EQ(m.keyframes.back()->getId().getSlot(), old.getSlot());
    // The point listed second leaves too.
    const SLAM::MapPointId removedPoint = m.points[1]->getId();
    ASSERT_TRUE(m.map->removeMapPoint(removedPoint));

    LogCapture log;
    // A missing master is no failure: the call returns true and works from the old slice, as the
    // log line says.
    EXPECT_TRUE(copier.copyAroundMaster(*m.map, old, copy, "second"));
    EXPECT_TRUE(log.contains("MapCopier::copyAroundMaster(second): The master kf 101 no longer exists, working with "
                             "the previous data"));
    // The master stays the one of the first copy, not the id that was just asked for.
    EXPECT_EQ(copier.getMasterKeyframe(), master);
    // The previous slice, less what the map no longer holds.
    EXPECT_EQ(copy.keyframes.size(), 2u);
    EXPECT_EQ(copy.getKeyframe(KeyframeId::UniqueId(101)), nullptr);
    // Keyframe 200 sits in the slot the old slice names but was not part of that slice, so it must
    // not slip in.
    EXPECT_EQ(copy.getKeyframe(KeyframeId::UniqueId(200)), nullptr);
    EXPECT_EQ(copy.mapPoints.size(), 14u);
    EXPECT_EQ(copy.getMapPoint(removedPoint.getUniqueId()), nullptr);
    EXPECT_EQ(copier.getNumObservations(), 28u); // 14 points in the two keyframes left
    expectObservationsMatchTheSource(copy, *m.map);
}

// What a copy shares with keyframes it no longer holds must not stay alive
// through it: a removed keyframe's images go when the copy is refilled
// smaller or cleared.
TEST(MapCopierOwnership, RecordsLeftBehindGiveTheirImagesBack) {
    CopierMap m;
    m.keyframes_(3);
    m.points_(5, {0, 1, 2});
    // Holds one reference to each image, so the counts can be read after the keyframes are gone
    // and 1 means that nobody else holds the image.
    std::vector<AR::Common::Image::Ptr> depth;
    for (const auto& k : m.keyframes) {
        depth.push_back(AR::Common::Image::create(AR::Common::Image::Size(4, 3), AR::Common::PIXEL_FORMAT::DEPTH_FLOAT));
        k->setDepthImage(depth.back().get());
    }
    MapCopier copier(m.config, nullptr);
    SLAM::Map copy;
    copier.copyAll(*m.map, copy, "all");
    ASSERT_EQ(copy.keyframes.size(), 3u);
    for (const auto& d : depth)
        EXPECT_EQ(d->getRefCount(), 3); // the test, the source keyframe, the copy

    // Two keyframes leave the source map; the next fill holds one.
    for (size_t i : {1, 2})
        ASSERT_TRUE(m.map->removeKeyframe(m.keyframes[i]->getId()));
    // The fixture's own pointers would keep the removed keyframes, and with them their images,
    // alive; without this line the counts below could not drop to 1.
    m.keyframes.resize(1);
    copier.copyAll(*m.map, copy, "smaller");
    ASSERT_EQ(copy.keyframes.size(), 1u);
    EXPECT_EQ(depth[0]->getRefCount(), 3);
    // The copier still exists here, so a count of 1 also shows that its slice keeps no image.
    EXPECT_EQ(depth[1]->getRefCount(), 1);
    EXPECT_EQ(depth[2]->getRefCount(), 1);

    copy.clear();
    // Clearing the copy takes away its reference; the test and the source keyframe remain.
    EXPECT_EQ(depth[0]->getRefCount(), 2);
}

TEST(MapCopierAroundMaster, UnknownMasterOnANewCopierCopiesSupportDataOnly) {
    CopierMap m;
    m.keyframes_(2);
    m.points_(10, {0, 1});
    m.map->initCameras(stereoRig());
    ASSERT_TRUE(m.map->addAnchor(SLAM::SourceAnchor::Ptr(new SLAM::SourceAnchor(Pose(), SLAM::SourceAnchor::createUniqueId(), *m.map))));
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    // No earlier copy exists to fall back on, so the slice stays empty. The call still succeeds
    // and fills in what does not depend on a slice.
    EXPECT_TRUE(copier.copyAroundMaster(*m.map, KeyframeId(KeyframeId::UniqueId(999)), copy, "nothing"));
    EXPECT_TRUE(copy.keyframes.empty());
    EXPECT_TRUE(copy.mapPoints.empty());
    EXPECT_EQ(copy.cameras.get(), m.map->getCameras().get());
    // Counts the points of the source, not those copied, which is why it is 10 beside an empty
    // point list.
    EXPECT_EQ(copy.sourceMapPointCount, 10u);
    EXPECT_EQ(copy.anchors.size(), 1u);
    // With no keyframe copied, the master is an invalid id, which callers have to check before
    // using it.
    EXPECT_FALSE(KeyframeId(copier.getMasterKeyframe()).isUniqueIdValid());
}

TEST(MapCopierAroundMaster, EventLeavesTheAnchorsOut) {
    CopierMap m;
    m.keyframes_(2);
    m.points_(10, {0, 1});
    // Enough anchors that copying them takes measurable time.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(m.map->addAnchor(SLAM::SourceAnchor::Ptr(
            new SLAM::SourceAnchor(Pose(), SLAM::SourceAnchor::createUniqueId(), *m.map))));
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    LogCapture log(AR::Common::Logger::INFO);
    copier.copyAroundMaster(*m.map, m.keyframes[0]->getId(), copy, "timed");
    copier.copyAll(*m.map, copy, "timed");
    // The four times of each summary line; the last is the time spent on the anchors.
    float around[4] = {}, all[4] = {};
    for (const std::string& line : log.lines()) {
        // The times follow the first closing bracket and space. Lines without that mark carry none
        // and are skipped.
        const size_t at = line.find("] ");
        if (at == std::string::npos)
            continue;
        // Picks the array by the method named in the line; other lines yield null and are not
        // parsed.
        float* t = line.find("copyAroundMaster(timed)") != std::string::npos ? around
                   : line.find("copyAll(timed)") != std::string::npos        ? all
                                                                             : nullptr;
        if (t) {
            ASSERT_EQ(std::sscanf(line.c_str() + at + 2, "%f + %f + %f + %f", &t[0], &t[1], &t[2], &t[3]), 4);
        }
    }
    // With an anchor time of zero, a sum with it and one without it would be equal and the checks
    // below would prove nothing.
    ASSERT_GT(around[3], 0.f);
    const auto events = m.kpi.getMapCopyEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_STREQ(events[0].name, "copyAroundMaster");
    // The event sums the first three times only, while copyAll's takes all four. Times of 0.2 +
    // 0.3 + 0.1 + 0.4 would give 0.6 here and 1.0 there.
    EXPECT_NEAR(events[0].tOverall, around[0] + around[1] + around[2], 1e-5f);
    EXPECT_STREQ(events[1].name, "copyAll");
    EXPECT_NEAR(events[1].tOverall, all[0] + all[1] + all[2] + all[3], 1e-5f);
    EXPECT_GT(events[1].timestamp, 0.f);
}

// ---- slice caps

TEST(MapCopierCaps, SlicesAskForAtMost32KeyframesUnlessPointCopiesAreUncapped) {
    // With a limit of 40 and 45 keyframes, the uncapped switch lets a copy from points reach 40,
    // while a copy around a master stays at 32. A limit of -1 gives 32 in both, whatever the
    // switch says.
    struct Case {
        int32_t maxKeyframes;
        bool uncapped;
        size_t fromPoints, aroundMaster;
    } const cases[] = {{40, false, 32, 32}, {40, true, 40, 32}, {-1, false, 32, 32}, {-1, true, 32, 32}};
    for (const Case& c : cases) {
        CopierMap m;
        m.config.SLAM.MapCopier.maxKeyframes = c.maxKeyframes;
        m.config.SLAM.uncappedPointSlices = c.uncapped;
        m.keyframes_(45);
        // All 45 keyframes see all the points, so the limit alone decides how many are copied.
        m.points_(12, m.all());
        // Stands before the copier because the message about a negative limit is logged while the
        // copier is constructed.
        LogCapture log;
        MapCopier copier(m.config, &m.kpi);
        // A negative limit is a configuration error: the cap is used.
        EXPECT_EQ(log.contains("MapCopier: Vesk.SLAM.MapCopier.maxKeyframes is -1; 32 keyframes are copied at most"),
                  c.maxKeyframes < 0);
        SLAM::Map copy;
        m.refreshVoter();
        copier.copyFromPoints(*m.map, m.pointIds(), copy, "points");
        EXPECT_EQ(copy.keyframes.size(), c.fromPoints) << c.uncapped;
        copier.copyAroundMaster(*m.map, m.keyframes[0]->getId(), copy, "around");
        EXPECT_EQ(copy.keyframes.size(), c.aroundMaster) << c.uncapped;
    }
}

TEST(MapCopierCaps, SmallerConfiguredLimitHolds) {
    CopierMap m;
    // A limit below the cap of 32 is used as it is, for both kinds of copy; ten keyframes are
    // available to each.
    m.config.SLAM.MapCopier.maxKeyframes = 5;
    m.keyframes_(10);
    m.points_(12, m.all());
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    m.refreshVoter();
    copier.copyFromPoints(*m.map, m.pointIds(), copy, "points");
    EXPECT_EQ(copy.keyframes.size(), 5u);
    copier.copyAroundMaster(*m.map, m.keyframes[0]->getId(), copy, "around");
    EXPECT_EQ(copy.keyframes.size(), 5u);
}

// ---- from points and given frames

TEST(MapCopierFromPoints, KeyframesThatSeeThePointsMostVotedFirst) {
    CopierMap m;
    m.keyframes_(4);
    // Votes over the nine points asked for: keyframe 102 gets 6 + 3 = 9 and 101 gets 3. Keyframe
    // 100 sees none of them and 103 only points that were not asked for, so neither is copied.
    m.points_(6, {2});
    m.points_(3, {1, 2});
    m.points_(5, {3}); // not asked for
    SLAM::MapPointIdVector asked;
    for (size_t i = 0; i < 9; ++i)
        asked.push_back(m.points[i]->getId());
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    m.refreshVoter();
    // The lines naming single keyframes are looked for at VERBOSE; the other tests need no more
    // than the summary at INFO.
    LogCapture log(AR::Common::Logger::VERBOSE);
    copier.copyFromPoints(*m.map, asked, copy, "tracked");
    EXPECT_EQ(keyframeIdsOf(copy), (std::vector<int>{102, 101}));
    EXPECT_EQ(copier.getMasterKeyframe().get(), 102);
    EXPECT_TRUE(log.contains("MapCopier::copyFromPoints(tracked) ["));
    EXPECT_TRUE(log.contains("ms for 2 keyframes (master is 102), 9 map-points"));
    EXPECT_TRUE(log.contains("MapCopier::copyFromPoints keyframe ID in slice: 102"));
    EXPECT_TRUE(log.contains("MapCopier::copyFromPoints keyframe ID in slice: 101"));
    expectObservationsMatchTheSource(copy, *m.map);
}

TEST(MapCopierFromPoints, EmptyCopyReportsNoMaster) {
    CopierMap m;
    m.keyframes_(2);
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    LogCapture log(AR::Common::Logger::INFO);
    copier.copyFromPoints(*m.map, SLAM::MapPointIdVector(), copy, "none");
    EXPECT_TRUE(copy.keyframes.empty());
    // Without a keyframe there is no master, and the log prints -1 in its place.
    EXPECT_TRUE(log.contains("ms for 0 keyframes (master is -1)"));
}

TEST(MapCopierFrames, GivenKeyframesInTheirOrderWithTheMostVotedAsMaster) {
    CopierMap m;
    m.keyframes_(4);
    // Keyframe 103 gets 8 votes, 101 gets 2 and 100 none. Votes choose the master only: 100 is
    // copied although it has none, and 103 is master although it comes last in the list.
    m.points_(8, {3});
    m.points_(2, {1});
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    AR::Common::Vector<SLAM::MapVoter::KF_ID> frames;
    frames.push_back(101);
    frames.push_back(100);
    frames.push_back(103);
    m.refreshVoter();
    EXPECT_TRUE(copier.copyFrames(*m.map, m.pointIds(), copy, frames, "frames"));
    EXPECT_EQ(keyframeIdsOf(copy), (std::vector<int>{101, 100, 103}));
    EXPECT_EQ(copier.getMasterKeyframe().get(), 103);
    EXPECT_EQ(copy.mapPoints.size(), 10u);
    EXPECT_STREQ(m.kpi.getMapCopyEvents()[0].name, "copyFrames");
}

// ---- stereo groups

TEST(MapCopierStereo, GroupsOfThePrimariesAreCopiedWithSecondariesOutsideTheSlice) {
    CopierMap m;
    // Keyframe 10 leads a group with 11, which lacks the primary flag; 20 is a primary without a
    // group and without points.
    m.keyframe(10, SLAM::KEYFRAME_PRIMARY);
    m.keyframe(11, 0);
    m.keyframe(20, SLAM::KEYFRAME_PRIMARY);
    m.map->addStereoKeyframeGroup(m.keyframes[0]->getId(), [&] {
        SLAM::KeyframeIdStereoVector v;
        v.push_back(m.keyframes[1]->getId());
        return v;
    }());
    m.points_(5, {0}); // only the primary sees them
    MapCopier copier(m.config, &m.kpi);
    SLAM::Map copy;
    // This group must be gone afterwards, so the size checks below would find two entries if the
    // copy only added to the old ones.
    copy.addStereoKeyframeGroup(KeyframeId::UniqueId(50), SLAM::KeyframeUniqueIdStereoVector()); // left from before
    m.refreshVoter();
    copier.copyFromPoints(*m.map, m.pointIds(), copy, "stereo");
    EXPECT_EQ(keyframeIdsOf(copy), (std::vector<int>{10}));
    ASSERT_EQ(copy.stereoPrimaryOf.size(), 1u);
    ASSERT_EQ(copy.stereoSecondariesOf.size(), 1u);
    // The pairing is stored in both directions, secondary to primary and primary to secondaries,
    // and names 11 although the copy holds no keyframe record for it.
    EXPECT_EQ(copy.stereoPrimaryOf.begin()->first.get(), 11);
    EXPECT_EQ(copy.stereoPrimaryOf.begin()->second.get(), 10);
    EXPECT_EQ(copy.stereoSecondariesOf.begin()->first.get(), 10);
    const auto group = copy.getStereoPairKeyframeIds(KeyframeId::UniqueId(10));
    ASSERT_EQ(group.size(), 2u);
    // The secondary comes first in the returned pair.
    EXPECT_EQ(group[0].get(), 11);
}

} // namespace
