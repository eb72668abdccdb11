// The Tracker 3.5 map payloads: how copies and moves of observations, map
// points and update packages share the keyframe image stacks (reference
// counts), what a default record holds, and the hashes of the store's keys.
#include "Tracker3_5/FrameIdHash.h"
#include "Tracker3_5/MapCache/Map.h"
#include "Tracker3_5/MapCache/MapCacheUpdatePackage.h"
#include "Tracker3_5/MapObservation.h"
#include "Tracker3_5/MapPointData.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace {

using AR::CV::ImageStackT;
using VIO::MapCacheUpdatePackage;
using VIO::MapObservation;
using VIO::MapPointData;

// Returns the first reference to a new 4 x 4 stack with one level, so the count starts at 1 and
// the tests can account for each later holder.
ImageStackT::Ptr stack() {
    AR::CV::Image8 image(AR::Math::Vec2I(4, 4), 0);
    return ImageStackT::createWithOwnership(image, 1);
}

// Derives the fields from x, so observations with different x differ in each field that
// expectSameFields compares. For x = 3 the pixel is (3, 4) and the frame is time 30 in camera 1.
// Storing the image adds one reference to its stack.
MapObservation observation(const ImageStackT::Ptr& image, float x) {
    MapObservation o;
    o.camCoords = VIO::V2(x, -x);
    o.pixel = VIO::V2(x, x + 1.0f);
    o.frameId = VIO::FrameId(int64_t(x * 10), 1);
    o.image = image;
    o.worldToCamera.translation()[0] = x;
    o.cameraToWorld.translation()[0] = -x;
    return o;
}

// One component per field is enough because observation() fills them from a single number. Images
// are compared by address: the stack has to be shared, and an equal copy of its pixels would fail.
void expectSameFields(const MapObservation& a, const MapObservation& b) {
    EXPECT_EQ(a.camCoords[0], b.camCoords[0]);
    EXPECT_EQ(a.pixel[1], b.pixel[1]);
    EXPECT_EQ(a.frameId, b.frameId);
    EXPECT_EQ(a.image.get(), b.image.get());
    EXPECT_EQ(a.worldToCamera.translation()[0], b.worldToCamera.translation()[0]);
    EXPECT_EQ(a.cameraToWorld.translation()[0], b.cameraToWorld.translation()[0]);
}

TEST(MapObservation, AssignmentSharesTheSourceStackAndReleasesTheOldOne) {
    ImageStackT::Ptr s1 = stack(), s2 = stack();
    MapObservation source = observation(s1, 3.0f);
    MapObservation target = observation(s2, 5.0f);
    // Two references each: the local pointer and the observation built from it.
    ASSERT_EQ(s1->getRefCount(), 2);
    ASSERT_EQ(s2->getRefCount(), 2);

    target = source;
    expectSameFields(target, source);
    EXPECT_EQ(s1->getRefCount(), 3);
    EXPECT_EQ(s2->getRefCount(), 1);

    target = source;  // already sharing: no count moves
    EXPECT_EQ(s1->getRefCount(), 3);

    MapObservation moved = observation(s2, 7.0f);
    moved = std::move(source);  // as a copy: the source keeps its reference
    expectSameFields(moved, target);
    EXPECT_EQ(source.image.get(), s1.get());
    EXPECT_EQ(s1->getRefCount(), 4);
    // Building moved raised this count to 2, and the assignment above has to give that reference
    // back.
    EXPECT_EQ(s2->getRefCount(), 1);
}

TEST(MapPointData, DefaultRecordHoldsNoPoint) {
    const MapPointData p;
    EXPECT_EQ(p.id, 0xFFFFFFFFu);
    EXPECT_EQ(p.pos3D[2], 0.0f);
    EXPECT_FALSE(p.hasNormal);
    EXPECT_EQ(p.bestObservation.pixel[0], -1.0f);
    EXPECT_EQ(p.bestObservation.pixel[1], -1.0f);
    EXPECT_EQ(p.bestObservation.frameId, VIO::FrameId());
    EXPECT_FALSE(p.bestObservation.image);
    EXPECT_EQ(p.bestObservation.cameraToWorld.rotation().matrix()(1, 1), 1.0f);
    EXPECT_TRUE(p.observations.empty());
    EXPECT_EQ(p.numBundleAdjustedObservations + p.observationRevision + p.positionRevision, 0u);
}

