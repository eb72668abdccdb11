/*
 * Exercises the SLAM map through its public calls: identity and revision counters, camera
 * calibration, keyframes and stereo groups, points and their observations, anchors, and the
 * trajectory record. Tests build a small map with the fixture helpers, change it, then read back
 * state and captured log lines. An observation is stored twice, once in the point and once in the
 * keyframe, so many tests look at both sides and end with checkIntegrity(). Cameras have to be set
 * with initCameras() before updateCameras() can refine them. The last test drives a map with
 * random operations and compares it with a plain model built from standard containers.
 */
#include "SLAM/SourceMap.h"

#include "SourceMapFixtures.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using namespace SLAM;
using namespace SLAM::Testing;

// The id string stays the same for the life of the map, while the instance number tells apart its
// contents before and after a clear. The log capture is opened before newMap() because the
// creation line is written during construction.
TEST(SourceMap, CreateNamesTheMapAndEveryClearGivesANewInstance) {
    LogCapture log(AR::Common::Logger::INFO);
    MapPtr map = newMap();
    const std::string id = map->getMapInfo().id.id.str();
    // This has to stop the test on failure. For an id shorter than 8 characters, id.size() - 8
    // wraps around to a huge value, both loops run zero times, and the character checks would pass
    // without looking at anything.
    ASSERT_GE(id.size(), 16u);
    // At least 8 digits, then exactly 8 Base64 characters (which may be digits too).
    for (size_t i = 0; i + 8 < id.size(); ++i) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[i]))) << id;
    for (size_t i = id.size() - 8; i < id.size(); ++i)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(id[i])) || id[i] == '+' || id[i] == '/') << id;
    EXPECT_EQ(map->getMapInfo().id.instance, 1);
    EXPECT_TRUE(log.contains("SourceMap::create(): New map at"));
    EXPECT_TRUE(log.contains(id));
    map->clear();
    map->clear();
    // The instance starts at 1 and goes up by one per clear, so two clears give 3.
    EXPECT_EQ(map->getMapInfo().id.instance, 3);
    EXPECT_EQ(map->getMapInfo().id.id.str(), id);

    const AR::Common::RuntimeUniqueStringId given("loaded_map");
    MapPtr named(SourceMap::create(testConfig(), &given));
    EXPECT_EQ(named->getMapInfo().id.id.str(), "loaded_map");
    // Emptying the capture first means that the destructor line found below can only come from the
    // reset.
    log.clear();
    named.reset();
    EXPECT_TRUE(log.contains("SourceMap::~SourceMap()"));
}

// The mask selects which kinds of initialization count, and one satisfied kind is enough. A bare
// keyframe is not sufficient. Bit 1 asks for map points, and another bit within 0xFFFF accepts
// keyframes with ICP features.
TEST(SourceMap, IsInitializedByMask) {
    MapPtr map = newMap();
    EXPECT_FALSE(map->isInitialized(0xFFFF));
    auto k = addKeyframe(*map, {});
    EXPECT_FALSE(map->isInitialized(0xFFFF));
    k->icpFeatures = ICPFeatures::ConstPtr(new ICPFeatures());
    EXPECT_TRUE(map->isInitialized(0xFFFF)); // depth-based: keyframes with ICP features suffice
    EXPECT_FALSE(map->isInitialized(1));
    addPoint(*map, Vec3F(0, 0, 1));
    EXPECT_TRUE(map->isInitialized(1));
    EXPECT_FALSE(map->isInitialized(0));
    // The point and the ICP keyframe are both still present here, so a false result shows that bit
    // 4 stands for neither of these two kinds. The empty mask above is false for the same map
    // because it selects nothing.
    EXPECT_FALSE(map->isInitialized(4));
}

// There are three counters. incMapRev() raises rev, and gbaRev as well when its flag is true;
// incMapGBA() raises gbaRev alone; incLCRev() raises lcRev alone and stores the transform. The
// calls here therefore end at rev 2, gbaRev 2 and lcRev 1.
TEST(SourceMap, RevisionsAndTheirLogLines) {
    MapPtr map = newMap();
    LogCapture log(AR::Common::Logger::INFO);
    map->incMapRev("test", false);
    EXPECT_TRUE(log.contains("SourceMap::incMapRev(test): rev is now at 1, gba-rev is still at 0"));
    EXPECT_NE(map->getMapInfo().revTime, MapInfo::invalidTime());
    map->incMapRev("ba", true);
    EXPECT_TRUE(log.contains("SourceMap::incMapRev(ba): rev is now at 2, gba-rev is at 1"));
    map->incMapGBA();
    const Pose lc = poseAt(1, 2, 3);
    map->incLCRev(lc);
    EXPECT_EQ(map->getMapInfo().rev, 2u);
    EXPECT_EQ(map->getMapInfo().gbaRev, 2u);
    EXPECT_EQ(map->getMapInfo().lcRev, 1u);
    EXPECT_EQ(map->getMapInfo().lcTransform.translation()[1], 2.f);
    map->updateMapInfoFromBundleAdjustment(4, 0.5f, 0.25f);
    EXPECT_EQ(map->getBundleAdjustmentInfo().a, 4u);
    EXPECT_EQ(map->getBundleAdjustmentInfo().c, 0.25f);
    // A clear puts the counters and the revision time back to their initial values, but the loop
    // closure transform and the bundle adjustment info survive it. Code that reads those two after
    // a clear still sees values from the earlier contents.
    map->clear();
    EXPECT_EQ(map->getMapInfo().rev, 0u);
    EXPECT_EQ(map->getMapInfo().lcRev, 0u);
    EXPECT_EQ(map->getMapInfo().revTime, MapInfo::invalidTime());
    EXPECT_EQ(map->getMapInfo().lcTransform.translation()[1], 2.f); // kept
    EXPECT_EQ(map->getBundleAdjustmentInfo().a, 4u);                // kept
}

