/*
 * Replays a recorded camera and IMU folder through the tracker library in this process and reports
 * tracking, accuracy and speed. run builds a Session, whose replay checks all input, loads the
 * library, feeds it IMU samples and image pairs in time order and closes it again; report then
 * turns the gathered figures into summary lines, a plot and the exit code. Both share one Summary,
 * which report completes. The order matters: files and map are checked before the library starts,
 * its logs are read after it is closed, and the summary waits until its captured output has
 * drained. The remaining functions build the XML the library is given or read and write the files
 * around a run.
 */
#include "AR/Replay/Replay.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Math/Quaternion.h"
#include "AR/Math/SO3.h"
#include "AR/Replay/Console.h"
#include "AR/Replay/DurationHistogram.h"
#include "AR/Replay/FramePlan.h"
#include "AR/Replay/MemoryTrace.h"
#include "AR/Replay/OutputCapture.h"
#include "AR/Replay/ReadAhead.h"
#include "AR/Replay/TrajectoryPlot.h"
#include "AR/SceneGen/Kalibr.h"
#include "AR/SceneGen/Metrics.h"
#include "FileMap/DeviceCameras.h"
#include "FileMap/FMapData.h"
#include "ReplayUsage.h"
#include "remote_clients.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

namespace AR {
namespace Replay {

namespace {

using SceneGen::Vec3;
using Clock = std::chrono::steady_clock;

// The default back-end ("3.2") as the device runs it: slice mapping and the
// relocaliser keep their defaults (on). Poses come out with gravity along -z,
// the frame of ASL ground truth, so that the yaw and translation alignment of
// the ATE is all that is left to fit.
const char* const kDefaultSfConfig = "<Stateinit outputGravityDirection=\"0 0 -1\"/>";
// WARNING: the library then formats no DEBUG line at all.
const char* const kQuietLevel = "2";
// Frame pairs decoded ahead of the one the tracker works on.
constexpr size_t kDecodeAhead = 3;

bool readText(const std::string& path, std::string& text) {
    // fread reports what a stream buffer swallows: a folder opens, then fails every read.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), fclose);
    if (!f)
        return false;
    // Cleared once the file is open, so a failed open leaves the caller's text as it was. A read
    // error returns false with the part read so far in it.
    text.clear();
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0)
        text.append(buffer, n);
    return std::ferror(f.get()) == 0;
}

std::string vec(double a, double b, double c) {
    char t[128];
    // Nine significant digits are enough to carry a 32-bit float through text unchanged.
    std::snprintf(t, sizeof t, "%.9g %.9g %.9g", a, b, c);
    return t;
}

// The rotation vector of R (log map), for ombc.
Vec3 rotationVector(const SceneGen::Mat3& R) {
    Vec3 axis;
    double angle = 0.0;
    Math::matrix2AxisAngle(R, axis, angle);
    return axis * angle;
}

std::string cameraXml(const SceneGen::AslCamera& c, const char* name, const std::string& rig) {
    // The whole element, the rig text included, has to fit in 1023 characters, since snprintf cuts
    // what is longer and the closing tag stands last.
    char t[1024];
    // The same four coefficients mean different things per model: all four are radial for the
    // fisheye, while the other model takes d[0] and d[1] as radial and d[2] and d[3] as
    // tangential. projectToCam0 splits them the same way.
    const auto& d = c.distortion;
    if (c.distortionModel == SceneGen::AslDistortion::Equidistant)
        std::snprintf(t, sizeof t,
                      "<Camera cam_name=\"%s\"><Calibration size=\"%d %d\" focal_length=\"%.9g %.9g\" "
                      "principal_point=\"%.9g %.9g\" model=\"FISHEYE_4_PARAMETERS\" "
                      "radial_distortion=\"%.9g %.9g %.9g %.9g 0 0\"/>%s</Camera>",
                      name, c.width, c.height, c.fu, c.fv, c.cu, c.cv, d[0], d[1], d[2], d[3], rig.c_str());
    else
        std::snprintf(t, sizeof t,
                      "<Camera cam_name=\"%s\"><Calibration size=\"%d %d\" focal_length=\"%.9g %.9g\" "
                      "principal_point=\"%.9g %.9g\" model=\"RADIAL_2_PARAMETERS\" radial_distortion=\"%.9g %.9g 0 0 "
                      "0 0\" tangential_distortion=\"%.9g %.9g\"/>%s</Camera>",
                      name, c.width, c.height, c.fu, c.fv, c.cu, c.cv, d[0], d[1], d[2], d[3], rig.c_str());
    return t;
}

std::string rowMajor(const SceneGen::Mat3& R) {
    std::string s;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            char t[32];
            std::snprintf(t, sizeof t, "%s%.9g", s.empty() ? "" : " ", R(i, j));
            s += t;
        }
    return s;
}

using Dispatch = int (*)(remote_handle64, uint32_t, remote_arg*);

// The library and its tracker dispatcher; closed on destruction.
class Library {
public:
    // RTLD_NOW resolves the library's symbols while loading, so a missing one shows up here with a
    // reason instead of in the middle of a run. The look-ups for the test hooks may find nothing;
    // such a hook is then skipped, and only a missing tracker dispatcher counts as an error.
    explicit Library(const std::string& name) : mHandle(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!mHandle) {
            mError = errorText();
            return;
        }
        mDispatch = reinterpret_cast<Dispatch>(dlsym(mHandle, "tracker_6dof_skel_handle_invoke"));
        // Taken now: the look-ups below replace or clear the loader's message.
        if (!mDispatch)
            mError = errorText();
        mMapDispatch = reinterpret_cast<Dispatch>(dlsym(mHandle, "mapsvcCmd_skel_handle_invoke"));
        // The phone's DSP has two vector units for the patch matcher; the
        // host stand-in inside the library starts with none.
        using SetCount = void (*)(unsigned int);
        if (auto setUnits = reinterpret_cast<SetCount>(dlsym(mHandle, "nubo_test_set_kpe_units")))
            setUnits(2);
        // And four hardware threads for its worker pools, which hold at most
        // four: the host's core count would be capped with an assertion.
        if (auto setThreads = reinterpret_cast<SetCount>(dlsym(mHandle, "nubo_test_set_max_hw_threads")))
            setThreads(4);
        // The library is not unloaded by dlclose: an earlier run in this
        // process may have left its debug log's echo off (stopEcho).
        using SetEcho = void (*)(int);
        if (auto setEcho = reinterpret_cast<SetEcho>(dlsym(mHandle, "dsp_sdk_test_set_echo")))
            setEcho(1);
    }
    ~Library() {
        if (mHandle)
            dlclose(mHandle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Dispatch dispatch() const { return mDispatch; }
    // Why the library or its tracker dispatcher could not be loaded.
    const std::string& error() const { return mError; }
    // The map service's dispatcher; null in a library without one.
    Dispatch mapDispatch() const { return mMapDispatch; }
    // The library's debug log is no longer echoed: what its static objects
    // print while the process ends would follow the summary.
    void stopEcho() const {
        using SetEcho = void (*)(int);
        if (auto setEcho = reinterpret_cast<SetEcho>(dlsym(mHandle, "dsp_sdk_test_set_echo")))
            setEcho(0);
    }

private:
    static std::string errorText() {
        // dlerror gives null when nothing has failed since it was last asked, and a std::string
        // must not be built from null.
        const char* text = dlerror();
        return text ? text : "no reason given";
    }

    void* mHandle;
    Dispatch mDispatch = nullptr;
    Dispatch mMapDispatch = nullptr;
    std::string mError;
};

// Fills one sensor record: the time in bytes 0 to 7, three floats at 8, 12 and 16, the type at 56.
// Bytes 20 to 55 are not touched, so the caller has to zero the record first. The replay loop
// sends type 1 for gyroscope and 0 for accelerometer values.
void putRecord(uint8_t* at, int64_t t, const Vec3& v, int32_t type) {
    remote_call::putLE64(at, uint64_t(t));
    for (int i = 0; i < 3; ++i) {
        float f = float(v[i]);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        remote_call::putLE32(at + 8 + 4 * i, bits);
    }
    remote_call::putLE32(at + 56, uint32_t(type));
}

// The bits go through an integer and memcpy because the wire bytes need not be aligned for a
// float, and reading them through a float pointer would break the aliasing rules. getDouble does
// the same with eight bytes.
float getFloat(const uint8_t* at) {
    const uint32_t bits = remote_call::getLE32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

double getDouble(const uint8_t* at) {
    const uint64_t bits = remote_call::getLE64(at);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

int32_t getInt(const uint8_t* at) { return int32_t(remote_call::getLE32(at)); }

// A pose record of the wire as the library filled it.
struct Pose {
    Math::Matrix<double, 3, 3> R;
    Vec3 p;
    float quality = 0.0f;
    int32_t status = 0;
    uint32_t bits = 0;

    // Reads 60 bytes: nine floats of rotation row by row, three of position from byte 36, then
    // quality at 48, status at 52 and the error bits at 56. Entry i = 5, for example, comes from
    // byte 20 and lands in R(1, 2).
    explicit Pose(const uint8_t* w) {
        for (int i = 0; i < 9; ++i)
            R(i / 3, i % 3) = getFloat(w + 4 * i);
        for (int i = 0; i < 3; ++i)
            p[i] = getFloat(w + 36 + 4 * i);
        quality = getFloat(w + 48);
        status = getInt(w + 52);
        bits = uint32_t(getInt(w + 56));
    }
    // Needs both the call's own success flag and a quality strictly above 0.5. A quality of
    // exactly 0.5 is not valid, nor is NaN, for which the comparison is false. A wire buffer left
    // all zero therefore reads as no pose.
    bool valid(int32_t successful) const { return successful == 1 && quality > 0.5f; }
};

void writeTum(FILE* f, int64_t t, const Pose& pose) {
    // The columns are seconds, position, then the quaternion with w last; readers of this format
    // depend on that order.
    const Math::Quaternion<double> q(pose.R);
    std::fprintf(f, "%.9f %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", double(t) * 1e-9, pose.p[0], pose.p[1], pose.p[2],
                 q.x, q.y, q.z, q.w);
}

double percentile(std::vector<double> v, double q) {
    if (v.empty())
        return 0.0;
    const size_t k = std::min(v.size() - 1, size_t(std::ceil(q * double(v.size()))) - (q > 0.0 ? 1 : 0));
    std::nth_element(v.begin(), v.begin() + long(k), v.end());
    return v[k];
}

// The usual distance between neighbouring stamps. Repeated or backward stamps add no step, so they
// cannot pull the median to zero or below. Stamps 0, 50, 50, 150 leave the steps 50 and 100, and
// index 2 / 2 = 1 picks 100, the upper of the two. Zero means that no step went forward, which
// callers have to allow for.
int64_t medianStep(const std::vector<int64_t>& stamps) {
    std::vector<int64_t> steps;
    for (size_t i = 1; i < stamps.size(); ++i)
        if (stamps[i] > stamps[i - 1])
            steps.push_back(stamps[i] - stamps[i - 1]);
    if (steps.empty())
        return 0;
    std::nth_element(steps.begin(), steps.begin() + long(steps.size() / 2), steps.end());
    return steps[steps.size() / 2];
}

// The attribute lets the compiler check the arguments against the format string. The result is cut
// at 1023 characters.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char t[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(t, sizeof t, f, ap);
    va_end(ap);
    return t;
}

std::unique_ptr<FILE, int (*)(FILE*)> openOutput(const std::string& path, const char* mode) {
    // An empty path means the output was not asked for and gives null, as a failed open does. A
    // caller that cares tells the two apart by the path; the deleter is not run for null.
    return std::unique_ptr<FILE, int (*)(FILE*)>(path.empty() ? nullptr : std::fopen(path.c_str(), mode), fclose);
}

// Where a world point (tracker frame) falls in cam0, by the recording's own
// camera model; false behind the camera or outside the image.
bool projectToCam0(const SceneGen::AslCamera& c, const Math::SE3<double>& camFromWorld, const Vec3& world, double& u,
                   double& v) {
    const Vec3 p = camFromWorld * world;
    // Written as a negated comparison so that a NaN depth is rejected too. The small positive
    // bound also keeps the divisions below from blowing up.
    if (!(p[2] > 1e-6))
        return false;
    const double x = p[0] / p[2], y = p[1] / p[2];
    const auto& d = c.distortion;
    double xd, yd;
    if (c.distortionModel == SceneGen::AslDistortion::Equidistant) {
        // The fisheye model bends the angle from the optical axis, not the distance in the image
        // plane. With all coefficients zero and r = 1 the angle is atan(1) = 0.785, so the point
        // moves to 0.785 of its distance. At the image centre thd / r would be 0 / 0; its limit is
        // 1.
        const double r = std::sqrt(x * x + y * y);
        const double th = std::atan(r), t2 = th * th;
        const double thd = th * (1.0 + t2 * (d[0] + t2 * (d[1] + t2 * (d[2] + t2 * d[3]))));
        const double scale = r > 1e-12 ? thd / r : 1.0;
        xd = x * scale;
        yd = y * scale;
    } else {
        const double r2 = x * x + y * y;
        const double radial = 1.0 + r2 * (d[0] + r2 * d[1]);
        xd = x * radial + 2.0 * d[2] * x * y + d[3] * (r2 + 2.0 * x * x);
        yd = y * radial + d[2] * (r2 + 2.0 * y * y) + 2.0 * d[3] * x * y;
    }
    u = c.fu * xd + c.cu;
    v = c.fv * yd + c.cv;
    // Stopping at width - 1 and height - 1 lets the caller round to the nearest pixel and still
    // index inside the image: with a width of 640, u may reach 639.0 and no further. NaN fails the
    // comparisons as well.
    return u >= 0.0 && v >= 0.0 && u <= double(c.width) - 1.0 && v <= double(c.height) - 1.0;
}

bool writePlyTo(FILE* f, const std::vector<CloudPoint>& points) {
    // Little-endian on every host: the header says so, the bytes are packed by hand.
    std::fprintf(f, "ply\nformat binary_little_endian 1.0\ncomment headtrackdsp point cloud (replay)\n"
                    "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
                    "property uchar grey\nend_header\n",
                 points.size());
    // Thirteen bytes a point, three 4-byte floats and one grey byte, without padding. The order
    // has to match the properties in the header above, and readPly accepts just this list. Point 2
    // starts at byte 26 and has its grey value at byte 38.
    std::vector<uint8_t> bytes(points.size() * 13);
    for (size_t i = 0; i < points.size(); ++i) {
        const float xyz[3] = {points[i].x, points[i].y, points[i].z};
        for (int k = 0; k < 3; ++k) {
            uint32_t bits;
            std::memcpy(&bits, &xyz[k], 4);
            remote_call::putLE32(bytes.data() + 13 * i + 4 * size_t(k), bits);
        }
        bytes[13 * i + 12] = points[i].grey;
    }
    // An empty cloud has no body (and no buffer to hand to fwrite).
    return (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size()) && std::fflush(f) == 0;
}

// The relocaliser estimator's statistics rows: the named columns of each.
bool readStatisticsRows(const std::string& path, std::vector<std::vector<std::string>>& rows,
                        const std::vector<std::string>& names) {
    std::ifstream in(path);
    std::string header;
    if (!in || !std::getline(in, header))
        return false;
    auto split = [](const std::string& line) {
        std::vector<std::string> fields;
        std::istringstream s(line);
        for (std::string f; std::getline(s, f, ',');)
            fields.push_back(f);
        return fields;
    };
    const std::vector<std::string> columns = split(header);
    // Columns are found by name, so their order in the file is free, while each row handed back
    // follows the order of names. A missing column fails the call before any row is added.
    std::vector<size_t> at;
    for (const std::string& n : names) {
        const auto c = std::find(columns.begin(), columns.end(), n);
        if (c == columns.end())
            return false;
        at.push_back(size_t(c - columns.begin()));
    }
    // A line with too few fields still makes a row, with empty strings in the missing places. That
    // covers an empty last field as well, because getline yields nothing after a final comma.
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> fields = split(line);
        std::vector<std::string> row;
        for (size_t i : at)
            row.push_back(i < fields.size() ? fields[i] : "");
        rows.push_back(row);
    }
    return true;
}

// A file the run wrote: changed since the given instant.
bool writtenSince(const std::string& file, const struct timespec& since) {
    // Seconds decide first, nanoseconds only on a tie, and a change at exactly the given instant
    // counts. A file that cannot be examined was not written. The instant has to come from the
    // wall clock, as file times do.
    struct stat st {};
    return stat(file.c_str(), &st) == 0 &&
           (st.st_mtim.tv_sec > since.tv_sec ||
            (st.st_mtim.tv_sec == since.tv_sec && st.st_mtim.tv_nsec >= since.tv_nsec));
}

// The mapping bridge's log beside the tracker's, named as the bridge names it:
// the tracker's name without its last five characters (".json"), then "Mapper.json".
std::string mapperLogOf(const std::string& trackerLog) {
    // "vio.json" becomes "vioMapper.json". The ending itself is not looked at: "run.txt" turns
    // into "ruMapper.json", and a name under five characters is kept whole.
    return (trackerLog.size() >= 5 ? trackerLog.substr(0, trackerLog.size() - 5) : trackerLog) + "Mapper.json";
}

// The driver's own statistics logs: a fresh folder, removed with what is in it.
class StatisticsFolder {
public:
    // mkdtemp replaces the six X in place and creates the folder. If that fails, mPath stays
    // empty, trackerLog returns an empty name, and withStatisticsLogs then leaves the
    // configuration without a log of the driver's.
    StatisticsFolder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/replay-logs-XXXXXX";
        // The library takes the file name as a pattern: no conversion in it.
        if (pattern.find('%') == std::string::npos && mkdtemp(&pattern[0]))
            mPath = pattern;
    }
    ~StatisticsFolder() {
        if (mPath.empty())
            return;
        // rmdir takes away only an empty folder, so the two logs go first. Removing a log that was
        // not written does no harm.
        std::remove(trackerLog().c_str());
        std::remove(mapperLogOf(trackerLog()).c_str());
        rmdir(mPath.c_str());
    }
    StatisticsFolder(const StatisticsFolder&) = delete;
    StatisticsFolder& operator=(const StatisticsFolder&) = delete;
    // The tracker's log in it; empty without a folder.
    std::string trackerLog() const { return mPath.empty() ? "" : mPath + "/replay.json"; }

private:
    std::string mPath;
};

// What is kept of each frame until the end: report takes the recording's length from the stamps
// and the plot's marks from the other fields.
struct FrameRecord {
    int64_t t = 0;
    int32_t successful = 0;
    int32_t status = 0;
    float quality = 0.0f;
};

// One replay: the checks, the frames, then the figures.
class Session {
public:
    // Keeps references to the options, the console and the summary, so they must outlive the
    // session. The stream is borrowed: the session writes to it but does not close it, and prepare
    // swaps it for the --out file when there is one.
    Session(const Options& o, FILE* out, Console& console, Summary& summary)
        : mOptions(o), mOut(out), mConsole(console), mSummary(summary) {}

