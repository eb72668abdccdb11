// The densifier task on a map of the stand-in mapper: keyframes in front of
// a rendered textured plane with grid points they all observe.
#include "SLAM/Mapper/MapPointsDensifier.h"

#include "DensifierScene.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::Mapper::MapPointsDensifier;
using Helper = SLAM::Mapper::MapPointsDensifierHelper;
using Summary = SLAM::Mapper::AsynchronousMapperTask::MapSummary;

TEST(MapPointsDensifier, PriorityRisesWithRequestsAndStopsAtTheNewestReference) {
    DenseScene s(std::vector<Vec3F>{Vec3F(0, 0, 0), Vec3F(0.1f, 0, 0), Vec3F(0.2f, 0, 0)}, false);
    EXPECT_EQ(s.task->estimatePriority(s.summary()), 0.f) << "3 keyframes, 4 needed";
    s.addKeyframe(Vec3F(0.3f, 0, 0), false);
    s.refresh();
    EXPECT_FLOAT_EQ(s.task->estimatePriority(s.summary()), 0.4f);
    EXPECT_FLOAT_EQ(s.task->estimatePriority(s.summary()), 0.45f);
    EXPECT_FLOAT_EQ(s.task->estimatePriority(s.summary()), 0.5f);

    // Writing the per-map record directly stands for a task that has already handled every
    // keyframe up to the fourth.
    s.task->getMapData(s.map->getMapInfo().id).lastReferenceKeyframe = 4; // the newest
    EXPECT_EQ(s.task->estimatePriority(s.summary()), 0.f);
    s.task->getMapData(s.map->getMapInfo().id).lastReferenceKeyframe = 3;
    s.run(); // resets the request count
    EXPECT_FLOAT_EQ(s.task->estimatePriority(s.summary()), 0.f) << "the run took keyframe 4";
    // A fifth keyframe gives the task work again. The answer is 0.4 and not a continuation of the
    // earlier series, which shows that the run reset the count.
    s.addKeyframe(Vec3F(0.4f, 0, 0), false);
    s.refresh();
    EXPECT_FLOAT_EQ(s.task->estimatePriority(s.summary()), 0.4f);
}

// Each run takes the next keyframe above the last reference, in order of unique id, and passes
// over those loaded from a file.
TEST(MapPointsDensifier, ReferencesAdvanceOnePerRunSkippingLoadedKeyframes) {
    DenseScene s(std::vector<Vec3F>{Vec3F(0, 0, 0), Vec3F(0.1f, 0, 0), Vec3F(0.2f, 0, 0), Vec3F(0.3f, 0, 0)}, false);
    s.addKeyframe(Vec3F(0.4f, 0, 0), false, -1); // uid 5, loaded from a map file
    s.addKeyframe(Vec3F(0.5f, 0, 0), false);     // uid 6
    s.refresh();
    std::vector<unsigned> references;
    for (int run = 0; run < 6; ++run) {
        s.run();
        references.push_back(s.lastReference());
    }
    // Id 5 is missing because it was loaded. The sixth run finds nothing newer than 6, so the last
    // reference stays there.
    EXPECT_EQ(references, (std::vector<unsigned>{1, 2, 3, 4, 6, 6}));
    // Six runs but five notices: the run without a new reference writes nothing back.
    EXPECT_EQ(s.listener.slices, 5) << "every write-back tells the listener";
}

// The progress record has to belong to one generation of the map. If the old value 4 were still
// used after the clear, the new keyframes 1 to 4 would all count as done and the priority would be
// 0.
TEST(MapPointsDensifier, AClearedMapStartsItsReferencesAgain) {
    const std::vector<Vec3F> centres{Vec3F(0, 0, 0), Vec3F(0.1f, 0, 0), Vec3F(0.2f, 0, 0), Vec3F(0.3f, 0, 0)};
    DenseScene s(centres, false);
    for (int run = 0; run < 4; ++run) s.run();
    ASSERT_EQ(s.lastReference(), 4);
    const uint16_t generation = s.map->getMapInfo().id.instance;
    s.map->clear();
    // A changed instance number is what tells the new generation from the old one, since the
    // keyframe ids repeat.
    ASSERT_NE(s.map->getMapInfo().id.instance, generation);
    // The new generation's keyframes take the ids 1 to 4 again.
    s.keyframes.clear();
    for (const Vec3F& c : centres) s.addKeyframe(c, false);
    s.refresh();
    EXPECT_FLOAT_EQ(s.task->estimatePriority(s.summary()), 0.4f);
    s.run();
    EXPECT_EQ(s.lastReference(), 1);
    // Four write-backs before the clear and one after it.
    EXPECT_EQ(s.listener.slices, 5);
}

