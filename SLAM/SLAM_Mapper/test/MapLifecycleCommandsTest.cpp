/*
 * Tests the commands that act on a map as a whole, from activation to destruction. Each is run in
 * two ways: through the mapper's queue by run(), which gives the result the subscriber saw, and
 * directly by execute() on a command whose mMapId the test sets itself. The two paths answer
 * differently for an unknown map: the queue gives 0 without running the command, while execute()
 * gives the command's own negative code. The log is checked along with the result, because some
 * failures must be reported and others must stay silent.
 */
#include "SLAM/Mapper/MapCommands/MapCommandActivateMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandAddKeyframeGroup.h"
#include "SLAM/Mapper/MapCommands/MapCommandDeactivateMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandDestroyMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandResetMap.h"
#include "SLAM/Mapper/MapCommands/MapCommandSetMapCamera.h"

#include "CommandFixtures.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using namespace SLAM;
using namespace SLAM::Testing;
using AR::Common::Testing::LogCapture;
using SLAM::Mapper::MapCommand;

// The mapper is built for each test from config, which the base class has already set up, so maps
// and generations do not carry over between tests.
struct LifecycleTest : ::testing::Test, ConfiguredMapper {
    std::unique_ptr<StandInMapper> mapper{new StandInMapper(config)};

    // Through the queue, as the mapper runs it; the result its subscriber saw.
    int run(MapCommand* command, const MapId& id) { return mapper->runCommand(command, id); }
};

TEST_F(LifecycleTest, ActivateAndDeactivate) {
    SourceMap* map = mapper->createMap("m", false);
    const MapId id = map->getMapInfo().id;
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandActivateMap(), id), 1);
    EXPECT_TRUE(mapper->manager->isSourceMapActive(id));
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandDeactivateMap(), id), 1);
    EXPECT_FALSE(mapper->manager->isSourceMapActive(id));

    // The queue does not run a command for a map it cannot find: 0.
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandActivateMap(), SLAM::Testing::namedMapId("absent", 1)), 0);
    // Run directly, the map manager's refusal is -1.
    LogCapture log(AR::Common::Logger::ERROR);
    // Built on the stack and given its id by hand, since no queue fills in mMapId on this path.
    SLAM::Mapper::MapCommandActivateMap activate;
    activate.mMapId = SLAM::Testing::namedMapId("absent", 1);
    EXPECT_EQ(activate.execute(mapper.get()), -1);
    SLAM::Mapper::MapCommandDeactivateMap deactivate;
    deactivate.mMapId = SLAM::Testing::namedMapId("absent", 1);
    EXPECT_EQ(deactivate.execute(mapper.get()), -1);
    EXPECT_EQ(log.count("MapManager::activateSourceMap(): Unknown map with id 'absent' (generation 1)"), 1u);
    EXPECT_EQ(log.count("MapManager::deactivateSourceMap(): Unknown map with id 'absent' (generation 1)"), 1u);
}

TEST_F(LifecycleTest, DestroyRemovesTheMapWithoutRevisionOrResultLines) {
    SourceMap* map = mapper->createMap("m");
    const MapId id = map->getMapInfo().id;
    // Captured at INFO so that the checks for missing lines below also cover messages that are not
    // errors.
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandDestroyMap(), id), 1);
    EXPECT_EQ(mapper->manager->getSourceMap(id), nullptr);
    // A destroyed map must be listed neither as changed nor as new, or a reader of these lists
    // would look up a map that is gone.
    EXPECT_EQ(mapper->commands.getChangedMapIds().size(), 0u);
    EXPECT_EQ(mapper->commands.getNewMapIds().size(), 0u);
    EXPECT_EQ(log.count("' result: '") + log.count("' failed: "), 0u);
    EXPECT_EQ(log.count("incMapRev(MapCommandManager)"), 0u);

    // Uses the id of the map destroyed above, so the lookup fails. The log prints the generation
    // before the name, "1|m", and an empty id as "0|INVALID".
    SLAM::Mapper::MapCommandDestroyMap direct;
    direct.mMapId = id;
    EXPECT_EQ(direct.execute(mapper.get()), -1);
    EXPECT_EQ(log.count("AR ERROR: MapCommandDestroyMap::execute(): Failed to retrieve map (targetMapId=1|m)"), 1u);
    direct.mMapId = MapId();
    EXPECT_EQ(direct.execute(mapper.get()), -1);
    EXPECT_EQ(log.count("MapCommandDestroyMap::execute(): Failed to retrieve map (targetMapId=0|INVALID)"), 1u);
}

