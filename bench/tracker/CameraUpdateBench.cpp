// The default back-end's camera update, per frame, on generated sequences as
// the replay runs them: the replay's default (12 s, 640x480 stereo at 30 Hz,
// noise free, supersample 2), its noisy variant, and 752x480 at 20 Hz (the
// size and rate of common real stereo footage), noisy. Frames are rendered as
// the generator streams them; only the back-end's cameraUpdate is timed.
// Beside them the generator's harder motions, 12 s, noisy, no supersampling,
// as the end-to-end test runs them: the pan (yaw +-65 deg) and the walk
// (about 4 m of path with head turns), each also with a rolling-shutter rig
// (30 us between rows, the filter's correction on).
// Counters: median, p95 and max ms per frame, the frames longer than the
// frame period, and the ATE and drift against the truth. Log level 2
// (warnings), as the replay runs without --verbose.
#include "EndToEnd.h"

#include "AR/Common/Logger.h"
#include "TrackerInterface/HeadTrackerFactory.h"

#include <benchmark/benchmark.h>

#include <algorithm>

namespace {

AR::SceneGen::SequenceConfig sequence(int which) {
    AR::SceneGen::SequenceConfig c;
    c.durationSeconds = 12.0;
    c.variant = which == 0 ? AR::SceneGen::Variant::NoiseFree : AR::SceneGen::Variant::Noisy;
    if (which == 2) {
        c.rig.width = 752;
        c.rig.height = 480;
        c.rig.rateHz = 20.0;
    }
    if (which >= 3) {
        c.supersample = 1;
        c.trajectory = which % 2 == 1 ? AR::SceneGen::SequenceConfig::panTrajectory()
                                      : AR::SceneGen::SequenceConfig::walkTrajectory();
        c.rig.lineTime = which >= 5 ? 30e-6 : 0.0;
    }
    return c;
}

void BM_CameraUpdatePerFrame(benchmark::State& state) {
    const AR::SceneGen::SequenceConfig config = sequence(int(state.range(0)));
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    VIO::EndToEnd::Device device;
    AR::Common::ConfigNode node;
    if (!device.load(config) ||
        !node.setFromXMLString(VIO::EndToEnd::configXml(
                                   "<Logging level=\"2\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>")
                                   .c_str())) {
        state.SkipWithError("device or configuration refused");
        return;
    }
    const VIO::EndToEnd::VectorUnits units;
    std::vector<double> ms;
    VIO::EndToEnd::Figures figures;
    for (auto _ : state) {
        auto tracker =
            TrackerInterface::HeadTrackerFactory::create(node, device.calibration, device.camIdView(), nullptr);
        if (!tracker) {
            state.SkipWithError("no 3.2 back-end");
            return;
        }
        VIO::EndToEnd::Run run;
        VIO::EndToEnd::Feeder feeder(*tracker, device, run);
        if (!AR::SceneGen::generateSequence(config, feeder)) {
            state.SkipWithError("sequence not generated");
            return;
        }
        feeder.finish();
        ms.clear();
        for (const auto& f : run.frames)
            ms.push_back(f.ms);
        figures = VIO::EndToEnd::evaluate(run, config.startNs + 2000000000);
    }
    if (ms.empty())
        return;
    std::sort(ms.begin(), ms.end());
    const double period = 1000.0 / config.rig.rateHz;
    state.counters["frames"] = double(ms.size());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, size_t(0.95 * double(ms.size())))];
    state.counters["max_ms"] = ms.back();
    state.counters["over_period"] = double(ms.end() - std::upper_bound(ms.begin(), ms.end(), period));
    state.counters["valid_frames"] = double(figures.validFrames);
    state.counters["ATE_m"] = figures.trajectory.ateRmse;
    state.counters["drift_per_m"] = figures.trajectory.driftPerMetre;
}
// 0: the replay's default sequence, 1: its noisy variant, 2: 752x480 at 20 Hz, noisy;
// 3: the pan, 4: the walk, 5 and 6: the same with a rolling-shutter rig.
BENCHMARK(BM_CameraUpdatePerFrame)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
