#include "SLAM/Mapper/MapCommands/MapCommandRemoveKeyframeColorImages.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemoveOnlineKeyframes.h"
#include "SLAM/Mapper/MapCommands/MapCommandRemovePoints.h"

#include "AR/Common/Image.h"

#include "CommandFixtures.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using AR::Math::Vec3F;
using SLAM::Mapper::MapCommand;
using SLAM::Mapper::MapCommandRemovePoints;

// As a coordinate it makes every ordered comparison false, so it shows which way round a cut asks
// its question: the plane cut drops such a point, the distance cut keeps it.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Members initialise in declaration order, so mapper has to stay above map, whose initialiser
// calls it. Whoever replaces mapper must fetch map again.
struct CleaningTest : ::testing::Test, ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper{new StandInMapper(config)};
    SourceMap* map = mapper->createMap("m");

    // Without an id the command goes to the present generation of map, read at the time of the
    // call. Tests pass an id to reach another map or a generation that is gone. Callers create the
    // command with new and do not touch or delete it afterwards.
    int run(MapCommand* command, const MapId* id = nullptr) {
        return mapper->runCommand(command, id ? *id : map->getMapInfo().id);
    }
    // The handles come back in the order of the positions, so index i in a test's expectations is
    // position i. They stay usable for lookups after the map has dropped the point.
    std::vector<SourceMapPoint::Ptr> points(const std::vector<Vec3F>& positions) {
        std::vector<SourceMapPoint::Ptr> out;
        for (const Vec3F& p : positions)
            out.push_back(addPoint(*map, p));
        return out;
    }
    static MapCommandRemovePoints::Plane plane(const Vec3F& point, const Vec3F& normal) {
        MapCommandRemovePoints::Plane p;
        p.point = point;
        p.normal = normal;
        return p;
    }
    // Asks the map by id, not the point for its validity: a point marked as outlier is still
    // present.
    bool present(const SourceMapPoint::Ptr& p) const { return map->getMapPointSet().getMapPoint(p->getId()) != nullptr; }
};

// d = (P - A) . n: d >= 0 in front of one plane keeps a point; NaN never does.
TEST_F(CleaningTest, PlanesKeepPointsInFrontOfAnyAndCutThoseBehindAll) {
    // With the normal (0, 0, 2) used below, d is -2, 0, 2, -2 and NaN. Points 0 and 4 fail d >= 0
    // and go; point 3 would fail too, but is an outlier by then.
    const auto p = points({{0.f, 0.f, -1.f}, {0.f, 0.f, 0.f}, {0.f, 0.f, 1.f}, {5.f, 0.f, -1.f}, {kNaN, 0.f, 1.f}});
    map->makeMapPointOutlier(p[3]->getId()); // an outlier is never selected nor counted
    MapCommandRemovePoints::PlaneVector planes;
    planes.push_back(plane({0.f, 0.f, 0.f}, {0.f, 0.f, 2.f})); // front: z > 0; the normal's length is of no matter
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_EQ(run(new MapCommandRemovePoints(planes)), 1);
    EXPECT_FALSE(present(p[0]));
    EXPECT_TRUE(present(p[1])) << "on the plane";
    EXPECT_TRUE(present(p[2]));
    EXPECT_TRUE(present(p[3]));
    EXPECT_FALSE(present(p[4])) << "NaN is in front of no plane";
    // Four of the five points are counted: 0 and 4 removed, 1 and 2 kept. The outlier is in
    // neither number, though it is still in the map.
    EXPECT_EQ(log.count("MapCommandRemovePoints::execute(): Removed 2 points and kept 2 points"), 1u);
    EXPECT_EQ(log.count("Time to remove"), 0u) << "only the point pass is timed";

    // A second plane: the point behind the first but in front of it stays.
    const auto q = points({{0.f, 0.f, -2.f}, {-1.f, 0.f, -2.f}});
    // The list now holds both planes. For q[0] d is -4 and 0, so the second plane saves it; for
    // q[1] it is -4 and -1, behind both.
    planes.push_back(plane({0.f, 0.f, 0.f}, {1.f, 0.f, 0.f}));
    EXPECT_EQ(run(new MapCommandRemovePoints(planes)), 1);
    EXPECT_TRUE(present(q[0])) << "d = 0 for the second plane";
    EXPECT_FALSE(present(q[1]));
}

