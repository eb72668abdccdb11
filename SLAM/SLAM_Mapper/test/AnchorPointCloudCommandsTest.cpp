/*
 * Runs the anchor and point-cloud commands against a synthetic map and checks return codes, log
 * text and the resulting map state. Most commands are created with new, passed to run() and not
 * touched again, so results are read through a shared list or a caller-owned record kept outside
 * the command. Some failure cases instead build the command on the stack and call execute()
 * directly. Success is 1 and failure is -1 throughout. The point-cloud fixture extends the anchor
 * fixture and relies on the map revision to tell whether a record is current.
 */
#include "SLAM/Mapper/MapCommands/MapCommandAddAnchor.h"
#include "SLAM/Mapper/MapCommands/MapCommandGetAnchorData.h"
#include "SLAM/Mapper/MapCommands/MapCommandGetPointCloud.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveAnchor.h"
#include "SLAM/SourceAnchor.h"

#include "CommandFixtures.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using SLAM::Mapper::MapCommand;

struct AnchorTest : ::testing::Test, ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper{new StandInMapper(config)};
    SyntheticMap synthetic{*mapper};
    MapId id() const { return synthetic.map->getMapInfo().id; }

    // A command that already names a valid map is sent to that map; any other goes to the
    // synthetic one. Tests aimed at another map must therefore set mMapId before calling this.
    int run(MapCommand* command) {
        return mapper->runCommand(command, command->mMapId.isValid() ? command->mMapId : id());
    }
    // An anchor near the newest component's points.
    MapCommand* addAnchor(int max, AR::Common::UUID uuid = SourceAnchor::createUniqueId()) {
        auto* c = new SLAM::Mapper::MapCommandAddAnchor();
        c->mAnchorId = uuid;
        c->mPose = poseAt(2.2f, 0.f, 2.5f);
        c->mMaxNumAnchors = max;
        return c;
    }
};

TEST_F(AnchorTest, AnchorsUpToTheMaximum) {
    LogCapture log(AR::Common::Logger::WARNING);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(run(addAnchor(100)), 1) << i;
    EXPECT_EQ(synthetic.map->getNumAnchors(), 100u);
    // The map now holds as many anchors as the command allows, so one more is refused and the
    // count stays at 100.
    EXPECT_EQ(run(addAnchor(100)), -1);
    EXPECT_EQ(log.count("AR WARNING: MapCommandAddAnchor: Can't add anchor after reaching max number of anchors.  "
                        "#anchors: 100"),
              1u);
    // A refusal through run() logs twice: once by the command with the reason, and once by the
    // manager that applied it.
    EXPECT_EQ(log.count("AR WARNING: MapManager::applyMapCommand(): Command 'MapCommandAddAnchor' failed: No "
                        "Description"),
              1u);
    EXPECT_EQ(synthetic.map->getNumAnchors(), 100u);
    EXPECT_EQ(run(addAnchor(0)), -1);
    // The second refusal had a maximum of 0 but still prints 100, because the message reports the
    // anchors held and not the limit. Both warnings therefore match.
    EXPECT_EQ(log.count("#anchors: 100"), 2u);
}

TEST_F(AnchorTest, AnAnchorNothingCanHoldIsRefused) {
    SourceMap* bare = mapper->createMap("bare"); // no keyframes, no points
    auto* c = addAnchor(100);
    // Without this, run() would fall back to the synthetic map, where the anchor can be attached.
    c->mMapId = bare->getMapInfo().id;
    LogCapture log(AR::Common::Logger::WARNING);
    EXPECT_EQ(run(c), -1);
    // The bare map has no anchors and the maximum is 100, so the refusal comes from the failed
    // reanchoring and not from the limit.
    EXPECT_EQ(log.count("SourceMap::addAnchor: reanchor of new anchor failed - not adding anchor to map"), 1u);
    EXPECT_EQ(bare->getNumAnchors(), 0u);
}

