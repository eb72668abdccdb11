#include "AR/SceneGen/Asl.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Quaternion.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace AR {
namespace SceneGen {

namespace {

const char* const kCamNames[2] = {"cam0", "cam1"};
const char* const kImuHeader = "#timestamp [ns],w_RS_S_x [rad s^-1],w_RS_S_y [rad s^-1],w_RS_S_z [rad s^-1],"
                               "a_RS_S_x [m s^-2],a_RS_S_y [m s^-2],a_RS_S_z [m s^-2]\n";
const char* const kTruthHeader =
    "#timestamp, p_RS_R_x [m], p_RS_R_y [m], p_RS_R_z [m], q_RS_w [], q_RS_x [], q_RS_y [], q_RS_z [], "
    "v_RS_R_x [m s^-1], v_RS_R_y [m s^-1], v_RS_R_z [m s^-1], b_w_RS_S_x [rad s^-1], b_w_RS_S_y [rad s^-1], "
    "b_w_RS_S_z [rad s^-1], b_a_RS_S_x [m s^-2], b_a_RS_S_y [m s^-2], b_a_RS_S_z [m s^-2]\n";

std::string transformYaml(const Math::SE3<double>& t) {
    const Mat3& r = t.rotation().matrix();
    char buf[512];
    snprintf(buf, sizeof(buf),
             "T_BS:\n  cols: 4\n  rows: 4\n  data: [%.17g, %.17g, %.17g, %.17g,\n         %.17g, %.17g, %.17g, %.17g,\n"
             "         %.17g, %.17g, %.17g, %.17g,\n         0.0, 0.0, 0.0, 1.0]\n",
             r(0, 0), r(0, 1), r(0, 2), t.translation()[0], r(1, 0), r(1, 1), r(1, 2), t.translation()[1], r(2, 0),
             r(2, 1), r(2, 2), t.translation()[2]);
    return buf;
}

bool writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) {
        AR_LOG_ERROR("ASL: cannot write %s", path.c_str());
        return false;
    }
    return true;
}

FILE* openCsv(const std::string& path, const char* header) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        AR_LOG_ERROR("ASL: cannot write %s", path.c_str());
        return nullptr;
    }
    fputs(header, f);
    return f;
}

bool makeDir(const std::string& path) {
    // The standard library's: the common file layer logs every missing parent as an error.
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec || !std::filesystem::is_directory(path, ec)) {
        AR_LOG_ERROR("ASL: cannot make the folder %s", path.c_str());
        return false;
    }
    return true;
}

// ---- reading ---------------------------------------------------------------

bool readText(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        AR_LOG_ERROR("ASL: cannot read %s", path.c_str());
        return false;
    }
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool toInt64(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long x = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = int64_t(x);
    return true;
}

