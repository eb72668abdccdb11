// Keyframes and map features: the observation bookkeeping that ties them
// together, the support counts that keyframe pruning reads, the optimisable
// values, compression, and the pools.
#include "LogCapture.h"
#include "MapFixture.h"

#include "New6DOF/MapComponent.h"
#include "New6DOF/MapFeature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace New6DOF;
using namespace New6DOF::Testing;

// Builds one observation at time t in camera cam. The same info value fills both diagonal entries
// of the square-root information matrix, so the default means weight 2 in u and v alike. Tests
// pass (-1, -1) as the pixel, or -1 as the time, when they want an unset value.
PointWithSqrtInfo point(TimeStamp t, const AR::CV::CamImageId& cam, float u = 100, float v = 100, float info = 2) {
    PointWithSqrtInfo p;
    p.pix = V2(u, v);
    p.cam = V2(0, 0);
    p.frameId.timestamp = t;
    p.frameId.camId = cam;
    p.sqrtInfo = AR::Math::Matrix22F(info, 0, 0, info);
    return p;
}

// A keyframe taken from the pool with a default pose, zero velocity, no image data and a null last
// argument. That is enough for the bookkeeping tests; those about compression build their own
// image data.
KeyframePtr pooled(TimeStamp t) { return Keyframe::make(t, OptimizablePose(), V3(0, 0, 0), nullptr, nullptr); }

// The keyframe refers to its features through weak pointers, so each one is locked before it is
// compared. An expired entry locks to null and therefore cannot match a live feature.
bool lists(const Keyframe& kf, const MapFeaturePtr& f) {
    for (const auto& w : kf.trackedMapFeatures)
        if (w.lock() == f)
            return true;
    return false;
}

// The flag selects the side: false is the tracker's value, true the mapper's working copy.
// Assignment also sets the point that reset returns to, whereas a write through prepare(false)
// does not: (1, 2, 3) is assigned, (4, 5, 6) is written in place, and reset brings back (1, 2, 3).
TEST(OptimizableValue, TrackerResetsInPlaceMapperWritesBackItsWorkingCopy) {
    OptimizableType<V3> v;
    EXPECT_EQ(v.get(false), V3(0, 0, 0));
    v = V3(1, 2, 3);
    v.prepare(false) = V3(4, 5, 6);
    EXPECT_EQ(v.get(false), V3(4, 5, 6));
    v.reset(false);
    EXPECT_EQ(v.get(false), V3(1, 2, 3));

    // prepare(true) locks the value and returns a reference to a separate copy. The assignment of
    // (1, 1, 1) below therefore leaves the working (7, 8, 9) alone, and writeBack then overwrites
    // the tracker's newer value with it and releases the lock.
    V3& working = v.prepare(true);
    EXPECT_TRUE(v.debugIsLocked());
    working = V3(7, 8, 9);
    v = V3(1, 1, 1); // the tracker goes on changing the value meanwhile
    EXPECT_EQ(v.get(true), V3(7, 8, 9));
    v.writeBack();
    EXPECT_FALSE(v.debugIsLocked());
    EXPECT_EQ(v.get(false), V3(7, 8, 9));

    LogCapture log(Logger::ERROR);
    v.writeBack(); // not locked: nothing changes
    EXPECT_EQ(v.get(false), V3(7, 8, 9));
    EXPECT_TRUE(log.contains("Map feat active but not locked"));
    EXPECT_TRUE(log.contains("locked"));
}

TEST(KeyframeRecord, InitStoresTheInversePoseAndWriteBackHonoursTheVelocityFlag) {
    const OptimizablePose cameraPose(AR::Math::SO3<float>(V3(0.1f, -0.2f, 0.3f)), V3(1, 2, 3));
    KeyframePtr kf = Keyframe::make(5, cameraPose, V3(0.5f, 0, 0), nullptr, nullptr);
    // The product is the identity exactly when pose_s holds the inverse of the camera pose given
    // to make. The tolerance absorbs float rounding in the inversion and the multiplication.
    const OptimizablePose product = kf->pose_s.get(false) * cameraPose;
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(product.translation()[i], 0.0f, 1e-6f);
        for (int j = 0; j < 3; ++j)
            EXPECT_NEAR(product.rotation().matrix()(i, j), i == j ? 1.0f : 0.0f, 1e-6f);
    }
    EXPECT_EQ(kf->velocity_s.get(false), V3(0.5f, 0, 0));

    // Both values are locked so that writeBack(false) meets a velocity it was told to skip. It
    // reports this, still writes the pose back, and leaves the velocity locked until
    // writeBack(true) takes it.
    kf->pose_s.prepare(true);
    kf->velocity_s.prepare(true);
    {
        LogCapture log(Logger::ERROR);
        kf->writeBack(false);
        EXPECT_TRUE(log.contains("!velocity_s.debugIsLocked()"));
    }
    EXPECT_FALSE(kf->pose_s.debugIsLocked());
    EXPECT_TRUE(kf->velocity_s.debugIsLocked());
    kf->writeBack(true);
    EXPECT_FALSE(kf->velocity_s.debugIsLocked());
}

