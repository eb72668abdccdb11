// The mapping bridge's set-up and teardown with the real mapper: the
// configuration passes and their order, the cameras, the map client, the
// first map, the JSON log file, map resets and the relocaliser hand-over.
#include "VIOMappingTestSupport.h"

#include "../../SLAM/SLAM_Mapper/test/RecordingFeatureDatabase.h"

#include "SLAM/SourceAnchor.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace VIO {
namespace {

using Access = VIOMappingFlowAccess;
using Testing::BridgeFixture;

// One row of the configuration table: an XML text, whether init accepts it, and the settings
// expected afterwards. When ok is false the expected settings are not compared, because the loop
// moves on after checking the log.
struct ConfigCase {
    const char* name;
    const char* xml;
    bool ok;
    bool relocatorFeed;
    float maxIntegratedTime;
    AR::Math::Vec3F accelNoise;
    AR::Math::Vec3F gyroNoise;
};

// Each later pass overrides the one before. In the third row varAccelNoise goes from its default
// to 1 2 3 by the Vesk key and ends as 7 8 9 by the tracker key.
TEST(VIOMappingInit, SLAMDefaultsThenVeskXMLThenTheTrackerKeysWin) {
    // Expected defaults are read from a fresh configuration rather than written out, so changing a
    // default does not break the table.
    const SLAM::Config_Vesk defaults;
    const auto& d = defaults.SLAM.Mapper;
    // The tracker's maxIntegratedTime key ends up in this field, where the third row expects 2.5;
    // the other rows leave it alone.
    const float dTime = d.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat5;
    // The first three rows are accepted and the last four each break one key. The second row
    // switches the relocator task off and the third switches it on again, so passes run in the
    // wrong order would leave it off.
    const ConfigCase cases[] = {
        {"defaults", "<Root/>", true, true, dTime, d.ProcessNoise.varAccelNoise, d.ProcessNoise.varGyroNoise},
        {"Vesk keys", "<Root><Vesk><SLAM><Mapper><ProcessNoise varAccelNoise=\"1 2 3\" varGyroNoise=\"4 5 6\"/>"
                      "<SynchronousTasks><RelocatorSyncTask enabled=\"false\"/></SynchronousTasks></Mapper></SLAM>"
                      "</Vesk></Root>",
         true, false, dTime, {1, 2, 3}, {4, 5, 6}},
        {"tracker keys win", "<Root><Vesk><SLAM><Mapper><ProcessNoise varAccelNoise=\"1 2 3\" varGyroNoise=\"4 5 6\"/>"
                             "<SynchronousTasks><RelocatorSyncTask enabled=\"false\"/></SynchronousTasks></Mapper>"
                             "</SLAM></Vesk><SFConfig><Relocator enabled=\"true\"/><SliceMapping><inertial "
                             "maxIntegratedTime=\"2.5\"/></SliceMapping><ProcessNoise varAccelNoise=\"7 8 9\" "
                             "varGyroNoise=\"0.5 0.25 0.125\"/></SFConfig></Root>",
         true, true, 2.5f, {7, 8, 9}, {0.5f, 0.25f, 0.125f}},
        {"gyro noise of two numbers", "<Root><SFConfig><ProcessNoise varGyroNoise=\"1 2\"/></SFConfig></Root>", false,
         true, dTime, d.ProcessNoise.varAccelNoise, d.ProcessNoise.varGyroNoise},
        {"relocator flag not a bool", "<Root><SFConfig><Relocator enabled=\"maybe\"/></SFConfig></Root>", false, true,
         dTime, d.ProcessNoise.varAccelNoise, d.ProcessNoise.varGyroNoise},
        {"time not a number", "<Root><SFConfig><SliceMapping><inertial maxIntegratedTime=\"soon\"/></SliceMapping>"
                              "</SFConfig></Root>",
         false, true, dTime, d.ProcessNoise.varAccelNoise, d.ProcessNoise.varGyroNoise},
        {"bad Vesk key", "<Root><Vesk><SLAM minMapPointCandidateToStartMap=\"many\"/></Vesk></Root>", false, true,
         dTime, d.ProcessNoise.varAccelNoise, d.ProcessNoise.varGyroNoise},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the bridge because init already runs in the fixture's constructor. A new
        // capture for each row keeps one row's error from satisfying the next.
        AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
        BridgeFixture f(c.xml);
        EXPECT_EQ(f.initialised, c.ok);
        EXPECT_EQ(f.mapping.getMapper() != nullptr, c.ok) << "the mapper is made only after every key parsed";
        if (!c.ok) {
            EXPECT_FALSE(log.lines().empty()) << "a refused key is logged";
            continue;
        }
        const auto& m = f.mapping.getConfig().SLAM.Mapper;
        EXPECT_EQ(m.SynchronousTasks.RelocatorSyncTask.enabled, c.relocatorFeed);
        EXPECT_EQ(m.SynchronousTasks.BundleAdjusterSyncTask.Inertial.unkeyedFloat5, c.maxIntegratedTime);
        // The components within each vector differ in the rows that set them, so a mixed-up order
        // is noticed.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(m.ProcessNoise.varAccelNoise(i), c.accelNoise(i));
            EXPECT_EQ(m.ProcessNoise.varGyroNoise(i), c.gyroNoise(i));
        }
        // No row names this flag in its XML, yet it has to be set after every successful init.
        EXPECT_TRUE(f.mapping.getConfig().SLAM.isVIOMapping);
    }
}

