/*
 * Tests the readers of Kalibr's camera chain and IMU YAML, and the functions that carry the result
 * into an ASL recording. The tests start from text with known transforms and numbers, in some
 * cases change a place in it, write it to a temporary directory and read it back. The path only
 * locates the file; the name passed beside it is what the error messages carry. Refusals are
 * compared as whole messages, so a change of wording in the readers has to be made here too.
 */
#include "AR/SceneGen/Kalibr.h"

#include "CalibrationText.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace AR {
namespace SceneGen {
namespace {

using SE3 = Math::SE3<double>;

// The rig of the tests: cam0 turned and shifted from the IMU, cam1 11 cm to
// its right and turned a little.
const SE3 kCam0FromImu(Math::SO3<double>(Vec3(0.02, -0.01, 1.56)), Vec3(0.065, -0.0207, -0.008));
const SE3 kCam1FromCam0(Math::SO3<double>(Vec3(0.014, 0.0003, 0.0023)), Vec3(-0.110074, 0.0004, -0.0009));

// As Kalibr writes a stereo camchain-imucam.yaml (EuRoC's intrinsics).
std::string camchain() {
    // cam1's T_cam_imu is written as the product of the other two transforms, so its own pose and
    // the one through cam0 agree. The key order matters to the refusal cases, whose search strings
    // run across line ends.
    return "cam0:\n  T_cam_imu:\n" + Testing::kalibrRows(kCam0FromImu) +
           "  cam_overlaps: [1]\n  camera_model: pinhole\n"
           "  distortion_coeffs: [-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05]\n"
           "  distortion_model: radtan\n  intrinsics: [458.654, 457.296, 367.215, 248.375]\n"
           "  resolution: [752, 480]\n  rostopic: /cam0/image_raw\n  timeshift_cam_imu: 0.0021\n"
           "cam1:\n  T_cam_imu:\n" + Testing::kalibrRows(kCam1FromCam0 * kCam0FromImu) +
           "  T_cn_cnm1:\n" + Testing::kalibrRows(kCam1FromCam0) +
           "  cam_overlaps: [0]\n  camera_model: pinhole\n"
           "  distortion_coeffs: [-0.28368365, 0.07451284, -0.00010473, -3.55590700e-05]\n"
           "  distortion_model: radtan\n  intrinsics: [457.587, 456.134, 379.999, 255.238]\n"
           "  resolution: [752, 480]\n  rostopic: /cam1/image_raw\n  timeshift_cam_imu: 0.0021\n";
}

// The comments after the values and on their own lines belong to the test: the reader has to skip
// them. The last line ends in a newline, on which the indenting loop below relies.
const char* const kImu = R"(#Accelerometers
accelerometer_noise_density: 2.0000e-3   #Noise density (continuous-time)
accelerometer_random_walk:   3.0000e-3   #Bias random walk
#Gyroscopes
gyroscope_noise_density:     1.6968e-04   #Noise density (continuous-time)
gyroscope_random_walk:       1.9393e-05   #Bias random walk
rostopic:                    /imu0      #the IMU ROS topic
update_rate:                 200.0      #Hz (for discretization of the values above)
)";

// The stream is a temporary, destroyed at the end of its statement, so the file is flushed and
// closed before the path is returned and read. A second call with the same directory overwrites
// the first file.
std::string write(const Common::Testing::TempDir& dir, const std::string& text) {
    const std::string path = dir.file("calib.yaml");
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Changes the first match only, so a string that occurs under both cameras changes cam0. ASSERT_NE
// needs a void function and on failure leaves only this helper: the test goes on with its text
// unchanged, already marked as failed.
void replace(std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

using Testing::maxDiff;

TEST(Kalibr, CamchainReadsBothCamerasAndTheirChain) {
    Common::Testing::TempDir dir;
    KalibrCamchain chain;
    std::string error;
    ASSERT_TRUE(readKalibrCamchain(write(dir, camchain()), "calib.yaml", chain, error)) << error;
    const KalibrCamera& c0 = chain.cameras[0];
    const KalibrCamera& c1 = chain.cameras[1];
    EXPECT_EQ(c0.fu, 458.654);
    EXPECT_EQ(c1.cu, 379.999);
    EXPECT_EQ(c0.width, 752);
    EXPECT_EQ(c1.height, 480);
    EXPECT_EQ(c0.distortionModel, AslDistortion::RadialTangential);
    EXPECT_EQ(c1.distortion[3], -3.55590700e-05);
    EXPECT_EQ(c0.timeshiftCamImu, 0.0021);
    EXPECT_LT(maxDiff(c0.camFromImu, kCam0FromImu), 1e-15);
    EXPECT_FALSE(c0.hasCamFromPrevious);
    ASSERT_TRUE(c1.hasCamFromPrevious);
    EXPECT_LT(maxDiff(c1.camFromPrevious, kCam1FromCam0), 1e-15);
}

// Applied to a recording, imu0 becomes the body: each camera's T_BS is its
// T_imu_cam, and cam1 through the chain agrees with its own T_cam_imu.
TEST(Kalibr, ApplyingTheChainGivesEachCameraItsPoseInTheImuFrame) {
    Common::Testing::TempDir dir;
    KalibrCamchain chain;
    std::string error;
    ASSERT_TRUE(readKalibrCamchain(write(dir, camchain()), "calib.yaml", chain, error)) << error;
    AslRecording r;
    // Rates and an IMU pose other than identity are set first, so that the checks can tell what
    // applying the chain replaces from what it keeps.
    r.cameras[0].rateHz = r.cameras[1].rateHz = 20.0;
    r.imuInfo.bodyToSensor = SE3(Math::SO3<double>(Vec3(0.1, 0.2, 0.3)), Vec3(1, 2, 3));
    applyKalibrCamchain(chain, r);
    EXPECT_EQ(maxDiff(r.imuInfo.bodyToSensor, SE3()), 0.0);
    for (int c = 0; c < 2; ++c) {
        // The body's points taken into the camera by T_cam_imu come back by T_BS.
        const SE3 roundTrip = chain.cameras[size_t(c)].camFromImu * r.cameras[size_t(c)].bodyToSensor;
        EXPECT_LT(maxDiff(roundTrip, SE3()), 1e-12) << c;
        EXPECT_EQ(r.cameras[size_t(c)].rateHz, 20.0) << "rates stay the recording's";
    }
    EXPECT_EQ(r.cameras[1].fv, 456.134);
    // Without T_cn_cnm1, cam1 is placed by its own T_cam_imu exactly.
    chain.cameras[1].hasCamFromPrevious = false;
    // Applied over the earlier result. With the chain flag off, the pose has to come from cam1's
    // own T_cam_imu, inverted.
    applyKalibrCamchain(chain, r);
    EXPECT_LT(maxDiff(chain.cameras[1].camFromImu * r.cameras[1].bodyToSensor, SE3()), 1e-12);
}

TEST(Kalibr, EquidistantCamerasAndBlockSequences) {
    Common::Testing::TempDir dir;
    std::string text = camchain();
    // Only cam0 changes, since its line comes first; cam1 staying radtan shows that the model is
    // kept per camera. The intrinsics become a block sequence with one quoted entry, which must
    // still count as a number.
    replace(text, "distortion_model: radtan", "distortion_model: equidistant");
    replace(text, "intrinsics: [458.654, 457.296, 367.215, 248.375]",
            "intrinsics:\n  - 458.654\n  - 457.296\n  - '367.215'\n  - 248.375");
    KalibrCamchain chain;
    std::string error;
    ASSERT_TRUE(readKalibrCamchain(write(dir, text), "calib.yaml", chain, error)) << error;
    EXPECT_EQ(chain.cameras[0].distortionModel, AslDistortion::Equidistant);
    EXPECT_EQ(chain.cameras[1].distortionModel, AslDistortion::RadialTangential);
    EXPECT_EQ(chain.cameras[0].cu, 367.215);
}

TEST(Kalibr, CamchainRefusalsNameTheKey) {
    // The search text needs enough of its surroundings to make the first match the intended place:
    // intrinsics: [457.587 picks cam1's distortion model, and cam_overlaps: [1] the last matrix
    // row of cam0. Matrix rows are counted from 1 in the messages.
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        const char* message;
    } cases[] = {
        {"omnidirectional model", "camera_model: pinhole\n  distortion_coeffs: [-0.28340811", "camera_model: omni\n  "
                                                                                              "distortion_coeffs: [-0.28340811",
         "calib.yaml: cam0: camera_model: expected pinhole (the device XML has no other camera model), got 'omni'"},
        {"field-of-view distortion", "distortion_model: radtan\n  intrinsics: [457.587", "distortion_model: fov\n  "
                                                                                          "intrinsics: [457.587",
         "calib.yaml: cam1: distortion_model: expected radtan or equidistant (the device XML has no other distortion "
         "model), got 'fov'"},
        {"three intrinsics", "[458.654, 457.296, 367.215, 248.375]", "[458.654, 457.296, 367.215]",
         "calib.yaml: cam0: intrinsics: expected 4 numbers, got 3"},
        {"short matrix row", "  - [0.0, 0.0, 0.0, 1.0]\n  cam_overlaps: [1]", "  - [0.0, 0.0, 1.0]\n  cam_overlaps: [1]",
         "calib.yaml: cam0: T_cam_imu: row 4: expected 4 numbers, got 3"},
        {"no imu extrinsics", "cam1:\n  T_cam_imu:", "cam1:\n  T_imu_cam:", "calib.yaml: cam1: T_cam_imu: missing"},
        {"no second camera", "cam1:", "cam2:", "calib.yaml: cam1: missing"},
        {"time shift text", "timeshift_cam_imu: 0.0021\ncam1", "timeshift_cam_imu: soon\ncam1",
         "calib.yaml: cam0: timeshift_cam_imu: expected a number, got 'soon'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Common::Testing::TempDir dir;
        std::string text = camchain();
        replace(text, c.from, c.to);
        KalibrCamchain chain;
        std::string error;
        EXPECT_FALSE(readKalibrCamchain(write(dir, text), "calib.yaml", chain, error));
        EXPECT_EQ(error, c.message);
    }
    KalibrCamchain chain;
    std::string error;
    EXPECT_FALSE(readKalibrCamchain("/nonexistent/calib.yaml", "calib.yaml", chain, error));
    EXPECT_EQ(error, "calib.yaml: cannot be read (No such file or directory)");
}

TEST(Kalibr, ImuNoiseFlatOrUnderImu0) {
    Common::Testing::TempDir dir;
    std::string nested = "imu0:\n";
    // Indents every line by two spaces to nest the same keys under imu0. eol - start + 1 includes
    // the newline, and the loop ends when no newline is left, so text after the last one would be
    // dropped.
    for (size_t start = 0, eol; (eol = std::string(kImu).find('\n', start)) != std::string::npos; start = eol + 1)
        nested += "  " + std::string(kImu).substr(start, eol - start + 1);
    for (const std::string& text : {std::string(kImu), nested}) {
        KalibrImu imu;
        std::string error;
        ASSERT_TRUE(readKalibrImu(write(dir, text), "imu.yaml", imu, error)) << error;
        EXPECT_EQ(imu.accelerometerNoiseDensity, 2.0e-3);
        EXPECT_EQ(imu.accelerometerRandomWalk, 3.0e-3);
        EXPECT_EQ(imu.gyroscopeNoiseDensity, 1.6968e-04);
        EXPECT_EQ(imu.gyroscopeRandomWalk, 1.9393e-05);
        EXPECT_EQ(imu.updateRateHz, 200.0);
        AslImu info;
        // A rate unlike the file's, so that the 200 below shows that update_rate replaces it;
        // applying a camera chain leaves the rates alone.
        info.rateHz = 1000.0;
        applyKalibrImu(imu, info);
        EXPECT_EQ(info.rateHz, 200.0);
        EXPECT_EQ(info.gyroscopeRandomWalk, 1.9393e-05);
    }
    struct Case {
        const char* from;
        const char* to;
        const char* message;
    } cases[] = {
        {"update_rate:                 200.0", "update_rate: 0", "imu.yaml: update_rate: expected a positive number, got '0'"},
        {"gyroscope_random_walk:       1.9393e-05", "gyroscope_walk: 1",
         "imu.yaml: gyroscope_random_walk: missing"},
        {"accelerometer_noise_density: 2.0000e-3", "accelerometer_noise_density: [1, 2]",
         "imu.yaml: accelerometer_noise_density: expected a number, got a sequence of 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string text = kImu;
        // The text is used in its flat form here. A renamed key is reported as missing under the
        // name expected, and a sequence in place of a number by its length.
        replace(text, c.from, c.to);
        KalibrImu imu;
        std::string error;
        EXPECT_FALSE(readKalibrImu(write(dir, text), "imu.yaml", imu, error));
        EXPECT_EQ(error, c.message);
    }
}

} // namespace
} // namespace SceneGen
} // namespace AR
