// The tracker-side map store: its three tables, the promotion of tracker
// keyframes, and the nearest-keyframe query against hand-computed answers.
#include "Tracker3_5/MapCache/Map.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Matrix;
using AR::Math::SO3;
using VIO::Map;
using VIO::MapPointData;
using Id = Map::KeyframeUniqueId;
using Mode = SLAM::KEYFRAME_DISTANCE_CHECK_MODE;

const float kPi = 3.14159265f;
// The tests look for these strings in the captured log, so rewording a message in the map code, or
// respelling the condition of its cosine assertion, fails the tests even when the returned numbers
// stay right.
const char* kNoActive = "KeyframeCreator::getKeyframeDistance(): No active keyframe found";
const char* kBadMode = "VIO::Map::getKeyframeDistance(): mode not correct";
const char* kBadCos = "cosAngle >= -1.05f && cosAngle <= 1.05f";

// Camera to world with the viewing axis (third rotation column) rotated by
// angle about y from +z; the matrix is taken as given, unit or not.
SLAM::Pose cameraAt(float x, float y, float z, float angle = 0.0f, float axisScale = 1.0f) {
    // Starting from the identity leaves the y row and y column untouched, so the viewing axis
    // stays in the xz plane: it is (sin, 0, cos) of the angle, times axisScale.
    Matrix<float, 3, 3> r(AR::Math::IdentityMatrix(3));
    const float c = std::cos(angle), s = std::sin(angle);
    r(0, 0) = c;
    // Only the third column is scaled. Against an unrotated query the dot product of the two axes
    // is then axisScale * cos(angle), which is how the distance cases reach cosines such as 1.03
    // and 1.2.
    r(0, 2) = s * axisScale;
    r(2, 0) = -s;
    r(2, 2) = c * axisScale;
    return SLAM::Pose(SO3<float>(r, AR::Math::detail::NoEnforce()), AR::Math::Vector<float, 3>(x, y, z));
}

// One level of 8x8 pixels whose data time stamp names the keyframe's frame.
AR::CV::ImageStackT::Ptr stackAt(int64_t stamp) {
    AR::CV::Image8 image(AR::Math::Vec2I(8, 8), 0);
    image.setDataTimestamp(stamp);
    return AR::CV::ImageStackT::createWithOwnership(image, 1);
}

// inversePose holds camera to world and pose its inverse, so the tests read a keyframe's position
// from inversePose.translation(). An inactive keyframe has no flags set, and the distance query is
// expected to pass over it.
SLAM::Keyframe keyframe(unsigned short id, const SLAM::Pose& cameraToWorld, bool active = true) {
    SLAM::Keyframe k;
    k.uniqueId = Id(id);
    k.inversePose = cameraToWorld;
    k.pose = cameraToWorld.inverse();
    k.flags = active ? uint32_t(SLAM::KEYFRAME_PRIMARY) : 0u;
    return k;
}

// The one number x goes into the position, the pixel (x, 2x) and the second coordinate of each
// observation, so a check can tell whether all parts of a stored record came from the same add.
// The first coordinate of an observation is its index in the list.
MapPointData point(uint32_t id, float x, size_t numObservations, uint32_t revision = 0) {
    MapPointData p;
    p.id = id;
    p.pos3D = VIO::V3(x, 0.0f, 1.0f);
    p.positionRevision = revision;
    p.bestObservation.pixel = VIO::V2(x, 2.0f * x);
    for (size_t i = 0; i < numObservations; ++i) {
        SLAM::MapPoint::Observation o;
        o.location = AR::Math::Vec2F(float(i), x);
        p.observations.push_back(o);
    }
    return p;
}

// The slot and bucket counts pin the initial capacity, so another table type or an early reserve
// fails here even if lookups still work.
TEST(TrackerSideMap, StartsEmptyWithTheSmallestTables) {
    Map map;
    EXPECT_TRUE(map.mKeyframes.empty() && map.mMapPoints.empty() && map.mTrackerKeyframes.empty());
    EXPECT_EQ(map.mMapPoints.slot_count(), 16u);
    EXPECT_EQ(map.mKeyframes.bucket_count(), 8u);
    EXPECT_FLOAT_EQ(map.mTrackerKeyframes.max_load_factor(), 1.0f);
    EXPECT_EQ(map.mUpdateCount, 0u);
    EXPECT_EQ(map.mAlignmentGeneration, 0u);
}