TEST_F(CleaningTest, MarkingAsOutliersKeepsThePointsAndASecondCutFindsNothing) {
    const auto p = points({{0.f, 0.f, -1.f}, {0.f, 0.f, -3.f}, {0.f, 0.f, 1.f}});
    KeyframeRecipe s;
    s.camera = keyframeCamera(mapper->rig, 0);
    s.cameraToWorld = poseAt(0.f, 0.f, -10.f);
    // The points need observations before the cut, or the check for zero inlier observations would
    // hold without the command doing anything.
    SourceKeyframe::Ptr k = addKeyframe(*map, s);
    for (const auto& point : p)
        observe(*k, *point);
    MapCommandRemovePoints::PlaneVector planes;
    planes.push_back(plane({0.f, 0.f, 0.f}, {0.f, 0.f, 1.f}));
    auto* cut = new MapCommandRemovePoints(planes);
    // Has to be set before run(), which executes the command. With it the two points behind the
    // plane stay in the map, hence three points afterwards, but turn invalid.
    cut->mMarkAsOutliers = true;
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_EQ(run(cut), 1);
    EXPECT_EQ(map->getNumMapPoints(), 3u);
    for (int i : {0, 1}) {
        EXPECT_FALSE(p[size_t(i)]->getIsValid());
        EXPECT_EQ(p[size_t(i)]->getNumInlierObservations(), 0) << "its observations are outliers too";
    }
    EXPECT_TRUE(p[2]->getIsValid());
    // The same planes again: the two marked points are passed over as outliers, so the count is 0
    // removed and 1 kept, not 2 and 1.
    auto* again = new MapCommandRemovePoints(planes);
    again->mMarkAsOutliers = true;
    EXPECT_EQ(run(again), 1);
    EXPECT_EQ(log.count("Removed 2 points and kept 1 points"), 1u);
    EXPECT_EQ(log.count("Removed 0 points and kept 1 points"), 1u);
}

// r^2 > q^2 strictly; a negative distance acts as its size; 0 selects nothing.
TEST_F(CleaningTest, LocationsCutPointsStrictlyWithinTheDistance) {
    // At distance 1 the limit is r^2 = 1: the squares to the nearest location are 0.25, 1, 16 and
    // 0.25, so points 0 and 3 go and point 1, exactly on the limit, stays. At 2.5 the limit is
    // 6.25 and point 1 goes too.
    const struct {
        float distance;
        std::vector<bool> kept; // for the points below
    } cases[] = {
        {1.f, {false, true, true, false, true}},
        {-1.f, {false, true, true, false, true}},
        {0.f, {true, true, true, true, true}},
        {2.5f, {false, false, true, false, true}},
    };
    for (const auto& c : cases) {
        // A cut changes the map, so each case starts from a new one. The log is new as well, which
        // lets each message be expected exactly once.
        mapper.reset(new StandInMapper(config));
        map = mapper->createMap("m");
        const auto p = points({{0.5f, 0.f, 0.f}, {1.f, 0.f, 0.f}, {4.f, 0.f, 0.f}, {10.f, 0.f, 0.5f}, {kNaN, 0.f, 0.f}});
        MapCommandRemovePoints::PointVector locations;
        locations.push_back(Vec3F(0.f, 0.f, 0.f));
        locations.push_back(Vec3F(10.f, 0.f, 0.f));
        LogCapture log(AR::Common::Logger::INFO);
        EXPECT_EQ(run(new MapCommandRemovePoints(locations, c.distance)), 1);
        // Summed from the table to build the expected log text, for example 2 removed and 3 kept
        // at distance 1. The NaN point counts as kept here.
        size_t removed = 0;
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_EQ(present(p[i]), c.kept[i]) << c.distance << " point " << i;
            removed += c.kept[i] ? 0 : 1;
        }
        EXPECT_EQ(log.count("Time to remove " + std::to_string(removed) + " points based on location : "), 1u);
        EXPECT_EQ(log.count("Removed " + std::to_string(removed) + " points and kept " +
                            std::to_string(p.size() - removed) + " points"),
                  1u)
            << c.distance;
    }
}

