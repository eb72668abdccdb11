// The mapping bridge's per-frame flow: the double buffer of slices and
// anchors, the anchor selection, the large-map creation test and postTrack
// without a map copy.
#include "VIOMappingTestSupport.h"

#include "MapCopyFixture.h"

#include "SLAM/SourceMap.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace VIO {
namespace {

using Access = VIOMappingFlowAccess;
using Testing::BridgeFixture;

// The tag goes into the id, the revision and the pose, so a delivered entry can be traced back to
// its source anchor. Byte 1 is set too, which keeps the id from being all zeros when the tag is 0.
SLAM::AnchorPoint anchorOf(uint32_t component, uint8_t tag) {
    SLAM::AnchorPoint a;
    a.uuid.bytes[0] = tag;
    a.uuid.bytes[1] = 1;
    a.component = component;
    a.revision = tag;
    a.pose.translation() = AR::Math::Vec3F(float(tag), 0.0f, 0.0f);
    return a;
}

using Frame = Testing::PostTrackInput;

// Steps of a double-buffer sequence: 'P' builds from a map of a new revision
// (its anchors), 'C' is a condition call that publishes.
struct BufferCase {
    const char* steps;
    // The record after each 'C': anchor offset and size.
    std::vector<std::pair<int32_t, uint32_t>> published;
};

TEST(VIOMappingDoubleBuffer, AnchorHalvesAlternateAndAnUnfetchedListBlocksTheNext) {
    // The two halves start at 0 and 100. In "PPCPCC" the second P finds the first list not yet
    // fetched and leaves it alone, C publishes offset 0, the next P fills offset 100, C publishes
    // that, and the last C has nothing new, so the record stays at 100.
    const BufferCase cases[] = {
        {"C", {{-1, 0}}},
        {"PC", {{0, 2}}},
        {"PCPC", {{0, 2}, {100, 2}}},
        {"PPC", {{0, 2}}},
        {"PPCPCC", {{0, 2}, {100, 2}, {100, 2}}},
        {"PCPCPC", {{0, 2}, {100, 2}, {0, 2}}},
    };
    for (const BufferCase& c : cases) {
        SCOPED_TRACE(c.steps);
        Testing::ConditionFixture c0;
        BridgeFixture& f = c0.f;
        ASSERT_TRUE(f.initialised);
        SLAMMapperData* data = c0.data;
        IVIOMapping::Attr_GetMapperCondition_Out& out = c0.out;
        Frame frame;
        frame.results.componentId = 3;
        // Two of the three anchors belong to component 3, the frame's, so a published list has
        // size 2.
        SLAM::Map map;
        map.anchors.push_back(anchorOf(3, 10));
        map.anchors.push_back(anchorOf(4, 11)); // another component's
        map.anchors.push_back(anchorOf(3, 12));
        uint32_t revision = 0;
        size_t checked = 0;
        for (const char* s = c.steps; *s; ++s) {
            if (*s == 'P') {
                // The revision rises with every build, so an unchanged map cannot be the reason
                // why a build is skipped.
                map.mapInfo.rev = ++revision;
                f.mapping.procPopulateMapperData(frame.in, map);
                continue;
            }
            f.mapping.retrieveMapperData(out);
            // Guards the index into published; without it a case with more C steps than records
            // would read past the end.
            ASSERT_LT(checked, c.published.size());
            EXPECT_EQ(data->anchorDataOffset, c.published[checked].first);
            EXPECT_EQ(data->anchorDataSize, c.published[checked].second);
            // Offset -1 stands for a record into which no list was published yet, so there is no
            // entry to look at.
            if (data->anchorDataOffset >= 0) {
                const uint32_t o = uint32_t(data->anchorDataOffset);
                EXPECT_EQ(data->anchorData[o].id.bytes[0], 10);
                EXPECT_EQ(data->anchorData[o].revision, 10u);
                // Tag 11 belongs to component 4 and is left out without a gap: tag 12 directly
                // follows tag 10.
                EXPECT_EQ(data->anchorData[o + 1].id.bytes[0], 12);
                EXPECT_EQ(data->anchorData[o + 1].pose.translation()(0), 12.0f);
            }
            ++checked;
        }
        // Catches a case whose table lists more records than its steps publish.
        EXPECT_EQ(checked, c.published.size());
    }
}

// Removing the last anchors must reach the tracker as an empty list; a map
// that never had any keeps the record as allocated.
TEST(VIOMappingDoubleBuffer, AListEmptiedByRemovalsIsHandedOverToo) {
    Testing::ConditionFixture c0;
    BridgeFixture& f = c0.f;
    ASSERT_TRUE(f.initialised);
    SLAMMapperData* data = c0.data;
    Frame frame;
    frame.results.componentId = 3;
    SLAM::Map map;
    // One frame's hand-over of the map at a new revision.
    const auto deliver = [&](uint32_t revision) {
        // Build and fetch are paired in every delivery, so no list is left waiting and the offsets
        // below depend only on what the map holds.
        map.mapInfo.rev = revision;
        f.mapping.procPopulateMapperData(frame.in, map);
        f.mapping.retrieveMapperData(c0.out);
    };
    deliver(1);
    EXPECT_EQ(data->anchorDataOffset, -1) << "nothing to deliver yet";
    EXPECT_EQ(data->anchorDataSize, 0u);

    map.anchors.push_back(anchorOf(3, 10));
    deliver(2);
    EXPECT_EQ(data->anchorDataOffset, 0);
    EXPECT_EQ(data->anchorDataSize, 1u);

    map.anchors.clear(); // the one anchor removed
    deliver(3);
    EXPECT_EQ(data->anchorDataSize, 0u) << "the removed anchor is no longer listed";
    // The empty list takes the other half like any list: the offset moves from 0 to 100 while the
    // size drops to 0. This is how the tracker learns of the removal.
    EXPECT_EQ(data->anchorDataOffset, 100);

    deliver(4); // still none: nothing new to hand over
    EXPECT_EQ(data->anchorDataSize, 0u);
    EXPECT_EQ(data->anchorDataOffset, 100);

    map.anchors.push_back(anchorOf(3, 12));
    deliver(5);
    // The empty list was at 100, so the next one goes to 0. Had the delivery before this one used
    // up a half as well, the offset here would be 100.
    EXPECT_EQ(data->anchorDataOffset, 0);
    ASSERT_EQ(data->anchorDataSize, 1u);
    EXPECT_EQ(data->anchorData[0].id.bytes[0], 12);
}

TEST(VIOMappingDoubleBuffer, SliceHalvesAlternateBetween0And2000) {
    // 'S<n>' stands for a slice of n points built by the bridge.
    struct Step {
        // In a step with built > 0 the offset and size are not used; they count for condition
        // calls alone.
        uint32_t built; // 0: a condition call
        int32_t offset;
        uint32_t size;
    };
    const std::vector<std::vector<Step>> cases = {
        {{0, -1, 0}},
        {{5, 0, 0}, {0, 0, 5}},
        {{5, 0, 0}, {0, 0, 5}, {7, 0, 0}, {0, 2000, 7}, {0, 2000, 7}},
        {{5, 0, 0}, {0, 0, 5}, {7, 0, 0}, {0, 2000, 7}, {9, 0, 0}, {0, 0, 9}},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(k);
        // A bridge without a mapper is enough here, as the test writes the slice size itself and
        // exercises just the hand-over. Each case gets its own bridge, so each starts with the
        // first half.
        VIOMapping mapping;
        SLAMMapperData* data = mapping.allocMapperDataMemory();
        IVIOMapping::Attr_GetMapperCondition_Out out;
        out.mapperData = data;
        for (const Step& s : cases[k]) {
            if (s.built) {
                // Holds because a fetch sets the slice size back to 0; a case with two builds in a
                // row would stop here.
                ASSERT_EQ(Access::sliceSize(mapping), 0u) << "the bridge builds only after a fetch";
                Access::sliceSize(mapping) = s.built;
                continue;
            }
            mapping.retrieveMapperData(out);
            // A second fetch without a build in between repeats the last record: after {0, 2000,
            // 7} another call still gives offset 2000 and size 7, so the tracker keeps its slice.
            EXPECT_EQ(data->mapPointsDataOffset, s.offset);
            EXPECT_EQ(data->mapPointsDataSize, s.size);
            // Zero is the sign that the slice was taken, and it is what allows the bridge to build
            // the next one.
            EXPECT_EQ(Access::sliceSize(mapping), 0u);
        }
        mapping.freeMapperDataMemory(data);
    }
}

TEST(VIOMappingDoubleBuffer, AnUnfetchedSliceIsNotRebuilt) {
    Testing::ConditionFixture c;
    BridgeFixture& f = c.f;
    ASSERT_TRUE(f.initialised);
    Access::sliceSize(f.mapping) = 5; // built, not fetched
    Frame frame;
    // The camera has moved and the map has a new revision, so it is the waiting slice of 5 points
    // that has to hold back a new one.
    frame.results.cameraFromWorldPose.translation() = AR::Math::Vec3F(3.0f, 0.0f, 0.0f);
    SLAM::Map map;
    map.mapInfo.rev = 4;
    f.mapping.procPopulateMapperData(frame.in, map);
    EXPECT_FALSE(Access::sliceValid(f.mapping)) << "no new slice while the last one waits";
    EXPECT_EQ(Access::sliceSize(f.mapping), 5u);
    // The revision is taken over even though no slice was built, so it tells which map was looked
    // at last, not which map the waiting points came from.
    EXPECT_EQ(Access::sliceRevision(f.mapping), 4u);
}

TEST(VIOMappingDoubleBuffer, OneHalfTakesAtMost100AnchorsOfTheFramesComponent) {
    Testing::ConditionFixture c;
    BridgeFixture& f = c.f;
    ASSERT_TRUE(f.initialised);
    SLAMMapperData* data = c.data;
    Frame frame;
    SLAM::Map map;
    map.mapInfo.rev = 1;
    // 50 more than one half holds. The tags 0 to 149 fit into a byte, so every anchor can still be
    // told apart.
    for (int i = 0; i < 150; ++i)
        map.anchors.push_back(anchorOf(0, uint8_t(i)));
    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    f.mapping.procPopulateMapperData(frame.in, map);
    EXPECT_EQ(Access::anchorSize(f.mapping), 100u);
    // Entry 99 has tag 99, so the first 100 anchors in map order are kept and the rest are
    // dropped.
    EXPECT_EQ(data->anchorData[99].id.bytes[0], 99);
    // Entry 100 is the first of the second half, which the tracker may still be reading; a list
    // that ran over would show up here.
    EXPECT_EQ(data->anchorData[100].id, AR::Common::UUID()) << "the other half stays untouched";
    f.quiesce();
    EXPECT_TRUE(log.contains("more than 100 anchors"));
}

TEST(VIOMappingLargeMapTest, EveryFifthRequestUntilTheMapHoldsTenKeyframes) {
    BridgeFixture f("<Root><Vesk><SLAM><Mapper><LargeMapCreationTest enabled=\"true\" keyframeSteps=\"5\" "
                    "maxKeyframes=\"10\"/></Mapper></SLAM></Vesk></Root>");
    ASSERT_TRUE(f.initialised);
    SLAM::SourceMap* source = f.manager()->getSourceMap(f.mapping.getMapId());
    ASSERT_NE(source, nullptr);
    // This call does not advance the request counter: the first grant in the loop below comes at
    // request 5, not 4.
    EXPECT_TRUE(f.mapping.procLargeMapCreationTest(true)) << "an empty map takes every wish";
    unsigned short uid = 1;
    // Stands for the mapper's work after a granted request. The source map's mutex is held over
    // both the insertion and the recording, so nobody sees the new keyframe half recorded.
    auto addKeyframe = [&] {
        f.mapping.getMapper()->getSourceMapMutex().lock();
        SLAM::Testing::KeyframeRecipe recipe;
        recipe.uid = uid++;
        SLAM::Testing::addKeyframe(*source, recipe);
        f.manager()->recordSourceMap(f.mapping.getMapId()); // as a keyframe command's copy does
        f.mapping.getMapper()->getSourceMapMutex().unlock();
    };
    f.mapping.getMapper()->getSourceMapMutex().lock();
    SLAM::Testing::addPoint(*source, AR::Math::Vec3F(0.0f, 0.0f, 2.0f));
    f.mapping.getMapper()->getSourceMapMutex().unlock();
    // With one keyframe in place the map is no longer empty, so from here on the step counter
    // decides.
    addKeyframe();

    AR::Common::Testing::LogCapture log(AR::Common::Logger::WARNING);
    std::vector<int> granted;
    // 70 requests go well past the refusal at 50. A counter that was reset there would refuse
    // again at 55, 60, 65 and 70, and the warning would be counted more than once.
    for (int request = 1; request <= 70; ++request) {
        if (f.mapping.procLargeMapCreationTest(true)) {
            granted.push_back(request);
            addKeyframe();
        }
    }
    f.quiesce();
    // Request 45 brings the map to 1 + 9 = 10 keyframes, the maximum, so request 50 is due but
    // refused.
    const std::vector<int> expected = {5, 10, 15, 20, 25, 30, 35, 40, 45};
    EXPECT_EQ(granted, expected) << "one keyframe to start, nine more to reach ten";
    EXPECT_EQ(log.count("map has maximum number of keyframes set for LargeMapCreationTest"), 1u)
        << "the counter is not reset after a refusal: it never meets keyframeSteps again";
    EXPECT_EQ(log.count("adding keyframe ("), 9u);
}

TEST(VIOMappingPostTrack, WithoutAMapCopyTheErrorIsLoggedAndTheKeyframeStepStillRuns) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    f.mapping.reset();
    Frame frame;
    frame.in.addKeyframe = 1;
    // The results say 1000 and the record below says 99, so the check of the keyframe time shows
    // that it is taken from the record.
    frame.results.timestamp = 1000;
    ImgPyramids pyramids = ImgPyramids::makeEmpty1CamImgPyramidForTesting();
    frame.in.cameraFrames = &pyramids;
    frame.records.push_back(PostTrackFrameRecord{99, 0, 0});
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    f.mapping.postTrack(frame.in);
    EXPECT_EQ(log.count("map is null: sourcemap"), 2u) << "both check-outs";
    EXPECT_TRUE(log.contains("id null, keyframes 0, mappoints 0"));
    // The counter goes from -1 to 0, so the frame passed through the keyframe step although no map
    // copy could be checked out.
    EXPECT_EQ(f.mapping.getKeyframeCount(), 0) << "the keyframe step counted the frame";
    EXPECT_EQ(f.mapping.getKeyframeTimestamp(), 99);
    EXPECT_FALSE(f.mapping.isMappingStarted()) << "no features: no map";
}

