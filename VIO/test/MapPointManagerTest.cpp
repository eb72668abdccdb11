// Map-point statistics: the sighting table, projection against a pixel
// computed by hand from the distortion polynomial, the removal and
// trackability rules, the new-point modes and the best-observation choice
// over keyframes at known poses.
#include "VIO/MapPointManager.h"

#include "VIO/IVIOMapping.h"

#include "Common/VIO/Results.h"

#include "LogCapture.h"
#include "MapCopyFixture.h"

#include "../../SLAM/SLAM/test/SourceMapFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace VIO {
namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Testing::MapCopyFixture;
using Testing::worldToCameraAt;
using Stat = MapPointManager::MapPointStatistic;

// With no distortion, focal length 500 and principal point (320, 240), a camera-frame point (0, 0,
// z) lands on (320, 240) at every positive depth, so the tables can state pixel errors directly. A
// failed init is reported with EXPECT_TRUE because ASSERT_TRUE cannot be used in a function that
// returns a value.
AR::CV::Camera<float> pinhole() {
    AR::CV::Camera<float> camera;
    EXPECT_TRUE(camera.init(Vec2F(640.f, 480.f), Vec2F(500.f, 500.f), Vec2F(320.f, 240.f),
                            AR::Math::Vector<float, 6>(0.f, 0.f, 0.f, 0.f, 0.f, 0.f), Vec2F(0.f, 0.f), AR::CV::LINEAR));
    return camera;
}

// numObservations sets only the length of the view and must not exceed the 4 entries of the
// storage; the entries themselves are default-constructed. The default creation frame 7 differs
// from frame 40 of the sighting table, so a record that kept its starting frame can be told from
// an updated one.
SLAM::MapPoint point(uint32_t id, uint32_t creationFrame = 7, uint32_t numObservations = 0) {
    SLAM::MapPoint p;
    p.uniqueId = SLAM::MapPointId::UniqueId(id);
    p.frameAndBACount = SLAM::MapPoint::packFrameAndBACount(creationFrame, 0);
    // Static because the returned point carries a view of this array out of the function. All
    // points made here share it, so no test may depend on an observation's content.
    static SLAM::MapPoint::Observation storage[4];
    p.observations = AR::Common::ArrayView<const SLAM::MapPoint::Observation>(storage, numObservations);
    return p;
}

// Comparing field by field makes a failure name the counter, and the label names the table row. In
// the braced expectations the third value is the last tracked frame, followed by tracked, missed
// and keyframes seen.
void expectStat(const Stat& s, const Stat& e, const char* what) {
    EXPECT_EQ(s.numInliers, e.numInliers) << what;
    EXPECT_EQ(s.numOutliers, e.numOutliers) << what;
    EXPECT_EQ(s.lastTrackedFrame, e.lastTrackedFrame) << what;
    EXPECT_EQ(s.numTracked, e.numTracked) << what;
    EXPECT_EQ(s.numMissed, e.numMissed) << what;
    EXPECT_EQ(s.numKeyframesSeen, e.numKeyframesSeen) << what;
}

TEST(MapPointManagerTest, NewRecordStartsAtCreationFrame) {
    MapPointManager manager;
    const SLAM::MapPoint p = point(3, 123);
    // This lookup has to come before the first getMapPointStatistic, which creates the record;
    // findMapPointStatistic only looks and returns null for an unknown id.
    EXPECT_EQ(manager.findMapPointStatistic(3), nullptr);
    expectStat(manager.getMapPointStatistic(&p), Stat{0, 0, 123, 0, 0, 0}, "new");
    EXPECT_EQ(manager.numStatistics(), 1u);
    // A second query finds the same record.
    manager.getMapPointStatistic(&p).numInliers = 5;
    // The value written through the returned reference is found again by id, so the reference
    // leads to the stored record and not to a copy.
    EXPECT_EQ(manager.findMapPointStatistic(3)->numInliers, 5u);
}