TEST(KeyframeRecord, CompressWithoutAnchoredFeaturesReleasesEveryImage) {
    SyntheticMap map;
    New6DOFParams params;
    params.NCC.enabled = true;
    AR::CV::Image8 left(AR::Math::Vec2I(640, 480), 7), right(AR::Math::Vec2I(640, 480), 9);
    left.setCamId(map.cameras[0].getCamId());
    right.setCamId(map.cameras[1].getCamId());
    left.setDataTimestamp(3);
    right.setDataTimestamp(3);
    VIO::CamImageMap images;
    images.addImage(&left);
    images.addImage(&right);
    ImageDataPtr data = ImageData::make(map.cameras, params, images);
    const size_t bytes = data->numBytes();
    // Without this guard the comparison with compress() below would also hold for 0 == 0, and the
    // test would pass with no image stored at all.
    ASSERT_GT(bytes, 0u);
    KeyframePtr kf = Keyframe::make(3, OptimizablePose(), V3(0, 0, 0), data, nullptr);
    // Drops the test's own reference, leaving the keyframe to hold the image data.
    data.reset();
    EXPECT_EQ(kf->compress(), bytes);
    EXPECT_FALSE(kf->hasImageData());
    // The return value is the number of bytes released by this call, so a repeated call yields 0
    // and a caller adding up the results counts no image twice.
    EXPECT_EQ(kf->compress(), 0u);
}

TEST(KeyframeRecord, DescriptorsPerCameraAndAfterClearingTheDescription) {
    SyntheticMap map;
    Keyframe kf(1);
    EXPECT_FALSE(kf.hasDescriptors());
    EXPECT_FALSE(kf.hasDescriptors(map.cameras[0].getCamId()));
    // Indexing by camera 1 fills that camera's features alone. The query for camera 0 must stay
    // false, while the query without a camera is true as soon as one camera has a descriptor.
    kf.extractedFeat.featuresAllFrames[map.cameras[1].getCamId()].descriptors.push_back(
        std::make_shared<NCCDescriptor>(point(1, map.cameras[1].getCamId()), nullptr));
    EXPECT_TRUE(kf.hasDescriptors());
    EXPECT_FALSE(kf.hasDescriptors(map.cameras[0].getCamId()));
    EXPECT_TRUE(kf.hasDescriptors(map.cameras[1].getCamId()));
    kf.clearDescription();
    EXPECT_FALSE(kf.hasDescriptors());
    EXPECT_FALSE(kf.hasDescriptors(map.cameras[1].getCamId()));
}

// Four keyframes at 1 .. 4 s and five features, counted by hand:
//   F1 1,2,3 (anchor 1)   F2 2,3 (anchor 2)   F3 1,2,3,4 (anchor 1)
//   F4 3 (anchor 3)       F5 2,4 (anchor 2)
struct SupportFixture : ::testing::Test {
    SyntheticMap map;
    std::vector<KeyframePtr> kfs;
    void SetUp() override {
        for (int k = 1; k <= 4; ++k)
            kfs.push_back(map.addKeyframe(k));
        // Each row lists the keyframe times of one feature, padded with 0, which the loop below
        // skips. The first number is also the anchor, so a row must not start with 0.
        const int tracks[5][4] = {{1, 2, 3, 0}, {2, 3, 0, 0}, {1, 2, 3, 4}, {3, 0, 0, 0}, {2, 4, 0, 0}};
        for (const auto& track : tracks) {
            auto f = MapFeature::make(V3(0, 0, 1), nullptr);
            for (int t : track)
                if (t)
                    f->assign(*kfs[size_t(t - 1)], point(t, map.cameras[0].getCamId()), map.cameras);
            // Features are appended in row order, which fixes their indices: keyframe 2 anchors F2
            // at index 0 and F5 at index 1. The clearing test below relies on that to find F5.
            kfs[size_t(track[0] - 1)]->anchoredMapFeatures.push_back(f);
        }
    }
};

