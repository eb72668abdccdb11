/*
 * Drives SourceKeyframe through its public calls and checks the state kept side by side in it: the
 * observations in insertion order, an index from map point to observation, an ascending list of
 * inlier ids and a separate inlier count. Small builders turn plain numbers into ids, observations
 * and bare keyframes. One test replays random edits against a simple model, and others pin down
 * what the model leaves out, such as two observations of one point, refused edits and filters. The
 * last ones cover reuse through the pool and creation from the different image forms.
 */
#include "SLAM/SourceKeyframe.h"

#include "SLAM/IMUPreintegrator.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using SLAM::KeyframeId;
using SLAM::MapPointId;
using SLAM::ObservationId;
using SLAM::SourceKeyframe;

// The fixed parts of the rotation vector and the translation keep the result away from identity
// even for somePose(0, 0), so a pose swapped with its inverse gives different numbers.
SLAM::Pose somePose(float angle, float tx) {
    return SLAM::Pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.1f, angle, -0.2f)), AR::Math::Vec3F(tx, 2.f, -1.f));
}

// The four trailing zeros are camera index, flags, keyframe group and inlier count. The count has
// to start at 0 here because no observations come with it and later adds and removals adjust it
// from there.
SourceKeyframe::Ptr emptyKeyframe(unsigned short uid = 3) {
    return SourceKeyframe::createEmpty(somePose(0.3f, 1.f), SourceKeyframe::IMUPreintegratorPtr(),
                                       KeyframeId(KeyframeId::UniqueId(uid)), AR::Common::UUID::nilUUID,
                                       SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, 0, 0, 0);
}

// Slots repeat every 7 ids, so points 5 and 12 both get slot 5 and only the unique id tells them
// apart.
MapPointId mp(unsigned uid) { return MapPointId(MapPointId::UniqueId(uid), MapPointId::SlotId(uid % 7)); }
ObservationId obsId(unsigned short uid) { return ObservationId(ObservationId::UniqueId(uid), ObservationId::SlotId(0)); }

SourceKeyframe::Observation obs(unsigned mapPoint, unsigned short observation, bool inlier) {
    SourceKeyframe::Observation o;
    o.mapPointId = mp(mapPoint);
    o.observationId = obsId(observation);
    o.inlier = inlier;
    return o;
}

// Copies the ids in stored order without sorting, so comparing the result with a sorted vector
// also checks the order of the list.
std::vector<unsigned> inlierIds(const SourceKeyframe& k) {
    std::vector<unsigned> ids;
    for (const auto& id : k.getInlierMapPointIds()) ids.push_back(id.get());
    return ids;
}

// Compares element by element with an absolute tolerance. A tolerance of 0 demands equal values,
// which the pool test uses for a pose that is only stored.
void expectNear(const SLAM::Pose& a, const SLAM::Pose& b, float tol) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(a.rotation().matrix()(r, c), b.rotation().matrix()(r, c), tol);
        EXPECT_NEAR(a.translation()[r], b.translation()[r], tol);
    }
}

