#include "SLAM/Mapper/MapPointObservationFinder.h"

#include "SLAM/KPI.h"

#include "AR/CV/Stereo/StereoRigUtils.h"

#include "LogCapture.h"
#include "RenderedWallMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using SLAM::Mapper::MapPointObservationFinder;
using Summary = SLAM::Mapper::AsynchronousMapperTask::MapSummary;

struct FinderWall : WallMap {
    KPI kpi;
    std::unique_ptr<MapPointObservationFinder> finder;
    FinderWall() { finder.reset(new MapPointObservationFinder(config, &kpi)); }
    void run() { finder->execute(map->getMapInfo().id, mapper.get(), &kpi); }
    int32_t observationsAddedKPI() {
        kpi.fillSLAMKPIBuffers();
        return kpi.outAsyncEvents.empty() ? -2 : kpi.outAsyncEvents[0].mappointObservFinder_numObservationAdded;
    }
    float distance(const Vec2F& a, const Vec2F& b) const { return std::hypot(a[0] - b[0], a[1] - b[1]); }
    // Four keyframes 0.3 m apart see a 5 x 3 grid; the point returned misses
    // its observation in the third keyframe.
    SourceMapPoint::Ptr gridWithOneObservationMissing() {
        for (float cx : {-0.3f, 0.f, 0.3f, 0.6f})
            addKeyframe(cx);
        SourceMapPoint::Ptr missing;
        for (int col = -2; col <= 2; ++col)
            for (int row = -1; row <= 1; ++row) {
                SourceMapPoint::Ptr p = addWallPoint(0.25f * float(col), 0.25f * float(row));
                for (size_t k = 0; k < 4; ++k)
                    if (!(col == 1 && row == 0 && k == 2))
                        see(k, *p);
                if (col == 1 && row == 0)
                    missing = p;
            }
        map->getKeyframeSet().rebuildStats();
        return missing;
    }
};

// The first run finds the grid's missing observation again.
TEST(MapPointObservationFinder, AMissingObservationIsFoundAgain) {
    FinderWall wall;
    const SourceMapPoint::Ptr missing = wall.gridWithOneObservationMissing();
    const uint32_t revision = wall.map->getMapRevision();

    Summary summary;
    summary.update(wall.map);
    EXPECT_FLOAT_EQ(wall.finder->estimatePriority(summary), 0.6f);
    LogCapture log(AR::Common::Logger::INFO);
    wall.run();
    const SourceMapPoint::Observation* found = missing->getObservationForKeyframe(wall.keyframes[2]->getId());
    ASSERT_NE(found, nullptr);
    EXPECT_LT(wall.distance(found->location, wall.truth(2, *missing)), 2.f);
    EXPECT_TRUE(found->isInlier());
    EXPECT_NE(wall.keyframes[2]->findObservation(missing->getId().getUniqueId()), nullptr) << "both sides";
    EXPECT_EQ(wall.finder->getNumObservationsAdded(), 1u);
    EXPECT_EQ(log.count("MapPointObservationFinder::executeWriteBack(): Added 1 observations"), 1u);
    EXPECT_EQ(wall.map->getMapRevision(), revision + 1);
    EXPECT_EQ(wall.observationsAddedKPI(), 1);
    EXPECT_EQ(wall.finder->getMapData(wall.map->getMapInfo().id).lastKeyframeUid, 1);

    // The walk goes on; nothing is due any more (every point was searched).
    log.clear();
    wall.run();
    EXPECT_EQ(wall.finder->getMapData(wall.map->getMapInfo().id).lastKeyframeUid, 2);
    EXPECT_EQ(log.count("Added "), 0u);
    EXPECT_EQ(wall.observationsAddedKPI(), 0);
    EXPECT_EQ(wall.map->getMapRevision(), revision + 1);
}

// The searches of points that have left the map (their last keyframe went)
// are forgotten at the next read-out; those of the others stay.
TEST(MapPointObservationFinder, TheSearchesOfPointsThatLeftTheMapGoAtTheNextReadOut) {
    FinderWall wall;
    wall.gridWithOneObservationMissing();
    wall.addKeyframe(0.9f);
    const SourceMapPoint::Ptr lone = wall.addWallPoint(0.9f, 0.5f);
    wall.see(4, *lone);
    wall.map->getKeyframeSet().rebuildStats();
    wall.run(); // the records are now the map's generation's
    MapPointObservationFinder::MapData& data = wall.finder->getMapData(wall.map->getMapInfo().id);
    ASSERT_EQ(data.mapNumber, wall.map->getMapInfo().id.instance);
    // Every point searched once, as far as the walk has gone.
    for (const SourceMapPoint::Ptr& p : wall.points) data.lastProcessed[p->getId().getUniqueId().get()] = 1;
    const size_t searched = data.lastProcessed.size();
    ASSERT_TRUE(wall.map->removeKeyframeGroup(wall.keyframes[4]->getId()));
    wall.run();
    EXPECT_EQ(data.lastProcessed.count(lone->getId().getUniqueId().get()), 0u);
    EXPECT_EQ(data.lastProcessed.size(), searched - 1);
    for (const SourceMapPoint::Ptr& p : wall.points) {
        if (p == lone)
            continue;
        EXPECT_EQ(data.lastProcessed.count(p->getId().getUniqueId().get()), 1u);
    }
}

