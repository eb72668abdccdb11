// Calibration files of Kalibr, the tool visual-inertial users calibrate their
// rigs with: the camera chain with the IMU (camchain-imucam.yaml) and the IMU
// noise model (imu.yaml). They take the place of a recording's sensor.yaml
// values.
//
// Readers refuse with one message naming the file, the key and what was
// expected ("calib.yaml: cam1: intrinsics: expected 4 numbers, got 3"); a
// camera or distortion model that the device XML cannot express is refused
// by name.
#pragma once

#include "AR/SceneGen/Asl.h"

#include <array>
#include <string>

namespace AR {
namespace SceneGen {

// One camera of the chain: pinhole with radial-tangential ("radtan") or
// equidistant distortion.
struct KalibrCamera {
    Math::SE3<double> camFromImu;      // T_cam_imu: IMU points into this camera's points
    bool hasCamFromPrevious = false;   // cam1 and later: T_cn_cnm1 was given
    Math::SE3<double> camFromPrevious; // T_cn_cnm1: the previous camera's points into this one's
    double timeshiftCamImu = 0.0;      // s: t_imu = t_cam + timeshift
    int width = 0, height = 0;
    double fu = 0.0, fv = 0.0, cu = 0.0, cv = 0.0;
    AslDistortion distortionModel = AslDistortion::RadialTangential;
    std::array<double, 4> distortion{};
};

// cam0 and cam1 of the chain (further cameras are not read).
struct KalibrCamchain {
    std::array<KalibrCamera, 2> cameras;
};

// The noise model, continuous time, with the rate it was given for. Also read
// when nested under "imu0", as Kalibr's result files write it.
struct KalibrImu {
    double accelerometerNoiseDensity = 0.0; // m / s^2 / sqrt(Hz)
    double accelerometerRandomWalk = 0.0;   // m / s^3 / sqrt(Hz)
    double gyroscopeNoiseDensity = 0.0;     // rad / s / sqrt(Hz)
    double gyroscopeRandomWalk = 0.0;       // rad / s^2 / sqrt(Hz)
    double updateRateHz = 0.0;
};

// name is how messages call the file (its base name, usually).
bool readKalibrCamchain(const std::string& path, const std::string& name, KalibrCamchain& out, std::string& error);
bool readKalibrImu(const std::string& path, const std::string& name, KalibrImu& out, std::string& error);

// The recording's cameras with the chain's intrinsics, distortion and poses,
// imu0 taken as the body (its T_BS the identity); their rates stay the
// recording's. cam1's pose comes from T_cn_cnm1 when given, else from its own
// T_cam_imu.
void applyKalibrCamchain(const KalibrCamchain& chain, AslRecording& recording);
// The IMU noise figures and their rate from the noise model.
void applyKalibrImu(const KalibrImu& imu, AslImu& info);

} // namespace SceneGen
} // namespace AR
