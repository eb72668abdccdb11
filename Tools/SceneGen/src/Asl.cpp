/*
 * Writes and reads recordings laid out as a mav0 folder: a sensor.yaml and data.csv per sensor,
 * PNG images per camera, and optional ground truth. AslWriter::open creates the folders and
 * headers, the add calls append rows while images are compressed on background tasks, and close
 * waits for those tasks and reports the failures gathered in mFailed. In the other direction
 * readAsl parses the YAML and CSV files into one AslRecording, checking stamps and numbers row by
 * row. The images stay on disk until readAslImage loads one as 8-bit grey. Both directions share
 * the camera folder names and the column order.
 */
#include "AR/SceneGen/Asl.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Quaternion.h"
#include "YamlFields.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace AR {
namespace SceneGen {

namespace {

// Indexed by camera number. The same strings serve as folder names when writing and reading, as
// prefixes in messages and as the camera id set on a loaded image.
const char* const kCamNames[2] = {"cam0", "cam1"};
// Seven columns in the order addImu prints them: stamp, gyroscope, accelerometer. The leading '#'
// makes readCsv skip the line as a comment.
const char* const kImuHeader = "#timestamp [ns],w_RS_S_x [rad s^-1],w_RS_S_y [rad s^-1],w_RS_S_z [rad s^-1],"
                               "a_RS_S_x [m s^-2],a_RS_S_y [m s^-2],a_RS_S_z [m s^-2]\n";
// Seventeen columns, the quaternion with w first. addGroundTruth prints this order and readAsl
// picks its fields by position, so the three must change together; the column names are not looked
// at when reading.
const char* const kTruthHeader =
    "#timestamp, p_RS_R_x [m], p_RS_R_y [m], p_RS_R_z [m], q_RS_w [], q_RS_x [], q_RS_y [], q_RS_z [], "
    "v_RS_R_x [m s^-1], v_RS_R_y [m s^-1], v_RS_R_z [m s^-1], b_w_RS_S_x [rad s^-1], b_w_RS_S_y [rad s^-1], "
    "b_w_RS_S_z [rad s^-1], b_a_RS_S_x [m s^-2], b_a_RS_S_y [m s^-2], b_a_RS_S_z [m s^-2]\n";

// Writes the 4x4 matrix row by row, rotation then translation in each row. 17 significant digits
// let a double survive the trip through text unchanged. Such a number takes at most 24 characters,
// so the twelve of them (288) and the fixed text fit the buffer.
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
    // Closing before the test flushes the buffer, so a full disk shows up in the stream's state
    // here and not in the destructor, where it would go unnoticed.
    out.close();
    if (!out) {
        AR_LOG_ERROR("ASL: cannot write %s", path.c_str());
        return false;
    }
    return true;
}

// The caller owns the returned file; AslWriter keeps it in a member until close(). Binary mode
// keeps the line ends as a single '\n' on every platform.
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
    // create_directories returns false for a folder that already exists, so its return value
    // cannot tell success; the error code and a look at the path do.
    if (ec || !std::filesystem::is_directory(path, ec)) {
        AR_LOG_ERROR("ASL: cannot make the folder %s", path.c_str());
        return false;
    }
    return true;
}

// ---- reading ---------------------------------------------------------------

