/*
 * Tests a single map point apart from any point set: its observation records and their ids,
 * triangulation from keyframes, the surface normal with its direction histogram, and rigid
 * transforms. Keyframes are built with known poses, and the helper seen projects a world point
 * into them, so expected results follow from plain geometry. Adding an observation touches several
 * things at once: record storage, the inlier count, observationRevision and the histogram. The two
 * revision counters are checked throughout, since they should move with real changes and stay put
 * when a call is refused.
 */
#include "SLAM/SourceMapPoint.h"

#include "SLAM/IMUPreintegrator.h"
#include "SLAM/SourceKeyframe.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::KeyframeId;
using SLAM::ObservationId;
using SLAM::SourceKeyframe;
using SLAM::SourceMapPoint;

// A keyframe whose camera sits at centre, turned by the rotation vector w (camera to world).
SourceKeyframe::Ptr keyframeAt(unsigned short uid, const Vec3F& centre, const Vec3F& w = Vec3F(0, 0, 0)) {
    // createEmpty takes the world-to-camera pose, while a camera is easier to place the other way
    // round, hence the inverse. The slot is set equal to uid so that lookups needing a full
    // keyframe id work without a container.
    const SLAM::Pose camToWorld(AR::Math::SO3<float>::exp(w), centre);
    return SourceKeyframe::createEmpty(camToWorld.inverse(), SourceKeyframe::IMUPreintegratorPtr(),
                                       KeyframeId(KeyframeId::UniqueId(uid), KeyframeId::SlotId(uid)),
                                       AR::Common::UUID::nilUUID, SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0,
                                       0, 0, 0);
}

// Where the keyframe sees the world point, on its plane z = 1.
Vec2F seen(const SourceKeyframe& k, const Vec3F& world) {
    // The pose takes the world point into camera coordinates. The division needs a depth c[2]
    // other than zero, so callers keep their points well in front of the camera.
    const Vec3F c = k.getPose() * world;
    return Vec2F(c[0] / c[2], c[1] / c[2]);
}

// Holds the same keyframes twice: in the container that triangulation and depth checks look them
// up in, and in a list. The raw pointers from add stay valid as long as the Scene does.
struct Scene {
    SourceMapPoint::KeyframeContainer keyframes;
    std::vector<SourceKeyframe::Ptr> list;
    SourceKeyframe* add(unsigned short uid, const Vec3F& centre, const Vec3F& w) {
        list.push_back(keyframeAt(uid, centre, w));
        // Drops the slot that keyframeAt filled in, so the keyframe enters the container with a
        // unique id alone.
        list.back()->getId() = KeyframeId(KeyframeId::UniqueId(uid));
        EXPECT_TRUE(keyframes.insert(list.back()));
        return list.back().get();
    }
};

// The first observation reserves room for 16 records at once and moves the normal status from 0 to
// 2. Both of its id parts start at 0, so 0 is a valid unique id and must not be taken for a
// missing one.
TEST(SourceMapPoint, FirstObservationTakesSlotZeroAndSixteenRecords) {
    auto p = SourceMapPoint::create(4, false, true);
    EXPECT_FALSE(p->getId().isUniqueIdValid());
    EXPECT_EQ(p->getNormalEstimationStatus(), 0);
    auto k = keyframeAt(1, Vec3F(0, 0, -2));
    const ObservationId id = p->addObservation(k.get(), Vec2F(10, 20), Vec2F(0.1f, 0.2f), 0.5f);
    EXPECT_EQ(id.getSlot().get(), 0);
    EXPECT_EQ(id.getUniqueId().get(), 0);
    EXPECT_EQ(p->getObservationStorageSize(), 16u);
    EXPECT_EQ(p->getNumInlierObservations(), 1);
    EXPECT_EQ(p->observationRevision, 1u);
    EXPECT_EQ(p->getNormalEstimationStatus(), 2);
    const auto* o = p->getObservation(id);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->getKeyframeId(), k->getId());
    EXPECT_TRUE(o->isInlier());
    EXPECT_EQ(o->location[1], 20.f);
    EXPECT_EQ(o->undistortedLocation[0], 0.1f);
    EXPECT_EQ(o->inverseDepth, 0.5f);
}