    // Up to and with closing the library; EXIT_TRACKED when the frames ran.
    int replay();
    // The summary and the plot, once the library's lines are all in.
    int report(int code);

private:
    int prepare();
    // Prints the text and hands the code back, so that a failing step can report and return in one
    // statement.
    int problem(int code, const std::string& text) {
        mConsole.problem("replay: " + text);
        return code;
    }
    void evaluate(std::vector<PlotPoint>& aligned, std::vector<PlotPoint>& error);
    int savePointCloud(remote_call::Tracker6dofClient& client);
    int checkOutputs();
    int checkBackendTakesMaps();
    int readMapFile();
    int checkMapCameras(remote_call::Tracker6dofClient& client);
    bool mapCanBeLoaded(remote_call::Tracker6dofClient& client);
    int loadMap(const Library& library, size_t frame);
    int saveMap(const Library& library);
    void readRelocalisation();
    void readMapStatistics();

    const Options& mOptions;
    FILE* mOut;
    Console& mConsole;
    Summary& mSummary;

    SceneGen::AslRecording mRecording;
    FramePlan mPlan;
    // cam0's time shift in seconds from the calibration file; it stays 0 without one, and the
    // device XML then gets no delta.
    double mTimeshift = 0.0;
    std::string mConfig, mDevice;
    // Lives as long as the session, so its logs are still there when replay reads them after
    // closing the library.
    StatisticsFolder mStatisticsFolder;
    StatisticsLogs mStatistics;
    std::unique_ptr<FILE, int (*)(FILE*)> mOutFile{nullptr, fclose}, mLog{nullptr, fclose}, mImuRate{nullptr, fclose},
        mPly{nullptr, fclose};
    // cam0's last frame with a valid pose, for the grey values of the cloud.
    CV::Image8 mLastImage;
    // Belongs to the same frame as mLastImage and means something only while mHasLastPose is true.
    Math::SE3<double> mLastWorldFromBody;
    bool mHasLastPose = false;
    std::vector<int64_t> mFrameStamps; // of every frame sent, in order
    std::vector<uint8_t> mMapToLoad; // --load-map's bytes, read before the library starts
    // Set by the one successful load, so later frames do not load the map again.
    bool mMapLoaded = false;
    // Taken just before device_init; a log or statistics file older than this comes from an
    // earlier run.
    struct timespec mStarted {};
    std::vector<FrameRecord> mFrames;
    // Valid poses only, in frame order, in the tracker's own world frame; evaluate aligns copies
    // and leaves these as they are.
    std::vector<SceneGen::StampedPose> mEstimate;
    std::vector<double> mCameraMs;
    // A thousand IMU updates a second: binned, so a long recording's figure costs no memory per sample.
    DurationHistogram mImuMs;
    MemoryTrace mMemory; // resident memory over the recording's time
    double mRecordingSeconds = 0.0;
    SceneGen::YawAlignment mAlignment;
};

// Does what can be refused without the library. The calibration files overwrite cameras and IMU
// figures in mRecording, so they have to be applied before the configuration and the device XML
// are derived from it. The outputs are opened here too, so that an unwritable path does not cost a
// whole run.
int Session::prepare() {
    const Options& o = mOptions;
    std::string error;
    if (!SceneGen::readAsl(o.folder, mRecording, &error))
        return problem(EXIT_RECORDING, o.folder + ": " + error);
    std::vector<std::string> sources;
    if (!o.calibFile.empty()) {
        SceneGen::KalibrCamchain chain;
        if (!SceneGen::readKalibrCamchain(o.calibFile, o.calibFile, chain, error))
            return problem(EXIT_RECORDING, error);
        SceneGen::applyKalibrCamchain(chain, mRecording);
        mTimeshift = chain.cameras[0].timeshiftCamImu;
        sources.push_back("cameras, extrinsics and time shift from " + o.calibFile);
        // The device XML carries a single delta, so cam1's own shift is not used. Differences up
        // to a microsecond pass without a note.
        if (std::fabs(chain.cameras[1].timeshiftCamImu - mTimeshift) > 1e-6)
            sources.push_back(format("cam0's time shift %.6f s for both cameras (cam1's is %.6f s)", mTimeshift,
                                     chain.cameras[1].timeshiftCamImu));
    }
    if (!o.imuCalibFile.empty()) {
        SceneGen::KalibrImu imu;
        if (!SceneGen::readKalibrImu(o.imuCalibFile, o.imuCalibFile, imu, error))
            return problem(EXIT_RECORDING, error);
        SceneGen::applyKalibrImu(imu, mRecording.imuInfo);
        sources.push_back("IMU noise from " + o.imuCalibFile);
    }
    if (!sources.empty()) {
        std::string line = "replay: ";
        for (const std::string& s : sources)
            line += s + "; ";
        mConsole.note(line + "the rest from the recording's sensor.yaml files");
    }
    if (!planFrames(o.folder, mRecording, mPlan, error))
        return problem(EXIT_RECORDING, o.folder + ": " + error);
    const std::string unpaired = unpairedNote(mPlan);
    if (!unpaired.empty())
        mConsole.note("replay: " + unpaired);
    mSummary.skipped = mPlan.unpaired[0] + mPlan.unpaired[1];

    std::string text;
    if (!o.configFile.empty() && !readText(o.configFile, text))
        return problem(EXIT_RECORDING, "cannot read the configuration " + o.configFile);
    std::string noiseNote;
    // A note on the noise figures is asked for only with a configuration file, since only there
    // can the file's own values compete with the recording's.
    mConfig = configuration(o.configFile.empty() ? nullptr : &text, mRecording.imuInfo, o.verbose,
                            o.configFile.empty() ? nullptr : &noiseNote);
    if (!noiseNote.empty())
        mConsole.note("replay: " + noiseNote);
    // Works on the finished configuration, since it has to see whether the file already sets up
    // its own log. mStatistics records where the logs will be, for readMapStatistics.
    mConfig = withStatisticsLogs(mConfig, mStatisticsFolder.trackerLog(), mStatistics);
    if (o.deviceFile.empty())
        mDevice = deviceXmlFromSensors(mRecording, mTimeshift);
    else if (!readText(o.deviceFile, mDevice))
        return problem(EXIT_RECORDING, "cannot read the device file " + o.deviceFile);

    // Each entry refers to the member itself, so opening through the table fills mOutFile, mLog,
    // mImuRate and mPly directly. Comparing addresses picks out the point cloud, the one binary
    // file. An existing file is emptied at this point.
    const struct {
        const std::string& path;
        std::unique_ptr<FILE, int (*)(FILE*)>& file;
    } outputs[] = {{o.outFile, mOutFile}, {o.logFile, mLog}, {o.imuRateFile, mImuRate}, {o.pointCloudFile, mPly}};
    for (const auto& output : outputs) {
        output.file = openOutput(output.path, &output.file == &mPly ? "wb" : "w");
        if (!output.path.empty() && !output.file)
            return problem(EXIT_RECORDING, "cannot write " + output.path + ": " + std::strerror(errno));
    }
    const int map = readMapFile();
    if (map != EXIT_TRACKED)
        return map;
    if (mOutFile)
        mOut = mOutFile.get();
    if (mLog)
        std::fputs("t,successful,pose_valid,tracker_status,pose_quality,error_bitset\n", mLog.get());
    return EXIT_TRACKED;
}

// Once the client is open, each way out has to pass deinit and close, which is why the frame loop
// breaks with a code instead of returning. The first failure keeps its code: cloud and map are
// saved only while it is still EXIT_TRACKED, and a later output error does not replace it.
int Session::replay() {
    const int prepared = prepare();
    if (prepared != EXIT_TRACKED)
        return prepared;
    const Options& o = mOptions;
    // Held by pointer so that it can be closed before the function ends, as the logs are read
    // after that. The transport and the client work through its dispatcher and must make no call
    // after the reset.
    auto library = std::make_unique<Library>(o.library);
    if (!library->dispatch())
        return problem(EXIT_LIBRARY, "cannot load the tracker library " + o.library + ": " + library->error());
    const remote_call::Loopback transport(library->dispatch());
    remote_call::Tracker6dofClient client(transport);
    remote_handle64 handle = 0;
    client.open("file:///libheadtrackdsp.so?tracker_6dof_skel_handle_invoke&_modver=1.0", &handle);

    // Two fixed-width names back to back, padded with zeros: cam1 starts at kCameraId whatever the
    // length of the first name.
    uint8_t camIds[2 * remote_call::wire::kCameraId] = {};
    std::strcpy(reinterpret_cast<char*>(camIds), "cam0");
    std::strcpy(reinterpret_cast<char*>(camIds) + remote_call::wire::kCameraId, "cam1");
    int32_t successful = 0;
    // Files the back-end writes from here on belong to this run.
    clock_gettime(CLOCK_REALTIME, &mStarted);
    const int rc = client.device_init(&successful, mConfig.data(), uint32_t(mConfig.size()), mDevice.data(),
                                      uint32_t(mDevice.size()), camIds, 2);
    if (rc != 0 || successful != 1) {
        // deinit writes to successful as well, so the refusal's own value is saved for the
        // message.
        const int refused = successful;
        // As a service would before trying again: what the refused start left is released.
        client.deinit(&successful);
        client.close(handle);
        return problem(EXIT_INIT, format("device_init refused (result %d, successful %d)", rc, int(refused)));
    }
    // The library is told one byte less than there is. The last zero thus stays in place and the
    // text ends inside the buffer.
    char version[256] = {};
    int32_t named = 0;
    if (client.get_version(&named, nullptr, 0, version, sizeof version - 1) == 0 && named == 1)
        backendFromVersion(version, mSummary.backend, mSummary.wrappedBackend);
    const int maps = checkBackendTakesMaps();
    if (maps != EXIT_TRACKED) {
        client.deinit(&successful);
        client.close(handle);
        return maps;
    }
    if (!mMapToLoad.empty()) {
        const int matching = checkMapCameras(client);
        if (matching != EXIT_TRACKED) {
            // No frame runs for a map that cannot be used.
            client.deinit(&successful);
            client.close(handle);
            return matching;
        }
    }

    const auto& imu = mRecording.imu;
    const size_t total = mPlan.pairs.size();
    // One cursor for the whole recording: each IMU sample is sent at most once, and the next frame
    // goes on where the last one stopped.
    size_t nextImu = 0;
    bool converted = false;
    // Turns true at the first valid pose. Frames without a pose before that are start-up and do
    // not count as lost.
    bool started = false;
    int code = EXIT_TRACKED;
    uint8_t records[2 * remote_call::wire::kSensorData];
    // The next pairs' PNG files are decoded on a thread of their own while
    // the tracker works on this one; the first is the wait before any frame.
    struct DecodedPair {
        CV::Image8 images[2];
        SceneGen::AslPixels pixels[2] = {SceneGen::AslPixels::Grey8, SceneGen::AslPixels::Grey8};
    };
    // The function runs on the decoding thread while the loop below uses the same plan and
    // recording, so neither may be changed until the loop is over. A picture that cannot be read
    // ends the run when the loop reaches its frame.
    ReadAhead<DecodedPair> decoded(total, kDecodeAhead, [&](size_t k, DecodedPair& d, std::string& error) {
        const FramePair& pair = mPlan.pairs[k];
        for (int c = 0; c < 2; ++c)
            if (!SceneGen::readAslImage(o.folder, c, mRecording.frames[size_t(c)][pair.rows[c]], d.images[c], &error,
                                        &d.pixels[c], &mRecording.cameras[size_t(c)]))
                return false;
        return true;
    });
    const Clock::time_point begin = Clock::now();
    for (size_t k = 0; k < total; ++k) {
        const FramePair& pair = mPlan.pairs[k];
        // The pair goes by cam0's time, which is also the time of the written pose. cam1's own
        // stamp travels with its image.
        const int64_t t = mRecording.frames[0][pair.rows[0]].tNs;
        // IMU up to and including the first sample after the frame, pair by pair.
        while (nextImu < imu.size()) {
            // The cursor moves on before the stop test, so the sample that ends the wait is used
            // up. With samples at 0, 5, 10 and 15, a frame at 7 sends 0, 5 and 10, and a following
            // frame at 12 sends 15.
            const SceneGen::ImuSample& s = imu[nextImu++];
            // putRecord leaves part of each record untouched; without this the gap would hold
            // stale bytes.
            std::memset(records, 0, sizeof records);
            putRecord(records, s.tNs, s.gyro, 1);
            putRecord(records + remote_call::wire::kSensorData, s.tNs, s.accel, 0);
            uint8_t wire[remote_call::wire::kPose] = {};
            // The clock brackets the call alone. Packing the records and writing the pose are left
            // out of the figure.
            const Clock::time_point a = Clock::now();
            client.imuupdate(&successful, records, 2, wire);
            mImuMs.add(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
            const Pose pose(wire);
            if (mImuRate && pose.valid(successful)) {
                writeTum(mImuRate.get(), s.tNs, pose);
                ++mSummary.imuRatePoses;
            }
            if (s.tNs > t)
                break;
        }

        remote_call::ClientImage sent[2];
        std::string error;
        DecodedPair* pairImages = decoded.next(error);
        if (!pairImages) {
            // Leaves the loop instead of returning, as the tracker must still be released below.
            code = problem(EXIT_RECORDING, format("frame %zu: ", k) + error);
            break;
        }
        CV::Image8* images = pairImages->images;
        for (int c = 0; c < 2; ++c) {
            const SceneGen::AslFrame& f = mRecording.frames[size_t(c)][pair.rows[c]];
            const SceneGen::AslPixels pixels = pairImages->pixels[c];
            // The note appears once, for the first image that is not 8-bit grey, however many
            // follow.
            if (pixels != SceneGen::AslPixels::Grey8 && !converted) {
                converted = true;
                mConsole.note(std::string("replay: the images are ") + SceneGen::aslPixelsName(pixels) +
                              " PNG files: converted to 8-bit grey");
            }
            sent[c].width = images[c].width();
            sent[c].height = images[c].height();
            sent[c].timestamp = f.tNs;
            sent[c].pixels = images[c].pixels();
            sent[c].stride = images[c].stride();
            // Counted from the stride, not the width, as a row may be longer than its visible
            // pixels.
            sent[c].length = uint32_t(images[c].stride()) * uint32_t(images[c].height());
            std::memset(sent[c].camId, 0, sizeof sent[c].camId);
            std::snprintf(sent[c].camId, sizeof sent[c].camId, "cam%d", c);
        }
        // Zeroed for each frame, so that a call which writes nothing cannot pass off the last
        // frame's pose as a new one.
        uint8_t wire[remote_call::wire::kPose] = {};
        const Clock::time_point a = Clock::now();
        client.cameraupdate(&successful, t, sent, 2, wire);
        mCameraMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        ++mSummary.frames;
        mFrameStamps.push_back(t);
        // Sampled against recording time, not wall time: a frame stamped 2,500,000,000 ns after
        // the first stands at 2.5 s.
        mMemory.sample(double(t - mFrameStamps.front()) * 1e-9);

        const Pose pose(wire);
        const bool valid = pose.valid(successful);
        if (successful != 1)
            ++mSummary.failed;
        if (pose.bits & 0x10u)
            ++mSummary.timestampErrors;
        if (valid) {
            ++mSummary.tracked;
            started = true;
            writeTum(mOut, t, pose);
            mEstimate.push_back({t, Math::SE3<double>(Math::SO3<double>(pose.R), pose.p)});
            if (mPly) {
                // Image and pose are stored together from the same frame: savePointCloud projects
                // the points with the one and reads grey values from the other, and a mixed pair
                // would colour them wrongly.
                mLastImage = images[0];
                mLastWorldFromBody = mEstimate.back().worldFromBody;
                mHasLastPose = true;
            }
        } else if (started) {
            ++mSummary.lostAfterStart;
        }
        // The mapper takes a map file only once its own map has keyframes: the
        // map goes in at the first tracked frame whose map holds points.
        if (valid && !mMapToLoad.empty() && !mMapLoaded && mapCanBeLoaded(client)) {
            code = loadMap(*library, k);
            if (code != EXIT_TRACKED)
                break;
        }
        if (mLog)
            std::fprintf(mLog.get(), "%.9f,%d,%d,%d,%g,0x%x\n", double(t) * 1e-9, int(successful), int(valid),
                         int(pose.status), double(pose.quality), pose.bits);
        mFrames.push_back({t, successful, pose.status, pose.quality});
        mConsole.progress(k + 1, total, std::chrono::duration<double>(Clock::now() - begin).count());
    }
    // Covers the whole loop, waiting for decoded images and writing poses included. The frame rate
    // in the summary is therefore that of the replay, while the update times are those of the
    // library.
    mSummary.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // Reported only when nothing else stopped the run, since a replay cut short may just not have
    // come far enough to load the map.
    if (!mMapToLoad.empty() && !mMapLoaded && code == EXIT_TRACKED)
        code = problem(EXIT_RECORDING,
                       format("--load-map %s: the map was never loaded: in %zu frames the tracker had no map of its "
                              "own to load it into (no tracked frame with map points)",
                              o.loadMapFile.c_str(), mSummary.frames));
    // The cloud and the map are asked of the running tracker, so both have to come before deinit.
    if (mPly && code == EXIT_TRACKED)
        code = savePointCloud(client);
    if (!o.saveMapFile.empty() && code == EXIT_TRACKED)
        code = saveMap(*library);
    client.deinit(&successful);
    client.close(handle);
    // Must stand before the reset, because the hook is looked up through the handle that the reset
    // closes.
    if (!o.verbose)
        library->stopEcho();
    library.reset();
    // Checked after a stopped run as well, as the poses written up to then may be lost too. Its
    // problem is printed in any case, but its code counts only if there is none yet.
    const int written = checkOutputs();
    if (code == EXIT_TRACKED)
        code = written;
    // The back-end's statistics files are complete once it is released.
    if (mSummary.backend == "NewRelocator_MapTracker")
        readRelocalisation();
    readMapStatistics();
    return code;
}

// The back-ends whose map service refuses every map, so that --save-map and
// --load-map are refused before the first frame instead of after the last;
// any other back-end is asked, and its answer decides.
bool savesNoMaps(const std::string& backend) {
    static const char* const kNone[] = {"3.2", "SyntheticTracker", "New6Dof", "NewRelocator_MapTracker",
                                        "PointCloud_w_Tracker"};
    return std::find(std::begin(kNone), std::end(kNone), backend) != std::end(kNone);
}

int Session::checkBackendTakesMaps() {
    const Options& o = mOptions;
    // Nothing to refuse when neither map option is given or the back-end is not on the list. An
    // unknown name passes here and shows at the actual load or save.
    if ((o.saveMapFile.empty() && o.loadMapFile.empty()) || !savesNoMaps(mSummary.backend))
        return EXIT_TRACKED;
    // With both options given the message names --save-map alone.
    const bool save = !o.saveMapFile.empty();
    return problem(EXIT_RECORDING,
                   format("%s %s: back-end %s %s no maps (Tools/Replay/configs/tracker35.xml selects one that "
                          "does); no frame was sent",
                          save ? "--save-map" : "--load-map", (save ? o.saveMapFile : o.loadMapFile).c_str(),
                          mSummary.backend.c_str(), save ? "saves" : "loads"));
}

int Session::checkOutputs() {
    // A full disk fails the buffered writes silently: what they held is lost.
    const struct {
        FILE* file;
        std::string name;
    } outputs[] = {{mOut, mOutFile ? mOptions.outFile : "the poses to stdout"},
                   {mLog.get(), mOptions.logFile},
                   {mImuRate.get(), mOptions.imuRateFile}};
    for (const auto& output : outputs) {
        if (!output.file)
            continue;
        const bool flushed = std::fflush(output.file) == 0;
        // Read at once, before another call can change it. If the flush went well but the stream
        // carries an error, an earlier write failed; its errno is long gone, so the message then
        // gives no reason.
        const int error = errno;
        if (!flushed || std::ferror(output.file))
            return problem(EXIT_RECORDING,
                           "cannot write " + output.name + (flushed ? "" : std::string(": ") + std::strerror(error)));
    }
    return EXIT_TRACKED;
}

void Session::readMapStatistics() {
    // The driver's own logs lie in a fresh folder and need no check of their age.
    const StatisticsLogs& logs = mStatistics;
    // A configuration's own files count only when this run wrote them.
    auto ours = [&](const std::string& file) { return logs.driverOwned || writtenSince(file, mStarted); };
    MapCounts& counts = mSummary.map;
    // Without a usable mapper log the function stops before the switches are copied. mapperRan is
    // then not set to true, and mapSummaryLine has nothing to print.
    if (logs.mapper.empty() || !ours(logs.mapper) || !readMapperLog(logs.mapper, counts))
        return;
    counts.loopCloserOn = logs.loopCloserOn;
    counts.relocaliserOn = logs.relocaliserOn;
    if (counts.relocaliserOn && ours(logs.tracker))
        readTrackerLog(logs.tracker, counts);
}

// The map service's client, open for as long as it lives.
struct MapService {
    // Opening here and closing in the destructor means that loadMap and saveMap can return from
    // anywhere without leaving the service open.
    explicit MapService(Dispatch dispatch) : transport(dispatch), client(transport) {
        client.open("file:///libheadtrackdsp.so?mapsvcCmd_skel_handle_invoke&_modver=1.0", &handle);
    }
    ~MapService() { client.close(handle); }
    MapService(const MapService&) = delete;
    MapService& operator=(const MapService&) = delete;
    // Has to be declared before the client, which is built from it: members are initialised in the
    // order of their declaration.
    const remote_call::Loopback transport;
    remote_call::MapsvcClient client;
    remote_handle64 handle = 0;
};

// A map file's bytes: a regular file of at most `limit` bytes, its kind and
// size taken from the opened file before anything is read, so that a huge
// file is refused without reading it and a FIFO or device without waiting on
// it. Empty with the reason otherwise.
std::string readMapBytes(const std::string& path, size_t limit, std::vector<uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "cannot read the file";
    // Owns the descriptor, so that each of the returns below closes it.
    std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* d) {
        ::close(*d);
        delete d;
    });
    struct stat info;
    if (fstat(fd, &info) != 0)
        return "cannot read the file";
    if (!S_ISREG(info.st_mode))
        return "cannot read the file: not a regular file";
    if (info.st_size <= 0 || uint64_t(info.st_size) > limit)
        return "not a map file (" + std::to_string(uint64_t(std::max<off_t>(info.st_size, 0))) + " bytes)";
    bytes.resize(size_t(info.st_size));
    size_t got = 0;
    // A read may deliver less than was asked for, so it goes on from got. Reaching the end too
    // early means the file shrank after its size was taken; that counts as unreadable, so no
    // half-filled buffer gets through.
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "cannot read the file";
        got += size_t(n);
    }
    return std::string();
}

