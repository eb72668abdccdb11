#include "SLAM/Mapper/OutlierDetector.h"

#include "SLAM/KPI.h"

#include "CommandFixtures.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::Mapper::OutlierDetector;

// Keyframes along x looking down +z, points at depth 4: every projection
// lands on an exact pixel, so offsets give exact reprojection errors.
struct DetectorTest : ::testing::Test, ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper;
    SourceMap* map = nullptr;
    std::vector<SourceKeyframe::Ptr> keyframes;
    KPI kpi;
    std::unique_ptr<OutlierDetector> detector;

    DetectorTest() {
        config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxTimeBasedRun = false;
        reset(6);
    }
    void reset(int numKeyframes) {
        detector.reset(new OutlierDetector(config));
        keyframes.clear();
        mapper.reset(new StandInMapper(config));
        map = mapper->createMap("m");
        for (int i = 0; i < numKeyframes; ++i)
            addKeyframeAt(poseAt(0.5f * float(i), 0.f, 0.f));
    }
    SourceKeyframe& addKeyframeAt(const Pose& cameraToWorld) {
        KeyframeRecipe s;
        s.uid = uint16_t(keyframes.size());
        s.cameraToWorld = cameraToWorld;
        s.camera = keyframeCamera(mapper->rig, 0);
        keyframes.push_back(addKeyframe(*map, s));
        return *keyframes.back();
    }
    // An observation dx pixels to the right of the true projection (both sides).
    ObservationId observeOff(SourceKeyframe& k, SourceMapPoint& p, float dx) {
        Vec2F pixel(100.f, 100.f);
        k.getIntrinsicCamera().tryProjectToPix(k.getPose() * p.getPosition(), pixel);
        pixel[0] += dx;
        const ObservationId id = p.addObservation(&k, pixel, Vec2F(0.f, 0.f), 0.f);
        SourceKeyframe::Observation o;
        o.mapPointId = p.getId();
        o.observationId = id;
        k.addObservation(o);
        return id;
    }
    SourceMapPoint::Ptr point(const std::vector<std::pair<int, float>>& observations, float x = 1.f) {
        SourceMapPoint::Ptr p = addPoint(*map, Vec3F(x, 0.25f, 4.f));
        for (const auto& o : observations)
            observeOff(*keyframes[size_t(o.first)], *p, o.second);
        return p;
    }
    std::vector<bool> inliers(const SourceMapPoint& p) const {
        std::vector<bool> flags;
        for (const SourceMapPoint::Observation* o : p.getObservations())
            flags.push_back(o->isInlier());
        return flags;
    }
    AsyncEvent run() {
        detector->execute(map->getMapInfo().id, mapper.get(), &kpi);
        kpi.fillSLAMKPIBuffers();
        EXPECT_EQ(kpi.outAsyncEvents.size(), 1u) << "every run hands an event over";
        return kpi.outAsyncEvents.empty() ? AsyncEvent() : kpi.outAsyncEvents[0];
    }
};