TEST(SourceKeyframe, CreateEmptyTakesTheArgumentsAndComputesTheInversePose) {
    SLAM::IMUPreintegrator::Ptr imu = SLAM::Testing::newPreintegrator();
    SLAM::CameraVelocityF v;
    v.linear = AR::Math::Vec3F(1, 2, 3);
    const AR::Common::UUID uuid(std::make_pair(uint64_t(11), uint64_t(12)));
    // The arguments differ from each other, so two swapped ones would show. The final 2 is the
    // inlier count, which is taken as given although the new keyframe has no observations.
    auto k = SourceKeyframe::createEmpty(somePose(0.5f, 4.f), imu, KeyframeId(KeyframeId::UniqueId(9)), uuid, v,
                                         SLAM::FullCameraPtr(), 1, SLAM::KEYFRAME_PRIMARY, 4, 2);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->getRefCount(), 1);
    EXPECT_EQ(k->getId().getUniqueId().get(), 9);
    // The id was built from a unique id alone, so it carries no slot yet.
    EXPECT_FALSE(k->getId().isSlotValid());
    EXPECT_EQ(k->getUUID(), uuid);
    EXPECT_EQ(k->getIMUPreintegrator(), imu);
    EXPECT_EQ(k->velocity.linear[2], 3.f);
    EXPECT_EQ(k->getCameraIndex(), 1u);
    EXPECT_TRUE(k->isFlagSet(SLAM::KEYFRAME_PRIMARY));
    EXPECT_FALSE(k->isFlagSet(SLAM::KEYFRAME_LOADED | SLAM::KEYFRAME_FIRST));
    EXPECT_EQ(k->keyframeGroup, 4);
    EXPECT_EQ(k->getNumInlierObservations(), 2);
    EXPECT_EQ(k->getMapComponent(), 0u);
    expectNear(k->getPose() * k->getInversePose(), SLAM::Pose(), 1e-6f);
    // The camera centre is the inverse's translation: the world point that maps to 0.
    const AR::Math::Vec3F centre = k->getPose() * k->getInversePose().translation();
    EXPECT_NEAR(AR::Math::length(centre), 0.f, 1e-5f);
}

// Random sequences of adds, removals and inlier changes against a model of
// one observation per map point.
TEST(SourceKeyframe, ObservationsAgreeWithAModelOverRandomSequences) {
    // The fixed seed repeats the same sequence on each run, so a failing step can be reproduced.
    std::mt19937 rng(42);
    auto k = emptyKeyframe();
    struct Entry {
        unsigned short observation;
        bool inlier;
    };
    std::map<unsigned, Entry> model; // map point -> its observation
    // The map sorts by point id while the keyframe keeps insertion order, so the model needs this
    // second container to predict positions.
    std::vector<unsigned> order;     // map points in observation order
    // Rises only on an add, at most 3000 times, so it stays within unsigned short and no
    // observation id is used twice.
    unsigned short nextObs = 0;
    for (int step = 0; step < 3000; ++step) {
        // With 60 points and 3000 steps a point is picked about 50 times on average, so edits meet
        // both present and absent points.
        const unsigned point = rng() % 60;
        const bool present = model.count(point) != 0;
        switch (rng() % 3) {
        case 0:
            // A point already present is skipped, because the keyframe would keep a second
            // observation of it and the model has room for one per point.
            if (!present) {
                const bool inlier = rng() % 2;
                EXPECT_TRUE(k->addObservation(obs(point, nextObs, inlier)));
                model[point] = {nextObs++, inlier};
                order.push_back(point);
            }
            break;
        case 1: {
            // Absent points are an expected case in this branch and make the call log an error, so
            // the capture is opened at level OFF.
            LogCapture log(AR::Common::Logger::OFF);
            EXPECT_EQ(k->removeObservation(mp(point)), present);
            if (present) {
                model.erase(point);
                // Erasing closes the gap and keeps the rest in order, so a removal that moved the
                // last observation into the hole would fail the position check below. The find
                // cannot miss, as a present point is in the vector exactly once.
                order.erase(std::find(order.begin(), order.end(), point));
            }
            break;
        }
        default: {
            const bool inlier = rng() % 2;
            LogCapture log(AR::Common::Logger::OFF);
            // For an absent point the id does not matter: the call must return false whatever is
            // passed, so 0 will do.
            const unsigned short id = present ? model[point].observation : 0;
            EXPECT_EQ(k->setObservationInlier(mp(point), obsId(id), inlier), present);
            if (present) model[point].inlier = inlier;
            break;
        }
        }
        // Both sides agree: order, flags, index, inlier list and count.
        ASSERT_EQ(k->getObservations().size(), order.size());
        std::vector<unsigned> inliers;
        for (uint32_t i = 0; i < order.size(); ++i) {
            const auto& o = k->getObservations()[i];
            ASSERT_EQ(o.mapPointId.getUniqueId().get(), order[i]);
            ASSERT_EQ(o.inlier, model[order[i]].inlier);
            // Compares addresses, not contents: after a removal shifts the later observations, the
            // index has to name their new places.
            ASSERT_EQ(k->findObservation(o.mapPointId.getUniqueId()), &o);
            if (o.inlier) inliers.push_back(order[i]);
        }
        // The ids were gathered in observation order, while the keyframe's list is ascending by
        // id.
        std::sort(inliers.begin(), inliers.end());
        ASSERT_EQ(inlierIds(*k), inliers);
        ASSERT_EQ(k->getNumInlierObservations(), int32_t(inliers.size()));
    }
}

