/*
 * Feeds small XML configurations to PointCloudParams::init and checks the fields it leaves behind,
 * its result and what it logs. The tests go through read, which wraps the XML in a Root element
 * and keeps the console quiet during init. They cover the defaults, a full set of keys, reads that
 * end early, the range of numLevels, a second init and a missing tracker section. Parameters and
 * log capture are made anew for each test, table row or level, so a value carries over just where
 * a test calls read twice on one object.
 */
#include "PointCloud/PointCloudParams.h"

#include "AR/Common/ConfigNode.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using AR::Common::ConfigNode;
using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using PointCloud::PointCloudParams;

// The root with an empty tracker section and, when given, a "PointCloud" node.
bool read(PointCloudParams& p, const std::string& pointCloud, const std::string& sfConfig = "<SFConfig/>") {
    // Both sections become siblings below Root. An empty string leaves that child out altogether,
    // which is how the tests get a configuration without one of the nodes.
    ConfigNode root;
    EXPECT_TRUE(root.setFromXMLString(("<Root>" + sfConfig + pointCloud + "</Root>").c_str()));
    // The tracker section lists every key on the console.
    testing::internal::CaptureStdout();
    // The result is handed back rather than checked, since some tests expect a failure. The
    // capture has to end before the return, because gtest allows just one stdout capture at a
    // time.
    const bool ok = p.init(root);
    testing::internal::GetCapturedStdout();
    return ok;
}

TEST(PointCloudParams, WithoutItsNodeEveryDefaultStays) {
    LogCapture log;
    PointCloudParams p;
    // A missing PointCloud node counts as success: init returns true and marks the object as
    // initialised.
    ASSERT_TRUE(read(p, ""));
    EXPECT_TRUE(p.isInit);
    EXPECT_FALSE(p.PointCloudConfig.debugLogging);
    EXPECT_EQ(p.PointCloudConfig.logDir, "pointcloud_log/");
    EXPECT_EQ(p.PointCloudConfig.runFrequency, 100u);
    // 0.1 has no exact binary form, so this comparison allows a few units in the last place. 0 and
    // 10 are exact and can use plain equality.
    EXPECT_FLOAT_EQ(p.PointCloudConfig.voxelSize, 0.1f);
    EXPECT_EQ(p.PointCloudConfig.maxNumVoxels, 1000u);
    EXPECT_EQ(p.PointCloudConfig.minDepth, 0.0f);
    EXPECT_EQ(p.PointCloudConfig.maxDepth, 10.0f);
    EXPECT_FALSE(p.Logging.logToJSON);
    EXPECT_EQ(p.Logging.JSONfilename, "pointcloud.json");
    EXPECT_EQ(p.KeypointDetector.keypointExtractionMode, PointCloudParams::KEYPOINT_MODE_SCENE);
    EXPECT_EQ(p.KeypointDetector.harrisThreshold, 0);
    EXPECT_EQ(p.KeypointDetector.maxPoints, 300);
    EXPECT_EQ(p.KeypointDetector.numLevels, 2);
    EXPECT_EQ(p.KeypointDetector.fastThresholdLevel2, 17);
    EXPECT_EQ(p.KeypointDetector.fastThresholdLevel1, 60);
    EXPECT_EQ(p.KeypointDetector.fastThresholdLevel0, 80);
    EXPECT_FALSE(p.Visualize.enabled);
    EXPECT_FALSE(p.Visualize.saveBinary);
    EXPECT_FALSE(p.Visualize.saveToFile);
    EXPECT_EQ(p.Visualize.path, "pointcloud_viz");
    // Root holds just the SFConfig element here, hence 1. The absent node is logged with an empty
    // name, which explains the two spaces in the next text.
    EXPECT_TRUE(log.contains("configNode Root has 1 children"));
    EXPECT_TRUE(log.contains("pointCoudNode  has 0 children"));
}

TEST(PointCloudParams, ReadsEveryKeyBelowItsNode) {
    LogCapture log;
    PointCloudParams p;
    // The values all differ from the defaults checked in the test above, so a key that init
    // skipped would show.
    ASSERT_TRUE(read(p, "<PointCloud>"
                        "<PointCloudConfig runFrequency=\"7\" voxelSize=\"0.25\" maxNumVoxels=\"12\" maxDepth=\"4.5\""
                        " minDepth=\"0.5\" debugLogging=\"true\" logDir=\"/tmp/pc\"/>"
                        "<Logging logToJSON=\"true\" JSONfilename=\"a.json\"/>"
                        "<KeypointDetector harrisThreshold=\"9\" maxPoints=\"50\" numLevels=\"1\""
                        " fastThresholdLevel2=\"3\" fastThresholdLevel1=\"4\" fastThresholdLevel0=\"5\"/>"
                        "<Visualize enabled=\"true\" saveBinary=\"true\" saveToFile=\"true\" path=\"/tmp/v\"/>"
                        "</PointCloud>"));
    EXPECT_EQ(p.PointCloudConfig.runFrequency, 7u);
    EXPECT_FLOAT_EQ(p.PointCloudConfig.voxelSize, 0.25f);
    EXPECT_EQ(p.PointCloudConfig.maxNumVoxels, 12u);
    EXPECT_FLOAT_EQ(p.PointCloudConfig.maxDepth, 4.5f);
    EXPECT_FLOAT_EQ(p.PointCloudConfig.minDepth, 0.5f);
    EXPECT_TRUE(p.PointCloudConfig.debugLogging);
    EXPECT_EQ(p.PointCloudConfig.logDir, "/tmp/pc");
    EXPECT_TRUE(p.Logging.logToJSON);
    EXPECT_EQ(p.Logging.JSONfilename, "a.json");
    EXPECT_EQ(p.KeypointDetector.harrisThreshold, 9);
    EXPECT_EQ(p.KeypointDetector.maxPoints, 50);
    EXPECT_EQ(p.KeypointDetector.numLevels, 1);
    EXPECT_EQ(p.KeypointDetector.fastThresholdLevel2, 3);
    EXPECT_EQ(p.KeypointDetector.fastThresholdLevel1, 4);
    EXPECT_EQ(p.KeypointDetector.fastThresholdLevel0, 5);
    EXPECT_TRUE(p.Visualize.enabled);
    EXPECT_TRUE(p.Visualize.saveBinary);
    EXPECT_TRUE(p.Visualize.saveToFile);
    EXPECT_EQ(p.Visualize.path, "/tmp/v");
    // The four children are PointCloudConfig, Logging, KeypointDetector and Visualize. Their
    // attributes do not count as children.
    EXPECT_TRUE(log.contains("pointCoudNode PointCloud has 4 children"));
}

