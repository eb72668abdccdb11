/*
 * Checks how a tracking record is filled, handed back to its pool and issued again. Records are
 * reached through counted pointers, and dropping the last one returns the record to a pool that
 * all tests here share. Tests that depend on which record comes next therefore first empty the
 * pool and hold on to what they took. The old contents are cleared when a record is issued again,
 * not when it is returned, so a waiting record still holds its camera.
 */
#include "SLAM/TrackingResults.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using SLAM::TrackingResults;

SLAM::ObservedMapPoint observed(unsigned id, float x) {
    SLAM::ObservedMapPoint o;
    o.id = SLAM::MapPointId::UniqueId(id);
    o.pixel = AR::Math::Vec2F(x, x + 1);
    o.status = SLAM::ObservedMapPoint::LOCATED;
    o.score = 110.f;
    return o;
}

// A record filled as a tracker's bridge fills one.
TrackingResults::Ptr filled(int numCandidates, const SLAM::CameraPtr& camera) {
    // Makes every list a different kind of content and size, so that one landing in the wrong
    // field shows up in the checks.
    SLAM::ObservedMapPointVector obs;
    obs.push_back(observed(3, 10));
    obs.push_back(observed(4, 20));
    SLAM::Vec2FVector image;
    image.push_back(AR::Math::Vec2F(1, 2));
    SLAM::MapPointUniqueIdVector ids;
    ids.push_back(SLAM::MapPointId::UniqueId(77u));
    SLAM::MapPointCandidateVector candidates;
    for (int i = 0; i < numCandidates; ++i) {
        SLAM::MapPointCandidate c;
        // Numbering from 100 makes the order visible: the third candidate must carry 102.
        c.VIOid = 100 + i;
        candidates.push_back(c);
    }
    const AR::Math::SE3<float> pose(AR::Math::SO3<float>(), AR::Math::Vec3F(1, 2, 3));
    // The four distances and angles 1.5, 2.5, 0.25 and 0.125 all differ, so swapping two of these
    // float arguments would be noticed. numCandidates is passed a second time as the number of
    // tracked image points.
    return TrackingResults::Ptr(TrackingResults::makeTrackingResults(obs, image, ids, candidates, camera, 0, pose, 2,
                                                                     1.5f, numCandidates, 2.5f, 0.25f, 7, 3, 0.125f));
}

TEST(TrackingResults, ArgumentsLandInTheirFieldsWithRelAngleLast) {
    const auto camera = std::make_shared<const AR::CV::Camera<float>>();
    const TrackingResults::Ptr r = filled(3, camera);
    ASSERT_EQ(r->observedMapPoints.size(), 2u);
    EXPECT_EQ(r->observedMapPoints[1].pixel, AR::Math::Vec2F(20, 21));
    EXPECT_EQ(r->imagePoints.size(), 1u);
    EXPECT_EQ(r->mapPointIds[0], SLAM::MapPointId::UniqueId(77u));
    ASSERT_EQ(r->mapPointCandidates.size(), 3u);
    EXPECT_EQ(r->mapPointCandidates[2].VIOid, 102);
    // Compares pointers: the record shares the caller's camera rather than holding a copy.
    EXPECT_EQ(r->camera, camera);
    EXPECT_EQ(r->auxIndex, 0);
    EXPECT_EQ(r->pose.translation(), AR::Math::Vec3F(1, 2, 3));
    EXPECT_EQ(r->numTrackedMapPoints, 2u);
    EXPECT_EQ(r->meanTrackedDepth, 1.5f);
    EXPECT_EQ(r->numImagePtsTracked, 3u);
    EXPECT_EQ(r->meanCandidateDepth, 2.5f);
    EXPECT_EQ(r->relativeDistance, 0.25f);
    EXPECT_EQ(r->lcRevision, 7u);
    EXPECT_EQ(r->currentComponentID, 3u);
    EXPECT_EQ(r->relAngle, 0.125f);
}

TEST(TrackingResults, DefaultsOfACandidate) {
    const SLAM::MapPointCandidate c;
    // A fresh candidate has no source id, no reference keyframe and no position; its position and
    // covariance are zeroed all the same, so reading them early gives a defined value.
    EXPECT_EQ(c.VIOid, -1);
    EXPECT_EQ(c.kind, 2);
    EXPECT_EQ(c.refKeyframeId, SLAM::KeyframeId::INVALID_UNIQUEID);
    EXPECT_EQ(c.hasPosition, 0);
    EXPECT_EQ(c.position, AR::Math::Vec3F(0, 0, 0));
    EXPECT_EQ(c.covariance(2, 2), 0.f);
}