// The published mapScaleFactor is the product of the user factor and the map factor, so 2 times
// 1.5 gives 3. The two are held separately, which lets clearAndPrepare() replace the map factor
// while the user factor carries over.
TEST(SourceMap, ScaleFactorsAndClearAndPrepare) {
    MapPtr map = newMap();
    map->setUserDefinedScaleFactor(2.f);
    EXPECT_EQ(map->getMapInfo().mapScaleFactor, 2.f);
    // Setting the same user factor again must not multiply it in a second time; that would give 4
    // instead of 2.
    map->setUserDefinedScaleFactor(2.f);
    EXPECT_EQ(map->getMapInfo().mapScaleFactor, 2.f);
    map->setMapScaleFactor(1.5f);
    EXPECT_EQ(map->getMapInfo().mapScaleFactor, 3.f);
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // Zero fails the assertion, which logs and returns without ending the process. Both the
        // user factor and the product keep their former values.
        map->setUserDefinedScaleFactor(0.f);
        EXPECT_TRUE(log.contains("userDefinedScaleFactor > 0.f && val > 0.f"));
        EXPECT_EQ(map->getMapInfo().mapScaleFactor, 3.f);
        EXPECT_EQ(map->getUserDefinedScaleFactor(), 2.f);
    }
    map->incMapRev("x", false);
    // A negative first or third argument is refused before anything is touched: rev stays at 1 and
    // the instance does not advance, so the caller keeps the old map after a false result.
    EXPECT_FALSE(map->clearAndPrepare(-1, 0, 0, 1.f));
    EXPECT_FALSE(map->clearAndPrepare(1, 0, -2, 1.f));
    EXPECT_EQ(map->getMapInfo().rev, 1u);
    EXPECT_EQ(map->getMapInfo().id.instance, 1);
    map->updateMapInfoFromBundleAdjustment(4, 1.f, 1.f);
    // On success the first argument becomes the new rev and the contents count as a new instance.
    // Unlike a plain clear(), this call also resets the bundle adjustment info.
    EXPECT_TRUE(map->clearAndPrepare(5, 0, 0, 1.f));
    EXPECT_EQ(map->getMapInfo().rev, 5u);
    EXPECT_EQ(map->getMapInfo().id.instance, 2);
    EXPECT_EQ(map->getMapInfo().mapScaleFactor, 2.f); // user factor 2 times 1
    EXPECT_EQ(map->getBundleAdjustmentInfo().a, 0u);
}

// A rig of two pinhole cameras in one map, keyframes looking down +z.
struct CameraMap {
    MapPtr map = newMap();
    CameraVectorPtr rig = stereoRig(400.f, poseAt(-0.1f, 0, 0));
    // The map keeps this same calibration object and does not copy it, so rig and
    // map->getCameras() compare equal as pointers, even after updateCameras().
    CameraMap() { map->initCameras(rig); }
    // Takes the pose as camera to world, while getPose() on the resulting keyframe maps world to
    // camera. The defaults make a primary keyframe on camera 0; a secondary is made with camera 1
    // and flags 0, and it joins a group only through addStereoKeyframeGroup().
    SourceKeyframe::Ptr keyframe(unsigned short uid, const Pose& camToWorld, uint32_t camera = 0,
                                 uint32_t flags = KEYFRAME_PRIMARY_CAMERA) {
        KeyframeRecipe s;
        s.uid = uid;
        s.cameraToWorld = camToWorld;
        s.cameraIndex = camera;
        s.camera = keyframeCamera(rig, camera);
        s.flags = flags;
        return addKeyframe(*map, s);
    }
};

// Each observation is shifted by a known pixel offset from its exact projection, so the offset
// length is the expected error. The four measured ones give 0, 3, 6 and 6, which sum to 15 with a
// mean of 3.75. The two of 6 pixels count as large but still belong to the measured total and the
// sum.
TEST(SourceMap, ReprojectionErrorCountsLargeAndUnmeasuredObservations) {
    CameraMap m;
    {
        // With nothing to measure, the mean has to come out as 0 and not as the result of a
        // division by zero.
        const ReprojErrStat none = m.map->computeReprojectionError();
        EXPECT_EQ(none.numMeasured + none.numLarge + none.numUnmeasured, 0u);
        EXPECT_EQ(m.map->getMapInfo().meanReprojectionError, 0.f);
    }
    auto k = m.keyframe(1, Pose());
    struct Case {
        Vec3F point;
        Vec2F offset;
    } const cases[] = {
        {{0.2f, 0.1f, 2.f}, {0, 0}},        {{-0.3f, 0.2f, 3.f}, {3, 0}},
        {{0.1f, -0.1f, 2.5f}, {6, 0}},      {{0.0f, 0.0f, 1.f}, {0, -6}},
    };
    for (const Case& c : cases) {
        auto p = addPoint(*m.map, c.point);
        observe(*k, *p, 400.f, c.offset);
    }
    // In front by 0.005 only: not measured.
    auto close = addPoint(*m.map, Vec3F(0, 0, 1));
    observe(*k, *close);
    // The point is observed at depth 1 and only then moved, so the observation itself is well
    // formed and only the later depth keeps it from being measured.
    close->position = Vec3F(0, 0, 0.005f);
    // An outlier point and an outlier observation do not count.
    auto outlierPoint = addPoint(*m.map, Vec3F(0.1f, 0.1f, 2.f));
    // An offset of 50 pixels is far larger than the others, so if this observation slipped into
    // the result the sum of 15 would clearly be missed. The 40 pixel observation below serves in
    // the same way for a single outlier on a valid point.
    observe(*k, *outlierPoint, 400.f, Vec2F(50, 0));
    ASSERT_TRUE(m.map->makeMapPointOutlier(outlierPoint->getId()));
    auto p2 = addPoint(*m.map, Vec3F(0.1f, 0.3f, 2.f));
    const ObservationId o2 = observe(*k, *p2, 400.f, Vec2F(0, 40));
    ASSERT_TRUE(m.map->makeObservationOutlier(p2->getId(), o2, k->getId()));

    const ReprojErrStat s = m.map->computeReprojectionError();
    EXPECT_EQ(s.numMeasured, 4u);
    EXPECT_EQ(s.numLarge, 2u);
    EXPECT_EQ(s.numUnmeasured, 1u);
    EXPECT_NEAR(s.sum, 15.f, 1e-3f);
    EXPECT_NEAR(m.map->getMapInfo().meanReprojectionError, 15.f / 4, 1e-3f);
}

