#include "AR/Replay/Replay.h"

#include "AR/Math/Quaternion.h"
#include "AR/Math/SO3.h"
#include "AR/SceneGen/Metrics.h"
#include "remote_clients.h"

#include <dlfcn.h>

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

// The default back-end ("3.2") as it runs on this host: no SLAM mapper exists
// here, so slice mapping (and with it the relocaliser) is off. Poses come out
// with gravity along -z, the frame of ASL ground truth, so that the yaw and
// translation alignment of the ATE is all that is left to fit.
const char* const kDefaultConfig =
    "<Config><SFConfig><SliceMapping enabled=\"false\"/><Relocator enabled=\"false\"/>"
    "<Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";

std::string readText(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    ok = bool(in) || in.eof();
    ok = ok && in.is_open();
    return text.str();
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
    std::snprintf(t, sizeof t,
                  "<Camera cam_name=\"%s\"><Calibration size=\"%d %d\" focal_length=\"%.9g %.9g\" "
                  "principal_point=\"%.9g %.9g\" model=\"RADIAL_2_PARAMETERS\" radial_distortion=\"%.9g %.9g 0 0 0 0\" "
                  "tangential_distortion=\"%.9g %.9g\"/>%s</Camera>",
                  name, c.width, c.height, c.fu, c.fv, c.cu, c.cv, c.distortion[0], c.distortion[1], c.distortion[2],
                  c.distortion[3], rig.c_str());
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
        using SetUnits = void (*)(unsigned int);
        if (auto setUnits = reinterpret_cast<SetUnits>(dlsym(mHandle, "nubo_test_set_kpe_units")))
            setUnits(2);
        // And four hardware threads for its worker pools, which hold at most
        // four: the host's core count would be capped with an assertion.
        using SetThreads = void (*)(unsigned int);
        if (auto setThreads = reinterpret_cast<SetThreads>(dlsym(mHandle, "nubo_test_set_max_hw_threads")))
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

} // namespace

const char* usage() {
    return "replay FOLDER [--library NAME] [--config FILE] [--device FILE] [--log FILE] [--quiet]";
}

bool parseCommandLine(const std::vector<std::string>& args, Options& options, std::string& error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string* value = a == "--library" ? &options.library
                             : a == "--config" ? &options.configFile
                             : a == "--device" ? &options.deviceFile
                             : a == "--log"    ? &options.logFile
                                               : nullptr;
        if (value) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = a + " needs a value";
                return false;
            }
            *value = args[++i];
        } else if (a == "--quiet") {
            options.quiet = true;
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (options.folder.empty()) {
            options.folder = a;
        } else {
            error = "more than one folder given";
            return false;
        }
    }
    if (options.folder.empty()) {
        error = "no recording folder given";
        return false;
    }
    return true;
}

std::string deviceXmlFromSensors(const SceneGen::AslRecording& r) {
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
    return "<DeviceConfiguration deviceUID=\"asl-recording\">" + cameraXml(r.cameras[0], "cam0", "") +
           cameraXml(r.cameras[1], "cam1", rig) + "<SFConfig><Stateinit tbc=\"" + vec(tbc[0], tbc[1], tbc[2]) +
           "\" ombc=\"" + vec(ombc[0], ombc[1], ombc[2]) + "\"/></SFConfig></DeviceConfiguration>";
}