bool toDouble(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

// Every row that is not blank or a '#' comment, split at commas and trimmed,
// must have `fields` fields; `row` checks and takes them.
bool readCsv(const std::string& path, size_t fields,
             const std::function<bool(const std::vector<std::string>&)>& row) {
    std::string text;
    if (!readText(path, text)) return false;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::vector<std::string> parts;
        size_t start = 0;
        for (;;) {
            const size_t comma = t.find(',', start);
            parts.push_back(trim(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (parts.size() != fields) {
            AR_LOG_ERROR("ASL: %s line %d has %u fields, expected %u", path.c_str(), number, unsigned(parts.size()),
                         unsigned(fields));
            return false;
        }
        if (!row(parts)) {
            AR_LOG_ERROR("ASL: %s line %d is malformed", path.c_str(), number);
            return false;
        }
    }
    return true;
}

bool numbers(const std::vector<std::string>& parts, size_t from, double* out, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (!toDouble(parts[from + i], out[i])) return false;
    return true;
}

// The value of "key:" in a flat YAML file (the first line whose trimmed text
// starts with it at or after `from`); a bracketed list may span lines.
bool yamlValue(const std::string& text, const std::string& key, size_t from, std::string& value, size_t* at = nullptr) {
    size_t pos = from;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        const std::string line = text.substr(pos, eol - pos);
        const std::string t = trim(line);
        if (t.compare(0, key.size() + 1, key + ":") == 0) {
            const size_t valueStart = pos + line.find(key) + key.size() + 1;
            std::string v = text.substr(valueStart, eol - valueStart);
            const size_t bracket = v.find('[');
            const size_t hash = v.find('#');
            if (bracket != std::string::npos && (hash == std::string::npos || bracket < hash)) {
                const size_t close = text.find(']', valueStart);
                if (close == std::string::npos) return false;
                const size_t open = text.find('[', valueStart);
                v = text.substr(open + 1, close - open - 1);
            } else if (hash != std::string::npos) {
                v = v.substr(0, hash);
            }
            value = trim(v);
            if (at) *at = eol;
            return true;
        }
        pos = eol + 1;
    }
    return false;
}

bool yamlNumbers(const std::string& text, const std::string& key, size_t from, std::vector<double>& out,
                 size_t count) {
    std::string v;
    if (!yamlValue(text, key, from, v)) return false;
    out.clear();
    std::string item;
    std::istringstream in(v);
    while (std::getline(in, item, ',')) {
        double d;
        if (!toDouble(trim(item), d)) return false;
        out.push_back(d);
    }
    return out.size() == count;
}

bool yamlTransform(const std::string& text, Math::SE3<double>& t) {
    std::string unused;
    size_t after = 0;
    std::vector<double> d;
    if (!yamlValue(text, "T_BS", 0, unused, &after) || !yamlNumbers(text, "data", after, d, 16)) return false;
    Mat3 r(d[0], d[1], d[2], d[4], d[5], d[6], d[8], d[9], d[10]);
    // Not a rigid transform: refuse rather than orthonormalise silently.
    const Mat3 rtr = r.T() * r;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (std::fabs(rtr(i, j) - (i == j ? 1.0 : 0.0)) > 1e-6) return false;
    if (d[12] != 0.0 || d[13] != 0.0 || d[14] != 0.0 || d[15] != 1.0) return false;
    t = Math::SE3<double>(Math::SO3<double>(r), Vec3(d[3], d[7], d[11]));
    return true;
}

bool readCameraYaml(const std::string& path, AslCamera& cam) {
    std::string text;
    if (!readText(path, text)) return false;
    std::string model, distortion;
    std::vector<double> res, k, dist;
    double rate = 0.0;
    std::string rateText;
    const bool ok = yamlTransform(text, cam.bodyToSensor) && yamlValue(text, "rate_hz", 0, rateText) &&
                    toDouble(rateText, rate) && rate > 0.0 && yamlNumbers(text, "resolution", 0, res, 2) &&
                    yamlValue(text, "camera_model", 0, model) && yamlNumbers(text, "intrinsics", 0, k, 4) &&
                    yamlValue(text, "distortion_model", 0, distortion) &&
                    yamlNumbers(text, "distortion_coefficients", 0, dist, 4);
    if (!ok) {
        AR_LOG_ERROR("ASL: %s lacks or garbles T_BS, rate_hz, resolution, camera_model, intrinsics, "
                     "distortion_model or distortion_coefficients",
                     path.c_str());
        return false;
    }
    if (model != "pinhole" || distortion != "radial-tangential") {
        AR_LOG_ERROR("ASL: %s: camera model %s with %s distortion is not supported", path.c_str(), model.c_str(),
                     distortion.c_str());
        return false;
    }
    if (res[0] < 1 || res[1] < 1 || res[0] > 65535 || res[1] > 65535 || res[0] != std::floor(res[0]) ||
        res[1] != std::floor(res[1])) {
        AR_LOG_ERROR("ASL: %s: resolution %f x %f", path.c_str(), res[0], res[1]);
        return false;
    }
    cam.rateHz = rate;
    cam.width = int(res[0]);
    cam.height = int(res[1]);
    cam.fu = k[0];
    cam.fv = k[1];
    cam.cu = k[2];
    cam.cv = k[3];
    for (int i = 0; i < 4; ++i) cam.distortion[size_t(i)] = dist[size_t(i)];
    return true;
}

bool readImuYaml(const std::string& path, AslImu& imu) {
    std::string text, v;
    if (!readText(path, text)) return false;
    if (!yamlTransform(text, imu.bodyToSensor) || !yamlValue(text, "rate_hz", 0, v) || !toDouble(v, imu.rateHz) ||
        !(imu.rateHz > 0.0)) {
        AR_LOG_ERROR("ASL: %s lacks or garbles T_BS or rate_hz", path.c_str());
        return false;
    }
    // The noise figures are optional; present ones must be numbers.
    struct Field {
        const char* key;
        double* value;
    } fields[] = {{"gyroscope_noise_density", &imu.gyroscopeNoiseDensity},
                  {"gyroscope_random_walk", &imu.gyroscopeRandomWalk},
                  {"accelerometer_noise_density", &imu.accelerometerNoiseDensity},
                  {"accelerometer_random_walk", &imu.accelerometerRandomWalk}};
    for (const Field& f : fields) {
        if (!yamlValue(text, f.key, 0, v)) continue;
        if (!toDouble(v, *f.value)) {
            AR_LOG_ERROR("ASL: %s: %s is not a number", path.c_str(), f.key);
            return false;
        }
    }
    return true;
}

bool safeFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name != "." && name != "..";
}

} // namespace

