// Writes a synthetic ASL recording with ground truth and the device XML.
// Exit codes: 0 written, 1 bad command line, 2 the folder is in use,
// 3 generation or writing failed.
#include "AR/Common/Logger.h"
#include "AR/SceneGen/CommandLine.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>

namespace {

const char* const kAbout =
    "Writes a synthetic stereo+IMU recording in the ASL (EuRoC) layout into FOLDER/mav0:\n"
    "cam0, cam1 (PNG, stamps in ns), imu0, the ground truth and the sensor.yaml files,\n"
    "and the device XML. Defaults: 12 s, 640x480 at 30 Hz, the noisy variant, the\n"
    "default motion, the checker texture, global shutter, supersample 2, seed 1.\n"
    "\n"
    "Exit codes: 0 written, 1 bad command line, 2 FOLDER/mav0 exists already,\n"
    "3 generation or writing failed.\n";

} // namespace

int main(int argc, char** argv) {
    using namespace AR::SceneGen;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            printf("%s\n\n%s", commandLineUsage(), kAbout);
            return 0;
        }
    }
    // Warnings and errors only: the camera set-up's fitting notes are noise here.
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    SequenceConfig config;
    // Realistic IMU and pixel noise unless asked otherwise, so that the ATE of
    // a replay says something about the tracker.
    config.variant = Variant::Noisy;
    std::string folder, error;
    if (!parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), config, folder, error)) {
        fprintf(stderr, "scenegen: %s\n%s\n", error.c_str(), commandLineUsage());
        return 1;
    }
    // Never mix with an earlier recording's files.
    struct stat st;
    if (stat((folder + "/mav0").c_str(), &st) == 0) {
        fprintf(stderr, "scenegen: %s/mav0 exists already\n", folder.c_str());
        return 2;
    }
    SequenceInfo info;
    if (!writeAslSequence(config, folder, &info)) {
        fprintf(stderr, "scenegen: writing the sequence to %s failed\n", folder.c_str());
        return 3;
    }
    fprintf(stderr, "scenegen: %s sequence of %.3f s, %zu frame pairs, %zu IMU samples, %zu ground-truth rows in %s\n",
            variantName(config.variant), config.durationSeconds, info.framePairs, info.imuSamples,
            info.groundTruthRows, folder.c_str());
    return 0;
}