TEST_F(LifecycleTest, ResetClearsAnInitialisedMapUnderItsNextGeneration) {
    SyntheticMap synthetic(*mapper, "m");
    const MapId id = synthetic.map->getMapInfo().id;
    LogCapture log(AR::Common::Logger::INFO);
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandResetMap(), id), 1);
    // The lookup uses the old id of generation 1 and still finds the same map object, which is now
    // at generation 2. A reset keeps the object, so pointers to the map stay good.
    SourceMap* map = mapper->manager->getSourceMap(id);
    ASSERT_EQ(map, synthetic.map);
    EXPECT_EQ(map->getMapInfo().id.instance, 2);
    EXPECT_EQ(map->getNumKeyframes(), 0u);
    EXPECT_EQ(map->getNumMapPoints(), 0u);
    // The reset map is announced as a new one under generation 2, although no other map object was
    // created.
    ASSERT_EQ(mapper->commands.getNewMapIds().size(), 1u);
    EXPECT_EQ(mapper->commands.getNewMapIds().begin()->instance, 2);
    EXPECT_EQ(log.count("willCreateNewMap"), 0u);
    EXPECT_EQ(log.count("MapManager::applyMapCommand(): Execute resulted in new map with id 'm'"), 1u);

    // Now it holds nothing: not initialised, left as it is, a failure the queue warns about.
    const MapId second = map->getMapInfo().id;
    // Drops the lines of the first reset, so the counts below belong to the second one.
    log.clear();
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandResetMap(), second), -1);
    EXPECT_EQ(log.count("AR INFO: MapCommandResetMap::execute(): Attempted to reset uninitialized map "
                        "(targetMapId=2|m)"),
              1u);
    EXPECT_EQ(log.count("AR WARNING: MapManager::applyMapCommand(): Command 'MapCommandResetMap' failed: Map is not "
                        "initialized yet"),
              1u);
    EXPECT_EQ(map->getMapInfo().id.instance, 2);
    EXPECT_EQ(mapper->commands.getNewMapIds().size(), 0u);

    SLAM::Mapper::MapCommandResetMap direct;
    direct.mMapId = SLAM::Testing::namedMapId("absent", 3);
    // A missing map gives -2, which keeps it apart from the -1 of a map that is not initialised.
    EXPECT_EQ(direct.execute(mapper.get()), -2);
    EXPECT_EQ(log.count("AR ERROR: MapCommandResetMap::execute(): Failed to retrieve map (targetMapId=3|absent)"), 1u);
}

TEST_F(LifecycleTest, SetMapCameraInstallsTheCalibration) {
    SourceMap* map = mapper->createMap("m");
    const MapId id = map->getMapInfo().id;
    const CameraVectorPtr rig = stereoRig(300.f);
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandSetMapCamera(rig), id), 1);
    EXPECT_EQ(map->getCameras(), rig);

    // No camera: reported when built and when run, installed all the same.
    LogCapture log(AR::Common::Logger::ERROR);
    const CameraVectorPtr none = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
    // Created apart from the run so that the two assertion lines can be told apart: one comes from
    // the constructor, the other from execute().
    auto* command = new SLAM::Mapper::MapCommandSetMapCamera(none);
    EXPECT_EQ(log.count("AR_ASSERT cameras->size() > 0"), 1u);
    EXPECT_EQ(run(command, id), 1);
    EXPECT_EQ(log.count("AR_ASSERT mCameras->size()>0"), 1u);
    EXPECT_EQ(map->getCameras(), none);

    // An unknown map and a missing calibration: -1, nothing logged by the command, the map keeps its rig.
    log.clear();
    SLAM::Mapper::MapCommandSetMapCamera unknown(rig);
    unknown.mMapId = SLAM::Testing::namedMapId("absent", 1);
    EXPECT_EQ(unknown.execute(mapper.get()), -1);
    EXPECT_EQ(log.lines().size(), 0u);
    // An empty calibration is installed, as above, but a null pointer is refused. The map
    // therefore keeps "none", the last calibration installed.
    SLAM::Mapper::MapCommandSetMapCamera missing{CameraVectorPtr()};
    missing.mMapId = id;
    EXPECT_EQ(missing.execute(mapper.get()), -1);
    EXPECT_EQ(map->getCameras(), none);
}

TEST_F(LifecycleTest, AddKeyframeGroupMovesTheGroupOnWhenThereAreKeyframes) {
    SyntheticMap synthetic(*mapper, "m");
    const MapId id = synthetic.map->getMapInfo().id;
    const int32_t group = synthetic.map->getKeyframeSet().getActiveKeyframeGroupId();
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandAddKeyframeGroup(), id), 1);
    EXPECT_EQ(synthetic.map->getKeyframeSet().getActiveKeyframeGroupId(), group + 1);

    SourceMap* empty = mapper->createMap("empty");
    EXPECT_EQ(run(new SLAM::Mapper::MapCommandAddKeyframeGroup(), empty->getMapInfo().id), 1);
    // Without keyframes the command still succeeds with 1 but leaves the group number at 0, so the
    // result does not tell whether the group moved on.
    EXPECT_EQ(empty->getKeyframeSet().getActiveKeyframeGroupId(), 0);

    LogCapture log(AR::Common::Logger::ERROR);
    // A generation of 0, an empty name and a name no map has. The map "m" exists, so in the first
    // case it is the generation that gets the id refused.
    for (const MapId& bad : {SLAM::Testing::namedMapId("m", 0), SLAM::Testing::namedMapId("", 1), SLAM::Testing::namedMapId("absent", 1)}) {
        SLAM::Mapper::MapCommandAddKeyframeGroup direct;
        direct.mMapId = bad;
        EXPECT_EQ(direct.execute(mapper.get()), -1);
    }
    EXPECT_EQ(log.lines().size(), 0u) << "nothing logged";
}

} // namespace
