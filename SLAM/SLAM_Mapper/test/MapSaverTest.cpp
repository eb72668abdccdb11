/*
 * Builds small maps in a scene, lets a MapSaver write them into a FileMap container and checks the
 * records that come out. A test adds keyframes, groups and walls of points, calls finish(),
 * schedules a map or anchor job on the saver and then has scene.run() carry it out; until that run
 * the job is merely pending. The saved map is read back through savedMap(). Mapper and saver are
 * built on the fixture's config, and tests switch the saver on or off there even after it was
 * constructed.
 */
#include "SLAM/Mapper/MapSaver.h"

#include "LogCapture.h"
#include "MapFileScene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using SLAM::Mapper::MapSaver;

// The explicit length of 16 keeps zero bytes, which a C-string conversion would stop at.
// std::string compares its bytes as unsigned values, so 0x80 is greater than 0x7f.
std::string raw(const AR::Common::UUID& id) { return std::string(reinterpret_cast<const char*>(id.bytes), 16); }

// Checks neighbours through the generated key comparison, since a binary search by key depends on
// that order. Equal neighbours pass, so duplicates are not caught here, and a vector of zero or
// one records counts as sorted. The vector must not be null.
template <typename V>
bool sortedByKey(const V* vector) {
    // Starting at 1 keeps i - 1 from wrapping, as the index is unsigned.
    for (flatbuffers::uoffset_t i = 1; i < vector->size(); ++i)
        if (vector->Get(i)->KeyCompareLessThan(vector->Get(i - 1)))
            return false;
    return true;
}

// The config comes from the ConfiguredMapper base, which is constructed before the members, so
// mapper and saver can take it in their initialisers. The member order matters too: scene needs
// mapper.
struct SaverTest : ::testing::Test, ConfiguredMapper {
    StandInMapper mapper{config};
    MapFileScene scene{mapper, "saved"};
    MapSaver saver{config};
    FileMap::FMapData data;

    // EXPECT_TRUE does not stop the test, so on an invalid container the failure is recorded and
    // getFMap() is still called. Callers use the result without a null check.
    const FileMap::FMap* savedMap() {
        EXPECT_TRUE(data.isValid());
        return data.getFMap();
    }
    // A set hides a keyframe that was written twice, so a test that cares about duplicates has to
    // compare the vector's size as well.
    std::set<std::string> savedKeyframes() {
        std::set<std::string> ids;
        for (const FileMap::Keyframe* k : *savedMap()->sourceMap()->keyframes())
            ids.insert(k->id()->str());
        return ids;
    }
};

// Scheduling without running keeps the job pending for the whole table. Name and generation must
// both match: with (saved, 3) pending, that id gives 1, while (saved, 4) and (savee, 3) give 0.
TEST_F(SaverTest, PriorityOnlyForThePendingJobsExactMap) {
    MapId pending = namedMapId("saved", 3);
    SLAM::Mapper::AsynchronousMapperTask::MapSummary summary;
    summary.mapId = pending;
    EXPECT_EQ(saver.estimatePriority(summary), 0.f) << "idle";
    ASSERT_TRUE(saver.scheduleSaveMap(pending, data));
    struct Case {
        const char* name;
        MapId id;
        float priority;
    } cases[] = {{"same", namedMapId("saved", 3), 1.f},
                 {"other generation", namedMapId("saved", 4), 0.f},
                 {"other name", namedMapId("savee", 3), 0.f},
                 {"empty name", MapId(), 0.f}};
    for (const Case& c : cases) {
        summary.mapId = c.id;
        EXPECT_EQ(saver.estimatePriority(summary), c.priority) << c.name;
    }
}