// Sixteen records are full when i reaches 16, and the storage doubles to 32. Ids given out before
// the growth must still lead to their own data afterwards, which is why each record is looked up
// afresh and compared with its index.
TEST(SourceMapPoint, SeventeenthObservationGrowsStorageAndKeepsEveryId) {
    auto p = SourceMapPoint::create(0, false, true);
    std::vector<SourceKeyframe::Ptr> ks;
    std::vector<ObservationId> ids;
    for (unsigned short i = 0; i < 17; ++i) {
        ks.push_back(keyframeAt(i, Vec3F(float(i), 0, -3)));
        ids.push_back(p->addObservation(ks.back().get(), Vec2F(i, i), Vec2F(0, 0), 0));
    }
    EXPECT_EQ(p->getObservationStorageSize(), 32u);
    for (unsigned short i = 0; i < 17; ++i) {
        const auto* o = p->getObservation(ids[i]);
        ASSERT_NE(o, nullptr) << i;
        EXPECT_EQ(o->getKeyframeId().getUniqueId().get(), i);
        EXPECT_EQ(o->location[0], float(i));
        // By unique id alone too.
        EXPECT_EQ(p->getObservation(ObservationId(ids[i].getUniqueId())), o);
    }
}

// The freed slot 0 goes to the third observation, but its unique id is 2 and not the old 0. The
// difference lets a stale id be told from the new occupant of the same slot. The revision reads 3
// after two additions and one removal.
TEST(SourceMapPoint, RemovedSlotIsReusedUnderTheNextUniqueId) {
    auto p = SourceMapPoint::create(0, false, true);
    auto k = keyframeAt(1, Vec3F(0, 0, -3));
    const ObservationId a = p->addObservation(k.get(), Vec2F(), Vec2F(), 0);
    const ObservationId b = p->addObservation(k.get(), Vec2F(), Vec2F(), 0);
    EXPECT_TRUE(p->removeObservation(a));
    EXPECT_EQ(p->getNumInlierObservations(), 1);
    EXPECT_EQ(p->observationRevision, 3u);
    const ObservationId c = p->addObservation(k.get(), Vec2F(), Vec2F(), 0);
    EXPECT_EQ(c.getSlot(), a.getSlot());
    EXPECT_EQ(c.getUniqueId().get(), 2);
    LogCapture log(AR::Common::Logger::ERROR);
    // Slot 0 is occupied again, so the refusal has to come from the unique id not matching.
    EXPECT_FALSE(p->removeObservation(a));
    EXPECT_TRUE(log.contains("SourceMapPoint::removeObservation(): Cannot observation 0 in map point"));
    EXPECT_NE(p->getObservation(b), nullptr);
}

// Unique ids are 16 bits: after the counter wraps, the invalid id and ids that
// live observations carry are passed over.
TEST(SourceMapPoint, ObservationIdsSkipTheInvalidIdAndLiveIdsAfterWrapping) {
    auto p = SourceMapPoint::create(0, false, true);
    auto k = keyframeAt(1, Vec3F(0, 0, -3));
    const ObservationId keeper = p->addObservation(k.get(), Vec2F(), Vec2F(), 0); // unique id 0 stays live
    ObservationId last;
    // The rounds use unique ids 1 to 65534. Removing each observation at once leaves the keeper as
    // the sole live one, so after the wrap just 65535 and 0 have to be skipped.
    for (int i = 0; i < 65534; ++i) {
        last = p->addObservation(k.get(), Vec2F(), Vec2F(), 0);
        ASSERT_TRUE(last.isUniqueIdValid());
        ASSERT_TRUE(p->removeObservation(last));
    }
    EXPECT_EQ(last.getUniqueId().get(), 65534);
    const ObservationId next = p->addObservation(k.get(), Vec2F(), Vec2F(), 0);
    EXPECT_EQ(next.getUniqueId().get(), 1); // 65535 is invalid, 0 is the keeper's
    EXPECT_NE(p->getObservation(keeper), nullptr);
    EXPECT_EQ(p->getObservations().size(), 2u);
}

