/*
 * Pins down how SLAM::Map, a copy of the live map's keyframes and map points, is filled, searched
 * and cleared. Small builders make bare records, and filled() puts them in a copy and rebuilds its
 * lookups, which the searches by unique id depend on. The tests go from single records, through
 * copying from source objects and the id lookups, to keyframe and stereo groups, ending with image
 * release. Shared images are followed by reference count. LogCapture shows whether a call raised
 * an assertion, since several calls report bad input and still return a defined value.
 */
#include "SLAM/Map.h"

#include "SLAM/IMUPreintegrator.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/SourceMapPoint.h"

#include "LogCapture.h"

#include "AR/Common/Image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using KfUid = SLAM::KeyframeId::UniqueId;
using MpUid = SLAM::MapPointId::UniqueId;
using ObsUid = SLAM::ObservationId::UniqueId;

// The group defaults to 0 here, whereas a newly built record holds -1, so a test that needs an
// ungrouped keyframe has to pass -1 itself.
SLAM::Keyframe keyframe(unsigned short id, uint32_t flags = 0, int32_t group = 0) {
    SLAM::Keyframe k;
    k.uniqueId = KfUid(id);
    k.flags = flags;
    k.keyframeGroup = group;
    return k;
}

// Only the id is set. The point keeps an empty observation run, which is enough for the lookup
// tests.
SLAM::MapPoint mapPoint(uint32_t id) {
    SLAM::MapPoint p;
    p.uniqueId = MpUid(id);
    return p;
}

// Ids are widened to int so that results compare directly with a std::vector<int> literal, in the
// order the map returned them.
std::vector<int> idsOf(const SLAM::KeyframeConstPtrSmallVector& keyframes) {
    std::vector<int> ids;
    for (const SLAM::Keyframe* k : keyframes)
        ids.push_back(k->getUniqueId().get());
    return ids;
}

std::vector<int> idsOf(const SLAM::KeyframeUniqueIdStereoVector& group) {
    std::vector<int> ids;
    for (const KfUid& id : group)
        ids.push_back(id.get());
    return ids;
}

// Taking a std::vector lets callers write a braced list such as secondaries({2, 3}), with an empty
// list standing for a primary that has no partner.
SLAM::KeyframeUniqueIdStereoVector secondaries(std::vector<unsigned short> ids) {
    SLAM::KeyframeUniqueIdStereoVector v;
    for (unsigned short id : ids)
        v.push_back(KfUid(id));
    return v;
}

// A copy holding the given keyframes and map points, lookups built.
SLAM::Map filled(const std::vector<SLAM::Keyframe>& keyframes, const std::vector<uint32_t>& points) {
    SLAM::Map map;
    for (const SLAM::Keyframe& k : keyframes)
        map.keyframes.push_back(k);
    for (uint32_t id : points)
        map.mapPoints.push_back(mapPoint(id));
    // The id lookups are rebuilt only by this call. A record pushed into the returned map
    // afterwards is not found until updateInternals runs again, as StaleIndexIsReported shows.
    map.updateInternals();
    return map;
}

// The unique id and the slot are separate numbers: the id is what ends up in the copied records,
// while the slot is the position tested in the selection bit set. Tests give them different values
// so that mixing them up shows.
SLAM::SourceKeyframe::Ptr sourceKeyframe(unsigned short uid, unsigned short slot, uint32_t flags = 0) {
    // Rotation and translation are both non-trivial, so a copy left at its default identity pose
    // cannot pass the pose comparisons.
    const SLAM::Pose pose(AR::Math::SO3<float>::exp(AR::Math::Vec3F(0.1f, 0.3f, -0.2f)), AR::Math::Vec3F(1.f, 2.f, 3.f));
    return SLAM::SourceKeyframe::createEmpty(
        pose, SLAM::SourceKeyframe::IMUPreintegratorPtr(),
        SLAM::KeyframeId(KfUid(uid), SLAM::KeyframeId::SlotId(slot)), AR::Common::UUID::nilUUID,
        SLAM::CameraVelocityF(), SLAM::FullCameraPtr(), 0, flags, 0, 0);
}

// ---- records

TEST(Keyframe, NewRecordBelongsToNoGroupAndHasAnInvalidId) {
    const SLAM::Keyframe k;
    // 65535 is the largest unsigned short and serves as the invalid id, so 0 remains an ordinary
    // keyframe id.
    EXPECT_EQ(k.getUniqueId().get(), 65535);
    EXPECT_EQ(k.keyframeGroup, -1);
    EXPECT_EQ(k.flags, 0u);
    EXPECT_EQ(k.revision, 0u);
    EXPECT_EQ(k.mapComponent, 0u);
    EXPECT_EQ(k.numInlierObservations, 0);
    EXPECT_EQ(k.uuid, AR::Common::UUID::nilUUID);
    EXPECT_EQ(k.creationTime.getAsNanoSeconds(), 0u);
    EXPECT_FALSE(k.depthImage);
    EXPECT_FALSE(k.camera);
    // One diagonal element per pose is sampled. An identity rotation has 1 there, a zero-filled
    // matrix would have 0.
    EXPECT_EQ(k.pose.rotation().matrix()(2, 2), 1.f);
    EXPECT_EQ(k.inversePose.rotation().matrix()(0, 0), 1.f);
    EXPECT_EQ(k.velocity.linear[0], 0.f);
}

