/*
 * Tests how IMU and camera calibration is loaded from device XML, and how a pose prints itself.
 * device() wraps a set of Stateinit attributes into a document with a fixed two-camera rig, and
 * load() parses it and returns the verdict of loadCalibration. The tests then compare the stored
 * values and the logged messages. Several of them pin down the order of loading: the rig comes
 * before the IMU values, and a failing key stops the rest while earlier results stay.
 */
#include "VIO/CalibrationResult.h"
#include "VIO/HRpose.h"

#include "AR/Common/ConfigNode.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using AR::Common::Testing::LogCapture;
using AR::CV::CamImageId;
using V3 = AR::Math::Vector<float, 3>;

// The left camera has no Rig element, while the right one sits 0.1 along x.
// NamedCamerasAreSelected depends on that offset, and the camera counts in other tests depend on
// there being two.
const char* kCameras =
    "<Camera cam_name=\"left\">"
    "<Calibration size=\"640 480\" focal_length=\"400 401\" principal_point=\"320.5 240.25\" "
    "model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/>"
    "</Camera>"
    "<Camera cam_name=\"right\">"
    "<Calibration size=\"640 480\" focal_length=\"402 403\" principal_point=\"319 241\" "
    "model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/>"
    "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>"
    "</Camera>";

// Takes bare attributes, so tbc="1 2 3" ends up as <Stateinit tbc="1 2 3"/> inside SFConfig.
// CloneIsIndependent checks the device UID set here.
std::string device(const std::string& stateinit) {
    return std::string("<DeviceConfiguration deviceUID=\"uid-7\">") + kCameras + "<SFConfig><Stateinit " + stateinit +
           "/></SFConfig></DeviceConfiguration>";
}

// Compares with a tolerance of a few float steps, as the values come from decimal text. The checks
// are not fatal, so one call can report several wrong components.
void expectVec(const V3& v, float x, float y, float z) {
    EXPECT_FLOAT_EQ(v(0), x);
    EXPECT_FLOAT_EQ(v(1), y);
    EXPECT_FLOAT_EQ(v(2), z);
}

// A parse error is recorded as a test failure here, apart from the returned value. That lets
// callers expect false from the calibration itself without mistaking malformed XML for it.
bool load(VIO::CalibrationResult& result, const std::string& xml) {
    AR::Common::ConfigNode node;
    EXPECT_TRUE(node.setFromXMLString(xml.c_str()));
    return result.loadCalibration(node);
}

TEST(CalibrationResult, RequiredKeysOnlyLeaveTheRestZero) {
    // The level must let warnings through: the message checked at the end about the missing camera
    // list is one.
    LogCapture log(AR::Common::Logger::WARNING);
    VIO::CalibrationResult result;
    ASSERT_TRUE(load(result, device("tbc=\"0.01 0.02 0.03\" ombc=\"0.1 0.2 0.3\"")));
    const VIO::IMUCalibration& imu = result.getImuCalibration();
    expectVec(imu.tbc, 0.01f, 0.02f, 0.03f);
    expectVec(imu.ombc, 0.1f, 0.2f, 0.3f);
    // These seven vectors are optional keys absent from the text, so they must keep their zero
    // default.
    for (const V3* v : {&imu.wBias, &imu.aBias, &imu.kg, &imu.ka, &imu.ng, &imu.na, &imu.ombg})
        expectVec(*v, 0, 0, 0);
    EXPECT_EQ(imu.delta, 0.0f);
    EXPECT_EQ(imu.accelDelta, 0.0f);
    // No camera list: every camera from the start, in order, with the warning.
    const auto& rig = result.getCameraCalibration();
    ASSERT_EQ(rig.size(), 2u);
    EXPECT_TRUE(rig[0].getCamId() == CamImageId("left"));
    EXPECT_TRUE(rig[1].getCamId() == CamImageId("right"));
    EXPECT_TRUE(log.contains("Tracking camera ids not specified (camIds.size: 0)."));
}

TEST(CalibrationResult, OptionalKeysAreRead) {
    VIO::CalibrationResult result;
    // Each optional key gets a value of its own, so two keys swapped by the loader would show up.
    // The negative entries check that signs survive parsing.
    ASSERT_TRUE(load(result, device("tbc=\"1 2 3\" ombc=\"0 0 0.5\" ka=\"0.1 0 0\" na=\"0 0.2 0\" kg=\"0 0 0.3\" "
                                    "ng=\"1 1 1\" ombg=\"0.01 0 0\" wBias=\"0.5 0 0\" aBias=\"0 0 -0.5\" "
                                    "delta=\"0.004\" accelDelta=\"-0.001\"")));
    const VIO::IMUCalibration& imu = result.getImuCalibration();
    expectVec(imu.ka, 0.1f, 0, 0);
    expectVec(imu.na, 0, 0.2f, 0);
    expectVec(imu.kg, 0, 0, 0.3f);
    expectVec(imu.ng, 1, 1, 1);
    expectVec(imu.ombg, 0.01f, 0, 0);
    expectVec(imu.wBias, 0.5f, 0, 0);
    expectVec(imu.aBias, 0, 0, -0.5f);
    EXPECT_FLOAT_EQ(imu.delta, 0.004f);
    EXPECT_FLOAT_EQ(imu.accelDelta, -0.001f);
}

