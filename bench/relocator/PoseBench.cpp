// The relocaliser on the tests' scene (two textured planes, a distorted
// camera, a map of five keyframes) over twelve novel views:
//  - the pose stage (guided RANSAC of the three-point pose on one view's
//    correspondences, the relocaliser's settings) beside cv::solvePnPRansac
//    (P3P, the same threshold, iterations and confidence) on the same
//    correspondences; "success": the pose within 1 cm and 0.5 degrees;
//  - relocate end to end (camera features, matching, pose), against the
//    five keyframes and against a map of 50;
//  - the loop detector's testKeyframe of a revisit by a second map component.
#include "../../SLAM/Relocator/test/RelocatorScenes.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

#ifdef AR_BENCH_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using RelocatorTesting::Pose;
using RelocatorTesting::Vec3F;
using RelocatorTesting::viewAt;
using PoseCorrespondence = Relocator::Relocator::PoseCorrespondence;

// x moves from -0.2 at i = 0 to 0.185 at i = 11. The y offset repeats every 3 views and the z
// offset every 4, so no pair of them recurs within 12 views.
Pose novelView(int i) {
    return viewAt(Vec3F(-0.2f + 0.035f * float(i), 0.03f * float(i % 3) - 0.03f, 0.1f + 0.02f * float(i % 4)),
                  Vec3F(0.02f * float(i % 3), -0.04f + 0.008f * float(i), 0.01f));
}
constexpr int VIEWS = 12;

// Pose world-to-camera against the true camera-to-world.
bool accurate(const Pose& worldToCamera, const Pose& truth) {
    // The estimate is inverted first because the two poses run in opposite directions; their
    // translations are comparable only in the same frame. Both limits must hold, and 0.5 degrees
    // is about 0.0087 radians.
    const Pose c = worldToCamera.inverse();
    return AR::Math::length(c.translation() - truth.translation()) < 0.01f &&
           RelocatorTesting::angleBetween(c, truth) < 0.5f * 3.14159265f / 180.0f;
}

// One rendered view with its true pose and what relocating it produced.
// BM_RelocateAgainst50Keyframes fills only the pose and the image.
struct View {
    Pose truth;
    AR::CV::Image8 image;
    std::vector<PoseCorrespondence> correspondences;
    uint32_t cameraFeatures = 0;
};

// The shared scene and its twelve views. The constructor relocates each view once and keeps the
// correspondences, so that both pose solvers later start from identical input.
struct Setup {
    RelocatorTesting::SceneRelocator s;
    std::vector<View> views;
    int relocated = 0;
    float threshold = 0.0f;

    Setup() {
        auto& r = *s.relocator;
        const Relocator::Target& target = *s.target();
        for (int i = 0; i < VIEWS; ++i) {
            View v;
            v.truth = novelView(i);
            v.image = s.scene.render(v.truth);
            const bool ok = r.relocate(RelocatorTesting::pyramidOf(v.image, 3));
            // The map of poses is read only when relocate succeeded; the short circuit keeps
            // begin() from being dereferenced otherwise.
            relocated += ok && accurate(r.getRelocatedPoses().begin()->second, v.truth) ? 1 : 0;
            // The relocaliser's correspondences and camera features are copied out before the next
            // view is relocated. A correspondence that does not convert is dropped, so a view may
            // hold fewer than were matched.
            for (const auto& entry : r.correspondencesPerTarget())
                for (const Relocator::FeatureCorrespondence& m : entry.second) {
                    PoseCorrespondence c;
                    if (r.convertCorrespondence(m, c, target))
                        v.correspondences.push_back(c);
                }
            v.cameraFeatures = uint32_t(r.getCameraFeatures().size());
            views.push_back(std::move(v));
        }
        // Kept for the OpenCV benchmark, which passes it as its own inlier threshold.
        threshold = r.poseSolver().inlierThreshold;
    }
};

