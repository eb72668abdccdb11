/*
 * Checks the container that stores keyframes in reusable slots and finds them by id or UUID. An id
 * joins a slot, given when the keyframe is stored, with a unique id that normally comes from the
 * set's counter. Adding and removing keyframes also updates the statistics, the list of ids
 * awaiting finalization, the preintegrator list and the poses of removed keyframes, and the tests
 * check that these agree, also after a refused call. Most tests use a set built with a null
 * argument and keyframes without images.
 */
#include "SLAM/SourceKeyframeSet.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using SLAM::KeyframeId;
using SLAM::SourceKeyframe;
using SLAM::SourceKeyframeSet;
using UniqueId = SourceKeyframeSet::UniqueId;

// Distinct values of n give distinct UUIDs, and the fixed 77 keeps the result from being all zero
// even for n = 0.
AR::Common::UUID uuidOf(uint64_t n) { return AR::Common::UUID(std::make_pair(n, uint64_t(77))); }

// The fixed rotation means that the inverse is not just the negated translation, so mixing up a
// pose and its inverse shows in the numbers.
SLAM::Pose centreAt(float x, float y, float z) {
    return SLAM::Pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.2f, -0.1f, 0.3f)), AR::Math::Vec3F(x, y, z));
}

// A keyframe as the map loader (stamp -1) or the keyframe creator (a real stamp) makes it.
SourceKeyframe::Ptr keyframe(unsigned short uid, uint64_t uuid, int64_t stamp = 100, uint32_t flags = 0,
                             int32_t group = 0) {
    // The camera centre is (uid, 0, 1), so the x coordinate tells later which keyframe a pose came
    // from. The constructor argument is world to camera, hence the inverse.
    auto k = SourceKeyframe::createEmpty(centreAt(uid, 0, 1).inverse(), SourceKeyframe::IMUPreintegratorPtr(),
                                         KeyframeId(UniqueId(uid)), uuidOf(uuid), SLAM::CameraVelocityF(),
                                         SLAM::FullCameraPtr(), 0, flags, group, 0);
    // A stamp of -1 becomes the largest uint64_t value in this cast.
    k->dataTimeStamp = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(stamp));
    return k;
}

AR::Common::ImageConstPtrVector oneImage() {
    AR::Common::ImageConstPtrVector images;
    images.push_back(AR::Common::Image::create(AR::Math::Vec2I(4, 2), AR::Common::GRAYSCALE));
    return images;
}

TEST(SourceKeyframeSet, UniqueIdCounterTable) {
    SourceKeyframeSet set(nullptr);
    EXPECT_EQ(set.getUniqueId().get(), 0);
    EXPECT_EQ(set.getUniqueId().get(), 1);
    EXPECT_EQ(set.getUniqueId().get(), 2);
    // A run takes consecutive ids, here 3, 4 and 5, and leaves the counter at 6. Zero or negative
    // counts give an empty run and do not move it.
    const auto run = set.getUniqueIds(3);
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0].get(), 3);
    EXPECT_EQ(run[2].get(), 5);
    EXPECT_TRUE(set.getUniqueIds(0).empty());
    EXPECT_TRUE(set.getUniqueIds(-4).empty());
    EXPECT_EQ(set.getUniqueIdCounter(), 6u);

    // After storing a keyframe the counter is the larger of its old value and the stored id plus
    // one: 5 with 20 gives 21, 5 with 3 stays 5. Ids handed out later thus cannot collide with the
    // stored one.
    struct Case {
        uint32_t counter;
        unsigned short stored;
        uint32_t after;
    } const cases[] = {{5, 20, 21}, {5, 3, 5}, {5, 5, 6}, {0, 0, 1}};
    for (const Case& c : cases) {
        SourceKeyframeSet s(nullptr);
        s.resetUniqueIdCtr(c.counter);
        const auto k = s.createAndStoreKeyframe(oneImage(), nullptr, nullptr, SLAM::FullCameraPtr(), 0, SLAM::Pose(),
                                                UniqueId(c.stored), uuidOf(c.stored), AR::Common::TimeStamp(), false);
        ASSERT_TRUE(k);
        EXPECT_TRUE(k->getId().isSlotValid());
        EXPECT_EQ(s.getUniqueIdCounter(), c.after) << c.counter << " " << c.stored;
    }
}

