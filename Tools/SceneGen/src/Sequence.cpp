/*
 * Generates a synthetic recording of two cameras and an IMU moving along a computed trajectory,
 * and hands it to a sink piece by piece. generateSequence checks the configuration, samples the
 * IMU once without and once with gaps, then walks through the frames. Ahead of each image pair it
 * sends the IMU samples and ground truth up to that pair's stamp, so a sink has the motion data
 * before the picture it belongs to. Gain, noise and faults are put on after rendering, which lets
 * one rendered view serve several frames. writeAslSequence runs the same generator into a writer
 * on disk.
 */
#include "AR/SceneGen/Sequence.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>
#include <future>

namespace AR {
namespace SceneGen {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;
}

// Compares with variantName, so a new variant has to be added both there and to this list. An
// unknown name leaves variant unchanged.
bool variantFromName(const std::string& name, Variant& variant) {
    for (Variant v : {Variant::NoiseFree, Variant::Noisy, Variant::Faults, Variant::Blackout})
        if (name == variantName(v)) {
            variant = v;
            return true;
        }
    return false;
}

// An unknown name returns false and leaves trajectory as it was.
bool trajectoryFromName(const std::string& name, TrajectoryConfig& trajectory) {
    if (name == "default") trajectory = SequenceConfig::defaultTrajectory();
    else if (name == "pan") trajectory = SequenceConfig::panTrajectory();
    else if (name == "walk") trajectory = SequenceConfig::walkTrajectory();
    else if (name == "loop") trajectory = SequenceConfig::loopTrajectory();
    else if (name == "turn") trajectory = SequenceConfig::turnTrajectory();
    else return false;
    return true;
}

const char* variantName(Variant v) {
    switch (v) {
    case Variant::NoiseFree: return "noise-free";
    case Variant::Noisy: return "noisy";
    case Variant::Faults: return "faults";
    case Variant::Blackout: return "blackout";
    }
    return "unknown";
}

FaultPlan defaultFaults(double d) {
    FaultPlan f;
    f.imuGapAt = 0.35 * d;
    f.repeatedStampAt = 0.45 * d;
    f.darkAt = 0.55 * d;
    f.wrongSizeAt = 0.65 * d;
    f.suspendAt = 0.75 * d;
    f.suspendSeconds = 0.08 * d;
    f.blackoutAt = 0.4 * d;
    f.blackoutSeconds = 2.0;
    return f;
}

TrajectoryConfig SequenceConfig::defaultTrajectory() {
    TrajectoryConfig t;
    // Read row by row: the body's z axis points along world x and its y axis along negative world
    // z.
    const Mat3 lookAlongX(0, 0, 1, -1, 0, 0, 0, -1, 0);
    t.start = Math::SE3<double>(Math::SO3<double>(lookAlongX, Math::detail::NoEnforce()), Vec3(0.0, 0.0, 1.5));
    return t;
}

TrajectoryConfig SequenceConfig::panTrajectory() {
    TrajectoryConfig t = defaultTrajectory();
    t.yawAmplitude = 65.0 * kDegree;
    t.yawFrequency = 0.1;
    return t;
}

// The x and y sweeps repeat together after 1 / 0.03 = 33.3 s, but with the yaw at 0.13 Hz the
// whole pattern takes 100 s to come round.
TrajectoryConfig SequenceConfig::walkTrajectory() {
    TrajectoryConfig t = defaultTrajectory();
    t.sweepAmplitude = Vec3(0.8, 1.3, 0.0);
    t.sweepFrequency = Vec3(0.09, 0.06, 0.0);
    t.yawAmplitude = 25.0 * kDegree;
    t.yawFrequency = 0.13;
    return t;
}

TrajectoryConfig SequenceConfig::loopTrajectory() {
    TrajectoryConfig t = defaultTrajectory();
    // x at twice the rate of y and yaw: one closed lap of kLoopSeconds that
    // comes back to the still pose's place and heading (head motion aside).
    const double f = 1.0 / (2.0 * kLoopSeconds);
    // After half a lap, once the blend is over, y is at its peak of 0.8 and the yaw at 90 degrees
    // while x passes through 0. After the full lap all three sines are back at 0.
    t.sweepAmplitude = Vec3(0.5, 0.8, 0.0);
    t.sweepFrequency = Vec3(2.0 * f, f, 0.0);
    t.yawAmplitude = 90.0 * kDegree;
    t.yawFrequency = f;
    return t;
}

TrajectoryConfig SequenceConfig::turnTrajectory() {
    TrajectoryConfig t = defaultTrajectory();
    // The blend-in costs half its own length, so the full turn is complete kTurnSeconds plus half
    // of blendSeconds after the still start.
    t.yawRate = 2.0 * kPi / kTurnSeconds;
    return t;
}

ImuNoiseConfig SequenceConfig::defaultImuNoise() {
    ImuNoiseConfig n;
    n.gyroNoiseVariance = 1e-5;
    n.accelNoiseVariance = 8e-4;
    n.gyroBiasWalkVariance = 2.25e-12;
    n.accelBiasWalkVariance = 1e-6;
    n.gyroBias0 = Vec3(0.002, -0.001, 0.0015);
    n.accelBias0 = Vec3(0.02, -0.03, 0.01);
    return n;
}

namespace {

int64_t stampAt(const SequenceConfig& c, double seconds) { return c.startNs + int64_t(std::llround(seconds * 1e9)); }

// The span includes its start and excludes its end, so a length of 0 contains nothing. Subtracting
// from t avoids forming from + length, which could overflow.
bool inSpan(int64_t t, int64_t from, int64_t length) { return t >= from && t - from < length; }

// The comparison is exact on purpose: a view is reused in place of a new render, so even a tiny
// motion has to count as different.
bool samePose(const Math::SE3<double>& a, const Math::SE3<double>& b) {
    for (int i = 0; i < 3; ++i) {
        if (a.translation()[i] != b.translation()[i]) return false;
        for (int j = 0; j < 3; ++j)
            if (a.rotation().matrix()(i, j) != b.rotation().matrix()(i, j)) return false;
    }
    return true;
}

// Stamp of frame k (suspended frames counted) at the rig's rate.
int64_t frameStamp(const SequenceConfig& c, double periodNs, int64_t k) {
    // Computed from k each time, not by adding up a rounded period. At 30 Hz frame 3 falls on
    // 100000000 ns, where three steps of 33333333 ns would lose one.
    return c.startNs + int64_t(std::llround(double(k) * periodNs));
}

// The tests are written as !(x >= low) and !(x <= high) because a NaN fails each comparison and is
// thus refused.
bool validExposure(const Exposure& e) {
    if (!(e.gain >= 0.0) || !(e.gain <= 64.0) || !(e.startGain >= 0.0) || !(e.startGain <= 64.0) ||
        !(e.settleSeconds >= 0.0) || !(e.settleSeconds <= 3600.0)) {
        AR_LOG_ERROR("Sequence refused: exposure gain %f from %f over %f s (gains 0..64)", e.gain, e.startGain,
                     e.settleSeconds);
        return false;
    }
    return true;
}

// A rate of exactly 0 means no spike, and the time and axis are then not checked at all.
bool validGyroSpike(const FaultPlan& f) {
    if (f.gyroSpikeRadPerS == 0.0) return true;
    if (!std::isfinite(f.gyroSpikeRadPerS) || !(f.gyroSpikeAt >= 0.0) || f.gyroSpikeAt > 3600.0 ||
        f.gyroSpikeAxis < 0 || f.gyroSpikeAxis > 2) {
        AR_LOG_ERROR("Sequence refused: gyroscope spike of %f rad/s about axis %d at %f s", f.gyroSpikeRadPerS,
                     f.gyroSpikeAxis, f.gyroSpikeAt);
        return false;
    }
    return true;
}

// The readings that come with the first frame at or after the spike's time
// (the stream as a device delivers it: every sample after the previous
// frame's stamp, up to the frame's own) read the spike on its axis.
void spikeGyro(const SequenceConfig& c, const FaultPlan& f, std::vector<ImuSample>& stream) {
    if (f.gyroSpikeRadPerS == 0.0) return;
    const double periodNs = 1e9 / resolved(c.rig).rateHz;
    const int64_t at = stampAt(c, f.gyroSpikeAt);
    // Starts below the wanted frame, so that rounding in the product cannot overshoot it, and
    // climbs from there. At 30 Hz a spike at 1 s starts from k = 29, stamped 966666667 ns after
    // the start, and stops at k = 30; samples after the first stamp and up to the second are
    // changed.
    int64_t k = std::max<int64_t>(0, int64_t(std::floor(f.gyroSpikeAt * resolved(c.rig).rateHz)) - 1);
    while (frameStamp(c, periodNs, k) < at) ++k;
    const int64_t to = frameStamp(c, periodNs, k);
    // Frame 0 has no frame before it, so it takes all samples up to its own stamp.
    const int64_t from = k > 0 ? frameStamp(c, periodNs, k - 1) : INT64_MIN;
    for (ImuSample& s : stream)
        if (s.tNs > from && s.tNs <= to) s.gyro[f.gyroSpikeAxis] = f.gyroSpikeRadPerS;
}

} // namespace

// Goes linearly from startGain to gain over settleSeconds, then stays there. From 4 to 1 in 2 s,
// the gain at 0.5 s is 4 - 3 * 0.5 / 2 = 3.25. A settleSeconds of 0 returns on the first line for
// times from 0 on, before the division.
double exposureGain(const Exposure& e, double seconds) {
    if (!(seconds < e.settleSeconds)) return e.gain;
    return e.startGain + (e.gain - e.startGain) * std::max(0.0, seconds) / e.settleSeconds;
}

// The rig has to be made first, since bodyToCamera reads it. If that fails, cameras and imu are
// left untouched.
bool sequenceSensors(const SequenceConfig& c, Rig& rig, std::array<AslCamera, 2>& cameras, AslImu& imu) {
    if (!makeRig(c.rig, rig)) return false;
    const RigConfig r = resolved(c.rig);
    for (int i = 0; i < 2; ++i)
        cameras[size_t(i)] = aslCamera(bodyToCamera(c.rig, rig, i), r.rateHz, r.width, r.height, r.fx, r.fy, r.cx,
                                       r.cy, {r.k1, r.k2, r.p1, r.p2});
    // The noise-free variant declares no noise.
    imu = aslImu(c.imuRateHz, c.variant == Variant::NoiseFree ? ImuNoiseConfig() : c.imuNoise);
    return true;
}

namespace {

// Ground truth rows are picked out of the IMU samples, so their rate may not exceed the IMU's. As
// the truth rate has to be positive, this also forces a positive IMU rate.
bool validSequence(const SequenceConfig& c) {
    if (!(c.durationSeconds > 0.0) || c.durationSeconds > 3600.0 || !(c.groundTruthRateHz > 0.0) ||
        !(c.imuRateHz <= 1e6) || c.groundTruthRateHz > c.imuRateHz || !(c.imageNoiseSigma >= 0.0) ||
        !std::isfinite(c.imageNoiseSigma)) {
        AR_LOG_ERROR("Sequence refused: duration %f s, ground truth at %f Hz, IMU at %f Hz, image noise %f",
                     c.durationSeconds, c.groundTruthRateHz, c.imuRateHz, c.imageNoiseSigma);
        return false;
    }
    // As for the IMU: frames at least 1 ns apart, so that their stamps advance, and at most 1e8 of them.
    const double frameRate = resolved(c.rig).rateHz;
    if (frameRate > 1e9 || c.durationSeconds * frameRate > 1e8) {
        AR_LOG_ERROR("Sequence refused: frames at %g Hz for %f s, at most 1e9 Hz and 1e8 frames", frameRate,
                     c.durationSeconds);
        return false;
    }
    // The spike is checked for each variant, not just Faults, because spikeGyro is applied
    // whenever the plan holds one.
    return validExposure(c.exposure) && (!c.faults || validGyroSpike(*c.faults));
}

} // namespace

// Returns false if the configuration is refused, a render fails, or the sink returns false, which
// stops the run at once. The sink may have taken part of the sequence by then. For each shown
// frame it gets IMU samples, then ground truth, then camera 0, then camera 1.
bool generateSequence(const SequenceConfig& c, SequenceSink& sink, SequenceInfo* info) {
    if (!validSequence(c)) return false;
    const std::optional<Trajectory> trajectory = Trajectory::create(c.trajectory);
    Rig rig(CV::CalibrationInfo{});
    Renderer renderer;
    if (!trajectory || !makeRig(c.rig, rig) || !renderer.init(rig, c.rig, c.supersample)) return false;
    const RigConfig rc = resolved(c.rig);
    // Without a size given, a cell is chosen to span about 32 pixels at a distance of 1, kept
    // within 0.05 to 0.4. An fx of 400 gives 0.08, an fx of 50 would give 0.64 and is cut to 0.4.
    const double cell = c.textureCell > 0.0 ? c.textureCell : std::min(0.4, std::max(0.05, 32.0 / rc.fx));
    const Scene scene = defaultScene(cell, c.texture);

    const bool noisy = c.variant != Variant::NoiseFree;
    const bool faults = c.variant == Variant::Faults;
    const bool blackout = c.variant == Variant::Blackout;
    // The plan is filled for all variants: the blackout times and the gyroscope spike come from it
    // too.
    const FaultPlan f = c.faults ? *c.faults : defaultFaults(c.durationSeconds);
    const int64_t endNs = stampAt(c, c.durationSeconds);
    const int64_t suspendFrom = stampAt(c, f.suspendAt), suspendFor = int64_t(std::llround(f.suspendSeconds * 1e9));
    const int64_t blackFrom = stampAt(c, f.blackoutAt), blackFor = int64_t(std::llround(f.blackoutSeconds * 1e9));

    // Truth biases come from the readings without gaps; the stream leaves them out.
    // The IMU is sampled in trajectory time, then stamped like the frames.
    ImuConfig ic;
    ic.rateHz = c.imuRateHz;
    ic.startNs = 0;
    ic.endNs = endNs - c.startNs;
    if (noisy) ic.noise = c.imuNoise;
    std::vector<ImuSample> full, stream;
    if (!sampleImu(*trajectory, ic, full)) return false;
    // The gaps are added only after full has been sampled; otherwise the ground truth would have
    // holes as well. Their times are taken relative to startNs because the sampling here starts at
    // 0.
    if (faults) {
        ic.gaps.push_back(ImuGap{stampAt(c, f.imuGapAt) - c.startNs, int64_t(std::llround(f.imuGapSeconds * 1e9))});
        ic.gaps.push_back(ImuGap{suspendFrom - c.startNs, suspendFor});
    }
    if (!sampleImu(*trajectory, ic, stream)) return false;
    for (std::vector<ImuSample>* v : {&full, &stream})
        for (ImuSample& s : *v) s.tNs += c.startNs;
    spikeGyro(c, f, stream);

    SequenceInfo counts;
    size_t nextImu = 0, nextTruth = 0;
    // Takes each truthStep-th IMU sample, so the real rate can differ from the one asked for: 200
    // Hz over 60 Hz rounds to 3 and gives 66.7 Hz. A step of 0 would never end the loop in
    // flushTo.
    const size_t truthStep = std::max<size_t>(1, size_t(std::llround(c.imuRateHz / c.groundTruthRateHz)));
    // IMU and truth with stamps up to t (inclusive).
    auto flushTo = [&](int64_t t) {
        // nextImu and nextTruth live on between calls, so each sample is sent once, and a stamp no
        // later than the last one sends nothing.
        for (; nextImu < stream.size() && stream[nextImu].tNs <= t; ++nextImu) {
            if (!sink.imu(stream[nextImu])) return false;
            ++counts.imuSamples;
        }
        for (; nextTruth < full.size() && full[nextTruth].tNs <= t; nextTruth += truthStep) {
            const ImuSample& s = full[nextTruth];
            // Pose and velocity come from the trajectory at the sample's own time, with startNs
            // taken off again, so nothing is interpolated.
            const TrajectoryState st = trajectory->at(double(s.tNs - c.startNs) * 1e-9);
            GroundTruthState g;
            g.tNs = s.tNs;
            g.worldFromBody = Math::SE3<double>(Math::SO3<double>(st.R, Math::detail::NoEnforce()), st.p);
            g.velocity = st.v;
            g.gyroBias = s.gyroBias;
            g.accelBias = s.accelBias;
            if (!sink.groundTruth(g)) return false;
            ++counts.groundTruthRows;
        }
        return true;
    };

    const double periodNs = 1e9 / rc.rateHz;
    const bool rollingShutter = rc.lineTime > 0.0;
    const auto frameTime = [&](int64_t k) { return frameStamp(c, periodNs, k); };
    // The first frame from k on that is shown (suspended ones are not); its
    // time is endNs or later when none is left.
    const auto nextShown = [&](int64_t k) {
        while (faults && frameTime(k) < endNs && inSpan(frameTime(k), suspendFrom, suspendFor)) ++k;
        return k;
    };

    // The next view is rendered on a thread of its own while the sink takes
    // the current one, so a sink that tracks or writes the frames does not
    // wait for the ray casting too. One render runs at a time, in frame order.
    struct View {
        Math::SE3<double> body;
        std::vector<Math::SE3<double>> rows; // rolling shutter: the body at each image row's exposure
        CameraFrame clean[2];
    };
    // views[shown] is read for the current frame while views[1 - shown] is being filled for the
    // next one. The two swap roles once the render has been waited for.
    View views[2];
    if (rollingShutter)
        for (View& v : views) v.rows.resize(size_t(rc.height));
    const auto setPoses = [&](int64_t k, View& v) {
        // The upper rows of frame 0 can get a negative time here. The trajectory's ramp is 0
        // before the motion starts, so they see the still pose.
        const double tSeconds = double(frameTime(k) - c.startNs) * 1e-9;
        v.body = trajectory->pose(tSeconds);
        // Row y of a rolling-shutter frame is exposed (y - height / 2) line times after the stamp.
        for (int y = 0; y < int(v.rows.size()); ++y)
            v.rows[size_t(y)] = trajectory->pose(tSeconds + (y - 0.5 * rc.height) * rc.lineTime);
    };
    // Takes a pointer because std::async copies its arguments, and the images have to land in the
    // views array. It touches no view but the one given.
    const auto render = [&](View* v) {
        for (int cam = 0; cam < 2; ++cam)
            if (!(rollingShutter ? renderer.render(scene, v->rows, cam, v->clean[cam])
                                 : renderer.render(scene, v->body, cam, v->clean[cam])))
                return false;
        return true;
    };
    // The still start shows one view over and over: it is rendered once.
    const auto sameView = [&](const View& next, const View& current) {
        // With a rolling shutter equal poses at the stamp are not enough: the middle row may still
        // be at rest while the last row has begun to move.
        return samePose(next.body, current.body) &&
               (!rollingShutter ||
                (samePose(next.rows.front(), current.body) && samePose(next.rows.back(), current.body)));
    };
    int shown = 0;
    int64_t k = nextShown(0);
    // The first view has no earlier frame to be rendered behind, so it is done here before the
    // loop. If no frame is shown at all, both this and the loop are skipped.
    if (frameTime(k) < endNs) {
        setPoses(k, views[0]);
        if (!render(&views[0])) return false;
    }

    int64_t previousStamp = c.startNs;
    int darkLeft = 0;
    bool repeatDone = false, wrongDone = false, darkStarted = false;
    CV::Image8 image[2]; // what the sink gets; kept across frames so that their buffers are reused
    std::future<bool> rendering; // after the views, so that it is waited for before they go
    while (frameTime(k) < endNs) {
        const int64_t t = frameTime(k);
        // A valid future means the last pass started a render. get() waits for it and makes the
        // future invalid again. If none was started, shown stays and the same view is used once
        // more.
        if (rendering.valid()) {
            if (!rendering.get()) return false;
            shown = 1 - shown;
        }
        const int64_t next = nextShown(k + 1);
        if (frameTime(next) < endNs) {
            View& v = views[1 - shown];
            setPoses(next, v);
            // The render goes to the spare view, and only after get() above has ended the previous
            // one. Without that order two threads could write to the views while the sink's frame
            // is read from them.
            if (!sameView(v, views[shown])) rendering = std::async(std::launch::async, render, &v);
        }

        int64_t stamp = t;
        bool wrong = false, dark = false;
        if (faults) {
            // Each fault waits for the first shown frame at or after its time, as frames seldom
            // fall on it exactly, and a flag keeps it from happening again. Frame 0 is left out
            // here since it has no earlier stamp to repeat.
            if (!repeatDone && k > 0 && t >= stampAt(c, f.repeatedStampAt)) {
                stamp = previousStamp;
                repeatDone = true;
            }
            // The dark run is counted in shown frames, not in seconds, so suspended frames do not
            // use it up.
            if (!darkStarted && t >= stampAt(c, f.darkAt)) {
                darkStarted = true;
                darkLeft = f.darkFrames;
            }
            if (darkLeft > 0) {
                dark = true;
                --darkLeft;
            }
            if (!wrongDone && t >= stampAt(c, f.wrongSizeAt)) wrong = wrongDone = true;
        }
        // For a repeated stamp this sends nothing new; the samples held back go out with the next
        // frame.
        if (!flushTo(stamp)) return false;
        const bool black = blackout && inSpan(t, blackFrom, blackFor);
        for (int cam = 0; cam < 2; ++cam) {
            CV::Image8& frame = image[cam];
            // The changes below are made to image, not to the clean view, which may be shown
            // again; otherwise gain and noise would pile up.
            frame = views[shown].clean[cam].image;
            const double gain = exposureGain(c.exposure, double(t - c.startNs) * 1e-9);
            if (gain != 1.0) expose(frame, gain);
            // The seed offset is different for each frame and camera: frame 3 of camera 1 adds 7.
            // Since k also counts suspended frames, a suspension does not shift the noise of later
            // frames. Gain comes before the noise, so it does not scale it.
            if (noisy) addImageNoise(frame, c.imageNoiseSigma, c.seed * 1000003u + uint32_t(k * 2 + cam));
            if (dark) darken(frame);
            if (black) blacken(frame);
            frame.setDataTimestamp(stamp);
            const bool ok = wrong ? sink.frame(cam, stamp, wrongSize(frame)) : sink.frame(cam, stamp, frame);
            if (!ok) return false;
        }
        previousStamp = stamp;
        ++counts.framePairs;
        k = next;
    }
    // Sends what lies between the last shown frame and the end, including a sample stamped exactly
    // endNs.
    if (!flushTo(endNs)) return false;
    // info is written only on success; after a failure it keeps its old contents.
    if (info) *info = counts;
    return true;
}

namespace {

// Passes each call on to the writer and returns its result, so a failed write ends the generation.
// The writer is held by reference and has to outlive the sink.
class AslSink : public SequenceSink {
public:
    explicit AslSink(AslWriter& w) : mWriter(w) {}
    bool frame(int camera, int64_t tNs, const CV::Image8& image) override { return mWriter.addFrame(camera, tNs, image); }
    bool imu(const ImuSample& s) override { return mWriter.addImu(s); }
    bool groundTruth(const GroundTruthState& g) override { return mWriter.addGroundTruth(g); }

private:
    AslWriter& mWriter;
};

} // namespace

bool writeAslSequence(const SequenceConfig& c, const std::string& root, SequenceInfo* info) {
    // Nothing is written for a configuration the generator would refuse.
    if (!validSequence(c) || !Trajectory::create(c.trajectory)) return false;
    Rig rig(CV::CalibrationInfo{});
    std::array<AslCamera, 2> cameras;
    AslImu imu;
    // Also done before the writer opens root, so a rig that cannot be made leaves nothing behind.
    if (!sequenceSensors(c, rig, cameras, imu)) return false;
    AslWriter writer;
    if (!writer.open(root, cameras, imu, true)) return false;
    if (!saveDeviceXml(rig, c.rig.bodyToCam0, root + "/device.xml")) return false;
    AslSink sink(writer);
    const bool ok = generateSequence(c, sink, info);
    // close() stands first so that it runs even when the generation failed; the other order would
    // skip it.
    return writer.close() && ok;
}

} // namespace SceneGen
} // namespace AR
