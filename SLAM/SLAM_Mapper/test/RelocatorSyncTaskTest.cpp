/*
 * Checks what the task that keeps a relocaliser's feature database up to date sends, and when.
 * listen collects the ids of keyframes and points, from lists or from a slice; execute compares
 * those objects with the records kept per map in mapDatas and sends the differences as one
 * package. Without a database nothing is sent and the collected ids wait for a later run. The
 * tests therefore change the map, tell the task, run it and read the package from a
 * RecordingFeatureDatabase. Changes made directly to an object need their revision raised by hand
 * where the task goes by revisions.
 */
#include "SLAM/Mapper/RelocatorSyncTask.h"

#include "RecordingFeatureDatabase.h"
#include "SourceMapFixtures.h"

#include "SLAM/SourceMap.h"
#include "SLAM/SourceMapSlice.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::Math::Vec2F;
using AR::Math::Vec3F;
using SLAM::Mapper::RelocatorSyncTask;
using SLAM::Testing::RecordingFeatureDatabase;

// Keyframes 1 and 2 with images, keyframe 3 without; points A and B seen by
// 1 and 2, point C by 3 alone.
struct History {
    SLAM::Testing::MapPtr map = SLAM::Testing::newMap();
    SLAM::CameraVectorPtr rig = SLAM::Testing::stereoRig();
    // Indexed by unique id, so k[0] stays null and k[m.keyframeId] finds the keyframe of a
    // message.
    SLAM::SourceKeyframe::Ptr k[4];
    SLAM::SourceMapPoint::Ptr a, b, c;
    RelocatorSyncTask task{SLAM::Testing::testConfig()};
    // Not attached to the task here: a test assigns featureDatabase itself, and one runs the task
    // without it first.
    AR::Common::SmartPtr<RecordingFeatureDatabase> db{new RecordingFeatureDatabase()};

    History() { populate(); }
    // The keyframes and points above, in a new or just cleared map.
    void populate() {
        // Adding in this order to a new or cleared map gives the keyframes the ids 1 to 3; the
        // handles of an earlier call are overwritten.
        for (int i = 1; i <= 3; ++i) {
            SLAM::Testing::KeyframeRecipe recipe;
            recipe.uid = uint16_t(i);
            recipe.cameraToWorld = SLAM::Testing::poseAt(0.2f * float(i), 0, 0);
            recipe.camera = SLAM::Testing::keyframeCamera(rig, 0);
            recipe.component = 1;
            recipe.timeStamp = 1000 * i;
            k[i] = SLAM::Testing::addKeyframe(*map, recipe);
            // Observations in a keyframe without an image are not sent, so keyframe 3 makes the
            // numbers of checked and sent observations differ.
            if (i < 3) {
                AR::CV::Image8 image(AR::Math::Vec2I(32, 32), 128);
                k[i]->cameraImage = AR::CV::ImageStackT::createWithOwnership(image, 1);
            }
        }
        a = SLAM::Testing::addPoint(*map, Vec3F(0.1f, 0.1f, 3.f));
        b = SLAM::Testing::addPoint(*map, Vec3F(-0.1f, 0.2f, 3.f));
        c = SLAM::Testing::addPoint(*map, Vec3F(0.3f, -0.1f, 3.f));
        // Two points in two keyframes and one in the third make five observations, four of them in
        // keyframes with images.
        for (int i : {1, 2}) {
            SLAM::Testing::observe(*k[i], *a);
            SLAM::Testing::observe(*k[i], *b);
        }
        SLAM::Testing::observe(*k[3], *c);
    }
    void tellAll() {
        SLAM::KeyframeIdVector keyframes;
        for (int i = 1; i <= 3; ++i) keyframes.push_back(k[i]->getId());
        SLAM::MapPointIdVector points;
        for (const auto* p : {a.get(), b.get(), c.get()}) points.push_back(p->getId());
        task.listen(keyframes, points);
    }
    // Either argument may be null and is then left out of its list. Even a call naming an
    // unchanged object makes the next run send a package.
    void tell(const SLAM::SourceKeyframe* keyframe, const SLAM::SourceMapPoint* point) {
        SLAM::KeyframeIdVector keyframes;
        SLAM::MapPointIdVector points;
        if (keyframe)
            keyframes.push_back(keyframe->getId());
        if (point)
            points.push_back(point->getId());
        task.listen(keyframes, points);
    }
    // One run: the counters reset as the mapper resets them.
    void run() {
        // The reset puts the counters to -1, so a run that does no work can be told from one that
        // counted 0.
        task.syncEvent.counting.kpiReset();
        task.execute(map.get());
    }
    // There has to be a package already: back() of an empty vector is undefined.
    const Relocator::IFeatureDatabase::UpdatePackage& last() const { return db->packages.back(); }
};

