#include "AR/Replay/Replay.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Math/Quaternion.h"
#include "AR/Math/SO3.h"
#include "AR/Replay/Console.h"
#include "AR/Replay/FramePlan.h"
#include "AR/Replay/OutputCapture.h"
#include "AR/Replay/TrajectoryPlot.h"
#include "AR/SceneGen/Kalibr.h"
#include "AR/SceneGen/Metrics.h"
#include "ReplayUsage.h"
#include "remote_clients.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace AR {
namespace Replay {

namespace {

using SceneGen::Vec3;
using Clock = std::chrono::steady_clock;

// The default back-end ("3.2") as it runs on this host: no SLAM mapper exists
// here, so slice mapping (and with it the relocaliser) is off. Poses come out
// with gravity along -z, the frame of ASL ground truth, so that the yaw and
// translation alignment of the ATE is all that is left to fit.
const char* const kDefaultSfConfig =
    "<SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>";
// WARNING: the library then formats no DEBUG line at all.
const char* const kQuietLevel = "2";

bool readText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return !in.bad();
}

std::string vec(double a, double b, double c) {
    char t[128];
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
    char t[1024];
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
    explicit Library(const std::string& name) : mHandle(dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (!mHandle)
            return;
        mDispatch = reinterpret_cast<Dispatch>(dlsym(mHandle, "tracker_6dof_skel_handle_invoke"));
        // The phone's DSP has two vector units for the patch matcher; the
        // host stand-in inside the library starts with none.
        using SetCount = void (*)(unsigned int);
        if (auto setUnits = reinterpret_cast<SetCount>(dlsym(mHandle, "nubo_test_set_kpe_units")))
            setUnits(2);
        // And four hardware threads for its worker pools, which hold at most
        // four: the host's core count would be capped with an assertion.
        if (auto setThreads = reinterpret_cast<SetCount>(dlsym(mHandle, "nubo_test_set_max_hw_threads")))
            setThreads(4);
    }
    ~Library() {
        if (mHandle)
            dlclose(mHandle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    Dispatch dispatch() const { return mDispatch; }

private:
    void* mHandle;
    Dispatch mDispatch = nullptr;
};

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

float getFloat(const uint8_t* at) {
    const uint32_t bits = remote_call::getLE32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

int32_t getInt(const uint8_t* at) { return int32_t(remote_call::getLE32(at)); }

// A pose record of the wire as the library filled it.
struct Pose {
    Math::Matrix<double, 3, 3> R;
    Vec3 p;
    float quality = 0.0f;
    int32_t status = 0;
    uint32_t bits = 0;

    explicit Pose(const uint8_t* w) {
        for (int i = 0; i < 9; ++i)
            R(i / 3, i % 3) = getFloat(w + 4 * i);
        for (int i = 0; i < 3; ++i)
            p[i] = getFloat(w + 36 + 4 * i);
        quality = getFloat(w + 48);
        status = getInt(w + 52);
        bits = uint32_t(getInt(w + 56));
    }
    bool valid(int32_t successful) const { return successful == 1 && quality > 0.5f; }
};

void writeTum(FILE* f, int64_t t, const Pose& pose) {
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

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
    char t[1024];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(t, sizeof t, f, ap);
    va_end(ap);
    return t;
}

std::unique_ptr<FILE, int (*)(FILE*)> openOutput(const std::string& path) {
    return std::unique_ptr<FILE, int (*)(FILE*)>(path.empty() ? nullptr : std::fopen(path.c_str(), "w"), fclose);
}

struct FrameRecord {
    int64_t t = 0;
    int32_t successful = 0;
    int32_t status = 0;
    float quality = 0.0f;
};

// One replay: the checks, the frames, then the figures.
class Session {
public:
    Session(const Options& o, FILE* out, Console& console, Summary& summary)
        : mOptions(o), mOut(out), mConsole(console), mSummary(summary) {}

    // Up to and with closing the library; EXIT_TRACKED when the frames ran.
    int replay();
    // The summary and the plot, once the library's lines are all in.
    int report(int code);

private:
    int prepare();
    int problem(int code, const std::string& text) {
        mConsole.problem("replay: " + text);
        return code;
    }
    void evaluate(std::vector<PlotPoint>& aligned, std::vector<PlotPoint>& error);

    const Options& mOptions;
    FILE* mOut;
    Console& mConsole;
    Summary& mSummary;

    SceneGen::AslRecording mRecording;
    FramePlan mPlan;
    double mTimeshift = 0.0;
    std::string mConfig, mDevice;
    std::unique_ptr<FILE, int (*)(FILE*)> mOutFile{nullptr, fclose}, mLog{nullptr, fclose}, mImuRate{nullptr, fclose};
    std::vector<FrameRecord> mFrames;
    std::vector<SceneGen::StampedPose> mEstimate;
    std::vector<double> mCameraMs, mImuMs;
    double mRecordingSeconds = 0.0;
    SceneGen::YawAlignment mAlignment;
};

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
    mConfig = configuration(o.configFile.empty() ? nullptr : &text, mRecording.imuInfo, o.verbose);
    if (o.deviceFile.empty())
        mDevice = deviceXmlFromSensors(mRecording, mTimeshift);
    else if (!readText(o.deviceFile, mDevice))
        return problem(EXIT_RECORDING, "cannot read the device file " + o.deviceFile);

    const struct {
        const std::string& path;
        std::unique_ptr<FILE, int (*)(FILE*)>& file;
    } outputs[] = {{o.outFile, mOutFile}, {o.logFile, mLog}, {o.imuRateFile, mImuRate}};
    for (const auto& output : outputs) {
        output.file = openOutput(output.path);
        if (!output.path.empty() && !output.file)
            return problem(EXIT_RECORDING, "cannot write " + output.path + ": " + std::strerror(errno));
    }
    if (mOutFile)
        mOut = mOutFile.get();
    if (mLog)
        std::fputs("t,successful,tracker_status,pose_quality,error_bitset\n", mLog.get());
    return EXIT_TRACKED;
}

int Session::replay() {
    const int prepared = prepare();
    if (prepared != EXIT_TRACKED)
        return prepared;
    const Options& o = mOptions;
    auto library = std::make_unique<Library>(o.library);
    if (!library->dispatch())
        return problem(EXIT_LIBRARY, "cannot load the tracker library " + o.library + ": " + dlerror());
    const remote_call::Loopback transport(library->dispatch());
    remote_call::Tracker6dofClient client(transport);
    remote_handle64 handle = 0;
    client.open("file:///libheadtrackdsp.so?tracker_6dof_skel_handle_invoke&_modver=1.0", &handle);

    uint8_t camIds[2 * remote_call::wire::kCameraId] = {};
    std::strcpy(reinterpret_cast<char*>(camIds), "cam0");
    std::strcpy(reinterpret_cast<char*>(camIds) + remote_call::wire::kCameraId, "cam1");
    int32_t successful = 0;
    const int rc = client.device_init(&successful, mConfig.data(), uint32_t(mConfig.size()), mDevice.data(),
                                      uint32_t(mDevice.size()), camIds, 2);
    if (rc != 0 || successful != 1) {
        const int refused = successful;
        // As a service would before trying again: what the refused start left is released.
        client.deinit(&successful);
        client.close(handle);
        return problem(EXIT_INIT, format("device_init refused (result %d, successful %d)", rc, int(refused)));
    }

    const auto& imu = mRecording.imu;
    const size_t total = mPlan.pairs.size();
    size_t nextImu = 0;
    bool converted = false;
    bool started = false;
    int code = EXIT_TRACKED;
    CV::Image8 images[2];
    uint8_t records[2 * remote_call::wire::kSensorData];
    const Clock::time_point begin = Clock::now();
    for (size_t k = 0; k < total; ++k) {
        const FramePair& pair = mPlan.pairs[k];
        const int64_t t = mRecording.frames[0][pair.rows[0]].tNs;
        // IMU up to and including the first sample after the frame, pair by pair.
        while (nextImu < imu.size()) {
            const SceneGen::ImuSample& s = imu[nextImu++];
            std::memset(records, 0, sizeof records);
            putRecord(records, s.tNs, s.gyro, 1);
            putRecord(records + remote_call::wire::kSensorData, s.tNs, s.accel, 0);
            uint8_t wire[remote_call::wire::kPose] = {};
            const Clock::time_point a = Clock::now();
            client.imuupdate(&successful, records, 2, wire);
            mImuMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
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
        for (int c = 0; c < 2; ++c) {
            const SceneGen::AslFrame& f = mRecording.frames[size_t(c)][pair.rows[c]];
            SceneGen::AslPixels pixels = SceneGen::AslPixels::Grey8;
            if (!SceneGen::readAslImage(o.folder, c, f, images[c], &error, &pixels)) {
                code = problem(EXIT_RECORDING, format("frame %zu: ", k) + error);
                break;
            }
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
            sent[c].length = uint32_t(images[c].stride()) * uint32_t(images[c].height());
            std::memset(sent[c].camId, 0, sizeof sent[c].camId);
            std::snprintf(sent[c].camId, sizeof sent[c].camId, "cam%d", c);
        }
        if (code != EXIT_TRACKED)
            break;
        uint8_t wire[remote_call::wire::kPose] = {};
        const Clock::time_point a = Clock::now();
        client.cameraupdate(&successful, t, sent, 2, wire);
        mCameraMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
        ++mSummary.frames;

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
        } else if (started) {
            ++mSummary.lostAfterStart;
        }
        if (mLog)
            std::fprintf(mLog.get(), "%.9f,%d,%d,%g,0x%x\n", double(t) * 1e-9, int(successful), int(pose.status),
                         double(pose.quality), pose.bits);
        mFrames.push_back({t, successful, pose.status, pose.quality});
        mConsole.progress(k + 1, total, std::chrono::duration<double>(Clock::now() - begin).count());
    }
    mSummary.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    client.deinit(&successful);
    client.close(handle);
    library.reset();
    std::fflush(mOut);
    return code;
}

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
        if (stamps.empty() || e.tNs < stamps.front()) {
            ++mSummary.ateBefore;
        } else if (e.tNs > stamps.back()) {
            ++mSummary.ateAfter;
        } else {
            const size_t j = size_t(std::lower_bound(stamps.begin(), stamps.end(), e.tNs) - stamps.begin());
            if (stamps[j] != e.tNs && stamps[j] - stamps[j - 1] > limit)
                ++mSummary.ateInGap;
        }
    }
    SceneGen::TrajectoryErrors e;
    if (!SceneGen::evaluateTrajectory(mEstimate, truth, 1.0, limit, e))
        return;
    mSummary.hasTruth = true;
    mSummary.ateRmse = e.ateRmse;
    mSummary.atePairs = e.pairs;
    mSummary.segments = e.segments;
    mSummary.driftPerMetre = e.driftPerMetre;
    mAlignment = e.alignment;
    const double c = std::cos(e.alignment.yaw), s = std::sin(e.alignment.yaw);
    for (const SceneGen::StampedPose& p : mEstimate) {
        const Vec3& q = p.worldFromBody.translation();
        const Vec3 a(c * q[0] - s * q[1] + e.alignment.translation[0], s * q[0] + c * q[1] + e.alignment.translation[1],
                     q[2] + e.alignment.translation[2]);
        aligned.push_back({p.tNs, a});
        Math::SE3<double> g;
        if (SceneGen::interpolatePose(truth, p.tNs, limit, g))
            error.push_back({p.tNs, Vec3(Math::length(Vec3(a - g.translation())), 0.0, 0.0)});
    }
}

int Session::report(int code) {
    const Summary& s = mSummary;
    if (code != EXIT_TRACKED && mSummary.frames == 0)
        return code;
    std::vector<PlotPoint> aligned, error;
    if (mRecording.hasGroundTruth)
        evaluate(aligned, error);
    if (code == EXIT_TRACKED)
        code = s.tracked == 0 ? EXIT_NO_POSE : s.lostAfterStart > 0 ? EXIT_FRAMES_FAILED : EXIT_TRACKED;

    mSummary.cameraMsMedian = percentile(mCameraMs, 0.5);
    mSummary.cameraMsP95 = percentile(mCameraMs, 0.95);
    mSummary.cameraMsMax = mCameraMs.empty() ? 0.0 : *std::max_element(mCameraMs.begin(), mCameraMs.end());
    mSummary.imuMsMedian = percentile(mImuMs, 0.5);
    std::vector<int64_t> stamps;
    for (const FrameRecord& f : mFrames)
        stamps.push_back(f.t);
    const int64_t frameStep = medianStep(stamps);
    mRecordingSeconds = stamps.empty() ? 0.0 : double(stamps.back() - stamps.front() + frameStep) * 1e-9;
    mSummary.framesPerSecond = s.seconds > 0.0 ? double(s.frames) / s.seconds : 0.0;
    mSummary.realTimeFactor = s.seconds > 0.0 ? mRecordingSeconds / s.seconds : 0.0;
    struct rusage usage {};
    if (getrusage(RUSAGE_SELF, &usage) == 0)
        mSummary.peakMegabytes = double(usage.ru_maxrss) / 1024.0;
    const Console::Counts counts = mConsole.counts();
    mSummary.libraryErrors = counts.errors;
    mSummary.libraryWarnings = counts.warnings;
    mSummary.assertionLines = counts.assertions;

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
    if (mRecording.hasGroundTruth) {
        if (s.hasTruth) {
            const size_t left = s.ateBefore + s.ateAfter + s.ateInGap;
            std::string why;
            if (s.ateBefore)
                why += format(", %zu before the ground truth starts", s.ateBefore);
            if (s.ateAfter)
                why += format(", %zu after it ends", s.ateAfter);
            if (s.ateInGap)
                why += format(", %zu in its gaps over %.1f ms", s.ateInGap, double(s.ateLimitNs) * 1e-6);
            mConsole.summary(format("replay: ATE RMSE %.4f m over %zu poses (%s%s; ground truth paired within %.1f "
                                    "ms), drift %.4f m/m over %zu segments of 1 m",
                                    s.ateRmse, s.atePairs, left ? format("%zu left out", left).c_str() : "none left out",
                                    why.c_str(), double(s.ateLimitNs) * 1e-6, s.driftPerMetre, s.segments));
        } else {
            mConsole.summary(format("replay: no ATE: %zu of %zu valid poses have ground truth within %.1f ms, 2 needed",
                                    s.atePairs, s.tracked, double(s.ateLimitNs) * 1e-6));
        }
    }
    if (counts.errors || counts.warnings)
        mConsole.summary(format("replay: the library printed %zu warnings and %zu errors (%zu of them failed checks)",
                                counts.warnings, counts.errors, counts.assertions));

    if (!mOptions.plotFile.empty()) {
        PlotInput in;
        in.title = s.hasTruth ? format("%zu frames, %zu with a valid pose; ATE RMSE %.4f m over %zu poses", s.frames,
                                       s.tracked, s.ateRmse, s.atePairs)
                              : format("%zu frames, %zu with a valid pose; no ground truth", s.frames, s.tracked);
        in.estimate = aligned;
        if (!s.hasTruth)
            for (const SceneGen::StampedPose& p : mEstimate)
                in.estimate.push_back({p.tNs, p.worldFromBody.translation()});
        else
            for (const SceneGen::GroundTruthState& g : mRecording.groundTruth)
                in.truth.push_back({g.tNs, g.worldFromBody.translation()});
        in.error = error;
        for (const FrameRecord& f : mFrames) {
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

const char* usage() { return kReplayUsage; }

CommandLine parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* value = a == "--library"     ? &options.library
                             : a == "--config"    ? &options.configFile
                             : a == "--device"    ? &options.deviceFile
                             : a == "--calib"     ? &options.calibFile
                             : a == "--imu-calib" ? &options.imuCalibFile
                             : a == "--out"       ? &options.outFile
                             : a == "--log"       ? &options.logFile
                             : a == "--imu-rate"  ? &options.imuRateFile
                             : a == "--plot"      ? &options.plotFile
                                                  : nullptr;
        if (value) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = a + " needs a value";
                return CommandLine::Error;
            }
            *value = args[++i];
        } else if (a == "--help" || a == "-h") {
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
    if (options.quiet && options.verbose) {
        error = "--quiet and --verbose exclude each other";
        return CommandLine::Error;
    }
    if (!options.deviceFile.empty() && !options.calibFile.empty()) {
        error = "--calib changes the device XML the driver makes: not with --device";
        return CommandLine::Error;
    }
    if (!options.configFile.empty() && !options.imuCalibFile.empty()) {
        error = "--imu-calib changes the built-in configuration: not with --config (set SFConfig.Processnoise there)";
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
    const Math::SE3<double> cam1FromCam0 = bodyFromCam1.inverse() * bodyFromCam0;
    // The filter's tbc and ombc are cam0's pose in the IMU frame (T_bc: camera points to body points).
    const Math::SE3<double> imuFromCam0 = r.imuInfo.bodyToSensor.inverse() * bodyFromCam0;
    const Vec3 ombc = rotationVector(imuFromCam0.rotation().matrix());
    const Vec3& t1 = cam1FromCam0.translation();
    const Vec3& tbc = imuFromCam0.translation();
    const std::string rig = "<Rig translation=\"" + vec(t1[0], t1[1], t1[2]) + "\" rowMajorRotationMat=\"" +
                            rowMajor(cam1FromCam0.rotation().matrix()) + "\"/>";
    const std::string delta = cameraImuTimeshift != 0.0 ? format(" delta=\"%.9g\"", cameraImuTimeshift) : "";
    return "<DeviceConfiguration deviceUID=\"asl-recording\">" + cameraXml(r.cameras[0], "cam0", "") +
           cameraXml(r.cameras[1], "cam1", rig) + "<SFConfig><Stateinit tbc=\"" + vec(tbc[0], tbc[1], tbc[2]) +
           "\" ombc=\"" + vec(ombc[0], ombc[1], ombc[2]) + "\"" + delta + "/></SFConfig></DeviceConfiguration>";
}

std::string configuration(const std::string* text, const SceneGen::AslImu& imu, bool verbose) {
    if (!text) {
        std::string noise;
        // Densities to per-sample variances at the IMU rate, walks to variances per second.
        const double rate = imu.rateHz;
        if (imu.accelerometerNoiseDensity > 0.0 && rate > 0.0) {
            const double v = imu.accelerometerNoiseDensity * imu.accelerometerNoiseDensity * rate;
            noise += " varAccelNoise=\"" + vec(v, v, v) + "\"";
        }
        if (imu.gyroscopeNoiseDensity > 0.0 && rate > 0.0) {
            const double v = imu.gyroscopeNoiseDensity * imu.gyroscopeNoiseDensity * rate;
            noise += " varGyroNoise=\"" + vec(v, v, v) + "\"";
        }
        if (imu.accelerometerRandomWalk > 0.0)
            noise += format(" stdABias=\"%.9g\"", imu.accelerometerRandomWalk);
        if (imu.gyroscopeRandomWalk > 0.0)
            noise += format(" stdWBias=\"%.9g\"", imu.gyroscopeRandomWalk);
        return std::string("<Config><SFConfig>") + kDefaultSfConfig +
               (noise.empty() ? "" : "<Processnoise" + noise + "/>") +
               (verbose ? "" : std::string("<Logging level=\"") + kQuietLevel + "\"/>") + "</SFConfig></Config>";
    }
    Common::ConfigNode node;
    if (verbose || !node.setFromXMLString(text->c_str()) || !node.getDescendent("SFConfig") ||
        node.existsDescendentAttribute("SFConfig.Logging.level"))
        return *text;
    node.setDescendentAttribute("SFConfig.Logging.level", kQuietLevel);
    std::ostringstream out;
    node.writeToXML(out, 2);
    return out.str();
}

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
    Console console(err, mode, isatty(fileno(err)) == 1);
    Summary summary;
    Session session(options, out, console, summary);
    int code;
    {
        std::unique_ptr<OutputCapture> capture;
        if (options.captureLibraryOutput)
            capture = std::make_unique<OutputCapture>([&console](const std::string& line) { console.libraryLine(line); });
        code = session.replay();
    }
    console.finish();
    code = session.report(code);
    if (summaryOut)
        *summaryOut = summary;
    if (ownOut)
        std::fclose(out);
    if (ownErr)
        std::fclose(err);
    return code;
}

} // namespace Replay
} // namespace AR