// The first of two checks of the map: here on its own, as the device's cameras are not known until
// the tracker runs; checkMapCameras compares them later.
int Session::readMapFile() {
    const std::string& path = mOptions.loadMapFile;
    if (path.empty())
        return EXIT_TRACKED;
    // The wire carries a 32-bit signed length.
    std::vector<uint8_t> bytes;
    const std::string unread = readMapBytes(path, size_t(INT32_MAX), bytes);
    if (!unread.empty())
        return problem(EXIT_RECORDING, "--load-map " + path + ": " + unread);
    // Checked as the back-end's load checks it, before anything starts.
    const std::string refused = loadMapProblem(bytes, nullptr);
    if (!refused.empty())
        return problem(EXIT_RECORDING, "--load-map " + path + ": " + refused);
    // Set only after the map has passed. Elsewhere a non-empty mMapToLoad means that a map is to
    // be loaded, which works because readMapBytes refuses an empty file.
    mMapToLoad = std::move(bytes);
    return EXIT_TRACKED;
}

// Runs after device_init and before the first frame, so a map made with other cameras is refused
// before any tracking. The calibration is unpacked by hand from the wire record into the type that
// loadMapProblem compares with the map.
int Session::checkMapCameras(remote_call::Tracker6dofClient& client) {
    const std::string& path = mOptions.loadMapFile;
    // The device's cameras as the library read them from the device XML.
    uint8_t wire[remote_call::wire::kDeviceCalibration] = {};
    int32_t successful = 0;
    const int rc = client.get_device_calibration(&successful, mDevice.data(), uint32_t(mDevice.size()), wire);
    if (rc != 0 || successful != 1)
        return problem(EXIT_RECORDING, format("--load-map %s: the tracker gave no device calibration to compare the "
                                              "map's cameras with (result %d, successful %d); the run is not started",
                                              path.c_str(), rc, int(successful)));
    // The library's own rule on the same records: the device's camera records
    // are relative to its IMU, so only the intrinsics are compared here.
    FileMap::DeviceCalibration device;
    const char* serial = reinterpret_cast<const char*>(wire + 64);
    // strnlen stops at 64, as a serial that fills its field has no terminating zero.
    device.deviceId.assign(serial, strnlen(serial, 64));
    // The count comes from the wire; the limit of six bounds the loop whatever it says. Records
    // are 312 bytes long from byte 880 on, so camera 1 starts at 1192.
    const uint32_t count = std::min(remote_call::getLE32(wire + 872), 6u);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* at = wire + 880 + 312 * size_t(i);
        CameraCalibrationWQT c{};
        std::memcpy(c.description, at, sizeof c.description);
        // Only size, principal point, focal length and model are read; the other fields stay as
        // c{} left them. The model stands 120 bytes into the intrinsics, which begin at byte 64 of
        // the record, so at 184.
        IntrinsicCameraCalibrationWQT& in = c.intrinsics;
        in.size[0] = int32_t(remote_call::getLE32(at + 64));
        in.size[1] = int32_t(remote_call::getLE32(at + 68));
        in.principal_point[0] = getDouble(at + 72);
        in.principal_point[1] = getDouble(at + 80);
        in.focal_length[0] = getDouble(at + 88);
        in.focal_length[1] = getDouble(at + 96);
        in.model = int32_t(remote_call::getLE32(at + 64 + 120));
        device.cameras.push_back(c);
    }
    const std::string other = loadMapProblem(mMapToLoad, &device);
    if (!other.empty())
        return problem(EXIT_RECORDING, "--load-map " + path + ": " + other + "; the run is not started");
    return EXIT_TRACKED;
}