// One step of a scripted history: what changes, then what the run sends.
struct Step {
    const char* name;
    std::function<void(History&)> change;
    size_t kfNew, kfUpdated, kfRemoved, ptNew, ptUpdated, ptOutlier, obsNew, obsUpdated;
};

TEST(RelocatorSyncTask, ScriptedHistorySendsOnlyWhatMoved) {
    History h;
    // Told before a database is set: the ids must survive the run that sends nothing and go out
    // with the first step.
    h.tellAll();
    h.run();
    EXPECT_TRUE(h.db->packages.empty()) << "no database, no run";
    EXPECT_EQ(h.task.syncEvent.counting.RelocatorSyncTask_numObsChecked, -1);
    h.task.featureDatabase = h.db;

    const Step steps[] = {
        {"database set late: everything collected so far", [](History&) {}, 3, 0, 0, 3, 0, 0, 4, 0},
        {"repeats without change", [](History& s) { s.tellAll(); s.tellAll(); }, 0, 0, 0, 0, 0, 0, 0, 0},
        {"moved point",
         [](History& s) {
             // The position is written directly, so its revision is raised along with it; the
             // task's record keeps that revision as pointRev and would otherwise match.
             s.a->position = Vec3F(0.12f, 0.1f, 3.f);
             ++s.a->positionRevision;
             s.tell(nullptr, s.a.get());
         },
         0, 0, 0, 0, 1, 0, 0, 0},
        {"inlier toggle",
         [](History& s) {
             const SLAM::SourceMapPoint::Observation* o = s.a->getObservationForKeyframe(s.k[1]->getId());
             // The toggle is reported as one updated observation; the point itself is not sent
             // again, as its position did not change.
             ASSERT_TRUE(s.a->setObservationInlier(o->getId(), false));
             s.tell(nullptr, s.a.get());
         },
         0, 0, 0, 0, 0, 0, 0, 1},
        {"outlier point",
         [](History& s) {
             // The revision rises here too, yet the point is listed as an outlier and not as
             // updated as well.
             ++s.b->positionRevision;
             s.b->isValid = false;
             s.tell(nullptr, s.b.get());
         },
         0, 0, 0, 0, 0, 1, 0, 0},
        {"new observation of a known point",
         [](History& s) {
             // So far c was seen by keyframe 3 alone, whose observation is not sent for want of an
             // image. The new one in keyframe 1 has an image and is the first of c to go out.
             SLAM::Testing::observe(*s.k[1], *s.c);
             s.tell(nullptr, s.c.get());
         },
         0, 0, 0, 0, 0, 0, 1, 0},
        {"finalised keyframe",
         [](History& s) {
             s.k[1]->finalized = true;
             s.tell(s.k[1].get(), nullptr);
         },
         0, 1, 0, 0, 0, 0, 0, 0},
        {"pose change",
         [](History& s) {
             // The pose itself is left as it is: the raised revision alone makes the keyframe
             // count as changed.
             ++s.k[1]->revision;
             s.tell(s.k[1].get(), nullptr);
         },
         0, 1, 0, 0, 0, 0, 0, 0},
        {"component change",
         [](History& s) {
             // No revision is raised, so the component has to be compared with the one sent
             // before.
             s.k[2]->mapComponent = 5;
             s.tell(s.k[2].get(), nullptr);
         },
         0, 1, 0, 0, 0, 0, 0, 0},
        {"removed keyframe",
         [](History& s) {
             const SLAM::KeyframeId id = s.k[3]->getId();
             ASSERT_TRUE(s.map->removeKeyframe(id));
             // The removed keyframe is not named to the task, which finds the removal in the map.
             // Keyframe 1 is told because a run with nothing recorded sends no package, and being
             // unchanged it adds nothing to the counts.
             s.tell(s.k[1].get(), nullptr);
         },
         0, 0, 1, 0, 0, 0, 0, 0},
        {"removal goes once", [](History& s) { s.tell(s.k[2].get(), nullptr); }, 0, 0, 0, 0, 0, 0, 0, 0},
        {"image dropped before sending",
         [](History& s) {
             auto d = SLAM::Testing::addPoint(*s.map, Vec3F(0.f, 0.f, 3.f));
             SLAM::Testing::observe(*s.k[2], *d);
             SLAM::Testing::observe(*s.k[1], *d);
             // Both observations were made while the images were there, but what counts is the
             // state when the run sends: keyframe 2's is left out and keyframe 1's goes.
             s.k[2]->clearCameraImage();
             s.tell(nullptr, d.get());
         },
         0, 0, 0, 1, 0, 0, 1, 0},
    };
    size_t packages = 0;
    for (const Step& step : steps) {
        step.change(h);
        h.run();
        // A run after listen sends exactly one package, even if its lists are empty as in the
        // steps without change.
        ASSERT_EQ(h.db->packages.size(), ++packages) << step.name;
        const auto& p = h.last();
        EXPECT_EQ(p.keyframesNew.size(), step.kfNew) << step.name;
        EXPECT_EQ(p.keyframesUpdated.size(), step.kfUpdated) << step.name;
        EXPECT_EQ(p.keyframesRemoved.size(), step.kfRemoved) << step.name;
        EXPECT_EQ(p.pointsNew.size(), step.ptNew) << step.name;
        EXPECT_EQ(p.pointsUpdated.size(), step.ptUpdated) << step.name;
        EXPECT_EQ(p.pointsOutlier.size(), step.ptOutlier) << step.name;
        EXPECT_EQ(p.observationsNew.size(), step.obsNew) << step.name;
        EXPECT_EQ(p.observationsUpdated.size(), step.obsUpdated) << step.name;
        EXPECT_EQ(p.mapId, h.map->getMapInfo().id.instance) << step.name;
        EXPECT_EQ(p.mapName, h.map->getMapInfo().id.id.str()) << step.name;
    }
    // Nothing recorded since: no package, the six counters untouched.
    h.run();
    EXPECT_EQ(h.db->packages.size(), packages);
    const auto& n = h.task.syncEvent.counting;
    for (int32_t v : {n.RelocatorSyncTask_numObsChecked, n.RelocatorSyncTask_numObsAdded,
                      n.RelocatorSyncTask_numMapptsAdded, n.RelocatorSyncTask_numMapptsRemoved,
                      n.RelocatorSyncTask_numkfsAdded, n.RelocatorSyncTask_numkfsRemoved})
        EXPECT_EQ(v, -1);
}