// All steps act on one map, so each expected table includes the effect of the steps before it, and
// their order matters.
TEST(TrackerSideMap, MapPointsAreAddedReplacedAndRemovedById) {
    // Each step, then the expected table: id -> {x, observation count}.
    struct Step {
        char op;  // 'a' add, 'r' remove
        MapPointData data;
        std::vector<std::pair<uint32_t, std::pair<float, size_t>>> expected;
        // Whether the step logs a failed assertion. Removing id 9, which was never added, does so
        // and must leave both held points as they were.
        bool reported;
    };
    const std::vector<Step> steps = {
        {'a', point(4, 1.0f, 3), {{4, {1.0f, 3}}}, false},
        {'a', point(8, 2.0f, 1), {{4, {1.0f, 3}}, {8, {2.0f, 1}}}, false},
        {'a', point(4, 5.0f, 6), {{4, {5.0f, 6}}, {8, {2.0f, 1}}}, false},  // longer list
        {'a', point(4, 7.0f, 2), {{4, {7.0f, 2}}, {8, {2.0f, 1}}}, false},  // shorter list
        {'r', point(9, 0.0f, 0), {{4, {7.0f, 2}}, {8, {2.0f, 1}}}, true},   // unknown id
        {'r', point(4, 0.0f, 0), {{8, {2.0f, 1}}}, false},
    };
    Map map;
    for (size_t s = 0; s < steps.size(); ++s) {
        SCOPED_TRACE(s);
        // A fresh capture per step keeps the report of one step from being counted in the next.
        LogCapture log;
        if (steps[s].op == 'a')
            map.addMapPointData(steps[s].data);
        else
            map.removeMapPointData(steps[s].data.id);
        EXPECT_EQ(log.contains("AR_ASSERT false"), steps[s].reported);
        // With the size equal and every expected id found below, the table can hold no extra
        // entry.
        ASSERT_EQ(map.mMapPoints.size(), steps[s].expected.size());
        for (const auto& e : steps[s].expected) {
            const MapPointData* p = map.getMapPointData(e.first);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->id, e.first);
            EXPECT_EQ(p->pos3D[0], e.second.first);
            EXPECT_EQ(p->bestObservation.pixel[1], 2.0f * e.second.first);
            ASSERT_EQ(p->observations.size(), e.second.second);
            // The last observation shows whether a replacement took the whole list: after id 4
            // grows from 3 to 6 entries, index 5 must carry 5.0, not the earlier 1.0. The index is
            // count - 1, so an expected count of 0 would wrap around.
            EXPECT_EQ(p->observations[e.second.second - 1].location[1], e.second.first);
        }
    }
    EXPECT_EQ(map.getMapPointData(4), nullptr);
}

// A second add under a held id is ignored, unlike addMapPointData and addKeyframeFromTracker,
// which replace. Here id 3 stays at x = 1 and does not move to 9.
TEST(TrackerSideMap, KeyframesAreAddedOnceAndRemovedById) {
    Map map;
    map.addKeyframe(keyframe(3, cameraAt(1, 0, 0)));
    map.addKeyframe(keyframe(5, cameraAt(2, 0, 0)));
    map.addKeyframe(keyframe(3, cameraAt(9, 0, 0)));  // id held: kept as it was
    ASSERT_NE(map.getKeyframe(Id(3)), nullptr);
    EXPECT_EQ(map.getKeyframe(Id(3))->inversePose.translation()[0], 1.0f);
    EXPECT_EQ(map.getKeyframe(Id(7)), nullptr);

    // The return value is the number of keyframes left, not the number removed: 2 while both are
    // held, then 1 once id 3 is gone.
    EXPECT_EQ(map.removeKeyframe(Id(7)), 2u);  // absent: no error
    EXPECT_EQ(map.removeKeyframe(Id(3)), 1u);
    EXPECT_EQ(map.getKeyframe(Id(3)), nullptr);
    EXPECT_NE(map.getKeyframe(Id(5)), nullptr);
}