// Asked after each valid frame until the map is in, and each time the whole cloud is fetched. The
// buffer holds the library's stated maximum; a maximum of zero or less means there is no cloud to
// wait for, and the answer is no.
bool Session::mapCanBeLoaded(remote_call::Tracker6dofClient& client) {
    int32_t capacity = 0;
    client.get_max_point_cloud_points(&capacity);
    if (capacity <= 0)
        return false;
    std::vector<uint8_t> wire(size_t(capacity) * remote_call::wire::kMapPoint);
    int32_t successful = 0, revision = 0, count = 0;
    client.get_point_cloud(&successful, &revision, &count, wire.data(), uint32_t(capacity));
    // Map points are made with keyframes: then the mapper's own map has some.
    return successful == 1 && count > 0;
}

// Called between two frames with the tracker still open; the map service has a dispatcher and a
// handle of its own. A refusal stops the run, as the remaining frames would be tracked without the
// map that was asked for.
int Session::loadMap(const Library& library, size_t frame) {
    const std::string& path = mOptions.loadMapFile;
    if (!library.mapDispatch())
        return problem(EXIT_RECORDING, "--load-map " + path + ": the library has no map service");
    MapService service(library.mapDispatch());
    int32_t successful = 0;
    const int rc = service.client.load_map(&successful, mMapToLoad.data(), uint32_t(mMapToLoad.size()));
    if (rc != 0 || successful != 1)
        return problem(EXIT_RECORDING,
                       format("--load-map %s: the tracker refused the map at frame %zu (result %d, successful %d): "
                              "a map it cannot use, or a back-end that loads no maps; the run is stopped",
                              path.c_str(), frame, rc, int(successful)));
    mMapLoaded = true;
    mConsole.note(format("replay: map of %zu bytes loaded from %s at frame %zu", mMapToLoad.size(), path.c_str(),
                         frame));
    return EXIT_TRACKED;
}

