// Stereo matching and masked detection on a rendered textured plane at 2 m.
// Counters: us per keypoint, match rate, wrong matches (> 1 px from the true
// right pixel, as a fraction of the keypoints) and mean absolute depth error.
#include "StereoScene.h"
#include "VIO/KeypointDetector.h"
#include "VIO/Stereo.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace VIO;

// Compares three ways of getting depth from a stereo pair, and two corner detectors that avoid
// given points, on one shared scene. The scene is built once and supplies the images in both the
// project's and OpenCV's form, plus corners with known right pixel and depth. Each stereo
// benchmark times its matcher, then scores the output of the last iteration against those corners
// and passes the sums to report(), so their counters have the same meaning. The detectors report
// only time and a keypoint count.
struct Fixture {
    VIO::Testing::StereoScene scene;
    std::vector<VIO::Testing::StereoScene::Corner> corners;
    cv::Mat left, right;
    Fixture() {
        // Has to come first, as the corners and both images are taken from the built scene.
        scene.build(2.0, 12.0);
        corners = scene.corners(24, 200);
        left = toMat(scene.frames[0].image);
        right = toMat(scene.frames[1].image);
    }
    static cv::Mat toMat(const AR::CV::Image8& im) {
        cv::Mat m(im.height(), im.width(), CV_8UC1);
        // Copied pixel by pixel because source rows are bufferSize()(0) apart, which need not
        // equal the image width.
        for (int y = 0; y < im.height(); ++y)
            for (int x = 0; x < im.width(); ++x) m.at<uint8_t>(y, x) = im.pixels()[y * im.bufferSize()(0) + x];
        return m;
    }
};

Fixture& fixture() {
    // Built on the first call, which falls in a benchmark's untimed setup, and then shared by the
    // later ones, so no benchmark may modify it.
    static Fixture f;
    return f;
}

// Plain sums over the keypoints; report() turns them into fractions and means. A wrong match also
// counts as found and adds to the depth error.
struct Outcome {
    double found = 0, wrong = 0, depthErr = 0;
};