// A change of inlier state counts once: repeating it returns false and leaves the observation
// revision alone. Turning the point itself into an outlier takes its observations with it, and
// from then on addObservation returns an invalid id and changes nothing.
TEST(SourceMapPoint, InlierChangesCountOnceAndOutlierPointsTakeNoObservation) {
    auto p = SourceMapPoint::create(0, false, true);
    auto k = keyframeAt(5, Vec3F(0, 0, -3));
    const ObservationId a = p->addObservation(k.get(), Vec2F(), Vec2F(), 0);
    EXPECT_TRUE(p->setObservationInlier(a, false));
    EXPECT_EQ(p->getNumInlierObservations(), 0);
    EXPECT_EQ(p->observationRevision, 2u);
    EXPECT_EQ(p->getObservation(a)->inlierChangeCount, 1);
    EXPECT_FALSE(p->setObservationInlier(a, false));
    EXPECT_EQ(p->observationRevision, 2u);
    EXPECT_FALSE(p->isObservationInlier(a));
    EXPECT_TRUE(p->areAllObservationsOutliers());

    // Without an inlier to turn, the check after makeOutlier would pass even if makeOutlier
    // ignored the observations.
    p->setObservationInlier(a, true);
    p->makeOutlier();
    EXPECT_FALSE(p->getIsValid());
    EXPECT_TRUE(p->areAllObservationsOutliers());
    const uint32_t rev = p->observationRevision;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(p->addObservation(k.get(), Vec2F(), Vec2F(), 0).isUniqueIdValid());
    EXPECT_TRUE(log.contains("is an outlier - not adding observation for keyframe 5"));
    EXPECT_EQ(p->observationRevision, rev);
    EXPECT_EQ(p->getObservations().size(), 1u);
}

// The cameras stand at x = -0.7, -0.2, 0.3 and 0.8, slightly turned, and look at a point 3 to 5
// units ahead. The generator is seeded with a constant, so a failing trial comes back on the next
// run.
TEST(SourceMapPoint, TriangulationRecoversKnownPoints) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1, 1);
    for (int trial = 0; trial < 50; ++trial) {
        Scene s;
        const Vec3F truth(u(rng), u(rng), 4 + u(rng));
        SourceKeyframe* ks[4];
        for (unsigned short i = 0; i < 4; ++i)
            ks[i] = s.add(i, Vec3F(0.5f * i - 0.7f, 0.3f * u(rng), 0.2f * u(rng)), Vec3F(0.05f * u(rng), 0.1f * u(rng), 0));
        auto p = SourceMapPoint::create(0, false, true);
        // The pixel location is left at its default and just the undistorted one is filled, so
        // triangulation has to work from undistorted coordinates on the plane z = 1.
        for (SourceKeyframe* k : ks) p->addObservation(k, Vec2F(), seen(*k, truth), 0);
        // Uses the outermost pair, 1.5 apart in x. The tolerance grows with the coordinate: for a
        // value of 4 it is 1e-5 x 5 = 5e-5.
        ASSERT_TRUE(p->triangulateFromTwoObservations(ks[0], ks[3]));
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(p->getPosition()[c], truth[c], 1e-5f * (1 + std::fabs(truth[c])));
        // Wipes the first result, so that the second method cannot pass on what is left of it.
        // Writing the field directly does not count as a revision, so two triangulations give
        // exactly 2.
        p->position = Vec3F(0, 0, 0);
        ASSERT_TRUE(p->triangulateFromAllInlierObservations(s.keyframes));
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(p->getPosition()[c], truth[c], 1e-5f * (1 + std::fabs(truth[c])));
        EXPECT_EQ(p->positionRevision, 2u);
        EXPECT_TRUE(p->isInFrontOfAllKeyframes(s.keyframes));
    }
}