// ---- writer ----------------------------------------------------------------

AslWriter::~AslWriter() { close(); }

bool AslWriter::open(const std::string& root, const std::array<AslCamera, 2>& cameras, const AslImu& imu,
                     bool withGroundTruth) {
    close();
    mFailed = false;
    mRoot = root + "/mav0";
    for (int i = 0; i < 2; ++i) {
        mAnyFrame[i] = false;
        mRepeat[i] = 0;
        const std::string dir = mRoot + "/" + kCamNames[i];
        if (!makeDir(dir + "/data")) return false;
        const AslCamera& c = cameras[size_t(i)];
        char body[768];
        snprintf(body, sizeof(body),
                 "rate_hz: %.17g\nresolution: [%d, %d]\ncamera_model: pinhole\nintrinsics: [%.17g, %.17g, %.17g, "
                 "%.17g] #fu, fv, cu, cv\ndistortion_model: radial-tangential\ndistortion_coefficients: [%.17g, "
                 "%.17g, %.17g, %.17g]\n",
                 c.rateHz, c.width, c.height, c.fu, c.fv, c.cu, c.cv, c.distortion[0], c.distortion[1],
                 c.distortion[2], c.distortion[3]);
        const std::string yaml = std::string("# General sensor definitions.\nsensor_type: camera\ncomment: synthetic ") +
                                 kCamNames[i] + "\n\n# Sensor extrinsics wrt. the body-frame.\n" +
                                 transformYaml(c.bodyToSensor) + "\n# Camera specific definitions.\n" + body;
        if (!writeText(dir + "/sensor.yaml", yaml)) return false;
        mCamCsv[i] = openCsv(dir + "/data.csv", "#timestamp [ns],filename\n");
        if (!mCamCsv[i]) return false;
    }
    const std::string imuDir = mRoot + "/imu0";
    if (!makeDir(imuDir)) return false;
    char noise[512];
    snprintf(noise, sizeof(noise),
             "rate_hz: %.17g\n\n# inertial sensor noise model parameters (static)\ngyroscope_noise_density: %.17g "
             "# [ rad / s / sqrt(Hz) ]\ngyroscope_random_walk: %.17g # [ rad / s^2 / sqrt(Hz) ]\n"
             "accelerometer_noise_density: %.17g # [ m / s^2 / sqrt(Hz) ]\naccelerometer_random_walk: %.17g "
             "# [ m / s^3 / sqrt(Hz) ]\n",
             imu.rateHz, imu.gyroscopeNoiseDensity, imu.gyroscopeRandomWalk, imu.accelerometerNoiseDensity,
             imu.accelerometerRandomWalk);
    if (!writeText(imuDir + "/sensor.yaml", std::string("sensor_type: imu\ncomment: synthetic imu0\n\n"
                                                        "# Sensor extrinsics wrt. the body-frame.\n") +
                                                transformYaml(imu.bodyToSensor) + noise))
        return false;
    mImuCsv = openCsv(imuDir + "/data.csv", kImuHeader);
    if (!mImuCsv) return false;
    if (withGroundTruth) {
        const std::string truthDir = mRoot + "/state_groundtruth_estimate0";
        if (!makeDir(truthDir)) return false;
        mTruthCsv = openCsv(truthDir + "/data.csv", kTruthHeader);
        if (!mTruthCsv) return false;
    }
    return true;
}