// Each row applies one sighting to a fresh record, so the expected counters are exactly what that
// sighting added. Frame 40 replaces the creation frame 7 only in the rows where the point is
// tracked, visible and far enough in front of the camera. The 6-pixel limit is strict: 5.99 px
// counts as an inlier, 6 px as an outlier.
TEST(MapPointManagerTest, SightingTable) {
    // The camera sits at the world origin looking along +z; (0, 0, 1) projects to the principal point.
    const struct {
        const char* what;
        Vec3F position;
        // The tracked position to compare with the projection. The diagonal row is off by (3.6,
        // 4.8), and sqrt(12.96 + 23.04) = 6, so the error is the Euclidean distance; a test of
        // each axis alone would have called it an inlier.
        Vec2F pixel;
        bool tracked, visible;
        // Added to numKeyframesSeen whatever the outcome of the sighting: the row that passes 2
        // expects 2 although its point lies too near.
        uint32_t mark;
        Stat expected;
    } cases[] = {
        {"unseen", Vec3F(0.f, 0.f, 1.f), Vec2F(320.f, 240.f), false, false, 1, {0, 0, 7, 0, 0, 1}},
        {"tracked but not visible", Vec3F(0.f, 0.f, 1.f), Vec2F(320.f, 240.f), true, false, 0, {0, 0, 7, 0, 0, 0}},
        {"visible, missed", Vec3F(0.f, 0.f, 1.f), Vec2F(320.f, 240.f), false, true, 1, {0, 0, 7, 0, 1, 1}},
        {"exact", Vec3F(0.f, 0.f, 1.f), Vec2F(320.f, 240.f), true, true, 0, {1, 0, 40, 1, 0, 0}},
        {"5.99 px", Vec3F(0.f, 0.f, 1.f), Vec2F(325.99f, 240.f), true, true, 0, {1, 0, 40, 1, 0, 0}},
        {"6 px", Vec3F(0.f, 0.f, 1.f), Vec2F(326.f, 240.f), true, true, 0, {0, 1, 40, 1, 0, 0}},
        {"6 px diagonal", Vec3F(0.f, 0.f, 1.f), Vec2F(323.6f, 244.8f), true, true, 0, {0, 1, 40, 1, 0, 0}},
        {"0.005 in front", Vec3F(0.f, 0.f, 0.005f), Vec2F(320.f, 240.f), true, true, 2, {0, 1, 7, 0, 1, 2}},
        {"behind", Vec3F(0.1f, 0.f, -2.f), Vec2F(320.f, 240.f), true, true, 0, {0, 1, 7, 0, 1, 0}},
    };
    const AR::CV::Camera<float> camera = pinhole();
    Results results;
    for (const auto& c : cases) {
        // A new manager for each row, because the rows share id 11 and their counts would
        // otherwise add up.
        MapPointManager manager;
        const SLAM::MapPoint p = point(11);
        manager.updateMappointStats(&p, c.position, c.pixel, results, 0, camera, 40, c.tracked, c.visible, c.mark);
        expectStat(*manager.findMapPointStatistic(11), c.expected, c.what);
    }
}

// The depth 0.005 is positive, yet it takes the same path as a negative depth. The limit therefore
// lies above zero, which keeps the division by depth away from tiny values.
TEST(MapPointManagerTest, PointTooNearIsLoggedAsBehindCamera) {
    MapPointManager manager;
    const SLAM::MapPoint p = point(2);
    Results results;
    // The capture has to exist before the call whose message it is to see.
    LogCapture log;
    manager.updateMappointStats(&p, Vec3F(0.f, 0.f, 0.005f), Vec2F(320.f, 240.f), results, 0, pinhole(), 1, true,
                                true, 0);
    EXPECT_TRUE(log.contains("updateMappointStats called with a point behind the camera: "));
}

// The null check comes before the record lookup, which needs the point's id; hence the table stays
// empty.
TEST(MapPointManagerTest, NullMapPointIsLoggedAndIgnored) {
    MapPointManager manager;
    Results results;
    LogCapture log;
    manager.updateMappointStats(nullptr, Vec3F(0.f, 0.f, 1.f), Vec2F(320.f, 240.f), results, 0, pinhole(), 1, true,
                                true, 1);
    EXPECT_TRUE(log.contains("updateMappointStats called with a NULL map point!"));
    EXPECT_EQ(manager.numStatistics(), 0u);
}