TEST(Keyframe, FlagBitsAreTestedOneByOne) {
    // The rows fix the bit values: 1 is loaded, 2 is first and 8 is primary. Flags 9 is 8 + 1 and
    // sets two of them, while 4 belongs to none of the three and must leave them false.
    struct Case {
        uint32_t flags;
        bool loaded, first, primary;
    } const cases[] = {
        {0, false, false, false}, {1, true, false, false}, {2, false, true, false},
        {8, false, false, true},  {9, true, false, true},  {4, false, false, false},
    };
    for (const Case& c : cases) {
        const SLAM::Keyframe k = keyframe(0, c.flags, 0);
        EXPECT_EQ(k.isFlagSet(SLAM::KEYFRAME_LOADED), c.loaded) << c.flags;
        EXPECT_EQ(k.isFlagSet(SLAM::KEYFRAME_FIRST), c.first) << c.flags;
        EXPECT_EQ(k.isFlagSet(SLAM::KEYFRAME_PRIMARY), c.primary) << c.flags;
    }
}

TEST(Keyframe, CopiesShareTheImagesAndMovesHandThemOver) {
    const AR::Common::Image::Ptr depth =
        AR::Common::Image::create(AR::Common::Image::Size(4, 3), AR::Common::PIXEL_FORMAT::DEPTH_FLOAT);
    ASSERT_TRUE(depth);
    SLAM::Keyframe a = keyframe(5, 8, 1);
    a.depthImage = depth;
    // One reference is the local pointer and the other is held by a. The later counts build on
    // this.
    EXPECT_EQ(depth->getRefCount(), 2);

    SLAM::Keyframe b(a);
    EXPECT_EQ(b.depthImage.get(), depth.get());
    // The copy shares the image and does not clone the pixels, so the count goes up to 3: the
    // local pointer, a and b.
    EXPECT_EQ(depth->getRefCount(), 3);

    SLAM::Keyframe c;
    c = std::move(a);
    // The move takes over a's reference instead of adding one. The count stays at 3, now held by
    // the local pointer, b and c.
    EXPECT_FALSE(a.depthImage);
    EXPECT_EQ(c.depthImage.get(), depth.get());
    EXPECT_EQ(c.getUniqueId().get(), 5);
    EXPECT_EQ(depth->getRefCount(), 3);

    // Assigning an empty record over b and c must release what they held, which leaves only the
    // local pointer.
    b = SLAM::Keyframe();
    c = SLAM::Keyframe();
    EXPECT_EQ(depth->getRefCount(), 1);
}

TEST(Keyframe, CopyFromTakesEveryFieldAndSharesTheImages) {
    SLAM::SourceKeyframe::Ptr source = sourceKeyframe(12, 3, SLAM::KEYFRAME_PRIMARY | SLAM::KEYFRAME_LOADED);
    ASSERT_TRUE(source);
    const AR::Common::Image::Ptr depth =
        AR::Common::Image::create(AR::Common::Image::Size(4, 3), AR::Common::PIXEL_FORMAT::DEPTH_FLOAT);
    const AR::Common::Image::Ptr color =
        AR::Common::Image::create(AR::Common::Image::Size(4, 3), AR::Common::PIXEL_FORMAT::GRAYSCALE);
    SLAM::ICPFeatures::Ptr features(new SLAM::ICPFeatures());
    auto camera = std::make_shared<AR::CV::FullCamera<float>>();
    source->revision = 17;
    source->depthImage = depth;
    source->colorImage = color;
    source->icpFeatures = features;
    source->camera = camera;
    source->cameraIndex = 1;
    source->uuid = AR::Common::UUID(std::string("0123456789abcdef"));
    source->creationTime = AR::Common::TimeStamp::fromNanoSeconds(123456789);
    source->keyframeGroup = 4;
    source->mapComponent = 2;
    source->velocity.linear = AR::Math::Vec3F(0.5f, 0.f, 0.f);
    source->velocity.angular = AR::Math::Vec3F(0.f, 0.f, 0.25f);
    // The same struct is added twice with a different map point id. The inlier flag stays set for
    // the second call, which gives the two inliers expected in numInlierObservations.
    SLAM::SourceKeyframe::Observation seen;
    seen.mapPointId = SLAM::MapPointId(MpUid(9), SLAM::MapPointId::SlotId(0));
    seen.inlier = true;
    source->addObservation(seen);
    seen.mapPointId = SLAM::MapPointId(MpUid(10), SLAM::MapPointId::SlotId(1));
    source->addObservation(seen);

    SLAM::Keyframe copy;
    // The target already holds an image, so copyFrom has to replace a live reference and not just
    // fill an empty one. If the old one leaked, its count would stay at 2.
    const AR::Common::Image::Ptr old =
        AR::Common::Image::create(AR::Common::Image::Size(2, 2), AR::Common::PIXEL_FORMAT::DEPTH_FLOAT);
    copy.depthImage = old;
    copy.copyFrom(*source);

    EXPECT_EQ(old->getRefCount(), 1); // given back
    EXPECT_EQ(copy.revision, 17u);
    EXPECT_EQ(copy.depthImage.get(), depth.get());
    EXPECT_EQ(copy.colorImage.get(), color.get());
    EXPECT_EQ(copy.icpFeatures.get(), features.get());
    // Three holders: the local pointer, the source keyframe and the copy. The features below count
    // the same way.
    EXPECT_EQ(depth->getRefCount(), 3);
    EXPECT_EQ(features->getRefCount(), 3);
    EXPECT_EQ(copy.camera.get(), camera.get());
    EXPECT_EQ(copy.cameraIndex, 1u);
    EXPECT_EQ(copy.getUniqueId().get(), 12);
    EXPECT_EQ(copy.uuid, source->uuid);
    EXPECT_EQ(copy.creationTime, source->creationTime);
    EXPECT_EQ(copy.numInlierObservations, 2);
    EXPECT_EQ(copy.flags, uint32_t(SLAM::KEYFRAME_PRIMARY | SLAM::KEYFRAME_LOADED));
    EXPECT_EQ(copy.keyframeGroup, 4);
    EXPECT_EQ(copy.mapComponent, 2u);
    EXPECT_EQ(copy.velocity.linear[0], 0.5f);
    EXPECT_EQ(copy.velocity.angular[2], 0.25f);
    // The comparison is exact, without a tolerance, so the pose and its stored inverse must arrive
    // unchanged. Recomputing the inverse could round differently and fail here.
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(copy.pose.translation()[r], source->pose.translation()[r]);
        EXPECT_EQ(copy.inversePose.translation()[r], source->inversePose.translation()[r]);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(copy.pose.rotation().matrix()(r, c), source->pose.rotation().matrix()(r, c));
    }

    // The copy outlives the source keyframe's return to its pool.
    source = SLAM::SourceKeyframe::Ptr();
    EXPECT_EQ(copy.depthImage.get(), depth.get());
    // Only the local pointer and the copy are left, so the released source no longer holds the
    // image.
    EXPECT_EQ(depth->getRefCount(), 2);
}