// Covers the two ways a read-out ends without work: too few keyframes, and enough keyframes of
// which none can serve as reference.
TEST(MapPointsDensifier, ReadOutRefusals) {
    DenseScene s(std::vector<Vec3F>{Vec3F(0, 0, 0), Vec3F(0.1f, 0, 0), Vec3F(0.2f, 0, 0)}, false);
    // Set above the limit of 32 on purpose. The run lowers it and stores the result in the scene's
    // own config, as the check after the block shows.
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.maxKeyframes = 40;
    {
        LogCapture log(AR::Common::Logger::VERBOSE);
        s.run();
        EXPECT_EQ(log.count("Reducing MapPointsDensifier.maxKeyframes from 40 to 32"), 1u);
        EXPECT_EQ(log.count("Map is too small with 3 keyframes"), 1u);
        EXPECT_EQ(log.count("Nothing to process after read-out"), 1u);
    }
    EXPECT_EQ(s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.maxKeyframes, 32);

    // Only loaded keyframes: a positive priority, but no reference.
    DenseScene loaded(std::vector<Vec3F>{}, false);
    for (int i = 0; i < 4; ++i) loaded.addKeyframe(Vec3F(0.1f * float(i), 0, 0), false, -1);
    loaded.refresh();
    // The priority does not look at whether keyframes were loaded, so the missing reference comes
    // to light only in the read-out.
    EXPECT_GT(loaded.task->estimatePriority(loaded.summary()), 0.f);
    LogCapture log(AR::Common::Logger::VERBOSE);
    loaded.run();
    EXPECT_EQ(log.count("Could not find a new reference keyframe"), 1u);
    EXPECT_EQ(log.count("Reducing"), 0u);
    // A run that finds no reference leaves the last reference at its initial invalid value.
    EXPECT_EQ(loaded.lastReference(), KeyframeId::INVALID_UNIQUEID.get());
}