std::string trim(const std::string& s) {
    // '\r' is in the set because the CSV files are read in binary mode, where a file with Windows
    // line ends leaves one at the end of each line.
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Takes the whole string or nothing: "12x" stops before the terminator and is refused. On overflow
// strtoll returns the nearest limit and sets errno, which is why errno is cleared first.
bool toInt64(const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long x = strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    v = int64_t(x);
    return true;
}

// The finite test refuses "nan" and "inf", and also a number too large for a double, which strtod
// turns into infinity. v is overwritten even when the result is false.
bool toDouble(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = strtod(s.c_str(), &end);
    return *end == '\0' && std::isfinite(v);
}

// Keeps messages short: up to 40 characters are shown whole, longer text as its first 37 and three
// dots, again 40.
std::string shownText(const std::string& s) { return "'" + (s.size() > 40 ? s.substr(0, 37) + "..." : s) + "'"; }

// Every row that is not blank or a '#' comment, split at commas and trimmed,
// must have `fields` fields; `row` takes them and returns what is wrong with
// them (empty when nothing). Messages are "<name>: line N: ...".
bool readCsv(const std::string& path, const std::string& name, size_t fields,
             const std::function<std::string(const std::vector<std::string>&)>& row, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is saved before the message is built, since the string operations could change it.
        const int e = errno;
        error = name + ": cannot be read (" + (e ? std::strerror(e) : "unknown error") + ")";
        return false;
    }
    std::string line;
    int number = 0;
    std::vector<std::string> parts;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in a message is the
        // line an editor shows.
        ++number;
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        parts.clear();
        size_t start = 0;
        // Empty fields are kept: "5,,7" gives three parts with the middle one empty, and a
        // trailing comma adds an empty last part. Dropping them would shift later fields into the
        // wrong column.
        for (;;) {
            const size_t comma = t.find(',', start);
            parts.push_back(trim(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        if (parts.size() != fields) {
            error = name + ": line " + std::to_string(number) + ": expected " + std::to_string(fields) +
                    " fields, got " + std::to_string(parts.size());
            return false;
        }
        // Rows accepted before a bad one have already been stored by the callback, so a caller
        // must throw away its partial result when this returns false.
        const std::string wrong = row(parts);
        if (!wrong.empty()) {
            error = name + ": line " + std::to_string(number) + ": " + wrong;
            return false;
        }
    }
    // getline also ends the loop on a read error, which would otherwise pass for a normal end of
    // file with fewer rows.
    if (in.bad()) {
        error = name + ": cannot be read";
        return false;
    }
    return true;
}

// What is wrong with fields [from, from + count) as numbers; empty when nothing.
std::string numbers(const std::vector<std::string>& parts, size_t from, double* out, size_t count) {
    // Messages count fields from 1, as in the file: with from = 1, the first number checked is
    // reported as field 2.
    for (size_t i = 0; i < count; ++i)
        if (!toDouble(parts[from + i], out[i]))
            return "field " + std::to_string(from + i + 1) + " is not a number: " + shownText(parts[from + i]);
    return std::string();
}

// Stamps from 0 to 2^62 - 1 ns (beyond the year 2100): the sums and differences
// that pairing and evaluation take of two of them stay within 64 bits.
constexpr int64_t kMaxStampNs = (int64_t(1) << 62) - 1;

// Returns the complaint, empty for a usable stamp, as the row callbacks of readCsv expect. t may
// hold a refused value, so callers look at the text first.
std::string stamp(const std::string& text, int64_t& t) {
    if (!toInt64(text, t)) return "field 1 is not a time stamp in ns: " + shownText(text);
    if (t < 0 || t > kMaxStampNs)
        return "field 1 is a time stamp out of range (0 to " + std::to_string(kMaxStampNs) + " ns): " + shownText(text);
    return std::string();
}

// Collects everything in a local camera and assigns cam at the end, so a refused file leaves the
// caller's values as they were. The checks are chained on one YamlFields object, whose error
// becomes the message.
bool readCameraYaml(const std::string& path, const std::string& name, AslCamera& cam, std::string& error) {
    YamlFields y(name);
    AslCamera c;
    std::vector<long> res;
    std::vector<double> k, dist;
    std::string model, distortion;
    if (y.load(path) && y.transform(y.root(), "T_BS", c.bodyToSensor) && y.number(y.root(), "rate_hz", c.rateHz)) {
        // Written as a negation so that NaN, for which every comparison is false, is refused too.
        if (!(c.rateHz > 0.0))
            y.refuse("rate_hz", "expected a positive number, got " + describeYaml(y.root()["rate_hz"]));
        y.integers(y.root(), "resolution", 2, 1, 65535, res);
        if (y.text(y.root(), "camera_model", model) && model != "pinhole")
            y.refuse("camera_model", "expected pinhole, got " + shownText(model));
        y.numbers(y.root(), "intrinsics", 4, k);
        if (y.text(y.root(), "distortion_model", distortion)) {
            if (distortion == "radial-tangential")
                c.distortionModel = AslDistortion::RadialTangential;
            else if (distortion == "equidistant")
                c.distortionModel = AslDistortion::Equidistant;
            else
                y.refuse("distortion_model", "expected radial-tangential or equidistant, got " + shownText(distortion));
        }
        y.numbers(y.root(), "distortion_coefficients", 4, dist);
    }
    // Must come before the vectors are indexed below: res, k and dist are filled by calls that may
    // have refused their key or, when loading failed, were not made.
    if (y.failed()) {
        error = y.error();
        return false;
    }
    c.width = int(res[0]);
    c.height = int(res[1]);
    c.fu = k[0];
    c.fv = k[1];
    c.cu = k[2];
    c.cv = k[3];
    for (size_t i = 0; i < 4; ++i) c.distortion[i] = dist[i];
    cam = c;
    return true;
}

// Requires the pose and a positive rate, then takes whichever noise figures are present. As with
// the camera, imu is assigned only after all checks have passed.
bool readImuYaml(const std::string& path, const std::string& name, AslImu& imu, std::string& error) {
    YamlFields y(name);
    AslImu m;
    if (y.load(path) && y.transform(y.root(), "T_BS", m.bodyToSensor) && y.number(y.root(), "rate_hz", m.rateHz) &&
        !(m.rateHz > 0.0))
        y.refuse("rate_hz", "expected a positive number, got " + describeYaml(y.root()["rate_hz"]));
    // The noise figures are optional; present ones must be numbers.
    const struct {
        const char* key;
        double* value;
    } fields[] = {{"gyroscope_noise_density", &m.gyroscopeNoiseDensity},
                  {"gyroscope_random_walk", &m.gyroscopeRandomWalk},
                  {"accelerometer_noise_density", &m.accelerometerNoiseDensity},
                  {"accelerometer_random_walk", &m.accelerometerRandomWalk}};
    // The failed() test comes first, so nothing more is read once a key has been refused. A
    // missing key leaves the default of AslImu in place; zero is accepted, a negative figure is
    // not.
    for (const auto& f : fields)
        if (!y.failed() && y.has(y.root(), f.key) && y.number(y.root(), f.key, *f.value) && *f.value < 0.0)
            y.refuse(f.key, "expected a number of at least 0, got " + describeYaml(y.root()[f.key]));
    if (y.failed()) {
        error = y.error();
        return false;
    }
    imu = m;
    return true;
}

// Accepts a single path component, so that a name joined to the data folder stays directly inside
// it. Used on the names in data.csv and again in readAslImage, whose frame comes from the caller.
bool safeFileName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name != "." && name != "..";
}

// The sample layout in a PNG file's header, read by hand so that a layout the
// image reader does not take can be named. False for a file that is not PNG.
bool pngLayout(const std::string& path, int& bitDepth, int& colourType, uint32_t& width, uint32_t& height) {
    // Just enough for the fields needed: signature (8 bytes), chunk length (4), "IHDR" (4), width
    // (4), height (4), bit depth and colour type (1 each).
    unsigned char h[26];
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    const size_t n = fread(h, 1, sizeof h, f);
    fclose(f);
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n != sizeof h || std::memcmp(h, kSignature, 8) != 0 || std::memcmp(h + 12, "IHDR", 4) != 0) return false;
    // PNG stores sizes with the highest byte first: 00 00 02 80 is 2 * 256 + 128 = 640. The casts
    // come before the shifts so that a high top byte does not shift into the sign bit of an int.
    width = uint32_t(h[16]) << 24 | uint32_t(h[17]) << 16 | uint32_t(h[18]) << 8 | h[19];
    height = uint32_t(h[20]) << 24 | uint32_t(h[21]) << 16 | uint32_t(h[22]) << 8 | h[23];
    bitDepth = h[24];
    colourType = h[25];
    return true;
}