// With the option on, all three revision calls refresh the mean error. An observation is added
// before each call so that the expected mean differs: 4, then (4 + 2) / 2 = 3, then (4 + 2 + 0) /
// 3 = 2. A call that skipped the measurement would leave the previous mean in place.
TEST(SourceMap, ARevisionMeasuresTheReprojectionErrorWhenConfigured) {
    Config_Vesk config = testConfig();
    config.SLAM.computeReprojectionErrorOnRevision = true;
    MapPtr map(SourceMap::create(config, nullptr));
    CameraVectorPtr rig = stereoRig();
    KeyframeRecipe s;
    s.camera = keyframeCamera(rig, 0);
    auto k = addKeyframe(*map, s);
    observe(*k, *addPoint(*map, Vec3F(0.1f, 0, 2)), 400.f, Vec2F(4, 0));
    map->incMapRev("measured", false);
    EXPECT_NEAR(map->getMapInfo().meanReprojectionError, 4.f, 1e-3f);
    observe(*k, *addPoint(*map, Vec3F(0, 0.1f, 2)), 400.f, Vec2F(0, 2));
    map->incMapGBA();
    EXPECT_NEAR(map->getMapInfo().meanReprojectionError, 3.f, 1e-3f);
    observe(*k, *addPoint(*map, Vec3F(0, 0, 2)), 400.f, Vec2F(0, 0));
    map->incLCRev(Pose());
    EXPECT_NEAR(map->getMapInfo().meanReprojectionError, 2.f, 1e-3f);
}

// updateCameras() writes the new calibration into the existing objects instead of swapping them,
// because camera pointers may already have been handed out. Everything derived from the
// calibration has to follow: undistorted locations, inlier flags and the poses of secondary
// keyframes.
TEST(SourceMap, UpdateCamerasKeepsTheCalibrationObjectAndUndistortsAgain) {
    CameraMap m;
    auto primary = m.keyframe(1, poseAt(0, 0, -1));
    auto secondary = m.keyframe(2, poseAt(5, 5, 5), 1, 0); // placed by the rig from its primary
    KeyframeIdStereoVector secondaries;
    secondaries.push_back(secondary->getId());
    ASSERT_TRUE(m.map->addStereoKeyframeGroup(primary->getId(), secondaries));
    auto p = addPoint(*m.map, Vec3F(0.2f, -0.1f, 3));
    const ObservationId good = observe(*primary, *p);
    auto q = addPoint(*m.map, Vec3F(0.1f, 0.1f, 3));
    const ObservationId bad = observe(*primary, *q);
    q->getObservation(bad)->location = Vec2F(1e6f, 1e6f); // beyond any distortion table

    const CameraPtr camera = m.map->getCamera(0);
    const AR::CV::Camera<float>* before = camera.get();
    // Saved just before the update, so the later comparison counts only the single step that
    // updateCameras() adds, whatever the setup did to the revision.
    const uint32_t primaryRev = primary->revision;
    const Pose secondInFirst = poseAt(-0.25f, 0.02f, 0);
    m.map->updateCameras(stereoRig(500.f, secondInFirst));
    EXPECT_EQ(m.map->getCameras(), m.rig);
    EXPECT_EQ(m.map->getCamera(0).get(), before);
    EXPECT_EQ(camera->getOriginalFocalLength()[0], 500.f); // a pointer handed out sees the new values
    EXPECT_EQ(m.map->getMapInfo().rev, 1u);

    // The closed-form inverse of the new pinhole.
    const auto* obs = p->getObservation(good);
    // The focal length goes from 400 to 500, so a pixel 50 to the right of the center moves from
    // 0.125 to 0.1 in normalized coordinates. A location that was not recomputed would miss the
    // tolerance by far.
    EXPECT_NEAR(obs->undistortedLocation[0], (obs->location[0] - 320.f) / 500.f, 1e-6f);
    EXPECT_NEAR(obs->undistortedLocation[1], (obs->location[1] - 240.f) / 500.f, 1e-6f);
    // What cannot be undistorted becomes an outlier on both sides.
    EXPECT_FALSE(q->getObservation(bad)->isInlier());
    EXPECT_FALSE(primary->findObservation(q->getId().getUniqueId())->inlier);
    EXPECT_TRUE(m.map->checkIntegrity());
    // The secondary follows its primary through the new extrinsics.
    const Pose expected = secondInFirst * primary->getPose();
    // The primary stands at z -1, so its world to camera translation is (0, 0, 1). Composed with
    // the new extrinsics, the secondary should end near (-0.25, 0.02, 1). It was created at (5, 5,
    // 5), so a pose left alone cannot pass.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(secondary->getPose().translation()[i], expected.translation()[i], 1e-5f);
    EXPECT_EQ(secondary->revision, 1u);
    EXPECT_EQ(primary->revision, primaryRev + 1);
}