bool AslWriter::addFrame(int camera, int64_t tNs, const CV::Image8& image) {
    if (camera < 0 || camera > 1 || !mCamCsv[camera]) {
        AR_LOG_ERROR("ASL: frame for camera %d refused, writer not open", camera);
        return false;
    }
    if (mAnyFrame[camera] && tNs == mLastStamp[camera])
        ++mRepeat[camera];
    else
        mRepeat[camera] = 0;
    mAnyFrame[camera] = true;
    mLastStamp[camera] = tNs;
    std::string name = std::to_string(tNs);
    if (mRepeat[camera] > 0) name += "_" + std::to_string(mRepeat[camera]);
    name += ".png";
    const std::string path = mRoot + "/" + kCamNames[camera] + "/data/" + name;
    if (!CV::ImageIO::writePNG(Common::Path(path), image)) {
        AR_LOG_ERROR("ASL: cannot write %s", path.c_str());
        mFailed = true;
        return false;
    }
    if (fprintf(mCamCsv[camera], "%lld,%s\n", (long long)tNs, name.c_str()) < 0) mFailed = true;
    return !mFailed;
}

bool AslWriter::addImu(const ImuSample& s) {
    if (!mImuCsv) {
        AR_LOG_ERROR("ASL: IMU sample refused, writer not open");
        return false;
    }
    if (fprintf(mImuCsv, "%lld,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", (long long)s.tNs, s.gyro[0], s.gyro[1],
                s.gyro[2], s.accel[0], s.accel[1], s.accel[2]) < 0)
        mFailed = true;
    return !mFailed;
}

bool AslWriter::addGroundTruth(const GroundTruthState& g) {
    if (!mTruthCsv) {
        AR_LOG_ERROR("ASL: ground truth refused, writer not open with ground truth");
        return false;
    }
    Math::Quaternion<double> q(g.worldFromBody.rotation().matrix());
    if (q.w < 0.0) q = Math::Quaternion<double>(-q.x, -q.y, -q.z, -q.w); // the same turn, w >= 0 for reading
    const Vec3& p = g.worldFromBody.translation();
    if (fprintf(mTruthCsv,
                "%lld,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n",
                (long long)g.tNs, p[0], p[1], p[2], q.w, q.x, q.y, q.z, g.velocity[0], g.velocity[1], g.velocity[2],
                g.gyroBias[0], g.gyroBias[1], g.gyroBias[2], g.accelBias[0], g.accelBias[1], g.accelBias[2]) < 0)
        mFailed = true;
    return !mFailed;
}

bool AslWriter::close() {
    bool ok = !mFailed;
    FILE** files[4] = {&mCamCsv[0], &mCamCsv[1], &mImuCsv, &mTruthCsv};
    for (FILE** f : files) {
        if (!*f) continue;
        if (fclose(*f) != 0) ok = false;
        *f = nullptr;
    }
    if (!ok) AR_LOG_ERROR("ASL: writing below %s failed", mRoot.c_str());
    mFailed = false;
    return ok;
}

// ---- reader ----------------------------------------------------------------