// Checks the helper's copy of the map, taken by extractMapInfos, and the queries on it: mean
// distance, coverage and lookup by id.
TEST(MapPointsDensifier, SnapshotAndItsQueries) {
    DenseScene s(std::vector<Vec3F>{Vec3F(0, 0, 0), Vec3F(0.2f, 0, 0)}, false);
    // A keyframe that sees nothing, and an observation record the point lost.
    SourceKeyframe& empty = s.addKeyframe(Vec3F(0, 0.2f, 0), false);
    SourceMapPoint& lost = *s.points[0];
    const ObservationId lostId = lost.getObservationForKeyframe(s.keyframes[1]->getId())->getId();
    // Only the point's side of the link is removed. The keyframe keeps its record, which then
    // leads to a null observation during extraction and one warning.
    lost.removeObservation(lostId);
    Helper& h = s.task->helper(0);
    KeyframeIdVector ids;
    for (auto& k : s.keyframes) ids.push_back(k->getId());
    {
        LogCapture log(AR::Common::Logger::WARNING);
        h.extractMapInfos(*s.map, ids);
        EXPECT_EQ(log.count("Null observation coming from a map point"), 1u);
    }
    ASSERT_EQ(h.keyframeInfos().size(), 3u);
    const Helper::KeyframeInfo& a = h.keyframeInfos()[0];
    EXPECT_FLOAT_EQ(a.avgDepth, kPlaneZ);
    EXPECT_EQ(a.observations.size(), 20u);
    EXPECT_EQ(h.keyframeInfos()[1].observations.size(), 19u) << "the lost record gives no entry";
    EXPECT_FLOAT_EQ(h.keyframeInfos()[1].avgDepth, kPlaneZ) << "but still counts in the depth";
    EXPECT_EQ(h.keyframeInfos()[2].avgDepth, 0.f);
    // With no observations the mean would divide by zero; the expected answer is 0.
    EXPECT_EQ(h.calcAvgDistance(empty.getId()), 0.f);
    // Twenty positions although two keyframes see the points: each point is stored once, however
    // many keyframes observe it.
    EXPECT_EQ(h.mapPointPositions().size(), 20u);
    EXPECT_TRUE(a.pose.translation() == Vec3F(0, 0, 0));

    // Mean distance by direct sum.
    double sum = 0;
    // The first camera sits at the origin, so the length of a point's position is already its
    // distance from the camera.
    for (const auto& p : s.points) sum += AR::Math::length(p->getPosition());
    EXPECT_NEAR(h.calcAvgDistance(ids[0]), sum / 20.0, 1e-4);

    // Coverage: the grid spans 160 x 120 px in both views of 640 x 480.
    const float area = 640.f * 480.f;
    // The grid is 1.2 by 0.9 wide at depth 3; a focal length of 400 makes that 160 by 120 pixels,
    // or 19200.
    const float grid = (1.2f * 400.f / 3.f) * (0.9f * 400.f / 3.f);
    // Half of what the boxes leave uncovered still counts. Here the grid fills 19200 / 307200 =
    // 0.0625 of the image, so the coverage is 0.0625 + 0.5 * 0.9375 = 0.53125.
    EXPECT_NEAR(h.calculateCoverage(ids[0], ids[1], area), grid / area + 0.5f * (1.f - grid / area), 1e-3);
    // Passing the grid's own area as the image area makes the covered fraction 1, so the term for
    // the uncovered rest vanishes.
    EXPECT_NEAR(h.calculateCoverage(ids[0], ids[0], grid), 1.f, 1e-4) << "both boxes the whole image";
    EXPECT_EQ(h.calculateCoverage(ids[0], empty.getId(), area), 0.f) << "nothing in common";
    EXPECT_EQ(h.calculateCoverage(ids[0], KeyframeId(KeyframeId::UniqueId(40)), area), 0.f);
    KeyframeId wrongUid = ids[0];
    wrongUid.setUniqueId(KeyframeId::UniqueId(40));
    // The lookup must compare the unique id as well as the slot, or a reused slot would return the
    // wrong keyframe.
    EXPECT_EQ(h.findKeyframeInfo(wrongUid), nullptr) << "same slot, other unique id";
    // Extracting with no ids must replace the earlier snapshot by an empty one, not leave the old
    // entries in place.
    h.extractMapInfos(*s.map, KeyframeIdVector());
    EXPECT_TRUE(h.keyframeInfos().empty());
    EXPECT_EQ(h.mapPointPositions().size(), 0u);
}

// The reference comes first in the list and its partners follow from best to worst score, a
// weighted mix of distance, overlap and scale.
TEST(MapPointsDensifier, FrameChoice) {
    // Partners at 0.1 (sees the grid), 0.3 and 0.2 (sees nothing).
    DenseScene s(std::vector<Vec3F>{Vec3F(0, 0, 0), Vec3F(0.1f, 0, 0)}, false);
    s.addKeyframe(Vec3F(0.3f, 0, 0), false);
    s.addKeyframe(Vec3F(0, 0.2f, 0), false);
    // The partner at 0.3 sees half of the 20 grid points, which gives it a partial coverage to set
    // against its distance score of 0.
    for (size_t i = 0; i < 10; ++i) observe(*s.keyframes[2], *s.points[i]);
    Helper& h = s.task->helper(0);
    KeyframeIdVector ids;
    for (auto& k : s.keyframes) ids.push_back(k->getId());
    h.extractMapInfos(*s.map, ids);
    s.task->getDensificationFrames(ids[0]);
    // A reference to the task's own list, so the checks below see the result of each later
    // getDensificationFrames call without fetching it again.
    const auto& frames = s.task->densificationFrames();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0]->id, ids[0]);
    // distance scores 1, 0, 0.5; coverage best for the whole grid, 0 for none.
    EXPECT_EQ(frames[1]->id, ids[1]);
    EXPECT_EQ(frames[3]->id, ids[3]) << "nearer than the third, but covers nothing";

    // The scale weight alone: the partner with the reference's mean distance first.
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.distanceWeight = 0.f;
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.overlapWeight = 0.f;
    s.config.SLAM.Mapper.AsynchronousMapperTaskManager.MapPointsDensifier.KeyframeEval.scaleWeight = 1.f;
    s.task->getDensificationFrames(ids[0]);
    ASSERT_EQ(frames.size(), 4u);
    // This partner sees the same 20 points from only 0.1 away, so its mean distance is almost the
    // reference's. The one that sees nothing has a mean distance of 0.
    EXPECT_EQ(frames[1]->id, ids[1]);

    // An id outside the snapshot must also clear the frames left by the previous call.
    s.task->getDensificationFrames(KeyframeId(KeyframeId::UniqueId(40)));
    EXPECT_TRUE(frames.empty());
    KeyframeIdVector alone;
    alone.push_back(ids[0]);
    h.extractMapInfos(*s.map, alone);
    s.task->getDensificationFrames(ids[0]);
    // With no partner in the snapshot the list holds just the reference.
    ASSERT_EQ(frames.size(), 1u);
}