TEST(VIOMappingInit, MakesTheMapperWithItsClientAndAnActiveFirstMap) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    // Both values come from the fixture's start(). A fractional 1.5 would come back as 1 if it
    // passed through an integer.
    EXPECT_EQ(f.mapping.getInitValue0(), 1.5f);
    EXPECT_EQ(f.mapping.getInitValue1(), 9);
    ASSERT_NE(f.manager(), nullptr);
    EXPECT_NE(f.mapping.getMapClientId(), SLAM::Mapper::INVALID_MAP_CLIENT_ID);
    EXPECT_EQ(f.manager()->getClientName(f.mapping.getMapClientId()), "Tracker");
    // Init has already made the first map, so no call to startNewMap is needed before using the
    // bridge.
    const SLAM::MapId id = f.mapping.getMapId();
    EXPECT_TRUE(id.isValid());
    ASSERT_NE(f.mapping.getSourceMap(), nullptr);
    EXPECT_EQ(f.mapping.getSourceMap()->getMapInfo().id.id.str(), id.id.str());
    ASSERT_TRUE(f.mapping.getCameras());
    EXPECT_EQ(f.mapping.getCameras()->size(), 2u) << "stereo is on by default";
    // Right after init the count is -1, not 0, so callers must not treat it as a plain number of
    // keyframes.
    EXPECT_EQ(f.mapping.getKeyframeCount(), -1);
    EXPECT_FALSE(f.mapping.isMappingStarted());
    EXPECT_FALSE(f.mapping.isLoggingToJSON());
}

// The fixture still passes its usual two-camera rig; the configuration alone brings the count down
// to one.
TEST(VIOMappingInit, WithStereoOffTheMapHasOneCamera) {
    BridgeFixture f("<Root><Vesk><SLAM><Mapper><Stereo enabled=\"false\"/></Mapper></SLAM></Vesk></Root>");
    ASSERT_TRUE(f.initialised);
    ASSERT_TRUE(f.mapping.getCameras());
    EXPECT_EQ(f.mapping.getCameras()->size(), 1u);
}