TEST(MapPoint, FromSourceKeepsInlierObservationsOfSelectedKeyframes) {
    // Keyframes in slots 0, 2 and 9; the bit set covers slots 0 to 4.
    const SLAM::SourceKeyframe::Ptr k0 = sourceKeyframe(100, 0), k2 = sourceKeyframe(102, 2),
                                    k9 = sourceKeyframe(109, 9), k1 = sourceKeyframe(101, 1);
    // The creation frame 0x123456 and the bundle adjusted count of 7 set below are expected as one
    // word: 7 in the top byte and the frame in the low 24 bits, 0x07123456.
    const SLAM::SourceMapPoint::Ptr source =
        SLAM::SourceMapPoint::recreate(MpUid(77), AR::Common::UUID::nilUUID, 0x123456, false, true);
    source->position = AR::Math::Vec3F(1.f, -2.f, 4.f);
    source->numBundleAdjustedObservations = 7;
    source->positionRevision = 5;
    using V2 = AR::Math::Vec2F;
    const SLAM::ObservationId o0 = source->addObservation(k0.get(), V2(10.f, 11.f), V2(0.1f, 0.11f), 0.f);
    const SLAM::ObservationId o1 = source->addObservation(k1.get(), V2(20.f, 21.f), V2(0.2f, 0.21f), 0.f);
    // Slot 9 lies beyond the five bits of the selection. It has to count as not selected, without
    // reading past the bit set or raising an assertion. Adding it before k2 also leaves a gap that
    // the copied run must close.
    source->addObservation(k9.get(), V2(90.f, 91.f), V2(0.9f, 0.91f), 0.f);
    const SLAM::ObservationId o2 = source->addObservation(k2.get(), V2(30.f, 31.f), V2(0.3f, 0.31f), 0.f);
    source->setObservationInlier(o1, false); // selected, but an outlier

    // The bits stand for slots, not unique ids: 0, 1 and 2 select k0, k1 and k2.
    AR::Common::BitField selected(5);
    selected.setBit(0);
    selected.setBit(1);
    selected.setBit(2);
    SLAM::Map map;
    // With one record already present, the new point's run must start at index 1. An empty array
    // would hide a wrong start offset.
    map.observations.push_back(SLAM::MapPoint::Observation()); // a point copied before
    // Created before the constructor runs, so that an assertion raised while copying is caught.
    LogCapture log;
    const SLAM::MapPoint copy(*source, selected, map);

    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_EQ(copy.getUniqueId().get(), 77u);
    EXPECT_EQ(copy.position[2], 4.f);
    EXPECT_EQ(copy.frameAndBACount, 0x07123456u);
    EXPECT_EQ(copy.positionRevision, 5u);
    // The count covers the source's inliers whether selected or not: k0, k2 and k9 make 3,
    // although only two observations are copied. It must not be used as the size of the run.
    EXPECT_EQ(copy.numInlierObservations, 3u);
    ASSERT_EQ(copy.observations.size(), 2u);
    // The record put in beforehand plus the two that were kept.
    EXPECT_EQ(map.observations.size(), 3u);
    // The point holds a view into the map's shared array and not its own records, so it relies on
    // that storage staying in place.
    EXPECT_EQ(copy.observations.data(), map.observations.data() + 1);
    const SLAM::MapPoint::Observation& a = copy.observations[0];
    EXPECT_EQ(a.observationId, o0.getUniqueId());
    EXPECT_EQ(a.keyframeId.get(), 100);
    EXPECT_EQ(a.location[0], 10.f);
    EXPECT_EQ(a.undistortedLocation[1], 0.11f);
    const SLAM::MapPoint::Observation& b = copy.observations[1];
    EXPECT_EQ(b.observationId, o2.getUniqueId());
    EXPECT_EQ(b.keyframeId.get(), 102);
    EXPECT_EQ(b.location[1], 31.f);
    // A dropped outlier gives null, just as an unknown id would.
    EXPECT_EQ(copy.getObservation(o1.getUniqueId()), nullptr);
    // Viewing directions were added: the normal is the histogram's mean.
    const AR::Math::Vec3F normal = source->getPatchNormal();
    EXPECT_EQ(copy.patchNormal[0], normal[0]);
    EXPECT_EQ(copy.hasNormal, source->getNormalStatus());
}