TEST(VIOMappingPostTrack, TheMapManagerGetsTheFramesCameraToWorldPoseInTheMapsWorld) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    Testing::populate(f, 5);
    ASSERT_TRUE(Testing::refreshMapCopy(f));
    Frame frame;
    ImgPyramids pyramids = ImgPyramids::makeEmpty1CamImgPyramidForTesting();
    frame.in.cameraFrames = &pyramids;
    // This pose relates the camera to the map's own world, and its inverse is what the map manager
    // has to receive.
    frame.results.cameraFromWorldPose = Testing::worldToCameraAt(AR::Math::Vec3F(0.2f, -0.1f, 0.5f),
                                                                 AR::Math::Vec3F(0.f, 0.3f, 0.f));
    // The output pose: camera to a gravity-aligned world a quarter turn from the map's.
    const AR::Math::SE3<float> quarter(AR::Math::SO3<float>(AR::Math::Vec3F(1.5707963f, 0.f, 0.f)),
                                       AR::Math::Vec3F(0.f, 0.f, 0.f));
    // Passing this pose on instead would turn the stored one by a quarter, far beyond the
    // tolerance of 1e-5.
    frame.results.cameraPose = quarter * frame.results.cameraFromWorldPose.inverse();
    f.mapping.postTrack(frame.in);
    SLAM::Mapper::MapManager::SourceMapMeta* meta = f.manager()->getSourceMapDetails(f.mapping.getMapId());
    ASSERT_NE(meta, nullptr);
    // The pose is copied under its own mutex, which is released at once, so the checks work on a
    // private copy without holding the lock.
    meta->cameraPoseMutex.lock("test");
    const AR::Math::SE3<float> stored = meta->cameraPose;
    meta->cameraPoseMutex.unlock();
    f.quiesce();
    const AR::Math::SE3<float> expected = frame.results.cameraFromWorldPose.inverse();
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(stored.translation()[r], expected.translation()[r], 1e-5f) << r;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(stored.rotation().matrix()(r, c), expected.rotation().matrix()(r, c), 1e-5f) << r << c;
    }
}