// Records of points the source map no longer holds go when points have left
// it since the last release; the others stay. Without a removal nothing is
// walked (a record of an id the map never held waits for the next one).
TEST(MapPointManagerTest, TheRecordsOfPointsThatLeftTheMapGoAfterARemoval) {
    SLAM::Testing::MapPtr map = SLAM::Testing::newMap();
    SLAM::Testing::KeyframeRecipe recipe;
    recipe.camera = SLAM::Testing::keyframeCamera(SLAM::Testing::stereoRig(), 0);
    recipe.uid = 1;
    SLAM::SourceKeyframe::Ptr a = SLAM::Testing::addKeyframe(*map, recipe);
    recipe.uid = 2;
    SLAM::SourceKeyframe::Ptr b = SLAM::Testing::addKeyframe(*map, recipe);
    MapPointManager manager;
    std::vector<uint32_t> ids;
    // Points 0 and 1 are observed by both keyframes, points 2 and 3 only by the first. Removing
    // the first keyframe thus leaves points 2 and 3 without any observation.
    for (int i = 0; i < 4; ++i) {
        SLAM::SourceMapPoint::Ptr p = SLAM::Testing::addPoint(*map, Vec3F(0.1f * float(i), 0.f, 2.f));
        SLAM::Testing::observe(*a, *p);
        if (i < 2)
            SLAM::Testing::observe(*b, *p);
        ids.push_back(p->getId().getUniqueId().get());
        // This point is gone at the end of each pass, but its record stays usable: records are
        // found by unique id and not by the address of the point.
        const SLAM::MapPoint met = point(ids.back());
        manager.getMapPointStatistic(&met);
    }
    // An id beyond those handed out by the map, so its record has no counterpart there.
    const uint32_t never = ids.back() + 100;
    const SLAM::MapPoint unknown = point(never);
    manager.getMapPointStatistic(&unknown);
    // Five records are held: four for the map's points and one for the unknown id. All of them
    // survive this call, since no point has been removed yet.
    manager.releaseGonePoints(map->getMapPointSet());
    EXPECT_EQ(manager.numStatistics(), 5u) << "no point has left the map yet";

    ASSERT_TRUE(map->removeKeyframe(a->getId())); // the points 2 and 3 go with it
    manager.releaseGonePoints(map->getMapPointSet());
    // The removal makes this release walk the table. Points 2 and 3 are dropped, and so is the
    // unknown id, which leaves two of the five records.
    EXPECT_EQ(manager.numStatistics(), 2u);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(manager.findMapPointStatistic(ids[i]) != nullptr, i < 2) << ids[i];
    EXPECT_EQ(manager.findMapPointStatistic(never), nullptr);

    manager.clear();
    EXPECT_EQ(manager.numStatistics(), 0u);
}

// Traced by frame: 3 is an exact hit (inlier 1, tracked 1); 4 is 10 px off (outlier 1, tracked 2);
// 5 is visible but untracked (missed 1); 6 lies behind the camera (outlier 2, missed 2). The last
// tracked frame stays 4, and the marks 1, 1, 0, 1 add up to 3.
TEST(MapPointManagerTest, SightingsAccumulate) {
    MapPointManager manager;
    const SLAM::MapPoint p = point(5, 2);
    const AR::CV::Camera<float> camera = pinhole();
    Results results;
    const Vec3F x(0.f, 0.f, 2.f);
    manager.updateMappointStats(&p, x, Vec2F(320.f, 240.f), results, 0, camera, 3, true, true, 1);
    manager.updateMappointStats(&p, x, Vec2F(330.f, 240.f), results, 0, camera, 4, true, true, 1);
    manager.updateMappointStats(&p, x, Vec2F(320.f, 240.f), results, 0, camera, 5, false, true, 0);
    manager.updateMappointStats(&p, Vec3F(0.f, 0.f, -1.f), Vec2F(320.f, 240.f), results, 0, camera, 6, true, true, 1);
    expectStat(*manager.findMapPointStatistic(5), Stat{1, 2, 4, 2, 2, 3}, "four sightings");
}