// Refused triangulation must leave both position and revision as they were. Two unrotated cameras
// one unit apart that see the same image coordinates have parallel rays, which meet nowhere.
TEST(SourceMapPoint, TriangulationRefusesDegenerateRays) {
    Scene s;
    SourceKeyframe* a = s.add(1, Vec3F(0, 0, 0), Vec3F(0, 0, 0));
    SourceKeyframe* b = s.add(2, Vec3F(1, 0, 0), Vec3F(0, 0, 0));
    auto p = SourceMapPoint::create(0, false, true);
    p->addObservation(a, Vec2F(), Vec2F(0.1f, 0.2f), 0);
    p->addObservation(b, Vec2F(), Vec2F(0.1f, 0.2f), 0); // parallel rays
    p->position = Vec3F(7, 8, 9);
    EXPECT_FALSE(p->triangulateFromTwoObservations(a, b));
    EXPECT_EQ(p->getPosition()[0], 7.f);
    // One keyframe twice answers whether the position was given.
    EXPECT_FALSE(p->triangulateFromTwoObservations(a, a));
    // With two different keyframes lacking, there is nothing to compute: the same keyframe twice,
    // or a null second one, returns hasKnownPosition and leaves the position alone.
    p->hasKnownPosition = true;
    EXPECT_TRUE(p->triangulateFromTwoObservations(a, a));
    EXPECT_TRUE(p->triangulateFromTwoObservations(a, nullptr));
    EXPECT_EQ(p->positionRevision, 0u);
    // A keyframe the point has no observation in.
    auto other = keyframeAt(9, Vec3F(0, 1, 0));
    // The known position does not help here. The two keyframes differ, so both need an observation
    // of the point.
    EXPECT_FALSE(p->triangulateFromTwoObservations(a, other.get()));
    // Fewer than two usable rays.
    auto single = SourceMapPoint::create(0, false, true);
    single->addObservation(a, Vec2F(), Vec2F(0, 0), 0);
    EXPECT_FALSE(single->triangulateFromAllInlierObservations(s.keyframes));
}

// From the origin the point has depth 3, but from the camera at z = 3 its depth is 0, which does
// not count as in front. Outlier observations are left out of the question.
TEST(SourceMapPoint, InFrontNeedsAPositiveDepthInEveryInlierKeyframe) {
    Scene s;
    SourceKeyframe* a = s.add(1, Vec3F(0, 0, 0), Vec3F(0, 0, 0));
    SourceKeyframe* b = s.add(2, Vec3F(0, 0, 3), Vec3F(0, 0, 0)); // the point lies in its image plane
    auto p = SourceMapPoint::create(0, false, true);
    p->position = Vec3F(1, 0, 3);
    p->addObservation(a, Vec2F(), Vec2F(), 0);
    const ObservationId ob = p->addObservation(b, Vec2F(), Vec2F(), 0);
    EXPECT_FALSE(p->isInFrontOfAllKeyframes(s.keyframes)); // depth exactly 0
    p->setObservationInlier(ob, false);
    EXPECT_TRUE(p->isInFrontOfAllKeyframes(s.keyframes)); // only through an outlier
    // Zero times NaN is NaN, so the bad x spreads into the depth. A comparison with NaN is false,
    // so the test has to ask for depth > 0 and not reject depth <= 0.
    p->position = Vec3F(std::numeric_limits<float>::quiet_NaN(), 0, 3);
    EXPECT_FALSE(p->isInFrontOfAllKeyframes(s.keyframes));
    // With no observations there is no keyframe to contradict, and the answer is true.
    EXPECT_TRUE(SourceMapPoint::create(0, false, true)->isInFrontOfAllKeyframes(s.keyframes));
}