int run(const Options& options, FILE* out, FILE* err, Summary* summaryOut) {
    Summary summary;
    SceneGen::AslRecording recording;
    if (!SceneGen::readAsl(options.folder, recording)) {
        std::fprintf(err, "replay: %s is not a readable ASL recording\n", options.folder.c_str());
        return EXIT_RECORDING;
    }
    bool ok = true;
    const std::string config = options.configFile.empty() ? kDefaultConfig : readText(options.configFile, ok);
    if (!ok) {
        std::fprintf(err, "replay: cannot read the configuration %s\n", options.configFile.c_str());
        return EXIT_RECORDING;
    }
    const std::string device =
        options.deviceFile.empty() ? deviceXmlFromSensors(recording) : readText(options.deviceFile, ok);
    if (!ok) {
        std::fprintf(err, "replay: cannot read the device file %s\n", options.deviceFile.c_str());
        return EXIT_RECORDING;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> log(nullptr, fclose);
    if (!options.logFile.empty()) {
        log.reset(std::fopen(options.logFile.c_str(), "w"));
        if (!log) {
            std::fprintf(err, "replay: cannot write the log %s\n", options.logFile.c_str());
            return EXIT_RECORDING;
        }
        std::fputs("t,successful,tracker_status,pose_quality,error_bitset\n", log.get());
    }

    Library library(options.library);
    if (!library.dispatch()) {
        std::fprintf(err, "replay: cannot load the tracker library %s: %s\n", options.library.c_str(), dlerror());
        return EXIT_LIBRARY;
    }
    const remote_call::Loopback transport(library.dispatch());
    remote_call::Tracker6dofClient client(transport);
    remote_handle64 handle = 0;
    client.open("file:///libheadtrackdsp.so?tracker_6dof_skel_handle_invoke&_modver=1.0", &handle);

    uint8_t camIds[2 * remote_call::wire::kCameraId] = {};
    std::strcpy(reinterpret_cast<char*>(camIds), "cam0");
    std::strcpy(reinterpret_cast<char*>(camIds) + remote_call::wire::kCameraId, "cam1");
    int32_t successful = 0;
    const int rc = client.device_init(&successful, config.data(), uint32_t(config.size()), device.data(),
                                      uint32_t(device.size()), camIds, 2);
    if (rc != 0 || successful != 1) {
        std::fprintf(err, "replay: device_init refused (result %d, successful %d)\n", rc, int(successful));
        client.close(handle);
        return EXIT_INIT;
    }

    const auto& frames0 = recording.frames[0];
    const auto& frames1 = recording.frames[1];
    const size_t total = std::min(frames0.size(), frames1.size());
    const auto& imu = recording.imu;
    size_t nextImu = 0;
    std::vector<SceneGen::StampedPose> estimate;
    CV::Image8 images[2];
    std::vector<uint8_t> records;
    for (size_t k = 0; k < total; ++k) {
        const int64_t t = frames0[k].tNs;
        // IMU up to and including the first sample after the frame.
        records.clear();
        while (nextImu < imu.size()) {
            const SceneGen::ImuSample& s = imu[nextImu++];
            const size_t at = records.size();
            records.resize(at + 2 * remote_call::wire::kSensorData, 0);
            putRecord(records.data() + at, s.tNs, s.gyro, 1);
            putRecord(records.data() + at + remote_call::wire::kSensorData, s.tNs, s.accel, 0);
            if (s.tNs > t)
                break;
        }
        uint8_t pose[remote_call::wire::kPose] = {};
        if (!records.empty())
            client.imuupdate(&successful, records.data(), uint32_t(records.size() / remote_call::wire::kSensorData),
                             pose);

        remote_call::ClientImage sent[2];
        bool read = true;
        for (int c = 0; c < 2; ++c) {
            const SceneGen::AslFrame& f = c == 0 ? frames0[k] : frames1[k];
            read = read && SceneGen::readAslImage(options.folder, c, f, images[c]);
            sent[c].width = images[c].width();
            sent[c].height = images[c].height();
            sent[c].timestamp = f.tNs;
            sent[c].pixels = images[c].pixels();
            sent[c].stride = images[c].stride();
            sent[c].length = uint32_t(images[c].stride()) * uint32_t(images[c].height());
            std::memset(sent[c].camId, 0, sizeof sent[c].camId);
            std::snprintf(sent[c].camId, sizeof sent[c].camId, "cam%d", c);
        }
        if (!read) {
            std::fprintf(err, "replay: frame %zu: an image could not be read\n", k);
            client.deinit(&successful);
            client.close(handle);
            return EXIT_RECORDING;
        }
        std::memset(pose, 0, sizeof pose);
        client.cameraupdate(&successful, t, sent, 2, pose);
        ++summary.frames;

        double R[9], p[3];
        for (int i = 0; i < 9; ++i)
            R[i] = getFloat(pose + 4 * i);
        for (int i = 0; i < 3; ++i)
            p[i] = getFloat(pose + 36 + 4 * i);
        const float quality = getFloat(pose + 48);
        const int32_t status = getInt(pose + 52);
        const uint32_t bits = uint32_t(getInt(pose + 56));
        if (successful != 1)
            ++summary.failed;
        else if (quality > 0.5f)
            ++summary.tracked;
        if (bits & 0x10u)
            ++summary.timestampErrors;
        if (log)
            std::fprintf(log.get(), "%.9f,%d,%d,%g,0x%x\n", double(t) * 1e-9, int(successful), int(status),
                         double(quality), bits);
        if (successful == 1) {
            Math::Matrix<double, 3, 3> M;
            for (int i = 0; i < 9; ++i)
                M(i / 3, i % 3) = R[i];
            const Math::Quaternion<double> q(M);
            std::fprintf(out, "%.9f %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", double(t) * 1e-9, p[0], p[1], p[2], q.x,
                         q.y, q.z, q.w);
            if (quality > 0.5f)
                estimate.push_back({t, Math::SE3<double>(Math::SO3<double>(M), Vec3(p[0], p[1], p[2]))});
        }
        if (!options.quiet && ((k + 1) % 50 == 0 || k + 1 == total))
            std::fprintf(err, "replay: %zu/%zu frames\n", k + 1, total);
    }
    client.deinit(&successful);
    client.close(handle);

    std::fprintf(err, "replay: %zu frames, %zu tracked, %zu failed, %zu with time-stamp errors\n", summary.frames,
                 summary.tracked, summary.failed, summary.timestampErrors);
    if (recording.hasGroundTruth) {
        std::vector<SceneGen::StampedPose> truth;
        for (const SceneGen::GroundTruthState& g : recording.groundTruth)
            truth.push_back({g.tNs, g.worldFromBody});
        SceneGen::TrajectoryErrors e;
        if (SceneGen::evaluateTrajectory(estimate, truth, 1.0, 50000000, e)) {
            summary.hasTruth = true;
            summary.ateRmse = e.ateRmse;
            summary.segments = e.segments;
            summary.driftPerMetre = e.driftPerMetre;
            if (e.segments > 0)
                std::fprintf(err, "replay: ATE RMSE %.4f m over %zu poses, drift %.4f m/m over %zu segments\n",
                             e.ateRmse, e.pairs, e.driftPerMetre, e.segments);
            else
                std::fprintf(err, "replay: ATE RMSE %.4f m over %zu poses, no 1 m segment for drift\n", e.ateRmse,
                             e.pairs);
        } else {
            std::fprintf(err, "replay: too few tracked poses for ATE\n");
        }
    }
    if (summaryOut)
        *summaryOut = summary;
    return summary.failed == 0 ? EXIT_TRACKED : EXIT_FRAMES_FAILED;
}

} // namespace Replay
} // namespace AR