// Both refusals name the job that is pending, not the kind that was asked for, so the rejected
// anchor request logs SAVING_MAP as well. A refused request must leave the pending job intact: the
// later run still fills data.
TEST_F(SaverTest, ABusySaverRefusesWithTheKindOfThePendingJob) {
    scene.keyframe(0, poseAt(0, 0, 0), true);
    scene.wall(12, {0});
    scene.finish();
    FileMap::FMapData second;
    ASSERT_TRUE(saver.scheduleSaveMap(scene.id(), data));
    {
        LogCapture log(AR::Common::Logger::ERROR);
        EXPECT_FALSE(saver.scheduleSaveMap(scene.id(), second));
        EXPECT_FALSE(saver.scheduleSaveAnchor(scene.id(), AR::Common::UUID(), second));
        EXPECT_EQ(log.count("MapSaver::scheduleSaveMap: Failed because MapSaver is still busy with previous task: "
                            "SAVING_MAP"),
                  1u);
        EXPECT_EQ(log.count("MapSaver::scheduleSaveAnchor: Failed because MapSaver is still busy with previous "
                            "task: SAVING_MAP"),
                  1u);
    }
    EXPECT_EQ(saver.getStatus(), uint32_t(MapSaver::SAVING_MAP));
    scene.run(saver);
    EXPECT_EQ(saver.getStatus(), uint32_t(MapSaver::IDLE));
    EXPECT_GT(data.size(), 0u);
    EXPECT_TRUE(saver.scheduleSaveMap(scene.id(), second)) << "accepted again once the job ended";
}

// The setting changes after the saver was constructed, so isEnabled() has to follow the live
// config. A refusal leaves the status at IDLE.
TEST_F(SaverTest, ADisabledSaverRefusesJobsItWouldNeverRun) {
    config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled = false;
    LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_FALSE(saver.isEnabled());
    EXPECT_FALSE(saver.scheduleSaveMap(scene.id(), data));
    EXPECT_EQ(log.count("MapSaver::scheduleSaveMap: Failed because MapSaver is disabled"), 1u);
    EXPECT_EQ(saver.getStatus(), uint32_t(MapSaver::IDLE));
}