TEST(MapPoint, FromSourceReportsValuesThatDoNotFitTheirBits) {
    // Each row has one value too large for its field. 0x1000005 loses its 25th bit and leaves
    // frame 5; -1 becomes all ones and leaves 0xFFFFFF; 256 is held at 255, so the top byte is
    // 0xFF. The other field must come through intact.
    struct Case {
        int32_t frame;
        uint32_t baCount;
        uint32_t packed;
        const char* report;
    } const cases[] = {
        {0x1000005, 3, 0x03000005, "mapPoint.getCreationFrameIndex()<=CREATION_FRAME_MASK"},
        {-1, 3, 0x03FFFFFF, "mapPoint.getCreationFrameIndex()<=CREATION_FRAME_MASK"},
        {12, 256, 0xFF00000C, "mapPoint.getNumBundleAdjustedObservations()<=255"},
    };
    for (const Case& c : cases) {
        const SLAM::SourceMapPoint::Ptr source =
            SLAM::SourceMapPoint::recreate(MpUid(1), AR::Common::UUID::nilUUID, c.frame, false, true);
        source->numBundleAdjustedObservations = c.baCount;
        SLAM::Map map;
        LogCapture log;
        // An empty selection and a source without observations leave the run empty, and with no
        // viewing direction added there is no normal either.
        const SLAM::MapPoint copy(*source, AR::Common::BitField(0), map);
        EXPECT_EQ(copy.frameAndBACount, c.packed) << c.frame;
        // The oversized value is reported and the packed word is still produced, so the report
        // does not stop the copy.
        EXPECT_TRUE(log.contains(c.report)) << c.frame;
        EXPECT_TRUE(copy.observations.empty());
        EXPECT_FALSE(copy.hasNormal);
        EXPECT_EQ(copy.patchNormal[0], 0.f);
    }
}

TEST(MapPoint, NewPointHasNoCreationFrameAndNoObservations) {
    const SLAM::MapPoint p;
    EXPECT_EQ(p.getUniqueId().get(), 0xFFFFFFFFu);
    // The low 24 bits are all ones, the mark for no creation frame, and the top byte is a count of
    // 0. A zero word would instead mean frame 0.
    EXPECT_EQ(p.frameAndBACount, 0x00FFFFFFu);
    EXPECT_EQ(p.getCreationFrameIndex(), 0xFFFFFFu);
    EXPECT_EQ(p.getNumBundleAdjustedObservations(), 0u);
    EXPECT_TRUE(p.observations.empty());
    EXPECT_FALSE(p.hasNormal);
}

TEST(MapPoint, CreationFrameAndBundleAdjustedCountShareOneWord) {
    // The last row shows that a frame of -1 seen as unsigned, 0xFFFFFFFF, is cut to 0xFFFFFF, the
    // same value a new point holds.
    struct Case {
        uint32_t frame, count, packed;
    } const cases[] = {
        {0x123456, 7, 0x07123456},
        {0, 0, 0},
        {0xFFFFFF, 255, 0xFFFFFFFF},
        {0x1123456, 7, 0x07123456}, // beyond 24 bits: the count stays intact
        {5, 300, 0xFF000005},       // more than 255: held as 255, the frame intact
        {0xFFFFFFFF, 0, 0x00FFFFFF},
    };
    for (const Case& c : cases) {
        SLAM::MapPoint p;
        p.frameAndBACount = SLAM::MapPoint::packFrameAndBACount(c.frame, c.count);
        EXPECT_EQ(p.frameAndBACount, c.packed) << std::hex << c.frame << " " << c.count;
        // The getters are checked against the packed word and not the inputs, because oversized
        // inputs do not survive packing.
        EXPECT_EQ(p.getCreationFrameIndex(), c.packed & 0xFFFFFFu);
        EXPECT_EQ(p.getNumBundleAdjustedObservations(), c.packed >> 24);
    }
}

TEST(MapPoint, ObservationLookupScansThePointsOwnRun) {
    SLAM::MapPoint::Observation records[4];
    // Id 9 occurs twice inside the run and id 3 lies just before it, so one array covers both the
    // duplicate and the out-of-run case.
    const unsigned short ids[] = {3, 9, 4, 9};
    for (int i = 0; i < 4; ++i) {
        records[i].observationId = ObsUid(ids[i]);
        records[i].keyframeId = KfUid(static_cast<unsigned short>(20 + i));
    }
    SLAM::MapPoint p;
    p.observations = AR::Common::ArrayView<const SLAM::MapPoint::Observation>(records + 1, 3); // ids 9, 4, 9

    const SLAM::MapPoint::Observation* found = p.getObservation(ObsUid(9));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, &records[1]); // the first of two
    EXPECT_EQ(p.getObservation(ObsUid(4)), &records[2]);
    EXPECT_EQ(p.getObservation(ObsUid(3)), nullptr); // outside the run
    EXPECT_EQ(p.getObservation(ObsUid(7)), nullptr);

    const SLAM::MapPoint none;
    // An empty run must give null even for 65535, the invalid id, and must not touch its data
    // pointer.
    for (unsigned short id : {0, 3, 9, 65535})
        EXPECT_EQ(none.getObservation(ObsUid(id)), nullptr);
}