// A search radius that no int holds is taken as the fallback radius of 3,
// as one that is not above 0 is, and the missing observation is found.
TEST(MapPointObservationFinder, ARadiusBeyondTheIntRangeSearchesWithTheFallback) {
    for (const float radius : {1e30f, INFINITY, 3e9f, NAN, -1.f}) {
        FinderWall wall;
        wall.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.inlierObservationRadius = radius;
        const SourceMapPoint::Ptr missing = wall.gridWithOneObservationMissing();
        wall.run();
        const SourceMapPoint::Observation* found = missing->getObservationForKeyframe(wall.keyframes[2]->getId());
        ASSERT_NE(found, nullptr) << radius;
        EXPECT_LT(wall.distance(found->location, wall.truth(2, *missing)), 2.f) << radius;
    }
}

// Keyframe 1 with its stereo secondary 2, and keyframe 3. A point that 2 sees
// off its true place and 3 sees right is found in 1; the consistency test
// against the observation in 2 passes only below the threshold.
struct StereoWall : FinderWall {
    SourceMapPoint::Ptr point;
    StereoWall() {
        addKeyframe(0.f);
        addKeyframe(0.1f, true, 0);
        addKeyframe(0.3f);
        KeyframeIdStereoVector secondaries;
        secondaries.push_back(keyframes[1]->getId());
        map->addStereoKeyframeGroup(keyframes[0]->getId(), secondaries);
        for (int col = -2; col <= 2; ++col)
            for (int row = -1; row <= 1; ++row) {
                SourceMapPoint::Ptr p = addWallPoint(0.25f * float(col), 0.25f * float(row));
                const bool target = col == 0 && row == 0;
                for (size_t k = 0; k < 3; ++k)
                    if (!(target && k == 0))
                        see(k, *p, target && k == 1 ? Vec2F(0.f, 2.5f) : Vec2F(0.f, 0.f));
                if (target)
                    point = p;
            }
        map->getKeyframeSet().rebuildStats();
    }
    const SourceMapPoint::Observation* inPrimary() const {
        return point->getObservationForKeyframe(keyframes[0]->getId());
    }
    const SourceMapPoint::Observation* inSecondary() const {
        return point->getObservationForKeyframe(keyframes[1]->getId());
    }
};

TEST(MapPointObservationFinder, AStereoPartnerThatDisagreesBecomesAnOutlier) {
    // Where the search finds the point in keyframe 1, and the error against 2 there.
    float error = 0.f;
    {
        StereoWall wall;
        wall.config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold = 1e9f;
        wall.run();
        ASSERT_NE(wall.inPrimary(), nullptr);
        const SourceKeyframe& a = *wall.keyframes[0];
        const SourceKeyframe& b = *wall.keyframes[1];
        const auto depth = [&](const SourceKeyframe& k) { return (k.getPose() * wall.point->getPosition())[2]; };
        ASSERT_TRUE(AR::CV::StereoRigUtils<float>::computeStereoCorrespondenceError(
            wall.inPrimary()->location, wall.inSecondary()->location, a.getIntrinsicCamera(), b.getIntrinsicCamera(),
            a.getPose(), b.getPose(), depth(a), depth(b), error, &a.getCamera()->getRSCorrector(),
            &b.getCamera()->getRSCorrector(), &a.velocity, &b.velocity));
        ASSERT_GT(error, 0.5f);
        EXPECT_LT(wall.distance(wall.inPrimary()->location, wall.truth(0, *wall.point)), 2.f);
    }
    // An error equal to the threshold disagrees: the partner's observation
    // becomes an outlier and keyframe 1 gets none.
    {
        StereoWall wall;
        wall.config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold = error;
        const uint32_t revision = wall.map->getMapRevision();
        LogCapture log(AR::Common::Logger::INFO);
        wall.run();
        EXPECT_EQ(wall.inPrimary(), nullptr);
        ASSERT_NE(wall.inSecondary(), nullptr);
        EXPECT_FALSE(wall.inSecondary()->isInlier());
        EXPECT_EQ(wall.finder->getOutlierObservations().size(), 1u);
        EXPECT_TRUE(wall.finder->getNewLinks().empty());
        EXPECT_EQ(log.count("Added "), 0u);
        EXPECT_EQ(wall.map->getMapRevision(), revision) << "no link, no revision";
    }
    // Just above it the link stands.
    {
        StereoWall wall;
        wall.config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold = std::nextafter(error, 1e9f);
        wall.run();
        ASSERT_NE(wall.inPrimary(), nullptr);
        EXPECT_TRUE(wall.inSecondary()->isInlier());
    }
    // Without the stereo test every found location is a link.
    {
        StereoWall wall;
        wall.config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold = 0.f;
        wall.config.SLAM.Mapper.Stereo.enabled = false;
        wall.run();
        EXPECT_NE(wall.inPrimary(), nullptr);
        EXPECT_TRUE(wall.inSecondary()->isInlier());
    }
}

