/*
 * Reads a stereo camera chain and an IMU noise model from YAML into plain structs, and copies such
 * structs onto the sensor descriptions of a recording. Both readers fill a local struct and assign
 * the caller's only at the end, so a failed read changes nothing there but the error text.
 * Problems collect in the YamlFields object, whose failed() decides the result and whose error()
 * supplies the message. The apply functions check nothing themselves and expect structs that were
 * read successfully.
 */
#include "AR/SceneGen/Kalibr.h"

#include "YamlFields.h"

namespace AR {
namespace SceneGen {

namespace {

// Fields are read one after another without stopping at a refusal; the verdict comes from a single
// failed() test before the values are used. With chained set, the camera may also bring its pose
// relative to the previous one.
bool readCamera(YamlFields& y, const std::string& key, bool chained, KalibrCamera& out) {
    YAML::Node cam;
    if (!y.map(y.root(), key, cam))
        return false;
    KalibrCamera c;
    std::string model, distortion;
    std::vector<long> res;
    std::vector<double> k, d;
    y.transform(cam, "T_cam_imu", c.camFromImu, key);
    if (chained && y.has(cam, "T_cn_cnm1")) {
        c.hasCamFromPrevious = true;
        y.transform(cam, "T_cn_cnm1", c.camFromPrevious, key);
    }
    // The time shift is optional: without the key, c keeps the value its type starts with.
    if (y.has(cam, "timeshift_cam_imu"))
        y.number(cam, "timeshift_cam_imu", c.timeshiftCamImu, key);
    if (y.text(cam, "camera_model", model, key) && model != "pinhole")
        y.refuse(key + ": camera_model",
                 "expected pinhole (the device XML has no other camera model), got '" + model + "'");
    if (y.text(cam, "distortion_model", distortion, key)) {
        if (distortion == "radtan")
            c.distortionModel = AslDistortion::RadialTangential;
        else if (distortion == "equidistant")
            c.distortionModel = AslDistortion::Equidistant;
        else
            y.refuse(key + ": distortion_model",
                     "expected radtan or equidistant (the device XML has no other distortion model), got '" +
                         distortion + "'");
    }
    y.numbers(cam, "intrinsics", 4, k, key);
    y.numbers(cam, "distortion_coeffs", 4, d, key);
    y.integers(cam, "resolution", 2, 1, 65535, res, key);
    // This test has to precede the copies below, which index k, d and res without looking at their
    // sizes.
    if (y.failed())
        return false;
    c.fu = k[0];
    c.fv = k[1];
    c.cu = k[2];
    c.cv = k[3];
    for (size_t i = 0; i < 4; ++i)
        c.distortion[i] = d[i];
    c.width = int(res[0]);
    c.height = int(res[1]);
    out = c;
    return true;
}

} // namespace

bool readKalibrCamchain(const std::string& path, const std::string& name, KalibrCamchain& out, std::string& error) {
    YamlFields y(name);
    KalibrCamchain chain;
    // cam1 is read only after cam0 succeeded. Its own result can be ignored because y.failed() is
    // asked next.
    if (y.load(path) && readCamera(y, "cam0", false, chain.cameras[0]))
        readCamera(y, "cam1", true, chain.cameras[1]);
    if (y.failed()) {
        error = y.error();
        return false;
    }
    out = chain;
    return true;
}

bool readKalibrImu(const std::string& path, const std::string& name, KalibrImu& out, std::string& error) {
    YamlFields y(name);
    KalibrImu imu;
    if (y.load(path)) {
        YAML::Node node = y.root();
        std::string at;
        // The noise values may stand under imu0 or directly at the root. In the first case node
        // moves to the inner map and the prefix for messages becomes imu0.
        if (y.has(node, "imu0") && y.map(node, "imu0", node))
            at = "imu0";
        const struct {
            const char* key;
            double* value;
        } fields[] = {{"accelerometer_noise_density", &imu.accelerometerNoiseDensity},
                      {"accelerometer_random_walk", &imu.accelerometerRandomWalk},
                      {"gyroscope_noise_density", &imu.gyroscopeNoiseDensity},
                      {"gyroscope_random_walk", &imu.gyroscopeRandomWalk},
                      {"update_rate", &imu.updateRateHz}};
        // The positive check runs only on values that number() accepted. Written as !(v > 0.0), it
        // refuses NaN as well as zero and negative numbers.
        for (const auto& f : fields)
            if (y.number(node, f.key, *f.value, at) && !(*f.value > 0.0))
                y.refuse((at.empty() ? "" : at + ": ") + f.key,
                         "expected a positive number, got " + describeYaml(node[f.key]));
    }
    if (y.failed()) {
        error = y.error();
        return false;
    }
    out = imu;
    return true;
}

void applyKalibrCamchain(const KalibrCamchain& chain, AslRecording& recording) {
    // With imu0 as the body, each camera's T_BS is its T_imu_cam.
    const Math::SE3<double> body0 = chain.cameras[0].camFromImu.inverse();
    const KalibrCamera& c1 = chain.cameras[1];
    // The chained pose gives T_cam1_imu = T_cn_cnm1 * T_cam0_imu, and the inverse of that product
    // is body0 times the inverse of T_cn_cnm1. When present, it takes precedence over cam1's own
    // T_cam_imu.
    const Math::SE3<double> body1 =
        c1.hasCamFromPrevious ? body0 * c1.camFromPrevious.inverse() : c1.camFromImu.inverse();
    recording.imuInfo.bodyToSensor = Math::SE3<double>();
    for (size_t i = 0; i < 2; ++i) {
        const KalibrCamera& k = chain.cameras[i];
        AslCamera& a = recording.cameras[i];
        a.bodyToSensor = i == 0 ? body0 : body1;
        a.width = k.width;
        a.height = k.height;
        a.fu = k.fu;
        a.fv = k.fv;
        a.cu = k.cu;
        a.cv = k.cv;
        a.distortionModel = k.distortionModel;
        a.distortion = k.distortion;
    }
}

void applyKalibrImu(const KalibrImu& imu, AslImu& info) {
    info.accelerometerNoiseDensity = imu.accelerometerNoiseDensity;
    info.accelerometerRandomWalk = imu.accelerometerRandomWalk;
    info.gyroscopeNoiseDensity = imu.gyroscopeNoiseDensity;
    info.gyroscopeRandomWalk = imu.gyroscopeRandomWalk;
    info.rateHz = imu.updateRateHz;
}

} // namespace SceneGen
} // namespace AR