// Codes 1 and 2 leave the answer to the histogram: 15 of 20 directions in the fullest bin suffice,
// while 14 of 20 do not, nor do 19 of 19, where there are too few in total. Codes 0 and 7 say no
// even with 20 agreeing directions, and code 10 says yes with none.
TEST(SourceMapPoint, NormalStatusByCodeAndHistogram) {
    // Puts inFullest directions along z and shares the others between y and x, so the remainder
    // cannot build up one rival bin. Five others split into three along y and two along x.
    auto withDirections = [](int inFullest, int others) {
        auto p = SourceMapPoint::create(0, false, true);
        for (int i = 0; i < inFullest; ++i) p->addObservationDirection(Vec3F(0, 0, 1));
        for (int i = 0; i < others; ++i) p->addObservationDirection(i % 2 ? Vec3F(1, 0, 0) : Vec3F(0, 1, 0));
        return p;
    };
    struct Case {
        int fullest, others;
        uint8_t code;
        bool status;
    } const cases[] = {
        {19, 0, 2, false}, {15, 5, 2, true}, {14, 6, 2, false}, {20, 0, 0, false},
        {20, 0, 5, true},  {0, 0, 10, true}, {20, 0, 7, false}, {15, 5, 1, true},
    };
    for (const Case& c : cases) {
        auto p = withDirections(c.fullest, c.others);
        p->normalEstimationStatus = c.code;
        EXPECT_EQ(p->getNormalStatus(), c.status) << c.fullest << " " << c.others << " " << int(c.code);
    }
    auto p = SourceMapPoint::create(0, false, true);
    LogCapture log(AR::Common::Logger::ERROR);
    // A new point has status 0, so asking for its normal logs an error and returns a zero vector,
    // which callers must not use as a direction.
    const Vec3F n = p->getPatchNormal();
    EXPECT_EQ(n[0], 0.f);
    EXPECT_EQ(n[2], 0.f);
    EXPECT_TRUE(log.contains("You should not ask for a patch normal if you know you have a NULL_ESTIMATE"));
    p->patchNormal = Vec3F(0, 1, 0);
    // Status 5 returns the stored patchNormal; status 2 below derives the normal from the
    // histogram instead.
    p->normalEstimationStatus = 5;
    EXPECT_EQ(p->getPatchNormal()[1], 1.f);
    p->addObservationDirection(Vec3F(0, 0, 1));
    p->normalEstimationStatus = 2;
    // The stored normal has z = 0, so this value can come from the histogram alone. It is about
    // 0.934 and not 1, because the histogram remembers a bin and not the exact direction (0, 0, 1)
    // that was added.
    EXPECT_NEAR(p->getPatchNormal()[2], 0.934172f / std::sqrt(0.934172f * 0.934172f + 0.356822f * 0.356822f), 1e-5f);
}

// A camera centre on the point itself gives a direction of length zero, which cannot be
// normalised. The observation is still stored, but the histogram must skip it, and it must skip
// NaN directions too.
TEST(SourceMapPoint, ViewingDirectionOfNoLengthAddsNothing) {
    auto p = SourceMapPoint::create(0, false, true);
    auto onPoint = keyframeAt(1, Vec3F(0, 0, 0)); // centre at the point's position
    p->addObservation(onPoint.get(), Vec2F(), Vec2F(), 0);
    EXPECT_EQ(p->getOrientationHistogram().getTotalCount(), 0);
    EXPECT_EQ(p->getObservations().size(), 1u);
    p->addObservationDirection(Vec3F(std::numeric_limits<float>::quiet_NaN(), 0, 0));
    EXPECT_EQ(p->getOrientationHistogram().getTotalCount(), 0);
    // A real direction: from the point towards the camera centre.
    auto above = keyframeAt(2, Vec3F(0, 0, 5));
    p->addObservation(above.get(), Vec2F(), Vec2F(), 0);
    EXPECT_EQ(p->getOrientationHistogram().getBinCounts()[0], 1);
}