// An update finds its tracker keyframe by the image's time stamp and the camera index, takes it
// out of the tracker table and stores the keyframe under the update's own id. Without an image
// there is no stamp to match, so the update can only refresh an id the map already holds.
TEST(TrackerSideMap, UpdateKeyframePromotesTheTrackerKeyframeOfItsFrame) {
    struct Case {
        const char* name;
        bool trackerHoldsFrame;
        bool mapHoldsId;
        bool withImage;
        int64_t updateStamp;
        uint32_t updateCamera;
        size_t trackerLeft;
        bool stored;  // the update ends up under its id
    };
    const Case cases[] = {
        {"promoted", true, false, true, 100, 1, 0, true},
        {"promoted onto a held id", true, true, true, 100, 1, 0, true},
        {"other camera: not the frame", true, false, true, 100, 0, 1, false},
        {"other time: not the frame", true, false, true, 101, 1, 1, false},
        {"held id refreshed", false, true, true, 100, 1, 0, true},
        {"neither: nothing", false, false, true, 100, 1, 0, false},
        {"no image: promotes nothing", true, false, false, 100, 1, 1, false},
        {"no image, held id refreshed", true, true, false, 100, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map map;
        // The tracker keyframe has id 0 and the update id 6, so a match can come only from the
        // frame (time 100, camera 1). The positions x = 0, 4 and 8 mark the tracker's, the held
        // and the updated pose, which shows which one was kept.
        if (c.trackerHoldsFrame)
            map.addKeyframeFromTracker(keyframe(0, cameraAt(0, 0, 0)), AR::Common::TimeStamp::fromNanoSeconds(100), 1);
        if (c.mapHoldsId)
            map.addKeyframe(keyframe(6, cameraAt(4, 0, 0)));
        VIO::MapCacheUpdatePackage::KeyframeUpdate update(keyframe(6, cameraAt(8, 0, 0)));
        update.cameraIndex = c.updateCamera;
        if (c.withImage)
            update.cameraImage = stackAt(c.updateStamp);
        map.updateKeyframe(update);

        EXPECT_EQ(map.mTrackerKeyframes.size(), c.trackerLeft);
        const SLAM::Keyframe* k = map.getKeyframe(Id(6));
        if (c.stored) {
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->inversePose.translation()[0], 8.0f);
            // Promotion onto a held id must overwrite that entry, not add a second one.
            EXPECT_EQ(map.mKeyframes.size(), 1u);
        } else if (c.mapHoldsId) {
            ASSERT_NE(k, nullptr);
            EXPECT_EQ(k->inversePose.translation()[0], 4.0f);
        } else {
            EXPECT_EQ(k, nullptr);
        }
    }
}

// Three adds at time 50 leave two entries: camera 0 is added twice and the later pose, x = 3,
// replaces x = 1, while camera 1 keeps its own. Replacing also returns true.
TEST(TrackerSideMap, TrackerKeyframesAreKeyedByTimeAndCamera) {
    Map map;
    EXPECT_TRUE(map.addKeyframeFromTracker(keyframe(1, cameraAt(1, 0, 0)), AR::Common::TimeStamp::fromNanoSeconds(50), 0));
    EXPECT_TRUE(map.addKeyframeFromTracker(keyframe(2, cameraAt(2, 0, 0)), AR::Common::TimeStamp::fromNanoSeconds(50), 1));
    EXPECT_TRUE(map.addKeyframeFromTracker(keyframe(3, cameraAt(3, 0, 0)), AR::Common::TimeStamp::fromNanoSeconds(50), 0));
    ASSERT_EQ(map.mTrackerKeyframes.size(), 2u);
    EXPECT_EQ(map.mTrackerKeyframes.at(VIO::FrameId(50, 0)).inversePose.translation()[0], 3.0f);
    EXPECT_EQ(map.mTrackerKeyframes.at(VIO::FrameId(50, 1)).inversePose.translation()[0], 2.0f);
}

// The keyframes of a map in slot order, for cases that depend on it.
std::vector<unsigned short> slotOrder(const Map& map) {
    std::vector<unsigned short> ids;
    for (const auto& e : map.mKeyframes)
        ids.push_back(e.first.get());
    return ids;
}