// ---- lookups and state

TEST(MapState, InitialisedByMask) {
    // The rows show that mask 1 needs both keyframes and points, mask 2 needs keyframes only, mask
    // 3 accepts either condition and mask 0 is false even for a filled map. Points without
    // keyframes satisfy no mask.
    struct Case {
        size_t keyframes, points;
        bool mask1, mask2, mask3, mask0;
    } const cases[] = {
        {0, 0, false, false, false, false},
        {2, 0, false, true, true, false},
        {0, 3, false, false, false, false},
        {1, 1, true, true, true, false},
    };
    for (const Case& c : cases) {
        std::vector<SLAM::Keyframe> keyframes;
        for (size_t i = 0; i < c.keyframes; ++i)
            keyframes.push_back(keyframe(static_cast<unsigned short>(i)));
        std::vector<uint32_t> points;
        for (size_t i = 0; i < c.points; ++i)
            points.push_back(static_cast<uint32_t>(100 + i));
        const SLAM::Map map = filled(keyframes, points);
        EXPECT_EQ(map.isInitialized(1), c.mask1) << c.keyframes << " " << c.points;
        EXPECT_EQ(map.isInitialized(2), c.mask2) << c.keyframes << " " << c.points;
        EXPECT_EQ(map.isInitialized(3), c.mask3) << c.keyframes << " " << c.points;
        EXPECT_EQ(map.isInitialized(0), c.mask0) << c.keyframes << " " << c.points;
    }
}