TEST(MapPointData, CopyAndMoveShareTheImageAndCopyTheObservationList) {
    ImageStackT::Ptr s = stack();
    // The source lives on the heap so that it can be destroyed below while its copies are still in
    // use.
    auto source = std::make_unique<MapPointData>();
    source->id = 12;
    source->bestObservation = observation(s, 2.0f);
    source->observations.resize(3);
    source->observations[2].location = AR::Math::Vec2F(4.0f, 5.0f);
    ASSERT_EQ(s->getRefCount(), 2);

    MapPointData copy(*source);
    MapPointData moved(std::move(*source));
    // The holders are s, source, copy and moved; the moved-from record keeps its reference too.
    EXPECT_EQ(s->getRefCount(), 4);
    for (const MapPointData* p : {&copy, &moved, source.get()}) {
        EXPECT_EQ(p->id, 12u);
        ASSERT_EQ(p->observations.size(), 3u);
        EXPECT_EQ(p->observations[2].location[1], 5.0f);
        EXPECT_EQ(p->bestObservation.image.get(), s.get());
    }
    // Different start addresses show that each record owns its list, so changing one cannot reach
    // another.
    EXPECT_NE(copy.observations.begin(), source->observations.begin());
    EXPECT_NE(moved.observations.begin(), source->observations.begin());

    source.reset();
    s.reset();
    ASSERT_TRUE(copy.bestObservation.image);
    // With source and s gone, only copy and moved still hold the stack, and it has to stay
    // readable through them.
    EXPECT_EQ(copy.bestObservation.image->getRefCount(), 2);
    EXPECT_EQ(copy.bestObservation.image->numLevels(), 1u);
}

TEST(MapCacheUpdatePackage, CopySharesEveryStackAndMoveHandsThemOver) {
    ImageStackT::Ptr s = stack();
    MapCacheUpdatePackage package;
    MapPointData p;
    p.bestObservation.image = s;
    package.newMapPoints.push_back(p);
    package.updatedMapPoints.push_back(p);
    SLAM::Keyframe k;
    k.cameraImage = s;
    package.newKeyframes.push_back(k);
    package.keyframeUpdates.push_back(MapCacheUpdatePackage::KeyframeUpdate(k));
    package.removedKeyframeIds.push_back(SLAM::KeyframeId::UniqueId(9));
    package.updateId = 4;
    package.mapVersion = 2;
    // Taken after the package is filled, this count is the baseline for the checks below. A copy
    // adds four references, one for each record in the package that has an image; a move adds
    // none.
    const int held = s->getRefCount();
    ASSERT_EQ(held, 1 + 1 + 1 + 4);  // s, p, k and the package's four

    {
        MapCacheUpdatePackage copy(package);
        EXPECT_EQ(s->getRefCount(), held + 4);
        EXPECT_EQ(copy.updateId, 4u);
        EXPECT_EQ(copy.mapVersion, 2u);
        EXPECT_EQ(copy.removedKeyframeIds[0].get(), 9);
        EXPECT_EQ(copy.keyframeUpdates[0].cameraImage.get(), s.get());
    }
    // Leaving the block destroyed the copy, which has to release its four references and no more.
    EXPECT_EQ(s->getRefCount(), held);

    MapCacheUpdatePackage moved(std::move(package));
    EXPECT_EQ(s->getRefCount(), held);
    EXPECT_EQ(moved.newMapPoints.size(), 1u);
    EXPECT_EQ(moved.keyframeUpdates.size(), 1u);
    EXPECT_EQ(moved.updateId, 4u);
    // The emptied lists are part of what this move promises: had the source kept its records, the
    // count above would have risen.
    EXPECT_TRUE(package.newMapPoints.empty() && package.newKeyframes.empty() && package.keyframeUpdates.empty());

    MapCacheUpdatePackage assigned;
    assigned.newKeyframes.push_back(k);
    assigned = std::move(moved);  // its own keyframe is released with the source's lists
    // The keyframe pushed into assigned had raised the count to held + 1, so a return to held
    // shows that the overwritten list let go of its stack.
    EXPECT_EQ(s->getRefCount(), held);
    EXPECT_EQ(assigned.newKeyframes.size(), 1u);
    EXPECT_TRUE(moved.newKeyframes.empty());
}

TEST(TrackerSideMapKeys, HashesFollowTheirClosedForms) {
    // (key ^ 2166136261) * 16777619 mod 2^32, worked out by hand.
    EXPECT_EQ(AR::Common::hash<uint32_t>()(5u), 0x000c5540u);
    EXPECT_EQ(AR::Common::hash<VIO::Map::KeyframeUniqueId>()(VIO::Map::KeyframeUniqueId(42)), 0x2f0c9f3du);

    // murmur2 of the 8 little-endian time-stamp bytes (seed 8), XOR (camera + 1).
    struct Case {
        int64_t timestamp;
        int32_t camera;
        uint32_t hash;
    };
    // In the first case the seed 8 XOR the length 8 starts the hash at 0, and zero bytes keep it
    // there, so only camera + 1 = 1 remains. In the last case camera + 1 is 0, which leaves the
    // plain hash of the time stamp.
    const Case cases[] = {
        {0, 0, 0x00000001u},
        {1000000000, 1, 0x84d41b50u},
        {123456789012345, 0, 0xb9f1a46bu},
        {-1, -1, 0x8689d9b7u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VIO::FrameIdHash()(VIO::FrameId(c.timestamp, c.camera)), c.hash) << c.timestamp;
}

} // namespace