// Radius 12: e^2 <= 144 is an inlier; a point keeps 1 + n/2 (n > 3, else 2)
// good observations or becomes an outlier, unless it came from a 3D-2D correspondence.
TEST_F(DetectorTest, ReprojectionRulesOnKnownGeometry) {
    const auto a = point({{0, 0.f}, {1, 0.f}, {2, 13.f}});
    const auto b = point({{0, 0.f}, {1, 0.f}, {2, 12.f}});
    const auto c = point({{0, 0.f}, {1, 0.f}, {2, 13.f}, {3, 13.f}});
    const auto d = point({{0, 0.f}, {1, 0.f}, {2, 13.f}, {3, 13.f}});
    d->originKind = 2;
    const auto e = point({{0, 0.f}, {1, 0.f}, {2, 0.f}});
    map->makeObservationOutlier(e->getId(), e->getObservationForKeyframe(keyframes[2]->getId())->getId(),
                                keyframes[2]->getId());
    const auto f = point({{0, 0.f}});
    // Seen from a keyframe that looks the other way: behind it.
    SourceKeyframe& back = addKeyframeAt(Pose(AR::Math::SO3<float>::exp(Vec3F(0.f, 3.14159265f, 0.f)), Vec3F(1.f, 0.f, 0.f)));
    const auto g = point({});
    {
        const ObservationId id = g->addObservation(&back, Vec2F(320.f, 240.f), Vec2F(0.f, 0.f), 0.f);
        SourceKeyframe::Observation o;
        o.mapPointId = g->getId();
        o.observationId = id;
        back.addObservation(o);
    }
    for (int i = 0; i < 2; ++i) // enough keyframes added since: every point is due
        addKeyframeAt(poseAt(9.f + float(i), 0.f, 0.f));
    const uint32_t revision = map->getMapRevision();

    LogCapture log(AR::Common::Logger::INFO);
    const AsyncEvent event = run();
    EXPECT_EQ(inliers(*a), (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(a->getIsValid()) << "two of three fit";
    EXPECT_EQ(inliers(*b), (std::vector<bool>{true, true, true})) << "12 px is on the radius";
    EXPECT_FALSE(c->getIsValid()) << "two of four is below 3";
    EXPECT_TRUE(d->getIsValid()) << "a correspondence point stays";
    EXPECT_EQ(inliers(*d), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(inliers(*e), (std::vector<bool>{true, true, true})) << "fits again";
    EXPECT_FALSE(f->getIsValid()) << "one observation is below 2";
    EXPECT_FALSE(g->getIsValid()) << "behind its keyframe";

    EXPECT_EQ(event.outlierDetector_numPointsProcessed, 7);
    EXPECT_EQ(event.outlierDetector_numOutlierPoints, 3);      // c, f, g
    EXPECT_EQ(event.outlierDetector_numOutlierObservations, 6); // a 1, c 2, d 2, g 1
    EXPECT_EQ(map->getMapRevision(), revision + 1);
    // The first walk of a map ends after one lap of the slots, as later walks do.
    EXPECT_EQ(log.count("OutlierDetector::onExclusiveSourceMapAccess(): Tested 7 and skipped 0 out of 7 points "
                        "(outliers: 3 pts, 6 obs)"),
              1u);
    EXPECT_EQ(log.count("OutlierDetector [") , 1u);
    EXPECT_EQ(log.count("DONE time overall"), 1u);
}

TEST_F(DetectorTest, OnlyTheMajorityRuleRaisesNoRevision) {
    const auto lone = point({{0, 0.f}});
    const uint32_t revision = map->getMapRevision();
    const AsyncEvent event = run();
    EXPECT_FALSE(lone->getIsValid());
    EXPECT_EQ(event.outlierDetector_numOutlierPoints, 1);
    EXPECT_EQ(event.outlierDetector_numOutlierObservations, 0);
    EXPECT_EQ(map->getMapRevision(), revision);
}

TEST_F(DetectorTest, AnObservationOfAVanishedKeyframeIsLeftOutOfTheCount) {
    // 3 observations, one of them in keyframe 5, which goes: base 2, needed 2.
    const auto p = point({{0, 0.f}, {1, 0.f}, {5, 0.f}});
    map->removeKeyframe(keyframes[5]->getId());
    LogCapture log(AR::Common::Logger::ERROR);
    run();
    EXPECT_TRUE(p->getIsValid());
}

TEST_F(DetectorTest, PriorityRisesWhileWaitingAndRestsWhenNothingIsDue) {
    reset(5);
    point({{0, 0.f}, {1, 0.f}});
    SLAM::Mapper::AsynchronousMapperTask::MapSummary summary;
    summary.update(map);
    EXPECT_FLOAT_EQ(detector->estimatePriority(summary), 0.5f);
    EXPECT_FLOAT_EQ(detector->estimatePriority(summary), 0.55f);
    EXPECT_FLOAT_EQ(detector->estimatePriority(summary), 0.6f);
    run(); // tests the point
    EXPECT_FLOAT_EQ(detector->estimatePriority(summary), 0.5f) << "the wait count starts again";
    kpi.fillSLAMKPIBuffers();
    run(); // nothing due: a whole lap without a test
    EXPECT_EQ(detector->estimatePriority(summary), 0.f);
    point({{0, 0.f}, {1, 0.f}});
    summary.update(map);
    EXPECT_GT(detector->estimatePriority(summary), 0.f) << "a new point";

    reset(4);
    summary.update(map);
    EXPECT_EQ(detector->estimatePriority(summary), 0.f) << "4 keyframes";
}

TEST_F(DetectorTest, NothingIsTestedBelowTheSkipCountOrWithoutARadius) {
    reset(5);
    point({{0, 0.f}, {1, 13.f}});
    config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.mapPointSkipKeyframes = 6;
    LogCapture log(AR::Common::Logger::INFO);
    AsyncEvent event = run();
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, -1);
    EXPECT_EQ(event.outlierDetector_numOutlierObservations, -1);
    EXPECT_EQ(log.count("Tested "), 0u);
    EXPECT_EQ(log.count("DONE time overall"), 1u);

    config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.mapPointSkipKeyframes = 5;
    config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.observationInlierRadius = 0.f;
    const int requests = mapper->accessRequests;
    kpi.fillSLAMKPIBuffers();
    event = run();
    EXPECT_EQ(mapper->accessRequests, requests) << "no access at all";
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, -1);
    EXPECT_STREQ(event.name, "OutlierDetector");
}

// The count budget: more than 200 examined points end a run; the walk goes on
// from there and wraps round the slots.
TEST_F(DetectorTest, TheCountBudgetAndTheWalk) {
    for (int i = 0; i < 300; ++i)
        point({{0, 0.f}, {1, 0.f}}, 1.f + 0.25f * float(i % 8));
    LogCapture log(AR::Common::Logger::INFO);
    AsyncEvent event = run();
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, 201);
    EXPECT_EQ(log.count("Tested 201 and skipped 0 out of 300 points"), 1u);
    OutlierDetector::MapData& data = detector->getMapData(map->getMapInfo().id);
    EXPECT_EQ(data.cursor, 200u);
    kpi.fillSLAMKPIBuffers();
    event = run();
    EXPECT_EQ(log.count("Tested 99 and skipped 102 out of 300 points"), 1u);
    EXPECT_EQ(data.cursor, 101u);
    EXPECT_FALSE(data.nothingTested);
}