bool readAsl(const std::string& root, AslRecording& out) {
    out = AslRecording();
    const std::string mav = root + "/mav0";
    for (int i = 0; i < 2; ++i) {
        const std::string dir = mav + "/" + kCamNames[i];
        if (!readCameraYaml(dir + "/sensor.yaml", out.cameras[size_t(i)])) return false;
        std::vector<AslFrame>& frames = out.frames[size_t(i)];
        const bool ok = readCsv(dir + "/data.csv", 2, [&frames](const std::vector<std::string>& p) {
            AslFrame f;
            if (!toInt64(p[0], f.tNs) || !safeFileName(p[1])) return false;
            f.file = p[1];
            frames.push_back(f);
            return true;
        });
        if (!ok) return false;
    }
    if (!readImuYaml(mav + "/imu0/sensor.yaml", out.imuInfo)) return false;
    std::vector<ImuSample>& imu = out.imu;
    if (!readCsv(mav + "/imu0/data.csv", 7, [&imu](const std::vector<std::string>& p) {
            ImuSample s;
            double v[6];
            if (!toInt64(p[0], s.tNs) || !numbers(p, 1, v, 6)) return false;
            s.gyro = Vec3(v[0], v[1], v[2]);
            s.accel = Vec3(v[3], v[4], v[5]);
            imu.push_back(s);
            return true;
        }))
        return false;
    const std::string truth = mav + "/state_groundtruth_estimate0/data.csv";
    std::error_code ec;
    if (std::filesystem::is_directory(mav + "/state_groundtruth_estimate0", ec)) {
        std::vector<GroundTruthState>& gt = out.groundTruth;
        if (!readCsv(truth, 17, [&gt](const std::vector<std::string>& p) {
                GroundTruthState g;
                double v[16];
                if (!toInt64(p[0], g.tNs) || !numbers(p, 1, v, 16)) return false;
                const double n = std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6]);
                if (!(n > 0.5 && n < 2.0)) return false;
                const Math::Quaternion<double> q(v[4] / n, v[5] / n, v[6] / n, v[3] / n);
                Mat3 r;
                q.toMatrix(r);
                g.worldFromBody = Math::SE3<double>(Math::SO3<double>(r), Vec3(v[0], v[1], v[2]));
                g.velocity = Vec3(v[7], v[8], v[9]);
                g.gyroBias = Vec3(v[10], v[11], v[12]);
                g.accelBias = Vec3(v[13], v[14], v[15]);
                gt.push_back(g);
                return true;
            }))
            return false;
        out.hasGroundTruth = true;
    }
    return true;
}

bool readAslImage(const std::string& root, int camera, const AslFrame& frame, CV::Image8& image) {
    if (camera < 0 || camera > 1 || !safeFileName(frame.file)) {
        AR_LOG_ERROR("ASL: image %s of camera %d refused", frame.file.c_str(), camera);
        return false;
    }
    const std::string path = root + "/mav0/" + kCamNames[camera] + "/data/" + frame.file;
    // The image reader waits a second before giving up on a missing file.
    if (FILE* f = fopen(path.c_str(), "rb"))
        fclose(f);
    else {
        AR_LOG_ERROR("ASL: cannot read the image %s", path.c_str());
        return false;
    }
    if (!CV::ImageIO::readPNG(Common::Path(path), image, 1)) {
        AR_LOG_ERROR("ASL: cannot read the image %s", path.c_str());
        return false;
    }
    image.setDataTimestamp(frame.tNs);
    image.setCamId(CV::CamImageId(kCamNames[camera]));
    return true;
}

AslCamera aslCamera(const Math::SE3<double>& bodyToCamera, double rateHz, int width, int height, double fx,
                    double fy, double cx, double cy, const std::array<double, 4>& distortion) {
    AslCamera c;
    c.bodyToSensor = bodyToCamera;
    c.rateHz = rateHz;
    c.width = width;
    c.height = height;
    c.fu = fx;
    c.fv = fy;
    c.cu = cx;
    c.cv = cy;
    c.distortion = distortion;
    return c;
}

AslImu aslImu(double rateHz, const ImuNoiseConfig& noise) {
    // A per-sample variance s^2 at rate f is a density s / sqrt(f); a walk
    // variance per second q is a density sqrt(q).
    AslImu imu;
    imu.rateHz = rateHz;
    imu.gyroscopeNoiseDensity = std::sqrt(noise.gyroNoiseVariance / rateHz);
    imu.accelerometerNoiseDensity = std::sqrt(noise.accelNoiseVariance / rateHz);
    imu.gyroscopeRandomWalk = std::sqrt(noise.gyroBiasWalkVariance);
    imu.accelerometerRandomWalk = std::sqrt(noise.accelBiasWalkVariance);
    return imu;
}

} // namespace SceneGen
} // namespace AR