// Pixel of a camera-frame point through RADIAL_3 with tangential terms, in double.
Vec2F handProjected(const Vec3F& Xc, double fx, double fy, double cx, double cy, double k1, double k2, double k3,
                    double p1, double p2) {
    // Working in double keeps the reference's own rounding far below the 0.05 px by which the test
    // brackets the limit.
    const double x = double(Xc[0]) / double(Xc[2]), y = double(Xc[1]) / double(Xc[2]);
    const double r2 = x * x + y * y;
    const double d = 1.0 + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    // The tangential terms use the undistorted x and y, not the radially scaled ones. In the line
    // for yd the roles of p1 and p2 are swapped.
    const double xd = x * d + 2.0 * x * y * p1 + p2 * (r2 + 2.0 * x * x);
    const double yd = y * d + p1 * (r2 + 2.0 * y * y) + 2.0 * x * y * p2;
    return Vec2F(float(fx * xd + cx), float(fy * yd + cy));
}

// The projected pixel is not returned by the manager, so it is measured indirectly: tracked pixels
// are placed around the hand-computed one and the inlier decision is read. An error of more than
// 0.05 px along either axis would flip one of the eight rows.
TEST(MapPointManagerTest, ProjectionMatchesHandComputedPixelWithDistortion) {
    const double k1 = -0.2, k2 = 0.05, k3 = -0.001, p1 = 0.002, p2 = -0.001;
    AR::CV::Camera<float> camera;
    ASSERT_TRUE(camera.init(Vec2F(640.f, 480.f), Vec2F(450.f, 455.f), Vec2F(322.f, 238.f),
                            AR::Math::Vector<float, 6>(float(k1), float(k2), float(k3), 0.f, 0.f, 0.f),
                            Vec2F(float(p1), float(p2)), AR::CV::RADIAL_3_PARAMETERS));
    Results results;
    // A pose with both rotation and translation, so that leaving out the world-to-camera step or
    // using its inverse would shift the pixel.
    results.cameraFromWorldPose = worldToCameraAt(Vec3F(0.4f, -0.1f, -0.3f), Vec3F(0.05f, -0.1f, 0.02f));
    const Vec3F world(0.9f, -0.6f, 1.6f);
    const Vec3F Xc = results.cameraFromWorldPose * world;
    const Vec2F truth = handProjected(Xc, 450.0, 455.0, 322.0, 238.0, k1, k2, k3, p1, p2);
    // Guards the set-up: the reference pixel must lie inside the 640 x 480 image with room for the
    // offsets, or the rows would test something other than the distance.
    ASSERT_TRUE(truth[0] > 0.f && truth[0] < 600.f && truth[1] > 0.f && truth[1] < 440.f);
    // Offsets just inside and just outside the 6-pixel circle pin the projection to 0.05 px.
    const struct {
        Vec2F offset;
        bool inlier;
    } cases[] = {{Vec2F(5.95f, 0.f), true},  {Vec2F(6.05f, 0.f), false}, {Vec2F(-5.95f, 0.f), true},
                 {Vec2F(-6.05f, 0.f), false}, {Vec2F(0.f, 5.95f), true},  {Vec2F(0.f, 6.05f), false},
                 {Vec2F(0.f, -5.95f), true},  {Vec2F(0.f, -6.05f), false}};
    for (const auto& c : cases) {
        MapPointManager manager;
        const SLAM::MapPoint p = point(1);
        const Vec2F tracked(truth[0] + c.offset[0], truth[1] + c.offset[1]);
        manager.updateMappointStats(&p, world, tracked, results, 1, camera, 9, true, true, 0);
        const Stat& s = *manager.findMapPointStatistic(1);
        EXPECT_EQ(s.numInliers, c.inlier ? 1u : 0u) << c.offset[0] << "," << c.offset[1];
        EXPECT_EQ(s.numOutliers, c.inlier ? 0u : 1u) << c.offset[0] << "," << c.offset[1];
    }
}

// The rows fit two conditions that must both hold: at least 30 sightings in total, and more than
// twice as many outliers as inliers. So 9/21 passes with 30 sightings and 21 > 18, 10/20 fails
// because 20 is not more than 20, and 0/29 fails for want of one sighting.
TEST(MapPointManagerTest, ShallMakeOutlierTable) {
    const struct {
        uint32_t inliers, outliers;
        bool expected;
    } cases[] = {{10, 20, false}, {9, 21, true}, {0, 29, false}, {0, 30, true},
                 {10, 21, true},  {20, 40, false}, {100, 0, false}, {1, 29, true}};
    for (const auto& c : cases) {
        MapPointManager manager;
        const SLAM::MapPoint p = point(1);
        // The counters are set through the reference, which spares the test dozens of real
        // sightings for each row.
        Stat& s = manager.getMapPointStatistic(&p);
        s.numInliers = c.inliers;
        s.numOutliers = c.outliers;
        EXPECT_EQ(manager.shallMakeOutlier(&p), c.expected) << c.inliers << "/" << c.outliers;
    }
}