TEST_F(AnchorTest, RemoveOnceThenNoSuchAnchor) {
    const AR::Common::UUID uuid = SourceAnchor::createUniqueId();
    ASSERT_EQ(run(addAnchor(100, uuid)), 1);
    // The same id is removed twice, with a new command each time: the first finds the anchor, the
    // second finds nothing and fails.
    for (int expected : {1, -1}) {
        auto* c = new SLAM::Mapper::MapCommandRemoveAnchor();
        c->mAnchorId = uuid;
        EXPECT_EQ(run(c), expected);
    }
    EXPECT_EQ(synthetic.map->getNumAnchors(), 0u);
}

TEST_F(AnchorTest, AnchorDataListsTheMapsAnchorsInOrderAfterWhatTheListHeld) {
    auto* none = new SLAM::Mapper::MapCommandGetAnchorData();
    none->mAnchors = std::make_shared<SLAM::Mapper::MapCommandGetAnchorData::AnchorList>();
    // This second reference keeps the list reachable after run(), without going back to the
    // command.
    const auto emptyList = none->mAnchors;
    // A map without anchors is a success with an empty list, not a failure.
    EXPECT_EQ(run(none), 1);
    EXPECT_EQ(emptyList->size(), 0u);

    std::vector<AR::Common::UUID> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(SourceAnchor::createUniqueId());
        ASSERT_EQ(run(addAnchor(100, ids.back())), 1);
    }
    auto* get = new SLAM::Mapper::MapCommandGetAnchorData();
    get->mAnchors = std::make_shared<SLAM::Mapper::MapCommandGetAnchorData::AnchorList>();
    const auto list = get->mAnchors;
    AnchorPoint earlier;
    // An entry placed beforehand shows that the command appends. The three anchors then occupy
    // indices 1 to 3, hence the i + 1 below.
    list->push_back(earlier);
    EXPECT_EQ(run(get), 1);
    ASSERT_EQ(list->size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*list)[uint32_t(i + 1)].uuid, ids[i]);
        EXPECT_TRUE((*list)[uint32_t(i + 1)].hasReferenceKeyframe);
        // The anchors were posed near the points of the newest component, whose index is 1.
        EXPECT_EQ((*list)[uint32_t(i + 1)].component, 1u);
    }

    // Without a list, or without a map: -1, logged.
    LogCapture log(AR::Common::Logger::ERROR);
    SLAM::Mapper::MapCommandGetAnchorData noList;
    noList.mMapId = id();
    EXPECT_EQ(noList.execute(mapper.get()), -1);
    SLAM::Mapper::MapCommandGetAnchorData noMap;
    EXPECT_EQ(noMap.execute(mapper.get()), -1);
    // Only noMap logs this line: its untouched map id prints as 0|INVALID, while noList has a
    // valid map and fails for want of a list.
    EXPECT_EQ(log.count("MapCommandGetAnchorData::execute(): Failed to retrieve map (targetMapId=0|INVALID)"), 1u);
}

TEST_F(AnchorTest, MissingMapsAreLoggedByEachCommand) {
    LogCapture log(AR::Common::Logger::ERROR);
    SLAM::Mapper::MapCommandAddAnchor add;
    SLAM::Mapper::MapCommandRemoveAnchor remove;
    SLAM::Mapper::MapCommandGetPointCloud cloud;
    PointCloudData data;
    // The cloud command gets a record so that its failure can only come from the missing map.
    cloud.mPointCloud = &data;
    for (MapCommand* c : std::vector<MapCommand*>{&add, &remove, &cloud}) {
        c->mMapId.id = AR::Common::RuntimeUniqueStringId(std::string("absent"));
        c->mMapId.instance = 4;
        EXPECT_EQ(c->execute(mapper.get()), -1) << c->getTypeName();
        // The expected text is built from the type name, so each command must log under its own
        // name. Instance 4 and id "absent" print as 4|absent.
        EXPECT_EQ(log.count(std::string("AR ERROR: ") + c->getTypeName() +
                            "::execute(): Failed to retrieve map (targetMapId=4|absent)"),
                  1u);
    }
}

struct PointCloudTest : AnchorTest {
    uint32_t uid(const SourceMapPoint::Ptr& p) const { return p->getId().getUniqueId().get(); }
    // The record stays with the caller and must outlive the call. Passing the same one again lets
    // the command compare its stored revision with the map's.
    int read(PointCloudData& data) {
        auto* c = new SLAM::Mapper::MapCommandGetPointCloud();
        c->mPointCloud = &data;
        return run(c);
    }
};