TEST_F(SaverTest, WholeMapRecordsAndKeys) {
    // Keyframe UUIDs with zero bytes and first bytes on both sides of 0x80.
    AR::Common::UUID ids[3];
    // The expected order is ids[2] (00 ff), ids[1] (7f), ids[0] (80). Compared as signed chars,
    // 0x80 would be -128 and come first; read as a C string, ids[2] would end at its first byte
    // and be empty.
    ids[0].bytes[0] = 0x80;
    ids[1].bytes[0] = 0x7f;
    ids[1].bytes[15] = 1;
    ids[2].bytes[0] = 0x00;
    ids[2].bytes[1] = 0xff;
    scene.keyframe(0, poseAt(0, 0, 0), true, 0, &ids[0]);
    scene.keyframe(1, poseAt(0.1f, 0, 0), false, 0, &ids[1]);
    scene.keyframe(2, poseAt(0.5f, 0, 0), true, 0, &ids[2]);
    scene.group(0, {1});
    // Fifteen points seen by three keyframes give 45 observations; the single point added below
    // brings one more, from keyframe 0.
    scene.wall(15, {0, 1, 2});
    SourceMapPoint::Ptr outlier = scene.point(AR::Math::Vec3F(1, 1, 5));
    observe(*scene.keyframes[0], *outlier);
    scene.finish();
    outlier->isValid = false; // its observations stay inlier
    scene.map->addAnchor(
        SourceAnchor::Ptr(new SourceAnchor(poseAt(0.f, 0.f, 1.f), SourceAnchor::createUniqueId(), *scene.map)));
    config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled = true;
    // This id belongs to the container. The map information must carry testDeviceID instead, and
    // the container must keep phone-7 through the save.
    data.setDeviceId("phone-7");
    ASSERT_TRUE(saver.scheduleSaveMap(scene.id(), data));
    scene.run(saver);
    const FileMap::FMap* fmap = savedMap();
    const FileMap::SourceMap* sm = fmap->sourceMap();

    ASSERT_EQ(fmap->cameraData()->cameras()->size(), 3u) << "one camera record per keyframe";
    EXPECT_TRUE(sortedByKey(fmap->cameraData()->cameras()));
    ASSERT_EQ(sm->keyframes()->size(), 3u);
    EXPECT_TRUE(sortedByKey(sm->keyframes()));
    EXPECT_EQ(sm->keyframes()->Get(0)->id()->str(), raw(ids[2]));
    EXPECT_EQ(sm->keyframes()->Get(1)->id()->str(), raw(ids[1]));
    EXPECT_EQ(sm->keyframes()->Get(2)->id()->str(), raw(ids[0])) << "0x80 sorts after 0x7f";
    for (const FileMap::Keyframe* k : *sm->keyframes()) {
        EXPECT_EQ(k->id()->size(), 16u);
        const bool primary = k->id()->str() != raw(ids[1]);
        EXPECT_EQ(k->isPrimary(), primary);
        // A keyframe finds its camera by hash. Camera records are sorted on their own key, so a
        // position in that vector does not tell which keyframe a camera belongs to.
        bool hashFound = false;
        for (const FileMap::Camera* c : *fmap->cameraData()->cameras())
            hashFound = hashFound || c->hash() == k->cameraHash();
        EXPECT_TRUE(hashFound);
        // Fatal, because the next line dereferences the image.
        ASSERT_NE(k->image(), nullptr);
        EXPECT_EQ(k->image()->pixels()->size(), 16u * 12u);
    }
    EXPECT_EQ(sm->mapPoints()->size(), 15u) << "no record of the outlier point";
    EXPECT_TRUE(sortedByKey(sm->mapPoints()));
    // 3 x 15 + 1 makes 46, so the saved map contains one observation whose map point has no
    // record.
    EXPECT_EQ(sm->observations()->size(), 3u * 15u + 1u)
        << "the keyframe still marks its observation of the outlier inlier";
    EXPECT_TRUE(sortedByKey(sm->observations()));
    for (const FileMap::Observation* o : *sm->observations())
        EXPECT_EQ(o->id()->size(), 32u);
    EXPECT_TRUE(sortedByKey(sm->connectivityGraphEdges()));
    // Keyframes 0 and 2 are the primaries. Keyframe 2 has no secondaries, yet its group needs an
    // empty vector, not a missing one, because size() is called on it below.
    ASSERT_EQ(sm->primaryAndSecondaryKeyframeGroups()->size(), 2u);
    for (const auto* g : *sm->primaryAndSecondaryKeyframeGroups())
        if (g->primaryKeyframeId()->str() == raw(ids[0])) {
            ASSERT_EQ(g->secondaryKeyframeIds()->size(), 1u);
            EXPECT_EQ(g->secondaryKeyframeIds()->Get(0)->str(), raw(ids[1]));
        } else {
            EXPECT_EQ(g->secondaryKeyframeIds()->size(), 0u);
        }
    EXPECT_EQ(sm->mapInfo()->deviceId()->str(), "testDeviceID");
    EXPECT_EQ(sm->mapInfo()->mapId()->str(), scene.id().id.str());
    EXPECT_EQ(sm->mapInfo()->mapRevision(), scene.map->getMapRevision());
    EXPECT_EQ(data.getDeviceId(), "phone-7");
    ASSERT_EQ(fmap->anchorData()->anchors()->size(), 1u);
    const FileMap::Anchor* anchor = fmap->anchorData()->anchors()->Get(0);
    // 32 hex digits and 4 hyphens make 36 characters, while the keyframe reference uses the same
    // raw 16 bytes that keyframe records have as their id.
    EXPECT_EQ(anchor->id()->size(), 36u) << "text UUID";
    EXPECT_EQ(anchor->referenceKeyframeId()->size(), 16u) << "raw UUID";

    // The builder writes back to front, so what is built later lies lower:
    // observations, map points, edges, keyframes, groups, then the map information.
    const void* built[] = {sm->observations(), sm->mapPoints(), sm->connectivityGraphEdges(), sm->keyframes(),
                           sm->primaryAndSecondaryKeyframeGroups(), sm->mapInfo()};
    // Addresses must fall from one entry to the next; they can be compared because these objects
    // lie in one buffer. If build steps change places, the printed i tells which pair is out of
    // order.
    for (size_t i = 1; i < sizeof(built) / sizeof(built[0]); ++i)
        EXPECT_GT(static_cast<const uint8_t*>(built[i - 1]), static_cast<const uint8_t*>(built[i])) << i;
    // Goes further than the loop: the observation vector must be built before this map-point
    // record, not just before the map-point vector. Only the first record by key is looked at. The
    // casts go through void because the two pointer types are unrelated.
    EXPECT_GT(static_cast<const uint8_t*>(static_cast<const void*>(sm->observations())),
              static_cast<const uint8_t*>(static_cast<const void*>(sm->mapPoints()->Get(0))))
        << "the observation vector before the first map-point record";
}