// Changes into a folder for the test and back.
struct InFolder {
    // The old folder is stored before the change; the other way round, the destructor would return
    // to the new one.
    explicit InFolder(const std::string& path) : old(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    // Runs on every way out of the scope, so a test that an assertion ends early does not leave
    // later tests in the wrong folder.
    ~InFolder() { std::filesystem::current_path(old); }
    std::filesystem::path old;
};

TEST(VIOMappingInit, TheJSONLogIsTheTrackerLogsNameWithMapperBeforeItsExtension) {
    AR::Common::Testing::TempDir dir;
    // Declared after dir so that it is destroyed first and the process has left the folder before
    // dir goes.
    InFolder inside(dir.path());
    struct Case {
        const char* configured;
        const char* file;
    };
    // The names are relative and so land in the temporary folder. A name without an extension gets
    // one: abc becomes abcMapper.json.
    const Case cases[] = {{"VIOlog.json", "VIOlogMapper.json"}, {"a.json", "aMapper.json"}, {"abc", "abcMapper.json"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        BridgeFixture f(std::string("<Root><SFConfig><Logging logToJSON=\"true\" JSONfilename=\"") + c.configured +
                        "\"/></SFConfig></Root>");
        EXPECT_TRUE(f.initialised);
        EXPECT_EQ(f.mapping.getJSONFileName(), c.file);
        EXPECT_TRUE(f.mapping.isLoggingToJSON());
        EXPECT_TRUE(std::filesystem::exists(c.file));
    }
}

TEST(VIOMappingInit, AnUnopenableJSONLogIsLoggedAndTolerated) {
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    BridgeFixture f("<Root><SFConfig><Logging logToJSON=\"true\" JSONfilename=\"/no-such-folder/run.json\"/>"
                    "</SFConfig></Root>");
    // A log that cannot be opened costs only the log; init still succeeds and logging counts as
    // off.
    EXPECT_TRUE(f.initialised);
    EXPECT_FALSE(f.mapping.isLoggingToJSON());
    // Ends the mapper's threads before the capture is read, since they write to the log as well.
    f.quiesce();
    EXPECT_TRUE(log.contains("Open VIOMapping json log file: [/no-such-folder/runMapper.json] failed"));
}

TEST(VIOMappingInit, ALoggingSwitchThatDoesNotParseFailsInitButTheMapperStays) {
    BridgeFixture f("<Root><SFConfig><Logging logToJSON=\"often\"/></SFConfig></Root>");
    EXPECT_FALSE(f.initialised);
    // The logging switch is read after the mapper is made, unlike the keys in the table above,
    // which fail before it. A false result from init therefore does not imply that there is no
    // mapper.
    EXPECT_NE(f.mapping.getMapper(), nullptr) << "nothing made before the error is undone";
}

TEST(VIOMappingMaps, StartNewMapReplacesTheMapAndClearsTheMappingState) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    const SLAM::MapId first = f.mapping.getMapId();
    // No frames run in this test, so the state that mapping would leave behind is planted by hand.
    // Each value differs from the cleared one, so the checks below can tell that startNewMap reset
    // it.
    Access::mappingStarted(f.mapping) = true;
    Access::sliceValid(f.mapping) = true;
    Access::sliceRevision(f.mapping) = 12;
    EXPECT_TRUE(f.mapping.startNewMap());
    const SLAM::MapId second = f.mapping.getMapId();
    EXPECT_TRUE(second.isValid());
    EXPECT_NE(first.id.str(), second.id.str());
    EXPECT_FALSE(f.mapping.isMappingStarted());
    EXPECT_FALSE(Access::sliceValid(f.mapping));
    EXPECT_EQ(Access::sliceRevision(f.mapping), 0u);
}

TEST(VIOMappingMaps, TheRelocatorDatabaseIsTakenOverAndToldOfEveryMap) {
    AR::Common::SmartPtr<Relocator::IFeatureDatabase> db(new SLAM::Testing::RecordingFeatureDatabase());
    // Taken before the hand-over, which empties db. The bridge holds the database from then on, so
    // this pointer is used only while the bridge keeps it.
    auto* recording = static_cast<SLAM::Testing::RecordingFeatureDatabase*>(db.get());
    // Init is held back so that the database is in place when start() makes the first map;
    // otherwise the database could not be told of that map.
    BridgeFixture f("<Root/>", false);
    f.mapping.setRelocatorFeatureDatabase(db);
    EXPECT_FALSE(db) << "the argument is left empty";
    EXPECT_EQ(f.mapping.getRelocatorFeatureDatabase().get(), recording);
    ASSERT_TRUE(f.start());
    ASSERT_EQ(recording->createdMaps.size(), 1u);
    EXPECT_EQ(recording->createdMaps[0], f.mapping.getMapId().id.str());
    f.mapping.startNewMap();
    // One entry from init and one from startNewMap, in that order, each with the id that was
    // current at the time.
    ASSERT_EQ(recording->createdMaps.size(), 2u);
    EXPECT_EQ(recording->createdMaps[1], f.mapping.getMapId().id.str());
}

TEST(VIOMappingMaps, AfterResetTheServicesFailWithALogLineInsteadOfUsingTheMapper) {
    BridgeFixture f;
    ASSERT_TRUE(f.initialised);
    f.mapping.reset();
    EXPECT_EQ(f.mapping.getMapper(), nullptr);
    EXPECT_FALSE(f.mapping.getRelocatorFeatureDatabase());
    EXPECT_FALSE(f.mapping.isMapperIdle());
    // Begins after the reset, so the count below covers just the service calls and nothing logged
    // during teardown.
    AR::Common::Testing::LogCapture log(AR::Common::Logger::ERROR);
    EXPECT_EQ(f.mapping.addAnchor(AR::Math::SE3<float>()), SLAM::SourceAnchor::InvalidId);
    EXPECT_FALSE(f.mapping.removeAnchor(AR::Common::UUID()));
    PointCloud cloud;
    EXPECT_FALSE(f.mapping.updatePointCloud(cloud));
    // One line each from addAnchor, removeAnchor and updatePointCloud.
    EXPECT_EQ(log.count("no mapper"), 3u);
    IVIOMapping::Attr_GetMapperCondition_In in;
    IVIOMapping::Attr_GetMapperCondition_Out out;
    // A marker that is neither 0 nor 1, so any write to the field would show.
    out.isMapperidle = 5;
    f.mapping.getMapperCondition(in, out);
    EXPECT_EQ(out.isMapperidle, 5) << "without a map the other fields stay as they were";
    EXPECT_TRUE(log.contains("map is null: sourcemap"));
}

} // namespace
} // namespace VIO