// Turns by 180 degrees about z and shifts x by 10, so (1, 2, 3) becomes (-1 + 10, -2, 3) = (9, -2,
// 3). The rotation is given as a matrix of exact ones, which allows comparison without a
// tolerance.
TEST(SourceMapPoint, TransformMovesPositionNormalAndHistogram) {
    auto p = SourceMapPoint::create(0, false, true);
    p->position = Vec3F(1, 2, 3);
    p->patchNormal = Vec3F(0, 0, 1);
    p->addObservationDirection(Vec3F(0, 0, 1));
    AR::Math::Matrix<float, 3, 3> m;
    m(0, 0) = -1;
    m(1, 1) = -1;
    m(2, 2) = 1;
    const SLAM::Pose t(AR::Math::SO3<float>(m, AR::Math::detail::NoEnforce()), Vec3F(10, 0, 0));
    int tr[20];
    // The caller prepares the table of bin moves from the rotation, and transform applies it to
    // the point's histogram. It has to belong to the same rotation, or normals and histogram would
    // drift apart.
    SLAM::OrientationHistogram::calculateTranspositions(t.rotation(), tr);
    p->transform(t, tr);
    EXPECT_EQ(p->getPosition()[0], 9.f);
    EXPECT_EQ(p->getPosition()[1], -2.f);
    EXPECT_EQ(p->getPosition()[2], 3.f);
    EXPECT_EQ(p->positionRevision, 1u);
    // The direction (0, 0, 1) lies on the rotation axis and does not move, yet its count goes from
    // bin 0 to bin 14. Whole bins are moved by the table; the directions behind them are no longer
    // known.
    EXPECT_EQ(p->getOrientationHistogram().getBinCounts()[14], 1);

    // A quarter turn about x takes (0, 0, 1) to (0, -1, 0). Just the normal changes, so the
    // position revision stays at 1.
    p->rotatePatchNormal(AR::Math::SO3<float>::exp(Vec3F(3.14159265f / 2, 0, 0)));
    EXPECT_NEAR(p->patchNormal[1], -1.f, 1e-6f);
    EXPECT_EQ(p->positionRevision, 1u);
    EXPECT_EQ(p->getPosition()[0], 9.f);
}

// keyframeAt gave this keyframe unique id 3 and slot 3. An id without a slot finds nothing, and
// the right slot with another unique id is refused, so a reused keyframe slot cannot pass for the
// old keyframe.
TEST(SourceMapPoint, ObservationForKeyframeNeedsSlotAndUniqueId) {
    auto p = SourceMapPoint::create(0, false, true);
    auto k = keyframeAt(3, Vec3F(0, 0, -1));
    p->addObservation(k.get(), Vec2F(4, 4), Vec2F(), 0);
    EXPECT_NE(p->getObservationForKeyframe(k->getId()), nullptr);
    EXPECT_EQ(p->getObservationForKeyframe(KeyframeId(KeyframeId::UniqueId(3))), nullptr);
    EXPECT_EQ(p->getObservationForKeyframe(KeyframeId(KeyframeId::UniqueId(4), KeyframeId::SlotId(3))), nullptr);
}

