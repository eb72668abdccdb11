/*
 * Drives MapCacheManager with scripted mapper publications and checks the difference package that
 * each retrieval returns. A test fills a MapperScript, the fake mapper publishes it into a
 * MapperData record, and the manager compares that record with what it has cached to sort entries
 * into new, updated and removed. The manager keeps state between publications, so the steps inside
 * a test depend on their order. The last two tests build their own managers to vary the mapper and
 * the init arguments.
 */
#include "MapCacheScene.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using namespace VIO;
using namespace VIO::Testing;
using Ids = std::vector<uint32_t>;

// Sorting makes the comparisons independent of the order inside a package. Duplicates are kept, so
// an entry reported twice still fails against an expected list that names it once.
template <class List, class Id>
Ids idsOf(const List& list, Id id) {
    Ids out;
    for (const auto& e : list)
        out.push_back(id(e));
    std::sort(out.begin(), out.end());
    return out;
}
Ids pointIds(const AR::Common::Vector<MapPointData>& v) {
    return idsOf(v, [](const MapPointData& m) { return m.id; });
}
template <class List>
Ids keyframeIds(const List& v) {
    return idsOf(v, [](const SLAM::Keyframe& k) { return uint32_t(k.getUniqueId().get()); });
}

// The manager is built from rig and mapper, so those members must stay declared before it. One
// data record serves all publications of a test, as the update id in it has to carry on from one
// to the next.
struct ManagerFixture : ::testing::Test {
    SliceRig rig = makeCacheRig();
    std::shared_ptr<FakeMapper> mapper = std::make_shared<FakeMapper>();
    SLAM::MapCacheManager manager{rig, factoryOf(mapper)};
    std::unique_ptr<MapperData> data = std::make_unique<MapperData>();
    AR::Common::ConfigNode config;

    // The final false switches off the recording of tracker keyframes, so keyframes in these tests
    // first arrive as new.
    void SetUp() override { ASSERT_TRUE(manager.init(3, 7, config, false)); }

    // Replaces the whole script, then retrieves once. The result is empty when the mapper has
    // published nothing since the last retrieval.
    std::optional<MapCacheUpdatePackage> publish(const MapperScript& s) {
        mapper->script = s;
        return manager.retrieveMapperData(data.get());
    }
};

// A point with two observations in keyframe 1.
MapPointData twoViewPoint(uint32_t id) {
    return makePoint(id, V3(float(id), 0.f, 5.f), {observation(1, 100.f, 100.f, 1), observation(1, 200.f, 50.f, 2)});
}