TEST(MapLookups, NewCopyFindsNothing) {
    LogCapture log;
    const SLAM::Map map;
    for (unsigned short id : {0, 7, 65535}) {
        EXPECT_EQ(map.getKeyframe(KfUid(id)), nullptr);
        // The index of a missing id is the record count, which is 0 here. An index of 0 therefore
        // means found only when the map is not empty, and callers have to compare it with the
        // size.
        EXPECT_EQ(map.getKeyframeIndex(KfUid(id)), 0u);
    }
    EXPECT_EQ(map.getMapPoint(MpUid(0)), nullptr);
    EXPECT_EQ(map.getMapPointIndex(MpUid(0)), 0u);
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(MapLookups, FindRecordsByUniqueId) {
    LogCapture log;
    // The ids are deliberately out of order, so a lookup that returned the rank among sorted ids
    // would fail: 3 is the smallest keyframe id but sits at index 1.
    const SLAM::Map map = filled({keyframe(40), keyframe(3), keyframe(17)}, {500, 12, 0xFFFFFFFE, 7});
    struct KfCase {
        unsigned short id;
        uint32_t index;
    } const keyframeCases[] = {{40, 0}, {3, 1}, {17, 2}, {4, 3}, {65535, 3}};
    for (const KfCase& c : keyframeCases) {
        EXPECT_EQ(map.getKeyframeIndex(KfUid(c.id)), c.index) << c.id;
        const SLAM::Keyframe* k = map.getKeyframe(KfUid(c.id));
        if (c.index < 3)
            EXPECT_EQ(k, &map.keyframes[c.index]) << c.id;
        else
            EXPECT_EQ(k, nullptr) << c.id;
    }
    // A missing id gives 4, the number of points. 0xFFFFFFFE is a valid id right next to the
    // invalid 0xFFFFFFFF, and the two must not be confused.
    struct MpCase {
        uint32_t id;
        uint32_t index;
    } const pointCases[] = {{500, 0}, {12, 1}, {0xFFFFFFFE, 2}, {7, 3}, {8, 4}, {0xFFFFFFFF, 4}};
    for (const MpCase& c : pointCases) {
        EXPECT_EQ(map.getMapPointIndex(MpUid(c.id)), c.index) << c.id;
        const SLAM::MapPoint* p = map.getMapPoint(MpUid(c.id));
        if (c.index < 4)
            EXPECT_EQ(p, &map.mapPoints[c.index]) << c.id;
        else
            EXPECT_EQ(p, nullptr) << c.id;
    }
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(MapLookups, UpdateInternalsFollowsANewFill) {
    SLAM::Map map = filled({keyframe(1), keyframe(2)}, {10, 11});
    // After the refill, keyframe 2 and point 11 both move from index 1 to index 0, so any entry
    // left over from the first fill would give a wrong index.
    map.clear();
    map.keyframes.push_back(keyframe(2));
    map.mapPoints.push_back(mapPoint(11));
    map.mapPoints.push_back(mapPoint(12));
    map.updateInternals();
    // The sizes show that the lookups were replaced and not added to.
    EXPECT_EQ(map.keyframesIds.size(), 1u);
    EXPECT_EQ(map.getKeyframe(KfUid(1)), nullptr);
    EXPECT_EQ(map.getKeyframeIndex(KfUid(2)), 0u);
    EXPECT_EQ(map.getMapPoint(MpUid(10)), nullptr);
    EXPECT_EQ(map.getMapPointIndex(MpUid(11)), 0u);
    EXPECT_EQ(map.getMapPointIndex(MpUid(12)), 1u);
    EXPECT_EQ(map.mapPointIndices.size(), 2u);
}

TEST(MapLookups, StaleIndexIsReported) {
    SLAM::Map map = filled({keyframe(1), keyframe(2)}, {10});
    map.keyframes.push_back(keyframe(3)); // no updateInternals
    LogCapture log;
    // Keyframe 3 sits at index 2, but the lookup still knows only two ids, so the answer is the
    // not-found value, the current size of 3. The size mismatch is what triggers the report.
    EXPECT_EQ(map.getKeyframeIndex(KfUid(3)), 3u);
    EXPECT_TRUE(log.contains("keyframes.size()==keyframesIds.size()"));
}

TEST(MapClear, EmptiesTheFillAndKeepsWhatTheNextFillOverwrites) {
    // Fields are first moved away from their defaults, so that each check after clear() tells a
    // reset value from an untouched one.
    SLAM::Map map = filled({keyframe(1, 8), keyframe(2)}, {10, 11});
    map.anchors.push_back(SLAM::AnchorPoint());
    map.addStereoKeyframeGroup(KfUid(1), secondaries({2}));
    map.mapInfo.id.id = AR::Common::RuntimeUniqueStringId("name");
    map.mapInfo.id.instance = 4;
    map.mapInfo.rev = 9;
    map.mapInfo.gbaRev = 3;
    map.mapInfo.lcRev = 2;
    map.mapInfo.revTime = AR::Common::TimeStamp::fromNanoSeconds(77);
    map.mapInfo.mapScaleFactor = 2.f;
    map.mapInfo.meanReprojectionError = 0.5f;
    map.mapInfo.lcTransform.translation()[0] = 1.f;
    map.sourceKeyframeCount = 6;
    map.sourceMapPointCount = 60;
    map.keyframeStats.numCurrent = 6;
    map.keyframeStats.coverageKeyframeId = KfUid(2);
    map.bundleAdjustmentInfo = {4, 1.5f, 2.5f};
    map.cameras = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    map.activeKeyframeGroup = 3;
    const uint32_t pointCapacity = map.mapPoints.capacity();

    map.clear();

    EXPECT_EQ(map.keyframes.size(), 0u);
    EXPECT_EQ(map.mapPoints.size(), 0u);
    // clear() drops the points but keeps their storage, so a following fill of the same size needs
    // no new allocation.
    EXPECT_EQ(map.mapPoints.capacity(), pointCapacity);
    EXPECT_EQ(map.anchors.size(), 0u);
    EXPECT_TRUE(map.stereoPrimaryOf.empty());
    EXPECT_TRUE(map.stereoSecondariesOf.empty());
    EXPECT_EQ(map.mapInfo.rev, 0u);
    EXPECT_EQ(map.mapInfo.gbaRev, 0u);
    EXPECT_EQ(map.mapInfo.lcRev, 0u);
    // The time returns to its invalid mark and the scale to 1, so neither can be checked for a
    // reset by comparing with zero.
    EXPECT_EQ(map.mapInfo.revTime, SLAM::MapInfo::invalidTime());
    EXPECT_EQ(map.mapInfo.mapScaleFactor, 1.f);
    EXPECT_EQ(map.mapInfo.meanReprojectionError, 0.f);
    EXPECT_EQ(map.sourceKeyframeCount, 0u);
    EXPECT_EQ(map.sourceMapPointCount, 0u);
    EXPECT_EQ(map.keyframeStats.numCurrent, 0u);
    EXPECT_FALSE(SLAM::KeyframeId(map.keyframeStats.coverageKeyframeId).isUniqueIdValid());
    EXPECT_FALSE(map.isInitialized(3));
    // Left for the next fill.
    EXPECT_EQ(map.mapInfo.id.id.str(), "name");
    // These values outlive clear(), so code that fills the map again must write them, or the
    // previous map's id, transform, cameras and active group stay visible.
    EXPECT_EQ(map.mapInfo.id.instance, 4);
    EXPECT_EQ(map.mapInfo.lcTransform.translation()[0], 1.f);
    EXPECT_EQ(map.bundleAdjustmentInfo.a, 4u);
    EXPECT_TRUE(map.cameras);
    EXPECT_EQ(map.activeKeyframeGroup, 3);
}

TEST(MapClear, NewCopyHoldsTheDefaults) {
    const SLAM::Map map;
    EXPECT_EQ(map.keyframes.size(), 0u);
    // Room is reserved up front. The checks are lower bounds because a container may reserve more
    // than it was asked for.
    EXPECT_GE(map.mapPoints.capacity(), 1024u);
    EXPECT_GE(map.observations.capacity(), 1024u);
    EXPECT_GE(map.anchors.capacity(), 100u);
    EXPECT_EQ(map.mapInfo.revTime, SLAM::MapInfo::invalidTime());
    EXPECT_EQ(map.mapInfo.mapScaleFactor, 1.f);
    EXPECT_FALSE(map.mapInfo.id.isValid());
    EXPECT_FALSE(SLAM::KeyframeId(map.keyframeStats.coverageKeyframeId).isUniqueIdValid());
    EXPECT_FALSE(map.cameras);
}

// ---- keyframe groups

TEST(MapGetKeyframesByGroup, SelectsOneGroupInKeyframeOrder) {
    SLAM::Map map;
    // Ids run from 10 to 16 in step with this list, so group 0 at positions 0, 3 and 6 must give
    // 10, 13 and 16. Group -1 can be queried like any other and returns the ungrouped keyframes.
    const int32_t groups[] = {0, -1, 2, 0, -1, 2, 0};
    for (unsigned short i = 0; i < 7; ++i)
        map.keyframes.push_back(keyframe(static_cast<unsigned short>(10 + i), 0, groups[i]));

    struct Case {
        int32_t group;
        std::vector<int> ids;
    } const cases[] = {
        {0, {10, 13, 16}}, {2, {12, 15}}, {-1, {11, 14}}, {1, {}}, {-2, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(idsOf(map.getKeyframesByGroup(c.group)), c.ids) << c.group;

    // The result points at the map's own records.
    const SLAM::KeyframeConstPtrSmallVector noGroup = map.getKeyframesByGroup(-1);
    ASSERT_EQ(noGroup.size(), 2u);
    EXPECT_EQ(noGroup[0], &map.keyframes[1]);
}

TEST(MapGetKeyframesByGroup, FullMapInOneGroupFitsTheResult) {
    SLAM::Map map;
    // All 64 keyframes share one group, the largest result this map can give, and the pointer list
    // has to hold them without raising an assertion.
    for (unsigned short i = 0; i < 64; ++i)
        map.keyframes.push_back(keyframe(i, 0, 3));
    LogCapture log;
    const SLAM::KeyframeConstPtrSmallVector all = map.getKeyframesByGroup(3);
    EXPECT_EQ(all.size(), 64u);
    EXPECT_EQ(all[63], &map.keyframes[63]);
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(MapGetKeyframesByGroup, EmptyMapGivesNothing) {
    const SLAM::Map map;
    EXPECT_TRUE(map.getKeyframesByGroup(0).empty());
    EXPECT_TRUE(map.getKeyframesByGroup(-1).empty());
}

TEST(MapOnlineKeyframes, CountsPrimaryKeyframesNotLoadedFromAFile) {
    // A keyframe counts when bit 8 is set and bit 1 is clear. In {8, 10, 9, 0, 8} the two 8s and
    // the 10 qualify, while 9 is loaded and 0 is not primary, which makes 3.
    struct Case {
        std::vector<uint32_t> flags;
        uint32_t online;
    } const cases[] = {
        {{}, 0},
        {{8}, 1},
        {{9}, 0},                // loaded
        {{0, 1, 2}, 0},          // none primary
        {{8, 10, 9, 0, 8}, 3},   // the first-keyframe bit does not matter
        {{9, 9, 9}, 0},
    };
    for (const Case& c : cases) {
        SLAM::Map map;
        for (size_t i = 0; i < c.flags.size(); ++i)
            map.keyframes.push_back(keyframe(static_cast<unsigned short>(i), c.flags[i], 0));
        EXPECT_EQ(map.getNumOnlineKeyframes(), c.online) << c.flags.size();
    }
}

// ---- stereo keyframe groups

TEST(MapStereoGroups, EitherKeyframeOfAPairYieldsSecondaryThenPrimary) {
    LogCapture log;
    SLAM::Map map = filled({keyframe(4, SLAM::KEYFRAME_PRIMARY), keyframe(5)}, {});
    map.addStereoKeyframeGroup(KfUid(4), secondaries({5}));
    // The order is fixed as secondary first, then primary, whichever of the two ids was asked for.
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(5))), (std::vector<int>{5, 4}));
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(4))), (std::vector<int>{5, 4}));
    // This table goes from secondary to primary, so a pair adds one entry here, keyed by 5.
    ASSERT_EQ(map.stereoPrimaryOf.size(), 1u);
    EXPECT_EQ(map.stereoPrimaryOf.begin()->second.get(), 4);
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(MapStereoGroups, GroupsOfKeyframesOutsideTheCopyAreFoundThroughTheTables) {
    // The copier records secondaries outside the slice; the primary is not
    // marked when it is not held either, but the tables still name it.
    SLAM::Map map = filled({keyframe(4, SLAM::KEYFRAME_PRIMARY)}, {});
    map.addStereoKeyframeGroup(KfUid(4), secondaries({9}));
    // Keyframe 9 has no record in this map, so the answer can come only from the tables.
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(9))), (std::vector<int>{9, 4}));
}