// The third case has a valid na behind the broken ka. Seeing the old na afterwards proves that
// reading stopped at ka.
TEST(CalibrationResult, FailuresNameTheKeyAndStopThere) {
    struct Case {
        const char* stateinit;
        const char* logged;
    } cases[] = {
        {"tbc=\"1 2 3\"", "\"SFConfig.Stateinit.ombc\" is missing"},
        {"ombc=\"1 2 3\"", "\"SFConfig.Stateinit.tbc\" is missing"},
        {"tbc=\"1 2 3\" ombc=\"4 5 6\" ka=\"x y\" na=\"7 7 7\"", "\"SFConfig.Stateinit.ka\" does not parse"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stateinit);
        // A new capture for each case, so a message from an earlier case cannot satisfy this one.
        LogCapture log(AR::Common::Logger::ERROR);
        VIO::CalibrationResult result;
        VIO::IMUCalibration before;
        // Nines mark the old contents. With the default zeros, a value left alone could not be
        // told from one that was reset.
        before.na = V3(9, 9, 9);
        before.delta = 9;
        result.setImuCalibration(before);
        EXPECT_FALSE(load(result, device(c.stateinit)));
        EXPECT_TRUE(log.contains(c.logged));
        const VIO::IMUCalibration& imu = result.getImuCalibration();
        expectVec(imu.na, 9, 9, 9);  // after the failing key: untouched
        EXPECT_EQ(imu.delta, 9.0f);
    }
    // Keys read before the failing one keep their new values.
    VIO::CalibrationResult result;
    // ka is broken but tbc and ombc come before it, so their new values are expected despite the
    // failed load.
    EXPECT_FALSE(load(result, device("tbc=\"1 2 3\" ombc=\"4 5 6\" ka=\"x y\"")));
    expectVec(result.getImuCalibration().tbc, 1, 2, 3);
    expectVec(result.getImuCalibration().ombc, 4, 5, 6);
    // The rig loaded although the IMU half failed.
    VIO::CalibrationResult noOmbc;
    EXPECT_FALSE(load(noOmbc, device("tbc=\"1 2 3\"")));
    EXPECT_EQ(noOmbc.getCameraCalibration().size(), 2u);
    expectVec(noOmbc.getImuCalibration().tbc, 1, 2, 3);
}

