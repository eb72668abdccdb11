/*
 * Checks how a map point set numbers points, stores and finds them, refuses duplicates, keeps
 * running statistics and pools observation records. A point starts with createMapPoint, which
 * gives it ids but does not count it in the set; addMapPoint stores it and settles its slot.
 * Lookups then go by full id, by unique id alone or by UUID, and these routes have to agree after
 * additions, removals and refusals. Where a call should fail, a LogCapture opened beforehand
 * collects the message, and checkIntegrity cross-checks the state of the set at the end of several
 * tests.
 */
#include "SLAM/SourceMapPointSet.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using SLAM::MapPointId;
using SLAM::SourceMapPoint;
using SLAM::SourceMapPointSet;
using UniqueId = SourceMapPointSet::UniqueId;

// The second half is fixed at 99, so two results differ exactly when n differs.
AR::Common::UUID uuidOf(uint64_t n) { return AR::Common::UUID(std::make_pair(n, uint64_t(99))); }

// gtest builds a new fixture for each test, so no test inherits ids, points or statistics from
// another.
struct Fixture : ::testing::Test {
    SourceMapPointSet set{nullptr, SLAM::Testing::testConfig()};
    // Draws an id, writes the position and then stores the point. The position goes in before
    // addMapPoint so that inlierPositionSum takes in the real coordinates and not the starting
    // ones.
    SourceMapPoint::Ptr stored(const AR::Math::Vec3F& position, bool valid = true) {
        auto p = set.createMapPoint(0, -1, false, valid);
        p->position = position;
        EXPECT_TRUE(set.addMapPoint(p));
        return p;
    }
};
using SourceMapPointSetTest = Fixture;

// An id argument of -1 draws from a counter that starts at 1 and steps by 2. A caller's id is used
// as given and leaves the counter alone, so the draws run 1, 3 and, after the caller's 8, 5.
// clear() sets the counter back to 1.
TEST_F(SourceMapPointSetTest, DrawnIdsAreOddAndCallerIdsLeaveTheCounter) {
    EXPECT_EQ(set.createMapPoint(0, -1, false, true)->getId().getUniqueId().get(), 1u);
    EXPECT_EQ(set.createMapPoint(0, -1, false, true)->getId().getUniqueId().get(), 3u);
    const auto given = set.createMapPoint(0, 8, false, true);
    EXPECT_EQ(given->getId().getUniqueId().get(), 8u);
    EXPECT_NE(given->getUUID(), AR::Common::UUID::nilUUID);
    EXPECT_EQ(set.createMapPoint(0, -1, false, true)->getId().getUniqueId().get(), 5u);
    set.clear();
    EXPECT_EQ(set.createMapPoint(0, -1, false, true)->getId().getUniqueId().get(), 1u);
    LogCapture log(AR::Common::Logger::ERROR);
    // -7 is neither the -1 that asks for a draw nor a usable id, so the result is a null pointer.
    EXPECT_FALSE(set.createMapPoint(0, -7, false, true));
}

// The counter stays odd and ahead of re-created ids. After re-creating id n it is the larger of
// its old value and the smallest odd number above n: on 7, id 41 gives 43, 40 gives 41, 3 leaves
// 7, and 7 gives 9. A reset to an even value rounds up, 10 to 11.
TEST_F(SourceMapPointSetTest, CounterTable) {
    struct Case {
        const char* what;
        uint32_t counter;
        int64_t id; // -1: resetUniqueIdCtr(counter) only
        uint32_t after;
    } const cases[] = {
        {"reset 10", 10, -1, 11},          {"reset 11", 11, -1, 11},         {"recreate 41 on 7", 7, 41, 43},
        {"recreate 40 on 7", 7, 40, 41},   {"recreate 3 on 7", 7, 3, 7},    {"recreate 7 on 7", 7, 7, 9},
        {"recreate 0 on 1", 1, 0, 1},
    };
    for (const Case& c : cases) {
        // A new set per row, since a counter carried over from the row before would hide a wrong
        // result.
        SourceMapPointSet s(nullptr, SLAM::Testing::testConfig());
        s.resetUniqueIdCtr(c.counter);
        if (c.id >= 0) {
            // holdConstant is true and valid is false, so swapping the two flags on the way into
            // the point would show in the checks below.
            const auto p = s.recreateMapPoint(UniqueId(uint32_t(c.id)), uuidOf(5), 3, true, false);
            ASSERT_TRUE(p) << c.what;
            EXPECT_EQ(p->getId().getUniqueId().get(), uint32_t(c.id));
            EXPECT_EQ(p->getUUID(), uuidOf(5));
            EXPECT_EQ(p->getCreationFrameIndex(), 3);
            EXPECT_TRUE(p->holdConstant);
            EXPECT_FALSE(p->getIsValid());
        }
        EXPECT_EQ(s.getUniqueIdCounter(), c.after) << c.what;
        EXPECT_EQ(s.createMapPoint(0, -1, false, true)->getId().getUniqueId().get(), c.after) << c.what;
    }
}