// The test times of points that have left the map (their last keyframe
// went) are forgotten at the next run; those of the others stay.
TEST_F(DetectorTest, TheTestTimesOfPointsThatLeftTheMapGoAtTheNextRun) {
    reset(8);
    std::vector<uint32_t> stay, leave;
    for (int i = 0; i < 6; ++i)
        stay.push_back(point({{0, 0.f}, {1, 0.f}}, 1.f + 0.25f * float(i))->getId().getUniqueId().get());
    for (int i = 0; i < 4; ++i)
        leave.push_back(point({{7, 0.f}}, 1.f + 0.25f * float(i))->getId().getUniqueId().get());
    run();
    OutlierDetector::MapData& data = detector->getMapData(map->getMapInfo().id);
    for (const std::vector<uint32_t>* ids : {&stay, &leave})
        for (const uint32_t id : *ids) ASSERT_EQ(data.lastTested.count(id), 1u) << id;
    ASSERT_TRUE(map->removeKeyframeGroup(keyframes[7]->getId()));
    run();
    for (const uint32_t id : leave) EXPECT_EQ(data.lastTested.count(id), 0u) << id;
    for (const uint32_t id : stay) EXPECT_EQ(data.lastTested.count(id), 1u) << id;
    EXPECT_EQ(data.lastTested.size(), stay.size());
}

// A count budget beyond the map (the largest unsigned value: no bound) still
// ends the first run after one lap of the slots, as every later run ends.
TEST_F(DetectorTest, ABudgetBeyondTheMapEndsTheFirstRunAfterOneLap) {
    config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector.maxPointsToTestPerRun = 0xFFFFFFFFu;
    for (int i = 0; i < 10; ++i)
        point({{0, 0.f}, {1, 0.f}}, 1.f + 0.25f * float(i % 8));
    LogCapture log(AR::Common::Logger::INFO);
    AsyncEvent event = run();
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, 10);
    EXPECT_EQ(log.count("Tested 10 and skipped 0 out of 10 points"), 1u);
    OutlierDetector::MapData& data = detector->getMapData(map->getMapInfo().id);
    EXPECT_EQ(data.cursor, 9u);
    kpi.fillSLAMKPIBuffers();
    event = run();
    EXPECT_EQ(log.count("Tested 0 and skipped 10 out of 10 points"), 1u);
    EXPECT_TRUE(data.nothingTested);
}

// The walk holds the map's exclusive access: a time budget that is not a
// number must still end a map's first run, whose walk has no start slot to stop at.
TEST_F(DetectorTest, ATimeBudgetThatIsNotANumberEndsTheRun) {
    auto& od = config.SLAM.Mapper.AsynchronousMapperTaskManager.OutlierDetector;
    od.maxTimeBasedRun = true;
    od.maxMsPerRun = std::numeric_limits<float>::quiet_NaN();
    reset(6);
    for (int i = 0; i < 300; ++i)
        point({{0, 0.f}, {1, 0.f}}, 1.f + 0.25f * float(i % 8));
    const AsyncEvent event = run();
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, 21) << "stops at the first budget check";
}