TEST_F(SupportFixture, CountsThatPruningReads) {
    // The endSupported column matches tracks that begin or end at the keyframe and have more than
    // one entry: keyframe 3 gets F1 and F2, but not the single-entry F4. The links column matches
    // features seen by both neighbours: without keyframe 2, F1 and F3 join 1 and 3; without
    // keyframe 3, F3 and F5 join 2 and 4. The first and last keyframes have a neighbour on one
    // side only, hence 0.
    const struct {
        int kf;
        int supported3, endSupported, links;
    } cases[] = {{1, 1, 2, 0}, {2, 3, 2, 2}, {3, 1, 2, 2}, {4, 0, 2, 0}};
    for (const auto& c : cases) {
        const Keyframe& kf = *kfs[size_t(c.kf - 1)];
        EXPECT_EQ(kf.numSupportedMapFeat(3), c.supported3) << c.kf;
        EXPECT_EQ(kf.numEndSupportedMapFeat(), c.endSupported) << c.kf;
        EXPECT_EQ(kf.numLinksIfDeleted(map.component), c.links) << c.kf;
    }
}

TEST_F(SupportFixture, ClearingAKeyframeTakesItOutOfEveryTrackAndLogsTheFeaturesLeftShort) {
    LogCapture log(Logger::DEBUG);
    kfs[3]->clear(); // F3 keeps 3 entries, F5 is left with one
    // The message counts features left with fewer than two entries, here F5 alone. The time 4 is
    // so small that it prints as 0.000 in seconds.
    EXPECT_EQ(log.count("Erase keyframe Time=0.000s. Map points removed: 1"), 1u);
    // -1 is the unset timestamp. Clearing has to restore it because init reports a keyframe whose
    // time is already set.
    EXPECT_EQ(kfs[3]->getTimeStamp(), -1);
    EXPECT_TRUE(kfs[3]->trackedMapFeatures.empty());
    // F5 is still in its anchor's list: clearing another keyframe shortens the track and lowers
    // numTracked, but does not take the feature away from the keyframe that anchors it.
    const MapFeaturePtr& f5 = kfs[1]->anchoredMapFeatures[1];
    EXPECT_EQ(f5->getTrajectory().size(), 1u);
    EXPECT_EQ(f5->numTracked, 1);
    // A second capture is needed because the first has already recorded an erase message. F1 keeps
    // 2 and 3, and so does F3, which lost 4 above, so nothing falls below two entries.
    LogCapture quiet(Logger::DEBUG);
    kfs[0]->clear(); // F1 and F3 keep two or more
    EXPECT_EQ(quiet.count("Erase keyframe"), 0u);
}