TEST(SourceKeyframeSet, IdsRunOutAtTheInvalidIdWithoutMovingTheCounter) {
    SourceKeyframeSet set(nullptr);
    // 65535 is the invalid id, so a counter standing there has no ids left, and repeated requests
    // must leave it there.
    set.resetUniqueIdCtr(65535);
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(set.createKeyframe(oneImage(), nullptr, nullptr, SLAM::FullCameraPtr(), 0, SLAM::Pose(),
                                    UniqueId(0), AR::Common::TimeStamp(), false));
    EXPECT_EQ(log.count("Out of unique keyframe ids: counter is at 65535"), 1u);
    EXPECT_TRUE(log.contains("false && \"Out of unique keyframe ids\""));
    EXPECT_EQ(set.getUniqueIdCounter(), 65535u);
    EXPECT_EQ(set.getUniqueId(), KeyframeId::INVALID_UNIQUEID);
    EXPECT_EQ(set.getUniqueIdCounter(), 65535u);
    // Runs are all or nothing. Three ids from 65533 would include 65535, so none are taken; two
    // ids fit and use up the range.
    set.resetUniqueIdCtr(65533);
    EXPECT_TRUE(set.getUniqueIds(3).empty()); // 65533, 65534 and the invalid id
    EXPECT_EQ(set.getUniqueIdCounter(), 65533u);
    EXPECT_EQ(set.getUniqueIds(2).size(), 2u);
    EXPECT_EQ(set.getUniqueIdCounter(), 65535u);

    // A keyframe given the invalid id is refused and leaves the ids to come.
    SourceKeyframeSet other(nullptr);
    // Had the refused id counted as stored, the counter would have moved past the invalid id and
    // no id could be handed out any more. It stays at 7 instead.
    other.resetUniqueIdCtr(7);
    EXPECT_FALSE(other.createAndStoreKeyframe(oneImage(), nullptr, nullptr, SLAM::FullCameraPtr(), 0, SLAM::Pose(),
                                              KeyframeId::INVALID_UNIQUEID, uuidOf(3), AR::Common::TimeStamp(), false));
    EXPECT_TRUE(log.contains("has the invalid unique id"));
    EXPECT_EQ(other.size(), 0u);
    EXPECT_EQ(other.getUniqueIdCounter(), 7u);
    EXPECT_EQ(other.getUniqueId().get(), 7);
}

TEST(SourceKeyframeSet, CreatedKeyframesTakeTheNextIdAFreshUuidAndTheStamp) {
    SourceKeyframeSet set(nullptr);
    set.resetUniqueIdCtr(7);
    // The 99 passed in does not become the new keyframe's id; ids 7 and 8 come from the counter.
    // createAndStoreKeyframe(), in contrast, uses the unique id and UUID it is given.
    const auto a = set.createKeyframe(oneImage(), nullptr, nullptr, SLAM::FullCameraPtr(), 1, SLAM::Pose(),
                                      UniqueId(99), AR::Common::TimeStamp::fromNanoSeconds(555), false);
    const auto b = set.createKeyframe(oneImage(), nullptr, nullptr, SLAM::FullCameraPtr(), 1, SLAM::Pose(),
                                      UniqueId(99), AR::Common::TimeStamp(), false);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->getId().getUniqueId().get(), 7);
    EXPECT_EQ(b->getId().getUniqueId().get(), 8);
    EXPECT_FALSE(a->getId().isSlotValid()); // not stored
    EXPECT_NE(a->getUUID(), b->getUUID());
    EXPECT_EQ(a->creationTime.getAsNanoSeconds(), 555u);
    // createKeyframe() uses up an id but stores nothing; the caller has to add the keyframe
    // itself.
    EXPECT_EQ(set.size(), 0u);
}

