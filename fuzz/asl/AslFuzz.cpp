// Any bytes as one file of a valid ASL recording (the first byte picks which:
// a sensor.yaml, body.yaml, a CSV table, a frame's PNG) or as a Kalibr camchain
// or imu.yaml. The readers must refuse with a message or hand back values
// they checked, never crash, hang or read outside what they hold; a refused
// file leaves nothing half-read behind.
#include "AR/Common/Logger.h"
#include "AR/SceneGen/Asl.h"
#include "AR/SceneGen/Kalibr.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace AR::SceneGen;

const char* const kTargets[] = {
    "cam0/sensor.yaml", "imu0/sensor.yaml", "cam1/sensor.yaml", "body.yaml", "cam0/data.csv", "imu0/data.csv",
    "state_groundtruth_estimate0/data.csv", "cam0/data/0.png",
};
constexpr size_t kRecordingTargets = sizeof kTargets / sizeof kTargets[0];

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

// A small valid recording below /tmp, written once, and its files' bytes.
struct Recording {
    std::string root;
    std::string original[kRecordingTargets];
    Recording() {
        root = "/tmp/fuzz_asl_" + std::to_string(getpid());
        std::array<AslCamera, 2> cams;
        const AR::Math::SE3<double> body(AR::Math::SO3<double>(), Vec3(-0.05, 0, 0));
        cams[0] = aslCamera(body, 20.0, 8, 8, 6, 6, 4, 4, {0.01, 0, 0, 0});
        cams[1] = aslCamera(body * AR::Math::SE3<double>(AR::Math::SO3<double>(), Vec3(0.1, 0, 0)), 20.0, 8, 8, 6, 6,
                            4, 4, {0, 0, 0, 0});
        ImuNoiseConfig noise;
        noise.gyroNoiseVariance = 1e-5;
        AslWriter w;
        bool ok = w.open(root, cams, aslImu(200.0, noise), true);
        AR::CV::Image8 image(AR::Math::Vec2I(8, 8), 100);
        ok = ok && w.addFrame(0, 0, image) && w.addFrame(1, 0, image);
        ImuSample s;
        ok = ok && w.addImu(s);
        GroundTruthState g;
        ok = ok && w.addGroundTruth(g) && w.close();
        std::ofstream(root + "/mav0/body.yaml") << "%YAML:1.0\ncomment: the body\n";
        if (!ok)
            std::abort();
        for (size_t i = 0; i < kRecordingTargets; ++i)
            original[i] = readAll(root + "/mav0/" + kTargets[i]);
    }
    ~Recording() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
};

// Values a reader handed back must be the checked ones.
void checkRecording(const AslRecording& r) {
    for (const AslCamera& c : r.cameras)
        if (!(c.width >= 1 && c.height >= 1 && c.width <= 65535 && c.height <= 65535 && c.rateHz > 0.0 &&
              std::isfinite(c.fu) && std::isfinite(c.cv)))
            std::abort();
    if (!(r.imuInfo.rateHz > 0.0))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::OFF);
    static Recording recording;
    if (size == 0)
        return 0;
    const size_t target = data[0] % (kRecordingTargets + 2);
    ++data;
    --size;
    std::string error;
    if (target >= kRecordingTargets) {
        const std::string path = recording.root + "/calib.yaml";
        writeAll(path, data, size);
        if (target == kRecordingTargets) {
            KalibrCamchain chain;
            if (readKalibrCamchain(path, "calib.yaml", chain, error)) {
                AslRecording r;
                applyKalibrCamchain(chain, r);
            } else if (error.empty()) {
                std::abort();
            }
        } else {
            KalibrImu imu;
            if (readKalibrImu(path, "imu.yaml", imu, error) && !(imu.updateRateHz > 0.0))
                std::abort();
        }
        std::remove(path.c_str());
        return 0;
    }
    const std::string path = recording.root + "/mav0/" + kTargets[target];
    writeAll(path, data, size);
    AslRecording r;
    if (readAsl(recording.root, r, &error))
        checkRecording(r);
    else if (error.empty())
        std::abort();
    AR::CV::Image8 image;
    AslPixels pixels;
    if (readAslImage(recording.root, 0, AslFrame{0, "0.png"}, image, &error, &pixels)) {
        // The image holds what it says.
        volatile unsigned sum = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                sum = sum + image.pixels()[size_t(y) * image.bufferSize()(0) + size_t(x)];
    }
    const std::string& before = recording.original[target];
    writeAll(path, reinterpret_cast<const uint8_t*>(before.data()), before.size());
    return 0;
}
