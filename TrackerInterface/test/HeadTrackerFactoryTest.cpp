#include "TrackerInterface/HeadTrackerFactory.h"

#include "PointCloud/TrackerCore.h"
#include "SyntheticTracker/TrackerCore.h"
#include "VIO/SensorFusionCore.h"

#include "LogCapture.h"

#include "AR/Common/OS.h"

#include <gtest/gtest.h>

#include <string>

using AR::Common::Testing::LogCapture;
using TrackerInterface::HeadTrackerFactory;

namespace {

const std::string kLoadTime = "UDRA-release-36a Nov  1 2021 21:09:42";

struct Made {
    HeadTrackerFactory::Ptr tracker;
    std::string version;
};

Made create(const std::string& body) {
    AR::Common::ConfigNode root;
    EXPECT_TRUE(root.setFromXMLString(("<root>" + body + "</root>").c_str()));
    AR::Common::Version::setRuntimeVersion("before");
    Made m;
    m.tracker = HeadTrackerFactory::create(root, VIO::CalibrationResult(), TrackerInterface::CamIdView(), nullptr);
    m.version = AR::Common::Version::get();
    return m;
}

} // namespace

TEST(HeadTrackerFactory, SwitchesChooseTheBackend) {
    struct {
        const char* body;
        bool synthetic;         // a synthetic tracker comes back; otherwise null
        const char* version;    // the full version text afterwards
        const char* errorLine;  // logged at ERROR, or null for none
    } table[] = {
        {"<SyntheticTracker enabled=\"true\"/>", true, " (SyntheticTracker)", nullptr},
        {"<SyntheticTracker enabled=\"TRUE\"/><Tracker3_5 enabled=\"true\"/>", true, " (SyntheticTracker)", nullptr},
        // The default back-end is built; without its "SFConfig" section it refuses to start.
        {"", false, " (3.2)", "Supplied config has no immediate child <SFConfig> element"},
        // Built; without a camera rig it refuses to start.
        {"<New6dof enabled=\"true\"/><Tracker3_5 enabled=\"true\"/>", false, " (New6Dof)",
         "calibration.size() > 0 && calibration[0].isInitialized()"},
        // Built as well; without its "SFConfig" section it refuses to start.
        {"<Tracker3_5 enabled=\"true\"/>", false, " (3.5)",
         "Supplied config has no immediate child <SFConfig> element"},
        // The relocaliser back-end is built; without a descriptor it refuses to start.
        {"<NewRelocator><MapTracker enabled=\"true\"/></NewRelocator>", false, " (NewRelocator_MapTracker)",
         "descriptor type not provided"},
        {"<SyntheticTracker enabled=\"false\"/><Tracker3_5 enabled=\"true\"/>", false, " (3.5)",
         "Supplied config has no immediate child <SFConfig> element"},
        // A switch that does not parse: null, nothing chosen, even with a later switch set.
        {"<SyntheticTracker enabled=\"maybe\"/><Tracker3_5 enabled=\"true\"/>", false, " (before)", nullptr},
        {"<VIOCalib enabled=\"true\"/><SyntheticTracker enabled=\"true\"/>", false, " (before)",
         "VIOCalib is not linked to vorel build at the moment as it causes problems on device"},
        {"<VIOCalib enabled=\"false\"/><SyntheticTracker enabled=\"true\"/>", true, " (SyntheticTracker)", nullptr},
        {"<VIOCalib/><SyntheticTracker enabled=\"true\"/>", true, " (SyntheticTracker)", nullptr},
        {"<SyntheticTracker enabled=\"true\"/><PointCloud enabled=\"false\"/>", true, " (SyntheticTracker)", nullptr},
        {"<SyntheticTracker enabled=\"true\"/><PointCloud enabled=\"perhaps\"/>", true, " (SyntheticTracker)", nullptr},
        {"<VIOCalib enabled=\"true\"/><PointCloud enabled=\"true\"/>", false, " (before)",
         "At least one tracker configuration is needed. Please fix the configuration file."},
    };
    for (const auto& row : table) {
        LogCapture log(AR::Common::Logger::ERROR);
        const Made m = create(row.body);
        EXPECT_EQ(dynamic_cast<SyntheticTracker::TrackerCore*>(m.tracker.get()) != nullptr, row.synthetic) << row.body;
        if (!row.synthetic) {
            EXPECT_EQ(m.tracker, nullptr) << row.body;
        }
        EXPECT_EQ(m.version, kLoadTime + row.version) << row.body;
        if (row.errorLine) {
            EXPECT_TRUE(log.contains(row.errorLine)) << row.body;
        } else {
            EXPECT_FALSE(log.contains("is not part of this build")) << row.body;
        }
    }
}

// No switch set: the factory makes the sensor-fusion core from the device's rig.
TEST(HeadTrackerFactory, DefaultIsTheSensorFusionCore) {
    AR::Common::ConfigNode device;
    ASSERT_TRUE(device.setFromXMLString(
        "<DeviceConfiguration>"
        "<Camera cam_name=\"left\"><Calibration size=\"64 48\" focal_length=\"40 40\" principal_point=\"32 24\" "
        "model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/></Camera>"
        "<Camera cam_name=\"right\"><Calibration size=\"64 48\" focal_length=\"40 40\" principal_point=\"32 24\" "
        "model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/>"
        "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/></Camera>"
        "<SFConfig><Stateinit tbc=\"0 0 0\" ombc=\"0 0 0\"/></SFConfig></DeviceConfiguration>"));
    VIO::CalibrationResult calibration;
    ASSERT_TRUE(calibration.loadCalibration(device));
    AR::Common::ConfigNode root;
    ASSERT_TRUE(root.setFromXMLString(
        "<root><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/></SFConfig></root>"));
    const AR::CV::CamImageId ids[2] = {AR::CV::CamImageId("left"), AR::CV::CamImageId("right")};
    AR::Common::Version::setRuntimeVersion("before");
    HeadTrackerFactory::Ptr tracker =
        HeadTrackerFactory::create(root, calibration, TrackerInterface::CamIdView(ids, 2), nullptr);
    EXPECT_NE(dynamic_cast<VIO::SensorFusionCore*>(tracker.get()), nullptr);
    EXPECT_EQ(AR::Common::Version::get(), kLoadTime + " (3.2)");
}

// The wrapper's version nests the back-end's full version text.
TEST(HeadTrackerFactory, PointCloudWrapsTheChosenBackend) {
    LogCapture log(AR::Common::Logger::ERROR);
    testing::internal::CaptureStdout();
    const Made m = create("<SyntheticTracker enabled=\"true\"/><PointCloud enabled=\"true\"/>");
    testing::internal::GetCapturedStdout();
    EXPECT_NE(dynamic_cast<PointCloud::TrackerCore*>(m.tracker.get()), nullptr);
    EXPECT_EQ(m.version, kLoadTime + " (PointCloud_w_TrackerUDRA-release-36a Nov  1 2021 21:09:42 (SyntheticTracker))");
    // Without camera ids the point cloud stays off; the wrapper still tracks.
    EXPECT_TRUE(log.contains("mPointCloud->init(config, calibration, camIds)"));
}