int Session::saveMap(const Library& library) {
    const std::string& path = mOptions.saveMapFile;
    if (!library.mapDispatch())
        return problem(EXIT_RECORDING, "--save-map " + path + ": the library has no map service");
    MapService service(library.mapDispatch());
    remote_call::MapsvcClient& maps = service.client;
    // The first buffer is 16 << 20 = 16777216 bytes, that is 16 MiB; askForMap enlarges it if the
    // map needs more.
    const AskedMap map = askForMap(
        [&maps](int32_t* successful, void* buffer, uint32_t capacity, int32_t* size) {
            return maps.save_map(successful, buffer, capacity, size);
        },
        size_t(16) << 20);
    // askForMap fills bytes only after a complete success, so this one test covers each kind of
    // failure. The other fields describe the last call for the message.
    if (map.bytes.empty()) {
        const std::string grew =
            map.tooShort ? format("; the map outgrew the buffer on each of %d tries", map.calls) : std::string();
        return problem(EXIT_RECORDING, format("--save-map %s: the tracker saved no map (result %d, successful %d, "
                                              "size %d%s); nothing written",
                                              path.c_str(), map.result, int(map.successful), int(map.size),
                                              grew.c_str()));
    }
    const size_t size = map.bytes.size();
    // Written beside the target and renamed over it, so a failed write keeps an older file whole.
    const std::string temporary = path + ".part";
    auto f = openOutput(temporary, "wb");
    // The flush brings a full disk to light here, while errno still tells the reason.
    bool written = f && std::fwrite(map.bytes.data(), 1, size, f.get()) == size && std::fflush(f.get()) == 0;
    const int error = errno;
    // fclose stands first so that it also runs after a failed write. release gives up ownership,
    // or the deleter would close the file a second time.
    written = (f && std::fclose(f.release()) == 0) && written;
    if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        // If written is still true, the rename failed and errno is fresh. Otherwise the value
        // saved before fclose is used.
        const std::string why = std::strerror(written ? errno : error);
        std::remove(temporary.c_str());
        return problem(EXIT_RECORDING, "cannot write " + path + ": " + why);
    }
    mSummary.savedMapBytes = size;
    mConsole.note(format("replay: map of %zu bytes saved in %s", size, path.c_str()));
    return EXIT_TRACKED;
}

int Session::savePointCloud(remote_call::Tracker6dofClient& client) {
    int32_t capacity = 0;
    // A capacity of zero, or a refusal, still writes a PLY file with no points, so the file that
    // was asked for exists either way.
    client.get_max_point_cloud_points(&capacity);
    std::vector<CloudPoint> points;
    if (capacity > 0) {
        std::vector<uint8_t> wire(size_t(capacity) * remote_call::wire::kMapPoint);
        int32_t successful = 0, revision = 0, count = 0;
        client.get_point_cloud(&successful, &revision, &count, wire.data(), uint32_t(capacity));
        if (successful != 1)
            mConsole.note("replay: the library gave no point cloud (get_point_cloud answered successful 0)");
        else
            count = std::min(count, capacity);
        Math::SE3<double> camFromWorld;
        if (mHasLastPose) {
            const SceneGen::AslCamera& cam0 = mRecording.cameras[0];
            // The tracker's pose is that of the IMU, while the recording gives each sensor
            // relative to the body. The inverse of the IMU's placement times that of cam0 takes
            // cam0 points to the IMU; after the pose they are in the world, and the inverse of
            // that chain leads from the world to cam0.
            const Math::SE3<double> imuFromCam0 = mRecording.imuInfo.bodyToSensor.inverse() * cam0.bodyToSensor;
            camFromWorld = (mLastWorldFromBody * imuFromCam0).inverse();
        }
        for (int32_t i = 0; successful == 1 && i < count; ++i) {
            const uint8_t* at = wire.data() + size_t(i) * remote_call::wire::kMapPoint;
            CloudPoint p;
            p.x = getFloat(at);
            p.y = getFloat(at + 4);
            p.z = getFloat(at + 8);
            // Points with NaN or infinite coordinates are left out, so the file may hold fewer
            // points than the library counted.
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                continue;
            // Rounding cannot leave the image: in one 640 pixels wide, u = 638.6 reads column 639,
            // and projectToCam0 lets nothing above 639 through.
            double u = 0.0, v = 0.0;
            // Points that the last frame does not see keep grey 0.
            if (mHasLastPose && projectToCam0(mRecording.cameras[0], camFromWorld, Vec3(p.x, p.y, p.z), u, v))
                p.grey = mLastImage.pixels()[size_t(std::lround(v)) * size_t(mLastImage.stride()) + size_t(std::lround(u))];
            points.push_back(p);
        }
    }
    if (!writePlyTo(mPly.get(), points))
        return problem(EXIT_RECORDING, "cannot write " + mOptions.pointCloudFile + ": " + std::strerror(errno));
    mSummary.cloudPoints = points.size();
    return EXIT_TRACKED;
}

void Session::readRelocalisation() {
    const char* const file = "relposeest_Frames.csv";
    // Only rows this run wrote (changed since device_init): an older file in the folder is not read.
    if (!writtenSince(file, mStarted)) {
        mConsole.note(std::string("replay: the relocaliser wrote no statistics rows (") + file +
                      " in the working directory)");
        return;
    }
    std::vector<std::vector<std::string>> rows;
    if (!readStatisticsRows(file, rows, {"ransac_success", "pose0"})) {
        mConsole.note(std::string("replay: ") + file + " has no ransac_success and pose0 columns");
        return;
    }
    // One row per attempt: the first frame after start-up and every N-th after it.
    unsigned every = 30;
    Common::ConfigNode node;
    if (node.setFromXMLString(mConfig.c_str()))
        node.ifExistsGetDescendentAttribute("NewRelocator.MapTracker.subsampleFrames", every, nullptr);
    // A value of 0 would place each row on frame 0.
    every = std::max(every, 1u);
    std::vector<SceneGen::StampedPose> truth;
    for (const SceneGen::GroundTruthState& g : mRecording.groundTruth)
        truth.push_back({g.tNs, g.worldFromBody});
    std::vector<int64_t> stamps;
    for (const auto& g : truth)
        stamps.push_back(g.tNs);
    const int64_t step = medianStep(stamps);
    // One and a half steps: truth every 5,000,000 ns gives 7,500,000 ns. The minimum of 1 keeps
    // the limit positive when medianStep found no step.
    const int64_t limit = std::max<int64_t>(step + step / 2, 1);
    const Math::SE3<double> bodyFromCam0 = mRecording.cameras[0].bodyToSensor;
    Summary& s = mSummary;
    s.hasRelocalisation = true;
    s.relocAttempts = rows.size();
    std::vector<double> metres, degrees;
    for (size_t k = 0; k < rows.size(); ++k) {
        // Columns stand in the order they were asked for: 0 is ransac_success, 1 is pose0.
        if (rows[k][0] != "1")
            continue;
        ++s.relocSucceeded;
        // Row k belongs to frame k * every: with 30, row 2 is the attempt at frame 60. This relies
        // on mFrameStamps holding each frame sent, the untracked ones included.
        const size_t frame = k * every;
        // Six numbers separated by blanks. If one cannot be read the stream fails, and the attempt
        // counts as succeeded but is not compared. The same goes for a frame without ground truth
        // close enough.
        std::istringstream text(rows[k][1]);
        Math::Vector<double, 6> xi;
        for (int i = 0; i < 6; ++i)
            text >> xi[i];
        Math::SE3<double> worldFromBody;
        if (!text || frame >= mFrameStamps.size() || !mRecording.hasGroundTruth ||
            !SceneGen::interpolatePose(truth, mFrameStamps[frame], limit, worldFromBody))
            continue;
        // pose0 maps world points into camera 0.
        const Math::SE3<double> found = Math::SE3<double>::exp(xi);
        const Math::SE3<double> camFromWorld = (worldFromBody * bodyFromCam0).inverse();
        // Both poses lead from the world to the camera, so the product is the identity when they
        // agree, and its rotation angle is the error in orientation.
        const Math::SE3<double> error = found * camFromWorld.inverse();
        Vec3 axis;
        double angle = 0.0;
        Math::matrix2AxisAngle(error.rotation().matrix(), axis, angle);
        // Camera centres in the world: the error a user sees in metres.
        metres.push_back(Math::length(Vec3(found.inverse().translation() - camFromWorld.inverse().translation())));
        degrees.push_back(std::fabs(angle) * 180.0 / M_PI);
    }
    s.relocCompared = metres.size();
    if (!metres.empty()) {
        // metres and degrees are sorted out independently, so the two medians, and the two maxima,
        // may come from different attempts.
        s.relocMedianMetres = percentile(metres, 0.5);
        s.relocMaxMetres = *std::max_element(metres.begin(), metres.end());
        s.relocMedianDegrees = percentile(degrees, 0.5);
        s.relocMaxDegrees = *std::max_element(degrees.begin(), degrees.end());
    }
}

// Sorts the valid poses by whether they have ground truth, computes the trajectory error and fills
// the two curves for the plot. If too few poses pair up or the evaluation fails, both curves stay
// empty and hasTruth is not set; report goes by that.
void Session::evaluate(std::vector<PlotPoint>& aligned, std::vector<PlotPoint>& error) {
    std::vector<SceneGen::StampedPose> truth;
    std::vector<int64_t> stamps;
    for (const SceneGen::GroundTruthState& g : mRecording.groundTruth) {
        truth.push_back({g.tNs, g.worldFromBody});
        stamps.push_back(g.tNs);
    }
    // Neighbours up to one and a half of the truth's own step apart: a row
    // that came a little late still pairs, a missing row does not.
    const int64_t step = medianStep(stamps);
    const int64_t limit = std::max<int64_t>(step + step / 2, 1);
    mSummary.ateLimitNs = limit;
    for (const SceneGen::StampedPose& e : mEstimate) {
        // Without any truth stamps each pose counts as before the start, and front() is not called
        // on an empty list.
        if (stamps.empty() || e.tNs < stamps.front()) {
            ++mSummary.ateBefore;
        } else if (e.tNs > stamps.back()) {
            ++mSummary.ateAfter;
        } else {
            // The first stamp not before the pose; the truth has to be sorted by time for this.
            // The branches above leave only poses between the first and the last stamp, so j is in
            // range, and if the stamps differ, j - 1 is too. With stamps 0, 5, 10 and 30 and a
            // limit of 7, a pose at 20 gets j = 3 and lies in a gap of 20; one at 7 lies between 5
            // and 10 and pairs.
            const size_t j = size_t(std::lower_bound(stamps.begin(), stamps.end(), e.tNs) - stamps.begin());
            if (stamps[j] != e.tNs && stamps[j] - stamps[j - 1] > limit)
                ++mSummary.ateInGap;
        }
    }
    // The poses left are those that pair with the truth, also when too few for an ATE.
    mSummary.atePairs = mEstimate.size() - mSummary.ateBefore - mSummary.ateAfter - mSummary.ateInGap;
    SceneGen::TrajectoryErrors e;
    // Fewer than two poses cannot be aligned: the summary says so without an error line.
    if (mSummary.atePairs < 2 || !SceneGen::evaluateTrajectory(mEstimate, truth, 1.0, limit, e))
        return;
    mSummary.hasTruth = true;
    mSummary.ateRmse = e.ateRmse;
    mSummary.endPointError = e.endPointError;
    // The evaluation's own count replaces the one worked out above, since its errors rest on those
    // pairs.
    mSummary.atePairs = e.pairs;
    mSummary.segments = e.segments;
    mSummary.driftPerMetre = e.driftPerMetre;
    mAlignment = e.alignment;
    // The alignment turns about the vertical axis and then shifts. With a yaw of 90 degrees, c = 0
    // and s = 1, so (1, 0, 0) becomes (0, 1, 0) before the shift; height changes by the shift
    // alone.
    const double c = std::cos(e.alignment.yaw), s = std::sin(e.alignment.yaw);
    for (const SceneGen::StampedPose& p : mEstimate) {
        const Vec3& q = p.worldFromBody.translation();
        const Vec3 a(c * q[0] - s * q[1] + e.alignment.translation[0], s * q[0] + c * q[1] + e.alignment.translation[1],
                     q[2] + e.alignment.translation[2]);
        aligned.push_back({p.tNs, a});
        // A pose without truth nearby is still drawn in the aligned curve but adds no error. The
        // error is one number, the distance in metres, stored in the first component.
        Math::SE3<double> g;
        if (SceneGen::interpolatePose(truth, p.tNs, limit, g))
            error.push_back({p.tNs, Vec3(Math::length(Vec3(a - g.translation())), 0.0, 0.0)});
    }
}