// Tracker keyframes compete only once the map's own table has given an active keyframe; alone, or
// beside inactive ones, they yield distance 0 and angle 0. They must also be strictly nearer: at
// an equal distance of 3 the map keyframe's 30 degrees is kept.
TEST(TrackerSideMap, DistanceIsToTheNearestActiveKeyframeAndItsViewingAxis) {
    struct Case {
        const char* name;
        std::vector<SLAM::Keyframe> keyframes;
        std::vector<SLAM::Pose> trackerKeyframes;
        SLAM::Pose query;
        Mode mode;
        float distance, angle;
        const char* logged;  // nullptr: nothing logged
    };
    const float a30 = kPi / 6.0f;
    // An empty keyframe table returns zeros before the mode is looked at, so an unsupported mode
    // is logged only when a keyframe is held. Cosines slightly outside [-1, 1] are tolerated: 1.03
    // gives angle 0 silently, while 1.2 also gives 0 but logs the assertion.
    const std::vector<Case> cases = {
        {"empty", {}, {}, cameraAt(1, 1, 1), Mode::All, 0, 0, nullptr},
        {"empty, other mode", {}, {}, cameraAt(1, 1, 1), Mode::LastOnly, 0, 0, nullptr},
        {"only tracker keyframes", {}, {cameraAt(1, 0, 0)}, cameraAt(0, 0, 0), Mode::All, 0, 0, nullptr},
        {"none active", {keyframe(1, cameraAt(1, 0, 0), false)}, {cameraAt(1, 0, 0)}, cameraAt(0, 0, 0),
         Mode::All, 0, 0, kNoActive},
        {"other mode", {keyframe(1, cameraAt(1, 0, 0))}, {}, cameraAt(0, 0, 0), Mode::OnlineOnly, 0, 0, kBadMode},
        // |(1,2,2) - (0,0,0)| = 3 beats |(0,4,0)| = 4 and the inactive one at 1; axes 30 degrees apart.
        {"nearest active",
         {keyframe(1, cameraAt(0, 4, 0)), keyframe(2, cameraAt(1, 2, 2, a30)), keyframe(3, cameraAt(0.5f, 0, 0), false)},
         {}, cameraAt(0, 0, 0), Mode::All, 3.0f, a30, nullptr},
        {"at the keyframe", {keyframe(1, cameraAt(2, 3, 4))}, {}, cameraAt(2, 3, 4), Mode::All, 0, 0, nullptr},
        // Tracker keyframe at (0, 0, 2): nearer than 3, its axis is the query's.
        {"nearer tracker keyframe", {keyframe(2, cameraAt(1, 2, 2, a30))}, {cameraAt(0, 0, 2)}, cameraAt(0, 0, 0),
         Mode::All, 2.0f, 0.0f, nullptr},
        {"tracker keyframe at the same distance", {keyframe(2, cameraAt(1, 2, 2, a30))}, {cameraAt(3, 0, 0)},
         cameraAt(0, 0, 0), Mode::All, 3.0f, a30, nullptr},
        {"opposite axes", {keyframe(1, cameraAt(0, 0, 5, kPi))}, {}, cameraAt(0, 0, 0), Mode::All, 5.0f, kPi, nullptr},
        {"cosine 1.03", {keyframe(1, cameraAt(0, 0, 1, 0, 1.03f))}, {}, cameraAt(0, 0, 0), Mode::All, 1.0f, 0.0f,
         nullptr},
        {"cosine 1.2", {keyframe(1, cameraAt(0, 0, 1, 0, 1.2f))}, {}, cameraAt(0, 0, 0), Mode::All, 1.0f, 0.0f,
         kBadCos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Map map;
        for (const SLAM::Keyframe& k : c.keyframes)
            map.addKeyframe(k);
        // Stamps 10, 11 and so on give each tracker keyframe its own frame on camera 0; with a
        // shared stamp a later one would replace the earlier.
        for (size_t i = 0; i < c.trackerKeyframes.size(); ++i)
            map.addKeyframeFromTracker(keyframe(100, c.trackerKeyframes[i]), AR::Common::TimeStamp::fromNanoSeconds(10 + i), 0);
        // Capture starts after the map is filled, so only what the query logs is judged.
        LogCapture log;
        const SLAM::KeyframeDistance d = map.getKeyframeDistance(c.query, c.mode);
        EXPECT_NEAR(d.distance, c.distance, 1e-5f);
        // The angle needs a wider tolerance than the distance because acos is steep near 1: a
        // cosine too small by 1e-7 already gives about 4.5e-4 rad.
        EXPECT_NEAR(d.angle, c.angle, 1e-3f);
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u);
        } else {
            // The message is evaluated only when the check fails, that is when there is at least
            // one line, so front() is never called on an empty list.
            EXPECT_TRUE(log.lines().empty()) << log.lines().front();
        }
        // The call without a mode must behave as Mode::All, down to the same bits, hence the exact
        // comparison.
        if (c.mode == Mode::All && c.logged != kBadMode) {
            const SLAM::KeyframeDistance one = map.getKeyframeDistance(c.query);
            EXPECT_EQ(one.distance, d.distance);
            EXPECT_EQ(one.angle, d.angle);
        }
    }
}