// Words for messages, from the colour type numbers of the PNG format: depth 16 with type 2 gives
// "16-bit RGB".
std::string layoutName(int bitDepth, int colourType) {
    const char* kind = colourType == 0   ? "grey"
                       : colourType == 2 ? "RGB"
                       : colourType == 3 ? "palette"
                       : colourType == 4 ? "grey and alpha"
                       : colourType == 6 ? "RGBA"
                                         : "unknown";
    return std::to_string(bitDepth) + "-bit " + kind;
}

} // namespace

// ---- writer ----------------------------------------------------------------

AslWriter::~AslWriter() { close(); }

// When this returns false, files opened up to that point stay open until close(), the next open()
// or the destructor. The caller should not go on adding samples.
bool AslWriter::open(const std::string& root, const std::array<AslCamera, 2>& cameras, const AslImu& imu,
                     bool withGroundTruth) {
    // Finishes an earlier recording first: its image tasks are waited for and its files closed
    // before the members that hold them are overwritten.
    close();
    mFailed = false;
    // hardware_concurrency may return 0 when the count is unknown; the lower bound of 1 also keeps
    // mImagesAtOnce - 1 in addFrame from wrapping around. The upper bound limits how many images
    // are held in memory.
    mImagesAtOnce = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    mRoot = root + "/mav0";
    for (int i = 0; i < 2; ++i) {
        mStampsWritten[i].clear();
        const std::string dir = mRoot + "/" + kCamNames[i];
        if (!makeDir(dir + "/data")) return false;
        const AslCamera& c = cameras[size_t(i)];
        char body[768];
        snprintf(body, sizeof(body),
                 "rate_hz: %.17g\nresolution: [%d, %d]\ncamera_model: pinhole\nintrinsics: [%.17g, %.17g, %.17g, "
                 "%.17g] #fu, fv, cu, cv\ndistortion_model: %s\ndistortion_coefficients: [%.17g, "
                 "%.17g, %.17g, %.17g]\n",
                 c.rateHz, c.width, c.height, c.fu, c.fv, c.cu, c.cv,
                 c.distortionModel == AslDistortion::Equidistant ? "equidistant" : "radial-tangential",
                 c.distortion[0], c.distortion[1],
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
    // Without ground truth mTruthCsv stays null, which is what addGroundTruth tests before it
    // writes.
    if (withGroundTruth) {
        const std::string truthDir = mRoot + "/state_groundtruth_estimate0";
        if (!makeDir(truthDir)) return false;
        mTruthCsv = openCsv(truthDir + "/data.csv", kTruthHeader);
        if (!mTruthCsv) return false;
    }
    return true;
}

// Queues the PNG and writes the CSV row at once, so rows keep the order of the calls even when
// images finish in another order. The result covers failures known so far, possibly of an earlier
// image; one in this image appears in a later call or in close().
bool AslWriter::addFrame(int camera, int64_t tNs, const CV::Image8& image) {
    if (camera < 0 || camera > 1 || !mCamCsv[camera]) {
        AR_LOG_ERROR("ASL: frame for camera %d refused, writer not open", camera);
        return false;
    }
    // The count before the increment is the number of earlier frames with this stamp. Two frames
    // at 1000 become 1000.png and 1000_1.png, both with stamp 1000 in their rows, so a repeated
    // stamp does not overwrite the first image.
    const int repeat = mStampsWritten[camera][tNs]++;
    std::string name = std::to_string(tNs);
    if (repeat > 0) name += "_" + std::to_string(repeat);
    name += ".png";
    const std::string path = mRoot + "/" + kCamNames[camera] + "/data/" + name;
    // Compression is most of a sequence's writing time.
    waitForImages(mImagesAtOnce - 1);
    // The task holds its own path and image object, as it can outlive this call. The async policy
    // starts it now; a deferred task would not compress until get() is called.
    mImages.push_back(std::async(std::launch::async, [path, copy = image] {
        if (CV::ImageIO::writePNG(Common::Path(path), copy)) return true;
        AR_LOG_ERROR("ASL: cannot write %s", path.c_str());
        return false;
    }));
    if (fprintf(mCamCsv[camera], "%lld,%s\n", (long long)tNs, name.c_str()) < 0) mFailed = true;
    return !mFailed;
}

bool AslWriter::addImu(const ImuSample& s) {
    if (!mImuCsv) {
        AR_LOG_ERROR("ASL: IMU sample refused, writer not open");
        return false;
    }
    // A success here may just mean the text reached the stream's buffer. A full disk can first
    // show when close() flushes the file.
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
    // w goes first in the file although the Quaternion constructor takes it last.
    if (fprintf(mTruthCsv,
                "%lld,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n",
                (long long)g.tNs, p[0], p[1], p[2], q.w, q.x, q.y, q.z, g.velocity[0], g.velocity[1], g.velocity[2],
                g.gyroBias[0], g.gyroBias[1], g.gyroBias[2], g.accelBias[0], g.accelBias[1], g.accelBias[2]) < 0)
        mFailed = true;
    return !mFailed;
}

// Takes results oldest first until at most `left` tasks remain. With eight allowed, addFrame
// passes 7, which leaves room for the one it starts next. get() blocks, so a slow oldest image
// holds up the caller even if later ones are done.
void AslWriter::waitForImages(size_t left) {
    for (; mImages.size() > left; mImages.pop_front())
        if (!mImages.front().get()) mFailed = true;
}

// The place where the outcome of the whole recording is known: the last images and the final flush
// can fail after every add call returned true. It resets its state, so a second call finds nothing
// open and returns true; the first result is the one to check.
bool AslWriter::close() {
    waitForImages(0);
    bool ok = !mFailed;
    FILE** files[4] = {&mCamCsv[0], &mCamCsv[1], &mImuCsv, &mTruthCsv};
    for (FILE** f : files) {
        if (!*f) continue;
        // A failed close is noted but the loop goes on, so the remaining files are still closed.
        if (fclose(*f) != 0) ok = false;
        *f = nullptr;
    }
    if (!ok) AR_LOG_ERROR("ASL: writing below %s failed", mRoot.c_str());
    mFailed = false;
    return ok;
}

// ---- reader ----------------------------------------------------------------

bool readAsl(const std::string& root, AslRecording& result, std::string* errorOut) {
    // Filled locally and moved into result at the very end; a failure at any step leaves the
    // caller's recording untouched.
    AslRecording out;
    std::string error;
    const std::string mav = root + "/mav0";
    // Captures error by reference, so it passes on whatever the failing step wrote. The message
    // goes either to the caller or to the log, not both.
    const auto fail = [&]() {
        if (errorOut)
            *errorOut = error;
        else
            AR_LOG_ERROR("ASL: %s", error.c_str());
        return false;
    };
    for (int i = 0; i < 2; ++i) {
        const std::string cam = kCamNames[i];
        if (!readCameraYaml(mav + "/" + cam + "/sensor.yaml", cam + "/sensor.yaml", out.cameras[size_t(i)], error))
            return fail();
        std::vector<AslFrame>& frames = out.frames[size_t(i)];
        // Rows are kept in file order, without sorting or a check that stamps increase, so
        // repeated stamps come through to the caller.
        const bool ok = readCsv(mav + "/" + cam + "/data.csv", cam + "/data.csv", 2,
                                [&frames](const std::vector<std::string>& p) {
                                    AslFrame f;
                                    std::string wrong = stamp(p[0], f.tNs);
                                    if (wrong.empty() && !safeFileName(p[1]))
                                        wrong = "field 2 is not a file name in data/: " + shownText(p[1]);
                                    if (wrong.empty()) {
                                        f.file = p[1];
                                        frames.push_back(f);
                                    }
                                    return wrong;
                                },
                                error);
        if (!ok) return fail();
    }
    if (!readImuYaml(mav + "/imu0/sensor.yaml", "imu0/sensor.yaml", out.imuInfo, error)) return fail();
    std::vector<ImuSample>& imu = out.imu;
    if (!readCsv(mav + "/imu0/data.csv", "imu0/data.csv", 7,
                 [&imu](const std::vector<std::string>& p) {
                     ImuSample s;
                     double v[6];
                     std::string wrong = stamp(p[0], s.tNs);
                     if (wrong.empty()) wrong = numbers(p, 1, v, 6);
                     if (wrong.empty()) {
                         s.gyro = Vec3(v[0], v[1], v[2]);
                         s.accel = Vec3(v[3], v[4], v[5]);
                         imu.push_back(s);
                     }
                     return wrong;
                 },
                 error))
        return fail();
    // The body's description holds nothing the replay uses, but a file that
    // is there must be YAML.
    std::error_code ec;
    if (std::filesystem::exists(mav + "/body.yaml", ec)) {
        YamlFields body("body.yaml");
        if (!body.load(mav + "/body.yaml")) {
            error = body.error();
            return fail();
        }
    }
    // The folder decides whether there is ground truth. Without it the recording is still valid;
    // with it, a missing or malformed data.csv fails the whole read.
    if (std::filesystem::is_directory(mav + "/state_groundtruth_estimate0", ec)) {
        std::vector<GroundTruthState>& gt = out.groundTruth;
        if (!readCsv(mav + "/state_groundtruth_estimate0/data.csv", "state_groundtruth_estimate0/data.csv", 17,
                     [&gt](const std::vector<std::string>& p) {
                         GroundTruthState g;
                         // Holds fields 2 to 17: position in 0 to 2, quaternion w, x, y, z in 3 to
                         // 6, velocity in 7 to 9, gyroscope bias in 10 to 12, accelerometer bias
                         // in 13 to 15.
                         double v[16];
                         std::string wrong = stamp(p[0], g.tNs);
                         if (wrong.empty()) wrong = numbers(p, 1, v, 16);
                         if (!wrong.empty()) return wrong;
                         // Rounded text gives norms slightly off 1, such as 0.9999, which the
                         // division below corrects. The wide limits catch rows that hold something
                         // else, including all zeros, which could not be normalised; an overflow
                         // to infinity fails the upper limit.
                         const double n = std::sqrt(v[3] * v[3] + v[4] * v[4] + v[5] * v[5] + v[6] * v[6]);
                         if (!(n > 0.5 && n < 2.0))
                             return std::string("fields 5 to 8 are not a unit quaternion (norm ") +
                                    std::to_string(n) + ")";
                         const Math::Quaternion<double> q(v[4] / n, v[5] / n, v[6] / n, v[3] / n);
                         Mat3 r;
                         q.toMatrix(r);
                         g.worldFromBody = Math::SE3<double>(Math::SO3<double>(r), Vec3(v[0], v[1], v[2]));
                         g.velocity = Vec3(v[7], v[8], v[9]);
                         g.gyroBias = Vec3(v[10], v[11], v[12]);
                         g.accelBias = Vec3(v[13], v[14], v[15]);
                         gt.push_back(g);
                         return std::string();
                     },
                     error))
            return fail();
        out.hasGroundTruth = true;
    }
    result = std::move(out);
    return true;
}

const char* aslPixelsName(AslPixels pixels) {
    switch (pixels) {
    case AslPixels::Grey8: return "8-bit grey";
    case AslPixels::Grey16: return "16-bit grey";
    case AslPixels::Rgb8: return "8-bit RGB";
    case AslPixels::Rgba8: return "8-bit RGBA";
    }
    return "";
}

// Checks from cheap to costly: camera index and name, file present, PNG header, size, and only
// then the decoding. That way each refusal can name its own cause. image may already have been
// changed when decoding fails; its stamp and camera id are set on success only.
bool readAslImage(const std::string& root, int camera, const AslFrame& frame, CV::Image8& image,
                  std::string* errorOut, AslPixels* pixels, const AslCamera* sensor) {
    std::string error;
    const auto fail = [&]() {
        if (errorOut)
            *errorOut = error;
        else
            AR_LOG_ERROR("ASL: %s", error.c_str());
        return false;
    };
    if (camera < 0 || camera > 1 || !safeFileName(frame.file)) {
        error = "image " + shownText(frame.file) + " of camera " + std::to_string(camera) + " refused";
        return fail();
    }
    const std::string name = std::string(kCamNames[camera]) + "/data/" + frame.file;
    const std::string path = root + "/mav0/" + name;
    // Checked here: the image reader waits a second before giving up on a missing file.
    int depth = 0, colour = 0;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        fclose(f);
    } else {
        error = name + ": cannot be read (" + std::strerror(errno) + ")";
        return fail();
    }
    uint32_t width = 0, height = 0;
    if (!pngLayout(path, depth, colour, width, height)) {
        error = name + ": not a PNG file";
        return fail();
    }
    // The size comes from the header, so a mismatch is refused before any pixels are decoded. With
    // a null sensor the size is not checked, and the image keeps whatever size it has.
    if (sensor && (width != uint32_t(sensor->width) || height != uint32_t(sensor->height))) {
        error = name + ": " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels where the camera's resolution is " + std::to_string(sensor->width) + " x " +
                std::to_string(sensor->height);
        return fail();
    }
    bool ok = false;
    AslPixels found = AslPixels::Grey8;
    if (colour == 0 && depth == 8) {
        ok = CV::ImageIO::readPNG(Common::Path(path), image, 1);
    } else if (colour == 0 && depth == 16) {
        found = AslPixels::Grey16;
        CV::Image16 wide;
        ok = CV::ImageIO::readPNG(Common::Path(path), wide, 1) &&
             image.allocPixels(wide.size(), Common::MEMORY_ALIGNMENT_16, false);
        // ok in the condition skips the copy when decoding or allocation failed, as the pixel
        // pointers could not be used then.
        for (int y = 0; ok && y < wide.height(); ++y) {
            // Rows are stepped by each image's own buffer width, which can be larger than the
            // visible width because of alignment, and may differ between the two images.
            const uint16_t* src = wide.pixels() + size_t(y) * wide.bufferSize()(0);
            uint8_t* dst = image.pixels() + size_t(y) * image.bufferSize()(0);
            // Keeps the high byte, without rounding: 65535 becomes 255, 256 becomes 1 and 255
            // becomes 0.
            for (int x = 0; x < wide.width(); ++x) dst[x] = uint8_t(src[x] >> 8);
        }
    } else if ((colour == 2 || colour == 6) && depth == 8) {
        found = colour == 2 ? AslPixels::Rgb8 : AslPixels::Rgba8;
        ok = CV::ImageIO::readImageConvertToLuminance(Common::Path(path), image, 1);
    } else {
        // Reached for layouts such as palette, grey with alpha, 16-bit RGB or grey below 8 bits.
        error = name + ": a " + layoutName(depth, colour) +
                " PNG; the replay takes 8-bit grey, 16-bit grey, 8-bit RGB or RGBA images";
        return fail();
    }
    if (!ok) {
        error = name + ": cannot be decoded as a " + layoutName(depth, colour) + " PNG";
        return fail();
    }
    if (pixels) *pixels = found;
    image.setDataTimestamp(frame.tNs);
    image.setCamId(CV::CamImageId(kCamNames[camera]));
    return true;
}

// Packs calibration values into the form AslWriter::open writes to sensor.yaml. distortionModel is
// not set here and keeps the default of AslCamera, so a caller with another model must set it
// afterwards.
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
    // rateHz has to be above zero, as both densities divide by it. A gyroscope variance of 0.0001
    // per sample at 100 Hz gives sqrt(0.000001) = 0.001; the walks do not depend on the rate. The
    // pose stays at the default of AslImu.
    imu.rateHz = rateHz;
    imu.gyroscopeNoiseDensity = std::sqrt(noise.gyroNoiseVariance / rateHz);
    imu.accelerometerNoiseDensity = std::sqrt(noise.accelNoiseVariance / rateHz);
    imu.gyroscopeRandomWalk = std::sqrt(noise.gyroBiasWalkVariance);
    imu.accelerometerRandomWalk = std::sqrt(noise.accelBiasWalkVariance);
    return imu;
}

} // namespace SceneGen
} // namespace AR