// The device text comes from outside: values no real IMU calibration has fail
// the load, naming the key and its range.
TEST(CalibrationResult, AbsurdImuValuesFailNamingKeyAndRange) {
    // Valid required keys, so that the key appended to them causes the failure. The trailing space
    // separates the attributes.
    const std::string good = "tbc=\"0.01 0.02 0.03\" ombc=\"0.1 0.2 0.3\" ";
    // For ombc and ombg the limit applies to the length of the rotation vector: (0, 0, 7) has
    // angle 7, above 2 pi or about 6.28319. The 91 nines are a well-formed number but exceed the
    // float maximum of about 3.4e38, hence "inf" in the expected message.
    struct Case {
        std::string stateinit;
        const char* logged;
    } cases[] = {
        {"tbc=\"nan 0 0\" ombc=\"0 0 0\"", "IMU SFConfig.Stateinit.tbc = nan is outside [-10, 10] m"},
        {"tbc=\"0 20 0\" ombc=\"0 0 0\"", "IMU SFConfig.Stateinit.tbc = 20 is outside [-10, 10] m"},
        {"tbc=\"0 0 0\" ombc=\"1e30 0 0\"", "IMU SFConfig.Stateinit.ombc has the rotation angle 1e+30, outside [0, 6.28319] rad"},
        {"tbc=\"0 0 0\" ombc=\"0 inf 0\"", "IMU SFConfig.Stateinit.ombc = inf is not a finite number"},
        {good + "ombg=\"0 0 7\"", "IMU SFConfig.Stateinit.ombg has the rotation angle 7"},
        {good + "delta=\"1e10\"", "IMU SFConfig.Stateinit.delta = 1e+10 is outside [-1, 1] s"},
        {good + "delta=\"nan\"", "IMU SFConfig.Stateinit.delta = nan is outside [-1, 1] s"},
        {good + "delta=\"" + std::string(91, '9') + "\"", "IMU SFConfig.Stateinit.delta = inf is outside [-1, 1] s"},
        {good + "accelDelta=\"-2\"", "IMU SFConfig.Stateinit.accelDelta = -2 is outside [-1, 1] s"},
        {good + "ka=\"0 nan 0\"", "IMU SFConfig.Stateinit.ka = nan is not a finite number"},
        {good + "aBias=\"-inf 0 0\"", "IMU SFConfig.Stateinit.aBias = -inf is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stateinit);
        LogCapture log(AR::Common::Logger::ERROR);
        VIO::CalibrationResult result;
        EXPECT_FALSE(load(result, device(c.stateinit)));
        EXPECT_TRUE(log.contains(c.logged));
    }
    // The limits themselves are allowed: -10 and 10 for tbc, -1 and 1 for the two time offsets.
    // The angle 6.28 lies just below 2 pi.
    VIO::CalibrationResult limits;
    EXPECT_TRUE(load(limits, device("tbc=\"-10 10 0\" ombc=\"0 0 6.28\" delta=\"-1\" accelDelta=\"1\"")));
}

TEST(CalibrationResult, RigFailureLeavesTheImuHalfUnread) {
    LogCapture log(AR::Common::Logger::ERROR);
    VIO::CalibrationResult result;
    AR::Common::ConfigNode node;
    // There is no camera in this document, so the rig fails first. The tbc is well formed, yet
    // must remain at zero because the IMU part is not reached.
    ASSERT_TRUE(node.setFromXMLString("<D><SFConfig><Stateinit tbc=\"1 2 3\" ombc=\"0 0 0\"/></SFConfig></D>"));
    EXPECT_FALSE(result.loadCalibration(node));
    expectVec(result.getImuCalibration().tbc, 0, 0, 0);
}

TEST(CalibrationResult, NamedCamerasAreSelected) {
    VIO::CalibrationResult result;
    AR::Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLString(device("tbc=\"1 2 3\" ombc=\"0 0 0\"").c_str()));
    // The CamIds argument is built from a pointer and a length, so this vector has to live until
    // the load returns.
    const std::vector<CamImageId> ids{CamImageId("right")};
    // The only camera selected sits off the origin, so the rig is valid.
    ASSERT_TRUE(result.loadCalibration(node, VIO::CalibrationResult::CamIds(ids.data(), 1)));
    ASSERT_EQ(result.getCameraCalibration().size(), 1u);
    EXPECT_TRUE(result.getCameraCalibration()[0].getCamId() == CamImageId("right"));
}

TEST(CalibrationResult, CloneIsIndependent) {
    VIO::CalibrationResult original;
    ASSERT_TRUE(load(original, device("tbc=\"1 2 3\" ombc=\"0 0 0.5\"")));
    VIO::CalibrationResult copy = original.clone();
    ASSERT_EQ(copy.getCameraCalibration().size(), 2u);
    EXPECT_EQ(copy.getCameraCalibration().getDeviceUID(), "uid-7");
    EXPECT_EQ(copy.getCameraCalibration().getInfo().getOrigin(), original.getCameraCalibration().getInfo().getOrigin());
    expectVec(copy.getImuCalibration().ombc, 0, 0, 0.5f);

    // Both halves of the copy are replaced: one camera instead of two, and tbc 7 instead of 1, 2,
    // 3. If the clone shared storage with the original, the last two checks would see the change.
    VIO::CalibrationResult::Rig one = original.getCameraCalibration().selectCameras(CamImageId("left"));
    copy.setCameraCalibration(one);
    VIO::IMUCalibration imu;
    imu.tbc = V3(7, 7, 7);
    copy.setImuCalibration(imu);
    EXPECT_EQ(copy.getCameraCalibration().size(), 1u);
    EXPECT_EQ(original.getCameraCalibration().size(), 2u);
    expectVec(original.getImuCalibration().tbc, 1, 2, 3);
}

TEST(HRpose, StartsAtIdentityAndPrintsItsRotationVector) {
    VIO::HRpose pose;
    EXPECT_EQ(pose.timeStamp, 0.0);
    EXPECT_EQ(pose.Rsb.matrix()(0, 0), 1.0f);
    EXPECT_EQ(pose.Tsb(2), 0.0f);
    EXPECT_EQ(pose.DLPosePredCoeffs[23], 0.0f);
    pose.timeStamp = 1.5;
    // A turn of 0.5 rad about z. Printing has to recover the rotation vector from the rotation,
    // and six decimals hide the rounding of that round trip.
    pose.Rsb = AR::Math::SO3<float>::exp(V3(0, 0, 0.5f));
    pose.Tsb = V3(1, 2, 3);
    pose.Vsb = V3(0, -1, 0);
    EXPECT_EQ(pose.to_string(), "HRP state: time=1.500000 Tsb=(1.000000,2.000000,3.000000) "
                                "Omsb=(0.000000,0.000000,0.500000) Vsb=(0.000000,-1.000000,0.000000)");
}

} // namespace