TEST(TrackerSideMap, OfTwoKeyframesAtOneDistanceTheFirstInSlotOrderWins) {
    // Both 2 away; the axis of the first met decides the angle (0 or 90 degrees).
    Map map;
    map.addKeyframe(keyframe(1, cameraAt(2, 0, 0, 0.0f)));
    map.addKeyframe(keyframe(2, cameraAt(-2, 0, 0, kPi / 2)));
    // The table's iteration order is not fixed by the order of insertion, so the expected angle is
    // worked out from the order actually found.
    const std::vector<unsigned short> order = slotOrder(map);
    ASSERT_EQ(order.size(), 2u);
    const float expected = order.front() == 1 ? 0.0f : kPi / 2;
    const SLAM::KeyframeDistance d = map.getKeyframeDistance(cameraAt(0, 0, 0), Mode::All);
    EXPECT_FLOAT_EQ(d.distance, 2.0f);
    EXPECT_NEAR(d.angle, expected, 1e-5f);
}

// The viewing axis as where the pose takes the camera's z axis, so that the
// expected angle does not come from the rotation's columns.
AR::Math::Vector<float, 3> viewingAxis(const SLAM::Pose& cameraToWorld) {
    using V = AR::Math::Vector<float, 3>;
    // Subtracting the transformed origin cancels the translation and leaves only the rotated z
    // axis.
    return cameraToWorld * V(0.0f, 0.0f, 1.0f) - cameraToWorld * V(0.0f, 0.0f, 0.0f);
}

// With an unrotated query the cosine is just the keyframe's r(2, 2), which is the same whether a
// row or a column is read as the axis. Rotating both poses about all three axes tells the two
// apart.
TEST(TrackerSideMap, AngleIsBetweenTheViewingAxesOfGeneralRotations) {
    using V = AR::Math::Vector<float, 3>;
    const SLAM::Pose query(SO3<float>::exp(V(0.3f, -0.5f, 0.2f)), V(0.1f, 0.2f, 0.3f));
    // It differs from the query by (1, 0, 0), hence the expected distance 1, while the other
    // keyframe is about 8.3 away. That one is added first, so taking the first keyframe added
    // would fail.
    const SLAM::Pose near(SO3<float>::exp(V(-0.4f, 0.1f, 0.7f)), V(1.1f, 0.2f, 0.3f));
    const SLAM::Pose far(SO3<float>::exp(V(0.0f, 0.0f, 0.0f)), V(5.0f, 5.0f, 5.0f));
    Map map;
    map.addKeyframe(keyframe(1, far));
    map.addKeyframe(keyframe(2, near));
    const SLAM::KeyframeDistance d = map.getKeyframeDistance(query, Mode::All);
    EXPECT_NEAR(d.distance, 1.0f, 1e-5f);
    EXPECT_NEAR(d.angle, std::acos(AR::Math::dot(viewingAxis(query), viewingAxis(near))), 1e-4f);
    // Guards the test itself: nearly parallel axes would let a result of zero pass unnoticed.
    EXPECT_GT(d.angle, 0.3f);
}

TEST(TrackerSideMap, ANotANumberAxisIsReportedAndCountsAsParallel) {
    SLAM::Pose broken = cameraAt(0, 0, 1);
    Matrix<float, 3, 3> r(AR::Math::IdentityMatrix(3));
    // This entry alone makes the dot product with the query's axis (0, 0, 1) not a number. Such a
    // value fails both range comparisons, so the assertion is logged, while the intact translation
    // still gives distance 1.
    r(2, 2) = std::nanf("");
    broken = SLAM::Pose(SO3<float>(r, AR::Math::detail::NoEnforce()), broken.translation());
    Map map;
    map.addKeyframe(keyframe(1, broken));
    LogCapture log;
    const SLAM::KeyframeDistance d = map.getKeyframeDistance(cameraAt(0, 0, 0), Mode::All);
    EXPECT_FLOAT_EQ(d.distance, 1.0f);
    EXPECT_EQ(d.angle, 0.0f);
    EXPECT_EQ(log.count(kBadCos), 1u);
}

// Comparisons with a not-a-number distance are false, so no keyframe counts as nearer, and the
// query ends as if none were active although one is.
TEST(TrackerSideMap, ANotANumberPoseFindsNoKeyframe) {
    Map map;
    map.addKeyframe(keyframe(1, cameraAt(1, 0, 0)));
    LogCapture log;
    const SLAM::KeyframeDistance d = map.getKeyframeDistance(cameraAt(std::nanf(""), 0, 0), Mode::All);
    EXPECT_EQ(d.distance, 0.0f);
    EXPECT_EQ(d.angle, 0.0f);
    EXPECT_TRUE(log.contains(kNoActive));
}

} // namespace