// Built by whichever benchmark asks first. The callers do so before their timed loop, and they
// share one relocaliser, including the solver whose settings BM_PoseStage changes.
Setup& setup() {
    static Setup s;
    return s;
}

void BM_PoseStage(benchmark::State& state) {
    Setup& s = setup();
    auto& solver = s.s.relocator->poseSolver();
    // Restarts rand() from the same seed on each entry to the benchmark.
    std::srand(1);
    int runs = 0, success = 0;
    size_t correspondences = 0;
    for (auto _ : state)
        for (const View& v : s.views) {
            // Set again for each view because the number of camera features differs between them;
            // it is kept at 1 or more.
            solver.maxCamId = std::max<uint32_t>(v.cameraFeatures, 1);
            Pose pose;
            const size_t n = v.correspondences.size();
            const bool ok = solver.ransacGuided(v.correspondences.data(), n, Relocator::Relocator::guidedCount(n), pose,
                                                4096, 20);
            // One iteration solves all twelve views, so the reported time covers twelve poses,
            // while the item rate counts single ones.
            ++runs;
            success += ok && accurate(pose, v.truth) ? 1 : 0;
            correspondences += n;
        }
    state.SetItemsProcessed(runs);
    state.counters["success"] = double(success) / double(std::max(runs, 1));
    state.counters["correspondences"] = double(correspondences) / double(std::max(runs, 1));
}
BENCHMARK(BM_PoseStage)->Unit(benchmark::kMillisecond);

#ifdef AR_BENCH_OPENCV
void BM_OpenCV_SolvePnPRansacP3P(benchmark::State& state) {
    Setup& s = setup();
    const auto& pe = s.s.relocator->getConfig().PoseEstimator;
    // With an identity camera matrix and no distortion coefficients, OpenCV takes the image points
    // as normalised coordinates, and the threshold is in those units too.
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    // The points are converted once, before timing. objects[i] and images[i] belong to view i, and
    // their entries correspond by position.
    std::vector<std::vector<cv::Point3f>> objects;
    std::vector<std::vector<cv::Point2f>> images;
    for (const View& v : s.views) {
        objects.emplace_back();
        images.emplace_back();
        for (const PoseCorrespondence& c : v.correspondences) {
            objects.back().emplace_back(c.obj()[0], c.obj()[1], c.obj()[2]);
            images.back().emplace_back(c.img()[0], c.img()[1]);
        }
    }
    cv::setRNGSeed(1);
    int runs = 0, success = 0;
    for (auto _ : state)
        for (size_t i = 0; i < s.views.size(); ++i) {
            cv::Mat rvec, tvec;
            const bool ok = cv::solvePnPRansac(objects[i], images[i], K, cv::noArray(), rvec, tvec, false,
                                               int(pe.maxIterations), s.threshold, 0.98, cv::noArray(),
                                               cv::SOLVEPNP_P3P);
            ++runs;
            // A failed solve stays in runs but adds no success, and its rvec and tvec are not
            // read.
            if (!ok)
                continue;
            cv::Mat R;
            // OpenCV returns a rotation vector in doubles; it is expanded to a matrix and narrowed
            // to float. The result maps world to camera, the direction accurate() expects. This
            // conversion is inside the timed loop.
            cv::Rodrigues(rvec, R);
            AR::Math::Matrix<float, 3, 3> m;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    m(r, c) = float(R.at<double>(r, c));
            const Pose pose(AR::Math::SO3<float>(m),
                            Vec3F(float(tvec.at<double>(0)), float(tvec.at<double>(1)), float(tvec.at<double>(2))));
            success += accurate(pose, s.views[i].truth) ? 1 : 0;
        }
    state.SetItemsProcessed(runs);
    state.counters["success"] = double(success) / double(std::max(runs, 1));
}
BENCHMARK(BM_OpenCV_SolvePnPRansacP3P)->Unit(benchmark::kMillisecond);
#endif