// The statistics of the points the tracker met go with the points: a frame
// that sees five points in view makes their records; the keyframe that alone
// sees two of them goes, and the next frame gives those two records back and
// keeps the others. A new map (a reset frame) takes none of them along, since
// its point ids start again.
TEST(VIOMappingPostTrack, TheStatisticsOfPointsThatLeftTheMapGoWithThem) {
    // In step: the mapper is idle whenever a frame ends, so the frame finds
    // the source maps free.
    BridgeFixture f("<Root><Vesk><SLAM><Mapper synchronousMode=\"true\"/></SLAM></Vesk></Root>");
    ASSERT_TRUE(f.initialised);
    const std::vector<uint32_t> ids = Testing::populate(f, 5);
    SLAM::SourceMap* source = Testing::sourceMapOf(f);
    AR::Common::Mutex& sourceMaps = f.mapping.getMapper()->getSourceMapMutex();
    // The test edits the source map directly, so it takes the mutex the mapper uses for it until
    // the scene is complete.
    sourceMaps.lock();
    SLAM::Testing::KeyframeRecipe recipe;
    recipe.uid = 2;
    // The second keyframe joins the component that populate() made, so both keyframes belong to
    // one connected map.
    recipe.component = source->getConnCompLatestId();
    recipe.cameraToWorld = SLAM::Testing::poseAt(0.1f, 0.f, 0.f);
    recipe.camera = SLAM::Testing::keyframeCamera(SLAM::Testing::stereoRig(), 0);
    SLAM::SourceKeyframe::Ptr second = SLAM::Testing::addKeyframe(*source, recipe);
    // The second keyframe sees ids[0] to ids[2]; ids[3] and ids[4] are left to the first keyframe
    // alone and will go with it.
    for (size_t i = 0; i < 3; ++i)
        SLAM::Testing::observe(*second, *source->getMapPointSet().getMapPoint(
                                            SLAM::MapPointId(SLAM::MapPointId::UniqueId(ids[i]))));
    // The revision marks the map as changed; the refresh below then has something new to copy for
    // the tracker.
    source->incMapRev("test scene", false);
    sourceMaps.unlock();
    ASSERT_TRUE(Testing::refreshMapCopy(f));

    Frame frame;
    ImgPyramids pyramids = ImgPyramids::makeEmpty1CamImgPyramidForTesting();
    frame.in.cameraFrames = &pyramids;
    for (const uint32_t id : ids) {
        VIOInStateFeatureData seen; // in view, not tracked: counted as missed
        seen.id = int32_t(id);
        seen.numInViewNotTracked = 1;
        frame.featureData[0].inStateFeatures.push_back(seen);
    }
    f.mapping.postTrack(frame.in);
    // A reference, not a copy: the later checks read the records as the following frames leave
    // them.
    const MapPointManager& statistics = Access::statistics(f.mapping);
    ASSERT_EQ(statistics.numStatistics(), 5u);

    sourceMaps.lock();
    // populate() made the keyframe with unique id 1; removing its group takes away the last view
    // of ids[3] and ids[4].
    const SLAM::KeyframeId first = source->getKeyframeSet().getKeyframe(
        SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(1)))->getId();
    ASSERT_TRUE(source->removeKeyframeGroup(first));
    source->incMapRev("test scene", false);
    sourceMaps.unlock();
    ASSERT_TRUE(Testing::refreshMapCopy(f));
    // This frame brings no features, so it cannot create records itself, and the drop from 5 to 3
    // comes from the removal alone.
    Frame next;
    next.in.cameraFrames = &pyramids;
    f.mapping.postTrack(next.in);
    EXPECT_EQ(statistics.numStatistics(), 3u);
    // Checks which records remain and not just how many: the first three ids keep theirs, the last
    // two have none.
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(statistics.findMapPointStatistic(ids[i]) != nullptr, i < 3) << ids[i];

    // The same input is used again with just the reset flag changed, so the flag is what empties
    // the remaining three records.
    next.results.shouldResetMap = true;
    f.mapping.postTrack(next.in);
    EXPECT_EQ(statistics.numStatistics(), 0u);
    f.quiesce();
}