TEST(MapFeatureRecord, AssignKeepsOneEntryPerKeyframeAndOneObservationPerCamera) {
    SyntheticMap map;
    const auto cam0 = map.cameras[0].getCamId(), cam1 = map.cameras[1].getCamId();
    KeyframePtr kf = pooled(10);
    auto f = MapFeature::make(V3(0, 0, 1), nullptr);
    {
        LogCapture log(Logger::INFO);
        // An unset pixel passes as a placeholder because its information is zero, so it adds no
        // weight. The same pixel with the default information of 2 is reported as an error in
        // RecordChecks below.
        PointWithSqrtInfo placeholder = point(10, cam0, -1, -1, 0);
        f->assign(*kf, placeholder, map.cameras);
        EXPECT_TRUE(log.contains("Add placeholder obs at Time=0.000s Cam " + map.cameras[0].getNameStr()));
        EXPECT_FALSE(log.contains("AR_ASSERT"));
    }
    // The real measurement replaces the placeholder of the same camera, and the second camera
    // joins the same entry. Three assignments thus give one trajectory entry with two
    // observations, and numTracked counts the keyframe once, not once per camera.
    f->assign(*kf, point(10, cam0, 50, 60), map.cameras);
    f->assign(*kf, point(10, cam1, 70, 80), map.cameras);
    ASSERT_EQ(f->getTrajectory().size(), 1u);
    EXPECT_EQ(f->numTracked, 1);
    EXPECT_EQ(kf->trackedMapFeatures.size(), 1u);
    const ObservationsOneFrame* entry = f->getTrajectory().find(10);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->size(), 2u);
    AR::CV::FrameId frame{10, cam0};
    ASSERT_NE(f->getObservation(frame), nullptr);
    EXPECT_EQ(f->getObservation(frame)->meas.pix, V2(50, 60));

    // Clearing an outlier empties the observation but keeps the entry and the keyframe's link to
    // the feature. Compare removeOutlierAssignment in the next test, which takes both away.
    f->clearOutlierAssignment(10);
    EXPECT_FALSE(f->hasObservation(frame));
    EXPECT_EQ(f->getTrajectory().size(), 1u);
    EXPECT_TRUE(lists(*kf, f));

    LogCapture log(Logger::ERROR);
    // Asking for a time without an entry is reported and yields null, so a caller has to be ready
    // for null even after the report.
    EXPECT_EQ(f->getObservation(AR::CV::FrameId{11, cam0}), nullptr);
    EXPECT_TRUE(log.contains("iter != trajectory.end()"));
}

TEST(MapFeatureRecord, RemovalsAndTheirCounters) {
    SyntheticMap map;
    const auto cam0 = map.cameras[0].getCamId();
    KeyframePtr a = pooled(1), b = pooled(2), c = pooled(3);
    auto f = MapFeature::make(V3(0, 0, 1), nullptr);
    for (const KeyframePtr& kf : {a, b, c})
        f->assign(*kf, point(kf->getTimeStamp(), cam0), map.cameras);
    // The result is true when the removal leaves fewer than two entries. False covers both a track
    // that is still long enough and a time that was not found, so it does not prove that anything
    // was removed.
    EXPECT_FALSE(f->removeObsFromMapFeatTrajectory(5)); // no entry
    EXPECT_EQ(f->numTracked, 3);
    EXPECT_FALSE(f->removeObsFromMapFeatTrajectory(3)); // two left
    EXPECT_TRUE(f->removeObsFromMapFeatTrajectory(2));  // one left
    EXPECT_EQ(f->numTracked, 1);
    EXPECT_TRUE(lists(*b, f)); // the keyframe's list is its caller's business

    // This removal updates both sides, the trajectory and the keyframe's list. It raises
    // numOutlierRemovals but leaves numTracked at 1 although the trajectory is now empty, so
    // numTracked must not be read as the trajectory's length.
    f->removeOutlierAssignment(*a);
    EXPECT_TRUE(f->getTrajectory().empty());
    EXPECT_FALSE(lists(*a, f));
    EXPECT_EQ(f->numOutlierRemovals, 1);
    EXPECT_EQ(f->numTracked, 1);

    LogCapture log(Logger::ERROR);
    f->removeOutlierAssignment(*b); // no entry: reported, still taken off the list and counted
    EXPECT_TRUE(log.contains("sizeBefore == trajectory.size()+1"));
    EXPECT_FALSE(lists(*b, f));
    EXPECT_EQ(f->numOutlierRemovals, 2);
}

TEST(MapFeatureRecord, DescriptorHandOverAndAssignment) {
    SyntheticMap map;
    const auto cam0 = map.cameras[0].getCamId();
    KeyframePtr kf = pooled(4);
    auto d1 = std::make_shared<NCCDescriptor>(point(4, cam0), kf);
    auto f = MapFeature::make(V3(0, 0, 1), d1);
    // The keyframe and the observation both come from the descriptor. One call marks it as
    // assigned, adds the trajectory entry and puts the feature on the keyframe's list.
    f->assignDescriptor(d1, map.cameras);
    EXPECT_EQ(d1->getAssignmentStatus(), AssignmentStatus::ASSIGNED);
    EXPECT_TRUE(lists(*kf, f));
    {
        LogCapture log(Logger::ERROR);
        // A replacement is expected to come from a different frame. One from the same time and
        // camera is reported but still taken over, whereas null is reported and the old descriptor
        // stays.
        auto same = std::make_shared<NCCDescriptor>(point(4, cam0, 5, 5), kf);
        f->updateDescriptorPtr(same);
        EXPECT_TRUE(log.contains("newDescriptor->getLocation().frameId != descriptor->getLocation().frameId"));
        EXPECT_EQ(f->getDescriptorPtr(), same);
        f->updateDescriptorPtr(nullptr);
        EXPECT_TRUE(log.contains("newDescriptor"));
        EXPECT_EQ(f->getDescriptorPtr(), same);
    }
    LogCapture log(Logger::ERROR);
    auto orphan = std::make_shared<NCCDescriptor>(point(9, cam0), nullptr);
    f->assignDescriptor(orphan, map.cameras); // no keyframe: reported, nothing touched
    EXPECT_EQ(orphan->getAssignmentStatus(), AssignmentStatus::UNASSIGNED);
    // The one entry is still that of d1 at time 4; the orphan's time 9 has not been added.
    EXPECT_EQ(f->getTrajectory().size(), 1u);
}

