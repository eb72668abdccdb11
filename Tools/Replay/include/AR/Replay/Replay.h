// The replay driver: runs an ASL (EuRoC layout) recording through the tracker
// library as the application-processor service would, by loading the library
// by name and calling its dispatchers through the client stubs.
//
// Before the first frame the recording is checked (FramePlan.h). Per frame
// pair it first sends the IMU samples up to and including the first sample
// after the frame's stamp, one gyroscope and accelerometer pair per call as a
// phone streams them (each call's IMU-rate pose can go to --imu-rate), then
// the two images. A frame with a valid pose (successful and a pose quality
// above 0.5) goes out as a TUM line "t tx ty tz qx qy qz qw" (t in seconds);
// --log keeps every frame with its status.
//
// The library's log level is set through the configuration the driver passes
// ("SFConfig.Logging.level", WARNING unless verbose), so that its DEBUG lines
// cost nothing; what it prints is then sorted by the Console (Console.h).
#pragma once

#include "AR/SceneGen/Asl.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace FileMap {
struct DeviceCalibration;
}

namespace AR {
namespace Replay {

// As the usage text (usage.txt) tells them.
enum ExitCode {
    EXIT_TRACKED = 0,        // every frame after start-up got a valid pose
    EXIT_USAGE = 1,          // bad command line
    EXIT_RECORDING = 2,      // the recording, a calibration, device, config or output file is unusable
    EXIT_LIBRARY = 3,        // the library or its dispatchers could not be loaded
    EXIT_INIT = 4,           // device initialisation refused
    EXIT_FRAMES_FAILED = 5,  // some frame after the first valid pose got none
    EXIT_NO_POSE = 6,        // no frame got a valid pose
};

struct Options {
    std::string folder;        // the ASL root (holding mav0/)
    std::string library = "libheadtrackdsp.so";
    std::string configFile;    // empty: the built-in configuration
    std::string deviceFile;    // empty: made from the sensor.yaml files
    std::string calibFile;     // Kalibr camchain-imucam.yaml in place of the cameras' sensor.yaml values
    std::string imuCalibFile;  // Kalibr imu.yaml in place of imu0's noise figures
    std::string outFile;       // TUM poses; empty: the out stream given to run
    std::string logFile;       // CSV per frame: successful, pose valid, status, quality, failure bits
    std::string imuRateFile;   // TUM lines of the IMU-rate poses
    std::string plotFile;      // PNG picture of the trajectory and the error
    std::string pointCloudFile; // binary PLY of the point cloud held at the end
    std::string saveMapFile;   // the map the back-end saves after the last frame
    std::string loadMapFile;   // a map handed to the back-end before the first frame
    bool verbose = false;      // every library line
    bool quiet = false;        // the summary only
    // Takes what the library prints to descriptors 1 and 2 for the console
    // (OutputCapture.h); the program sets it, tests may.
    bool captureLibraryOutput = false;
};

enum class CommandLine { Run, Help, Error };

// Run with options set, Help for --help, Error with a one-line reason for
// unknown options, missing values, a missing folder or options that exclude
// each other.
CommandLine parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error);
// The usage text with the options and the exit codes.
const char* usage();

// The device XML of the recording's two cameras: pinhole cameras as
// "RADIAL_2_PARAMETERS" (radial-tangential) or "FISHEYE_4_PARAMETERS"
// (equidistant), cam1's "Rig" relative to cam0, and the pose of cam0 in the
// IMU frame (imu0 taken as the body, T_bc) as tbc and ombc; a non-zero
// camera-to-IMU time shift (t_imu = t_cam + shift, in s) as delta.
std::string deviceXmlFromSensors(const SceneGen::AslRecording& recording, double cameraImuTimeshift = 0.0);

// The configuration the driver passes: the built-in one, or text (a user's
// file) when given. The log level ("SFConfig.Logging.level", 2 = WARNING) is
// added unless verbose or already set (to a text only when it has an SFConfig
// section), and the IMU's noise figures that are above zero go into
// "SFConfig.Processnoise" (per-sample variances at the IMU rate, bias walks
// per second), in a text only where it leaves the key unset; noiseNote, when
// given, says which were used. A text that is not XML is passed as it is: the
// library judges it.
std::string configuration(const std::string* text, const SceneGen::AslImu& imu, bool verbose,
                          std::string* noiseNote = nullptr);

// The back-end named by the library's version text ("<build> (<name>)"): the
// name in the outer parentheses, and for the point-cloud wrapper
// ("PointCloud_w_Tracker<build> (<name>)") the wrapped back-end's name too.
// False (both empty) when the text names none.
bool backendFromVersion(const std::string& version, std::string& backend, std::string& wrapped);

// What --load-map refuses in a map file's bytes before any frame: bytes that
// are not one whole map (the container check), a map the library's load would
// refuse (its content check: a record without a table or field it needs, a
// value out of bounds) and, given the device's cameras, a map made with
// others. Empty when the map may go to the back-end; else the reason, as the
// driver prints it after "--load-map FILE: ". No record's field is read before
// the content check has passed it.
std::string loadMapProblem(const std::vector<uint8_t>& bytes, const FileMap::DeviceCalibration* device);

// One call of the map service's save_map, as remote_call::MapsvcClient::save_map
// makes it: the call's result; successful, and the size the map took or, when
// the buffer was too short for it, the size it needs.
using SaveMapCall = std::function<int(int32_t* successful, void* buffer, uint32_t capacity, int32_t* size)>;

// Calls of askForMap in all, the first one included.
constexpr int kSaveMapTries = 4;

// What askForMap got: the last call's answers, and the map when it was saved.
struct AskedMap {
    int result = 0;
    int32_t successful = 0, size = 0;
    int calls = 0;
    std::vector<uint8_t> bytes; // the map's size bytes; empty unless saved
    // The last answer was "too short" (successful 0, a size past the buffer).
    bool tooShort = false;
};

// The map, asked for with a buffer of firstCapacity bytes. The service
// serialises the map afresh on each call, and the back-end's mapper threads
// may add to it between two calls: while the answer is "too short" the buffer
// grows to the size needed and a quarter more (at most the wire's 32-bit
// signed length), up to kSaveMapTries calls. Any other answer ends the asking.
AskedMap askForMap(const SaveMapCall& save, size_t firstCapacity);

struct CloudPoint {
    float x = 0.0f, y = 0.0f, z = 0.0f;
    uint8_t grey = 0;
};
// Binary little-endian PLY with x, y, z as float and the grey value as uchar.
bool writePly(const std::string& path, const std::vector<CloudPoint>& points, std::string& error);
// Reads what writePly writes (and ASCII or binary files with the same
// vertex properties); false with a reason otherwise.
bool readPly(const std::string& path, std::vector<CloudPoint>& points, std::string& error);

// The map's figures of a run, read from the statistics logs the library
// writes with "SFConfig.Logging.logToJSON" on: the mapping bridge's
// ("<stem>Mapper.json": per frame the source map's keyframes and map points,
// the mapper's synchronous task events) and the tracker's ("<stem>.json":
// the frame's "relocated" flag, with "logReloState").
struct MapCounts {
    bool mapperRan = false;          // the bridge's log holds a record
    bool hasMapSize = false;         // the source map's size at the last record
    size_t keyframes = 0, mapPoints = 0;
    bool loopCloserOn = false;       // by the configuration
    size_t loopClosures = 0;         // "LoopCloser" events with a closing found
    bool relocaliserOn = false;      // by the configuration
    bool hasRelocalisations = false; // the tracker's log holds "relocated" flags
    size_t relocalisations = 0;
    // The bridge's "Cameras" records: the first the map started with (the
    // device's), the last the mapper's online calibration left.
    struct Camera {
        std::string name;
        double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
        double t[3] = {0.0, 0.0, 0.0}; // reference-to-camera translation, m
        double r[3] = {0.0, 0.0, 0.0}; // reference-to-camera rotation vector, rad (0 in older logs)
    };
    std::vector<Camera> camerasBefore, camerasAfter;
};

// Where the run's statistics logs are, and what the configuration switches on
// that they cannot tell.
struct StatisticsLogs {
    std::string tracker, mapper; // empty: not written
    bool driverOwned = false;    // the driver's own files, removed after reading
    bool loopCloserOn = false, relocaliserOn = false;
};

// The configuration with the statistics logs switched on and written to
// jsonFile (the tracker's; the bridge's beside it), unless the configuration
// says itself whether and where they go: then its own files are read. A text
// that is not XML, or has no SFConfig, is left as it is (no logs).
std::string withStatisticsLogs(const std::string& config, const std::string& jsonFile, StatisticsLogs& logs);
// The bridge's log into counts (the last record's map size, the loop
// closings); false when it holds no record.
bool readMapperLog(const std::string& path, MapCounts& counts);
// The tracker's log: the frames it reports relocalised; false when it holds
// no "relocated" flag.
bool readTrackerLog(const std::string& path, MapCounts& counts);
// "replay: map ..." with what counts holds, and the saved map's size when
// one was saved; empty when the mapper did not run.
std::string mapSummaryLine(const MapCounts& counts, size_t savedMapBytes);
// "replay: cameras changed by the mapper: ..." with each camera's focal
// length, principal point and translation before and after; empty when the
// mapper left them as they were.
std::string cameraSummaryLine(const MapCounts& counts);

struct Summary {
    size_t frames = 0;          // frame pairs sent
    size_t tracked = 0;         // frames with a valid pose
    size_t failed = 0;          // camera updates that answered successful 0
    size_t lostAfterStart = 0;  // frames after the first valid pose without one
    size_t timestampErrors = 0;
    size_t skipped = 0;         // rows without a partner in the other camera
    bool hasTruth = false;
    double ateRmse = 0.0;
    double endPointError = 0.0; // m, the last paired pose after the ATE's alignment
    size_t atePairs = 0;        // poses with a ground-truth pose
    size_t ateBefore = 0, ateAfter = 0, ateInGap = 0; // left out: outside the truth's span or in a gap
    int64_t ateLimitNs = 0;     // the interpolation limit used
    size_t segments = 0;
    double driftPerMetre = 0.0;
    // The cost: per camera update and IMU sample (ms), overall rate, real-time
    // factor against the recording's frame rate, peak resident memory.
    double cameraMsMedian = 0.0, cameraMsP95 = 0.0, cameraMsMax = 0.0;
    double imuMsMedian = 0.0;
    double seconds = 0.0, framesPerSecond = 0.0, realTimeFactor = 0.0;
    double peakMegabytes = 0.0;
    size_t imuRatePoses = 0;
    // The back-end by its run-time version string; wrapped: the one inside the point-cloud wrapper.
    std::string backend, wrappedBackend;
    size_t cloudPoints = 0;     // points written to --point-cloud
    size_t savedMapBytes = 0;   // written to --save-map
    MapCounts map;              // from the statistics logs, when the mapper ran
    // Relocalisation attempts, read from the relocaliser's statistics rows
    // (relposeest_Frames.csv in the working directory, written during the run).
    bool hasRelocalisation = false;
    size_t relocAttempts = 0, relocSucceeded = 0, relocCompared = 0;
    double relocMedianMetres = 0.0, relocMaxMetres = 0.0, relocMedianDegrees = 0.0, relocMaxDegrees = 0.0;
    // The library's lines, as the console counted them (capture on).
    size_t libraryErrors = 0, libraryWarnings = 0, assertionLines = 0;
};

// Runs the recording: TUM lines to out (or --out), notes, progress and the
// summary to err. Returns an ExitCode.
int run(const Options& options, FILE* out, FILE* err, Summary* summary = nullptr);

} // namespace Replay
} // namespace AR