TEST(VIOMappingPostTrack, AFrameWithoutResultsIsRefusedWithALogLine) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    // Used as constructed, with no results attached; the bridge has to notice this before it reads
    // anything from the frame.
    IVIOMapping::Attr_PostTrack_In in;
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    f.mapping.postTrack(in);
    f.quiesce();
    EXPECT_TRUE(log.contains("VIOMapping::postTrack: no results; frame ignored"));
    // -1 is the value before any counted frame, so a refused frame does not even take a number.
    EXPECT_EQ(f.mapping.getKeyframeCount(), -1);
}

TEST(VIOMappingPostTrack, NoKeyframeWishNoRequestsAndTheFrameIsNotCounted) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    Frame frame;
    ImgPyramids pyramids = ImgPyramids::makeEmpty1CamImgPyramidForTesting();
    frame.in.cameraFrames = &pyramids;
    f.mapping.postTrack(frame.in);
    EXPECT_EQ(f.mapping.getKeyframeCount(), -1);
    frame.in.addKeyframe = 1;
    // The wish and the reset come together in one frame, and the reset has to win: the counter
    // stays at -1 despite addKeyframe.
    frame.results.shouldResetMap = true;
    // Kept as a string of its own, because the bridge's map id changes during the next call.
    const std::string before = f.mapping.getMapId().id.str();
    f.mapping.postTrack(frame.in);
    EXPECT_EQ(f.mapping.getKeyframeCount(), -1) << "a reset frame makes no keyframe";
    EXPECT_NE(f.mapping.getMapId().id.str(), before) << "and starts a new map";
}