// Misuse of the camera calls is logged as a failed assertion and the call returns, leaving the map
// as it was. Cameras can be initialized once, updated only after that, and updated only from a
// calibration object other than the one the map already holds.
TEST(SourceMap, CameraRequestsOutsideTheRigAreRefused) {
    MapPtr map = newMap();
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(map->getCamera(0)); // no cameras yet
    map->updateCameras(stereoRig());
    EXPECT_TRUE(log.contains("AR_ASSERT cameras"));
    EXPECT_FALSE(map->getCameras());
    auto rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    rig->push_back(pinhole("only"));
    map->initCameras(rig);
    EXPECT_TRUE(map->getCamera(0));
    EXPECT_FALSE(map->getCamera(1)); // past the one camera
    // Index 1 is below the rig limit and simply yields no camera when the rig has just one,
    // whereas index 2 breaks the limit itself and is logged. The capture is emptied so that the
    // message must come from this call.
    log.clear();
    EXPECT_FALSE(map->getCamera(2));
    EXPECT_TRUE(log.contains("cameraIdx < MAX_NUM_CAMERAS"));
    map->initCameras(stereoRig());
    EXPECT_TRUE(log.contains("!cameras"));
    map->updateCameras(map->getCameras());
    EXPECT_TRUE(log.contains("betterCal != cameras"));
}

// Any member's id stands for the whole group. Removal has to clean up the point's observations,
// both lookup tables between primaries and secondaries, and the anchors bound to a removed
// keyframe.
TEST(SourceMap, RemovingAGroupThroughItsSecondaryRemovesAllOfItAndReanchors) {
    CameraMap m;
    auto primary = m.keyframe(1, poseAt(0, 0, 0));
    auto secondary = m.keyframe(2, poseAt(0.1f, 0, 0), 1, 0);
    auto other = m.keyframe(3, poseAt(1, 0, 0));
    KeyframeIdStereoVector secondaries;
    secondaries.push_back(secondary->getId());
    ASSERT_TRUE(m.map->addStereoKeyframeGroup(primary->getId(), secondaries));
    auto p = addPoint(*m.map, Vec3F(0, 0, 3));
    observe(*primary, *p);
    observe(*secondary, *p);
    observe(*other, *p);
    SourceAnchor::Ptr anchor(new SourceAnchor(poseAt(0, 0, 1), SourceAnchor::createUniqueId(), *m.map));
    ASSERT_TRUE(m.map->addAnchor(anchor));
    EXPECT_EQ(anchor->getReferenceKeyframe().get(), primary.get());

    EXPECT_TRUE(m.map->removeKeyframeGroup(secondary->getId()));
    EXPECT_EQ(m.map->getNumKeyframes(), 1u);
    EXPECT_FALSE(m.map->getKeyframeSet().getKeyframe(primary->getId()));
    EXPECT_TRUE(m.map->getPrimaryOfTable().empty());
    EXPECT_TRUE(m.map->getSecondariesOfTable().empty());
    // The point had three observations, one per keyframe. Those of the primary and the secondary
    // go with the group, and the one from the remaining keyframe is kept.
    EXPECT_EQ(p->getObservations().size(), 1u);
    // The anchor was bound to the removed primary, so it moves to the one keyframe left and does
    // not keep a reference to something outside the map.
    EXPECT_EQ(anchor->getReferenceKeyframe().get(), other.get());
    EXPECT_TRUE(m.map->checkIntegrity());
}

// Keyframe a sees p and q, and b sees only p. Removing p must therefore leave one observation in a
// and none in b, since a leftover entry would refer to a point that the map can no longer find.
TEST(SourceMap, RemovingKeyframesAndPointsKeepsBothSides) {
    CameraMap m;
    auto a = m.keyframe(1, poseAt(0, 0, 0)), b = m.keyframe(2, poseAt(1, 0, 0));
    auto p = addPoint(*m.map, Vec3F(0, 0, 3)), q = addPoint(*m.map, Vec3F(1, 0, 3));
    observe(*a, *p);
    observe(*b, *p);
    observe(*a, *q);
    ASSERT_TRUE(m.map->removeMapPoint(p->getId()));
    EXPECT_EQ(a->getObservations().size(), 1u);
    EXPECT_TRUE(b->getObservations().empty());
    EXPECT_FALSE(m.map->removeMapPoint(p->getId()));
    // A keyframe whose point is already gone is still removed, with the finding logged.
    m.map->getMapPointSet().removeMapPoint(q->getId());
    {
        LogCapture log(AR::Common::Logger::ERROR);
        // Removal carries on past a missing point. Stopping there would leave the keyframe half
        // removed, so the gap is only logged and the call still succeeds.
        EXPECT_TRUE(m.map->removeKeyframe(a->getId()));
        EXPECT_TRUE(log.contains("SourceMap::removeKeyframe(): Cannot find map point"));
    }
    LogCapture log(AR::Common::Logger::ERROR);
    // The shared pointer still keeps the removed keyframe alive, so its id can be used to show
    // that a second removal finds nothing and returns false.
    EXPECT_FALSE(m.map->removeKeyframe(a->getId()));
    EXPECT_TRUE(log.contains("SourceMap::removeKeyframe(): Cannot find keyframe 1"));
    EXPECT_FALSE(m.map->removeKeyframeGroup(a->getId()));
    EXPECT_FALSE(m.map->removePrimaryKeyframe(a->getId()));
    EXPECT_TRUE(m.map->checkIntegrity());
}