TEST(SourceKeyframeSet, StaleIdsFindNothingAndFreedSlotsAreReusedLastInFirstOut) {
    SourceKeyframeSet set(nullptr);
    std::vector<SourceKeyframe::Ptr> ks;
    for (unsigned short i = 0; i < 4; ++i) {
        ks.push_back(keyframe(i, i));
        // Adding writes the slot into the keyframe's own id, so the full id is known only after
        // this call.
        ASSERT_TRUE(set.addKeyframe(ks.back()));
        EXPECT_EQ(ks.back()->getId().getSlot().get(), i);
    }
    // Copies of the full ids, slot included, taken while the keyframes are still stored.
    const KeyframeId stale1 = ks[1]->getId(), stale2 = ks[2]->getId();
    // Slot 2 is freed before slot 1, so the next two adds get slot 1 and then slot 2.
    ASSERT_TRUE(set.removeKeyframe(stale2));
    ASSERT_TRUE(set.removeKeyframe(stale1));
    auto e = keyframe(10, 10), f = keyframe(11, 11);
    ASSERT_TRUE(set.addKeyframe(e));
    ASSERT_TRUE(set.addKeyframe(f));
    EXPECT_EQ(e->getId().getSlot().get(), 1); // freed last
    EXPECT_EQ(f->getId().getSlot().get(), 2);
    EXPECT_EQ(set.getKeyframe(stale1), nullptr); // slot 1 now holds unique id 10
    EXPECT_EQ(set.getKeyframe(stale2), nullptr);
    // An id without a slot is looked up by its unique id alone; 1 was removed, while 10 is stored.
    EXPECT_EQ(set.getKeyframe(KeyframeId(UniqueId(1))), nullptr);
    EXPECT_EQ(set.getKeyframe(KeyframeId(UniqueId(10))), e.get()); // by unique id alone
    EXPECT_EQ(set.getKeyframe(uuidOf(11)).get(), f.get());
    EXPECT_FALSE(set.getKeyframe(uuidOf(2)));
    KeyframeId found;
    // The result is the full id with its slot, equal to the one held by the keyframe.
    EXPECT_TRUE(set.getKeyframeID(uuidOf(10), found));
    EXPECT_EQ(found, e->getId());
    EXPECT_FALSE(set.getKeyframeID(uuidOf(1), found));
    LogCapture log(AR::Common::Logger::ERROR);
    // Slot 1 is occupied again, but by unique id 10. Removal has to compare the unique id as well,
    // or a stale id would delete the wrong keyframe.
    EXPECT_FALSE(set.removeKeyframe(stale1));
    EXPECT_TRUE(log.contains("SourceKeyframeSet::removeKeyframe(): No keyframe with id 1"));
    EXPECT_TRUE(set.checkIntegrity());
}

TEST(SourceKeyframeSet, DuplicateUuidsAndUniqueIdsAreRefusedAndChangeNothing) {
    SourceKeyframeSet set(nullptr);
    ASSERT_TRUE(set.addKeyframe(keyframe(1, 1)));
    // A copy, not a reference, so that it keeps the values from before the refused adds.
    const auto statsBefore = set.getStats();
    struct Case {
        unsigned short uid;
        uint64_t uuid;
        const char* text;
    } const cases[] = {
        {2, 1, "SourceKeyframeSet::addKeyframe(): failed to add keyframe 2 due to duplicate UUID"},
        {1, 2, "SourceKeyframeSet::addKeyframe(): failed to add keyframe 1: its unique id is already stored"},
        {65535, 3, "its unique id is invalid"},
    };
    for (const Case& c : cases) {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(set.addKeyframe(keyframe(c.uid, c.uuid)));
        EXPECT_TRUE(log.contains(c.text)) << c.text;
        EXPECT_EQ(set.size(), 1u);
        EXPECT_EQ(set.getStats().numEverAdded, statsBefore.numEverAdded);
        EXPECT_EQ(set.getStats().numCurrent, statsBefore.numCurrent);
        // The keyframes have null preintegrators, yet each successful add appends an entry. A
        // count of 1 shows that the refusal came before the lists were touched.
        EXPECT_EQ(set.getIMUPreintegrators().size(), 1u);
        EXPECT_EQ(set.getNewKeyframeIds().size(), 1u);
    }
    // A stored keyframe carries a slot: adding it again is refused as well.
    SourceKeyframeSet other(nullptr);
    auto stored = keyframe(5, 5);
    ASSERT_TRUE(set.addKeyframe(stored));
    LogCapture log(AR::Common::Logger::OFF);
    EXPECT_FALSE(other.addKeyframe(stored));
    EXPECT_EQ(other.size(), 0u);
}