// Despite the name, a result of true means the point failed. The limit for misses is a quarter of
// tracked plus missed, truncated: 6 and 2 give 2, so 2 misses fail, while 7 and 1 also give 2, so
// 1 miss passes. A single observation fails the point on its own.
TEST(MapPointManagerTest, TrackabilityTable) {
    const struct {
        uint32_t keyframesSeen, tracked, missed, observations;
        bool failed;
    } cases[] = {
        {5, 0, 10, 0, false}, // judged only at the fourth keyframe
        {3, 0, 10, 0, false},
        {4, 6, 2, 3, true},   // 2 >= trunc(2.0)
        {4, 7, 1, 2, false},  // 1 < trunc(2.0), two observations
        {4, 7, 1, 1, true},   // too few observations
        {4, 5, 1, 2, true},   // trunc(1.5) = 1: 1 >= 1
        {4, 0, 0, 3, true},   // never seen at all: 0 >= 0
    };
    for (const auto& c : cases) {
        MapPointManager manager;
        // The observation count is read from the map point itself, while the other three inputs
        // come from its record.
        const SLAM::MapPoint p = point(1, 0, c.observations);
        Stat& s = manager.getMapPointStatistic(&p);
        s.numKeyframesSeen = c.keyframesSeen;
        s.numTracked = c.tracked;
        s.numMissed = c.missed;
        EXPECT_EQ(manager.newMapPointTrackability(&p), c.failed)
            << c.keyframesSeen << " " << c.tracked << " " << c.missed << " " << c.observations;
    }
}

// Mode 0 looks only at the window count, where 1 is refused and 2 accepted. Mode 1 ignores the
// window and accepts on the age or the update flag. Mode 2 looks only at the ranked flag and hands
// out gnPosition. Modes 3 and 255 refuse with every input set.
TEST(MapPointManagerTest, CheckIfNewMapPointModes) {
    VIOOutStateFeatureData f;
    f.position = Vec3F(1.f, 2.f, 3.f);
    f.gnPosition = Vec3F(4.f, 5.f, 6.f);
    // A value that neither position holds, so a row can tell an output left alone from one that
    // was written. Modes 0 and 1 write the position even when they refuse; mode 2 writes only when
    // it accepts.
    const Vec3F untouched(-9.f, -9.f, -9.f);
    const struct {
        int mode;
        uint32_t window;
        uint8_t age, update, ranked;
        bool accepted;
        Vec3F out;
    } cases[] = {
        {0, 1, 1, 1, 1, false, Vec3F(1.f, 2.f, 3.f)}, {0, 2, 0, 0, 0, true, Vec3F(1.f, 2.f, 3.f)},
        {1, 9, 0, 0, 1, false, Vec3F(1.f, 2.f, 3.f)}, {1, 0, 1, 0, 0, true, Vec3F(1.f, 2.f, 3.f)},
        {1, 0, 0, 1, 0, true, Vec3F(1.f, 2.f, 3.f)},  {2, 9, 1, 1, 0, false, untouched},
        {2, 0, 0, 0, 1, true, Vec3F(4.f, 5.f, 6.f)},  {3, 9, 1, 1, 1, false, untouched},
        {255, 9, 1, 1, 1, false, untouched},
    };
    MapPointManager manager;
    for (const auto& c : cases) {
        f.slidingWindowCount = c.window;
        f.windowAgeFlag = c.age;
        f.updateCountFlag = c.update;
        f.rankedFlag = c.ranked;
        // Reset for every row, or the result of an earlier row could pass for this one's output.
        Vec3F out = untouched;
        EXPECT_EQ(manager.checkIfNewMapPoint(f, MapPointManager::NEW_MAP_POINT_CHECK_MODE(c.mode), out), c.accepted)
            << "mode " << c.mode;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(out[i], c.out[i]) << "mode " << c.mode;
    }
}