TEST(RelocatorSyncTask, MessagesCarryTheObjectsState) {
    History h;
    h.task.featureDatabase = h.db;
    h.tellAll();
    LogCapture log(AR::Common::Logger::INFO);
    h.run();
    ASSERT_EQ(h.db->packages.size(), 1u);
    const auto& p = h.last();
    EXPECT_TRUE(log.contains("RelocatorSyncTask::execute(): Finished with"));
    EXPECT_TRUE(log.contains("for 3 keyframes (3 in map), 3 map points (3 in map) and 5 observations (5 updated)"));
    EXPECT_TRUE(log.contains("RelocatorSyncTask ["));
    const auto& n = h.task.syncEvent.counting;
    // All five observations are looked at, but the one in keyframe 3 is not sent, which leaves
    // four added.
    EXPECT_EQ(n.RelocatorSyncTask_numObsChecked, 5);
    EXPECT_EQ(n.RelocatorSyncTask_numObsAdded, 4);
    EXPECT_EQ(n.RelocatorSyncTask_numMapptsAdded, 3);
    EXPECT_EQ(n.RelocatorSyncTask_numMapptsRemoved, 0);
    EXPECT_EQ(n.RelocatorSyncTask_numkfsAdded, 3);
    EXPECT_EQ(n.RelocatorSyncTask_numkfsRemoved, 0);
    for (const auto& m : p.keyframesNew) {
        const SLAM::SourceKeyframe& k = *h.k[m.keyframeId];
        EXPECT_EQ(m.uuid, k.getUUID());
        EXPECT_EQ(m.pose.translation(), k.getInversePose().translation()) << "camera to map";
        // Holds for keyframe 3 as well, where both pointers are null.
        EXPECT_EQ(m.images.get(), k.getCameraImage().get());
        EXPECT_EQ(m.timeStamp, 1000 * int64_t(m.keyframeId));
        // The recipe's component, 1 for these keyframes.
        EXPECT_EQ(m.extra, 1u);
        EXPECT_TRUE(m.camera);
    }
    for (const auto& m : p.observationsNew) {
        // The message carries the unique id alone, so the point is looked up without a slot.
        const SLAM::SourceMapPoint* point = h.map->getMapPointSet().getMapPoint(
            SLAM::MapPointId(SLAM::MapPointId::UniqueId(m.pointId)));
        ASSERT_TRUE(point);
        const auto* o = point->getObservationForKeyframe(h.k[m.keyframeId]->getId());
        ASSERT_TRUE(o);
        // Pixels are rounded to the nearest by adding a half and truncating, as they are sent as
        // 16-bit whole numbers.
        EXPECT_EQ(m.x, uint16_t(o->location[0] + 0.5f));
        EXPECT_EQ(m.y, uint16_t(o->location[1] + 0.5f));
        EXPECT_EQ(m.inlier, 1);
    }
    for (const auto& m : p.pointsNew) {
        const SLAM::SourceMapPoint* point = h.map->getMapPointSet().getMapPoint(
            SLAM::MapPointId(SLAM::MapPointId::UniqueId(m.pointId)));
        ASSERT_TRUE(point);
        EXPECT_EQ(m.position, point->getPosition());
    }

    // The finalised keyframe's update carries its images, a later pose change none.
    h.k[1]->finalized = true;
    h.tell(h.k[1].get(), nullptr);
    h.run();
    ASSERT_EQ(h.last().keyframesUpdated.size(), 1u);
    EXPECT_TRUE(h.last().keyframesUpdated[0].images);
    ++h.k[1]->revision;
    h.tell(h.k[1].get(), nullptr);
    h.run();
    ASSERT_EQ(h.last().keyframesUpdated.size(), 1u);
    EXPECT_FALSE(h.last().keyframesUpdated[0].images);
}