TEST(MapStereoGroups, ASecondaryMovesToItsNewPrimary) {
    SLAM::Map map = filled({keyframe(1, 8), keyframe(2, 8), keyframe(3)}, {});
    map.addStereoKeyframeGroup(KfUid(1), secondaries({3}));
    map.addStereoKeyframeGroup(KfUid(2), secondaries({3}));
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(3))), (std::vector<int>{3, 2}));
    // The old primary's list still names it.
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(1))), (std::vector<int>{3, 1}));
    // The table keyed by secondary has its single entry overwritten, while the one keyed by
    // primary keeps a list for each of 1 and 2.
    EXPECT_EQ(map.stereoPrimaryOf.size(), 1u);
    EXPECT_EQ(map.stereoSecondariesOf.size(), 2u);
}

TEST(MapStereoGroups, ReplacedListLeavesTheDroppedSecondaryMapped) {
    SLAM::Map map = filled({keyframe(1, 8)}, {});
    map.addStereoKeyframeGroup(KfUid(1), secondaries({3}));
    map.addStereoKeyframeGroup(KfUid(1), secondaries({6}));
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(1))), (std::vector<int>{6, 1}));
    // Keyframe 3 still leads to primary 1, whose list now holds only 6. The result therefore need
    // not contain the id that was asked for.
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(3))), (std::vector<int>{6, 1}));
}

