// Recordings in the ASL folder layout of the EuRoC MAV data sets:
//   mav0/cam0/data.csv, mav0/cam0/data/<file>.png, mav0/cam0/sensor.yaml, cam1 alike,
//   mav0/imu0/data.csv, mav0/imu0/sensor.yaml,
//   mav0/state_groundtruth_estimate0/data.csv (optional).
// Stamps are in ns. The writer streams (nothing is held but the open files and
// how often each frame stamp was written);
// the reader loads the tables, images are read one at a time.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/SceneGen/Imu.h"

#include <array>
#include <cstdio>
#include <deque>
#include <future>
#include <string>
#include <unordered_map>
#include <vector>

namespace AR {
namespace SceneGen {

// Distortion models of a pinhole camera that the device XML can express:
// radial-tangential (k1, k2, p1, p2) and equidistant (k1 to k4 of theta).
enum class AslDistortion { RadialTangential, Equidistant };

// A camera's sensor.yaml: pinhole with one of the distortion models above.
struct AslCamera {
    Math::SE3<double> bodyToSensor; // T_BS
    double rateHz = 0.0;
    int width = 0, height = 0;
    double fu = 0.0, fv = 0.0, cu = 0.0, cv = 0.0;
    AslDistortion distortionModel = AslDistortion::RadialTangential;
    std::array<double, 4> distortion{};
};

// The IMU's sensor.yaml; noise densities as continuous-time figures.
struct AslImu {
    Math::SE3<double> bodyToSensor;
    double rateHz = 0.0;
    double gyroscopeNoiseDensity = 0.0;     // rad / s / sqrt(Hz)
    double gyroscopeRandomWalk = 0.0;       // rad / s^2 / sqrt(Hz)
    double accelerometerNoiseDensity = 0.0; // m / s^2 / sqrt(Hz)
    double accelerometerRandomWalk = 0.0;   // m / s^3 / sqrt(Hz)
};

struct AslFrame {
    int64_t tNs = 0;
    std::string file; // below the camera's data/ folder
};

// One row of state_groundtruth_estimate0: the body in the world (R_WB, p),
// velocity in the world, gyroscope and accelerometer biases.
struct GroundTruthState {
    int64_t tNs = 0;
    Math::SE3<double> worldFromBody;
    Vec3 velocity;
    Vec3 gyroBias;
    Vec3 accelBias;
};

struct AslRecording {
    std::array<AslCamera, 2> cameras;
    std::array<std::vector<AslFrame>, 2> frames;
    AslImu imuInfo;
    std::vector<ImuSample> imu; // only stamp, gyro and accel are stored
    bool hasGroundTruth = false;
    std::vector<GroundTruthState> groundTruth;
};

class AslWriter {
public:
    AslWriter() = default;
    ~AslWriter();
    AslWriter(const AslWriter&) = delete;
    AslWriter& operator=(const AslWriter&) = delete;

    // Makes the folders below root (root itself may exist), writes the
    // sensor.yaml files and the CSV headers. False with an ERROR line when a
    // folder or file cannot be made.
    bool open(const std::string& root, const std::array<AslCamera, 2>& cameras, const AslImu& imu,
              bool withGroundTruth);
    // The PNG is named <tNs>.png; a stamp written before for this camera gets
    // <tNs>_<k>.png, so a repeated stamp keeps both images. The image is
    // compressed and written on a thread of its own, a few side by side: a
    // file that cannot be written fails a later call, and close.
    bool addFrame(int camera, int64_t tNs, const CV::Image8& image);
    bool addImu(const ImuSample& sample);
    bool addGroundTruth(const GroundTruthState& state);
    // Waits for the image files, flushes and closes; false when any write failed.
    bool close();

private:
    // Waits until at most `left` image files are still being written.
    void waitForImages(size_t left);

    std::string mRoot;
    FILE* mCamCsv[2] = {nullptr, nullptr};
    FILE* mImuCsv = nullptr;
    FILE* mTruthCsv = nullptr;
    std::unordered_map<int64_t, int> mStampsWritten[2]; // images per stamp so far
    std::deque<std::future<bool>> mImages;              // being written, oldest first
    size_t mImagesAtOnce = 1;
    bool mFailed = false;
};

// Reads the tables and the YAML sensor files of root (any valid YAML
// spelling of their keys, EuRoC's "%YAML:1.0" first line included; a
// mav0/body.yaml, when there, must be YAML too). Missing or malformed files,
// keys or rows give false with one message naming the file below mav0, the
// key or line and what was expected ("cam0/sensor.yaml: intrinsics: expected
// 4 numbers, got 3"): in error when given, else as an ERROR line. The ground
// truth is optional (hasGroundTruth false without it).
bool readAsl(const std::string& root, AslRecording& out, std::string* error = nullptr);

// The sample layout of an image file, as the reader found it.
enum class AslPixels { Grey8, Grey16, Rgb8, Rgba8 };
const char* aslPixelsName(AslPixels pixels); // "8-bit grey", "16-bit grey", "8-bit RGB", "8-bit RGBA"

// The image of one frame row as 8-bit grey, stamped with the row's time and
// named "cam0" or "cam1". PNG files of 8-bit grey are read as they are;
// 16-bit grey (the top 8 bits), 8-bit RGB and RGBA ((2r + 5g + b) / 8) are
// converted, and pixels tells which it was. Other layouts (palette, grey with
// alpha, fewer than 8 or 16-bit colour samples) and unreadable files give
// false with a message naming the file: in error when given, else as an ERROR line.
// With sensor given, a file whose header gives another size than the sensor's
// resolution is refused before it is decoded.
bool readAslImage(const std::string& root, int camera, const AslFrame& frame, CV::Image8& image,
                  std::string* error = nullptr, AslPixels* pixels = nullptr, const AslCamera* sensor = nullptr);

// The sensor.yaml descriptions of a rig and IMU noise (per-sample
// variances at the IMU rate, bias walks per second, as ImuNoiseConfig).
AslCamera aslCamera(const Math::SE3<double>& bodyToCamera, double rateHz, int width, int height, double fx,
                    double fy, double cx, double cy, const std::array<double, 4>& distortion);
AslImu aslImu(double rateHz, const ImuNoiseConfig& noise);

} // namespace SceneGen
} // namespace AR