TEST(RelocatorSyncTask, PixelRoundingAndSlices) {
    History h;
    h.task.featureDatabase = h.db;
    auto d = SLAM::Testing::addPoint(*h.map, Vec3F(0.f, 0.f, 3.f));
    SLAM::Testing::observe(*h.k[1], *d);
    SLAM::Testing::observe(*h.k[2], *d);
    // The locations are overwritten to reach the rounding bounds in keyframe 1 and values no pixel
    // can have in keyframe 2.
    for (SLAM::SourceMapPoint::Observation* o : d->getObservations())
        o->location = o->keyframeId.getUniqueId() == h.k[1]->getId().getUniqueId() ? Vec2F(10.49f, 10.5f)
                                                                                   : Vec2F(-0.7f, 70000.f);
    SLAM::SourceMapSlice slice;
    slice.reset(h.map.get());
    // Added twice on purpose: the slice or the task has to merge the two. Its keyframes are not
    // named, yet both observations go out with the point.
    slice.addMapPoint(d->getId());
    slice.addMapPoint(d->getId());
    h.task.listen(slice);
    h.run();
    ASSERT_EQ(h.db->packages.size(), 1u);
    ASSERT_EQ(h.last().pointsNew.size(), 1u) << "each id once";
    ASSERT_EQ(h.last().observationsNew.size(), 2u);
    for (const auto& m : h.last().observationsNew) {
        if (m.keyframeId == 1) {
            // 10.49 + 0.5 = 10.99 truncates to 10, while 10.5 + 0.5 = 11 is a pixel further.
            EXPECT_EQ(m.x, 10);
            EXPECT_EQ(m.y, 11);
        } else {
            // -0.7 + 0.5 = -0.2 is still below zero and 70000 exceeds 65535, so neither fits a
            // 16-bit pixel; both come out as the marker 0xFFFF instead of a wrapped value.
            EXPECT_EQ(m.x, 0xFFFF) << "no pixel";
            EXPECT_EQ(m.y, 0xFFFF);
        }
    }
}

