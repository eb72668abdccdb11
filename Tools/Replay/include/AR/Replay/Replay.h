// The replay driver: runs an ASL (EuRoC layout) recording through the tracker
// library as the application-processor service would, by loading the library
// by name and calling its dispatchers through the client stubs.
//
// Per frame pair it first sends the IMU samples up to and including the first
// sample after the frame's stamp (gyroscope and accelerometer records of each
// sample as one pair), then the two images. Each frame's pose goes out as a
// TUM line "t tx ty tz qx qy qz qw" (t in seconds).
#pragma once

#include "AR/SceneGen/Asl.h"

#include <cstdio>
#include <string>
#include <vector>

namespace AR {
namespace Replay {

enum ExitCode {
    EXIT_TRACKED = 0,        // every frame tracked
    EXIT_USAGE = 1,          // bad command line
    EXIT_RECORDING = 2,      // the recording, device file or config file could not be read
    EXIT_LIBRARY = 3,        // the library or its dispatchers could not be loaded
    EXIT_INIT = 4,           // device initialisation refused
    EXIT_FRAMES_FAILED = 5,  // at least one camera update reported failure
};

struct Options {
    std::string folder;        // the ASL root (holding mav0/)
    std::string library = "libheadtrackdsp.so";
    std::string configFile;    // empty: the built-in configuration
    std::string deviceFile;    // empty: made from the sensor.yaml files
    std::string logFile;       // CSV of successful, status, quality and failure bits per frame
    bool quiet = false;        // no progress lines
};

// False with a one-line reason for unknown options or missing values.
bool parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error);
const char* usage();

// The device XML of the recording's two cameras: pinhole radial-tangential
// cameras as "RADIAL_2_PARAMETERS", cam1's "Rig" relative to cam0, and the
// pose of cam0 in the IMU frame (imu0 taken as the body, T_bc) as tbc and ombc.
std::string deviceXmlFromSensors(const SceneGen::AslRecording& recording);

struct Summary {
    size_t frames = 0;
    size_t tracked = 0;        // successful and valid
    size_t failed = 0;         // successful 0
    size_t timestampErrors = 0;
    bool hasTruth = false;
    double ateRmse = 0.0;
    size_t segments = 0;
    double driftPerMetre = 0.0;
};

// Runs the recording; TUM lines go to out, progress and the summary to err.
int run(const Options& options, FILE* out, FILE* err, Summary* summary = nullptr);

} // namespace Replay
} // namespace AR