TEST_F(CleaningTest, EmptyListsChangeNothing) {
    points({{0.f, 0.f, -1.f}});
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_EQ(run(new MapCommandRemovePoints(MapCommandRemovePoints::PlaneVector())), 1);
    EXPECT_EQ(map->getNumMapPoints(), 1u);
    // A point is trivially behind all of no planes, yet an empty list must not cut it. Nor is it
    // counted as kept: the map holds one point and the log says 0 and 0.
    EXPECT_EQ(log.count("Removed 0 points and kept 0 points"), 1u);

    // A setter replaces the location list of a plane cut.
    MapCommandRemovePoints both{MapCommandRemovePoints::PlaneVector()};
    MapCommandRemovePoints::PointVector here;
    here.push_back(Vec3F(0.f, 0.f, -1.f));
    both.setLocationConstraints(here, 0.5f);
    EXPECT_EQ(both.mLocationPoints.size(), 1u);
    EXPECT_EQ(both.mLocationDistance, 0.5f);
}

// Property 0: a command for an older generation of its map is not run.
TEST_F(CleaningTest, ThePropertyZeroCommandsDoNotFollowANewGeneration) {
    const auto p = points({{0.f, 0.f, -1.f}});
    // Copied before the clearing, which gives the map its next generation; afterwards this id
    // names the older one.
    const MapId old = map->getMapInfo().id;
    MapCommandRemovePoints::PlaneVector planes;
    planes.push_back(plane({0.f, 0.f, 0.f}, {0.f, 0.f, 1.f}));
    mapper->manager->clearSourceMap(old);
    // Placed where the plane would cut it (d = -1), so its survival shows that the command did not
    // run on the new generation.
    const auto fresh = points({{0.f, 0.f, -1.f}});
    LogCapture log(AR::Common::Logger::WARNING);
    EXPECT_EQ(run(new MapCommandRemovePoints(planes), &old), 0);
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandRemoveKeyframeColorImages(), &old), 0);
    EXPECT_TRUE(present(fresh[0]));
    EXPECT_EQ(log.count("AR WARNING: MapManager::applyMapCommand(): Command 'MapCommandRemovePoints: 1 cut planes' "
                        "failed: Undefined value"),
              1u);
    EXPECT_EQ(log.count("Command 'Removing color images from all but the most recent keyframe' failed: No "
                        "Description"),
              1u);
}

// Adds a second map with five keyframes. run() defaults to the base fixture's map, so these tests
// have to pass the id of synthetic.map.
struct KeyframeRemovalTest : CleaningTest {
    SyntheticMap synthetic{*mapper, "synthetic"};
};

// Keyframes 2 and 3 loaded, the others (0 with its secondary 1, and 4) online.
TEST_F(KeyframeRemovalTest, OnlineKeyframesGoWithTheirGroups) {
    for (int i : {2, 3})
        synthetic.keyframes[size_t(i)]->flags |= KEYFRAME_LOADED;
    LogCapture log(AR::Common::Logger::INFO);
    const MapId id = synthetic.map->getMapInfo().id;
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandRemoveOnlineKeyframes(), &id), 1);
    EXPECT_EQ(synthetic.map->getNumKeyframes(), 2u);
    for (int i : {2, 3})
        EXPECT_NE(synthetic.map->getKeyframeSet().getKeyframe(synthetic.keyframes[size_t(i)]->getId()), nullptr);
    // 1 went with its primary 0, and is refused when its own turn comes.
    EXPECT_EQ(log.count("SourceMap::removeKeyframe(): Cannot find keyframe 1"), 1u);
    // Covers 0, 1 and 4; the refused call for 1 does not lower the number.
    EXPECT_EQ(log.count("MapCommandRemoveOnlineKeyframes::execute(): Removed 3 keyframes"), 1u);
    EXPECT_EQ(log.count("No active keyframes in map"), 0u);
    EXPECT_EQ(synthetic.map->getMapInfo().id.instance, 1);
}

TEST_F(KeyframeRemovalTest, AMapOfOnlineKeyframesOnlyIsCleared) {
    LogCapture log(AR::Common::Logger::INFO);
    // Taken before the run, because clearing moves the map to another generation.
    const MapId id = synthetic.map->getMapInfo().id;
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandRemoveOnlineKeyframes(), &id), 1);
    EXPECT_EQ(synthetic.map->getNumKeyframes(), 0u);
    EXPECT_EQ(synthetic.map->getNumMapPoints(), 0u);
    EXPECT_EQ(synthetic.map->getMapInfo().id.instance, 2) << "cleared under its next generation";
    EXPECT_EQ(log.count("MapCommandRemoveOnlineKeyframes::execute(): Removed 5 keyframes"), 1u);
    EXPECT_EQ(log.count("MapCommandRemoveOnlineKeyframes: No active keyframes in map, clearing map."), 1u);

    // Loaded keyframes only: nothing to remove, the map stays.
    SourceMap* loaded = mapper->createMap("loaded");
    KeyframeRecipe s;
    // The assignment replaces the whole flag word, so the primary camera bit is given along with
    // the loaded one.
    s.flags = KEYFRAME_PRIMARY_CAMERA | KEYFRAME_LOADED;
    s.camera = keyframeCamera(mapper->rig, 0);
    addKeyframe(*loaded, s);
    const MapId loadedId = loaded->getMapInfo().id;
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandRemoveOnlineKeyframes(), &loadedId), 1);
    EXPECT_EQ(loaded->getNumKeyframes(), 1u);
    EXPECT_EQ(log.count("MapCommandRemoveOnlineKeyframes::execute(): Removed 0 keyframes"), 1u);
}