// The sent revisions grow to the observation's slot; a slot taken by another
// observation (another unique id) holds nothing sent of it.
TEST(RelocatorSyncTask, ObservationRevisionsAreKeptPerSlot) {
    using Id = SLAM::ObservationId;
    RelocatorSyncTask::ObsRevVector revisions;
    // getObsRev returns a reference, so the same call serves to read and to store. Slot 20 lies
    // past the end, and the vector grows to 21 entries, the new ones without a revision.
    RelocatorSyncTask::getObsRev(revisions, Id(Id::UniqueId(7), Id::SlotId(20))) = 3;
    ASSERT_EQ(revisions.size(), 21u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(revisions[i].revision, RelocatorSyncTask::INVALID_OBSREV);
    EXPECT_EQ(RelocatorSyncTask::getObsRev(revisions, Id(Id::UniqueId(7), Id::SlotId(20))), 3);
    EXPECT_EQ(RelocatorSyncTask::getObsRev(revisions, Id(Id::UniqueId(2), Id::SlotId(4))), RelocatorSyncTask::INVALID_OBSREV);
    // Asking is not without effect: the entry holds unique id 7, so it is reset and handed to 8.
    // The checks here depend on their order, and the stored 3 is gone for good.
    EXPECT_EQ(RelocatorSyncTask::getObsRev(revisions, Id(Id::UniqueId(8), Id::SlotId(20))), RelocatorSyncTask::INVALID_OBSREV)
        << "a later observation in the slot";
    EXPECT_EQ(RelocatorSyncTask::getObsRev(revisions, Id(Id::UniqueId(7), Id::SlotId(20))), RelocatorSyncTask::INVALID_OBSREV)
        << "the slot's entry is the later one's now";
    EXPECT_EQ(revisions.size(), 21u);
}

// A point that stays while the keyframes that see it come and go (its
// sighting in keyframe 1 dropped and made anew, round after round): each new
// sighting is sent once, and its record holds an entry per observation slot,
// not one per observation it ever had.
TEST(RelocatorSyncTask, APointSeenAnewRoundAfterRoundKeepsARecordOfItsSlots) {
    History h;
    h.task.featureDatabase = h.db;
    h.tellAll();
    h.run();
    // Both references stay good over the rounds below because the maps hold their records through
    // pointers, and the records of a map and a point still present are kept.
    const RelocatorSyncTask::MapData& data = *h.task.mapDatas.begin()->second;
    const uint32_t id = h.a->getId().getUniqueId().get();
    ASSERT_EQ(data.mapPointInfos.count(id), 1u);
    const RelocatorSyncTask::MapPointInfo& info = *data.mapPointInfos.find(id)->second;
    const size_t slots = h.a->getObservations().getNumSlots();
    ASSERT_EQ(slots, 2u);
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        const SLAM::SourceMapPoint::Observation* o = h.a->getObservationForKeyframe(h.k[1]->getId());
        ASSERT_NE(o, nullptr);
        // The link is cut on both sides, in the point and in the keyframe, before the same
        // sighting is made again.
        ASSERT_TRUE(h.a->removeObservation(o->getId()));
        ASSERT_TRUE(h.k[1]->removeObservation(h.a->getId()));
        SLAM::Testing::observe(*h.k[1], *h.a, 400.f, Vec2F(0.25f * float(round % 4), 0.f));
        h.tell(nullptr, h.a.get());
        h.run();
        // The sighting takes the freed slot under a new unique id, so the revision left there by
        // its predecessor does not hide it, and it is sent as new and not as updated.
        ASSERT_EQ(h.last().observationsNew.size(), 1u) << "round " << round;
        EXPECT_EQ(h.last().observationsNew[0].keyframeId, 1);
        EXPECT_EQ(h.last().observationsUpdated.size(), 0u) << "round " << round;
    }
    EXPECT_GE(int(h.a->getObservationForKeyframe(h.k[1]->getId())->getId().getUniqueId().get()), kRounds)
        << "the ids rose";
    EXPECT_EQ(h.a->getObservations().getNumSlots(), slots);
    // Two keyframes see the point, so two entries suffice after 40 rounds; a record indexed by
    // unique id would have more than 40.
    EXPECT_EQ(info.obsRevs.size(), slots);
}