// Each broken expectation is reported under the text the log readers know.
TEST(RecordChecks, BrokenExpectationsAreReportedUnderTheirTexts) {
    struct Case {
        const char* text;
        // A plain function pointer accepts only lambdas without captures, so whatever a case needs
        // from outside must come in through the map argument.
        void (*run)(const SyntheticMap&);
    };
    const Case cases[] = {
        {"time == Common::UNINIT_TIMESTAMP",
         [](const SyntheticMap&) {
             // The constructor has already set the time to 5, so init finds a keyframe in use. A
             // reused keyframe has to go through clear first.
             Keyframe kf(5);
             kf.init(6, OptimizablePose(), V3(0, 0, 0), nullptr, nullptr);
         }},
        {"!debugIsLocked()",
         [](const SyntheticMap&) {
             auto f = MapFeature::make(V3(0, 0, 1), nullptr);
             f->optimizableLocation().prepare(true);
             f->clear();
             f->optimizableLocation().unlock();
         }},
        {"iter != trajectory.end()",
         [](const SyntheticMap& map) {
             auto f = MapFeature::make(V3(0, 0, 1), nullptr);
             EXPECT_EQ(f->getObservation(AR::CV::FrameId{3, map.cameras[0].getCamId()}), nullptr);
         }},
        {"ImagePoint(location2d).isInit()",
         [](const SyntheticMap& map) {
             KeyframePtr kf = pooled(10);
             auto f = MapFeature::make(V3(0, 0, 1), nullptr);
             f->assign(*kf, point(10, map.cameras[0].getCamId(), -1, -1), map.cameras);
         }},
        {"location2d.frameId.getTimestamp().data() != Common::UNINIT_TIMESTAMP",
         [](const SyntheticMap& map) {
             KeyframePtr kf = pooled(10);
             auto f = MapFeature::make(V3(0, 0, 1), nullptr);
             f->assign(*kf, point(-1, map.cameras[0].getCamId()), map.cameras);
         }},
        {"location2d.frameId.getTimestamp() == kf->getTimeStamp()",
         [](const SyntheticMap& map) {
             KeyframePtr kf = pooled(10);
             auto f = MapFeature::make(V3(0, 0, 1), nullptr);
             f->assign(*kf, point(11, map.cameras[0].getCamId()), map.cameras);
         }},
        {"current_size<MAX_SIZE",
         [](const SyntheticMap& map) {
             // Anchored features in three cameras: two of them keep their images.
             New6DOFParams params;
             params.NCC.enabled = true;
             AR::CV::Image8 left(AR::Math::Vec2I(64, 48), 7), right(AR::Math::Vec2I(64, 48), 9);
             left.setCamId(map.cameras[0].getCamId());
             right.setCamId(map.cameras[1].getCamId());
             VIO::CamImageMap images;
             images.addImage(&left);
             images.addImage(&right);
             KeyframePtr kf =
                 Keyframe::make(3, OptimizablePose(), V3(0, 0, 0), ImageData::make(map.cameras, params, images), nullptr);
             // The third camera comes last and has no image. The first two have then filled the
             // list of cameras to keep, so the overflow is reported for the third and both real
             // images survive compress().
             for (const AR::CV::CamImageId& cam :
                  {map.cameras[0].getCamId(), map.cameras[1].getCamId(), AR::CV::CamImageId("third")})
                 kf->anchoredMapFeatures.push_back(
                     MapFeature::make(V3(0, 0, 1), std::make_shared<NCCDescriptor>(point(3, cam), kf)));
             kf->compress();
             EXPECT_TRUE(kf->imageData->isAvailable(map.cameras[0].getCamId()));
             EXPECT_TRUE(kf->imageData->isAvailable(map.cameras[1].getCamId()));
         }},
    };
    SyntheticMap map;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh capture per case keeps a text logged by an earlier case from satisfying a later
        // one. The check is for containment, so a case may log other errors too.
        LogCapture log(Logger::ERROR);
        c.run(map);
        EXPECT_TRUE(log.contains(c.text));
    }
}