TEST(MapStereoGroups, TablesStaySortedWhateverTheInsertionOrder) {
    SLAM::Map map;
    // Inserted from highest to lowest, the reverse of the expected order. 60000 does not fit a
    // signed 16-bit number, so comparing ids as signed would sort it first.
    const unsigned short primaries[] = {60000, 900, 40, 7, 0};
    for (unsigned short p : primaries)
        map.addStereoKeyframeGroup(KfUid(p), secondaries({static_cast<unsigned short>(p + 1)}));
    std::vector<int> keys, secondaryKeys;
    for (const auto& entry : map.stereoSecondariesOf)
        keys.push_back(entry.first.get());
    for (const auto& entry : map.stereoPrimaryOf)
        secondaryKeys.push_back(entry.first.get());
    EXPECT_EQ(keys, (std::vector<int>{0, 7, 40, 900, 60000}));
    EXPECT_EQ(secondaryKeys, (std::vector<int>{1, 8, 41, 901, 60001}));
}

TEST(MapStereoGroups, PrimaryWithoutSecondariesIsItsOwnGroup) {
    LogCapture log;
    SLAM::Map map = filled({keyframe(4, SLAM::KEYFRAME_PRIMARY)}, {});
    // With no table entry, the primary flag on the record is enough to make the keyframe its own
    // group without a report. Recording an empty list below must not change that.
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(4))), (std::vector<int>{4}));
    map.addStereoKeyframeGroup(KfUid(4), secondaries({}));
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(4))), (std::vector<int>{4}));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
}

TEST(MapStereoGroups, KeyframeWithoutPrimaryIsReportedAndYieldsItself) {
    const SLAM::Map map = filled({keyframe(4), keyframe(5)}, {});
    for (unsigned short id : {5, 77}) { // unmarked, and not held at all
        // A new capture for each id, so that the report for 5 cannot satisfy the check for 77.
        LogCapture log;
        // The assertion does not end the call: the caller still gets a list holding the id it
        // passed in.
        EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(id))), (std::vector<int>{id}));
        EXPECT_TRUE(log.contains("getKeyFramePrimaryCam(uniqueId) != nullptr")) << id;
    }
}

TEST(MapStereoGroups, GroupOfTwoSecondariesIsRefused) {
    SLAM::Map map = filled({keyframe(1, 8), keyframe(2), keyframe(3)}, {});
    LogCapture log;
    // A group takes at most one secondary here. The whole group is turned down with a log message,
    // not an assertion, and neither table is changed, so no half-recorded pair remains.
    map.addStereoKeyframeGroup(KfUid(1), secondaries({2, 3}));
    EXPECT_TRUE(log.contains("the group is not recorded"));
    EXPECT_FALSE(log.contains("AR_ASSERT"));
    EXPECT_TRUE(map.stereoPrimaryOf.empty());
    EXPECT_TRUE(map.stereoSecondariesOf.empty());
    // Keyframe 1 still answers with itself because its record carries the primary flag.
    EXPECT_EQ(idsOf(map.getStereoPairKeyframeIds(KfUid(1))), (std::vector<int>{1}));
}

} // namespace

namespace {

// The 64 records stay built, but one past the live ones must not keep the
// images of a keyframe the copy no longer holds (the source map may have
// removed it long ago).
TEST(MapClear, RecordsPastTheLiveOnesGiveBackTheirImages) {
    const AR::Common::Image::Ptr depth =
        AR::Common::Image::create(AR::Common::Image::Size(4, 3), AR::Common::PIXEL_FORMAT::DEPTH_FLOAT);
    ASSERT_TRUE(depth);
    std::vector<SLAM::Keyframe> three = {keyframe(1), keyframe(2), keyframe(3)};
    // The images are set after the list is built, as a braced list copies its elements into the
    // vector.
    for (SLAM::Keyframe& k : three)
        k.depthImage = depth;
    // refsAfter counts the test's own pointer plus the keyframes still live in the map: 1 + 1
    // after the smaller fill and 1 + 0 after clear. The three references held by the list are
    // added in the final check, giving 5 and 4.
    const struct {
        const char* change;
        int refsAfter;
    } cases[] = {{"a smaller fill", 2}, {"clear", 1}};
    for (const auto& c : cases) {
        // Built anew for each case and destroyed at the end of it, so the count starts from 7 both
        // times.
        SLAM::Map map = filled(three, {10});
        ASSERT_EQ(depth->getRefCount(), 7) << "the test's, the list's three and the copy's three";
        if (std::string(c.change) == "clear") {
            map.clear();
        } else {
            map.keyframes.resize(1); // what a fill of one keyframe leaves before its lookups are rebuilt
            // The count is checked only after both the resize and this call, so the test fixes the
            // state after a finished fill and not which of the two steps lets the images go.
            map.updateInternals();
            EXPECT_EQ(map.keyframes[0].depthImage.get(), depth.get());
        }
        EXPECT_EQ(depth->getRefCount(), c.refsAfter + 3) << c.change;
    }
}

} // namespace