TEST(RelocatorSyncTask, TwoMapsKeepTheirOwnRecords) {
    History first, second;
    first.task.featureDatabase = first.db;
    first.tellAll();
    first.run();
    // The second map's objects carry the same ids but are new to the task.
    second.tellAll();
    second.task.listen(SLAM::KeyframeIdVector(), SLAM::MapPointIdVector());
    SLAM::KeyframeIdVector keyframes;
    SLAM::MapPointIdVector points;
    for (int i = 1; i <= 3; ++i) keyframes.push_back(second.k[i]->getId());
    for (const auto* p : {second.a.get(), second.b.get(), second.c.get()}) points.push_back(p->getId());
    // The ids say nothing of their map; the map given to execute decides which records they are
    // compared with. The ids 1 to 3 were sent for the first map already and still count as new for
    // the second.
    first.task.listen(keyframes, points);
    first.task.execute(second.map.get());
    ASSERT_EQ(first.db->packages.size(), 2u);
    EXPECT_EQ(first.db->packages[1].pointsNew.size(), 3u);
    EXPECT_EQ(first.db->packages[1].keyframesNew.size(), 3u);
    EXPECT_EQ(first.db->packages[1].mapName, second.map->getMapInfo().id.id.str());
    // The first map's records are kept beside the second's, so sending one map does not make the
    // other start over.
    EXPECT_EQ(first.task.mapDatas.size(), 2u);
}

TEST(RelocatorSyncTask, ANewGenerationOfTheMapIsSentAfresh) {
    History h;
    h.task.featureDatabase = h.db;
    h.tellAll();
    h.run();
    ASSERT_TRUE(h.map->removeKeyframeGroup(h.k[3]->getId()));
    // Keyframe 3 and point c are told as well although they have left the map. Ids that no longer
    // lead to an object are passed over, and the removal is reported once.
    h.tellAll();
    h.run();
    ASSERT_EQ(h.db->packages.size(), 2u);
    EXPECT_EQ(h.last().keyframesRemoved.size(), 1u);

    // The cleared map starts its ids again; the receiver empties its copy
    // for the new generation, so every object is new to it.
    const uint16_t generation = h.map->getMapInfo().id.instance;
    h.map->clear();
    ASSERT_NE(h.map->getMapInfo().id.instance, generation);
    h.populate();
    // The ids repeat those of the old generation, so records compared by id alone would take these
    // objects for ones already sent.
    ASSERT_EQ(h.k[1]->getId().getUniqueId().get(), 1);
    h.tellAll();
    h.run();
    ASSERT_EQ(h.db->packages.size(), 3u);
    EXPECT_EQ(h.last().mapId, h.map->getMapInfo().id.instance);
    EXPECT_EQ(h.last().keyframesNew.size(), 3u);
    EXPECT_EQ(h.last().keyframesUpdated.size(), 0u);
    EXPECT_EQ(h.last().pointsNew.size(), 3u);
    EXPECT_EQ(h.last().pointsUpdated.size(), 0u);
    EXPECT_EQ(h.last().observationsNew.size(), 4u);
    // The removal sent for the old generation must not be repeated for the new one, whose keyframe
    // 3 exists again.
    EXPECT_EQ(h.last().keyframesRemoved.size(), 0u);
    ASSERT_TRUE(h.map->removeKeyframeGroup(h.k[2]->getId()));
    h.tellAll();
    h.run();
    ASSERT_EQ(h.db->packages.size(), 4u);
    ASSERT_EQ(h.last().keyframesRemoved.size(), 1u) << "the new generation's first removal";
    EXPECT_EQ(h.last().keyframesRemoved[0].keyframeId, 2);
    // The new generation's records take the place of the old ones, so clearing a map repeatedly
    // does not pile up entries.
    EXPECT_EQ(h.task.mapDatas.size(), 1u);
}