int Session::report(int code) {
    // A reference, not a copy: what evaluate and the lines below write into mSummary shows up in
    // s.
    const Summary& s = mSummary;
    // A run refused before its first frame has already printed its problem, and there is nothing
    // to sum up. One stopped later still gets its figures and keeps its code.
    if (code != EXIT_TRACKED && mSummary.frames == 0)
        return code;
    std::vector<PlotPoint> aligned, error;
    if (mRecording.hasGroundTruth)
        evaluate(aligned, error);
    // Only a complete run is graded by its poses. No pose at all comes before lost frames, as
    // lostAfterStart stays 0 when tracking never started.
    if (code == EXIT_TRACKED)
        code = s.tracked == 0 ? EXIT_NO_POSE : s.lostAfterStart > 0 ? EXIT_FRAMES_FAILED : EXIT_TRACKED;

    mSummary.cameraMsMedian = percentile(mCameraMs, 0.5);
    mSummary.cameraMsP95 = percentile(mCameraMs, 0.95);
    mSummary.cameraMsMax = mCameraMs.empty() ? 0.0 : *std::max_element(mCameraMs.begin(), mCameraMs.end());
    mSummary.imuMsMedian = mImuMs.quantile(0.5);
    std::vector<int64_t> stamps;
    for (const FrameRecord& f : mFrames)
        stamps.push_back(f.t);
    const int64_t frameStep = medianStep(stamps);
    // One step is added because the last frame covers time too: frames at 0, 50 and 100 ms make
    // 100 + 50 = 150 ms, three frames of 50 ms.
    mRecordingSeconds = stamps.empty() ? 0.0 : double(stamps.back() - stamps.front() + frameStep) * 1e-9;
    mSummary.framesPerSecond = s.seconds > 0.0 ? double(s.frames) / s.seconds : 0.0;
    // Above 1 means faster than the recording: 150 s replayed in 60 s gives 2.5.
    mSummary.realTimeFactor = s.seconds > 0.0 ? mRecordingSeconds / s.seconds : 0.0;
    // Linux gives ru_maxrss in kilobytes. It is the peak of the whole process, so decoded images
    // count along with the library.
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        mSummary.peakMegabytes = double(usage.ru_maxrss) / 1024.0;
    // Complete only because run destroys the capture, and with it the reader thread, before it
    // calls report.
    const Console::Counts counts = mConsole.counts();
    mSummary.libraryErrors = counts.errors;
    mSummary.libraryWarnings = counts.warnings;
    mSummary.assertionLines = counts.assertions;

    if (!s.backend.empty())
        mConsole.summary("replay: back-end " + s.backend +
                         (s.wrappedBackend.empty() ? "" : " around " + s.wrappedBackend));
    mConsole.summary(format("replay: %zu frames in %.1f s: %zu with a valid pose, %zu without one after start-up, "
                            "%zu failed, %zu with time-stamp errors%s",
                            s.frames, s.seconds, s.tracked, s.lostAfterStart, s.failed, s.timestampErrors,
                            s.skipped ? format(", %zu skipped (no partner)", s.skipped).c_str() : ""));
    mConsole.summary(format("replay: camera update %.1f ms median, %.1f ms p95, %.1f ms max; IMU update %.3f ms "
                            "median per sample",
                            s.cameraMsMedian, s.cameraMsP95, s.cameraMsMax, s.imuMsMedian));
    mConsole.summary(format("replay: %.1f frames per second, %.2f x real time (%.1f s recorded at %.1f Hz), peak "
                            "memory %.0f MB",
                            s.framesPerSecond, s.realTimeFactor, mRecordingSeconds,
                            frameStep > 0 ? 1e9 / double(frameStep) : 0.0, s.peakMegabytes));
    const std::string memory = mMemory.summaryLine();
    if (!memory.empty())
        mConsole.summary(memory);
    if (mRecording.hasGroundTruth) {
        if (s.hasTruth) {
            // The three reasons exclude each other, so their sum is the number of valid poses left
            // out.
            const size_t left = s.ateBefore + s.ateAfter + s.ateInGap;
            std::string why;
            if (s.ateBefore)
                why += format(", %zu before the ground truth starts", s.ateBefore);
            if (s.ateAfter)
                why += format(", %zu after it ends", s.ateAfter);
            if (s.ateInGap)
                why += format(", %zu in its gaps over %.1f ms", s.ateInGap, double(s.ateLimitNs) * 1e-6);
            mConsole.summary(format("replay: ATE RMSE %.4f m over %zu poses (%s%s; ground truth paired within %.1f "
                                    "ms), end-point error %.4f m, drift %.4f m/m over %zu segments of 1 m",
                                    s.ateRmse, s.atePairs, left ? format("%zu left out", left).c_str() : "none left out",
                                    why.c_str(), double(s.ateLimitNs) * 1e-6, s.endPointError, s.driftPerMetre,
                                    s.segments));
        } else {
            mConsole.summary(format("replay: no ATE: %zu of %zu valid poses have ground truth within %.1f ms, 2 needed",
                                    s.atePairs, s.tracked, double(s.ateLimitNs) * 1e-6));
        }
    }
    if (s.hasRelocalisation) {
        std::string line = format("replay: relocalisation succeeded in %zu of %zu attempts (%.0f %%)", s.relocSucceeded,
                                  s.relocAttempts,
                                  s.relocAttempts ? 100.0 * double(s.relocSucceeded) / double(s.relocAttempts) : 0.0);
        if (s.relocCompared)
            line += format("; against ground truth %.3f m median, %.3f m max, %.2f deg median, %.2f deg max over %zu",
                           s.relocMedianMetres, s.relocMaxMetres, s.relocMedianDegrees, s.relocMaxDegrees,
                           s.relocCompared);
        else if (s.relocSucceeded)
            line += "; no ground truth to compare with";
        mConsole.summary(line);
    }
    const std::string map = mapSummaryLine(s.map, s.savedMapBytes);
    if (!map.empty())
        mConsole.summary(map);
    const std::string cameras = cameraSummaryLine(s.map);
    if (!cameras.empty())
        mConsole.summary(cameras);
    if (mPly)
        mConsole.summary(format("replay: point cloud of %zu points in %s", s.cloudPoints, mOptions.pointCloudFile.c_str()));
    if (counts.errors || counts.warnings)
        mConsole.summary(format("replay: the library printed %zu warnings and %zu errors (%zu of them failed checks)",
                                counts.warnings, counts.errors, counts.assertions));

    if (!mOptions.plotFile.empty()) {
        PlotInput in;
        in.title = s.hasTruth ? format("%zu frames, %zu with a valid pose; ATE RMSE %.4f m over %zu poses", s.frames,
                                       s.tracked, s.ateRmse, s.atePairs)
                              : format("%zu frames, %zu with a valid pose; no ground truth", s.frames, s.tracked);
        // Empty unless evaluate could align the poses. In that case the tracker's own positions
        // are drawn instead, with neither truth nor error beside them.
        in.estimate = aligned;
        if (!s.hasTruth)
            for (const SceneGen::StampedPose& p : mEstimate)
                in.estimate.push_back({p.tNs, p.worldFromBody.translation()});
        else
            for (const SceneGen::GroundTruthState& g : mRecording.groundTruth)
                in.truth.push_back({g.tNs, g.worldFromBody.translation()});
        in.error = error;
        for (const FrameRecord& f : mFrames) {
            // A frame gets one mark at most: quality is looked at only if the frame is not lost
            // already. The bound of 0.5 is that of Pose::valid.
            if (f.successful != 1 || f.status != 3)
                in.lost.push_back(f.t);
            else if (!(f.quality > 0.5f))
                in.lowQuality.push_back(f.t);
        }
        in.startNs = stamps.empty() ? 0 : stamps.front();
        in.endNs = stamps.empty() ? 0 : stamps.back();
        std::string why;
        if (!TrajectoryPlot(in).write(mOptions.plotFile, why)) {
            mConsole.problem("replay: " + why);
            return EXIT_RECORDING;
        }
        mConsole.note("replay: picture in " + mOptions.plotFile);
    }

    const char* meaning = code == EXIT_TRACKED         ? "every frame after start-up got a valid pose"
                          : code == EXIT_FRAMES_FAILED ? "some frames after the first valid pose got none"
                          : code == EXIT_NO_POSE       ? "no frame got a valid pose"
                                                       : "the replay stopped";
    mConsole.summary(format("replay: exit %d: %s", code, meaning));
    return code;
}

} // namespace

std::string loadMapProblem(const std::vector<uint8_t>& bytes, const FileMap::DeviceCalibration* device) {
    // An empty result means the map can be loaded. The checks build on each other: the file as a
    // whole, then the content of its records, then its cameras against the device. Without a
    // device the last one is left out.
    const FileMap::FMapData image(bytes.data(), bytes.size());
    if (!image.problem().empty())
        return "not a map file (" + std::to_string(bytes.size()) + " bytes that do not verify as one)";
    // The library's own check, before anything reads a record: every table
    // and field of a record may be missing on the wire.
    const std::string content = image.contentProblem();
    if (!content.empty())
        return "the map cannot be loaded: " + content;
    return device ? FileMap::otherCalibrationProblem(image, *device) : std::string();
}

// Asks for the map with a growing buffer, since its size is known only from the answer. It stops
// on success, on a refusal that is not about size, after kSaveMapTries calls, or when the buffer
// cannot grow. The result describes the last call, and bytes stays empty unless that call
// succeeded.
AskedMap askForMap(const SaveMapCall& save, size_t firstCapacity) {
    // The dispatcher passes the capacity on as a signed 32-bit length.
    constexpr size_t kLongest = size_t(INT32_MAX);
    AskedMap m;
    std::vector<uint8_t> buffer(std::min(firstCapacity, kLongest));
    for (;;) {
        ++m.calls;
        m.result = save(&m.successful, buffer.data(), uint32_t(buffer.size()), &m.size);
        // Too short means exactly this: the call itself went through, the service did not succeed,
        // and the size it names exceeds the buffer. Any other refusal would not be cured by more
        // room.
        m.tooShort = m.result == 0 && m.successful != 1 && m.size > 0 && size_t(m.size) > buffer.size();
        if (!m.tooShort || m.calls == kSaveMapTries || buffer.size() == kLongest)
            break;
        // Room for what the mapper adds before the next call serialises the map again.
        const size_t needed = size_t(m.size);
        // A quarter more than was asked for: an answer of 20 MiB leads to a buffer of 25 MiB.
        buffer.resize(std::min(needed + needed / 4, kLongest));
    }
    // A size above the buffer is not accepted even with a success, because resize would then pad
    // the map with zeros that the library did not write.
    if (m.result == 0 && m.successful == 1 && m.size > 0 && size_t(m.size) <= buffer.size()) {
        buffer.resize(size_t(m.size));
        m.bytes = std::move(buffer);
    }
    return m;
}