// The current camera at the origin looking along +z, the point 5 m ahead.
class BestObservationTest : public ::testing::Test {
protected:
    const Vec2F size{640.f, 480.f};
    const Vec3F p{0.f, 0.f, 5.f};
    const AR::Math::SE3<float> current = worldToCameraAt(Vec3F(0.f, 0.f, 0.f));
    MapCopyFixture fixture;
    MapPointManager manager;

    // Finishes the fixture and asks about its first map point, so a test adds its keyframes and
    // its single point before calling this. The returned pointer leads into the fixture's map and
    // lives as long as the test object.
    const SLAM::MapPoint::Observation* best(int level = 0) {
        const SLAM::Map& map = fixture.finish();
        return manager.getBestObservation(map.mapPoints[0], map, current, level, size);
    }
    // Gives 0xFFFF for no result, a value that none of these tests uses as an observation id.
    uint16_t bestId(int level = 0) {
        const SLAM::MapPoint::Observation* o = best(level);
        return o ? o->observationId.get() : 0xFFFF;
    }
};

TEST_F(BestObservationTest, SmallestScaleChangeWinsWithin30Degrees) {
    // Keyframe 1 straight behind (angle 0, depth 7.5: ratio 1.5); keyframe 2
    // off to the side at depth 6 (ratio 1.2, about 18 degrees).
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(0.f, 0.f, -2.5f)));
    fixture.addKeyframe(2, worldToCameraAt(Vec3F(2.f, 0.f, -1.f)));
    fixture.addPoint({1, p, {{1, Vec2F(320.f, 240.f), 10}, {2, Vec2F(100.f, 240.f), 20}}});
    // Keyframe 1 has the better angle, 0 against about 18 degrees. Inside the 30-degree cone only
    // the depth ratio decides, so 1.2 beats 1.5.
    EXPECT_EQ(bestId(), 20);
}

TEST_F(BestObservationTest, NearerKeyframeRatioIsInverted) {
    // Depth 2.5 gives 0.5, inverted to 2: worse than 1.5.
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(0.f, 0.f, 2.5f)));
    // Depth 7.5 against the current 5 gives 1.5. Without the inversion, the 0.5 of the nearer
    // keyframe would count as the smallest ratio and observation 10 would win.
    fixture.addKeyframe(2, worldToCameraAt(Vec3F(0.f, 0.1f, -2.5f)));
    fixture.addPoint({1, p, {{1, Vec2F(320.f, 240.f), 10}, {2, Vec2F(320.f, 250.f), 20}}});
    EXPECT_EQ(bestId(), 20);
}

// The two keyframes mirror each other, so both have depth 6, ratio 1.2 and the same angle. A later
// candidate has to be strictly better to replace the one already held.
TEST_F(BestObservationTest, TiesGoToTheFirst) {
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(0.3f, 0.f, -1.f)));
    fixture.addKeyframe(2, worldToCameraAt(Vec3F(-0.3f, 0.f, -1.f)));
    fixture.addPoint({1, p, {{1, Vec2F(300.f, 240.f), 10}, {2, Vec2F(340.f, 240.f), 20}}});
    EXPECT_EQ(bestId(), 10);
}

TEST_F(BestObservationTest, WithoutCandidateWithin30DegreesTheBestAngleIsReturned) {
    // About 63 and 45 degrees away.
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(4.f, 0.f, 3.f)));
    fixture.addKeyframe(2, worldToCameraAt(Vec3F(3.f, 0.f, 2.f)));
    fixture.addPoint({1, p, {{1, Vec2F(320.f, 240.f), 10}, {2, Vec2F(320.f, 240.f), 20}}});
    EXPECT_EQ(bestId(), 20);
}

// The keyframe at z = -10 has the point 5 m in front of it, so only the current camera's view can
// rule it out.
TEST_F(BestObservationTest, PointBehindCurrentCameraHasNone) {
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(0.f, 0.f, -10.f)));
    fixture.addPoint({1, Vec3F(0.f, 0.f, -5.f), {{1, Vec2F(320.f, 240.f), 10}}});
    EXPECT_EQ(best(), nullptr);
}