TEST(SourceKeyframe, SecondObservationOfAPointIsKeptAndRemovedFirst) {
    auto k = emptyKeyframe();
    k->addObservation(obs(5, 1, true));
    k->addObservation(obs(6, 2, true));
    // The second observation of point 5 is an outlier. Two of the three observations are inliers
    // now, and that count must survive the removal below.
    k->addObservation(obs(5, 3, false));
    ASSERT_EQ(k->getObservations().size(), 3u);
    // The index names the newest observation of a point, so the lookup gives 3 and not 1.
    EXPECT_EQ(k->findObservation(MapPointId::UniqueId(5))->observationId.getUniqueId().get(), 3);
    EXPECT_TRUE(k->removeObservation(mp(5)));
    ASSERT_EQ(k->getObservations().size(), 2u);
    // The index points at the older one again; the id left the inlier list with the newer.
    const auto* older = k->findObservation(MapPointId::UniqueId(5));
    ASSERT_NE(older, nullptr);
    EXPECT_EQ(older->observationId.getUniqueId().get(), 1);
    EXPECT_EQ(inlierIds(*k), (std::vector<unsigned>{6}));
    // Observation 3 was an outlier, so the count stays at 2 for observations 1 and 2, while the id
    // list holds only point 6. With repeated observations the two need not have the same length.
    EXPECT_EQ(k->getNumInlierObservations(), 2);
}

TEST(SourceKeyframe, RemovingAnOutlierStillDropsItsIdFromTheInlierList) {
    auto k = emptyKeyframe();
    k->addObservation(obs(5, 1, true));
    k->addObservation(obs(5, 2, false));
    // The outlier added second does not take id 5 out of the list that the first observation put
    // it in.
    EXPECT_EQ(inlierIds(*k), (std::vector<unsigned>{5}));
    EXPECT_TRUE(k->removeObservation(mp(5)));
    EXPECT_TRUE(inlierIds(*k).empty());
    // The count follows the flag of the observation removed: number 2 was an outlier, so the
    // inlier left behind still counts as 1.
    EXPECT_EQ(k->getNumInlierObservations(), 1);
}

TEST(SourceKeyframe, InlierChangesAreRefusedForUnknownPointsAndOtherObservationIds) {
    // The uid 12 differs from the point and observation ids used here, so each number in the
    // expected messages can come from one place only.
    auto k = emptyKeyframe(12);
    k->addObservation(obs(5, 1, true));
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(k->setObservationInlier(mp(8), obsId(1), false));
    EXPECT_TRUE(log.contains("SourceKeyframe::setObservationInlier(): keyframe 12 does not have an observation for "
                             "map point 8"));
    // The point is known but its observation is 1, not 2. Matching on both ids keeps a caller with
    // an outdated observation id from changing the wrong entry.
    EXPECT_FALSE(k->setObservationInlier(mp(5), obsId(2), false));
    EXPECT_TRUE(log.contains("SourceKeyframe::setObservationInlier(): keyframe 12 has an observation for map point 5, "
                             "but with a different observation id (has 1, looked for is 2)"));
    EXPECT_FALSE(k->removeObservation(mp(9)));
    EXPECT_TRUE(log.contains("SourceKeyframe::removeObservation(): keyframe 12 cannot find an observation for map "
                             "point 9"));
    // None of the three refused calls may have touched the keyframe, so the one inlier is still
    // there and still flagged.
    EXPECT_EQ(k->getNumInlierObservations(), 1);
    EXPECT_TRUE(k->getObservations()[0].inlier);

    // The current value changes neither flag nor count, and keeps the list as the value says.
    EXPECT_TRUE(k->setObservationInlier(mp(5), obsId(1), true));
    EXPECT_EQ(k->getNumInlierObservations(), 1);
    EXPECT_EQ(inlierIds(*k), (std::vector<unsigned>{5}));
    EXPECT_TRUE(k->setObservationInlier(mp(5), obsId(1), false));
    // The repeat finds the flag already false, so the count stays at 0 after the first call took
    // it from 1, rather than dropping to -1.
    EXPECT_TRUE(k->setObservationInlier(mp(5), obsId(1), false));
    EXPECT_EQ(k->getNumInlierObservations(), 0);
    EXPECT_TRUE(inlierIds(*k).empty());
}