// A point whose last observation goes gives its records back; its free slots
// keep their order, so later observations take the slots they would have taken.
TEST(SourceMapPoint, LastRemovalGivesStorageBackAndKeepsTheSlotOrder) {
    auto p = SourceMapPoint::create(0, false, true);
    std::vector<SourceKeyframe::Ptr> ks;
    std::vector<ObservationId> ids;
    for (unsigned short i = 0; i < 20; ++i) {
        ks.push_back(keyframeAt(i, Vec3F(float(i), 0, -3)));
        ids.push_back(p->addObservation(ks.back().get(), Vec2F(i, i), Vec2F(0, 0), 0));
    }
    ASSERT_EQ(p->getObservationStorageSize(), 32u);
    // A scrambled order, so that handing out the lowest free slot, or the slots in order of
    // removal, would not pass for last freed first.
    const std::vector<int> removalOrder = {7, 0, 19, 3, 12, 1, 18, 5, 9, 2, 14, 6, 16, 4, 11, 8, 17, 10, 13, 15};
    for (size_t n = 0; n < removalOrder.size(); ++n) {
        ASSERT_TRUE(p->removeObservation(ids[removalOrder[n]]));
        EXPECT_EQ(p->getObservationStorageSize(), n + 1 < removalOrder.size() ? 32u : 0u) << n;
    }
    EXPECT_EQ(p->getObservations().size(), 0u);
    // The id index must shrink too, back to the bucket count of a container that has held nothing.
    EXPECT_EQ(p->getObservations().getIndexBucketCount(), SourceMapPoint::ObservationContainer().getIndexBucketCount());
    EXPECT_EQ(p->getNumInlierObservations(), 0);
    // Keyframe 15 had the observation removed last. The lookup has to cope with storage that is
    // gone.
    EXPECT_EQ(p->getObservationForKeyframe(ks[15]->getId()), nullptr);

    // Slots come back last freed first; the storage returns at its old size.
    std::vector<ObservationId> again;
    for (size_t n = 0; n < removalOrder.size(); ++n) {
        again.push_back(p->addObservation(ks[n].get(), Vec2F(float(n), 1), Vec2F(0, 0), 0));
        EXPECT_EQ(int(again.back().getSlot().get()), removalOrder[removalOrder.size() - 1 - n]) << n;
        // The first slot to return is 15, which 16 records could hold, but the storage still comes
        // back with 32.
        EXPECT_EQ(p->getObservationStorageSize(), 32u);
    }
    // The twenty freed slots are used up by now, so this observation opens slot 20 and the inlier
    // count ends at 21.
    const ObservationId past = p->addObservation(ks[0].get(), Vec2F(), Vec2F(), 0);
    EXPECT_EQ(past.getSlot().get(), 20);
    for (size_t n = 0; n < again.size(); ++n) {
        const auto* o = p->getObservation(again[n]);
        ASSERT_NE(o, nullptr) << n;
        EXPECT_EQ(o->location[0], float(n));
        EXPECT_EQ(o->getKeyframeId(), ks[n]->getId());
        EXPECT_EQ(o->id.getUniqueId().get(), 20 + n); // the counter runs on
    }
    EXPECT_EQ(p->getNumInlierObservations(), 21);
}

// More slots than the first sizes: storage comes back large enough for all.
TEST(SourceMapPoint, StorageGivenBackReturnsLargeEnoughForEverySlot) {
    auto p = SourceMapPoint::create(0, false, true);
    auto k = keyframeAt(1, Vec3F(0, 0, -3));
    std::vector<ObservationId> ids;
    // Doubling from 16, the storage passes 32 and 64 and reaches 128 for 70 records.
    for (int i = 0; i < 70; ++i)
        ids.push_back(p->addObservation(k.get(), Vec2F(float(i), 0), Vec2F(), 0));
    ASSERT_EQ(p->getObservationStorageSize(), 128u);
    for (int i = 0; i < 70; ++i)
        ASSERT_TRUE(p->removeObservation(ids[i]));
    EXPECT_EQ(p->getObservationStorageSize(), 0u);
    // Removal ran upwards, so slot 69 was freed last and is the first to be reused. A return to 16
    // records, or even 64, would put this write past the end.
    const ObservationId top = p->addObservation(k.get(), Vec2F(5, 5), Vec2F(), 0);
    EXPECT_EQ(top.getSlot().get(), 69);
    EXPECT_EQ(p->getObservationStorageSize(), 128u);
    ASSERT_NE(p->getObservation(top), nullptr);
    EXPECT_EQ(p->getObservation(top)->location[0], 5.f);
}

} // namespace