// From 0xFFFFFFFD a step of 2 lands on 0xFFFFFFFF, and there the counter stays. Both ways of
// drawing an id then refuse without moving it; one more step would wrap to 1 and hand out ids that
// may be in use.
TEST_F(SourceMapPointSetTest, IdsRunOutAndTheInvalidIdIsNeverReCreated) {
    set.resetUniqueIdCtr(0xFFFFFFFDu);
    EXPECT_EQ(set.createMapPoint(0, -1, false, true)->getId().getUniqueId().get(), 0xFFFFFFFDu);
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(set.createMapPoint(0, -1, false, true));
    EXPECT_EQ(log.count("Out of unique map point ids: counter is at 4294967295"), 1u);
    EXPECT_EQ(set.getUniqueIdCounter(), 0xFFFFFFFFu);
    // A point made without the set has no id yet. With the counter used up, assignMapPointID
    // leaves it that way.
    auto p = SourceMapPoint::create(0, false, true);
    set.assignMapPointID(p);
    EXPECT_FALSE(p->getId().isUniqueIdValid());
    EXPECT_EQ(set.getUniqueIdCounter(), 0xFFFFFFFFu);

    SourceMapPointSet fresh(nullptr, SLAM::Testing::testConfig());
    fresh.resetUniqueIdCtr(7);
    // The capture is still open from above; emptying it makes the next check see new messages
    // alone.
    log.clear();
    EXPECT_FALSE(fresh.recreateMapPoint(MapPointId::INVALID_UNIQUEID, uuidOf(1), 0, false, true));
    EXPECT_TRUE(log.contains("has the invalid unique id"));
    EXPECT_EQ(fresh.getUniqueIdCounter(), 7u); // not wrapped round to 1
}

// An id pairs a unique id with a slot. The four points draw 1, 3, 5 and 7 in slots 0 to 3;
// removing 5 frees slot 2, and the next point takes that slot with unique id 9. The old id then
// names a slot in use but with the wrong unique id, and must find nothing.
TEST_F(SourceMapPointSetTest, StaleIdsFindNothingAndFreedSlotsAreReused) {
    std::vector<SourceMapPoint::Ptr> ps;
    for (int i = 0; i < 4; ++i) ps.push_back(stored(AR::Math::Vec3F(float(i), 0, 0)));
    // Copied before the removal. The vector's pointer keeps the removed point itself alive, so its
    // UUID can still be looked up further down.
    const MapPointId old = ps[2]->getId();
    EXPECT_EQ(old.getSlot().get(), 2u);
    ASSERT_TRUE(set.removeMapPoint(old));
    const auto next = stored(AR::Math::Vec3F(9, 9, 9));
    EXPECT_EQ(next->getId().getSlot().get(), 2u);
    EXPECT_EQ(set.getMapPoint(old), nullptr);
    EXPECT_FALSE(set.removeMapPoint(old)); // the slot holds another point now
    EXPECT_EQ(set.size(), 4u);
    // Without a slot in the id, the set has to find the point through its unique id.
    EXPECT_EQ(set.getMapPoint(MapPointId(next->getId().getUniqueId())), next.get());
    EXPECT_EQ(set.getMapPoint(next->getUUID()).get(), next.get());
    EXPECT_FALSE(set.getMapPoint(ps[2]->getUUID()));
    MapPointId id;
    EXPECT_TRUE(set.getMapPointID(ps[0]->getUUID(), id));
    EXPECT_EQ(id, ps[0]->getId());
    EXPECT_EQ(set.getMaximumUniqueMapPointId(), next->getId().getUniqueId().get());
    EXPECT_TRUE(set.checkIntegrity());
}