TEST(VIOMappingCondition, ReportsTheMapsStateAndAResetFrameSeesNoInitialisedMap) {
    Testing::ConditionFixture c;
    BridgeFixture& f = c.f;
    ASSERT_TRUE(f.initialised);
    Testing::populate(f, 5);
    ASSERT_TRUE(Testing::refreshMapCopy(f));
    IVIOMapping::Attr_GetMapperCondition_In in;
    // The populated keyframe is at the origin, so a camera at x = 3 has to yield a distance above
    // zero.
    in.pose.translation() = AR::Math::Vec3F(3.0f, 0.0f, 0.0f);
    IVIOMapping::Attr_GetMapperCondition_Out& out = c.out;
    AR::Common::Testing::LogCapture log(AR::Common::Logger::DEBUG);
    f.mapping.getMapperCondition(in, out);
    EXPECT_EQ(out.isSourceMapInitialized, 1);
    EXPECT_EQ(out.isMappingStarted, 0);
    EXPECT_GT(out.keyframeDistance.distance, 0.0f) << "the pose lies away from the keyframe at the origin";
    in.shouldResetMap = 1;
    f.mapping.getMapperCondition(in, out);
    EXPECT_EQ(out.isSourceMapInitialized, 0);
    // A second reset call in a row: had the call before kept its map copy, this check-out would
    // log that the previous one was not returned, which the last check counts.
    f.mapping.getMapperCondition(in, out);
    f.quiesce();
    // A map copy was there even for the reset frames; the 0 they reported comes from the flag and
    // not from an absent map.
    EXPECT_EQ(log.count("map is null"), 0u);
    EXPECT_TRUE(log.contains("in.shouldResetMap is true, hence setting out.isSourceMapInitialized to false"));
    EXPECT_EQ(log.count("hasn't returned the previous one yet"), 0u) << "every copy went back";
}

// The bridge remembers the highest keyframe id it has seen. Ids {3, 1} give a newest of 3 and
// report true once; the same map again reports false; {3, 4} raises it to 4 and reports true once
// more.
TEST(VIOMappingCondition, ANewKeyframeIsReportedOncePerRiseOfTheNewestId) {
    VIOMapping mapping;
    SLAM::Map map;
    map.keyframes.resize(2);
    map.keyframes[0].uniqueId = SLAM::KeyframeId::UniqueId(3);
    map.keyframes[1].uniqueId = SLAM::KeyframeId::UniqueId(1);
    EXPECT_TRUE(mapping.isNewKeyframeAdded(map));
    EXPECT_FALSE(mapping.isNewKeyframeAdded(map));
    // The number of keyframes stays at 2 and the newest moves from the first entry to the second,
    // so neither the size nor a fixed position can replace the search for the highest id.
    map.keyframes[1].uniqueId = SLAM::KeyframeId::UniqueId(4);
    EXPECT_TRUE(mapping.isNewKeyframeAdded(map));
    EXPECT_FALSE(mapping.isNewKeyframeAdded(map));
}

} // namespace
} // namespace VIO