// A run whose budget goes on recently tested points leaves the due ones further
// on: the task keeps its priority until a whole lap found nothing due.
TEST_F(DetectorTest, DuePointsBeyondTheBudgetAreNotStarved) {
    std::vector<SourceMapPoint::Ptr> points;
    for (int i = 0; i < 300; ++i)
        points.push_back(point({{0, 0.f}, {1, 13.f}}, 1.f + 0.25f * float(i % 8)));
    OutlierDetector::MapData& data = detector->getMapData(map->getMapInfo().id);
    const int32_t now = int32_t(map->getKeyframeSet().getStats().numEverAdded);
    for (size_t i = 0; i < points.size(); ++i)
        OutlierDetector::getLastProcessedKf(data.lastTested, points[i]->getId().getUniqueId().get()) = i >= 250 ? 0 : now;
    data.cursor = 0;
    SLAM::Mapper::AsynchronousMapperTask::MapSummary summary;
    summary.update(map);
    AsyncEvent event = run();
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, 0);
    EXPECT_FALSE(data.nothingTested);
    EXPECT_GT(detector->estimatePriority(summary), 0.f);
    kpi.fillSLAMKPIBuffers();
    event = run();
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, 50) << "slots 250 .. 299";
    for (size_t i = 250; i < 300; ++i)
        EXPECT_FALSE(points[i]->getObservationForKeyframe(keyframes[1]->getId())->isInlier()) << i;
    // Then laps without anything due: the task rests.
    for (int i = 0; i < 3; ++i) {
        kpi.fillSLAMKPIBuffers();
        run();
    }
    summary.update(map);
    EXPECT_TRUE(data.nothingTested);
    EXPECT_EQ(detector->estimatePriority(summary), 0.f);
}

// Clearing a map gives it a new generation and restarts its point ids and its
// keyframe counter: the walk and the test ages of the old map must not hold
// the new map's points back.
TEST_F(DetectorTest, ANewGenerationOfTheMapStartsItsWalkAgain) {
    for (int i = 0; i < 20; ++i)
        point({{0, 0.f}, {1, 0.f}}, 1.f + 0.25f * float(i % 8));
    for (int i = 0; i < 20; ++i) // a late keyframe counter for the tested points
        addKeyframeAt(poseAt(9.f + 0.1f * float(i), 0.f, 0.f));
    EXPECT_EQ(run().outlierDetector_numPointsProcessed, 20);
    const uint16_t generation = map->getMapInfo().id.instance;
    ASSERT_TRUE(mapper->manager->clearSourceMap(map->getMapInfo().id));
    ASSERT_NE(map->getMapInfo().id.instance, generation);
    keyframes.clear();
    for (int i = 0; i < 6; ++i)
        addKeyframeAt(poseAt(0.5f * float(i), 0.f, 0.f));
    point({{0, 0.f}, {1, 13.f}});
    point({{0, 0.f}, {1, 0.f}});
    SLAM::Mapper::AsynchronousMapperTask::MapSummary summary;
    summary.update(map);
    EXPECT_GT(detector->estimatePriority(summary), 0.f);
    kpi.fillSLAMKPIBuffers();
    const AsyncEvent event = run();
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, 2) << "the new map's points are due";
    EXPECT_EQ(event.outlierDetector_numOutlierObservations, 1);
}

TEST_F(DetectorTest, TheEarlyExitFlag) {
    point({{0, 0.f}, {1, 13.f}});
    detector->mShallExitASAP = true;
    LogCapture log(AR::Common::Logger::INFO);
    const AsyncEvent event = run();
    EXPECT_EQ(log.count("OutlierDetector::onExclusiveSourceMapAccess(): Leaving early due to shallExitASAP()"), 1u);
    EXPECT_EQ(event.outlierDetector_numPointsProcessed, -1);
    EXPECT_STREQ(detector->getTaskName(), "OutlierDetector");
    EXPECT_STREQ(detector->getTypeName(), "OutlierDetector");
    EXPECT_TRUE(detector->isOfType(SLAM::Mapper::AsynchronousMapperTask::getClassType()));
}

} // namespace