TEST_F(SourceMapPointSetTest, DuplicateUuidsAndUniqueIdsAreRefusedAndChangeNothing) {
    const auto a = stored(AR::Math::Vec3F(1, 2, 3));
    auto sameUuid = set.createMapPoint(0, -1, false, true);
    sameUuid->uuid = a->getUUID();
    // createMapPoint accepts an id that is already stored; the clash is reported when the point is
    // added.
    auto sameId = set.createMapPoint(0, int32_t(a->getId().getUniqueId().get()), false, true); // a tracker id
    struct Case {
        SourceMapPoint::Ptr point;
        const char* text;
    } const cases[] = {
        {sameUuid, "due to duplicate UUID"},
        {sameId, "its unique id is already stored"},
        {a, "due to duplicate UUID"}, // stored already
    };
    // The third row clashes by both UUID and unique id, and the UUID is what gets reported. After
    // each refusal both lookups must still lead to the first point, so a refused add may not leave
    // an index entry behind.
    for (const Case& c : cases) {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(set.addMapPoint(c.point));
        EXPECT_TRUE(log.contains(c.text)) << c.text;
        EXPECT_EQ(set.getStats().numCurrent, 1u);
        EXPECT_EQ(set.getStats().numEverAdded, 1u);
        EXPECT_EQ(set.getStats().numInliers, 1u);
        EXPECT_EQ(set.getMapPoint(a->getUUID()).get(), a.get());
        EXPECT_EQ(set.getMapPoint(MapPointId(a->getId().getUniqueId())), a.get());
    }
    set.clear();
    EXPECT_TRUE(set.addMapPoint(sameUuid)); // an old UUID goes in again after clear
}

// The coordinates are exact in binary, so sums can be compared without a tolerance: x gives 1.5 -
// 4 = -2.5, and -4 once the first point is an outlier.
TEST_F(SourceMapPointSetTest, InlierStatisticsMatchTheValidPoints) {
    const auto a = stored(AR::Math::Vec3F(1.5f, 2, 3)), b = stored(AR::Math::Vec3F(-4, 0.25f, 1));
    const auto c = stored(AR::Math::Vec3F(100, 100, 100), false); // an outlier counts nowhere
    EXPECT_EQ(set.getStats().numCurrent, 3u);
    EXPECT_EQ(set.getStats().numInliers, 2u);
    EXPECT_EQ(set.getStats().inlierPositionSum[0], -2.5);
    EXPECT_EQ(set.getStats().inlierPositionSum[2], 4.0);
    EXPECT_TRUE(set.makeMapPointOutlier(a->getId()));
    EXPECT_EQ(set.getStats().numInliers, 1u);
    EXPECT_EQ(set.getStats().inlierPositionSum[0], -4.0);
    {
        LogCapture log(AR::Common::Logger::VERBOSE);
        // Repeating the call succeeds but must not subtract the point a second time.
        EXPECT_TRUE(set.makeMapPointOutlier(a->getId()));
        EXPECT_TRUE(log.contains("is already an outlier"));
        EXPECT_EQ(set.getStats().numInliers, 1u);
    }
    ASSERT_TRUE(set.removeMapPoint(b->getId()));
    EXPECT_EQ(set.getStats().numInliers, 0u);
    EXPECT_EQ(set.getStats().inlierPositionSum[1], 0.0);
    const auto& st = set.getStats();
    // Three added less one removed leaves two.
    EXPECT_EQ(st.numEverAdded - st.numEverRemoved, st.numCurrent);
    // Recounting from the stored points must agree with the running figures: two points left, both
    // outliers.
    set.rebuildStats();
    EXPECT_EQ(set.getStats().numCurrent, 2u);
    EXPECT_EQ(set.getStats().numInliers, 0u);
    EXPECT_TRUE(set.checkIntegrity());
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(set.makeMapPointOutlier(b->getId()));
    EXPECT_TRUE(log.contains("SourceMapPointSet::makeMapPointOutlier(): No map point with id"));
    (void)c;
}