// One full run of read-out, processing and write-back, checked first on the task's point list and
// then on what reached the map.
TEST(MapPointsDensifier, EndToEndPointsLieOnThePlaneAndEnterTheMap) {
    DenseScene s(kFiveViews);
    const size_t before = s.map->getNumMapPoints();
    const uint32_t revision = s.map->getMapRevision();
    const uint32_t changes = s.map->mapChangeCount;
    LogCapture log(AR::Common::Logger::INFO);
    s.run();
    EXPECT_EQ(s.lastReference(), 1u);
    // These are the points as the search left them; the write-back may still drop some of them, so
    // the count in the map is checked separately.
    const auto& found = s.task->newPoints();
    ASSERT_GE(found.size(), 5u) << "a textured plane gives points";
    EXPECT_GT(s.task->keypoints().size(), found.size());
    const Helper::KeyframeInfo& ref = *s.task->densificationFrames()[0];
    for (const Helper::PointData& p : found) {
        const Vec3F truth = planeHit(ref, p.observations[0].pixel);
        EXPECT_LT(AR::Math::length(p.position - truth), 0.02f);
        // At least three observations: the reference, the searched partner and one more confirming
        // view.
        EXPECT_GE(p.observations.size(), 3u);
    }
    const auto added = s.densified();
    EXPECT_EQ(added.size(), s.map->getNumMapPoints() - before);
    EXPECT_GE(added.size(), 5u);
    for (const SourceMapPoint* p : added) {
        EXPECT_NEAR(p->getPosition()[2], kPlaneZ, 0.02f);
        // The reference's observation is in the point data but is not stored in the map, which is
        // why two inlier observations are enough below.
        EXPECT_EQ(p->getObservationForKeyframe(s.keyframes[0]->getId()), nullptr) << "the reference is not written";
        EXPECT_GE(p->getNumInlierObservations(), 2);
        for (const auto* o : p->getObservations()) {
            const SourceKeyframe* k = s.map->getKeyframeSet().getKeyframe(o->getKeyframeId());
            ASSERT_NE(k, nullptr);
            // Observations are linked from both the point and the keyframe, and a write-back that
            // set only one side would leave the map inconsistent.
            EXPECT_NE(k->findObservation(p->getId().getUniqueId()), nullptr) << "both sides";
            Vec2F truth;
            // A map keyframe's pose takes world to camera, so it is applied directly; the helper's
            // KeyframeInfo holds the inverse.
            ASSERT_TRUE(k->getCamera()->getIntrinsics().tryProjectToPix(k->getPose() * p->getPosition(), truth));
            EXPECT_LT(AR::Math::length(o->location - truth), 1.f);
        }
    }
    // The revision and the change count go up once for the whole write-back, not once for each
    // point.
    EXPECT_EQ(s.map->getMapRevision(), revision + 1);
    EXPECT_EQ(s.map->mapChangeCount, changes + 1);
    EXPECT_EQ(s.task->mAsyncEvent.mappointDensifier_numMappointsCandidate, int32_t(s.task->keypoints().size()));
    EXPECT_EQ(s.task->mAsyncEvent.mappointDensifier_numMappointsAdded, int32_t(added.size()));
    EXPECT_EQ(log.count("MapPointsDensifier::addPointsToMap(): Created " + std::to_string(added.size()) + " new"), 1u);
    EXPECT_EQ(s.listener.slices, 1);
    EXPECT_EQ(s.listener.keyframes, (std::set<unsigned>{1, 2, 3, 4, 5}));
}