void report(benchmark::State& state, const Outcome& o, size_t n) {
    state.counters["us_per_kp"] = benchmark::Counter(double(state.iterations()) * double(n),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // With 200 keypoints, 180 found, 9 wrong and a depth sum of 3.6 m, the counters are 0.9, 0.045
    // and 0.02 m: the first two divide by all keypoints, the last by the found ones.
    state.counters["match_rate"] = o.found / double(n);
    state.counters["wrong"] = o.wrong / double(n);
    state.counters["depth_err_m"] = o.found > 0 ? o.depthErr / o.found : 0.0;
}

void BM_MatchStereoKeypointsNew(benchmark::State& state) {
    Fixture& f = fixture();
    // Declared before stereo, which receives its address in init(), so it is destroyed after it.
    // The patch size is set before that call.
    SensorFusionParameters params;
    params.StereoCfg.patchSize = int(state.range(0));
    Stereo stereo;
    stereo.init(&params);
    Stereo::StereoFeatureMatchVector base;
    for (const auto& c : f.corners)
        base.push_back(Stereo::StereoFeatureMatch(0, c.left, 50, Stereo::DepthRange(params.StereoCfg), ""));
    Stereo::StereoFeatureMatchVector matches;
    for (auto _ : state) {
        // The matcher writes its results into the list it is given, so each iteration starts from
        // the unmatched copy. The copy is part of the measured time.
        matches = base;
        stereo.matchStereoKeypointsNew(f.scene.left, f.scene.right, f.scene.frig, nullptr, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    Outcome o;
    for (uint32_t i = 0; i < matches.size(); ++i) {
        if (!matches[i].foundMatch()) continue;
        ++o.found;
        const V2 d = matches[i].getKeypointCovRight().pix - f.corners[i].right;
        if (AR::Math::norm(d) > 1.0f) ++o.wrong;
        o.depthErr += std::fabs(matches[i].getDepthEst().depth - f.corners[i].depth);
    }
    report(state, o, f.corners.size());
}
BENCHMARK(BM_MatchStereoKeypointsNew)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpenCV_LK_Triangulate(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<cv::Point2f> in, out;
    for (const auto& c : f.corners) in.emplace_back(c.left(0), c.left(1));
    std::vector<uint8_t> status;
    std::vector<float> err;
    const double fx = 448.0, cx = 320.0, cy = 240.0, b = 0.1;
    cv::Mat P0 = (cv::Mat_<double>(3, 4) << fx, 0, cx, 0, 0, fx, cy, 0, 0, 0, 1, 0);
    // Moves the second camera by b along x. A point at x = 0, z = 2 projects to 320 on the left
    // and to (640 - 44.8) / 2 = 297.6 on the right, a disparity of 22.4 px. These constants must
    // agree with the cameras the scene was rendered with.
    cv::Mat P1 = (cv::Mat_<double>(3, 4) << fx, 0, cx, -fx * b, 0, fx, cy, 0, 0, 0, 1, 0);
    cv::Mat X;
    for (auto _ : state) {
        cv::calcOpticalFlowPyrLK(f.left, f.right, in, out, status, err, cv::Size(int(state.range(0)), int(state.range(0))), 3);
        // Triangulates every pair, including those the tracker lost; they are skipped only when
        // scoring, through status.
        cv::triangulatePoints(P0, P1, in, out, X);
        benchmark::DoNotOptimize(X.data);
    }
    Outcome o;
    for (size_t i = 0; i < in.size(); ++i) {
        if (!status[i]) continue;
        ++o.found;
        const double dx = out[i].x - f.corners[i].right(0), dy = out[i].y - f.corners[i].right(1);
        if (std::sqrt(dx * dx + dy * dy) > 1.0) ++o.wrong;
        // The result is homogeneous, so depth is the third row divided by the fourth.
        const double z = X.at<float>(2, int(i)) / X.at<float>(3, int(i));
        o.depthErr += std::fabs(z - f.corners[i].depth);
    }
    report(state, o, in.size());
}
BENCHMARK(BM_OpenCV_LK_Triangulate)->Arg(9)->Arg(17)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpenCV_SGBM(benchmark::State& state) {
    Fixture& f = fixture();
    // OpenCV needs an odd block size, so | 1 turns 8 and 16 into 9 and 17, the window sizes of the
    // optical-flow benchmark. The 64 disparities comfortably include the 22.4 px of a point at 2
    // m.
    auto sgbm = cv::StereoSGBM::create(0, 64, int(state.range(0)) | 1);
    cv::Mat disp;
    for (auto _ : state) {
        // Computes disparity for the whole image, so the time per keypoint is a full frame's cost
        // shared among the corners.
        sgbm->compute(f.left, f.right, disp);
        benchmark::DoNotOptimize(disp.data);
    }
    Outcome o;
    for (const auto& c : f.corners) {
        const int x = int(std::lround(c.left(0))), y = int(std::lround(c.left(1)));
        const short d = disp.at<short>(y, x);
        // Unmatched pixels hold a negative value, and zero would divide by zero in the depth
        // below.
        if (d <= 0) continue;
        ++o.found;
        // Disparities are fixed-point with 4 fractional bits: 358 means 22.375 px, hence a depth
        // of 44.8 / 22.375 = 2.002 m.
        const double dispPx = d / 16.0, truth = c.left(0) - c.right(0);
        if (std::fabs(dispPx - truth) > 1.0) ++o.wrong;
        o.depthErr += std::fabs(448.0 * 0.1 / dispPx - c.depth);
    }
    report(state, o, f.corners.size());
}
BENCHMARK(BM_OpenCV_SGBM)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 200 points to keep clear of, 100 of them in the masked half.
Vec2FVector maskPoints() {
    Vec2FVector pts;
    // The modulo steps scatter the points without a random generator, so every run gets the same
    // ones: i = 17 gives (49, 41). x stays within 20 to 619 and y within 20 to 459.
    for (int i = 0; i < 200; ++i) pts.push_back(AR::Math::Vec2F(float(20 + (i * 37) % 600), float(20 + (i * 53) % 440)));
    return pts;
}

void BM_DetectAgainst2DPoints(benchmark::State& state) {
    Fixture& f = fixture();
    SensorFusionParameters p;
    KeypointDetector kd;
    kd.init(&p);
    const Vec2FVector pts = maskPoints();
    AR::CV::FASTHarris::STATS stats{};
    for (auto _ : state) {
        kd.detector().detectAgainst2DPoints(f.scene.left, f.scene.frig[0], pts, true, 0, 4, stats);
        benchmark::DoNotOptimize(kd.detector().getKeypoints().data());
    }
    state.counters["keypoints"] = double(kd.detector().getKeypoints().size());
}
BENCHMARK(BM_DetectAgainst2DPoints)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OpenCV_FAST_Harris_Masked(benchmark::State& state) {
    Fixture& f = fixture();
    cv::Mat mask(f.left.size(), CV_8UC1, cv::Scalar(255));
    // Zero forbids detection, so each point blanks a filled disc of radius 8. The mask is drawn
    // once outside the loop, and its cost is not timed.
    for (const auto& p : maskPoints()) cv::circle(mask, cv::Point(int(p(0)), int(p(1))), 8, cv::Scalar(0), -1);
    std::vector<cv::KeyPoint> kps;
    auto fast = cv::FastFeatureDetector::create(20);
    cv::Mat harris;
    for (auto _ : state) {
        fast->detect(f.left, kps, mask);
        cv::cornerHarris(f.left, harris, 2, 3, 0.04);
        size_t kept = 0;
        for (const auto& k : kps) kept += harris.at<float>(int(k.pt.y), int(k.pt.x)) > 1e-4f ? 1 : 0;
        benchmark::DoNotOptimize(kept);
    }
    // Counts the FAST corners the mask lets through, before the Harris threshold that kept
    // applies.
    state.counters["keypoints"] = double(kps.size());
}
BENCHMARK(BM_OpenCV_FAST_Harris_Masked)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

// Supplies main(), which runs the registered benchmarks; an executable can link only one.
BENCHMARK_MAIN();