// Inlier points of the newest component's keyframes, once each, in the order
// of their first observation.
TEST_F(PointCloudTest, PointsOfTheCurrentComponentOnceInFirstObservationOrder) {
    PointCloudData data;
    LogCapture log(AR::Common::Logger::DEBUG);
    const uint32_t revision = synthetic.map->getMapRevision();
    // An untouched record counts as current for a map at revision 0 and would stay empty, so this
    // test needs a higher revision.
    ASSERT_GT(revision, 0u);
    EXPECT_EQ(read(data), 1);
    const auto& b = synthetic.b;
    // The order differs from that of b, so output sorted by creation would fail. Only five of the
    // map's ten points qualify.
    const std::vector<uint32_t> expected = {uid(b[3]), uid(b[1]), uid(b[0]), uid(b[2]), uid(b[4])};
    std::vector<uint32_t> got;
    for (const PointCloudData::Point& p : data.points) {
        got.push_back(p.uniqueId);
        const SourceMapPoint* source = synthetic.map->getMapPointSet().getMapPoint(MapPointId(MapPointId::UniqueId(p.uniqueId)));
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(p.x, source->getPosition()[0]);
        EXPECT_EQ(p.y, source->getPosition()[1]);
        EXPECT_EQ(p.z, source->getPosition()[2]);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(data.mapRevision, revision);
    EXPECT_EQ(synthetic.map->getMapRevision(), revision) << "reading raises no revision";
    EXPECT_EQ(log.count("AR DEBUG: MapCommandGetPointCloud::execute  #totalMapPoints:10  returnedPoints:5  (mapCompId:1)"),
              1u);
}

TEST_F(PointCloudTest, ACurrentRecordIsLeftAsItIsAndAChangeRefillsIt) {
    PointCloudData data;
    ASSERT_EQ(read(data), 1);
    data.points.resize(1); // the caller's own edit survives a request at the same revision
    LogCapture log(AR::Common::Logger::DEBUG);
    EXPECT_EQ(read(data), 1);
    EXPECT_EQ(data.points.size(), 1u);
    // The debug line is written only when points are collected, so its absence confirms that the
    // request ended early.
    EXPECT_EQ(log.count("MapCommandGetPointCloud::execute  #"), 0u);

    // Raising the revision makes the record out of date.
    synthetic.map->incMapRev("test", false);
    EXPECT_EQ(read(data), 1);
    // Five points and not six: the refill replaces the one point left over instead of appending to
    // it.
    EXPECT_EQ(data.points.size(), 5u);
    EXPECT_EQ(data.mapRevision, synthetic.map->getMapRevision());
}

TEST_F(PointCloudTest, ARecordAtRevisionZeroStaysEmptyWhileTheMapIsAtZero) {
    SourceMap* fresh = mapper->createMap("fresh");
    KeyframeRecipe s;
    s.camera = keyframeCamera(mapper->rig, 0);
    SourceKeyframe::Ptr k = addKeyframe(*fresh, s);
    // The map has an observed point, so the empty result below comes from the matching revisions
    // and not from a lack of points.
    observe(*k, *addPoint(*fresh, AR::Math::Vec3F(0.f, 0.f, 3.f)));
    ASSERT_EQ(fresh->getMapRevision(), 0u);
    PointCloudData data;
    auto* c = new SLAM::Mapper::MapCommandGetPointCloud();
    c->mPointCloud = &data;
    c->mMapId = fresh->getMapInfo().id;
    EXPECT_EQ(run(c), 1);
    EXPECT_TRUE(data.points.empty());
    EXPECT_EQ(fresh->getMapRevision(), 0u);

    LogCapture log(AR::Common::Logger::ERROR);
    // The map exists here, so the failure is due to the missing record alone.
    SLAM::Mapper::MapCommandGetPointCloud noRecord;
    noRecord.mMapId = fresh->getMapInfo().id;
    EXPECT_EQ(noRecord.execute(mapper.get()), -1);
    EXPECT_EQ(log.count("MapCommandGetPointCloud::execute(): No point-cloud record to fill"), 1u);
}

} // namespace