// New map points: at most maxNew (at least one), in candidate order, each at
// the candidate's position taken into the component frame.
TEST(NewMapPoints, CountPositionAndTiming) {
    SyntheticMap map;
    const auto cam0 = map.cameras[0].getCamId();
    New6DOFParams params;
    // The expected number is min(candidates, max(maxNew, 1)). With 10 candidates and maxNew -4 the
    // limit becomes 1, so one point is made; with no candidates the lower limit of one creates
    // nothing.
    const struct {
        int candidates;
        int maxNew;
        size_t made;
    } table[] = {{10, 3, 3}, {10, 0, 1}, {10, -4, 1}, {2, 5, 2}, {0, 3, 0}};
    for (const auto& row : table) {
        KeyframePtr kf = pooled(7);
        // Camera 1 m along z of the component frame: pose_s maps x to x - (0, 0, 1).
        kf->pose_s = OptimizablePose(AR::Math::SO3<float>(), V3(0.0f, 0.0f, 1.0f)).inverse();
        NewMapPointCandidates candidates;
        for (int i = 0; i < row.candidates; ++i) {
            NewMapPointCandidate c;
            c.descriptors.push_back(std::make_shared<NCCDescriptor>(point(7, cam0, 10.0f * float(i + 1), 20), kf));
            // x differs per candidate, so the position shows which candidate a feature came from.
            // Adding the camera's offset of 1 along z takes (i, 0.5, 2) to (i, 0.5, 3), the value
            // expected below.
            c.position = V3(float(i), 0.5f, 2.0f);
            candidates.candidates.push_back(c);
        }
        TrackerCoreDebugInfo debug;
        TrackerCoreStatistics stats(params, "", "");
        kf->initNewMapPoints(map.cameras, params, candidates, row.maxNew, debug, stats);
        ASSERT_EQ(kf->anchoredMapFeatures.size(), row.made) << row.candidates << " " << row.maxNew;
        // The statistics are new for each row, so the count is 1 per call, and the row with no
        // candidates shows that an empty call is timed as well.
        EXPECT_EQ(stats.timingStats.getTotal("initNewMapPoints").count, 1);
        for (size_t i = 0; i < row.made; ++i) {
            const MapFeaturePtr& f = kf->anchoredMapFeatures[i];
            EXPECT_EQ(f->getDescriptorPtr(), candidates.candidates[i].descriptors[0]);
            EXPECT_EQ(f->getLocation_s(false), V3(float(i), 0.5f, 3.0f));
            EXPECT_EQ(f->getTrajectory().size(), 1u);
            EXPECT_TRUE(lists(*kf, f));
        }
    }
}

// A candidate whose first descriptor is unset is reported, and its set one
// still becomes the feature's anchor.
TEST(NewMapPoints, AnUnsetFirstDescriptorIsReportedNotFollowed) {
    SyntheticMap map;
    New6DOFParams params;
    KeyframePtr kf = pooled(7);
    NewMapPointCandidates candidates;
    NewMapPointCandidate c;
    // The unset descriptor stands first because that is the place the check looks at; the set one
    // behind it must still be found.
    c.descriptors.push_back(nullptr);
    auto d = std::make_shared<NCCDescriptor>(point(7, map.cameras[1].getCamId()), kf);
    c.descriptors.push_back(d);
    candidates.candidates.push_back(c);
    TrackerCoreDebugInfo debug;
    TrackerCoreStatistics stats(params, "", "");
    LogCapture log(Logger::ERROR);
    kf->initNewMapPoints(map.cameras, params, candidates, 10, debug, stats);
    EXPECT_TRUE(log.contains("(bool)newMapPointCandidate.descriptors[0]"));
    ASSERT_EQ(kf->anchoredMapFeatures.size(), 1u);
    EXPECT_EQ(kf->anchoredMapFeatures[0]->getDescriptorPtr(), d);
    EXPECT_EQ(d->getAssignmentStatus(), AssignmentStatus::ASSIGNED);
}