TEST(SourceKeyframeSet, StatisticsAndRemovedPosesFollowAddsAndRemovals) {
    SourceKeyframeSet set(nullptr);
    auto a = keyframe(1, 1), b = keyframe(2, 2, -1, SLAM::KEYFRAME_LOADED), c = keyframe(3, 3);
    // Has to come before the first add: the 9 given here is what keyframe a receives as its
    // previous keyframe id.
    set.updateKeyframeCoverageStats(10, 20, 30, UniqueId(9));
    ASSERT_TRUE(set.addKeyframe(a));
    EXPECT_TRUE(a->isFlagSet(SLAM::KEYFRAME_FIRST));
    EXPECT_EQ(a->previousKeyframeId.get(), 9);
    ASSERT_TRUE(set.addKeyframe(b));
    ASSERT_TRUE(set.addKeyframe(c));
    EXPECT_FALSE(b->isFlagSet(SLAM::KEYFRAME_FIRST));
    // Every keyframe is counted without the loaded flag when added.
    EXPECT_EQ(set.getStats().numWithoutLoadedFlag, 3u);
    EXPECT_EQ(set.getStats().numWithLoadedFlag, 0u);
    // The loaded one is counted as loaded when removed; the counter stays at 0.
    ASSERT_TRUE(set.removeKeyframe(b->getId()));
    EXPECT_EQ(set.getStats().numWithLoadedFlag, 0u);
    EXPECT_EQ(set.getStats().numWithoutLoadedFlag, 3u);
    ASSERT_TRUE(set.removeKeyframe(a->getId()));
    EXPECT_EQ(set.getStats().numWithoutLoadedFlag, 2u);
    // A reference this time, so it follows the set's current statistics: 3 added, 2 removed, 1
    // stored.
    const auto& st = set.getStats();
    EXPECT_EQ(st.numEverAdded - st.numEverRemoved, st.numCurrent);
    EXPECT_EQ(st.numCurrent, set.size());
    ASSERT_EQ(set.getRemovedKeyframePoses().size(), 2u);
    // Removed poses are kept in order of removal, b first and then a. They hold camera to world,
    // so the translation is the camera centre.
    EXPECT_EQ(set.getRemovedKeyframePoses()[0].id.get(), 2);
    EXPECT_NEAR(set.getRemovedKeyframePoses()[1].pose.translation()[0], 1.f, 1e-6f); // a's centre
    // Counts afresh from what is stored now, which is only c. The history of removals and the
    // coverage data set earlier are dropped.
    set.rebuildStats();
    EXPECT_EQ(set.getStats().numEverAdded, 1u);
    EXPECT_EQ(set.getStats().numEverRemoved, 0u);
    EXPECT_EQ(set.getStats().numWithoutLoadedFlag, 1u);
    EXPECT_EQ(set.getStats().coverageKeyframeId, KeyframeId::INVALID_UNIQUEID);
}

TEST(SourceKeyframeSet, NonLoadedKeyframesAreFoundByTheirStamps) {
    SourceKeyframeSet set(nullptr);
    ASSERT_TRUE(set.addKeyframe(keyframe(9, 1)));
    ASSERT_TRUE(set.addKeyframe(keyframe(4, 2)));
    ASSERT_TRUE(set.addKeyframe(keyframe(12, 3, -1, SLAM::KEYFRAME_LOADED)));
    ASSERT_TRUE(set.addKeyframe(keyframe(6, 4, -1))); // flag not set, but loaded by its stamp
    struct Case {
        unsigned short after;
        int expected;
    } const cases[] = {{65535, 9}, {4, 9}, {9, 65535}, {0, 4}, {5, 9}};
    for (const Case& c : cases)
        EXPECT_EQ(set.getSmallestNonLoadedIdLargerThan(UniqueId(c.after)).getUniqueId().get(), c.expected)
            << c.after;
    EXPECT_EQ(set.getLargestNonLoadedId().getUniqueId().get(), 9);
    // Keyframe 9 was added first and so holds slot 0; the returned id includes the slot.
    EXPECT_EQ(set.getLargestNonLoadedId().getSlot().get(), 0);

    SourceKeyframeSet loaded(nullptr);
    ASSERT_TRUE(loaded.addKeyframe(keyframe(1, 5, -1)));
    // With loaded keyframes only, both parts of the returned id are invalid.
    EXPECT_FALSE(loaded.getLargestNonLoadedId().isUniqueIdValid());
    EXPECT_FALSE(loaded.getLargestNonLoadedId().isSlotValid());
}