const char* usage() { return kReplayUsage; }

CommandLine parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option that takes a value is mapped to the string it fills, and anything else gives
        // null and goes to the branches below. A new option with a value needs only a line here.
        // Given twice, an option keeps its last value.
        std::string* value = a == "--library"     ? &options.library
                             : a == "--config"    ? &options.configFile
                             : a == "--device"    ? &options.deviceFile
                             : a == "--calib"     ? &options.calibFile
                             : a == "--imu-calib" ? &options.imuCalibFile
                             : a == "--out"       ? &options.outFile
                             : a == "--log"       ? &options.logFile
                             : a == "--imu-rate"  ? &options.imuRateFile
                             : a == "--plot"      ? &options.plotFile
                             : a == "--point-cloud" ? &options.pointCloudFile
                             : a == "--save-map"  ? &options.saveMapFile
                             : a == "--load-map"  ? &options.loadMapFile
                                                  : nullptr;
        if (value) {
            // The next argument is taken as it stands, even when it begins with a dash. An empty
            // one is refused, because an empty string in the options means that the option was not
            // given.
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = a + " needs a value";
                return CommandLine::Error;
            }
            *value = args[++i];
        } else if (a == "--help" || a == "-h") {
            // Returns at once, so help works without a folder; what stands after it is not looked
            // at.
            return CommandLine::Help;
        } else if (a == "--quiet") {
            options.quiet = true;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return CommandLine::Error;
        } else if (options.folder.empty()) {
            options.folder = a;
        } else {
            error = "more than one folder given: " + options.folder + " and " + a;
            return CommandLine::Error;
        }
    }
    // These checks wait for the end of the loop, so the order of the arguments makes no
    // difference.
    if (options.quiet && options.verbose) {
        error = "--quiet and --verbose exclude each other";
        return CommandLine::Error;
    }
    if (!options.deviceFile.empty() && !options.calibFile.empty()) {
        error = "--calib changes the device XML the driver makes: not with --device";
        return CommandLine::Error;
    }
    if (options.folder.empty()) {
        error = "no recording folder given";
        return CommandLine::Error;
    }
    return CommandLine::Run;
}

std::string deviceXmlFromSensors(const SceneGen::AslRecording& r, double cameraImuTimeshift) {
    // T_BS of each sensor maps its frame into the body; imu0 is taken as the body.
    const Math::SE3<double>& bodyFromCam0 = r.cameras[0].bodyToSensor;
    const Math::SE3<double>& bodyFromCam1 = r.cameras[1].bodyToSensor;
    // From cam0 to the body and on into cam1. It goes into cam1's rig element; cam0 is the
    // reference and gets none.
    const Math::SE3<double> cam1FromCam0 = bodyFromCam1.inverse() * bodyFromCam0;
    // The filter's tbc and ombc are cam0's pose in the IMU frame (T_bc: camera points to body points).
    const Math::SE3<double> imuFromCam0 = r.imuInfo.bodyToSensor.inverse() * bodyFromCam0;
    const Vec3 ombc = rotationVector(imuFromCam0.rotation().matrix());
    const Vec3& t1 = cam1FromCam0.translation();
    const Vec3& tbc = imuFromCam0.translation();
    const std::string rig = "<Rig translation=\"" + vec(t1[0], t1[1], t1[2]) + "\" rowMajorRotationMat=\"" +
                            rowMajor(cam1FromCam0.rotation().matrix()) + "\"/>";
    // The attribute appears only for a shift other than zero.
    const std::string delta = cameraImuTimeshift != 0.0 ? format(" delta=\"%.9g\"", cameraImuTimeshift) : "";
    return "<DeviceConfiguration deviceUID=\"asl-recording\">" + cameraXml(r.cameras[0], "cam0", "") +
           cameraXml(r.cameras[1], "cam1", rig) + "<SFConfig><Stateinit tbc=\"" + vec(tbc[0], tbc[1], tbc[2]) +
           "\" ombc=\"" + vec(ombc[0], ombc[1], ombc[2]) + "\"" + delta + "/></SFConfig></DeviceConfiguration>";
}

namespace {

// The IMU's noise figures above zero as "SFConfig.Processnoise" attributes:
// densities to per-sample variances at the IMU rate, walks to variances per second.
std::vector<std::pair<std::string, std::string>> processNoise(const SceneGen::AslImu& imu) {
    std::vector<std::pair<std::string, std::string>> keys;
    // The figures that depend on the rate are left out when it is unknown, and a figure that is
    // zero or missing gives no key. The value of the configuration or the library then stands.
    const double rate = imu.rateHz;
    if (imu.accelerometerNoiseDensity > 0.0 && rate > 0.0) {
        // A density of 0.002 at 200 Hz gives 0.002 * 0.002 * 200 = 0.0008, the same on each axis.
        const double v = imu.accelerometerNoiseDensity * imu.accelerometerNoiseDensity * rate;
        keys.emplace_back("varAccelNoise", vec(v, v, v));
    }
    if (imu.gyroscopeNoiseDensity > 0.0 && rate > 0.0) {
        const double v = imu.gyroscopeNoiseDensity * imu.gyroscopeNoiseDensity * rate;
        keys.emplace_back("varGyroNoise", vec(v, v, v));
    }
    if (imu.accelerometerRandomWalk > 0.0)
        keys.emplace_back("stdABias", format("%.9g", imu.accelerometerRandomWalk));
    if (imu.gyroscopeRandomWalk > 0.0)
        keys.emplace_back("stdWBias", format("%.9g", imu.gyroscopeRandomWalk));
    return keys;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    // Three names read "a, b and c", two "a and b".
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

} // namespace

// Without a text it builds the default configuration; otherwise it fills in only what the file
// leaves open, so that the user's own values win. A non-null noiseNote receives one sentence
// saying whose noise figures are used.
std::string configuration(const std::string* text, const SceneGen::AslImu& imu, bool verbose, std::string* noiseNote) {
    const auto noise = processNoise(imu);
    if (!text) {
        std::string attributes;
        for (const auto& key : noise)
            attributes += " " + key.first + "=\"" + key.second + "\"";
        return std::string("<Config><SFConfig>") + kDefaultSfConfig +
               (attributes.empty() ? "" : "<Processnoise" + attributes + "/>") +
               (verbose ? "" : std::string("<Logging level=\"") + kQuietLevel + "\"/>") + "</SFConfig></Config>";
    }
    Common::ConfigNode node;
    // Text that does not parse is passed on as it is, without a note; the library then gives its
    // verdict at device_init.
    if (!node.setFromXMLString(text->c_str()))
        return *text;
    // The log level only where the file has the filter's section; the noise
    // wherever the file leaves a key unset, as the built-in configuration has it.
    const bool quieten = !verbose && node.getDescendent("SFConfig") &&
                         !node.existsDescendentAttribute("SFConfig.Logging.level");
    std::vector<std::string> given, own;
    // Decided key by key, so a file that sets one figure still gets the others from the recording.
    for (const auto& key : noise) {
        const std::string path = "SFConfig.Processnoise." + key.first;
        if (node.existsDescendentAttribute(path)) {
            own.push_back(key.first);
        } else {
            node.setDescendentAttribute(path, key.second);
            given.push_back(key.first);
        }
    }
    if (noiseNote) {
        if (noise.empty())
            *noiseNote = "the recording gives no IMU noise figures: the configuration's or the library's are used";
        else if (given.empty())
            *noiseNote = "IMU noise: the configuration's own " + joined(own) + " (SFConfig.Processnoise), not the "
                         "recording's";
        else
            *noiseNote = "IMU noise: the recording's " + joined(given) + " into SFConfig.Processnoise" +
                         (own.empty() ? "" : "; the configuration's own " + joined(own));
    }
    if (quieten)
        node.setDescendentAttribute("SFConfig.Logging.level", kQuietLevel);
    // Nothing was added, so the file's own text is returned instead of a rewritten form of the
    // same tree.
    if (given.empty() && !quieten)
        return *text;
    std::ostringstream out;
    node.writeToXML(out, 2);
    return out.str();
}

std::string withStatisticsLogs(const std::string& config, const std::string& jsonFile, StatisticsLogs& logs) {
    // Reset first, so the early returns leave both log names empty, which readMapStatistics takes
    // as nothing to read.
    logs = StatisticsLogs();
    Common::ConfigNode node;
    if (!node.setFromXMLString(config.c_str()) || !node.getDescendent("SFConfig"))
        return config;
    // The library's defaults where the configuration is silent.
    logs.relocaliserOn = true;
    node.ifExistsGetDescendentAttribute("SFConfig.Relocator.enabled", logs.relocaliserOn, nullptr);
    const char* const loopCloser = "Vesk.SLAM.Mapper.AsynchronousMapperTaskManager.LoopCloser.enabled";
    node.ifExistsGetDescendentAttribute(loopCloser, logs.loopCloserOn, nullptr);
    // Tracker 3.5's mapper bridge switches the loop closer on unless the XML names it.
    bool tracker35 = false, mapCache = false;
    node.ifExistsGetDescendentAttribute("Tracker3_5.enabled", tracker35, nullptr);
    node.ifExistsGetDescendentAttribute("Tracker3_5.mapCache", mapCache, nullptr);
    if (tracker35 && !mapCache && !node.existsDescendentAttribute(loopCloser))
        logs.loopCloserOn = true;
    std::string name = jsonFile;
    std::string result = config;
    // A file that mentions either attribute has decided about its log, and the driver does not
    // change it. With logging off there is no log to read; with logging on, the file's name is
    // used, or "vio.json" where it gives none.
    if (node.existsDescendentAttribute("SFConfig.Logging.logToJSON") ||
        node.existsDescendentAttribute("SFConfig.Logging.JSONfilename")) {
        bool on = false;
        node.ifExistsGetDescendentAttribute("SFConfig.Logging.logToJSON", on, nullptr);
        if (!on)
            return config;
        name = "vio.json";
        node.ifExistsGetDescendentAttribute("SFConfig.Logging.JSONfilename", name, nullptr);
    } else {
        if (jsonFile.empty())
            return config;
        node.setDescendentAttribute("SFConfig.Logging.logToJSON", "true");
        node.setDescendentAttribute("SFConfig.Logging.logReloState", "true");
        node.setDescendentAttribute("SFConfig.Logging.JSONfilename", jsonFile);
        std::ostringstream out;
        node.writeToXML(out, 2);
        result = out.str();
        // Tells readMapStatistics that these files can only come from this run.
        logs.driverOwned = true;
    }
    logs.tracker = name;
    logs.mapper = mapperLogOf(name);
    return result;
}

namespace {

// One record per line; a line that is not JSON (a value printed as nan) is passed over.
template <class Each>
void forEachRecord(std::ifstream& in, Each each) {
    for (std::string line; std::getline(in, line);) {
        // With exceptions switched off a broken line gives a discarded value, for which is_object
        // is false.
        const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object())
            each(record);
    }
}

// Where name stands in a record's list of names; -1 when it does not.
int indexOf(const nlohmann::json& record, const char* list, const char* name) {
    const auto names = record.find(list);
    if (names == record.end() || !names->is_array())
        return -1;
    for (size_t i = 0; i < names->size(); ++i)
        if ((*names)[i] == name)
            return int(i);
    return -1;
}

// The integer at index of the record's list, or fallback.
int64_t intAt(const nlohmann::json& record, const char* list, int index, int64_t fallback) {
    const auto values = record.find(list);
    // A negative index is what indexOf gives for an unknown name, so the two can be chained
    // without a check between them.
    if (index < 0 || values == record.end() || !values->is_array() || size_t(index) >= values->size() ||
        !(*values)[size_t(index)].is_number_integer())
        return fallback;
    return (*values)[size_t(index)].get<int64_t>();
}

} // namespace

