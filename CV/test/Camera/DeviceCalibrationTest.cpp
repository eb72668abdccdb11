/*
 * Checks how a stereo rig is read from device-configuration XML and written back: what is
 * accepted, what is rejected, and what a save keeps or drops. Tests edit the texts of two
 * reference cameras, wrap them in a device element and pass the result to a helper that parses it
 * and loads a rig. They then inspect the rig and the log lines captured meanwhile, so a log
 * capture must exist before the load it watches. The round trips load a rig, write it to a file or
 * an XML element, and load that output into a second rig for comparison.
 */
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/ConfigNode.h"
#include "AR/Common/XML.h"

#include "../../../Common/test/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

using AR::Common::Testing::LogCapture;

namespace {

using AR::CV::CalibrationInfo;
using AR::CV::CamImageId;
using Rig = AR::CV::FullStereoCameraCalibration<float>;
using RigD = AR::CV::FullStereoCameraCalibration<double>;
using SE3 = AR::Math::SE3<float>;
using V3 = AR::Math::Vector<float, 3>;

// The tests derive their variants by searching this text for exact fragments, spaces and quotes
// included, so rewording an attribute here breaks those edits. There is no Rig element: the first
// camera loaded falls back to the identity pose, while the same omission in a second camera ends
// the load.
const std::string kLeft =
    "<Camera cam_name=\"left\">"
    "<Calibration size=\"640 480\" focal_length=\"400 401\" principal_point=\"320.5 240.25\" "
    "model=\"RADIAL_3_PARAMETERS\" radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"/>"
    "<RollingShutter isRollingShutter=\"True\" linetime=\"2e-5\"/>"
    "<CaptureDetails nativeSensorWidth=\"1280\" nativeSensorHeight=\"960\" cropL=\"0\" cropR=\"0\" cropT=\"0\" "
    "cropB=\"0\" binningH=\"2\" binningV=\"2\"/>"
    "<TimeAlignment delta=\"0.0015\"/>"
    "</Camera>";
// Has no RollingShutter or CaptureDetails, which lets TwoCameraDevice check that they are optional
// and come back as a disabled correction and zero binning. The Rig is needed, since a camera after
// the first must have a pose and two cameras may not both sit at the origin.
const std::string kRight =
    "<Camera cam_name=\"right\">"
    "<Calibration size=\"640 480\" focal_length=\"402 403\" principal_point=\"319 241\" "
    "model=\"FISHEYE_4_PARAMETERS\" radial_distortion=\"-0.02 0.003 -0.001 0.0002 0 0\" "
    "tangential_distortion=\"0 0\"/>"
    "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>"
    "</Camera>";

std::string device(const std::string& cameras, const std::string& root = "DeviceConfiguration") {
    return "<" + root + " deviceUID=\"abc-123\">" + cameras + "<SFConfig/></" + root + ">";
}

struct Loaded {
    bool ok = false;
    std::string stdoutText;
};

// The rig type is a template parameter so that the same text can be loaded in float and in double.
// With an empty id list the loader makes no selection and takes the cameras as they come in the
// file.
template <class R>
Loaded load(R& rig, const std::string& xml, std::vector<CamImageId> ids = {}) {
    AR::Common::ConfigNode node;
    // A non-fatal check: XML that does not parse marks the test as failed even where the caller
    // expects the load to return false, so a typo in a variant cannot pass for a rejected
    // calibration.
    EXPECT_TRUE(node.setFromXMLString(xml.c_str()));
    // GoogleTest allows one stdout capture at a time, so this one must be ended before the helper
    // returns, or the next load would abort the test program.
    testing::internal::CaptureStdout();
    Loaded l;
    l.ok = rig.loadCameraCalibFromDeviceConfig(node, typename R::SE3(),
                                               typename R::CamIds(ids.data(), uint32_t(ids.size())));
    l.stdoutText = testing::internal::GetCapturedStdout();
    return l;
}

// Changes the first match only: in the seven-camera text, one right camera moves to 0.2 m and the
// other five stay at 0.1 m. A fragment that is not found records a failure and leaves the text as
// it was, so a variant that was never made does not go unnoticed.
std::string replace(std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
}

TEST(DeviceCalibration, TwoCameraDevice) {
    LogCapture log(AR::Common::Logger::WARNING);
    // The braces matter: with CalibrationInfo() in their place this line would declare a function
    // named rig.
    Rig rig(CalibrationInfo{});
    ASSERT_TRUE(load(rig, device(kLeft + kRight)).ok);
    EXPECT_TRUE(log.contains("Tracking camera ids not specified (camIds.size: 0)."));
    EXPECT_EQ(rig.getInfo().getOrigin(), CalibrationInfo::EXT_CALIB);
    EXPECT_EQ(rig.getDeviceUID(), "abc-123");
    ASSERT_EQ(rig.size(), 2u);
    const auto& left = rig[CamImageId("left")];
    const auto& right = rig[CamImageId("right")];
    EXPECT_EQ(left.getIntrinsics().getRadialDistortionModel(), AR::CV::RADIAL_3_PARAMETERS);
    EXPECT_FLOAT_EQ(left.getIntrinsics().getPrincipalPoint()[1], 240.25f);
    EXPECT_TRUE(left.getRSCorrector().rsCorrectionEnable);
    EXPECT_FLOAT_EQ(left.getRSCorrector().getLineTime(), 2e-5f);
    EXPECT_EQ(left.getCaptureDetails().nativeSensorSize[0], 1280);
    EXPECT_EQ(left.getDelta(), 0.0015);
    EXPECT_EQ(left.getCamReferenceToLocal().translation(), V3(0, 0, 0));
    EXPECT_EQ(right.getIntrinsics().getRadialDistortionModel(), AR::CV::FISHEYE_4_PARAMETERS);
    EXPECT_EQ(right.getCamReferenceToLocal().translation(), V3(0.1f, 0, 0));
    EXPECT_FALSE(right.getRSCorrector().rsCorrectionEnable);
    EXPECT_EQ(right.getCaptureDetails().binningV, 0);
    EXPECT_NE(log.count(""), 0u);
}

struct BrokenCase {
    const char* what;
    std::string xml;
    const char* message;
};

TEST(DeviceCalibration, BrokenVariantsFailWithTheirMessage) {
    const std::string noRig2 = replace(kRight, "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>", "");
    // A value that does not parse, or has too few numbers, gives the same message as a missing
    // attribute, so size="640" is reported like no size at all. A matrix of eight numbers counts
    // as no extrinsics, whereas a complete one is tested for being a rotation: an entry off by
    // 0.001 is rejected, and so is diag(1, 1, -1), whose determinant is -1. The count in "2/2
    // cameras" includes the first camera's identity pose.
    const BrokenCase cases[] = {
        {"missing size", device(replace(kLeft, "size=\"640 480\" ", "")), "Can't find camera calibration detail attributes"},
        {"unparsable focal", device(replace(kLeft, "400 401", "400 x")), "Can't find camera calibration detail attributes"},
        {"size of one number", device(replace(kLeft, "640 480", "640")), "Can't find camera calibration detail attributes"},
        {"radial vector of five", device(replace(kLeft, "-0.2 0.05 -0.001 0 0 0", "-0.2 0.05 -0.001 0 0")),
         "Failed parsing"},
        {"rotation of eight numbers", device(kLeft + replace(kRight, "1 0 0 0 1 0 0 0 1", "1 0 0 0 1 0 0 0")),
         "no extrinsics (SFConfig.Rig.stereo_rig or rotation/translation)"},
        {"unknown model", device(replace(kLeft, "RADIAL_3_PARAMETERS", "radial_3_parameters")),
         "Radial distortion model radial_3_parameters not supported (use UPPERCASE)."},
        {"no distortion at all",
         device(replace(replace(kLeft, "model=\"RADIAL_3_PARAMETERS\" ", ""), "radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"", "")),
         "None of radial_distortion, radial_distortion_8, or radial_distortion_4 found"},
        {"duplicate name", device(kLeft + replace(kRight, "right", "left")),
         "Camera left is already initialized--is there a duplicate id in the config file?"},
        {"second camera without Rig", device(kLeft + noRig2), "no extrinsics (SFConfig.Rig.stereo_rig or rotation/translation)"},
        {"two at the origin", device(kLeft + replace(kRight, "0.1, 0, 0", "0 0 0")),
         "2/2 cameras have no stereo extrinsic calibration (they're all at 0,0,0)"},
        {"incomplete capture details", device(replace(kLeft, " binningV=\"2\"", "")),
         "Failed to read CaptureDetails tag. All attributes are required."},
        {"zero line time", device(replace(kLeft, "linetime=\"2e-5\"", "linetime=\"0\"")),
         "Rolling shutter is enabled but line time is set to <= 0."},
        {"missing line time", device(replace(kLeft, " linetime=\"2e-5\"", "")), "Unable to determine linetime"},
        {"rotation not orthonormal", device(kLeft + replace(kRight, "1 0 0 0 1 0 0 0 1", "1 0.001 0 0 1 0 0 0 1")),
         "Stereo calibration is not a 3x3 rotation matrix"},
        // Orthonormal but a mirror: no rigid rig has it.
        {"rotation is a reflection", device(kLeft + replace(kRight, "1 0 0 0 1 0 0 0 1", "1 0 0 0 1 0 0 0 -1")),
         "Stereo calibration is not a 3x3 rotation matrix"},
        {"both pose forms", device(kLeft + replace(kRight, "<Rig ", "<Rig stereoRig=\"0 0 0 0 0 0\" ")),
         "Stereo calibration given twice in config"},
        {"rotation without translation", device(kLeft + replace(kRight, "translation=\"0.1, 0, 0\" ", "")),
         "Incomplete stereo calibration in config--no extrinsics (SFConfig.Rig.stereoRig)"},
        {"repeated Calibration", device(replace(kLeft, "<RollingShutter", "<Calibration/><RollingShutter")),
         "Duplicate tag 'Calibration'. Unique tag expected."},
        {"no camera", device(""), "No cameras loaded from config under element 'DeviceConfiguration'"},
        {"invalid intrinsics", device(replace(kLeft, "320.5 240.25", "700 240")), "Cannot initialize camera from invalid intrinsics"},
    };
    for (const BrokenCase& c : cases) {
        // A new capture for each case keeps the message of an earlier case from satisfying this
        // one.
        LogCapture log(AR::Common::Logger::ERROR);
        Rig rig(CalibrationInfo{});
        EXPECT_FALSE(load(rig, c.xml).ok) << c.what;
        EXPECT_TRUE(log.contains(c.message)) << c.what;
    }
}

// Values no real rig has end the load (in both precisions), naming the key and
// the range; the first camera's "Rig" too, which otherwise falls back to the identity.
TEST(DeviceCalibration, AbsurdValuesFailNamingKeyAndRange) {
    // This is kRight's own Rig element, character for character. It serves as the fragment to swap
    // out of kRight and, with its 0.1 changed to nan, as a Rig to insert into kLeft.
    const std::string rig1 = "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>";
    // Messages print about six significant digits: 2147483647 appears as 2.14748e+09, and 91
    // nines, which is 10^91 - 1, as 1e+91. The latter is far beyond the largest float, about
    // 3.4e38, so the offset must be read as a double to be reported that way and not as inf.
    // Values from radial_distortion_4 are reported under the name radial_distortion_8. A NaN line
    // time is stopped by the check for <= 0, not by the range check that stops 1 s.
    const BrokenCase cases[] = {
        {"width of 2^31 - 1", device(replace(kLeft, "640 480", "2147483647 480") + kRight),
         "camera left Calibration.size = 2.14748e+09 is outside [1, 65536] pixels"},
        {"height 0", device(replace(kLeft, "640 480", "640 0") + kRight),
         "camera left Calibration.size = 0 is outside [1, 65536] pixels"},
        {"focal length 1e-30", device(replace(kLeft, "400 401", "1e-30 401") + kRight),
         "camera left Calibration.focal_length = 1e-30 is outside [1, 100000] pixels"},
        {"focal length NaN", device(replace(kLeft, "400 401", "400 nan") + kRight),
         "camera left Calibration.focal_length = nan is outside [1, 100000] pixels"},
        {"principal point infinite", device(replace(kLeft, "320.5 240.25", "inf 240.25") + kRight),
         "camera left Calibration.principal_point = inf is outside [0, 100000] pixels"},
        {"radial NaN", device(replace(kLeft, "-0.2 0.05", "nan 0.05") + kRight),
         "camera left Calibration.radial_distortion = nan is not a finite number"},
        {"old vector infinite", device(replace(replace(kLeft, "model=\"RADIAL_3_PARAMETERS\" ", ""),
                                               "radial_distortion=\"-0.2 0.05 -0.001 0 0 0\"",
                                               "radial_distortion_4=\"0.1 inf 0 0\"") + kRight),
         "camera left Calibration.radial_distortion_8 = inf is not a finite number"},
        {"rig translation NaN", device(kLeft + replace(kRight, "0.1, 0, 0", "nan, 0, 0")),
         "camera right translation = nan is outside [-10, 10] m"},
        {"rig translation 1e30", device(kLeft + replace(kRight, "0.1, 0, 0", "0.1, 1e30, 0")),
         "camera right translation = 1e+30 is outside [-10, 10] m"},
        {"first camera's rig translation NaN", device(replace(kLeft, "</Camera>", replace(rig1, "0.1", "nan") + "</Camera>") + kRight),
         "camera left translation = nan is outside [-10, 10] m"},
        {"rig rotation NaN", device(kLeft + replace(kRight, "1 0 0 0 1 0 0 0 1", "1 0 0 0 nan 0 0 0 1")),
         "camera right rowMajorRotationMat = nan is not a finite number"},
        {"Lie rotation 1e30", device(kLeft + replace(kRight, rig1, "<Rig stereoRig=\"0.1 0 0 0 1e30 0\"/>")),
         "camera right stereoRig has the rotation angle"},
        {"Lie translation 11 m", device(kLeft + replace(kRight, rig1, "<Rig stereo_rig=\"11 0 0 0 0 0\"/>")),
         "camera right stereo_rig = 11 is outside [-10, 10] m"},
        {"time offset 1e10", device(replace(kLeft, "0.0015", "1e10") + kRight),
         "camera left TimeAlignment.delta = 1e+10 is outside [-1, 1] s"},
        {"time offset of 91 digits", device(replace(kLeft, "0.0015", std::string(91, '9')) + kRight),
         "camera left TimeAlignment.delta = 1e+91 is outside [-1, 1] s"},
        {"line time NaN", device(replace(kLeft, "2e-5", "nan") + kRight), "line time is set to <= 0"},
        {"line time 1 s", device(replace(kLeft, "2e-5", "1") + kRight),
         "camera left RollingShutter.linetime = 1 is outside [0, 0.001] s"},
    };
    // The inner block ends the first capture before the second one starts. For double only the
    // refusal is checked, not the wording.
    for (const BrokenCase& c : cases) {
        {
            LogCapture log(AR::Common::Logger::ERROR);
            Rig rig(CalibrationInfo{});
            EXPECT_FALSE(load(rig, c.xml).ok) << c.what;
            EXPECT_TRUE(log.contains(c.message)) << c.what;
        }
        LogCapture log(AR::Common::Logger::ERROR);
        RigD rig(CalibrationInfo{});
        EXPECT_FALSE(load(rig, c.xml).ok) << c.what << " (double)";
    }
    // Values at the limits are accepted.
    Rig rig(CalibrationInfo{});
    // -1 s, -10 m and 10 m lie exactly on their limits, so those ranges include their ends. The
    // line time of 0.0009 s stays just below its upper limit of 0.001 s.
    EXPECT_TRUE(load(rig, device(replace(replace(kLeft, "0.0015", "-1"), "2e-5", "0.0009") +
                                 replace(kRight, "0.1, 0, 0", "0.1, -10, 10")))
                    .ok);
}

// These faults do not end the load. The Rig given to the first camera lacks its translation; in
// BrokenVariantsFailWithTheirMessage the same fault in the second camera is fatal, because only
// the first camera has the identity to fall back on.
TEST(DeviceCalibration, PassedOverFaults) {
    // A first camera whose Rig is rejected keeps the identity; "yes" is not a boolean: global shutter.
    const std::string left = replace(replace(kLeft, "True", "yes"), "</Camera>",
                                     "<Rig rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/></Camera>");
    LogCapture log(AR::Common::Logger::ERROR);
    Rig rig(CalibrationInfo{});
    ASSERT_TRUE(load(rig, device(left + kRight)).ok);
    EXPECT_TRUE(log.contains("Incomplete stereo calibration"));
    EXPECT_FALSE(rig[0].getRSCorrector().rsCorrectionEnable);

    // A rotation off by 1e-5 is accepted and re-orthonormalised.
    Rig near(CalibrationInfo{});
    ASSERT_TRUE(load(near, device(kLeft + replace(kRight, "1 0 0 0 1 0 0 0 1", "1.00001 0 0 0 1 0 0 0 1"))).ok);
    // The floats next to 1 are about 6e-8 below and 1.2e-7 above it, so a tolerance of 1e-9
    // accepts exactly 1.0f, and the 1.00001 from the file cannot survive.
    EXPECT_NEAR(near[1].getCamReferenceToLocal().rotation().matrix()(0, 0), 1.0f, 1e-9);

    // A rig that was not new is reported and loaded all the same.
    log.clear();
    Rig used{CalibrationInfo(CalibrationInfo::API)};
    EXPECT_TRUE(load(used, device(kLeft)).ok);
    EXPECT_TRUE(log.contains("origin.getOrigin() == CalibrationInfo::UNKNOWN"));
}

TEST(DeviceCalibration, CameraIdSelection) {
    {
        Rig rig(CalibrationInfo{});
        // The ids filter by name. The camera that is kept moves to index 0 but holds the pose from
        // its own Rig; it does not become the new origin.
        ASSERT_TRUE(load(rig, device(kLeft + kRight), {CamImageId("right")}).ok);
        ASSERT_EQ(rig.size(), 1u);
        EXPECT_EQ(rig[0].getName(), "right");
        EXPECT_EQ(rig[0].getCamReferenceToLocal().translation(), V3(0.1f, 0, 0));
    }
    {
        // "right" without Rig is the first loaded camera: identity.
        const std::string right = replace(kRight, "<Rig translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"/>", "");
        Rig rig(CalibrationInfo{});
        // Being first counts among the cameras loaded, not in the file: with left filtered out,
        // right needs no Rig, while loading both would fail.
        ASSERT_TRUE(load(rig, device(kLeft + right), {CamImageId("right")}).ok);
        EXPECT_EQ(rig[0].getCamReferenceToLocal().translation(), V3(0, 0, 0));
    }
    {
        LogCapture log(AR::Common::Logger::ERROR);
        Rig rig(CalibrationInfo{});
        // An id without a matching camera is an error even though left was found: the number
        // loaded must equal the number asked for.
        EXPECT_FALSE(load(rig, device(kLeft), {CamImageId("left"), CamImageId("right")}).ok);
        EXPECT_TRUE(log.contains("Incorrect number of cameras loaded:  loaded: 1  camIds size: 2"));
    }
    {
        LogCapture log(AR::Common::Logger::ERROR);
        Rig rig(CalibrationInfo{});
        EXPECT_FALSE(load(rig, device(kLeft + kRight), {CamImageId::makeDefaultId(0), CamImageId::makeDefaultId(1)}).ok);
        EXPECT_TRUE(log.contains("No cameras loaded from config under element 'DeviceConfiguration'"));
    }
}

TEST(DeviceCalibration, UnnamedCameras) {
    const std::string left = replace(kLeft, " cam_name=\"left\"", "");
    const std::string right = replace(kRight, " cam_name=\"right\"", "");
    {
        LogCapture log(AR::Common::Logger::WARNING);
        Rig rig(CalibrationInfo{});
        ASSERT_TRUE(load(rig, device(left + right)).ok);
        EXPECT_EQ(rig[0].getName(), "default_cam_0");
        EXPECT_EQ(rig[1].getName(), "default_cam_1");
        EXPECT_EQ(log.count("Tracking camera ids not specified"), 1u);
    }
    {
        // Names from the caller's list, by position.
        Rig rig(CalibrationInfo{});
        ASSERT_TRUE(load(rig, device(left + right), {CamImageId("l"), CamImageId("r")}).ok);
        EXPECT_EQ(rig[1].getName(), "r");
    }
    {
        // More unnamed cameras than names: the load fails instead of reading past the list.
        LogCapture log(AR::Common::Logger::ERROR);
        Rig rig(CalibrationInfo{});
        // The second camera is counted, hence "loaded: 2", but there is no name for it and it is
        // not added, so the rig still holds one camera after the failed load.
        EXPECT_FALSE(load(rig, device(left + right), {CamImageId("l")}).ok);
        EXPECT_TRUE(log.contains("Incorrect number of cameras loaded:  loaded: 2  camIds size: 1"));
        EXPECT_FALSE(log.contains("idx<numItems"));
        EXPECT_EQ(rig.size(), 1u);
    }
    {
        // A seventh camera is refused.
        std::string seven;
        // Unnamed cameras get differing default names, so the copies of right do not trip the
        // duplicate-name check and the load gets as far as the size limit.
        for (int i = 0; i < 7; ++i) seven += i == 0 ? left : right;
        seven = replace(seven, "0.1, 0, 0", "0.2 0 0");
        LogCapture log(AR::Common::Logger::ERROR);
        Rig rig(CalibrationInfo{});
        EXPECT_FALSE(load(rig, device(seven)).ok);
        EXPECT_TRUE(log.contains("new_size<=MAX_SIZE"));
        // The cameras added before the refusal remain in the rig, so a caller must go by the
        // return value and not by the size.
        EXPECT_EQ(rig.size(), 6u);
    }
}

TEST(DeviceCalibration, OverlongNameIsCut) {
    const std::string name(70, 'n');
    LogCapture log(AR::Common::Logger::ERROR);
    Rig rig(CalibrationInfo{});
    // An overlong name is logged as an error but is not fatal: of the 70 characters the first 63
    // are kept.
    ASSERT_TRUE(load(rig, device(replace(kLeft, "\"left\"", "\"" + name + "\""))).ok);
    EXPECT_TRUE(log.contains("len < fixedLengthString.size()"));
    EXPECT_EQ(rig[0].getName(), std::string(63, 'n'));
}

// c0 and c1 are the first two radial coefficients expected after the load, p1 the first tangential
// one.
struct OldFormCase {
    const char* attributes;
    AR::CV::DistortionModel model;
    float c0, c1, p1;
};

TEST(DeviceCalibration, OldCombinedVector) {
    // No model attribute is given, so the entries decide the model. Entries 0 and 1 are radial and
    // entry 2 is tangential: 0.1 0.01 0.001 0 gives RADIAL_2_PARAMETERS with p1 = 0.001. A first
    // entry alone gives the one-parameter fisheye, and fish_eye selects FISHEYE_4_PARAMETERS
    // without a tangential part. A nonzero fifth entry of eight leads to RADIAL_3_PARAMETERS, a
    // nonzero eighth to RADIAL_6_PARAMETERS. With both radial entries zero the model is LINEAR and
    // the tangential value is dropped. An eight-entry vector that does not parse gives way to the
    // four-entry one.
    const OldFormCase cases[] = {
        {"radial_distortion_4=\"0.1 0 0 0\"", AR::CV::FISHEYE_1_PARAMETER, 0.1f, 0, 0},
        {"radial_distortion_4=\"0.1 0.01 0.001 0\"", AR::CV::RADIAL_2_PARAMETERS, 0.1f, 0.01f, 0.001f},
        {"radial_distortion_4=\"0.1 0.01 0.001 0\" fish_eye=\"true\"", AR::CV::FISHEYE_4_PARAMETERS, 0.1f, 0.01f, 0},
        {"radial_distortion_8=\"0.1 0.01 0.001 0.002 0.003 0 0 0\"", AR::CV::RADIAL_3_PARAMETERS, 0.1f, 0.01f, 0.001f},
        {"radial_distortion_8=\"0.1 0.01 0 0 0 0 0 0.0001\"", AR::CV::RADIAL_6_PARAMETERS, 0.1f, 0.01f, 0},
        {"radial_distortion_8=\"0 0 0.001 0 0 0 0 0\"", AR::CV::LINEAR, 0, 0, 0},
        {"radial_distortion_8=\"bad\" radial_distortion_4=\"0.1 0.01 0 0\"", AR::CV::RADIAL_2_PARAMETERS, 0.1f, 0.01f, 0},
    };
    for (const OldFormCase& c : cases) {
        const std::string cam = std::string("<Camera cam_name=\"old\"><Calibration size=\"640 480\" "
                                            "focal_length=\"400 400\" principal_point=\"320 240\" ") +
                                c.attributes + "/></Camera>";
        Rig rig(CalibrationInfo{});
        ASSERT_TRUE(load(rig, device(cam)).ok) << c.attributes;
        const auto& intr = rig[0].getIntrinsics();
        EXPECT_EQ(intr.getRadialDistortionModel(), c.model) << c.attributes;
        EXPECT_FLOAT_EQ(intr.getRadialDistortionCoeffs()[0], c.c0) << c.attributes;
        EXPECT_FLOAT_EQ(intr.getRadialDistortionCoeffs()[1], c.c1) << c.attributes;
        EXPECT_FLOAT_EQ(intr.getTangentialDistortionCoeffs()[0], c.p1) << c.attributes;
    }
}

TEST(DeviceCalibration, LieFormOfThePose) {
    for (const char* name : {"stereoRig", "stereo_rig"}) {
        const std::string right =
            replace(kRight, "translation=\"0.1, 0, 0\" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1\"",
                    std::string(name) + "=\"0.1 0.2 0.3 0 0 0.3\"");
        Rig rig(CalibrationInfo{});
        ASSERT_TRUE(load(rig, device(kLeft + right)).ok);
        RigD rigD(CalibrationInfo{});
        ASSERT_TRUE(load(rigD, device(kLeft + right)).ok);
        // The translation part comes first, the rotation second. The first three numbers are not
        // the translation itself: with a turn of 0.3 rad about z, the exponential map of SE(3)
        // takes (0.1, 0.2, 0.3) to about (0.069, 0.212, 0.3), so copying them straight into the
        // pose would fail here.
        const auto truth = AR::Math::SE3<double>::exp(AR::Math::Vector<double, 6>(0.1, 0.2, 0.3, 0, 0, 0.3));
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(rig[1].getCamReferenceToLocal().translation()[i], truth.translation()[i], 1e-6);
            // Tight enough to show that the double rig was not computed in float, which would
            // leave errors in the order of 1e-9.
            EXPECT_NEAR(rigD[1].getCamReferenceToLocal().translation()[i], truth.translation()[i], 1e-15);
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(rig[1].getCamReferenceToLocal().rotation().matrix()(i, j), truth.rotation().matrix()(i, j),
                            1e-6);
        }
    }
}

// ---- saving ----------------------------------------------------------------

std::string tempPath() {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/arcv_calib_XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    // The empty file stays behind and reserves the name; the caller writes to it by path and
    // removes it.
    close(fd);
    return pattern;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SaveCalibration, FileRoundTrip) {
    Rig rig(CalibrationInfo{});
    // 0.8 and 0.6 make a proper rotation, since 0.64 + 0.36 = 1. The matrix is not symmetric, so
    // transposing it in only one of saving and loading would be caught.
    const std::string rotated = replace(kRight, "1 0 0 0 1 0 0 0 1", "0.8 -0.6 0 0.6 0.8 0 0 0 1");
    ASSERT_TRUE(load(rig, device(kLeft + rotated)).ok);
    const std::string path = tempPath();
    ASSERT_TRUE(rig.saveCalibration(path));
    const std::string text = readFile(path);
    EXPECT_NE(text.find("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>"), std::string::npos);
    EXPECT_NE(text.find("<DeviceConfiguration>"), std::string::npos);
    // The writer puts a space after each number, the last one included, and uses no commas; the
    // loader accepts both styles.
    EXPECT_NE(text.find("translation=\"0.1 0 0 \""), std::string::npos);
    EXPECT_NE(text.find("translation=\"0 0 0 \" rowMajorRotationMat=\"1 0 0 0 1 0 0 0 1 \""), std::string::npos);
    // The left camera was loaded with its rolling shutter enabled, but the saved form does not
    // carry it.
    EXPECT_EQ(text.find("RollingShutter"), std::string::npos);

    AR::Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLFile(path.c_str()));
    testing::internal::CaptureStdout();
    Rig back(CalibrationInfo{});
    ASSERT_TRUE(back.loadCameraCalibFromDeviceConfig(node, SE3(), Rig::CamIds()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(back.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(back[i].getName(), rig[i].getName());
        const auto& a = rig[i].getIntrinsics();
        const auto& b = back[i].getIntrinsics();
        EXPECT_EQ(b.getRadialDistortionModel(), a.getRadialDistortionModel());
        for (int k = 0; k < 6; ++k)
            EXPECT_NEAR(b.getRadialDistortionCoeffs()[k], a.getRadialDistortionCoeffs()[k], 1e-8);
        EXPECT_EQ(b.getOriginalFocalLength(), a.getOriginalFocalLength());
        EXPECT_EQ(b.getPrincipalPoint(), a.getPrincipalPoint());
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(back[i].getCamReferenceToLocal().translation()[r],
                        rig[i].getCamReferenceToLocal().translation()[r], 1e-8);
            // Floats between 0.5 and 1 lie about 6e-8 apart, so 1e-7 lets an entry such as 0.8
            // shift by a single step on its way through the text.
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(back[i].getCamReferenceToLocal().rotation().matrix()(r, c),
                            rig[i].getCamReferenceToLocal().rotation().matrix()(r, c), 1e-7);
        }
        // What the writer leaves out comes back at the loader's defaults.
        EXPECT_FALSE(back[i].getRSCorrector().rsCorrectionEnable);
        EXPECT_EQ(back[i].getDelta(), 0.0);
    }
    EXPECT_EQ(back.getDeviceUID(), "");
    remove(path.c_str());
}

TEST(SaveCalibration, DefaultNamesAndTheNameAndIndexFlag) {
    Rig rig(CalibrationInfo{});
    const std::string left = replace(kLeft, " cam_name=\"left\"", "");
    const std::string right = replace(kRight, " cam_name=\"right\"", "");
    ASSERT_TRUE(load(rig, device(left + right)).ok);
    TiXmlElement root("Root");
    // The second argument chooses the Lie form of the pose, the third adds the name and id
    // attributes. Cameras with default names are written here without cam_name, while name and the
    // zero-based index still appear.
    rig.saveCalibration(&root, false, true, AR::CV::Camera<float>::CURRENT_FORMAT);
    const TiXmlElement* first = root.FirstChildElement("Camera");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Attribute("cam_name"), nullptr);
    EXPECT_STREQ(first->Attribute("name"), "default_cam_0");
    EXPECT_STREQ(first->Attribute("id"), "0");
    EXPECT_STREQ(first->NextSiblingElement("Camera")->Attribute("id"), "1");

    // The Lie form reads back to the same pose.
    TiXmlElement lie("DeviceConfiguration");
    Rig named(CalibrationInfo{});
    const std::string rotated = replace(kRight, "1 0 0 0 1 0 0 0 1", "0.8 -0.6 0 0.6 0.8 0 0 0 1");
    ASSERT_TRUE(load(named, device(kLeft + rotated)).ok);
    named.saveCalibration(&lie, true, false, AR::CV::Camera<float>::CURRENT_FORMAT);
    TiXmlPrinter printer;
    // The element is printed to text so that it can go through load(). It is named
    // DeviceConfiguration because it becomes the root of that document.
    lie.Accept(&printer);
    Rig back(CalibrationInfo{});
    ASSERT_TRUE(load(back, printer.CStr()).ok);
    // The pose goes from a matrix to a Lie vector and back, hence a wider tolerance than in the
    // file round trip.
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(back[1].getCamReferenceToLocal().translation()[r], named[1].getCamReferenceToLocal().translation()[r],
                    1e-6);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(back[1].getCamReferenceToLocal().rotation().matrix()(r, c),
                        named[1].getCamReferenceToLocal().rotation().matrix()(r, c), 1e-6);
    }
}

// A calibration that never reaches the file is not saved, even though the
// file could be opened.
TEST(SaveCalibration, UnwrittenFileIsAFailure) {
    // /dev/full is a Linux device that opens normally but fails writes with a no-space error. With
    // buffered output the error may appear only on flush or close, so a save that checked nothing
    // after opening would wrongly report success.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    std::fclose(full);
    Rig rig(CalibrationInfo{});
    ASSERT_TRUE(load(rig, device(kLeft + kRight)).ok);
    EXPECT_FALSE(rig.saveCalibration(std::string("/dev/full")));
}

TEST(SaveCalibration, EmptyRigAndNullElement) {
    LogCapture log(AR::Common::Logger::ERROR);
    const Rig rig(CalibrationInfo{});
    const std::string path = tempPath();
    // Saving a rig without cameras logs the failed isInitialized() check, yet still writes the
    // file and returns true. The result is well-formed XML; it is the later load that fails, for
    // want of cameras.
    EXPECT_TRUE(rig.saveCalibration(path));
    EXPECT_TRUE(log.contains("isInitialized()"));
    Rig back(CalibrationInfo{});
    AR::Common::ConfigNode node;
    ASSERT_TRUE(node.setFromXMLFile(path.c_str()));
    EXPECT_FALSE(back.loadCameraCalibFromDeviceConfig(node, SE3(), Rig::CamIds()));
    EXPECT_TRUE(log.contains("No cameras loaded from config under element 'DeviceConfiguration'"));
    rig.saveCalibration(nullptr, false, false, AR::CV::Camera<float>::CURRENT_FORMAT);
    EXPECT_TRUE(log.contains("deviceConfig"));
    // Unlike the empty rig, an empty path makes the save return false.
    EXPECT_FALSE(rig.saveCalibration(std::string()));
    EXPECT_TRUE(log.contains("filename.length() > 0"));
    remove(path.c_str());
}

} // namespace