TEST(TrackingResults, PoolReusesTheLastReturnedRecordFirst) {
    TrackingResults::Pool& pool = TrackingResults::getTypepool();
    // Whatever earlier tests left: take everything free, so that the counts start clean.
    std::vector<TrackingResults::Ptr> drain;
    while (pool.getNumInPool() > 0) drain.push_back(TrackingResults::Ptr(TrackingResults::makeTrackingResults()));
    // These counters run on across tests, so the checks below compare against their values at this
    // point.
    const uint32_t issued = pool.getNumIssued(), returned = pool.getNumReturned(), created = pool.getNumCreated();

    TrackingResults* first = nullptr;
    {
        // The pool is empty now, so this record has to be newly created. It goes back when r
        // leaves the inner scope, and only its address is remembered.
        TrackingResults::Ptr r(TrackingResults::makeTrackingResults());
        first = r.get();
        EXPECT_EQ(pool.getNumIssued(), issued + 1);
        EXPECT_EQ(pool.getNumCreated(), created + 1);
    }
    EXPECT_EQ(pool.getNumReturned(), returned + 1);
    EXPECT_EQ(pool.getNumInPool(), 1u);
    TrackingResults::Ptr again(TrackingResults::makeTrackingResults());
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(pool.getNumCreated(), created + 1);

    // The only free record is held by again, so a and b are two further new ones.
    TrackingResults::Ptr a(TrackingResults::makeTrackingResults()), b(TrackingResults::makeTrackingResults());
    TrackingResults* pa = a.get();
    TrackingResults* pb = b.get();
    // The order of these two releases decides the result below, because the pool works as a stack.
    a = TrackingResults::Ptr();
    b = TrackingResults::Ptr();
    // Returned A then B: handed out B, then A.
    TrackingResults::Ptr x(TrackingResults::makeTrackingResults()), y(TrackingResults::makeTrackingResults());
    EXPECT_EQ(x.get(), pb);
    EXPECT_EQ(y.get(), pa);
}

TEST(TrackingResults, ResetOfAReusedRecord) {
    // With everything else taken, the record filled below is the only free one, so the next
    // request must return it.
    std::vector<TrackingResults::Ptr> drain;
    while (TrackingResults::getTypepool().getNumInPool() > 0)
        drain.push_back(TrackingResults::Ptr(TrackingResults::makeTrackingResults()));
    auto camera = std::make_shared<const AR::CV::Camera<float>>();
    TrackingResults* used = nullptr;
    {
        TrackingResults::Ptr r = filled(5, camera);
        r->secondaryImagePoints.push_back(AR::Math::Vec2F(4, 4));
        used = r.get();
    }
    // One share belongs to the local pointer and the other to the waiting record.
    EXPECT_EQ(camera.use_count(), 2); // the record waiting in the pool still shares it
    const TrackingResults::Ptr r(TrackingResults::makeTrackingResults());
    // Stops the test if another record came back, because the checks below would then say nothing
    // about clearing old contents.
    ASSERT_EQ(r.get(), used);
    EXPECT_EQ(r->auxIndex, -1);
    EXPECT_EQ(r->meanTrackedDepth, -1.f);
    EXPECT_EQ(r->meanCandidateDepth, -1.f);
    EXPECT_EQ(r->pose.translation(), AR::Math::Vec3F(0, 0, 0));
    EXPECT_EQ(r->pose.rotation().matrix()(1, 1), 1.f);
    EXPECT_TRUE(r->observedMapPoints.empty());
    EXPECT_TRUE(r->imagePoints.empty());
    EXPECT_TRUE(r->mapPointIds.empty());
    EXPECT_TRUE(r->mapPointCandidates.empty());
    // Not just emptied: the storage of the five earlier candidates has been given up too.
    EXPECT_EQ(r->mapPointCandidates.capacity(), 0u);
    EXPECT_EQ(r->numTrackedMapPoints, 0u);
    EXPECT_EQ(r->lcRevision, 0u);
    EXPECT_EQ(r->currentComponentID, 0u);
    EXPECT_EQ(r->relAngle, 0.f);
    // Neither the previous user's extra points nor its camera survive.
    EXPECT_TRUE(r->secondaryImagePoints.empty());
    EXPECT_EQ(r->camera, nullptr);
    // Issuing the record again released its share, leaving the local pointer as the only owner.
    EXPECT_EQ(camera.use_count(), 1);
}

TEST(TrackingResults, InitWithFewerCandidatesShrinksTheList) {
    TrackingResults::Ptr r = filled(6, SLAM::CameraPtr());
    r->secondaryImagePoints.push_back(AR::Math::Vec2F(1, 1));
    SLAM::MapPointCandidateVector two;
    two.resize(2);
    two[1].VIOid = 9;
    // Refills a record that is still in use. The lists are replaced, not appended to, so six
    // candidates become two. The secondary points are not among the arguments, yet they must be
    // emptied as well.
    r->init(SLAM::ObservedMapPointVector(), SLAM::Vec2FVector(), SLAM::MapPointUniqueIdVector(), two, SLAM::CameraPtr(), 0,
            AR::Math::SE3<float>(), 0, 1.f, 2, 1.f, 0.f, 0, 0, 0.f);
    ASSERT_EQ(r->mapPointCandidates.size(), 2u);
    EXPECT_EQ(r->mapPointCandidates[1].VIOid, 9);
    EXPECT_TRUE(r->observedMapPoints.empty());
    EXPECT_TRUE(r->secondaryImagePoints.empty());
}

} // namespace
