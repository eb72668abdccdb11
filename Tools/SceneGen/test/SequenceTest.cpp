#include "AR/SceneGen/Metrics.h"
#include "AR/SceneGen/Sequence.h"

#include "LogCapture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

namespace AR {
namespace SceneGen {
namespace {

struct Recorded {
    int64_t tNs;
    int camera, width, height, maxGrey;
    size_t imuBefore; // IMU samples delivered before this frame
};

class MemorySink : public SequenceSink {
public:
    bool frame(int camera, int64_t tNs, const CV::Image8& image) override {
        int m = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                m = std::max(m, int(image.pixels()[size_t(y) * image.bufferSize()(0) + x]));
        frames.push_back({tNs, camera, image.width(), image.height(), m, imuStamps.size()});
        if (camera == 0) firstPixels.push_back(image.pixels()[size_t(20) * image.bufferSize()(0) + 30]);
        return true;
    }
    bool imu(const ImuSample& s) override {
        imuSamples.push_back(s);
        imuStamps.push_back(s.tNs);
        return true;
    }
    bool groundTruth(const GroundTruthState& g) override {
        truth.push_back(g);
        return true;
    }
    std::vector<Recorded> frames;
    std::vector<int> firstPixels;
    std::vector<int64_t> imuStamps;
    std::vector<ImuSample> imuSamples;
    std::vector<GroundTruthState> truth;
};

const uint64_t kDefaultFramesHash = 0x36e632e3a87f925eull;

SequenceConfig tiny(double seconds, Variant v) {
    SequenceConfig c;
    c.durationSeconds = seconds;
    c.rig.width = 64;
    c.rig.height = 48;
    c.rig.rateHz = 20.0;
    c.supersample = 1;
    c.variant = v;
    return c;
}

TEST(Sequence, NoiseFreeStreamsInTimeOrderWithExactTruth) {
    const SequenceConfig c = tiny(2.5, Variant::NoiseFree);
    MemorySink sink;
    SequenceInfo info;
    ASSERT_TRUE(generateSequence(c, sink, &info));
    EXPECT_EQ(info.framePairs, 50u);
    EXPECT_EQ(info.imuSamples, 2500u);
    EXPECT_EQ(info.groundTruthRows, 500u);
    ASSERT_EQ(sink.frames.size(), 100u);
    for (size_t k = 0; k < sink.frames.size(); ++k) {
        const Recorded& f = sink.frames[k];
        EXPECT_EQ(f.tNs, c.startNs + int64_t(k / 2) * 50000000);
        EXPECT_EQ(f.camera, int(k % 2));
        EXPECT_EQ(f.width, 64);
        // Every IMU sample up to the frame's stamp comes first, none after it.
        ASSERT_GT(f.imuBefore, 0u);
        EXPECT_LE(sink.imuStamps[f.imuBefore - 1], f.tNs);
        if (f.imuBefore < sink.imuStamps.size()) {
            EXPECT_GT(sink.imuStamps[f.imuBefore], f.tNs);
        }
    }
    const Trajectory traj = *Trajectory::create(c.trajectory);
    for (size_t k = 0; k < sink.truth.size(); k += 37) {
        const GroundTruthState& g = sink.truth[k];
        EXPECT_EQ(g.tNs, c.startNs + int64_t(k) * 5000000);
        const TrajectoryState s = traj.at(double(g.tNs - c.startNs) * 1e-9);
        EXPECT_EQ(Math::sqrLength(g.worldFromBody.translation() - s.p), 0.0);
        EXPECT_EQ(Math::sqrLength(g.velocity - s.v), 0.0);
        EXPECT_EQ(Math::sqrLength(g.gyroBias), 0.0);
    }
    // The readings are the means over the periods that end at their stamps:
    // while still, no rate and the specific force R0^T (0, 0, g); moving
    // later, the trajectory's own.
    const Vec3 still = c.trajectory.start.rotation().matrix().T() * Vec3(0.0, 0.0, c.trajectory.gravity);
    for (size_t k = 0; k < sink.imuSamples.size(); k += 97) {
        const ImuSample& m = sink.imuSamples[k];
        const double t = double(m.tNs - c.startNs) * 1e-9;
        Vec3 gyro, accel;
        traj.meanImu(t, 1.0 / c.imuRateHz, gyro, accel);
        if (t < c.trajectory.stillSeconds) {
            EXPECT_EQ(Math::sqrLength(m.gyro), 0.0) << t;
            EXPECT_LT(Math::length(m.accel - still), 1e-12) << t;
        }
        EXPECT_LT(Math::length(m.gyro - gyro), 1e-12) << t;
        EXPECT_LT(Math::length(m.accel - accel), 1e-12) << t;
    }
    // Still for two seconds, moving after.
    EXPECT_EQ(sink.firstPixels[0], sink.firstPixels[39]);
    EXPECT_NE(sink.firstPixels[0], sink.firstPixels[49]);
}

// Each streamed frame is the rig's view from the ground-truth row of its own
// stamp, so that a tracker's pose at a frame can be held against that row.
TEST(Sequence, FramesShowTheViewFromTheTruthAtTheirStamps) {
    class Keeper : public SequenceSink {
    public:
        bool frame(int camera, int64_t tNs, const CV::Image8& image) override {
            frames.push_back({camera, tNs, image});
            return true;
        }
        bool imu(const ImuSample&) override { return true; }
        bool groundTruth(const GroundTruthState& g) override {
            truth.push_back(g);
            return true;
        }
        struct Frame {
            int camera;
            int64_t tNs;
            CV::Image8 image;
        };
        std::vector<Frame> frames;
        std::vector<GroundTruthState> truth;
    };
    SequenceConfig c = tiny(3.0, Variant::NoiseFree);
    c.trajectory = SequenceConfig::panTrajectory();
    Keeper sink;
    ASSERT_TRUE(generateSequence(c, sink));
    Rig rig(CV::CalibrationInfo{});
    ASSERT_TRUE(makeRig(c.rig, rig));
    Renderer renderer;
    ASSERT_TRUE(renderer.init(rig, c.rig, c.supersample));
    // The generator's texture cell for this rig: 32 / fx clamped to 0.4 m.
    const Scene scene = defaultScene(0.4, c.texture);
    auto truthAt = [&](int64_t t) -> const GroundTruthState* {
        for (const GroundTruthState& g : sink.truth)
            if (g.tNs == t) return &g;
        return nullptr;
    };
    auto same = [](const CV::Image8& a, const CV::Image8& b) {
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixels()[size_t(y) * a.bufferSize()(0) + x] != b.pixels()[size_t(y) * b.bufferSize()(0) + x])
                    return false;
        return true;
    };
    size_t checked = 0;
    // Moving frames (after the 2 s still start), both cameras.
    for (const Keeper::Frame& f : sink.frames) {
        if (f.tNs < c.startNs + 2300000000) continue;
        SCOPED_TRACE(f.tNs);
        const GroundTruthState* g = truthAt(f.tNs);
        const GroundTruthState* earlier = truthAt(f.tNs - 50000000);
        ASSERT_TRUE(g && earlier);
        CameraFrame view, before;
        ASSERT_TRUE(renderer.render(scene, g->worldFromBody, f.camera, view));
        ASSERT_TRUE(renderer.render(scene, earlier->worldFromBody, f.camera, before));
        EXPECT_TRUE(same(f.image, view.image));
        // The motion is visible from one frame to the next: the check has teeth.
        EXPECT_FALSE(same(f.image, before.image));
        ++checked;
    }
    EXPECT_EQ(checked, 28u);
}

TEST(Sequence, NoisyVariantAddsImageAndImuNoiseWithBiasTruth) {
    MemorySink clean, noisy;
    ASSERT_TRUE(generateSequence(tiny(0.5, Variant::NoiseFree), clean));
    const SequenceConfig c = tiny(0.5, Variant::Noisy);
    ASSERT_TRUE(generateSequence(c, noisy));
    ASSERT_EQ(clean.firstPixels.size(), noisy.firstPixels.size());
    int differ = 0;
    for (size_t k = 0; k < clean.firstPixels.size(); ++k) differ += clean.firstPixels[k] != noisy.firstPixels[k];
    EXPECT_GT(differ, 3);
    EXPECT_EQ(Math::sqrLength(noisy.truth[0].gyroBias - c.imuNoise.gyroBias0), 0.0);
    EXPECT_EQ(Math::sqrLength(noisy.truth[0].accelBias - c.imuNoise.accelBias0), 0.0);
    // The reading minus its truth biases is the closed form plus zero-mean noise.
    double mean = 0;
    for (size_t k = 0; k < noisy.imuSamples.size(); ++k)
        mean += noisy.imuSamples[k].gyro[0] - noisy.imuSamples[k].gyroBias[0] - clean.imuSamples[k].gyro[0];
    EXPECT_NEAR(mean / double(noisy.imuSamples.size()), 0.0, 4.0 * std::sqrt(1e-5 / 500.0));
}

TEST(Sequence, FaultVariantPlacesEachFault) {
    SequenceConfig c = tiny(6.0, Variant::Faults);
    const FaultPlan f = defaultFaults(6.0);
    MemorySink sink;
    ASSERT_TRUE(generateSequence(c, sink));
    auto at = [&](double s) { return c.startNs + int64_t(std::llround(s * 1e9)); };
    // IMU: nothing in the gap or the suspension, but truth all along.
    for (int64_t t : sink.imuStamps) {
        EXPECT_FALSE(t >= at(f.imuGapAt) && t < at(f.imuGapAt + 0.3)) << t;
        EXPECT_FALSE(t >= at(f.suspendAt) && t < at(f.suspendAt + f.suspendSeconds)) << t;
    }
    EXPECT_EQ(sink.imuStamps.size(), size_t(6000 - 300 - 480));
    EXPECT_EQ(sink.truth.size(), 1200u);
    int repeated = 0, dark = 0, small = 0, suspended = 0;
    for (size_t k = 2; k < sink.frames.size(); k += 2) repeated += sink.frames[k].tNs == sink.frames[k - 2].tNs;
    for (const Recorded& r : sink.frames) {
        dark += r.maxGrey <= 15;
        small += r.width == 32 && r.height == 24;
        suspended += r.tNs >= at(f.suspendAt) && r.tNs < at(f.suspendAt + f.suspendSeconds);
    }
    EXPECT_EQ(repeated, 1);
    EXPECT_EQ(dark, 2 * f.darkFrames);
    EXPECT_EQ(small, 2);
    EXPECT_EQ(suspended, 0);
    EXPECT_EQ(sink.frames.size(), size_t(2 * (120 - 10)));
}

// Black frames in both cameras for the blackout's span, nothing else
// missing: every IMU sample and frame pair is there.
TEST(Sequence, BlackoutVariantDarkensBothCamerasAndKeepsTheImu) {
    SequenceConfig c = tiny(6.0, Variant::Blackout);
    FaultPlan f;
    f.blackoutAt = 2.0;
    f.blackoutSeconds = 1.5;
    c.faults = f;
    MemorySink sink;
    ASSERT_TRUE(generateSequence(c, sink));
    auto at = [&](double s) { return c.startNs + int64_t(std::llround(s * 1e9)); };
    EXPECT_EQ(sink.imuStamps.size(), 6000u);
    EXPECT_EQ(sink.frames.size(), 240u);
    size_t black = 0;
    for (const Recorded& r : sink.frames) {
        const bool inside = r.tNs >= at(2.0) && r.tNs < at(3.5);
        EXPECT_EQ(r.maxGrey == 0, inside) << r.tNs;
        black += inside;
    }
    EXPECT_EQ(black, 2u * 30u);
    const FaultPlan d = defaultFaults(10.0);
    EXPECT_DOUBLE_EQ(d.blackoutAt, 4.0);
    EXPECT_DOUBLE_EQ(d.blackoutSeconds, 2.0);
}

// A rolling-shutter sequence renders each row at its own exposure time: the
// pair differs from the global-shutter one while the head moves, not while
// it is still.
TEST(Sequence, RollingShutterRigRendersWhileMoving) {
    SequenceConfig global = tiny(4.0, Variant::NoiseFree), rolling = global;
    rolling.rig.lineTime = 1e-3;
    MemorySink g, r;
    ASSERT_TRUE(generateSequence(global, g));
    ASSERT_TRUE(generateSequence(rolling, r));
    ASSERT_EQ(g.firstPixels.size(), r.firstPixels.size());
    int stillDiffer = 0, movingDiffer = 0;
    for (size_t k = 0; k < g.firstPixels.size(); ++k)
        (k < 30 ? stillDiffer : movingDiffer) += g.firstPixels[k] != r.firstPixels[k];
    EXPECT_EQ(stillDiffer, 0);
    EXPECT_GT(movingDiffer, 0);
}

// Every pixel of every frame, FNV-1a.
class HashSink : public SequenceSink {
public:
    bool frame(int, int64_t, const CV::Image8& image) override {
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                hash ^= image.pixels()[size_t(y) * image.bufferSize()(0) + x];
                hash *= 1099511628211ull;
            }
        return true;
    }
    bool imu(const ImuSample&) override { return true; }
    bool groundTruth(const GroundTruthState&) override { return true; }
    uint64_t hash = 1469598103934665603ull;
};

// The texture choice reaches the frames; the default is the checker and its
// frames are byte for byte the ones the generator wrote before the choice
// existed, so no figure measured on them moves.
TEST(Sequence, TextureChoiceKeepsTheDefaultFrames) {
    const SequenceConfig c = tiny(0.5, Variant::Noisy);
    SequenceConfig checker = c, random = c;
    checker.texture = Texture::Checker;
    random.texture = Texture::Random;
    HashSink d, k, r, again;
    ASSERT_TRUE(generateSequence(c, d));
    ASSERT_TRUE(generateSequence(checker, k));
    ASSERT_TRUE(generateSequence(random, r));
    ASSERT_TRUE(generateSequence(random, again));
    EXPECT_EQ(d.hash, kDefaultFramesHash);
    EXPECT_EQ(k.hash, d.hash);
    EXPECT_NE(r.hash, d.hash);
    EXPECT_EQ(again.hash, r.hash);
}

// The exposure multiplies each frame's rendered greys by its gain before the
// noise: the start gain at time 0, linear to the final gain at the settling
// time, the final gain after it; a gain of 1 leaves the default frames.
TEST(Sequence, ExposureScalesEachFrameByItsGain) {
    Exposure settling;
    settling.gain = 1.0;
    settling.startGain = 3.0;
    settling.settleSeconds = 0.2;
    EXPECT_EQ(exposureGain(settling, 0.0), 3.0);
    EXPECT_DOUBLE_EQ(exposureGain(settling, 0.05), 2.5);
    EXPECT_EQ(exposureGain(settling, 0.2), 1.0);
    EXPECT_EQ(exposureGain(settling, 7.0), 1.0);
    EXPECT_EQ(exposureGain(Exposure(), 0.0), 1.0);

    const SequenceConfig plain = tiny(0.5, Variant::NoiseFree);
    SequenceConfig bright = plain, settled = plain, unity = plain;
    bright.exposure.gain = bright.exposure.startGain = 1.5;
    settled.exposure = settling;
    unity.exposure.settleSeconds = 0.3;
    MemorySink p, b, s;
    HashSink d, u;
    ASSERT_TRUE(generateSequence(plain, p));
    ASSERT_TRUE(generateSequence(bright, b));
    ASSERT_TRUE(generateSequence(settled, s));
    ASSERT_TRUE(generateSequence(plain, d));
    ASSERT_TRUE(generateSequence(unity, u));
    EXPECT_EQ(u.hash, d.hash);
    ASSERT_EQ(p.firstPixels.size(), 10u);
    ASSERT_EQ(b.firstPixels.size(), p.firstPixels.size());
    ASSERT_EQ(s.firstPixels.size(), p.firstPixels.size());
    for (size_t k = 0; k < p.firstPixels.size(); ++k) {
        SCOPED_TRACE(k);
        const double gain = exposureGain(settling, 0.05 * double(k));
        EXPECT_EQ(b.firstPixels[k], std::min(255, int(std::floor(p.firstPixels[k] * 1.5 + 0.5))));
        EXPECT_EQ(s.firstPixels[k], std::min(255, int(std::floor(p.firstPixels[k] * gain + 0.5))));
    }
}

// The spike replaces one axis of the gyroscope's reading in exactly the
// samples streamed with one frame pair, the first at or after its time: at
// rest and while moving, on the frame's stamp and between stamps. Every other
// reading, the frames and the truth are those of the run without it.
TEST(Sequence, GyroSpikeSetsOneAxisForOneFramesSamples) {
    struct Case {
        const char* name;
        double at;
        int axis;
        double spikeAt; // the stamp of the frame that must carry it, s
    };
    const Case cases[] = {
        {"at rest, on a frame's stamp, x", 1.0, 0, 1.0},
        {"moving, between two stamps, y", 2.51, 1, 2.55},
        {"at the first frame, z", 0.0, 2, 0.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const SequenceConfig plain = tiny(3.0, Variant::Noisy);
        SequenceConfig spiked = plain;
        FaultPlan f;
        f.gyroSpikeAt = k.at;
        f.gyroSpikeRadPerS = 33.0;
        f.gyroSpikeAxis = k.axis;
        spiked.faults = f;
        MemorySink a, b;
        HashSink ha, hb;
        ASSERT_TRUE(generateSequence(plain, a));
        ASSERT_TRUE(generateSequence(spiked, b));
        ASSERT_TRUE(generateSequence(plain, ha));
        ASSERT_TRUE(generateSequence(spiked, hb));
        EXPECT_EQ(ha.hash, hb.hash);
        ASSERT_EQ(a.imuSamples.size(), b.imuSamples.size());
        ASSERT_EQ(a.truth.size(), b.truth.size());
        for (size_t i = 0; i < a.truth.size(); ++i)
            ASSERT_EQ(Math::sqrLength(a.truth[i].worldFromBody.translation() - b.truth[i].worldFromBody.translation()),
                      0.0);
        // The samples the sink got after the frame before the spiked one and
        // up to the spiked frame itself.
        const int64_t frameNs = plain.startNs + int64_t(std::llround(k.spikeAt * 1e9));
        size_t carrier = b.frames.size();
        for (size_t i = 0; i < b.frames.size(); i += 2)
            if (b.frames[i].tNs == frameNs) carrier = i;
        ASSERT_LT(carrier, b.frames.size());
        const size_t from = carrier >= 2 ? b.frames[carrier - 2].imuBefore : 0, to = b.frames[carrier].imuBefore;
        EXPECT_EQ(to - from, carrier >= 2 ? 50u : 1u);
        size_t moving = 0;
        for (size_t i = 0; i < a.imuSamples.size(); ++i) {
            const bool in = i >= from && i < to;
            for (int axis = 0; axis < 3; ++axis) {
                const double expected = in && axis == k.axis ? 33.0 : a.imuSamples[i].gyro[axis];
                ASSERT_EQ(b.imuSamples[i].gyro[axis], expected) << i << " axis " << axis;
            }
            ASSERT_EQ(Math::sqrLength(b.imuSamples[i].accel - a.imuSamples[i].accel), 0.0);
            ASSERT_EQ(Math::sqrLength(b.imuSamples[i].gyroBias - a.imuSamples[i].gyroBias), 0.0);
            if (in) moving += Math::length(a.truth[0].worldFromBody.translation() -
                                           a.truth[std::min(a.truth.size() - 1, i / 5)].worldFromBody.translation()) >
                              1e-4;
        }
        // The moving case is spiked while the truth has left the still pose.
        EXPECT_EQ(moving > 0, k.spikeAt > 2.0);
    }
}

TEST(Sequence, AslFolderReadsBackWithGroundTruthAndDeviceXml) {
    Common::Testing::TempDir dir;
    SequenceConfig c = tiny(0.5, Variant::Noisy);
    SequenceInfo info;
    ASSERT_TRUE(writeAslSequence(c, dir.path(), &info));
    struct stat st;
    EXPECT_EQ(stat((dir.path() + "/device.xml").c_str(), &st), 0);
    AslRecording r;
    ASSERT_TRUE(readAsl(dir.path(), r));
    EXPECT_EQ(r.frames[0].size(), info.framePairs);
    EXPECT_EQ(r.frames[1].size(), 10u);
    EXPECT_EQ(r.imu.size(), info.imuSamples);
    ASSERT_TRUE(r.hasGroundTruth);
    EXPECT_EQ(r.groundTruth.size(), info.groundTruthRows);
    EXPECT_EQ(r.cameras[0].width, 64);
    EXPECT_NEAR(r.cameras[1].bodyToSensor.translation()[0], 0.05, 1e-12);
    EXPECT_NEAR(r.imuInfo.gyroscopeNoiseDensity, std::sqrt(1e-5 / 1000.0), 1e-15);
    CV::Image8 im;
    ASSERT_TRUE(readAslImage(dir.path(), 1, r.frames[1][3], im));
    EXPECT_EQ(im.width(), 64);
    // The truth read back scores itself perfectly.
    std::vector<StampedPose> truth;
    for (const GroundTruthState& g : r.groundTruth) truth.push_back({g.tNs, g.worldFromBody});
    TrajectoryErrors e;
    ASSERT_TRUE(evaluateTrajectory(truth, truth, 1.0, 10000000, e));
    EXPECT_LT(e.ateRmse, 1e-12);
}

TEST(Sequence, RefusesBadConfigurations) {
    struct Case {
        const char* name;
        void (*edit)(SequenceConfig&);
    };
    const Case cases[] = {
        {"zero duration", [](SequenceConfig& c) { c.durationSeconds = 0.0; }},
        {"truth faster than the IMU", [](SequenceConfig& c) { c.groundTruthRateHz = 2000.0; }},
        {"negative image noise", [](SequenceConfig& c) { c.imageNoiseSigma = -1.0; }},
        {"bad rig", [](SequenceConfig& c) { c.rig.width = 2; }},
        {"frame rate too low for a stamp", [](SequenceConfig& c) { c.rig.rateHz = 1e-300; }},
        // Frames less than 1 ns apart would share their stamps.
        {"frame rate too high for a stamp", [](SequenceConfig& c) {
             c.durationSeconds = 1e-6;
             c.rig.rateHz = 1e10;
         }},
        {"more frames than the IMU's limit of samples", [](SequenceConfig& c) { c.rig.rateHz = 1e9; }},
        {"bad supersample", [](SequenceConfig& c) { c.supersample = 0; }},
        {"bad trajectory", [](SequenceConfig& c) { c.trajectory.gravity = -9.81; }},
        {"gyro spike about a fourth axis", [](SequenceConfig& c) {
             c.faults = FaultPlan();
             c.faults->gyroSpikeRadPerS = 10.0;
             c.faults->gyroSpikeAxis = 3;
         }},
        {"gyro spike before the start", [](SequenceConfig& c) {
             c.faults = FaultPlan();
             c.faults->gyroSpikeRadPerS = 10.0;
             c.faults->gyroSpikeAt = -1.0;
         }},
        {"negative exposure", [](SequenceConfig& c) { c.exposure.gain = -1.0; }},
        {"exposure not finite", [](SequenceConfig& c) { c.exposure.startGain = std::nan(""); }},
        {"exposure settling for ever", [](SequenceConfig& c) { c.exposure.settleSeconds = HUGE_VAL; }},
        {"gyro spike not finite", [](SequenceConfig& c) {
             c.faults = FaultPlan();
             c.faults->gyroSpikeRadPerS = HUGE_VAL;
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        SequenceConfig c = tiny(0.2, Variant::NoiseFree);
        k.edit(c);
        MemorySink sink;
        Common::Testing::LogCapture log;
        EXPECT_FALSE(generateSequence(c, sink));
        EXPECT_TRUE(log.contains("refused"));
        EXPECT_TRUE(sink.frames.empty());
    }
    // Nothing is written for a refused configuration.
    Common::Testing::TempDir dir;
    SequenceConfig bad = tiny(0.2, Variant::NoiseFree);
    bad.imuRateHz = 0.0;
    Common::Testing::LogCapture log;
    EXPECT_FALSE(writeAslSequence(bad, dir.path()));
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/mav0").c_str(), &st), 0);
    Variant v;
    EXPECT_TRUE(variantFromName("faults", v));
    EXPECT_EQ(v, Variant::Faults);
    EXPECT_TRUE(variantFromName("blackout", v));
    EXPECT_EQ(v, Variant::Blackout);
    EXPECT_STREQ(variantName(Variant::Blackout), "blackout");
    EXPECT_FALSE(variantFromName("Faults", v));
}

} // namespace
} // namespace SceneGen
} // namespace AR
