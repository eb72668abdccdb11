// A Tracker 3.5 back-end made through its factory on a two-camera device
// (640 x 480, 10 cm apart) from a configuration text, for the tests.
#pragma once

#include "Tracker3_5/Tracker3_5Core.h"

#include "AR/Common/ConfigNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace VIO {
namespace Testing {

inline const char* const kCalibrated = "tbc=\"0.01 0.02 0.03\" ombc=\"0.01 0 0\"";

// Two 640 x 480 cameras 10 cm apart; the IMU block is the device's own.
// leftRig, when given, places the left camera away from the rig reference.
inline CalibrationResult deviceCalibration(const std::string& stateinit = kCalibrated,
                                           const std::string& leftRig = "") {
    const std::string xml =
        "<DeviceConfiguration>"
        "<Camera cam_name=\"left\"><Calibration size=\"640 480\" focal_length=\"400 400\" "
        "principal_point=\"320 240\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/>" +
        leftRig +
        "</Camera>"
        "<Camera cam_name=\"right\"><Calibration size=\"640 480\" focal_length=\"400 400\" "
        "principal_point=\"320 240\" model=\"LINEAR\" radial_distortion=\"0 0 0 0 0 0\"/>"
        "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/></Camera>"
        "<SFConfig><Stateinit " +
        stateinit + "/></SFConfig></DeviceConfiguration>";
    AR::Common::ConfigNode node;
    EXPECT_TRUE(node.setFromXMLString(xml.c_str()));
    CalibrationResult result;
    EXPECT_TRUE(result.loadCalibration(node));
    return result;
}

// sfConfig goes inside <SFConfig>, outside beside it.
inline std::unique_ptr<AR::Common::ConfigNode> tracker35Config(const std::string& sfConfig,
                                                               const std::string& outside = "") {
    auto node = std::make_unique<AR::Common::ConfigNode>();
    const std::string xml = "<Root>" + outside + "<SFConfig>" + sfConfig + "</SFConfig></Root>";
    EXPECT_TRUE(node->setFromXMLString(xml.c_str())) << xml;
    return node;
}

inline std::unique_ptr<Tracker3_5Core> makeCore(const std::string& sfConfig = "", const std::string& outside = "",
                                         const std::vector<std::string>& cams = {"left", "right"},
                                         const std::string& stateinit = kCalibrated,
                                         const std::string& leftRig = "") {
    std::vector<AR::CV::CamImageId> ids;
    for (const std::string& n : cams) ids.push_back(AR::CV::CamImageId(n.c_str()));
    auto base = Tracker3_5Core::createMethod(*tracker35Config(sfConfig, outside),
                                             deviceCalibration(stateinit, leftRig),
                                             TrackerInterface::CamIdView(ids.data(), ids.size()));
    return std::unique_ptr<Tracker3_5Core>(static_cast<Tracker3_5Core*>(base.release()));
}

} // namespace Testing
} // namespace VIO
