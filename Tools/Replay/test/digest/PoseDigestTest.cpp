// The poses that the replay prints for one fixed generated sequence, compared
// with a stored digest: speed work on the tracker must not change a single bit
// of them. The sequence is written out here option by option, so that changes
// to the generator's or the driver's defaults do not move it. The mapper's
// threads make poses vary from run to run, so the driver's built-in
// configuration is taken with slice mapping and the relocaliser switched off.
//
// Updating the stored digest is a deliberate act, for a change that is meant
// to change poses: scripts/update-pose-digest.sh (or AR_UPDATE_POSE_DIGEST=1
// when running this test) rewrites the file.
#include "AR/Replay/Replay.h"

#include "AR/Common/ConfigNode.h"
#include "AR/Common/Logger.h"
#include "AR/SceneGen/Asl.h"
#include "AR/SceneGen/Sequence.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using AR::Common::Testing::TempDir;
using AR::SceneGen::Vec3;

// 4 s of 640x480 stereo at 30 Hz, the noisy variant (IMU noise and biases,
// image noise), 2 s still then the default head motion.
AR::SceneGen::SequenceConfig sequence() {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = 4.0;
    c.rig = AR::SceneGen::RigConfig();
    c.rig.width = 640;
    c.rig.height = 480;
    c.rig.fx = c.rig.fy = 448.0;
    c.rig.cx = 320.0;
    c.rig.cy = 240.0;
    c.rig.k1 = c.rig.k2 = c.rig.p1 = c.rig.p2 = 0.0;
    c.rig.baseline = 0.1;
    c.rig.rateHz = 30.0;
    c.rig.bodyToCam0 = AR::Math::SE3<double>(AR::Math::SO3<double>(), Vec3(-0.05, 0.0, 0.0));

    AR::SceneGen::TrajectoryConfig& t = c.trajectory;
    t.stillSeconds = 2.0;
    t.blendSeconds = 1.0;
    t.positionAmplitude = Vec3(0.10, 0.06, 0.04);
    t.positionFrequency = Vec3(0.25, 0.35, 0.45);
    t.attitudeAmplitude = Vec3(0.15, 0.20, 0.10);
    t.attitudeFrequency = Vec3(0.30, 0.20, 0.40);
    t.seed = 1;
    t.gravity = 9.81;
    // Looking along world +x from 1.5 m up (body axes as cam0's: x right, y down, z forward).
    const AR::SceneGen::Mat3 lookAlongX(0, 0, 1, -1, 0, 0, 0, -1, 0);
    t.start = AR::Math::SE3<double>(AR::Math::SO3<double>(lookAlongX, AR::Math::detail::NoEnforce()),
                                    Vec3(0.0, 0.0, 1.5));

    c.imuRateHz = 1000.0;
    c.groundTruthRateHz = 200.0;
    AR::SceneGen::ImuNoiseConfig& n = c.imuNoise;
    n.gyroNoiseVariance = 1e-5;
    n.accelNoiseVariance = 8e-4;
    n.gyroBiasWalkVariance = 2.25e-12;
    n.accelBiasWalkVariance = 1e-6;
    n.gyroBias0 = Vec3(0.002, -0.001, 0.0015);
    n.accelBias0 = Vec3(0.02, -0.03, 0.01);
    n.seed = 2;
    c.imageNoiseSigma = 2.0;
    c.supersample = 1;
    c.textureCell = 0.0;
    c.variant = AR::SceneGen::Variant::Noisy;
    c.faults.reset();
    c.startNs = 1000000000000;
    c.seed = 1;
    return c;
}

// 64-bit FNV-1a: enough to notice any changed byte, and no dependency.
uint64_t fnv1a(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// "frames N" and "fnv1a HEX" lines of the stored file.
struct Digest {
    size_t frames = 0;
    uint64_t hash = 0;
};

bool readDigest(const std::string& path, Digest& d) {
    std::ifstream in(path);
    std::string key;
    bool haveFrames = false, haveHash = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        words >> key;
        if (key == "frames")
            haveFrames = bool(words >> d.frames);
        else if (key == "fnv1a")
            haveHash = bool(words >> std::hex >> d.hash);
    }
    return haveFrames && haveHash;
}

bool writeDigest(const std::string& path, const Digest& d) {
    std::ofstream out(path);
    out << "# Poses (TUM lines) that the replay prints for the sequence of PoseDigestTest.cpp.\n"
           "# Rewritten only by scripts/update-pose-digest.sh, for a change meant to move poses.\n";
    char hex[32];
    std::snprintf(hex, sizeof hex, "%016" PRIx64, d.hash);
    out << "frames " << d.frames << "\nfnv1a " << hex << "\n";
    return bool(out);
}

TEST(PoseDigest, ReplayedPosesOfTheFixedSequenceAreUnchanged) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    TempDir dir;
    const std::string root = dir.path() + "/seq";
    ASSERT_TRUE(AR::SceneGen::writeAslSequence(sequence(), root));

    AR::SceneGen::AslRecording recording;
    ASSERT_TRUE(AR::SceneGen::readAsl(root, recording));
    AR::Common::ConfigNode config;
    ASSERT_TRUE(config.setFromXMLString(AR::Replay::configuration(nullptr, recording.imuInfo, false).c_str()));
    config.setDescendentAttribute("SFConfig.SliceMapping.enabled", "false");
    config.setDescendentAttribute("SFConfig.Relocator.enabled", "false");
    {
        std::ofstream file(dir.file("mapping-off.xml"));
        config.writeToXML(file, 2);
    }

    AR::Replay::Options o;
    o.folder = root;
    o.configFile = dir.file("mapping-off.xml");
    o.library = AR_TRACKER_LIBRARY;
    o.quiet = true;
    FILE* out = std::fopen(dir.file("poses.txt").c_str(), "w");
    FILE* err = std::fopen(dir.file("notes.txt").c_str(), "w");
    ASSERT_TRUE(out && err);
    const int code = AR::Replay::run(o, out, err);
    std::fclose(out);
    std::fclose(err);
    const std::string poses = AR::Common::Testing::readFile(dir.file("poses.txt"));
    const std::string notes = AR::Common::Testing::readFile(dir.file("notes.txt"));
    ASSERT_EQ(code, AR::Replay::EXIT_TRACKED) << notes;

    Digest now;
    now.hash = fnv1a(poses);
    for (char c : poses)
        now.frames += c == '\n';
    // 120 frames; the first has no tracked pose yet, and only tracked poses are printed.
    ASSERT_EQ(now.frames, 119u) << notes;

    const char* update = std::getenv("AR_UPDATE_POSE_DIGEST");
    if (update && std::string(update) == "1") {
        ASSERT_TRUE(writeDigest(AR_POSE_DIGEST_FILE, now)) << AR_POSE_DIGEST_FILE;
        std::printf("pose digest rewritten: %s\n", AR_POSE_DIGEST_FILE);
        return;
    }
    Digest stored;
    ASSERT_TRUE(readDigest(AR_POSE_DIGEST_FILE, stored)) << AR_POSE_DIGEST_FILE;
    EXPECT_EQ(now.frames, stored.frames);
    EXPECT_EQ(now.hash, stored.hash) << "the replayed poses changed; if that is meant, run "
                                        "scripts/update-pose-digest.sh. Poses now:\n"
                                     << poses;
}

} // namespace