// A bad key ends the read there: what follows keeps its default.
TEST(PointCloudParams, TheFirstBadKeyEndsTheRead) {
    // One row of the table. check may be empty: a std::function made from nullptr tests as false,
    // so the loop can skip it.
    struct Case {
        const char* name;
        std::string pointCloud;
        const char* logged;  // or null
        std::function<void(const PointCloudParams&)> check;
    };
    // The two numLevels rows step just outside 0...2, one on either side. The message prints the
    // value as a floating-point number, so 3 appears as 3.000000. In the last row the bad value of
    // enabled keeps path from being read, and it stays at its default.
    const Case cases[] = {
        {"malformed maxNumVoxels",
         "<PointCloud><PointCloudConfig voxelSize=\"0.5\" maxNumVoxels=\"many\" maxDepth=\"3\"/>"
         "<Logging logToJSON=\"true\"/></PointCloud>",
         nullptr,
         [](const PointCloudParams& p) {
             // voxelSize was stored before the bad key was met, and nothing is rolled back: a
             // failed init leaves new values next to defaults. maxDepth 3 and logToJSON true are
             // not reached, so 10 and false remain.
             EXPECT_FLOAT_EQ(p.PointCloudConfig.voxelSize, 0.5f);
             EXPECT_EQ(p.PointCloudConfig.maxNumVoxels, 1000u);
             EXPECT_EQ(p.PointCloudConfig.maxDepth, 10.0f);
             EXPECT_FALSE(p.Logging.logToJSON);
         }},
        {"numLevels 3", "<PointCloud><KeypointDetector numLevels=\"3\" fastThresholdLevel2=\"1\"/></PointCloud>",
         "Parameter KeypointDetector.numLevels=3.000000 out of range 0...2.",
         [](const PointCloudParams& p) { EXPECT_EQ(p.KeypointDetector.fastThresholdLevel2, 17); }},
        {"numLevels -1", "<PointCloud><KeypointDetector numLevels=\"-1\"/></PointCloud>",
         "Parameter KeypointDetector.numLevels=-1.000000 out of range 0...2.", nullptr},
        {"malformed last key", "<PointCloud><Visualize enabled=\"maybe\" path=\"x\"/></PointCloud>", nullptr,
         [](const PointCloudParams& p) { EXPECT_EQ(p.Visualize.path, "pointcloud_viz"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each row, so that a message from an earlier row cannot satisfy this one.
        LogCapture log;
        PointCloudParams p;
        EXPECT_FALSE(read(p, c.pointCloud));
        // The object must not count as initialised after a failure, even though some of its fields
        // may have changed.
        EXPECT_FALSE(p.isInit);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
        if (c.check) c.check(p);
    }
}

TEST(PointCloudParams, NumLevelsUpToTwoPass) {
    // Both ends belong to the range: 0 and 2 pass here, while -1 and 3 fail in the table above.
    for (int levels : {0, 1, 2}) {
        PointCloudParams p;
        LogCapture log;
        EXPECT_TRUE(read(p, "<PointCloud><KeypointDetector numLevels=\"" + std::to_string(levels) + "\"/></PointCloud>"));
        EXPECT_EQ(p.KeypointDetector.numLevels, levels);
    }
}

TEST(PointCloudParams, ASecondInitIsReportedAndReadsOverTheValues) {
    LogCapture log;
    PointCloudParams p;
    ASSERT_TRUE(read(p, "<PointCloud><PointCloudConfig runFrequency=\"5\" voxelSize=\"0.2\"/></PointCloud>"));
    // Without this check the message could stem from the first init, and finding it after the
    // second would prove nothing.
    EXPECT_FALSE(log.contains("!isInit"));
    ASSERT_TRUE(read(p, "<PointCloud><PointCloudConfig runFrequency=\"9\"/></PointCloud>"));
    // The second init is reported but still carried out, and it returns true.
    EXPECT_TRUE(log.contains("!isInit"));
    EXPECT_EQ(p.PointCloudConfig.runFrequency, 9u);
    // The second XML has no voxelSize, so 0.2 from the first read survives. init does not go back
    // to the defaults; it replaces just the keys it finds, here 5 by 9.
    EXPECT_FLOAT_EQ(p.PointCloudConfig.voxelSize, 0.2f);
}

TEST(PointCloudParams, AFailedTrackerReadIsOnlyReported) {
    LogCapture log;
    PointCloudParams p;
    // The empty last argument drops the SFConfig node. The tracker parameters then fail to read,
    // but init logs that and goes on to its own section, as the value 3 shows.
    EXPECT_TRUE(read(p, "<PointCloud><PointCloudConfig runFrequency=\"3\"/></PointCloud>", ""));
    EXPECT_TRUE(log.contains("mTrackerParams.init(configNode)"));
    EXPECT_EQ(p.PointCloudConfig.runFrequency, 3u);
}

} // namespace
