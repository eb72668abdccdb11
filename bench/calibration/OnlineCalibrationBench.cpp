// One `optimize` of the online calibration engine with the mapper task's
// settings (four rounds of 20 iterations under Tukey thresholds 3 to 0.75,
// intrinsics and fixed-length extrinsics free) on a generated stereo map: a
// 0.1 baseline rig of two 640 x 480 linear cameras, keyframe poses along a
// short path and points 2 to 6 units deep, seen wherever they project into an
// image, with 0.5 pixel noise and a perturbed starting rig. Arguments:
// keyframe poses, map points, the variable order (1 registers the map points
// first, what the engine does; 0 where their first constraint adds them,
// after the cameras and poses, the order it had, whose factor fills in over
// every point), and 1 for cameras with tangential distortion (the
// automatically differentiated constraints) or 0 without.
// Counters: the problem's observations, poses and points, the elements of the
// last factorisation, the growth of the peak resident set over the run
// (peak_MiB), and the result's focal length, principal point and baseline
// direction of the second camera, also written exactly (hexadecimal) on
// standard error to compare builds.
#include "AR/CV/Camera/CameraModel.h"
#include "AR/CV/CameraCalibration/OnlineCalibration.h"

#include "AR/Common/Logger.h"
#include "SLAM/Mapper/OnlineCalibrationAsyncTask.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <random>
#include <vector>

namespace {

using AR::CV::CameraCalibration::OnlineCalibration;
using Engine = OnlineCalibration<float>;
using Rig = AR::CV::FullStereoCameraCalibration<float>;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using SE3F = AR::Math::SE3<float>;

SE3F pose(float tx, float ty, float tz, float wx, float wy, float wz) {
    return SE3F::exp(AR::Math::Vector<float, 6>(tx, ty, tz, wx, wy, wz));
}

std::shared_ptr<Rig> makeRig(float f, float cx, float cy, const SE3F& second, bool tangential) {
    auto rig = std::make_shared<Rig>(AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST));
    const char* names[] = {"cam0", "cam1"};
    for (int i = 0; i < 2; ++i) {
        CamModel::CameraModel<float> m;
        m.mSize = {640, 480};
        m.mPrincipalPoint = {cx, cy};
        m.mFocalLength = {f, f};
        m.mModel = AR::CV::LINEAR;
        if (tangential) m.mTangentialCoeffs = {0.002f, -0.001f};
        m.setupValidDistortionRange(180);
        AR::CV::FullCamera<float> camera;
        if (!camera.init(m, i == 0 ? SE3F() : second, AR::CV::CamImageId(names[i]), false, 0.f,
                         CaptureDetails{}, 0.0))
            std::fprintf(stderr, "camera %s refused\n", names[i]);
        rig->push_back(camera);
    }
    return rig;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when unreadable.
long statusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0) return std::stol(line.substr(field.size() + 1));
    return 0;
}

// Returns the allocator's free pages and starts a new peak at the current
// resident set (the kernel's "5" of clear_refs); the current set in KiB.
long startPeak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS");
}

struct Map {
    std::vector<V3> points;
    std::vector<SE3F> poses;
    struct Obs {
        size_t point, pose;
        V2 pixel;
        AR::CV::CamImageId camId;
    };
    std::vector<Obs> observations;