// The cases run in order against one manager. The reference for a point is the state in which it
// was first sent, and an update does not move that reference: a shifted point is reported again on
// every publication until it returns to its first state.
TEST_F(ManagerFixture, MapPointsAreNewOnceAndUpdatedWhileTheyDifferFromWhatWasFirstSent) {
    const MapPointData p1 = twoViewPoint(1), p2 = twoViewPoint(2), p3 = twoViewPoint(3), p4 = twoViewPoint(4);
    MapPointData moved = p1;
    moved.pos3D[0] += 0.01f;
    MapPointData retriangulated = p2;
    // The coordinates stay equal here, so the revision alone has to trigger the update.
    ++retriangulated.positionRevision;
    MapPointData reordered = p3;
    // Same observations in another order; the comparison must not depend on their position in the
    // list.
    std::swap(reordered.observations[0], reordered.observations[1]);
    MapPointData otherUndistorted = p3;
    otherUndistorted.observations[0].undistortedLocation = AR::Math::Vec2F(0.3f, 0.4f);
    MapPointData otherLocation = p3;
    otherLocation.observations[1].location[1] += 1.f;
    MapPointData otherObservationId = p3;
    otherObservationId.observations[1].observationId = SLAM::ObservationId::UniqueId(9);
    MapPointData nan4 = p4;
    // NaN compares unequal to every number, so the point must count as changed.
    nan4.pos3D[2] = std::numeric_limits<float>::quiet_NaN();
    MapPointData moreViews = p4;
    moreViews.observations.push_back(observation(1, 300.f, 300.f, 3));

    struct Case {
        const char* what;
        std::vector<MapPointData> points;
        Ids expectNew, expectUpdated;
    };
    // Point 4 is first sent in the second case, so the later cases compare it with that state.
    // From the fourth case on, points 1 and 2 are back to their first state and drop out of the
    // updates.
    const Case cases[] = {
        {"first sight", {p1, p2, p3}, {1, 2, 3}, {}},
        {"moved, re-triangulated, reordered, one new", {moved, retriangulated, reordered, p4}, {4}, {1, 2}},
        {"unchanged again: still differs from the first state", {moved, retriangulated, p3, p4}, {}, {1, 2}},
        {"an observation's undistorted form only", {p1, p2, otherUndistorted, p4}, {}, {}},
        {"an observation's location", {p1, p2, otherLocation, p4}, {}, {3}},
        {"an observation's id", {p1, p2, otherObservationId, p4}, {}, {3}},
        {"a NaN coordinate", {p1, p2, p3, nan4}, {}, {4}},
        {"one more observation", {p1, p2, p3, moreViews}, {}, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapperScript s;
        s.points = c.points;
        const auto p = publish(s);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(pointIds(p->newMapPoints), c.expectNew);
        EXPECT_EQ(pointIds(p->updatedMapPoints), c.expectUpdated);
        // Four points are far below the capacity, so nothing may be forgotten.
        EXPECT_TRUE(p->removedMapPointIds.empty());
    }
}

TEST_F(ManagerFixture, SameUpdateIdGivesNoPackage) {
    MapperScript s;
    s.points = {twoViewPoint(1)};
    ASSERT_TRUE(publish(s).has_value());
    s.publish = false;
    EXPECT_FALSE(publish(s).has_value());
    // Calling the comparison directly on the same record must give nothing either, since its
    // update id has already been handled.
    EXPECT_FALSE(manager.populateDiffMapperData(data.get()).has_value());
}

TEST_F(ManagerFixture, WindowOutsideTheArrayIsReportedAndNotRead) {
    // The window would end at 3000 + 2000 = 5000, past the 4000 entries of the array.
    data->mapPointsData.resize(4000);
    data->mapPointsDataOffset = 3000;
    data->mapPointsDataSize = 2000;
    // An update id the manager has not seen; with a known one it would return no package and the
    // window would not be examined.
    data->updateCount = 5;
    AR::Common::Testing::LogCapture log;
    const auto p = manager.populateDiffMapperData(data.get());
    ASSERT_TRUE(p.has_value()) << "the rest of the record still counts";
    EXPECT_TRUE(p->newMapPoints.empty());
    EXPECT_EQ(manager.getCachedMapPoints().size(), 0u);
    bool reported = false;
    // The failed check must leave a log line and let execution go on, since the package is still
    // expected.
    for (const std::string& line : log.lines())
        reported = reported || line.find("AR_ASSERT") != std::string::npos;
    EXPECT_TRUE(reported);
}

TEST_F(ManagerFixture, PackageCarriesUpdateIdTransformAndVersion) {
    MapperScript s;
    s.transform = cameraAt(V3(1.f, 2.f, 3.f), V3(0.f, 0.2f, 0.f));
    s.version = 4;
    const auto p = publish(s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->updateId, data->updateCount);
    EXPECT_EQ(p->mapVersion, 4u);
    EXPECT_FLOAT_EQ(p->mapTransform.translation()[1], 2.f);
    // A rotation by 0.2 about y has +sin(0.2), about 0.199, at row 0, column 2. A transposed
    // matrix would have the opposite sign there.
    EXPECT_FLOAT_EQ(p->mapTransform.rotation().matrix()(0, 2), std::sin(0.2f));
}

// Fills the cache to exactly 10000 points, then goes over by one twice. An unchanged point that is
// published again appears in neither list, yet still counts as used.
TEST_F(ManagerFixture, FullMapPointCacheForgetsTheLeastRecentlyUsedPoint) {
    // 10000 distinct points in five publications of one window each.
    for (uint32_t block = 0; block < 5; ++block) {
        MapperScript s;
        for (uint32_t i = 0; i < 2000; ++i)
            s.points.push_back(makePoint(block * 2000 + i, V3(0.f, 0.f, 1.f), {}));
        const auto p = publish(s);
        ASSERT_TRUE(p.has_value());
        ASSERT_EQ(p->newMapPoints.size(), 2000u);
        ASSERT_TRUE(p->removedMapPointIds.empty());
    }
    MapperScript s;
    // The order matters: point 0 is refreshed before point 10000 needs room, so the oldest entry
    // is by then point 1.
    s.points = {makePoint(0, V3(0.f, 0.f, 1.f), {}), makePoint(10000, V3(0.f, 0.f, 1.f), {})};
    auto p = publish(s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(pointIds(p->newMapPoints), Ids{10000});
    EXPECT_EQ(p->removedMapPointIds.size(), 1u);
    EXPECT_EQ(p->removedMapPointIds[0], 1u) << "point 0 was used again, so point 1 is the oldest";

    s.points = {makePoint(10001, V3(0.f, 0.f, 1.f), {})};
    p = publish(s);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->removedMapPointIds.size(), 1u);
    // Points 0 and 10000 are recent and 1 is gone, which leaves 2 as the oldest.
    EXPECT_EQ(p->removedMapPointIds[0], 2u);
    EXPECT_EQ(manager.getCachedMapPoints().size(), 10000u);
}

// Unlike map points, keyframes are compared with the revision last sent, so a change is reported
// once and then becomes the reference.
TEST_F(ManagerFixture, KeyframesAreNewOnceAndUpdatedOncePerPoseRevision) {
    const SE3Pose at = cameraAt(V3(0.f, 0.f, 0.f));
    struct Case {
        const char* what;
        std::vector<std::pair<unsigned short, uint32_t>> keyframes; // id, pose revision
        Ids expectNew, expectUpdates;
    };
    // In the last case keyframe 1 goes from revision 1 to 3; a skipped number still gives one
    // update.
    const Case cases[] = {
        {"first sight", {{1, 1}, {2, 1}}, {1, 2}, {}},
        {"keyframe 2 optimised", {{1, 1}, {2, 2}}, {}, {2}},
        {"nothing changed", {{1, 1}, {2, 2}}, {}, {}},
        {"keyframe 1 optimised, keyframe 3 new", {{1, 3}, {2, 2}, {3, 1}}, {3}, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapperScript s;
        for (const auto& k : c.keyframes)
            s.keyframes.push_back(makeKeyframe(k.first, at, 1000 + k.first, 0, k.second));
        const auto p = publish(s);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(keyframeIds(p->newKeyframes), c.expectNew);
        EXPECT_EQ(keyframeIds(p->keyframeUpdates), c.expectUpdates);
        EXPECT_TRUE(p->removedKeyframeIds.empty());
    }
}

TEST_F(ManagerFixture, KeyframeUpdateIsAWholeCopy) {
    MapperScript s;
    s.keyframes = {makeKeyframe(1, cameraAt(V3(0.f, 0.f, 0.f)), 1000, 0, 1)};
    ASSERT_TRUE(publish(s).has_value());
    // Pose, camera index and revision all change under the same id, so an update that carried just
    // the pose would be caught.
    s.keyframes = {makeKeyframe(1, cameraAt(V3(0.5f, 0.f, 0.f)), 1000, 1, 2)};
    const auto p = publish(s);
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->keyframeUpdates.size(), 1u);
    const SLAM::Keyframe& u = p->keyframeUpdates[0];
    EXPECT_EQ(u.revision, 2u);
    EXPECT_EQ(u.cameraIndex, 1u);
    EXPECT_FLOAT_EQ(u.inversePose.translation()[0], 0.5f);
    // Pointer equality: the update shares the image with the mapper's keyframe and does not
    // duplicate the pixels.
    EXPECT_EQ(u.cameraImage.get(), s.keyframes[0].cameraImage.get());
}

// The capacity is 200 keyframes. They are inserted in ascending id order and not used again, so
// keyframe 1 is the oldest when 201 arrives.
TEST_F(ManagerFixture, The201stKeyframeForgetsTheOldest) {
    MapperScript s;
    for (unsigned short id = 1; id <= 200; ++id)
        s.keyframes.push_back(makeKeyframe(id, cameraAt(V3(0.f, 0.f, 0.f)), id));
    auto p = publish(s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->newKeyframes.size(), 200u);
    s.keyframes = {makeKeyframe(201, cameraAt(V3(0.f, 0.f, 0.f)), 201)};
    p = publish(s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(keyframeIds(p->newKeyframes), Ids{201});
    ASSERT_EQ(p->removedKeyframeIds.size(), 1u);
    EXPECT_EQ(p->removedKeyframeIds[0].get(), 1u);
}

TEST_F(ManagerFixture, SliceIdsThatLeaveAreReportedOnce) {
    struct Case {
        Ids slice, expectLeft;
    };
    // Each expected list is the previous slice minus the current one: after {2, 3}, the slice {4}
    // reports 2 and 3. The repeated {2, 3} shows that 1 is not reported a second time.
    const Case cases[] = {{{1, 2, 3}, {}}, {{2, 3}, {1}}, {{2, 3}, {}}, {{4}, {2, 3}}};
    for (const Case& c : cases) {
        MapperScript s;
        s.sliceIds = c.slice;
        const auto p = publish(s);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(idsOf(p->leftSliceIds, [](int32_t id) { return uint32_t(id); }), c.expectLeft);
    }
}

// A keyframe whose frame was recorded through postTrack comes back from the mapper as an update,
// otherwise as new. Which cameras are recorded depends on the init switch and on whether the
// mapper is stereo.
TEST(MapCacheManagerTrackerKeyframes, RecordedFramesArriveAsUpdatesPerMapperKind) {
    struct Case {
        const char* what;
        bool cacheTrackerKeyframes, stereo;
        Ids expectNew, expectUpdates;
        size_t framesLeft;
    };
    // Keyframe 1 belongs to camera 0 and keyframe 2 to camera 1. A mono mapper therefore gets 1 as
    // an update and 2 as new. No recorded frame may remain after the retrieval in any case.
    const Case cases[] = {
        {"stereo mapper: both cameras recorded", true, true, {}, {1, 2}, 0},
        {"mono mapper: camera 0 only", true, false, {2}, {1}, 0},
        {"switch off: nothing recorded", false, true, {1, 2}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SliceRig rig = makeCacheRig();
        auto mapper = std::make_shared<FakeMapper>();
        mapper->stereo = c.stereo;
        SLAM::MapCacheManager manager(rig, factoryOf(mapper));
        ASSERT_TRUE(manager.init(1, 1, AR::Common::ConfigNode(), c.cacheTrackerKeyframes));

        const StereoKeyframeFrame f(5000);
        // Has to run before the retrieval, which looks for the recorded frame.
        manager.postTrack(true, f.pyramids, f.results, f.features, f.frames, 17, rig);
        EXPECT_EQ(mapper->postTrackCalls, 1);
        EXPECT_TRUE(mapper->lastFlag);
        EXPECT_TRUE(mapper->lastKeyframe);
        EXPECT_EQ(mapper->lastValue, 17u);
        // The mapper receives the data of both cameras even when it is mono; the mono case limits
        // just what is recorded.
        EXPECT_EQ(mapper->lastFeatureCameras, 2u);
        EXPECT_EQ(mapper->lastFrameIds, 2u);

        // The 5000 matches the value given to the recorded frame above, which ties both keyframes
        // to it.
        mapper->script.keyframes = {makeKeyframe(1, cameraAt(V3(0.f, 0.f, 0.f)), 5000, 0),
                                    makeKeyframe(2, cameraAt(V3(0.1f, 0.f, 0.f)), 5000, 1)};
        auto data = std::make_unique<MapperData>();
        const auto p = manager.retrieveMapperData(data.get());
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(keyframeIds(p->newKeyframes), c.expectNew);
        EXPECT_EQ(keyframeIds(p->keyframeUpdates), c.expectUpdates);
        EXPECT_EQ(manager.numTrackerKeyframeFrames(), c.framesLeft);
    }
}

TEST(MapCacheManagerInit, ReportsTheMapperAndPassesItsArguments) {
    const SliceRig rig = makeCacheRig();
    auto mapper = std::make_shared<FakeMapper>();
    SLAM::MapCacheManager manager(rig, factoryOf(mapper));
    EXPECT_TRUE(manager.init(4, 9, AR::Common::ConfigNode(), false));
    // Distinct values, so swapped arguments would show.
    EXPECT_EQ(mapper->initArgs, (std::vector<uint32_t>{4, 9}));

    auto refusing = std::make_shared<FakeMapper>();
    // A mapper that refuses to start must make the manager's own init fail.
    refusing->initResult = false;
    SLAM::MapCacheManager refused(rig, factoryOf(refusing));
    EXPECT_FALSE(refused.init(1, 1, AR::Common::ConfigNode(), false));

    AR::Common::Testing::LogCapture log;
    // A factory may return a null mapper. Init then reports failure, and a later retrieval must
    // return an empty result.
    SLAM::MapCacheManager none(rig, [](const SLAM::MapCacheManager::Calibration&) {
        return std::shared_ptr<MapperInterface>();
    });
    EXPECT_FALSE(none.init(1, 1, AR::Common::ConfigNode(), false));
    auto data = std::make_unique<MapperData>();
    EXPECT_FALSE(none.retrieveMapperData(data.get()).has_value()) << "no mapper: nothing, and no crash";
}

} // namespace