// Random assignments, outlier removals and keyframe clears on pooled records;
// afterwards every trajectory is sorted, a keyframe lists a feature exactly
// when the feature has an entry at its time, the counters add up, and every
// pooled object goes back.
TEST(MapRecordsSoak, BookkeepingStaysConsistent) {
    SyntheticMap map;
    const AR::CV::CamImageId cams[2] = {map.cameras[0].getCamId(), map.cameras[1].getCamId()};
    // The fixed seed makes each run repeat the same sequence, so a failure can be reproduced.
    std::mt19937 rng(7);
    {
        std::vector<KeyframePtr> kfs;
        TimeStamp next = 1;
        for (int k = 0; k < 8; ++k)
            kfs.push_back(pooled(next++));
        std::vector<MapFeaturePtr> fs;
        for (int i = 0; i < 20; ++i)
            fs.push_back(MapFeature::make(V3(0, 0, 1), nullptr));
        // Raw pointers are usable as keys because fs keeps all the features alive for the whole
        // loop, so no address is reused.
        std::map<MapFeature*, int> created, removedByTrajectory;
        for (int step = 0; step < 3000; ++step) {
            // Out of ten draws on average, seven assign, two remove an outlier and one recycles a
            // keyframe.
            const int op = int(rng() % 10);
            MapFeaturePtr& f = fs[rng() % fs.size()];
            KeyframePtr& kf = kfs[rng() % kfs.size()];
            if (op < 7) {
                // Must be looked up before assign, which creates the entry. A repeat or a second
                // camera at the same time does not count as new, just as numTracked does not rise
                // for it.
                const bool fresh = f->getTrajectory().find(kf->getTimeStamp()) == nullptr;
                f->assign(*kf, point(kf->getTimeStamp(), cams[rng() % 2]), map.cameras);
                created[f.get()] += fresh ? 1 : 0;
            } else if (op < 9) {
                // Removing an entry that does not exist is reported as an error and still counted,
                // so the soak checks first.
                if (f->getTrajectory().find(kf->getTimeStamp()))
                    f->removeOutlierAssignment(*kf);
            } else {
                // The tally has to be taken before clear, which empties this list. Each listed
                // feature loses one entry through the clear, and numTracked drops with it.
                for (const auto& w : kf->trackedMapFeatures)
                    if (const auto g = w.lock())
                        removedByTrajectory[g.get()] += 1;
                kf->clear();
                // Times are handed out in rising order and not reused, so a recycled keyframe
                // cannot collide with another one's entries.
                kf->init(next++, OptimizablePose(), V3(0, 0, 0), nullptr, nullptr);
            }
        }
        for (const MapFeaturePtr& f : fs) {
            const Trajectory& traj = f->getTrajectory();
            // Strictly rising times prove both the order and that no time occurs twice.
            for (size_t i = 1; i < traj.size(); ++i)
                EXPECT_LT(traj[i - 1].first, traj[i].first);
            // Outlier removals are left out on purpose: they shorten the trajectory without
            // lowering numTracked.
            EXPECT_EQ(f->numTracked, created[f.get()] - removedByTrajectory[f.get()]);
            for (const KeyframePtr& kf : kfs)
                EXPECT_EQ(lists(*kf, f), traj.find(kf->getTimeStamp()) != nullptr);
        }
        for (const KeyframePtr& kf : kfs) {
            // insert returns false in second for an id already present, so a feature listed twice
            // by one keyframe fails here.
            std::set<int64_t> ids;
            for (const auto& w : kf->trackedMapFeatures)
                EXPECT_TRUE(ids.insert(w.lock()->getId()).second);
        }
    }
    // Checked after the inner block has closed, because kfs and fs hold their pooled objects until
    // then.
    EXPECT_TRUE(keyframePoolUse().allBack());
    EXPECT_TRUE(mapFeaturePoolUse().allBack());
    EXPECT_TRUE(observationsPoolUse().allBack());
}

} // namespace