TEST(SourceKeyframeSet, KeyframeGroups) {
    SourceKeyframeSet set(nullptr);
    // On an empty set the active group stays 0 instead of advancing.
    set.addNewKeyframeGroup();
    EXPECT_EQ(set.getActiveKeyframeGroupId(), 0);
    {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_EQ(set.getLastKeyframeGroupId(), -1);
        EXPECT_TRUE(log.contains("maxId >= 0"));
        // An argument of -1 selects the group after the last one in use. An empty set reports -1
        // as its last group, which gives 0; with groups 0 and 2 stored it gives 3.
        set.setActiveKeyframeGroupId(-1);
        EXPECT_EQ(set.getActiveKeyframeGroupId(), 0);
    }
    ASSERT_TRUE(set.addKeyframe(keyframe(1, 1, 100, 0, 0)));
    ASSERT_TRUE(set.addKeyframe(keyframe(2, 2, 100, 0, 2)));
    EXPECT_EQ(set.getLastKeyframeGroupId(), 2);
    set.setActiveKeyframeGroupId(-1);
    EXPECT_EQ(set.getActiveKeyframeGroupId(), 3);
    set.setActiveKeyframeGroupId(7);
    EXPECT_EQ(set.getActiveKeyframeGroupId(), 7);
    // Advances from the active group, 7 to 8, even though the highest group stored is 2.
    set.addNewKeyframeGroup();
    EXPECT_EQ(set.getActiveKeyframeGroupId(), 8);
}

TEST(SourceKeyframeSet, FinalizeKeyframesOnceAndKeepsTheMissingForLater) {
    SourceKeyframeSet set(nullptr);
    auto a = set.createAndStoreKeyframe(oneImage(), nullptr, nullptr, SLAM::FullCameraPtr(), 0, SLAM::Pose(),
                                        UniqueId(1), uuidOf(1), AR::Common::TimeStamp(), false);
    auto b = set.createAndStoreKeyframe(oneImage(), nullptr, nullptr, SLAM::FullCameraPtr(), 0, SLAM::Pose(),
                                        UniqueId(2), uuidOf(2), AR::Common::TimeStamp(), false);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->cameraImageShared);
    // Takes b out of the set while its id is still waiting for finalization.
    ASSERT_TRUE(set.removeKeyframe(b->getId()));
    set.finalizeKeyframes(false, false);
    EXPECT_TRUE(a->finalized);
    EXPECT_FALSE(a->cameraImageShared);
    EXPECT_FALSE(b->finalized);
    ASSERT_EQ(set.getNewKeyframeIds().size(), 1u);
    // Only a could be found and finalized, so its id leaves the list, while the id of b stays
    // until clear().
    EXPECT_EQ(set.getNewKeyframeIds()[0].getUniqueId().get(), 2);
    set.clear();
    EXPECT_TRUE(set.getNewKeyframeIds().empty());
}

TEST(SourceKeyframeSet, CreateAndStoreAttachesImagesAndFinalisesOnRequest) {
    SourceKeyframeSet set(nullptr);
    auto depth = AR::Common::Image::create(AR::Math::Vec2I(2, 2), AR::Common::DEPTH_FLOAT);
    // The last argument asks for finalization during creation, which is why the keyframe already
    // has its own depth copy when it is returned. The null colour image leaves that slot empty.
    auto k = set.createAndStoreKeyframe(oneImage(), depth.get(), nullptr, SLAM::FullCameraPtr(), 0, SLAM::Pose(),
                                        UniqueId(3), uuidOf(3), AR::Common::TimeStamp::fromNanoSeconds(42), true);
    ASSERT_TRUE(k);
    EXPECT_TRUE(k->finalized);
    ASSERT_TRUE(k->getDepthImage());
    EXPECT_NE(k->getDepthImage().get(), depth.get()); // a private copy
    EXPECT_FALSE(k->getColorImage());
    EXPECT_EQ(k->creationTime.getAsNanoSeconds(), 42u);
}

TEST(SourceKeyframeSet, TransformMovesCentresAndKeepsPosesInverse) {
    SourceKeyframeSet set(nullptr);
    ASSERT_TRUE(set.addKeyframe(keyframe(1, 1)));
    ASSERT_TRUE(set.addKeyframe(keyframe(2, 2)));
    set.transform(SLAM::Pose());
    EXPECT_EQ(set.getKeyframe(KeyframeId(UniqueId(2)))->getInversePose().translation()[0], 2.f);
    // Centres move from (uid, 0, 1) to (uid + 1, -2, 4); for uid 2, x becomes 3.
    const SLAM::Pose shift(AR::Math::SO3<float>(), AR::Math::Vec3F(1, -2, 3));
    set.transform(shift);
    for (const auto& k : set.getKeyframes()) {
        const float uid = float(k->getId().getUniqueId().get());
        EXPECT_NEAR(k->getInversePose().translation()[0], uid + 1, 1e-6f);
        EXPECT_NEAR(k->getInversePose().translation()[1], -2.f, 1e-6f);
        // The pose and its inverse are read separately, so their product has no translation only
        // if transform() changed both.
        const SLAM::Pose product = k->getPose() * k->getInversePose();
        EXPECT_NEAR(AR::Math::length(product.translation()), 0.f, 1e-5f);
    }
    EXPECT_EQ(set.getRemovedKeyframePoses().size(), 0u);
}