// Keyframes 1 and 2 as a stereo group: with a threshold no error passes
// both keep their observations of a point, scored 0, and neither is written.
TEST(MapPointsDensifier, StereoPairsAreTestedWithTheThreshold) {
    for (float threshold : {2.5f, 0.f}) {
        SCOPED_TRACE(threshold);
        DenseScene s(kFiveViews);
        s.keyframes[1]->flags = 0;
        KeyframeIdStereoVector secondaries;
        secondaries.push_back(s.keyframes[1]->getId());
        ASSERT_TRUE(s.map->addStereoKeyframeGroup(s.keyframes[0]->getId(), secondaries));
        s.refresh();
        s.config.SLAM.Mapper.Stereo.epipolarPixDistanceThreshold = threshold;
        // The task is built anew after the threshold is set, so anything the constructor takes
        // from the config already has the new value.
        s.task.reset(new MapPointsDensifier(s.config));
        s.run();
        // Without new points the counts below would all be 0 and the comparisons would prove
        // nothing.
        ASSERT_FALSE(s.task->newPoints().empty());
        size_t scoredInSecondary = 0, inSecondary = 0;
        for (const Helper::PointData& p : s.task->newPoints())
            for (const Helper::Observation& o : p.observations)
                if (o.keyframe->id == s.keyframes[1]->getId()) {
                    ++inSecondary;
                    // A failed stereo test leaves the observation in the list with score 0, so
                    // presence and score are counted apart.
                    scoredInSecondary += o.score > 0.f ? 1 : 0;
                }
        size_t written = 0;
        for (const SourceMapPoint* p : s.densified())
            written += p->getObservationForKeyframe(s.keyframes[1]->getId()) ? 1 : 0;
        EXPECT_GT(inSecondary, 0u);
        // A positive score decides what is stored, so the observations written for the secondary
        // keyframe must match the scored ones exactly.
        EXPECT_EQ(written, scoredInSecondary);
        if (threshold > 0.f)
            EXPECT_EQ(scoredInSecondary, inSecondary) << "the true geometry agrees";
        else
            EXPECT_EQ(scoredInSecondary, 0u);
    }
}

// A hand-made point for the write-back: keypoint in the reference, two
// confirmations (the second zeroed by the stereo test).
Helper::PointData handPoint(const MapPointsDensifier& task, const Vec2F& keypoint) {
    // The frames must have been chosen already, with at least two partners, because the
    // observations point straight at the entries of this list.
    const auto& frames = task.densificationFrames();
    Helper::PointData p;
    p.position = planeHit(*frames[0], keypoint);
    Helper::Observation o;
    o.pixel = keypoint;
    o.keyframe = frames[0];
    p.observations.push_back(o);
    for (size_t i = 1; i < 3; ++i) {
        // The snapshot's pose is camera to world, so it is inverted before projecting.
        const Pose w = frames[i]->pose.inverse();
        EXPECT_TRUE(frames[i]->camera->getIntrinsics().tryProjectToPix(w * p.position, o.pixel));
        o.keyframe = frames[i];
        // Frame 1 gets a passing score and frame 2 a zero, so the write-back should store the
        // first confirmation only.
        o.score = i == 1 ? 120.f : 0.f;
        p.observations.push_back(o);
    }
    return p;
}