    Map(const Rig& truth, size_t numPoses, size_t numPoints) {
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> lateral(-1.f, 1.f), depth(2.f, 6.f);
        std::normal_distribution<float> noise(0.f, 0.5f);
        for (size_t i = 0; i < numPoints; ++i) {
            const float z = depth(rng);
            points.push_back(V3(lateral(rng) * z * 0.55f, lateral(rng) * z * 0.4f, z));
        }
        for (size_t k = 0; k < numPoses; ++k) {
            const float s = float(k) / float(numPoses);
            poses.push_back(pose(0.6f * s - 0.3f, 0.05f * float(k % 3), 0.1f * float(k % 2), 0.02f * float(k % 3),
                                 0.2f * s - 0.1f, 0.01f * float(k)));
        }
        for (size_t k = 0; k < poses.size(); ++k)
            for (size_t i = 0; i < points.size(); ++i)
                for (uint32_t c = 0; c < truth.size(); ++c) {
                    const V3 q = truth[c].getCamReferenceToLocal() * (poses[k] * points[i]);
                    if (!(q[2] > 0.5f)) continue;
                    V2 pixel;
                    if (!truth[c].getIntrinsics().tryIdeal2pixel(V2(q[0] / q[2], q[1] / q[2]), pixel)) continue;
                    pixel = V2(pixel[0] + noise(rng), pixel[1] + noise(rng));
                    if (pixel[0] < 0 || pixel[0] > 640 || pixel[1] < 0 || pixel[1] > 480) continue;
                    observations.push_back({i, k, pixel, truth[c].getCamId()});
                }
    }
};

void BM_OnlineCalibrationOptimize(benchmark::State& state) {
    // The engine's DEBUG lines (costs, camera texts) are not part of what is measured.
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
    const bool tangential = state.range(3) != 0;
    const auto truth = makeRig(448, 320, 240, pose(-0.1f, 0, 0, 0, 0, 0), tangential);
    const Map map(*truth, size_t(state.range(0)), size_t(state.range(1)));
    const auto start = makeRig(441, 323, 237, pose(-0.1f, 0, 0, 0.003f, -0.004f, 0.002f), tangential);
    Engine engine(SLAM::Mapper::OnlineCalibrationAsyncTask::engineConfig());
    engine.optData.pointsFirst = state.range(2) != 0;
    std::shared_ptr<Rig> result;
    long peakKiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine.optData.clear();
        engine.valData.clear();
        for (const Map::Obs& o : map.observations)
            engine.addObservation(map.points[o.point], map.poses[o.pose], o.pixel, o.camId, false);
        engine.calibration = start;
        engine.optData.setupMemory(*start, engine.getConfig());
        engine.valData.setupMemory(*start, engine.getConfig());
        const long base = startPeak();
        state.ResumeTiming();
        result = engine.optimize();
        benchmark::DoNotOptimize(result.get());
        state.PauseTiming();
        peakKiB = std::max(peakKiB, statusKiB("VmHWM") - base);
        state.ResumeTiming();
    }
    state.counters["factor_elements"] = double(engine.optData.lastSolverResult.fillStats.factorFill.filledElements);
    state.counters["peak_MiB"] = double(peakKiB) / 1024.0;
    state.counters["observations"] = double(map.observations.size());
    state.counters["poses"] = double(map.poses.size());
    state.counters["points"] = double(map.points.size());
    if (result && result->size() == 2) {
        const auto& cam = (*result)[1];
        const V2 f = cam.getIntrinsics().getOriginalFocalLength(), c = cam.getIntrinsics().getPrincipalPoint();
        const V3 t = cam.getCamReferenceToLocal().translation();
        state.counters["fx"] = f[0];
        state.counters["cx"] = c[0];
        state.counters["cy"] = c[1];
        state.counters["t_y"] = t[1];
        state.counters["t_z"] = t[2];
        // The exact values, so that two builds can be compared bit for bit.
        std::fprintf(stderr, "cam1 fx %a cx %a cy %a t %a %a %a\n", double(f[0]), double(c[0]), double(c[1]),
                     double(t[0]), double(t[1]), double(t[2]));
    }
}

// The two runs of the 8 s generated sequence: 5 poses and 384 points, then 9
// and 1005; each in the engine's order and in the order it had; the larger
// also with tangential distortion.
BENCHMARK(BM_OnlineCalibrationOptimize)->Args({5, 384, 1, 0})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OnlineCalibrationOptimize)->Args({9, 1005, 1, 0})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OnlineCalibrationOptimize)->Args({9, 1005, 1, 1})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_OnlineCalibrationOptimize)->Args({5, 384, 0, 0})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OnlineCalibrationOptimize)->Args({9, 1005, 0, 0})->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
