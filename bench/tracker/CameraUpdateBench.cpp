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
// frame period, the ATE and drift against the truth, and the largest angle
// between the output's gravity and the truth's (the ATE aligns yaw only, so a
// tilted output frame shows here first). The console prints counters with SI
// prefixes: ATE_m=2.0m is 2.0 mm (--benchmark_format=json gives plain
// numbers). Log level 2 (warnings), as the replay runs without --verbose.
// The New6DOF back-end is timed the same way on the noisy sequence, and so
// are mapping off and on (the default back-end's two, and Tracker 3.5), and
// mapping off and on at 752x480 alone and beside a CPU hog.
#include "EndToEnd.h"

#include "AR/Common/Logger.h"
#include "TrackerInterface/HeadTrackerFactory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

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

// One run per iteration of the back-end `node` makes; the last run's frame
// times become the counters.
void timeRuns(benchmark::State& state, const AR::SceneGen::SequenceConfig& config, const VIO::EndToEnd::Device& device,
              const AR::Common::ConfigNode& node) {
    const VIO::EndToEnd::VectorUnits units;
    std::vector<double> ms;
    VIO::EndToEnd::Figures figures;
    for (auto _ : state) {
        auto tracker =
            TrackerInterface::HeadTrackerFactory::create(node, device.calibration, device.camIdView(), nullptr);
        if (!tracker) {
            state.SkipWithError("no back-end");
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
    state.counters["gravity_rad"] = figures.trajectory.maxGravityErrorRad;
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
    timeRuns(state, config, device, node);
}
// 0: the replay's default sequence, 1: its noisy variant, 2: 752x480 at 20 Hz, noisy;
// 3: the pan, 4: the walk, 5 and 6: the same with a rolling-shutter rig.
BENCHMARK(BM_CameraUpdatePerFrame)->DenseRange(0, 6)->Iterations(1)->Unit(benchmark::kSecond);

// Mapping on, on the noisy default sequence, to stand beside mapping off
// (BM_CameraUpdatePerFrame/1: the same sequence with slice mapping and the
// relocaliser off; run them with --benchmark_filter='^BM_CameraUpdatePerFrame/1/|MappingOn'):
// 0 the default back-end with slice mapping and the relocaliser on (the SLAM
// mapper on its own threads), 1 the Tracker 3.5 back-end, which always tracks
// the map of its mapper bridge and has no mapping-off form.
void BM_CameraUpdateMappingOn(benchmark::State& state) {
    const AR::SceneGen::SequenceConfig config = sequence(1);
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    const std::string sf = "<Logging level=\"2\"/><Stateinit outputGravityDirection=\"0 0 -1\"/>";
    const std::string xml =
        state.range(0) == 0
            ? "<Config><SFConfig><SliceMapping enabled=\"true\"/><Relocator enabled=\"true\"/>" + sf +
                  "</SFConfig></Config>"
            : "<Config><Tracker3_5 enabled=\"true\"/><SFConfig>" + sf +
                  "<DebugConfig isSimulatedDataset=\"true\"/></SFConfig></Config>";
    VIO::EndToEnd::Device device;
    AR::Common::ConfigNode node;
    if (!device.load(config) || !node.setFromXMLString(xml.c_str())) {
        state.SkipWithError("device or configuration refused");
        return;
    }
    timeRuns(state, config, device, node);
}
BENCHMARK(BM_CameraUpdateMappingOn)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Mapping off (0) and on (1: slice mapping and the relocaliser, the SLAM
// mapper on its threads) on the 752x480 20 Hz sequence, alone (hog 0) and
// beside a CPU hog (hog 1: one busy thread per processor the program may run
// on, at the process's own priority). The mapper's, the relocaliser's and the
// post-track threads run at lower priorities than the frame's thread and its
// pools, so beside the hog they yield first. Run the four side by side
// (--benchmark_filter=BesideHog), pinned with taskset to see it on a few cores.
void BM_CameraUpdateBesideHog(benchmark::State& state) {
    const bool mapping = state.range(0) == 1;
    const AR::SceneGen::SequenceConfig config = sequence(2);
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    const std::string flag = mapping ? "true" : "false";
    const std::string xml = "<Config><SFConfig><SliceMapping enabled=\"" + flag + "\"/><Relocator enabled=\"" + flag +
                            "\"/><Logging level=\"2\"/><Stateinit outputGravityDirection=\"0 0 -1\"/></SFConfig></Config>";
    VIO::EndToEnd::Device device;
    AR::Common::ConfigNode node;
    if (!device.load(config) || !node.setFromXMLString(xml.c_str())) {
        state.SkipWithError("device or configuration refused");
        return;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> hogs;
    if (state.range(1) == 1) {
        cpu_set_t usable;
        const int n = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
        for (int i = 0; i < n; ++i)
            hogs.emplace_back([&stop] {
                volatile unsigned long spin = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spin = spin + 1;
            });
    }
    timeRuns(state, config, device, node);
    stop = true;
    for (std::thread& t : hogs)
        t.join();
}
BENCHMARK(BM_CameraUpdateBesideHog)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"mapping", "hog"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The New6DOF back-end ("New6dof.enabled") in descriptor mode (mode 0) and
// patch-correlation mode (1), with the detector and descriptor this host
// builds, its background tasks off (tasks 0) or all on (1: loop closer with
// its descriptor task, map optimiser, normal estimation, the tracker never
// waiting for them, as Tools/Replay/configs/new6dof.xml runs them), on the
// noisy default sequence (sequence 1) and the noisy 20 s loop (7). Its
// output has up along +z, the truth's frame, as the replay's configuration
// sets it (the back-end's own default is +x). Descriptor mode starts no
// background task (they are started from the patch tracking's jobs), so its
// two cases run the same work. Run the on and off
// cases of one sequence side by side, e.g.
// --benchmark_filter='New6DOF.*/1/./1/' (the machine's load moves both).
// It writes its JSON log and statistics files (TrackerTiming.csv holds the
// per-stage timing series, MapperTiming.csv the map optimiser's) relative to
// the working directory, so each run goes into a scratch folder, kept when
// AR_BENCH_KEEP is set so the series can be read.
void BM_New6DOFCameraUpdatePerFrame(benchmark::State& state) {
    const bool ncc = state.range(0) == 1;
    const bool tasks = state.range(1) == 1;
    AR::SceneGen::SequenceConfig config = sequence(1);
    if (state.range(2) == 7) {
        config.durationSeconds = 20.0;
        config.trajectory = AR::SceneGen::SequenceConfig::loopTrajectory();
    }
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    VIO::EndToEnd::Device device;
    AR::Common::ConfigNode node;
    const std::string up = "<IMU gravityDirection_s=\"0 0 1\"/>";
    const std::string background =
        tasks ? "<LoopCloser enabled=\"true\"/><BackgroundMapOptimizer enabled=\"true\" deterministic=\"false\"/>"
                "<NormalEstimation enabled=\"true\"/>"
              : "";
    // The descriptor the loop closer matches is the back-end's own in both modes.
    const std::string children = up + "<KeypointDetector kpDetector=\"0\"/><Descriptor useNewRelocatorDescriptor=\"false\"/>" +
                                 (ncc ? "<NCC enabled=\"true\" useIlmo=\"false\"/>" : "") + background;
    const std::string xml = "<Config><New6dof enabled=\"true\">" + children + "</New6dof></Config>";
    if (!device.load(config) || !node.setFromXMLString(xml.c_str())) {
        state.SkipWithError("device or configuration refused");
        return;
    }
    char pattern[] = "/tmp/arbench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    char old[4096];
    if (!dir || !getcwd(old, sizeof(old)) || chdir(dir) != 0) {
        state.SkipWithError("no scratch folder");
        return;
    }
    timeRuns(state, config, device, node);
    if (chdir(old) != 0)
        state.SkipWithError("working directory lost");
    if (std::getenv("AR_BENCH_KEEP"))
        std::printf("New6DOF output kept in %s\n", dir);
    else {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}
// Mode, tasks, sequence.
BENCHMARK(BM_New6DOFCameraUpdatePerFrame)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 7}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