// minUrgency 5: a point searched at counter 10 waits until 15.
// A point that neither keyframe of the stereo group sees: it is found in the
// primary first (a link), then in the secondary, which is tested against that
// link. Disagreeing, the earlier link is cleared and neither keyframe gets an
// observation, though the link still counts in the write-back's line.
TEST(MapPointObservationFinder, ALinkFoundEarlierInTheRunIsTestedAndClearedToo) {
    for (const bool agree : {true, false}) {
        StereoWall wall;
        SourceMapPoint::Ptr lone = wall.addWallPoint(0.125f, 0.125f);
        wall.see(2, *lone);
        wall.map->getKeyframeSet().rebuildStats();
        wall.config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold = agree ? 1e9f : 0.f;
        const uint32_t revision = wall.map->getMapRevision();
        LogCapture log(AR::Common::Logger::INFO);
        wall.run();
        size_t links = 0, valid = 0;
        for (const MapPointObservationFinder::NewLink& link : wall.finder->getNewLinks())
            if (link.mapPointId == lone->getId().getUniqueId().get()) {
                ++links;
                valid += link.valid ? 1u : 0u;
            }
        const bool inPrimary = lone->getObservationForKeyframe(wall.keyframes[0]->getId()) != nullptr;
        const bool inSecondary = lone->getObservationForKeyframe(wall.keyframes[1]->getId()) != nullptr;
        if (agree) {
            EXPECT_EQ(links, 2u);
            EXPECT_EQ(valid, 2u);
            EXPECT_TRUE(inPrimary);
            EXPECT_TRUE(inSecondary);
        } else {
            EXPECT_EQ(links, 1u) << "the secondary adds none";
            EXPECT_EQ(valid, 0u) << "the primary's link is cleared";
            EXPECT_FALSE(inPrimary || inSecondary);
            for (const auto& outlier : wall.finder->getOutlierObservations())
                EXPECT_NE(outlier.first.getUniqueId(), lone->getId().getUniqueId()) << "no partner observation to blame";
        }
        EXPECT_EQ(log.count("Added "), 1u) << agree;
        EXPECT_EQ(wall.map->getMapRevision(), revision + 1) << "raised for any link, valid or not";
    }
}

TEST(MapPointObservationFinder, UrgenciesOfProcessedAndNewPoints) {
    ConfiguredMapper c;
    MapPointObservationFinder finder(c.config, nullptr);
    AR::Common::Vector<MapPoint> points;
    for (uint32_t uid : {1u, 3u, 5u}) {
        MapPoint p;
        p.uniqueId = MapPointId::UniqueId(uid);
        points.push_back(p);
    }
    AR::Common::Map<uint32_t, int32_t> lastProcessed;
    lastProcessed[1] = 10;
    lastProcessed[5] = 2;
    finder.calculateUrgencies(points, lastProcessed, 14, 5);
    EXPECT_EQ(finder.getUnprocessedPoints(), (std::vector<uint32_t>{3}));
    std::vector<MapPointObservationFinder::MapPtUrgency> due = finder.getUrgencies();
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].mapPointId, 5u);
    EXPECT_EQ(due[0].urgency, 12);
    finder.calculateUrgencies(points, lastProcessed, 15, 5);
    due = finder.getUrgencies();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].mapPointId, 5u) << "the most urgent first";
    EXPECT_EQ(due[1].mapPointId, 1u);
    EXPECT_EQ(due[1].urgency, 5);
}

