#include "SLAM/ConfigDefault.h"

#include "SLAM/ConfigFromXML.h"

#include "ConfigFields.h"
#include "LogCapture.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

namespace {

using AR::Common::Logger;
using AR::Common::Testing::LogCapture;
using namespace SLAM::testing;

class ConfigDefault : public ::testing::Test {
protected:
    void SetUp() override { AR::Common::Testing::resetLogger(); }
};

TEST_F(ConfigDefault, FieldTableCoversTheTranscribedTable) {
    const std::vector<Row> rows = tableRows();
    ASSERT_EQ(rows.size(), fields().size());
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].key, fields()[i].key) << "row " << i;
        SLAM::Config_Vesk config;
        EXPECT_EQ(fields()[i].get(config).kind, kindOf(rows[i].type)) << rows[i].key << " is not stored as " << rows[i].type;
    }
}

// Every field is first moved off its default through the XML reader, so the
// comparison shows that the setter writes each one.
TEST_F(ConfigDefault, WritesEveryDefaultOfTheTable) {
    AR::Common::ConfigNode root;
    fillTree(root, everyKeyTexts());
    SLAM::Config_Vesk config;
    {
        LogCapture quiet(Logger::ERROR);
        SLAM::ConfigFromXML reader;
        reader.setExternalConfigNode(&root);
        ASSERT_TRUE(reader.set(config));
    }
    config.SLAM.KeypointDetector.staticMaskFileName = "mask.pgm";
    const float noisePlusMisalignment = config.SLAM.Tracker.MapTracker.ICPKeyframeTracker.sensorNoisePlusMisalignment;
    const std::string ip = config.SLAM.DataSender.ip;
    ASSERT_FALSE(ip.empty());

    LogCapture log(Logger::INFO);
    EXPECT_TRUE(SLAM::ConfigDefault().set(config));
    EXPECT_EQ(log.count("SLAM::ConfigDefault::set()"), 1u);

    for (const Row& row : tableRows()) {
        if (row.value == "none" || row.key == "Vesk.SLAM.DataSender.ip" ||
            row.key == "Vesk.SLAM.KeypointDetector.Dynamic.unkeyedText")
            continue;
        EXPECT_TRUE(sameValue(row.key, parseValue(row.type, row.value), fieldOf(row.key)->get(config)));
    }
    // Only their owners and the XML reader write these.
    EXPECT_EQ(config.SLAM.DataSender.ip, ip);
    EXPECT_EQ(config.SLAM.KeypointDetector.staticMaskFileName, "mask.pgm");
    EXPECT_EQ(config.SLAM.Tracker.MapTracker.ICPKeyframeTracker.sensorNoisePlusMisalignment, noisePlusMisalignment);
}

TEST_F(ConfigDefault, LogsNothingBelowInfo) {
    SLAM::Config_Vesk config;
    LogCapture log(Logger::DEBUG);
    EXPECT_TRUE(SLAM::ConfigDefault().set(config));
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