TEST(MapPointsDensifier, WriteBackDuplicatesAndObservations) {
    DenseScene s(kFiveViews, false);
    // The steps are called by hand and processing is left out, so the list holds only the points
    // the test puts there.
    s.task->executeReadOut(s.map);
    s.task->getDensificationFrames(s.task->referenceKeyframe());
    ASSERT_EQ(s.task->densificationFrames().size(), 5u);
    // A grid point as the reference sees it.
    const Vec2F seen = s.points[9]->getObservationForKeyframe(s.keyframes[0]->getId())->location;
    // The limit is a Euclidean distance of 5 pixels, with exactly 5 accepted. On the diagonal,
    // (3.5, 3.5) is 4.95 away and refused, while (3.6, 3.6) is 5.09 away and added. That last
    // point is also only 3.9 pixels from the one added at (5, 0), which does not block it because
    // new points get no observation in the reference.
    struct Case {
        Vec2F offset;
        bool added;
    } const cases[] = {{Vec2F(4.9f, 0.f), false}, {Vec2F(5.0f, 0.f), true},  {Vec2F(0.f, 0.f), false},
                       {Vec2F(0.f, -4.9f), false}, {Vec2F(3.6f, 3.6f), true}, {Vec2F(3.5f, 3.5f), false}};
    for (const Case& c : cases) {
        // Read again for each case, since points added by earlier cases stay in the map.
        const size_t before = s.map->getNumMapPoints();
        s.task->newPoints().clear();
        s.task->newPoints().push_back(handPoint(*s.task, seen + c.offset));
        s.task->executeWriteBack(s.map);
        EXPECT_EQ(s.map->getNumMapPoints(), before + (c.added ? 1u : 0u)) << c.offset[0] << "," << c.offset[1];
    }
    // Two new points 1 px apart are both added, each with only its scored confirmation.
    s.task->newPoints().clear();
    s.task->newPoints().push_back(handPoint(*s.task, Vec2F(100, 100)));
    // New points are not tested against each other, only against points the reference already
    // observes.
    s.task->newPoints().push_back(handPoint(*s.task, Vec2F(101, 100)));
    const size_t before = s.map->getNumMapPoints();
    LogCapture log(AR::Common::Logger::INFO);
    s.task->executeWriteBack(s.map);
    ASSERT_EQ(s.map->getNumMapPoints(), before + 2);
    // The message counts all three observations of each point, 2 * 3 = 6, although only one per
    // point is stored.
    EXPECT_EQ(log.count("Created 2 new MapPoints (0 keypoints, 2 3D points) and 6 observations"), 1u);
    // The list also holds the points added by the cases above; they come from handPoint too, so
    // the same checks apply to them.
    for (const SourceMapPoint* p : s.densified()) {
        ASSERT_EQ(p->getObservations().size(), 1u);
        const auto* o = *p->getObservations().begin();
        EXPECT_EQ(o->getKeyframeId().getUniqueId(), s.task->densificationFrames()[1]->id.getUniqueId());
        EXPECT_EQ(o->inverseDepth, 0.f);
    }
    // An empty list: nothing added, no revision, the counter 0.
    const uint32_t revision = s.map->getMapRevision();
    s.task->newPoints().clear();
    s.task->executeWriteBack(s.map);
    EXPECT_EQ(s.map->getMapRevision(), revision);
    EXPECT_EQ(s.task->mAsyncEvent.mappointDensifier_numMappointsAdded, 0);
}

// Two failures with different results: a wrong map leaves the reference to be tried again, while a
// removed reference is counted as done.
TEST(MapPointsDensifier, WriteBackChecksTheMapAndTheReference) {
    DenseScene s(kFiveViews, false);
    SourceMap* other = s.mapper->createMap("other");
    s.task->executeReadOut(s.map);
    s.task->getDensificationFrames(s.task->referenceKeyframe());
    s.task->newPoints().push_back(handPoint(*s.task, Vec2F(100, 100)));
    {
        LogCapture log(AR::Common::Logger::ERROR);
        s.task->executeWriteBack(other);
        EXPECT_EQ(log.count("MapId does not match ('dense' vs 'other')"), 1u);
    }
    EXPECT_EQ(s.lastReference(), KeyframeId::INVALID_UNIQUEID.get()) << "tried again later";
    // A refused write-back must not notify the listener either.
    EXPECT_EQ(s.listener.slices, 0);
    EXPECT_EQ(other->getNumMapPoints(), 0u);

    // The reference removed before the write-back: nothing added, yet it advances.
    const size_t before = s.map->getNumMapPoints();
    ASSERT_TRUE(s.map->removeKeyframe(s.keyframes[0]->getId()));
    LogCapture log(AR::Common::Logger::VERBOSE);
    s.task->executeWriteBack(s.map);
    EXPECT_EQ(log.count("since reference keyframe 1 has been removed from the map"), 1u);
    EXPECT_EQ(s.map->getNumMapPoints(), before);
    // The last reference moves on because a removed keyframe cannot be processed later; the
    // listener is told even though no point was added.
    EXPECT_EQ(s.lastReference(), 1u);
    EXPECT_EQ(s.listener.slices, 1);
}