// The margins are 9, 18 and 36 pixels for levels 0, 1 and 2, and the limits themselves are usable.
// At level 0 the columns run from 9 to 640 - 9 = 631; at level 2 the lowest row is 480 - 36 = 444.
TEST_F(BestObservationTest, BorderMarginIsNineTimesTwoToTheLevel) {
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    const struct {
        Vec2F pixel;
        int level;
        bool usable;
    } cases[] = {
        {Vec2F(9.f, 100.f), 0, true},     {Vec2F(8.99f, 100.f), 0, false}, {Vec2F(631.f, 100.f), 0, true},
        {Vec2F(631.01f, 100.f), 0, false}, {Vec2F(100.f, 8.f), 0, false},   {Vec2F(100.f, 471.5f), 0, false},
        {Vec2F(17.f, 100.f), 1, false},   {Vec2F(18.f, 100.f), 1, true},   {Vec2F(36.f, 444.f), 2, true},
        {Vec2F(35.f, 240.f), 2, false},
    };
    for (const auto& c : cases) {
        // Each row needs its own fixture, because the query reads mapPoints[0] and that has to be
        // the row's point.
        MapCopyFixture f;
        f.addKeyframe(1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
        f.addPoint({1, p, {{1, c.pixel, 10}}});
        const SLAM::Map& map = f.finish();
        const bool found = manager.getBestObservation(map.mapPoints[0], map, current, c.level, size) != nullptr;
        EXPECT_EQ(found, c.usable) << c.pixel[0] << "," << c.pixel[1] << " level " << c.level;
    }
}

// One pixel is 4 columns from the left edge, the other is at row 475, past 480 - 9 = 471. The
// fallback to the best angle does not bring back observations refused for the border.
TEST_F(BestObservationTest, AllObservationsNearBorderGiveNone) {
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    fixture.addKeyframe(2, worldToCameraAt(Vec3F(0.2f, 0.f, -1.f)));
    fixture.addPoint({1, p, {{1, Vec2F(4.f, 240.f), 10}, {2, Vec2F(320.f, 475.f), 20}}});
    EXPECT_EQ(best(), nullptr);
}

TEST_F(BestObservationTest, ViewedFromBehindGivesNone) {
    const struct {
        Vec3F centre;
        bool found;
    } cases[] = {
        {Vec3F(0.f, 0.f, 10.f), false},          // straight across: cos = -1
        {Vec3F(2.598f, 0.f, 6.5f), false},       // 120 degrees: cos = -0.5
        {Vec3F(3.f, 0.f, 4.9f), true},           // just under 90 degrees: cos > 0
    };
    for (const auto& c : cases) {
        MapCopyFixture f;
        // Aiming the keyframe at the point keeps the point in front of it, so a refusal here comes
        // from the angle between the two viewing directions and not from the depth test.
        f.addKeyframe(1, Testing::lookAt(c.centre, p));
        f.addPoint({1, p, {{1, Vec2F(320.f, 240.f), 10}}});
        const SLAM::Map& map = f.finish();
        EXPECT_EQ(manager.getBestObservation(map.mapPoints[0], map, current, 0, size) != nullptr, c.found)
            << c.centre[0] << "," << c.centre[2];
    }
}

// The one usable observation stands last in the list, so an unusable one has to be passed over
// without ending the search. From keyframe 2 at z = 8 the point at z = 5 has depth -3.
TEST_F(BestObservationTest, MissingKeyframesAndPointsBehindKeyframesAreSkipped) {
    // Keyframe 7 is not in the copy; keyframe 2 sees the point behind itself.
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(1.f, 0.f, -1.f)));
    fixture.addKeyframe(2, worldToCameraAt(Vec3F(0.f, 0.f, 8.f)));
    fixture.addPoint({1, p, {{7, Vec2F(320.f, 240.f), 5}, {2, Vec2F(320.f, 240.f), 6}, {1, Vec2F(320.f, 240.f), 8}}});
    EXPECT_EQ(bestId(), 8);
}

TEST_F(BestObservationTest, PointWithoutObservationsHasNone) {
    fixture.addKeyframe(1, worldToCameraAt(Vec3F(0.f, 0.f, -1.f)));
    fixture.addPoint({1, p, {}});
    EXPECT_EQ(best(), nullptr);
}

} // namespace
} // namespace VIO