TEST(SourceKeyframe, GetObservationsFollowsTheFilterOfTheRightSize) {
    auto k = emptyKeyframe();
    // Observation i belongs to point i, so a filter bit and the point it selects have the same
    // number.
    for (unsigned i = 0; i < 10; ++i) k->addObservation(obs(i, (unsigned short)i, true));
    SourceKeyframe::ObservationVector out;
    // An entry placed beforehand shows whether a call clears, replaces or extends the output.
    out.push_back(obs(99, 0, true));
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // The filter needs one bit per observation: 9 bits against 10 observations is refused, and
        // the output keeps its single entry.
        EXPECT_FALSE(k->getObservations(AR::Common::BitField(9), out));
        EXPECT_TRUE(log.contains("false"));
    }
    EXPECT_EQ(out.size(), 1u);
    // The size fits but no bit is set yet, so the call succeeds and adds nothing.
    AR::Common::BitField filter(10);
    EXPECT_TRUE(k->getObservations(filter, out));
    EXPECT_EQ(out.size(), 1u);
    // Bits 0 and 9 are the two ends of the range, where an off-by-one in the scan would show, and
    // 7 lies between them.
    filter.setBit(0);
    filter.setBit(7);
    filter.setBit(9);
    EXPECT_TRUE(k->getObservations(filter, out));
    ASSERT_EQ(out.size(), 4u); // appended, not replaced
    EXPECT_EQ(out[1].mapPointId.getUniqueId().get(), 0u);
    EXPECT_EQ(out[2].mapPointId.getUniqueId().get(), 7u);
    EXPECT_EQ(out[3].mapPointId.getUniqueId().get(), 9u);
}

TEST(SourceKeyframe, CommonMapPointsAreTheSharedInliers) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        auto a = emptyKeyframe(1), b = emptyKeyframe(2);
        // The sets hold inliers only, so their intersection is the expected answer even when a
        // point is an outlier in one of the keyframes.
        std::set<unsigned> ia, ib;
        for (unsigned p = 0; p < 200; ++p) {
            // A point is an inlier of one keyframe with chance 1/3 times 3/4, or 1/4, and of both
            // with 1/16. That gives about 12 shared points out of 200 per trial.
            if (rng() % 3 == 0) {
                const bool in = rng() % 4 != 0;
                a->addObservation(obs(p, 0, in));
                if (in) ia.insert(p);
            }
            if (rng() % 3 == 0) {
                const bool in = rng() % 4 != 0;
                b->addObservation(obs(p, 0, in));
                if (in) ib.insert(p);
            }
        }
        std::vector<unsigned> both;
        std::set_intersection(ia.begin(), ia.end(), ib.begin(), ib.end(), std::back_inserter(both));
        EXPECT_EQ(a->countCommonMapPoints(*b), int32_t(both.size()));
        EXPECT_EQ(b->countCommonMapPoints(*a), int32_t(both.size()));
        // Each point was added at most once, so the id list and the count have the same length and
        // a keyframe shares all its inliers with itself.
        EXPECT_EQ(a->countCommonMapPoints(*a), a->getNumInlierObservations());
    }
    auto none = emptyKeyframe(4), some = emptyKeyframe(5);
    some->addObservation(obs(1, 0, true));
    // Both keyframes observe point 1, but here as an outlier, so it is not common.
    none->addObservation(obs(1, 0, false));
    EXPECT_EQ(some->countCommonMapPoints(*none), 0);
}