// A point whose last keyframe goes leaves the map: its record goes at the
// next run, which tells the relocaliser it left (once) and sends nothing more
// of it, and a new point takes the record.
TEST(RelocatorSyncTask, TheRecordOfAPointThatLeftTheMapGoesAndIsTakenAgain) {
    History h;
    h.task.featureDatabase = h.db;
    h.tellAll();
    h.run();
    ASSERT_EQ(h.task.mapDatas.size(), 1u);
    // Held over the runs below, to see the same records change.
    const RelocatorSyncTask::MapData& data = *h.task.mapDatas.begin()->second;
    ASSERT_EQ(data.mapPointInfos.size(), 3u);
    const uint32_t gone = h.c->getId().getUniqueId().get();
    ASSERT_TRUE(h.map->removeKeyframeGroup(h.k[3]->getId())); // the only keyframe that sees c
    // The map has dropped the point, but h.c still holds the object, so its ids can be read after
    // the removal.
    ASSERT_EQ(h.map->getMapPointSet().getMapPoint(h.c->getUUID()), nullptr);
    // Names c once more, so the empty lists below show that a point no longer in the map is not
    // sent even when told.
    h.tellAll();
    h.run();
    EXPECT_EQ(data.mapPointInfos.count(gone), 0u);
    EXPECT_EQ(data.mapPointInfos.size(), 2u);
    // The record is set aside for reuse, not freed: it moves from the points' table to the free
    // list.
    EXPECT_EQ(data.freeMapPointInfos.size(), 1u);
    ASSERT_EQ(h.db->packages.size(), 2u);
    EXPECT_EQ(h.last().keyframesRemoved.size(), 1u);
    ASSERT_EQ(h.last().pointsRemoved.size(), 1u);
    EXPECT_EQ(h.last().pointsRemoved[0].pointId, gone);
    EXPECT_EQ(h.last().pointsNew.size() + h.last().pointsUpdated.size() + h.last().pointsOutlier.size(), 0u);
    EXPECT_EQ(h.last().observationsNew.size() + h.last().observationsUpdated.size(), 0u);

    auto d = SLAM::Testing::addPoint(*h.map, Vec3F(0.f, 0.2f, 3.f));
    SLAM::Testing::observe(*h.k[1], *d);
    h.tell(nullptr, d.get());
    h.run();
    // The new point took the one spare record, which leaves the free list empty.
    EXPECT_TRUE(data.freeMapPointInfos.empty());
    ASSERT_EQ(data.mapPointInfos.count(d->getId().getUniqueId().get()), 1u);
    const RelocatorSyncTask::MapPointInfo& taken = *data.mapPointInfos.find(d->getId().getUniqueId().get())->second;
    // The record has to describe d from here on: a revision left over from c could make the new
    // point look as if it had been sent.
    EXPECT_EQ(taken.pointRev, d->positionRevision);
    EXPECT_EQ(taken.obsRevs.size(), 1u);
    EXPECT_EQ(h.last().pointsNew.size(), 1u);
    EXPECT_EQ(h.last().observationsNew.size(), 1u);
    // c's removal went out with the package before and is not told twice.
    EXPECT_TRUE(h.last().pointsRemoved.empty());
}

TEST(RelocatorSyncTask, NameAndEnabledFlag) {
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();
    // Set before the task is made, which takes its settings from the configuration passed to the
    // constructor.
    config.SLAM.Mapper.SynchronousTasks.RelocatorSyncTask.enabled = false;
    RelocatorSyncTask task(config);
    EXPECT_FALSE(task.isEnabled());
    EXPECT_STREQ(task.getName(), "RelocatorSyncTask");
    EXPECT_TRUE(task.updatePackage.mapName.empty());
    // Before the first run the package belongs to no map: its name is empty and its id is 0xFFFF.
    EXPECT_EQ(task.updatePackage.mapId, 0xFFFF);
    // The room for observations is reserved at construction. The check is a lower bound because
    // reserve may provide more than was asked for.
    EXPECT_GE(task.updatePackage.observationsNew.capacity(), 4096u);
}

} // namespace