bool readMapperLog(const std::string& path, MapCounts& counts) {
    std::ifstream in(path);
    if (!in)
        return false;
    // Value records are plain lists; a names record tells what stands at which place. Until one
    // has been read the positions are -1, and intAt gives its fallback.
    int keyframes = -1, mapPoints = -1, closed = -1;
    bool any = false;
    forEachRecord(in, [&](const nlohmann::json& r) {
        if (r.contains("CountingKPIsVIOMappingnames")) {
            any = true;
            keyframes = indexOf(r, "CountingKPIsVIOMappingnames", "keyframes in Source Map");
            mapPoints = indexOf(r, "CountingKPIsVIOMappingnames", "Map Points in Source Map");
            closed = indexOf(r, "CountingKPISyncEventsnames", "LoopCloser_LCsucceeded");
            return;
        }
        const int64_t k = intAt(r, "CountingKPIsVIOMapping", keyframes, -1);
        const int64_t m = intAt(r, "CountingKPIsVIOMapping", mapPoints, -1);
        // Both figures or neither. Each later record overwrites them, so the last one in the log
        // gives the size of the map, while loop closures are added up.
        if (k >= 0 && m >= 0) {
            any = true;
            counts.hasMapSize = true;
            counts.keyframes = size_t(k);
            counts.mapPoints = size_t(m);
        }
        const auto event = r.find("TimingKPISyncEvents");
        if (event != r.end() && event->is_array() && !event->empty() && (*event)[0] == "LoopCloser" &&
            intAt(r, "CountingKPISyncEvents", closed, 0) == 1)
            ++counts.loopClosures;
        const auto cameras = r.find("Cameras");
        if (cameras == r.end() || !cameras->is_array())
            return;
        // Collected apart from counts, so that a record with one incomplete camera changes
        // nothing: the return in the loop leaves the whole record.
        std::vector<MapCounts::Camera> read;
        for (const nlohmann::json& c : *cameras) {
            // False when the key is missing, the list too short or the entry not a number; out
            // then keeps its value.
            const auto number = [&c](const char* key, size_t i, double& out) {
                const auto v = c.find(key);
                if (v == c.end() || !v->is_array() || v->size() <= i || !(*v)[i].is_number())
                    return false;
                out = (*v)[i].get<double>();
                return true;
            };
            MapCounts::Camera camera;
            const auto name = c.find("name");
            if (name == c.end() || !name->is_string() || !number("focal", 0, camera.fx) ||
                !number("focal", 1, camera.fy) || !number("principal", 0, camera.cx) ||
                !number("principal", 1, camera.cy) || !number("translation", 0, camera.t[0]) ||
                !number("translation", 1, camera.t[1]) || !number("translation", 2, camera.t[2]))
                return; // a record that is not whole is left out
            // Older logs hold no rotation: it reads as none.
            for (size_t i = 0; i < 3; ++i)
                if (!number("rotation", i, camera.r[i]))
                    camera.r[i] = 0.0;
            camera.name = name->get<std::string>();
            read.push_back(camera);
        }
        // The first record with cameras is kept as the state before, and each one replaces the
        // state after. A log with a single record therefore shows no change.
        if (counts.camerasBefore.empty())
            counts.camerasBefore = read;
        counts.camerasAfter = read;
    });
    counts.mapperRan = any;
    return any;
}

bool readTrackerLog(const std::string& path, MapCounts& counts) {
    std::ifstream in(path);
    if (!in)
        return false;
    forEachRecord(in, [&](const nlohmann::json& r) {
        const auto relocated = r.find("relocated");
        if (relocated == r.end() || !relocated->is_number_integer())
            return;
        // Set even when the value is 0, so that a log which counted no relocalisation can be told
        // from one without the field.
        counts.hasRelocalisations = true;
        // The comparison adds 1 or 0: a frame counts once, however large its number is.
        counts.relocalisations += relocated->get<int64_t>() > 0;
    });
    return counts.hasRelocalisations;
}

std::string mapSummaryLine(const MapCounts& c, size_t savedMapBytes) {
    if (!c.mapperRan)
        return "";
    auto count = [](size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // A typical line is "replay: map: 12 keyframes, 340 map points, 1 loop closure, 0
    // relocalisations". A relocaliser that is on but left no figures is not mentioned, as a zero
    // would claim something the log does not say.
    std::vector<std::string> parts;
    if (c.hasMapSize) {
        parts.push_back(count(c.keyframes, "keyframe", "keyframes"));
        parts.push_back(count(c.mapPoints, "map point", "map points"));
    }
    parts.push_back(c.loopCloserOn ? count(c.loopClosures, "loop closure", "loop closures") : "loop closer off");
    if (!c.relocaliserOn)
        parts.push_back("relocaliser off");
    else if (c.hasRelocalisations)
        parts.push_back(count(c.relocalisations, "relocalisation", "relocalisations"));
    std::string line = "replay: map:";
    for (size_t i = 0; i < parts.size(); ++i)
        line += (i ? ", " : " ") + parts[i];
    if (savedMapBytes > 0)
        line += "; saved map " + count(savedMapBytes, "byte", "bytes");
    return line;
}

std::string cameraSummaryLine(const MapCounts& c) {
    // The values are compared exactly but printed rounded, so a very small change may show the
    // same figures on both sides of the arrow.
    const auto same = [](const MapCounts::Camera& a, const MapCounts::Camera& b) {
        return a.name == b.name && a.fx == b.fx && a.fy == b.fy && a.cx == b.cx && a.cy == b.cy && a.t[0] == b.t[0] &&
               a.t[1] == b.t[1] && a.t[2] == b.t[2];
    };
    const std::vector<MapCounts::Camera>& before = c.camerasBefore;
    const std::vector<MapCounts::Camera>& after = c.camerasAfter;
    if (before.size() == after.size() && std::equal(before.begin(), before.end(), after.begin(), same))
        return "";
    std::string line = "replay: cameras changed by the mapper:";
    for (size_t i = 0; i < after.size(); ++i) {
        const MapCounts::Camera& a = after[i];
        // Matched by name, not by position, as the order may differ between records. A camera
        // without an earlier entry is shown as "new".
        const auto was = std::find_if(before.begin(), before.end(),
                                      [&a](const MapCounts::Camera& b) { return b.name == a.name; });
        const auto text = [](const MapCounts::Camera& k) {
            return format("f %.2f %.2f c %.2f %.2f t %.4f %.4f %.4f", k.fx, k.fy, k.cx, k.cy, k.t[0], k.t[1], k.t[2]);
        };
        line += (i ? "; " : " ") + a.name + " " + (was == before.end() ? std::string("new") : text(*was)) + " -> " +
                text(a);
    }
    return line;
}

bool backendFromVersion(const std::string& version, std::string& backend, std::string& wrapped) {
    backend.clear();
    wrapped.clear();
    // The name sits in the outer parentheses; the wrapper's holds a whole version text again.
    const size_t open = version.find(" (");
    if (open == std::string::npos || version.empty() || version.back() != ')')
        return false;
    std::string name = version.substr(open + 2, version.size() - open - 3);
    const std::string wrapper = "PointCloud_w_Tracker";
    if (name.compare(0, wrapper.size(), wrapper) == 0) {
        std::string inner, ignored;
        if (backendFromVersion(name.substr(wrapper.size()), inner, ignored))
            wrapped = inner;
        // Cut back to the bare name, so that savesNoMaps, which compares whole names, still finds
        // the wrapper.
        name = wrapper;
    }
    backend = name;
    return !backend.empty();
}

bool writePly(const std::string& path, const std::vector<CloudPoint>& points, std::string& error) {
    auto f = openOutput(path, "wb");
    if (!f || !writePlyTo(f.get(), points)) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Reads the vertex layout that writePlyTo makes, in binary or in plain text; another list of
// properties is refused. On failure error is set, and points may already hold the vertices before
// the bad one.
bool readPly(const std::string& path, std::vector<CloudPoint>& points, std::string& error) {
    points.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string line, format;
    size_t count = 0;
    std::vector<std::string> properties;
    bool inVertex = false;
    if (!std::getline(in, line) || line != "ply") {
        error = path + ": not a PLY file";
        return false;
    }
    // The loop ends at end_header or at the end of the file, and the last line read tells which;
    // the check below relies on that.
    while (std::getline(in, line) && line != "end_header") {
        std::istringstream words(line);
        std::string w, a, b;
        words >> w >> a >> b;
        if (w == "format")
            format = a;
        else if (w == "element") {
            inVertex = a == "vertex";
            // Properties and count are taken for the vertex element alone; those of other elements
            // are passed over.
            if (inVertex)
                count = size_t(std::strtoull(b.c_str(), nullptr, 10));
        } else if (w == "property" && inVertex)
            properties.push_back(a + " " + b);
    }
    const std::vector<std::string> expected = {"float x", "float y", "float z", "uchar grey"};
    if (line != "end_header" || properties != expected ||
        (format != "binary_little_endian" && format != "ascii")) {
        error = path + ": not a vertex list of float x, y, z and uchar grey";
        return false;
    }
    // No more points than the rest of the file can hold.
    const std::streampos body = in.tellg();
    in.seekg(0, std::ios::end);
    const size_t left = size_t(in.tellg() - body);
    in.seekg(body);
    // Dividing the bytes left avoids the overflow that count * 13 could run into with an absurd
    // count: 130 bytes hold at most 10 points.
    if (format == "binary_little_endian" && count > left / 13) {
        error = path + ": " + std::to_string(count) + " points announced, " + std::to_string(left / 13) + " held";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        CloudPoint p;
        if (format == "ascii") {
            // Read as a number, since >> into a uint8_t would take a single character.
            unsigned grey = 0;
            if (!(in >> p.x >> p.y >> p.z >> grey) || grey > 255) {
                error = path + ": vertex " + std::to_string(i) + " unreadable";
                return false;
            }
            p.grey = uint8_t(grey);
        } else {
            // The count was checked against the length of the file, so 13 bytes are there for each
            // vertex.
            uint8_t b[13];
            in.read(reinterpret_cast<char*>(b), 13);
            p.x = getFloat(b);
            p.y = getFloat(b + 4);
            p.z = getFloat(b + 8);
            p.grey = b[12];
        }
        points.push_back(p);
    }
    return true;
}

// Owns the console, the summary and the session, and keeps their order: the streams move first,
// the library's output is captured during replay alone, and the report follows on the moved
// streams.
int run(const Options& options, FILE* out, FILE* err, Summary* summaryOut) {
    // With the library's descriptors captured, the driver's own streams move off them.
    bool ownOut = false, ownErr = false;
    if (options.captureLibraryOutput) {
        out = OutputCapture::moveOff(out, ownOut);
        err = OutputCapture::moveOff(err, ownErr);
    }
    const Console::Mode mode = options.quiet     ? Console::Mode::Quiet
                               : options.verbose ? Console::Mode::Verbose
                                                 : Console::Mode::Normal;
    // A duplicate of a terminal's descriptor is still a terminal, so this works after the move as
    // well.
    Console console(err, mode, isatty(fileno(err)) == 1);
    Summary summary;
    Session session(options, out, console, summary);
    int code;
    {
        // Limited to this block: its destructor waits for the reader thread, so each line of the
        // library has reached the console before finish and report run.
        std::unique_ptr<OutputCapture> capture;
        if (options.captureLibraryOutput)
            capture = std::make_unique<OutputCapture>([&console](const std::string& line) { console.libraryLine(line); });
        code = session.replay();
    }
    console.finish();
    code = session.report(code);
    if (summaryOut)
        *summaryOut = summary;
    // Only streams that moveOff opened are closed, and only now that report has written its last
    // line; the caller's own stay open.
    if (ownOut)
        std::fclose(out);
    if (ownErr)
        std::fclose(err);
    return code;
}

} // namespace Replay
} // namespace AR