TEST(SourceKeyframe, LastReleaseReturnsAClearedKeyframeToThePool) {
    // Keeps only the address for the comparison below. It is not dereferenced, since the keyframe
    // goes back to the pool when the scope ends.
    SourceKeyframe* raw = nullptr;
    {
        auto k = emptyKeyframe(7);
        raw = k.get();
        // From here to the end of the scope, fields are given values that a fresh keyframe does
        // not have, so whatever the return to the pool fails to clear turns up in the second
        // keyframe.
        k->addObservation(obs(1, 1, true));
        k->flags = SLAM::KEYFRAME_LOADED | SLAM::KEYFRAME_PRIMARY;
        k->revision = 4;
        k->setDepthImage(AR::Common::Image::create(AR::Math::Vec2I(2, 2), AR::Common::DEPTH_FLOAT).get());
        k->imuPreintegrator = SLAM::Testing::newPreintegrator();
        k->lineGeometries.push_back({AR::Math::Vector<float, 2>(1.f, 2.f), AR::Math::Vector<float, 2>(30.f, 4.f)});
    }
    // Read after the release and before the next creation, so an unchanged number afterwards
    // proves that the keyframe was reused and not allocated.
    const uint32_t created = SourceKeyframe::getPoolNumCreated();
    ASSERT_GE(SourceKeyframe::getPoolNumFree(), 1u);
    auto again = SourceKeyframe::createEmpty(somePose(1.f, 9.f), SourceKeyframe::IMUPreintegratorPtr(),
                                             KeyframeId(KeyframeId::UniqueId(8)),
                                             AR::Common::UUID(std::make_pair(uint64_t(1), uint64_t(2))),
                                             SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, 0, 0, 0);
    EXPECT_EQ(again.get(), raw); // the most recently returned one
    EXPECT_EQ(SourceKeyframe::getPoolNumCreated(), created);
    EXPECT_TRUE(again->getObservations().empty());
    EXPECT_EQ(again->getNumInlierObservations(), 0);
    EXPECT_TRUE(again->getInlierMapPointIds().empty());
    EXPECT_EQ(again->getFlags(), 0u);
    EXPECT_EQ(again->revision, 0u);
    EXPECT_FALSE(again->getDepthImage());
    EXPECT_FALSE(again->getIMUPreintegrator());
    EXPECT_TRUE(again->lineGeometries.empty());
    EXPECT_EQ(again->getId().getUniqueId().get(), 8);
    EXPECT_EQ(again->getUUID(), AR::Common::UUID(std::make_pair(uint64_t(1), uint64_t(2))));
    expectNear(again->getPose(), somePose(1.f, 9.f), 0.f);
}