// A removed keyframe takes its observations out of its points; a point left
// without any observation stays in the map (its observation slots free) but
// holds no observation records until it is seen again.
TEST(SourceMap, APointWhoseLastObservationGoesWithItsKeyframeLeavesTheMap) {
    CameraMap m;
    auto a = m.keyframe(1, poseAt(0, 0, 0)), b = m.keyframe(2, poseAt(1, 0, 0));
    auto p = addPoint(*m.map, Vec3F(0, 0, 3)), q = addPoint(*m.map, Vec3F(1, 0, 3));
    auto unseen = addPoint(*m.map, Vec3F(2, 0, 3));
    observe(*a, *p);
    observe(*b, *p);
    observe(*a, *q);
    // Noted before the removal in order to recognize the slot when the next keyframe takes it
    // over.
    const uint32_t slotOfA = a->getId().getSlot().get();
    const MapPointId qId = q->getId();
    // A keyframe without secondaries is a group of one. Point q loses its only observation here
    // and leaves the map, p keeps the one from b, and the unseen point is untouched, so three
    // points become two.
    ASSERT_TRUE(m.map->removeKeyframeGroup(a->getId()));
    // p keeps b's sighting; q, seen by a alone, is gone by id and by UUID,
    // and the set's figures count it out.
    EXPECT_EQ(m.map->getNumMapPoints(), 2u);
    EXPECT_EQ(p->getObservations().size(), 1u);
    EXPECT_EQ(p->getNumInlierObservations(), 1);
    EXPECT_EQ((*p->getObservations().begin())->getKeyframeId(), b->getId());
    EXPECT_EQ(p->getObservationStorageSize(), 16u);
    EXPECT_EQ(m.map->getMapPointSet().getMapPoint(qId), nullptr);
    EXPECT_EQ(m.map->getMapPointSet().getMapPoint(q->getUUID()), nullptr);
    const SourceMapPointSet::Stats& stats = m.map->getMapPointSet().getStats();
    EXPECT_EQ(stats.numEverRemoved, 1u);
    EXPECT_EQ(stats.numInliers, 2u);
    // The sum must drop the position of q as it leaves. With q at x 1 still counted, the result
    // would be 3 instead of 2.
    EXPECT_NEAR(stats.inlierPositionSum[0], 2.0, 1e-9); // p at x 0 and the unseen point at x 2
    // The point held here has no records left.
    EXPECT_EQ(q->getObservations().size(), 0u);
    EXPECT_EQ(q->getObservationStorageSize(), 0u);
    // A point that never had a sighting loses none and stays.
    EXPECT_EQ(m.map->getMapPointSet().getMapPoint(unseen->getId()), unseen.get());
    EXPECT_EQ(b->getObservations().size(), 1u);
    EXPECT_TRUE(m.map->checkIntegrity());
    // The freed keyframe slot takes the next keyframe; the stale id finds nothing.
    auto c = m.keyframe(3, poseAt(2, 0, 0));
    EXPECT_EQ(c->getId().getSlot().get(), slotOfA);
    EXPECT_EQ(m.map->getKeyframeSet().getKeyframe(a->getId()), nullptr);
    // q's slot stays empty: the next point takes the slot it would have
    // taken with q still there.
    const uint32_t slots = m.map->getMapPointSet().getNumSlots();
    // A new point is appended, so its slot index equals the slot count from just before. Point
    // slots freed by a removal are not taken up again here, in contrast to the keyframe slot
    // above.
    EXPECT_EQ(addPoint(*m.map, Vec3F(3, 0, 3))->getId().getSlot().get(), slots);
    // The last keyframe of p goes: p goes too, and the map holds the unseen points only.
    ASSERT_TRUE(m.map->removeKeyframeGroup(b->getId()));
    EXPECT_EQ(m.map->getMapPointSet().getMapPoint(p->getUUID()), nullptr);
    // The two are the never observed point at x 2 and the one just added at x 3. Having no
    // observations is no reason for removal; losing the last one along with a keyframe is.
    EXPECT_EQ(m.map->getNumMapPoints(), 2u);
    EXPECT_TRUE(m.map->checkIntegrity());
}

// What keeps a point in the map is the number of its observation records, not the number of
// inliers. After a is removed, p has one record and zero inliers, and it stays.
TEST(SourceMap, AnOutlierSightingKeepsItsPointInTheMap) {
    CameraMap m;
    auto a = m.keyframe(1, poseAt(0, 0, 0)), b = m.keyframe(2, poseAt(1, 0, 0));
    auto p = addPoint(*m.map, Vec3F(0, 0, 3));
    observe(*a, *p);
    const ObservationId fromB = observe(*b, *p);
    ASSERT_TRUE(m.map->makeObservationOutlier(p->getId(), fromB, b->getId()));
    ASSERT_TRUE(m.map->removeKeyframeGroup(a->getId()));
    EXPECT_EQ(m.map->getMapPointSet().getMapPoint(p->getId()), p.get());
    EXPECT_EQ(p->getNumInlierObservations(), 0);
    EXPECT_EQ(p->getObservations().size(), 1u);
    EXPECT_TRUE(m.map->checkIntegrity());
}

// Changing a flag through the map updates the point, the keyframe and the keyframe's inlier count
// together. Asking for a state that already holds succeeds, while an unknown point or observation
// id returns false and is logged.
TEST(SourceMap, ObservationFlagsChangeOnBothSides) {
    CameraMap m;
    auto k = m.keyframe(1, Pose());
    auto p = addPoint(*m.map, Vec3F(0, 0, 3));
    const ObservationId o = observe(*k, *p);
    EXPECT_TRUE(m.map->makeObservationOutlier(p->getId(), o, k->getId()));
    EXPECT_FALSE(p->isObservationInlier(o));
    EXPECT_EQ(k->getNumInlierObservations(), 0);
    EXPECT_TRUE(m.map->makeObservationOutlier(p->getId(), o, k->getId())); // already
    EXPECT_TRUE(m.map->makeObservationInlier(p->getId(), o, k->getId()));
    EXPECT_EQ(k->getNumInlierObservations(), 1);
    EXPECT_TRUE(m.map->checkIntegrity());
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(m.map->makeObservationInlier(MapPointId(MapPointId::UniqueId(77)), o, k->getId()));
    EXPECT_FALSE(m.map->makeObservationOutlier(MapPointId(MapPointId::UniqueId(77)), o, k->getId()));
    EXPECT_TRUE(log.contains("SourceMap::makeObservationOutlier(): Cannot find a MapPoint with Id 77"));
    const ObservationId missing(ObservationId::UniqueId(9));
    EXPECT_FALSE(m.map->makeObservationOutlier(p->getId(), missing, k->getId()));
    EXPECT_TRUE(log.contains("does not have an observation with Id 9"));
    EXPECT_FALSE(m.map->makeMapPointOutlier(MapPointId(MapPointId::UniqueId(77))));
    EXPECT_TRUE(log.contains("SourceMap::makeMapPointOutlier(): Cannot find map point 77"));
}