// A point whose last keyframe went has left the map: the next saved map holds
// neither it nor an observation of it; the points another keyframe sees stay.
TEST_F(SaverTest, PointsOnlyARemovedKeyframeSawAreNotSaved) {
    scene.keyframe(0, poseAt(0, 0, 0), true);
    scene.keyframe(1, poseAt(0.1f, 0, 0), true);
    scene.keyframe(2, poseAt(0.5f, 0, 0), true);
    scene.wall(12, {0, 1});
    scene.wall(6, {1, 2}, 2.f);
    scene.wall(5, {2}, 4.f);
    scene.finish();
    // Left are the 12 points of keyframes 0 and 1 and the 6 that keyframe 1 still sees: 18 points
    // with 2 x 12 + 6 = 30 observations.
    ASSERT_TRUE(scene.map->removeKeyframeGroup(scene.keyframes[2]->getId()));
    config.SLAM.Mapper.AsynchronousMapperTaskManager.MapSaver.enabled = true;
    ASSERT_TRUE(saver.scheduleSaveMap(scene.id(), data));
    scene.run(saver);
    const FileMap::SourceMap* sm = savedMap()->sourceMap();
    ASSERT_EQ(sm->keyframes()->size(), 2u);
    EXPECT_EQ(sm->mapPoints()->size(), 18u);
    EXPECT_EQ(sm->observations()->size(), 2u * 12u + 6u);
    std::set<std::string> saved;
    for (const FileMap::MapPoint* p : *sm->mapPoints()) saved.insert(p->id()->str());
    // Points are kept in the order the walls were added, so 0 to 17 belong to the first two walls
    // and 18 to 22 to the last one.
    for (size_t i = 18; i < scene.points.size(); ++i) EXPECT_EQ(saved.count(raw(scene.points[i]->getUUID())), 0u) << i;
}

// The anchor job on a covisibility graph built from shared points: R (the
// reference) sees 20 points; a neighbour must share at least 10 of them.
struct AnchorJobTest : SaverTest {
    AR::Common::UUID anchorId;
    // Call it after the keyframes, groups and walls are in place, because it finishes the scene.
    // The anchor sits at the origin, where keyframe 0 stands, and the last check makes sure that
    // this keyframe became its reference. ASSERT macros need a void function, and a failure here
    // returns from the helper alone, so the calling test goes on.
    void anchorAtFirstKeyframe() {
        scene.finish();
        SourceAnchor::Ptr a(new SourceAnchor(poseAt(0.f, 0.f, 0.f), SourceAnchor::createUniqueId(), *scene.map));
        anchorId = a->getId();
        ASSERT_TRUE(scene.map->addAnchor(a));
        ASSERT_EQ(a->getReferenceKeyframe().get(), scene.keyframes[0].get());
    }
};

// The map has two keyframes, yet the message reports 2 neighbors: the reference is counted too.
// One other keyframe is therefore below the minimum, even with 20 shared points.
TEST_F(AnchorJobTest, OneNeighbourIsNotEnough) {
    scene.keyframe(0, poseAt(0, 0, 0), true);
    scene.keyframe(2, poseAt(0.4f, 0, 0), true);
    scene.wall(20, {0, 1});
    anchorAtFirstKeyframe();
    const size_t before = data.size();
    LogCapture log(AR::Common::Logger::ERROR);
    ASSERT_TRUE(saver.scheduleSaveAnchor(scene.id(), anchorId, data));
    scene.run(saver);
    EXPECT_EQ(log.count("MapSaver::executeReadOut: Reference keyframe of anchor " + anchorId.str() +
                        " doesn't have enough neighbors (2) - cannot be saved"),
              1u);
    EXPECT_EQ(saver.getStatus(), uint32_t(MapSaver::IDLE));
    EXPECT_EQ(data.size(), before) << "container unchanged";
}