// The values form a gradient. The largest image used here is 32 x 16 and peaks at 31 + 3 * 15 =
// 76, so the cast to uint8_t does not wrap.
AR::CV::Image8 greyImage(int w, int h, int64_t stamp) {
    AR::CV::Image8 img(AR::Math::Vec2I(w, h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.atInternal(x, y) = uint8_t(x + 3 * y);
    img.setDataTimestamp(stamp);
    return img;
}

// Rows are addressed through the stride because the requested alignment can make a row in memory
// longer than its w pixels.
AR::Common::Image::Ptr commonGrey(int w, int h, int64_t stamp) {
    auto img = AR::Common::Image::create(AR::Math::Vec2I(w, h), AR::Common::GRAYSCALE, AR::Common::MEMORY_ALIGNMENT_16,
                                         stamp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img->getData()[y * img->getStride() + x] = uint8_t(2 * x + y);
    return img;
}

TEST(SourceKeyframe, CreateFromEachImageFormSetsStampAndSharing) {
    const KeyframeId id(KeyframeId::UniqueId(1));
    {
        // Two levels fit, as 16 x 8 halves to 8 x 4. The image is passed as an lvalue and still
        // emptied, so a caller must not use its pixels afterwards.
        AR::CV::Image8 img = greyImage(16, 8, 500);
        auto k = SourceKeyframe::create(img, 2, SLAM::FullCameraPtr(), 0, somePose(0, 0),
                                        SourceKeyframe::IMUPreintegratorPtr(), id, AR::Common::UUID::nilUUID,
                                        SLAM::CameraVelocityF());
        ASSERT_TRUE(k && k->getCameraImage());
        EXPECT_EQ(k->getCameraImage()->numLevels(), 2u);
        EXPECT_EQ(int64_t(k->dataTimeStamp.getAsNanoSeconds()), 500);
        EXPECT_FALSE(k->cameraImageShared);
        EXPECT_EQ(img.width(), 0); // taken over
    }
    {
        AR::CV::Image8 odd = greyImage(10, 6, 1); // 5 x 3 cannot be halved
        auto k = SourceKeyframe::create(odd, 3, SLAM::FullCameraPtr(), 0, somePose(0, 0),
                                        SourceKeyframe::IMUPreintegratorPtr(), id, AR::Common::UUID::nilUUID,
                                        SLAM::CameraVelocityF());
        // Three levels would need 10 x 6 halved twice, which fails at 5 x 3. The keyframe is
        // created all the same, just without an image, so callers have to check for one.
        ASSERT_TRUE(k);
        EXPECT_FALSE(k->getCameraImage());
        EXPECT_TRUE(k->isCamerImageEmpty());
    }
    {
        SLAM::ImagePyramid pyr;
        pyr.setup(3, 0.5f, true, AR::CV::CamImageId());
        pyr.setImage(greyImage(32, 16, 700));
        auto k = SourceKeyframe::create(pyr, SLAM::FullCameraPtr(), 0, somePose(0, 0),
                                        SourceKeyframe::IMUPreintegratorPtr(), id, AR::Common::UUID::nilUUID,
                                        SLAM::CameraVelocityF());
        ASSERT_TRUE(k && k->getCameraImage());
        EXPECT_EQ(k->getCameraImage()->numLevels(), 3u);
        EXPECT_EQ(int64_t(k->dataTimeStamp.getAsNanoSeconds()), 700);
        EXPECT_FALSE(k->cameraImageShared);
    }
    {
        // The levels arrive ready made, 8 x 4 and then 4 x 2. Their stamps differ by one to show
        // that the keyframe takes the stamp of level 0.
        AR::Common::ImageConstPtrVector images;
        images.push_back(commonGrey(8, 4, 900));
        images.push_back(commonGrey(4, 2, 901));
        auto k = SourceKeyframe::create(images, SLAM::FullCameraPtr(), 0, somePose(0, 0),
                                        SourceKeyframe::IMUPreintegratorPtr(), id, AR::Common::UUID::nilUUID,
                                        SLAM::CameraVelocityF());
        ASSERT_TRUE(k && k->getCameraImage());
        EXPECT_EQ(int64_t(k->dataTimeStamp.getAsNanoSeconds()), 900);
        EXPECT_TRUE(k->cameraImageShared);
        // Equal pointers show that the pixels were not copied, which is what the shared flag
        // records.
        EXPECT_EQ(k->getCameraImage()->level(0).pixels(), images[0]->getData());
    }
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // An empty vector yields a null pointer and a log message, unlike the image that cannot be
        // halved, which still yields a keyframe.
        EXPECT_FALSE(SourceKeyframe::create(AR::Common::ImageConstPtrVector(), SLAM::FullCameraPtr(), 0,
                                            somePose(0, 0), SourceKeyframe::IMUPreintegratorPtr(), id,
                                            AR::Common::UUID::nilUUID, SLAM::CameraVelocityF()));
        EXPECT_TRUE(log.contains("has no camera image"));
    }
}

} // namespace