TEST(SourceMap, IntegrityCheckFailsWhenTheSidesDisagree) {
    CameraMap m;
    auto k = m.keyframe(1, Pose());
    auto p = addPoint(*m.map, Vec3F(0, 0, 3));
    const ObservationId o = observe(*k, *p);
    EXPECT_TRUE(m.map->checkIntegrity());
    // Going directly to the point bypasses the map, so the keyframe still lists the observation as
    // an inlier. The check reports the disagreement from two angles: the differing flag and the
    // inlier count that no longer adds up.
    p->setObservationInlier(o, false); // the point side only
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(m.map->checkIntegrity());
    EXPECT_TRUE(log.contains("Keyframe 1 has observation 0 as inlier, but map point"));
    EXPECT_TRUE(log.contains("has wrong number of inlier observations"));
}

// An anchor needs a reference keyframe, so adding one to a map without keyframes fails. Ids need
// not be unique: two anchors may share one, and removal by id takes only the first match.
TEST(SourceMap, AnchorsAreAddedRemovedAndCopied) {
    CameraMap m;
    SourceAnchor::Ptr early(new SourceAnchor(Pose(), SourceAnchor::createUniqueId(), *m.map));
    {
        LogCapture log(AR::Common::Logger::WARNING);
        EXPECT_FALSE(m.map->addAnchor(early)); // nothing to bind to
        EXPECT_TRUE(log.contains("SourceMap::addAnchor: reanchor of new anchor failed - not adding anchor to map"));
    }
    auto k = m.keyframe(1, Pose());
    observe(*k, *addPoint(*m.map, Vec3F(0, 0, 2)));
    const AR::Common::UUID id = SourceAnchor::createUniqueId();
    ASSERT_TRUE(m.map->addAnchor(SourceAnchor::Ptr(new SourceAnchor(poseAt(0, 0, 1), id, *m.map))));
    ASSERT_TRUE(m.map->addAnchor(SourceAnchor::Ptr(new SourceAnchor(poseAt(0, 1, 1), id, *m.map))));
    EXPECT_EQ(m.map->getNumAnchors(), 2u);
    auto copies = m.map->getAnchorsCopy();
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1]->getWorldPose().translation()[1], 1.f);
    EXPECT_EQ(copies[0]->getReferenceKeyframe().get(), k.get());
    EXPECT_FALSE(m.map->removeAnchor(SourceAnchor::createUniqueId()));
    EXPECT_TRUE(m.map->removeAnchor(id)); // the first of the two
    EXPECT_EQ(m.map->getNumAnchors(), 1u);
    // The anchors were added with y 0 and then y 1. Finding y 1 here shows that the earlier one
    // was removed and the later one kept.
    EXPECT_EQ(m.map->getAnchorsCopy()[0]->getWorldPose().translation()[1], 1.f);
    EXPECT_EQ(copies.size(), 2u); // copies are the caller's
    m.map->clear();
    EXPECT_EQ(m.map->getNumAnchors(), 1u); // anchors survive clear
}

// The record is keyed by keyframe uid and outlives the keyframes themselves. A candidate starts
// with isKeyframe false, and when a keyframe with the same uid shows up, the next update
// overwrites that entry, so two uids still give two entries.
TEST(SourceMap, TrajectoryRecordKeepsRemovedKeyframesAndCandidates) {
    CameraMap m;
    auto a = m.keyframe(1, poseAt(1, 0, 0));
    auto inserted = m.map->addTrajectoryKeyframeCandidate(KeyframeId(KeyframeId::UniqueId(2)), poseAt(2, 0, 0), 0);
    EXPECT_TRUE(inserted.second);
    EXPECT_FALSE(inserted.first->second.isKeyframe);
    // A second candidate with the same uid is not inserted, and false in the pair says so.
    EXPECT_FALSE(m.map->addTrajectoryKeyframeCandidate(KeyframeId(KeyframeId::UniqueId(2)), Pose(), 0).second);
    m.map->updateTrajectoryRecord();
    auto b = m.keyframe(2, poseAt(2.5f, 0, 0)); // the candidate became a keyframe
    m.map->updateTrajectoryRecord();
    ASSERT_TRUE(m.map->removeKeyframe(a->getId()));
    // This update finds keyframe 1 gone. It clears inMap but keeps the last known pose and the
    // isKeyframe mark, which is why an update had to run while the keyframe was still in the map.
    m.map->updateTrajectoryRecord();
    const auto& record = m.map->getTrajectoryRecord();
    ASSERT_EQ(record.size(), 2u);
    const TrajectoryKeyframe& ta = record.find(1)->second;
    EXPECT_FALSE(ta.inMap);
    EXPECT_TRUE(ta.isKeyframe);
    EXPECT_NEAR(ta.pose.translation()[0], 1.f, 1e-6f);
    // The pose now comes from the keyframe at x 2.5 and no longer from the candidate at x 2.
    const TrajectoryKeyframe& tb = record.find(2)->second;
    EXPECT_TRUE(tb.inMap);
    EXPECT_TRUE(tb.isKeyframe);
    EXPECT_NEAR(tb.pose.translation()[0], 2.5f, 1e-6f);
    LogCapture log(AR::Common::Logger::ERROR);
    m.map->addTrajectoryKeyframeCandidate(KeyframeId(KeyframeId::UniqueId(9)), Pose(), 2);
    EXPECT_TRUE(log.contains("cameraId_ < MAX_NUM_CAMERAS"));
}