void BM_RelocateEndToEnd(benchmark::State& state) {
    Setup& s = setup();
    // Pyramids are built beforehand, so the time covers relocate alone. As in the pose stage, one
    // iteration runs all twelve views.
    std::vector<Relocator::FeatureExtractor::ImagePyramid> pyramids;
    for (const View& v : s.views)
        pyramids.push_back(RelocatorTesting::pyramidOf(v.image, 3));
    int runs = 0, success = 0;
    for (auto _ : state)
        for (size_t i = 0; i < pyramids.size(); ++i) {
            const bool ok = s.s.relocator->relocate(pyramids[i]);
            ++runs;
            success += ok && accurate(s.s.relocator->getRelocatedPoses().begin()->second, s.views[i].truth) ? 1 : 0;
        }
    state.SetItemsProcessed(runs);
    state.counters["success"] = double(success) / double(std::max(runs, 1));
}
BENCHMARK(BM_RelocateEndToEnd)->Unit(benchmark::kMillisecond);

// One relocalisation attempt against a map of 50 keyframes (ten rows of the
// five, stepping back from the wall), over the same novel views.
void BM_RelocateAgainst50Keyframes(benchmark::State& state) {
    // Static, so the larger map is built once and stays apart from the one in setup().
    static RelocatorTesting::SceneRelocator map(RelocatorTesting::defaults(), 50);
    std::vector<View> views;
    std::vector<Relocator::FeatureExtractor::ImagePyramid> pyramids;
    for (int i = 0; i < VIEWS; ++i) {
        View v;
        v.truth = novelView(i);
        v.image = map.scene.render(v.truth);
        pyramids.push_back(RelocatorTesting::pyramidOf(v.image, 3));
        views.push_back(std::move(v));
    }
    int runs = 0, success = 0;
    for (auto _ : state) {
        // One view per iteration, in turn: runs 0 to 11 use views 0 to 11, run 12 starts again at
        // view 0. The reported time is therefore that of a single attempt, unlike in
        // BM_RelocateEndToEnd.
        const size_t i = size_t(runs) % pyramids.size();
        const bool ok = map.relocator->relocate(pyramids[i]);
        ++runs;
        success += ok && accurate(map.relocator->getRelocatedPoses().begin()->second, views[i].truth) ? 1 : 0;
    }
    state.SetItemsProcessed(runs);
    state.counters["keyframes"] = double(map.keyframes.size());
    state.counters["success"] = double(success) / double(std::max(runs, 1));
}
BENCHMARK(BM_RelocateAgainst50Keyframes)->Unit(benchmark::kMillisecond);

void BM_TestKeyframe(benchmark::State& state) {
    static RelocatorTesting::LoopScene scene;
    // Made from scene, which must therefore be declared first. Both are static and survive
    // repeated calls of the benchmark.
    static const RelocatorTesting::SceneKeyframe k =
        scene.revisit(10, viewAt(Vec3F(0.05f, 0.02f, 0.1f), Vec3F(0.0f, 0.04f, 0.0f)));
    Relocator::LoopDetector detector;
    const AR::CV::RollingShutterCorrector<float> corrector;
    // Prepared once outside the loop, so only the detector's work and the report's reset are
    // timed.
    const auto input = scene.input(k);
    int found = 0, runs = 0;
    for (auto _ : state) {
        // A new report per iteration, so a status left by the previous run cannot be counted
        // again.
        Relocator::ILoopDetector::Report report;
        report.resetForTest();
        detector.testKeyframe("map", input, scene.set, corrector, report);
        found += report.status == Relocator::ILoopDetector::LoopFound ? 1 : 0;
        ++runs;
    }
    // The share of runs that found the loop, from 0 to 1.
    state.counters["found"] = double(found) / double(std::max(runs, 1));
}
BENCHMARK(BM_TestKeyframe)->Unit(benchmark::kMillisecond);

} // namespace
