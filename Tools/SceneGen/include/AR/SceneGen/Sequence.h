// A whole synthetic recording: the analytic trajectory seen by the stereo rig
// in the default room, IMU readings, ground truth, and the variants the
// end-to-end tests run (noise free, noisy, faults). Frames are produced one
// at a time into a sink, so long sequences need no memory for images.
#pragma once

#include "AR/SceneGen/Asl.h"
#include "AR/SceneGen/Imu.h"
#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace AR {
namespace SceneGen {

// Blackout: the noisy variant with both cameras black for a while, the IMU
// going on.
enum class Variant { NoiseFree, Noisy, Faults, Blackout };

// Text names "noise-free", "noisy", "faults", "blackout"; false for another name.
bool variantFromName(const std::string& name, Variant& variant);
const char* variantName(Variant variant);

// Motion names "default", "pan", "walk", "loop", "turn": the trajectory of
// SequenceConfig's defaultTrajectory, panTrajectory, walkTrajectory,
// loopTrajectory or turnTrajectory; false for another name.
bool trajectoryFromName(const std::string& name, TrajectoryConfig& trajectory);

// Fault times in seconds from the start of the sequence.
struct FaultPlan {
    double imuGapAt = 0.0, imuGapSeconds = 0.3; // no IMU samples
    double repeatedStampAt = 0.0;               // this frame pair gets the previous pair's stamp
    double darkAt = 0.0;
    int darkFrames = 3;                         // frame pairs, divided by 16
    double wrongSizeAt = 0.0;                   // one pair at half width and height
    double suspendAt = 0.0, suspendSeconds = 0.0; // no frames and no IMU
    double blackoutAt = 0.0, blackoutSeconds = 0.0; // black frames, IMU as usual (blackout variant)
    // In every variant: the gyroscope's reading about one body axis (0 x, 1 y,
    // 2 z) set to gyroSpikeRadPerS in each sample the first frame pair at or
    // after gyroSpikeAt holds (stamps after the previous pair's, up to its
    // own); 0 rad/s: no spike. Truth and the biases are those without it.
    double gyroSpikeAt = 0.0, gyroSpikeRadPerS = 0.0;
    int gyroSpikeAxis = 0;
};

// The cameras' exposure: every rendered grey times a gain, rounded and
// clipped at 255, before the image noise: a bright room, or a camera whose
// auto-exposure is still settling. The gain goes linearly from startGain at
// trajectory time 0 to gain at settleSeconds and stays there. The defaults
// leave the images as rendered.
struct Exposure {
    double gain = 1.0;
    double startGain = 1.0;
    double settleSeconds = 0.0;
};

// The gain of a frame seconds after trajectory time 0.
double exposureGain(const Exposure& exposure, double seconds);

// At 35%, 45%, 55%, 65% and 75% (for 8% of the duration) of the sequence;
// the blackout at 40% for 2 s.
FaultPlan defaultFaults(double durationSeconds);

struct SequenceConfig {
    double durationSeconds = 12.0;
    RigConfig rig;
    // Default: the body at (0, 0, 1.5) looking along +x (body axes as cam0's:
    // x right, y down, z forward), so the boxes and the panel are in view.
    TrajectoryConfig trajectory = defaultTrajectory();
    double imuRateHz = 1000.0;
    double groundTruthRateHz = 200.0;
    // Used by the noisy and fault variants; defaults are the filter's default
    // process noise (per-sample variances, bias walks per second) with
    // initial biases.
    ImuNoiseConfig imuNoise = defaultImuNoise();
    double imageNoiseSigma = 2.0; // grey levels, noisy and fault variants
    int supersample = 2;
    // Cell size of the room texture; 0 chooses 32 / fx m (16 px at 2 m),
    // clamped to 0.05 .. 0.4 m.
    double textureCell = 0.0;
    // The room's cell greys (the relocaliser tells the random one's corners apart).
    Texture texture = Texture::Checker;
    Variant variant = Variant::NoiseFree;
    Exposure exposure;
    // Empty: defaultFaults(durationSeconds).
    std::optional<FaultPlan> faults;
    int64_t startNs = 1000000000000; // stamp of trajectory time 0
    uint32_t seed = 1;               // image noise

    static TrajectoryConfig defaultTrajectory();
    // The default start and head motion with a yaw sweep of +-65 degrees
    // (period 10 s): the view is replaced every few seconds.
    static TrajectoryConfig panTrajectory();
    // The default start, a Lissajous walk of +-0.8 m by +-1.3 m (about 4 m of
    // path in 10 s) with a +-25 degree yaw sweep and the default head motion.
    static TrajectoryConfig walkTrajectory();
    // The default start and head motion on a closed lap of +-0.5 m by 0.8 m
    // with a yaw out to 90 degrees and back: the start view leaves the cameras
    // half-way and the lap ends kLoopSeconds after the ramp's start where it
    // began (the still time plus kLoopSeconds), then goes round again.
    static constexpr double kLoopSeconds = 8.0;
    static TrajectoryConfig loopTrajectory();
    // The default start and head motion with a steady turn to the left: one
    // full turn every kTurnSeconds once the ramp is done, so that the start
    // view comes back after every other view of the room has passed.
    static constexpr double kTurnSeconds = 6.0;
    static TrajectoryConfig turnTrajectory();
    static ImuNoiseConfig defaultImuNoise();
};

class SequenceSink {
public:
    virtual ~SequenceSink() = default;
    virtual bool frame(int camera, int64_t tNs, const CV::Image8& image) = 0;
    virtual bool imu(const ImuSample& sample) = 0;
    virtual bool groundTruth(const GroundTruthState& state) = 0;
};

struct SequenceInfo {
    size_t framePairs = 0;
    size_t imuSamples = 0;
    size_t groundTruthRows = 0;
};

// Streams the sequence in time order (IMU and truth up to each frame pair's
// stamp before the pair). The sink is called on the caller's thread only; the
// next frame pair is rendered on another meanwhile. False (ERROR line) for a
// bad configuration or when the sink refuses something.
bool generateSequence(const SequenceConfig& config, SequenceSink& sink, SequenceInfo* info = nullptr);

// The ASL folder of the sequence with ground truth, and the device XML of the
// rig next to mav0 as device.xml.
bool writeAslSequence(const SequenceConfig& config, const std::string& root, SequenceInfo* info = nullptr);

// The rig, camera sensor files and IMU sensor file the sequence is written with.
bool sequenceSensors(const SequenceConfig& config, Rig& rig, std::array<AslCamera, 2>& cameras, AslImu& imu);

} // namespace SceneGen
} // namespace AR