// Moving the world by t takes a point to t * position and must change keyframe poses to match, so
// the coordinates of a point seen from its camera stay equal. Moving only one of the two would
// break the observations.
TEST(SourceMap, TransformMovesPointsAndKeyframesTogether) {
    CameraMap m;
    auto k = m.keyframe(1, poseAt(0, 0, -1));
    auto p = addPoint(*m.map, Vec3F(0.2f, 0.1f, 2));
    observe(*k, *p);
    const Pose t(AR::Math::SO3<float>::exp(Vec3F(0, 0.5f, 0)), Vec3F(1, 2, 3));
    const Vec3F inCameraBefore = k->getPose() * p->getPosition();
    m.map->transform(t);
    const Vec3F inCameraAfter = k->getPose() * p->getPosition();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(inCameraAfter[i], inCameraBefore[i], 1e-5f);
    const Vec3F moved = t * Vec3F(0.2f, 0.1f, 2);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p->getPosition()[i], moved[i], 1e-5f);
    // transform() leaves the revision alone, so a caller who wants the change to be noticed has to
    // raise it separately.
    EXPECT_EQ(m.map->getMapInfo().rev, 0u);
}

// Random operations on a stereo map against a model: keyframe groups, points
// and their sightings, removals and outliers (a point whose last sighting goes
// with a keyframe group leaves the map). After every step both sides
// agree with the model and with each other, the statistics equal a recount
// and the map's own check passes.
TEST(SourceMap, RandomOperationsAgreeWithAModel) {
    // What a point should look like according to the model. An observation carries the uid of its
    // keyframe and its inlier flag, which is enough to predict both stored sides.
    struct PointModel {
        bool valid = true;
        std::map<unsigned, std::pair<unsigned, bool>> observations; // observation uid -> (keyframe uid, inlier)
    };
    // The fixed seed makes a failing step come up again when the same build is run once more.
    std::mt19937 rng(2024);
    CameraMap m;
    std::map<unsigned, std::vector<unsigned>> groups; // primary uid -> its secondaries
    std::map<unsigned, unsigned> primaryOf;           // every keyframe uid -> its primary
    std::map<unsigned, PointModel> points;
    std::map<unsigned, SourceKeyframe::Ptr> kfs;
    std::map<unsigned, SourceMapPoint::Ptr> pts;
    // Uids are handed out once and not reused after a removal, so a removed keyframe cannot be
    // mistaken for a later one in the model. With at most two per step, 1500 steps stay far below
    // the range of unsigned short.
    unsigned short nextKf = 0;
    // Needs at least one keyframe, because the remainder by zero is undefined. The first branch
    // below guarantees it by adding a keyframe whenever there is none, whatever operation was
    // drawn; the second branch does the same for pickPoint().
    auto pickKeyframe = [&]() -> unsigned {
        auto it = primaryOf.begin();
        std::advance(it, rng() % primaryOf.size());
        return it->first;
    };
    auto pickPoint = [&]() -> unsigned {
        auto it = points.begin();
        std::advance(it, rng() % points.size());
        return it->first;
    };
    size_t maxKeyframes = 0, maxPoints = 0, maxSightings = 0, pointsThatLeft = 0;
    LogCapture quiet(AR::Common::Logger::OFF);
    for (int step = 0; step < 1500; ++step) {
        // Of the eight values, 0 adds keyframes, 1 adds a point, 2 and 3 add an observation, 4
        // removes a group, 5 removes a point, 6 makes a point an outlier, and 7 sets one
        // observation's flag. Observations get two values so that points can gather several.
        const unsigned op = rng() % 8;
        if (op == 0 || primaryOf.empty()) {
            const unsigned short p = nextKf++;
            kfs[p] = m.keyframe(p, poseAt(float(rng() % 10), 0, -5));
            primaryOf[p] = p;
            // The subscript alone creates an empty list, so a primary without a partner also has
            // an entry and its expected group size comes out as 0 + 1.
            groups[p];
            if (rng() % 2) {
                const unsigned short s = nextKf++;
                kfs[s] = m.keyframe(s, poseAt(float(rng() % 10), 0.1f, -5), 1, 0);
                KeyframeIdStereoVector sec;
                sec.push_back(kfs[s]->getId());
                ASSERT_TRUE(m.map->addStereoKeyframeGroup(kfs[p]->getId(), sec));
                groups[p].push_back(s);
                primaryOf[s] = p;
            }
        } else if (op == 1 || points.empty()) {
            auto p = addPoint(*m.map, Vec3F(float(rng() % 7) - 3, float(rng() % 5) - 2, float(rng() % 4)));
            points[p->getId().getUniqueId().get()];
            pts[p->getId().getUniqueId().get()] = p;
        } else if (op <= 3) {
            const unsigned pu = pickPoint(), ku = pickKeyframe();
            SourceMapPoint& p = *pts[pu];
            bool seen = false;
            for (const auto& o : points[pu].observations) seen |= o.second.first == ku;
            // The model allows one observation per pair of point and keyframe, and none on an
            // outlier point. Skipping with continue also passes over the checks below, which loses
            // nothing because the state has not changed.
            if (!points[pu].valid || seen || kfs[ku]->findObservation(p.getId().getUniqueId())) continue;
            const ObservationId o = observe(*kfs[ku], p);
            ASSERT_TRUE(o.isUniqueIdValid());
            points[pu].observations[o.getUniqueId().get()] = {ku, true};
        } else if (op == 4) {
            const unsigned ku = pickKeyframe();
            const unsigned primary = primaryOf[ku];
            // The chosen keyframe may be a secondary, so the model has to drop the whole group
            // under its primary as well.
            ASSERT_TRUE(m.map->removeKeyframeGroup(kfs[ku]->getId()));
            // A copy, since the primary is appended to it and the entry in groups is erased
            // further down.
            std::vector<unsigned> gone = groups[primary];
            gone.push_back(primary);
            std::vector<unsigned> seenByGroup;
            for (unsigned g : gone) {
                kfs.erase(g);
                primaryOf.erase(g);
                for (auto& pm : points)
                    for (auto it = pm.second.observations.begin(); it != pm.second.observations.end();) {
                        if (it->second.first != g) {
                            ++it;
                            continue;
                        }
                        // A point seen by both cameras of the group is listed twice. The count()
                        // test in the later loop skips the second entry, which otherwise would be
                        // created afresh by the subscript.
                        seenByGroup.push_back(pm.first);
                        it = pm.second.observations.erase(it);
                    }
            }
            groups.erase(primary);
            // A point that only the group saw leaves the map; one never seen stays.
            for (unsigned pu : seenByGroup)
                if (points.count(pu) && points[pu].observations.empty()) {
                    // The pointer kept in pts still holds the removed point, so its UUID can be
                    // read to show that the map no longer finds it. The entry may be erased only
                    // after that.
                    ASSERT_EQ(m.map->getMapPointSet().getMapPoint(pts[pu]->getUUID()), nullptr);
                    points.erase(pu);
                    pts.erase(pu);
                    ++pointsThatLeft;
                }
        } else if (op == 5) {
            const unsigned pu = pickPoint();
            ASSERT_TRUE(m.map->removeMapPoint(pts[pu]->getId()));
            points.erase(pu);
            pts.erase(pu);
        } else if (op == 6) {
            const unsigned pu = pickPoint();
            // Making a point an outlier turns its observations into outliers too, on both sides,
            // so the model clears their flags along with valid.
            ASSERT_TRUE(m.map->makeMapPointOutlier(pts[pu]->getId()));
            points[pu].valid = false;
            for (auto& o : points[pu].observations) o.second.second = false;
        } else {
            const unsigned pu = pickPoint();
            if (points[pu].observations.empty() || !points[pu].valid) continue;
            auto it = points[pu].observations.begin();
            std::advance(it, rng() % points[pu].observations.size());
            // The drawn flag may equal the current one, so repeated settings are covered as well
            // and have to succeed.
            const bool inlier = rng() % 2;
            const ObservationId o(ObservationId::UniqueId(static_cast<unsigned short>(it->first)));
            const KeyframeId k = kfs[it->second.first]->getId();
            ASSERT_TRUE(inlier ? m.map->makeObservationInlier(pts[pu]->getId(), o, k)
                               : m.map->makeObservationOutlier(pts[pu]->getId(), o, k));
            it->second.second = inlier;
        }

        // Both sides against the model.
        ASSERT_EQ(m.map->getNumKeyframes(), kfs.size());
        ASSERT_EQ(m.map->getNumMapPoints(), points.size());
        // Tallied from the model while walking the points, then compared with the count each
        // keyframe maintains itself. A keyframe without observations gets 0 from the subscript.
        std::map<unsigned, int> inliersPerKeyframe;
        uint32_t validPoints = 0;
        double sum[3] = {0, 0, 0};
        for (const auto& pm : points) {
            // The id is rebuilt from the uid alone, without a slot, so this also exercises the
            // lookup that has no slot to go by.
            const SourceMapPoint* p = m.map->getMapPointSet().getMapPoint(MapPointId(MapPointId::UniqueId(pm.first)));
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p->getIsValid(), pm.second.valid);
            ASSERT_EQ(p->getObservations().size(), pm.second.observations.size());
            if (p->getIsValid()) {
                ++validPoints;
                for (int i = 0; i < 3; ++i) sum[i] += double(p->getPosition()[i]);
            }
            for (const auto& om : pm.second.observations) {
                const auto* o = p->getObservation(ObservationId(ObservationId::UniqueId((unsigned short)om.first)));
                ASSERT_NE(o, nullptr);
                ASSERT_EQ(o->getKeyframeId().getUniqueId().get(), om.second.first);
                ASSERT_EQ(o->isInlier(), om.second.second);
                const auto* ko = kfs[om.second.first]->findObservation(p->getId().getUniqueId());
                ASSERT_NE(ko, nullptr);
                ASSERT_EQ(ko->observationId.getUniqueId().get(), om.first);
                ASSERT_EQ(ko->inlier, om.second.second);
                inliersPerKeyframe[om.second.first] += om.second.second;
            }
        }
        for (const auto& k : kfs) {
            ASSERT_EQ(k.second->getNumInlierObservations(), inliersPerKeyframe[k.first]);
            size_t seen = 0;
            for (const auto& pm : points)
                for (const auto& om : pm.second.observations) seen += om.second.first == k.first;
            ASSERT_EQ(k.second->getObservations().size(), seen);
            // Groups as recorded.
            const auto group = m.map->getStereoPairKeyframeIds(k.second->getId());
            // The id list ends with the primary, whichever member of the group was asked, and
            // holds the secondaries plus that one.
            ASSERT_EQ(group.back().getUniqueId().get(), primaryOf[k.first]);
            ASSERT_EQ(group.size(), groups[primaryOf[k.first]].size() + 1);
        }
        // Statistics equal a recount.
        const auto& ks = m.map->getKeyframeSet().getStats();
        ASSERT_EQ(ks.numCurrent, kfs.size());
        ASSERT_EQ(ks.numEverAdded - ks.numEverRemoved, ks.numCurrent);
        const auto& ps = m.map->getMapPointSet().getStats();
        ASSERT_EQ(ps.numCurrent, points.size());
        ASSERT_EQ(ps.numEverAdded - ps.numEverRemoved, ps.numCurrent);
        ASSERT_EQ(ps.numInliers, validPoints);
        // Exact comparison works because the coordinates are small whole numbers, from -3 to 3 at
        // most, and double adds and subtracts those without rounding. Fractional positions would
        // call for a tolerance.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(ps.inlierPositionSum[i], sum[i]);
        ASSERT_TRUE(m.map->checkIntegrity());
        maxKeyframes = std::max(maxKeyframes, kfs.size());
        maxPoints = std::max(maxPoints, points.size());
        for (const auto& pm : points) maxSightings = std::max(maxSightings, pm.second.observations.size());
    }
    // The sequence reached maps of some size.
    EXPECT_GE(maxKeyframes, 4u);
    EXPECT_GE(maxPoints, 6u);
    EXPECT_GE(maxSightings, 3u);
    // Guards the test itself: if a change to the operations kept points from leaving with their
    // group, the loop could pass without having covered that case.
    EXPECT_GE(pointsThatLeft, 3u);
}

} // namespace