TEST(MapPointObservationFinder, APointEveryKeyframeObservesIsSearchedNowhere) {
    ConfiguredMapper c;
    MapPointObservationFinder finder(c.config, nullptr);
    Map copy;
    for (uint16_t uid : {1, 2, 3}) {
        copy.keyframes.push_back(Keyframe());
        copy.keyframes.back().uniqueId = KeyframeId::UniqueId(uid);
    }
    std::vector<MapPoint::Observation> observations(3);
    for (uint16_t i = 0; i < 3; ++i)
        observations[i].keyframeId = KeyframeId::UniqueId(uint16_t(3 - i));
    MapPoint all;
    all.observations = AR::Common::ArrayView<const MapPoint::Observation>(observations.data(), 3);
    EXPECT_EQ(finder.processMapPoint(copy, all), 0u);
    EXPECT_TRUE(finder.getSelectedKeyframes().empty());
    // Seen by 2 and 1 only: 3 is the one to search.
    all.observations = AR::Common::ArrayView<const MapPoint::Observation>(observations.data() + 1, 2);
    finder.selectKeyframesAndObservations(copy.keyframes, all.observations);
    EXPECT_EQ(finder.getSelectedKeyframes(), (std::vector<uint16_t>{3}));
}

// The priority: nothing below 3 keyframes; 0.6 for a new walk, then rising
// with the wait; 0 once the walk reached the newest live keyframe, and 0
// after a read-out that found too few live keyframes until a keyframe is added.
TEST(MapPointObservationFinder, Priority) {
    FinderWall wall;
    for (float cx : {0.f, 0.3f})
        wall.addKeyframe(cx, false);
    wall.map->getKeyframeSet().rebuildStats();
    Summary summary;
    summary.update(wall.map);
    EXPECT_EQ(wall.finder->estimatePriority(summary), 0.f) << "two keyframes";

    // A third one that was loaded from a map file: three keyframes, two live.
    SourceKeyframe& loaded = wall.addKeyframe(0.6f, false, KEYFRAME_PRIMARY_CAMERA | KEYFRAME_LOADED);
    loaded.dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(~0ull);
    wall.map->getKeyframeSet().rebuildStats();
    summary.update(wall.map);
    EXPECT_FLOAT_EQ(wall.finder->estimatePriority(summary), 0.6f);
    EXPECT_FLOAT_EQ(wall.finder->estimatePriority(summary), 0.6f) << "the wait count is not touched";
    LogCapture log(AR::Common::Logger::INFO);
    wall.run();
    EXPECT_EQ(log.count("Nothing to process after read-out"), 1u);
    EXPECT_EQ(wall.finder->estimatePriority(summary), 0.f) << "no spinning on a fruitless read-out";

    // A live keyframe joins: the walk starts.
    wall.addKeyframe(0.9f, false);
    summary.update(wall.map);
    EXPECT_FLOAT_EQ(wall.finder->estimatePriority(summary), 0.6f);
    wall.run(); // keyframe 1 (no map points in its copy: nothing to process)
    EXPECT_EQ(wall.finder->getMapData(wall.map->getMapInfo().id).lastKeyframeUid, 1);
    EXPECT_FLOAT_EQ(wall.finder->estimatePriority(summary), 0.6f);
    EXPECT_FLOAT_EQ(wall.finder->estimatePriority(summary), 0.65f);
    wall.run(); // 2
    wall.run(); // 4, the newest live one
    EXPECT_EQ(wall.finder->getMapData(wall.map->getMapInfo().id).lastKeyframeUid, 4);
    summary.update(wall.map);
    EXPECT_EQ(wall.finder->estimatePriority(summary), 0.f) << "the walk is at the newest live keyframe";

    // The same name for a new map (the next generation): the walk starts again.
    summary.mapId.instance = uint16_t(summary.mapId.instance + 1);
    EXPECT_FLOAT_EQ(wall.finder->estimatePriority(summary), 0.6f);
    EXPECT_EQ(wall.finder->getMapData(summary.mapId).lastKeyframeUid, KeyframeId::INVALID_UNIQUEID.get());
}

TEST(MapPointObservationFinder, Identity) {
    ConfiguredMapper c;
    MapPointObservationFinder finder(c.config, nullptr);
    EXPECT_STREQ(finder.getTaskName(), "MapPointObservationFinder");
    EXPECT_STREQ(finder.getTypeName(), "MapPointObservationFinder");
    EXPECT_TRUE(finder.isOfType(SLAM::Mapper::AsynchronousMapperTask::getClassType()));
    EXPECT_TRUE(finder.isEnabled());
    c.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointObservationFinder.enabled = false;
    EXPECT_FALSE(finder.isEnabled()) << "read in place";
}

} // namespace