// The newest keyframe (the first in slot order on a tie) keeps its colour image.
TEST_F(KeyframeRemovalTest, ColourImagesGoFromAllButTheNewestKeyframe) {
    // Keyframes 1 and 3 tie at 900, so 1 must win; it is neither the first nor the last slot,
    // which a wrong choice could hit by luck.
    const int64_t created[5] = {500, 900, 300, 900, 100};
    // Holds one reference to each image, so a count of 1 after the run means the keyframe has let
    // go of its own.
    std::vector<AR::Common::Image::Ptr> images;
    for (size_t i = 0; i < 5; ++i) {
        SourceKeyframe& k = *synthetic.keyframes[i];
        k.creationTime = AR::Common::TimeStamp::fromNanoSeconds(uint64_t(created[i]));
        images.push_back(AR::Common::Image::create(AR::Common::Image::Size(4, 4), AR::Common::RGB888));
        k.setColorImage(images.back().get());
    }
    LogCapture log(AR::Common::Logger::INFO);
    auto* command = new SLAM::Mapper::MapCommandRemoveKeyframeColorImages();
    const MapId id = synthetic.map->getMapInfo().id;
    EXPECT_EQ(run(command, &id), 1);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(bool(synthetic.keyframes[i]->getColorImage()), i == 1) << i;
        // The kept one is also shared with the trackers' new copy.
        if (i != 1) {
            EXPECT_EQ(images[i]->getRefCount(), 1) << "the dropped image is released " << i;
        }
    }
    EXPECT_EQ(log.count("MapCommandRemoveKeyframeColorImages::execute(): Removed color images from all but latest "
                        "keyframe"),
              1u);

    // Without keyframes the search leaves the id to keep invalid, and execute() still returns 1.
    // The second message in the same log comes from this call.
    SLAM::Mapper::MapCommandRemoveKeyframeColorImages onEmpty;
    SourceMap* empty = mapper->createMap("empty");
    onEmpty.findKeyframeColorImagesToKeep(empty);
    EXPECT_FALSE(onEmpty.mKeyframeToKeep.isUniqueIdValid());
    onEmpty.mMapId = empty->getMapInfo().id;
    EXPECT_EQ(onEmpty.execute(mapper.get()), 1);
    EXPECT_EQ(log.count("Removed color images from all but latest keyframe"), 2u) << "logged without keyframes too";
}

// One id has a known name with instance 0, the other a name without a map. A lookup by name alone
// would accept the first and clear out the online keyframes, which the final count of five rules
// out.
TEST_F(KeyframeRemovalTest, InvalidOrUnknownMapsGiveMinusOne) {
    MapId bad;
    bad.id = AR::Common::RuntimeUniqueStringId(std::string("synthetic"));
    bad.instance = 0;
    MapId unknown;
    unknown.id = AR::Common::RuntimeUniqueStringId(std::string("absent"));
    unknown.instance = 1;
    for (const MapId& id : {bad, unknown}) {
        SLAM::Mapper::MapCommandRemoveOnlineKeyframes removal;
        removal.mMapId = id;
        EXPECT_EQ(removal.execute(mapper.get()), -1);
        SLAM::Mapper::MapCommandRemoveKeyframeColorImages colours;
        colours.mMapId = id;
        EXPECT_EQ(colours.execute(mapper.get()), -1);
        MapCommandRemovePoints cut{MapCommandRemovePoints::PlaneVector()};
        cut.mMapId = id;
        EXPECT_EQ(cut.execute(mapper.get()), -1);
    }
    EXPECT_EQ(synthetic.map->getNumKeyframes(), 5u);
}

} // namespace