// A confirming keyframe that the keyframe remover takes between the read-out
// and the write-back: only its observation is skipped, with the error line. A
// point left with another confirmation is stored with it; one left with none
// is not stored at all (no keyframe would see it).
TEST(MapPointsDensifier, AConfirmingKeyframeRemovedBeforeTheWriteBackLosesOnlyItsObservation) {
    DenseScene s(kFiveViews, false);
    s.task->executeReadOut(s.map);
    s.task->getDensificationFrames(s.task->referenceKeyframe());
    const auto& frames = s.task->densificationFrames();
    ASSERT_GE(frames.size(), 3u);
    s.task->newPoints().push_back(handPoint(*s.task, Vec2F(100, 100))); // confirmed by frame 1 alone
    Helper::PointData twice = handPoint(*s.task, Vec2F(200, 150));
    // The helper zeroes the second confirmation, so it is given a score here to let this point
    // outlive the loss of frame 1.
    twice.observations[2].score = 110.f; // and by frame 2
    s.task->newPoints().push_back(twice);
    // The ids are noted before the removal, since both the log text and the final check need them.
    const auto gone = frames[1]->id.getUniqueId();
    const auto kept = frames[2]->id.getUniqueId();
    bool removed = false;
    for (const auto& k : s.keyframes)
        if (k->getId().getUniqueId() == gone) removed = s.map->removeKeyframe(k->getId());
    ASSERT_TRUE(removed);
    const size_t before = s.map->getNumMapPoints();
    // This counter rises with each point ever stored, so it would expose one that was added and
    // then removed again, which the plain number of points would hide.
    const uint32_t pointsMade = s.map->getMapPointSet().getStats().numEverAdded;
    LogCapture log(AR::Common::Logger::INFO);
    s.task->executeWriteBack(s.map);
    // Both points refer to the removed keyframe, so the error appears once for each.
    EXPECT_EQ(log.count("MapPointsDensifier::addPointsToMap(): Could not find keyframe " + std::to_string(gone.get())), 2u);
    EXPECT_EQ(log.count("Created 1 new MapPoints"), 1u);
    ASSERT_EQ(s.map->getNumMapPoints(), before + 1);
    EXPECT_EQ(s.map->getMapPointSet().getStats().numEverAdded, pointsMade + 1) << "nothing stored for the lone point";
    const auto densified = s.densified();
    ASSERT_EQ(densified.size(), 1u);
    ASSERT_EQ(densified.front()->getObservations().size(), 1u);
    EXPECT_EQ((*densified.front()->getObservations().begin())->getKeyframeId().getUniqueId(), kept);
    EXPECT_TRUE(s.map->checkIntegrity());
    EXPECT_EQ(s.listener.slices, 1);
}

TEST(MapPointsDensifier, AnExitBetweenStepsLeavesNoPoints) {
    DenseScene s(kFiveViews);
    s.task->executeReadOut(s.map);
    // Requested after the read-out, so the task has data to work on and it is the processing step
    // that has to notice the flag.
    s.task->mShallExitASAP.store(true);
    LogCapture log(AR::Common::Logger::INFO);
    s.task->executeProcessing();
    EXPECT_EQ(log.count("MapPointsDensifier::executeProcessing(): Leaving early due to shallExitASAP()"), 1u);
    EXPECT_TRUE(s.task->newPoints().empty());
    // The exit comes before the frames are chosen, hence an empty list and not just missing
    // points.
    EXPECT_TRUE(s.task->densificationFrames().empty());
    // A whole run under an exit request reads nothing and writes nothing.
    const size_t before = s.map->getNumMapPoints();
    // The exit request is still set here, so the run must stop without moving the last reference,
    // and the keyframe stays available for a later run.
    s.run();
    EXPECT_EQ(s.map->getNumMapPoints(), before);
    EXPECT_EQ(s.lastReference(), KeyframeId::INVALID_UNIQUEID.get());
}

} // namespace