// The map has no anchor, and scheduling still succeeds: the lookup happens in executeReadOut(),
// during the run. The job must then end by itself, otherwise the saver would stay busy and refuse
// later requests.
TEST_F(AnchorJobTest, AnUnknownAnchorEndsTheJob) {
    scene.keyframe(0, poseAt(0, 0, 0), true);
    scene.wall(12, {0});
    scene.finish();
    AR::Common::UUID unknown;
    unknown.bytes[3] = 9;
    LogCapture log(AR::Common::Logger::ERROR);
    ASSERT_TRUE(saver.scheduleSaveAnchor(scene.id(), unknown, data));
    scene.run(saver);
    EXPECT_EQ(log.count("MapSaver::executeReadOut: Anchor with UUID " + unknown.str() + " not found"), 1u);
    EXPECT_EQ(saver.getStatus(), uint32_t(MapSaver::IDLE));
    EXPECT_EQ(data.size(), 0u);
}

TEST_F(AnchorJobTest, ASecondaryNeighbourBringsItsGroupOnceAndEdgesStayInside) {
    // 0: R (primary); 1: R's secondary; 2: primary P with secondary 3; 4: a
    // primary; 5: a primary outside the neighbourhood that shares points with P only.
    scene.keyframe(0, poseAt(0, 0, 0), true);
    scene.keyframe(1, poseAt(0.1f, 0, 0), false);
    scene.keyframe(2, poseAt(3, 0, 0), true);
    scene.keyframe(3, poseAt(3.1f, 0, 0), false);
    scene.keyframe(4, poseAt(3.2f, 0, 0), true);
    scene.keyframe(5, poseAt(6, 0, 0), true);
    scene.group(0, {1});
    scene.group(2, {3});
    scene.wall(20, {0, 1, 2, 3, 4}); // P and its secondary are both neighbours
    // 12 shared points are above the limit of 10, so P and keyframe 5 are connected in the graph.
    // Keyframe 5 has no point in common with R, so it must stay out, and so must its edge to P.
    scene.wall(12, {2, 5}, 5.f);     // P and the outsider
    anchorAtFirstKeyframe();
    ASSERT_TRUE(saver.scheduleSaveAnchor(scene.id(), anchorId, data));
    scene.run(saver);
    const std::set<std::string> expected = {raw(scene.keyframes[0]->getUUID()), raw(scene.keyframes[1]->getUUID()),
                                            raw(scene.keyframes[2]->getUUID()), raw(scene.keyframes[3]->getUUID()),
                                            raw(scene.keyframes[4]->getUUID())};
    EXPECT_EQ(savedKeyframes(), expected);
    const FileMap::FMap* fmap = savedMap();
    EXPECT_EQ(fmap->sourceMap()->keyframes()->size(), 5u) << "P written once although it and its secondary are neighbours";
    EXPECT_EQ(fmap->cameraData()->cameras()->size(), 5u);
    ASSERT_EQ(fmap->anchorData()->anchors()->size(), 1u);
    EXPECT_EQ(fmap->anchorData()->anchors()->Get(0)->referenceKeyframeId()->str(), raw(scene.keyframes[0]->getUUID()));
    bool selfEdge = false;
    for (const auto* e : *fmap->sourceMap()->connectivityGraphEdges()) {
        // The key is two raw ids in a row, 16 bytes each.
        const std::string from = e->keyframeIds()->str().substr(0, 16), to = e->keyframeIds()->str().substr(16);
        EXPECT_TRUE(expected.count(from) && expected.count(to)) << "an edge leaves the saved keyframes";
        // An edge from a keyframe to itself passes the check above, and at least one such edge has
        // to be saved.
        selfEdge = selfEdge || from == to;
    }
    EXPECT_TRUE(selfEdge);
    // 20 + 12: P observes the second wall too, so its points are saved although the outsider is
    // not. The 20 common points are seen by five keyframes and written once.
    EXPECT_EQ(fmap->sourceMap()->mapPoints()->size(), 32u) << "every point a listed keyframe observes, once";
}

} // namespace