TEST(SourceKeyframeSet, ClearStartsAgainAndTakesBackAnOldUuid) {
    SourceKeyframeSet set(nullptr);
    ASSERT_TRUE(set.addKeyframe(keyframe(1, 1)));
    // Moves the counter, and the next line the active group, so that clear() has something to
    // reset.
    set.getUniqueId();
    set.setActiveKeyframeGroupId(4);
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(set.getUniqueIdCounter(), 0u);
    EXPECT_EQ(set.getActiveKeyframeGroupId(), 0);
    EXPECT_EQ(set.getStats().numEverAdded, 0u);
    EXPECT_EQ(set.getIMUPreintegrators().size(), 1u); // kept
    // Unique id 1 and UUID 1 were both in use before clear(), so this add succeeds only if the
    // lookups for both were emptied.
    EXPECT_TRUE(set.addKeyframe(keyframe(1, 1)));
}

TEST(SourceKeyframeSet, ImuMeasurementsCountEveryKeyframeEverAdded) {
    SourceKeyframeSet set(nullptr);
    for (unsigned short i = 0; i < 3; ++i) {
        SourceKeyframe::IMUPreintegratorPtr imu;
        // Keyframe 1 gets a null preintegrator, which has to be skipped in the sum but still takes
        // a place in the list.
        if (i != 1) {
            imu = SLAM::Testing::newPreintegrator();
            imu->mNumIntegrated = 10u + i;
        }
        auto k = SourceKeyframe::createEmpty(SLAM::Pose(), imu, KeyframeId(UniqueId(i)), uuidOf(i),
                                             SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, 0, 0, 0);
        ASSERT_TRUE(set.addKeyframe(k));
    }
    // Removal also accepts an id without a slot. The 10 measurements of keyframe 0 remain in the
    // total of 22, because its preintegrator stays in the list.
    ASSERT_TRUE(set.removeKeyframe(KeyframeId(UniqueId(0))));
    EXPECT_EQ(set.getIMUMeasurementsCount(), 10u + 12u);
    EXPECT_EQ(set.getIMUPreintegrators().size(), 3u);
}

TEST(SourceKeyframeSet, ObservationOperationsNeedAStoredKeyframe) {
    SourceKeyframeSet set(nullptr);
    auto k = keyframe(3, 3);
    ASSERT_TRUE(set.addKeyframe(k));
    SourceKeyframe::Observation o;
    o.mapPointId = SLAM::MapPointId(SLAM::MapPointId::UniqueId(5));
    o.observationId = SLAM::ObservationId(SLAM::ObservationId::UniqueId(2));
    // The observation is put on the keyframe directly; the set only has to find the keyframe by
    // its id and pass the operation on.
    k->addObservation(o);
    // Marking the observation as an outlier keeps it on the keyframe and only lowers the inlier
    // count from 1 to 0, so it can be made an inlier again.
    EXPECT_TRUE(set.makeObservationOutlier(o.mapPointId, o.observationId, k->getId()));
    EXPECT_EQ(k->getNumInlierObservations(), 0);
    EXPECT_TRUE(set.makeObservationInlier(o.mapPointId, o.observationId, k->getId()));
    EXPECT_EQ(k->getNumInlierObservations(), 1);
    LogCapture log(AR::Common::Logger::ERROR);
    // No keyframe with unique id 8 is stored, so each operation returns false and logs the id,
    // although the observation itself exists on keyframe 3.
    const KeyframeId missing(UniqueId(8));
    EXPECT_FALSE(set.makeObservationInlier(o.mapPointId, o.observationId, missing));
    EXPECT_FALSE(set.makeObservationOutlier(o.mapPointId, o.observationId, missing));
    EXPECT_FALSE(set.removeObservation(o.mapPointId, o.observationId, missing));
    EXPECT_TRUE(log.contains("SourceKeyframeSet::makeObservationInlier(): No keyframe with id 8"));
    EXPECT_TRUE(log.contains("SourceKeyframeSet::makeObservationOutlier(): No keyframe with id 8"));
    EXPECT_TRUE(log.contains("SourceKeyframeSet::removeObservation(): No keyframe with id 8"));
    EXPECT_TRUE(set.removeObservation(o.mapPointId, o.observationId, k->getId()));
    EXPECT_TRUE(k->getObservations().empty());
}

} // namespace
