// setupPointCloud (two 752 x 480 pyramids on the caller's thread) against
// OpenCV's pyrDown to the same levels; addFeatures of 300 points plus the
// time filter on a full store against a std::unordered_map store; and one
// sampled frame's detectPoints.
#include "PointCloud/PointCloudCore.h"
#include "PointCloud/PointCloudFeaturePoints.h"
#include "PointCloud/PointCloudParams.h"
#include "PointCloudScene.h"

#include <benchmark/benchmark.h>

#ifdef AR_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <functional>
#include <memory>
#include <map>
#include <unordered_map>
#include <vector>

namespace {

using AR::Math::Vec3F;

// A rendered 752 x 480 pair and a core initialised on it.
struct Bench {
    // Member order matters: the frame is made from the pair, and the core is destroyed before the
    // temporary directory that holds its log.
    PointCloudTesting::RenderedPair pair{752};
    std::unique_ptr<PointCloudTesting::RenderedPair::Frame> frame = pair.frame(1);
    AR::Common::Testing::TempDir dir;
    PointCloud::PointCloudCore core;

    Bench() {
        AR::Common::ConfigNode root;
        PointCloudTesting::makeConfig(root, "<PointCloudConfig logDir=\"" + dir.file("log") + "\"/>");
        core.init(root, pair.calibration);
        // Raised only after init, so messages from init still follow the earlier level; the
        // setting then holds for later benchmarks too.
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    }
    // Built on the first call and shared by the benchmarks that use it, so rendering happens once
    // and the core keeps its state from one benchmark to the next.
    static Bench& get() {
        static Bench b;
        return b;
    }
};

void BM_SetupPointCloud752x480(benchmark::State& state) {
    Bench& b = Bench::get();
    VIO::FrameTime t;
    for (auto _ : state) b.core.setupPointCloud(b.frame->map, b.pair.camIds, b.pair.pose, t);
}
BENCHMARK(BM_SetupPointCloud752x480)->Unit(benchmark::kMicrosecond);

#ifdef AR_HAVE_OPENCV
void BM_CvPyrDown752x480TwoImages(benchmark::State& state) {
    Bench& b = Bench::get();
    cv::Mat src[2];
    for (int c = 0; c < 2; ++c) {
        AR::CV::Image8& im = b.frame->images[c];
        // clone() gives OpenCV its own copy with rows packed together, independent of the frame.
        src[c] = cv::Mat(im.height(), im.width(), CV_8UC1, im.pixels(), size_t(im.stride())).clone();
    }
    std::vector<cv::Mat> levels(3);
    for (auto _ : state)
        for (int c = 0; c < 2; ++c) {
            levels[0] = src[c];
            // Halves twice, 752 x 480 to 376 x 240 to 188 x 120. pyrDown reuses an output of the
            // right size, so allocation happens only in the first pass.
            for (int i = 1; i < 3; ++i) cv::pyrDown(levels[i - 1], levels[i]);
            benchmark::DoNotOptimize(levels[2].data);
        }
}
BENCHMARK(BM_CvPyrDown752x480TwoImages)->Unit(benchmark::kMicrosecond);
#endif

// 300 new points per frame in a 1000-voxel store that is full.
std::vector<Vec3F> framePoints(int frame) {
    std::vector<Vec3F> p;
    for (int i = 0; i < 300; ++i) {
        // A running number gives each point its own 0.1 cell, 40 x 40 cells per layer, at the
        // cell's centre so rounding cannot move it next door. Frame 5, i = 20 gives v = 1520: x
        // 0.05, y 3.85, z 2.05.
        const int v = frame * 300 + i;
        p.emplace_back(0.1f * float(v % 40) + 0.05f, 0.1f * float((v / 40) % 40) + 0.05f, 0.1f * float(v / 1600) + 2.05f);
    }
    return p;
}

void BM_AddFeatures300FullStore(benchmark::State& state) {
    AR::Common::Testing::TempDir dir;
    PointCloud::PointCloudParams params;
    params.PointCloudConfig.logDir = dir.file("log");
    PointCloud::PointCloudFeaturePoints store;
    store.init(params);
    std::vector<std::vector<Vec3F>> frames;
    for (int f = 0; f < 64; ++f) frames.push_back(framePoints(f));
    int64_t t = 0;
    // Four frames of 300 make 1200 points, more than the 1000 voxels, so the timed loop starts
    // with a full store.
    for (int f = 0; f < 4; ++f) {  // fill up
        for (const Vec3F& p : frames[size_t(f)]) store.addPoint(p, t);
        store.finishFrame(t++);
    }
    for (auto _ : state) {
        for (const Vec3F& p : frames[size_t(t % 64)]) store.addPoint(p, t);
        store.finishFrame(t++);
    }
    state.counters["voxels"] = double(store.numVoxels());
}
BENCHMARK(BM_AddFeatures300FullStore)->Unit(benchmark::kMicrosecond);

// The same store on std::unordered_map, the same key and the same filter.
struct Key {
    int x, y, z;
    bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
};
struct KeyHash {
    size_t operator()(const Key& k) const {
        // Unsigned arithmetic lets negative keys and large products wrap with a defined result.
        return size_t(uint32_t(k.x) * 73856093u + uint32_t(k.y) * 19349669u + uint32_t(k.z) * 83492791u);
    }
};
struct Voxel {
    float sum[3] = {0, 0, 0};
    uint32_t count = 0;
    int64_t time = -1;
};

// Cell centre in hundredths: c = 0.17 with s = 0.1 falls in cell 1, centre 0.15, about 15. floor
// keeps cells below zero apart from cell 0. Neighbours differ by about 10, so truncation does not
// merge them.
int axisKey(float c, float s) { return int((s * 0.5f + s * std::floor(c / s)) * 100.0f); }

void BM_UnorderedMapStore300Full(benchmark::State& state) {
    std::unordered_map<Key, Voxel, KeyHash> voxels;
    const uint32_t maxVoxels = 1000;
    auto add = [&](const std::vector<Vec3F>& pts, int64_t t) {
        for (const Vec3F& p : pts) {
            Voxel& v = voxels[Key{axisKey(p[0], 0.1f), axisKey(p[1], 0.1f), axisKey(p[2], 0.1f)}];
            for (int i = 0; i < 3; ++i) v.sum[i] += p[i];
            ++v.count;
            v.time = t;
        }
        if (voxels.size() <= maxVoxels) return;
        // Counts voxels by last update time, newest first, to find how far back the budget
        // reaches.
        std::map<int64_t, uint32_t, std::greater<int64_t>> perTime;
        for (const auto& e : voxels) ++perTime[e.second.time];
        uint32_t budget = maxVoxels;
        int64_t cut = perTime.rbegin()->first;
        // More voxels than budget exist here, so the loop always ends at the break. After the
        // fill, times 3, 2 and 1 use 900 of 1000; time 0 has 300 for the remaining 100, so cut is
        // 0 and drop becomes 200.
        for (const auto& [time, n] : perTime) {
            if (n > budget) {
                cut = time;
                break;
            }
            budget -= n;
        }
        uint32_t drop = perTime[cut] - budget;
        std::unordered_map<Key, Voxel, KeyHash> kept;
        for (const auto& e : voxels) {
            if (e.second.time < cut) continue;
            // Within the cut time, the first ones met in hash order go, so which survive is
            // arbitrary but the total is exactly 1000.
            if (e.second.time == cut && drop > 0) {
                --drop;
                continue;
            }
            kept.emplace(e.first, e.second);
        }
        voxels.swap(kept);
    };
    std::vector<std::vector<Vec3F>> frames;
    for (int f = 0; f < 64; ++f) frames.push_back(framePoints(f));
    int64_t t = 0;
    for (int f = 0; f < 4; ++f) add(frames[size_t(f)], t++);
    for (auto _ : state) {
        // Frames repeat after 64 steps, long after their voxels were dropped, so each step still
        // inserts 300 new ones.
        add(frames[size_t(t % 64)], t);
        ++t;
    }
    state.counters["voxels"] = double(voxels.size());
}
BENCHMARK(BM_UnorderedMapStore300Full)->Unit(benchmark::kMicrosecond);

void BM_DetectPointsPerSampledFrame(benchmark::State& state) {
    Bench& b = Bench::get();
    VIO::FrameTime t;
    // Done once before timing, because detectPoints takes no image and works on what the core
    // already holds.
    b.core.setupPointCloud(b.frame->map, b.pair.camIds, b.pair.pose, t);
    for (auto _ : state) b.core.detectPoints();
    state.counters["matches"] = double(b.core.matches().size());
}
BENCHMARK(BM_DetectPointsPerSampledFrame)->Unit(benchmark::kMillisecond);

} // namespace

// Expands to main(), so a program can contain it once; it runs the benchmarks registered in every
// source linked in.
BENCHMARK_MAIN();