TEST_F(SourceMapPointSetTest, IntegrityCheckFindsTwoInlierObservationsInOneKeyframe) {
    const auto p = stored(AR::Math::Vec3F(0, 0, 5));
    auto k = SLAM::SourceKeyframe::createEmpty(SLAM::Pose(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
                                               SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(4)), uuidOf(1),
                                               SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, 0, 0, 0);
    // The observation goes straight onto the point, so the set learns of a double sighting only
    // when checkIntegrity walks its points.
    p->addObservation(k.get(), AR::Math::Vec2F(), AR::Math::Vec2F(), 0);
    EXPECT_TRUE(set.checkIntegrity());
    const auto second = p->addObservation(k.get(), AR::Math::Vec2F(), AR::Math::Vec2F(), 0);
    {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(set.checkIntegrity());
        EXPECT_TRUE(log.contains("but observation 0 of the same map point is also in this keyframe"));
    }
    // As an outlier the second sighting is allowed.
    EXPECT_TRUE(set.makeObservationOutlier(p->getId(), second));
    EXPECT_TRUE(set.checkIntegrity());
    EXPECT_TRUE(set.makeObservationInlier(p->getId(), second));
    // Unlike makeMapPointOutlier, this returns false when the state is already the one asked for.
    EXPECT_FALSE(set.makeObservationInlier(p->getId(), second)); // no change
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(set.makeObservationInlier(MapPointId(UniqueId(999)), second));
    EXPECT_TRUE(log.contains("SourceMapPointSet::makeObservationInlier(): No map point with id 999"));
}

// One block holds 16384 records, so request 16385 opens a second. A released record must come back
// with its fields reset, or a new observation would start with old data.
TEST_F(SourceMapPointSetTest, ObservationPoolCarvesBlocksAndReusesReleasedRecords) {
    std::set<SourceMapPoint::Observation*> seen;
    SourceMapPoint::Observation* first = nullptr;
    for (int i = 0; i < 16384; ++i) {
        SourceMapPoint::Observation* o = set.get();
        ASSERT_NE(o, nullptr);
        if (!first) first = o;
        seen.insert(o);
    }
    EXPECT_EQ(seen.size(), 16384u);
    EXPECT_EQ(set.getNumObservationBlocks(), 1u);
    SourceMapPoint::Observation* extra = set.get();
    EXPECT_EQ(set.getNumObservationBlocks(), 2u);
    EXPECT_EQ(seen.count(extra), 0u);
    // Spoils several fields so that a record handed out again without a reset would be noticed.
    first->inlier = 0;
    first->inverseDepth = 3.f;
    first->keyframeId = SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(5));
    set.release(first);
    SourceMapPoint::Observation* again = set.get();
    EXPECT_EQ(again, first);
    EXPECT_TRUE(again->isInlier());
    EXPECT_EQ(again->inverseDepth, 0.f);
    EXPECT_FALSE(again->getKeyframeId().isUniqueIdValid());
    EXPECT_FALSE(again->getId().isSlotValid());
    // Released records come back last released first.
    set.release(again);
    set.release(extra);
    EXPECT_EQ(set.get(), extra);
    EXPECT_EQ(set.get(), again);
    // The blocks go even though thousands of records are still handed out, so pointers from get()
    // must not be used past this call.
    set.clear();
    EXPECT_EQ(set.getNumObservationBlocks(), 0u);
}

} // namespace
