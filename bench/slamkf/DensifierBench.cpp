// The densifier's window search: one 12 x 7 window of the epipolar band with
// the warped 8 x 8 template of the reference keypoint, against OpenCV's
// matchTemplate (TM_CCOEFF_NORMED) with minMaxLoc over the same band with the
// plain 8 x 8 patch. Both on a rendered textured plane seen from two
// keyframes 0.15 m apart; "err_px" is the mean distance of the best peak from
// the true match, "found" the fraction of keypoints with a peak.
#include "SLAM/Mapper/MapPointsDensifierHelper.h"

#include "FinderScenes.h"
#include "SourceMapFixtures.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace {

using AR::Math::Vec2F;
using AR::Math::Vec3F;
using Helper = SLAM::Mapper::MapPointsDensifierHelper;

// Measures how accurately and how fast two searches find again, in a second view, keypoints picked
// in a first one. The scene builds both keyframes and a list of keypoints with the pixel where
// each must reappear, and both benchmarks read the same scene. Each first makes an untimed pass
// over all the keypoints to gather the error, then times one search per iteration while cycling
// through the same list. Both start from the same displaced centre, so neither is handed the
// answer.
struct WindowScene {
    SLAM::CameraVectorPtr rig = SLAM::Testing::stereoRig();
    FinderScenes::Plane plane{FinderScenes::V3d{-4, -4, 3}, FinderScenes::V3d{1, 0, 0}, FinderScenes::V3d{0, 1, 0},
                              7, 8.0, 384, 1};
    Helper::KeyframeInfo keyframes[2];
    // Parallel lists: truths[i] is where keypoints[i] appears in the second keyframe, so both must
    // grow together.
    std::vector<Vec2F> keypoints, truths;

    WindowScene() {
        const Vec3F centres[2] = {Vec3F(0, 0, 0), Vec3F(0.15f, 0, 0)};
        for (int i = 0; i < 2; ++i) {
            Helper::KeyframeInfo& k = keyframes[i];
            k.pose = SLAM::Testing::poseAt(centres[i][0], centres[i][1], centres[i][2]);
            k.avgDepth = 3.f;
            k.camera = SLAM::Testing::keyframeCamera(rig, 0);
            AR::CV::Image8 image = FinderScenes::render(plane, k.pose.inverse(), k.camera->getIntrinsics(), 640, 480);
            k.imageStack = AR::CV::ImageStackT::createWithOwnership(image, 4);
        }
        // 12 columns by 8 rows give 96 keypoints, each at least 100 px from the border of the 640
        // x 480 image, which leaves room for the patches and for the shift between the views.
        for (int y = 100; y <= 380; y += 40)
            for (int x = 100; x <= 540; x += 40) {
                const Vec2F kp{float(x), float(y)};
                Vec2F ideal;
                keyframes[0].camera->getIntrinsics().tryPixel2ideal(kp, ideal);
                // The ideal point scaled by 3 lands on the plane z = 3. It serves as a world point
                // without applying a pose, which works because the first keyframe sits at the
                // origin; moving that keyframe would require its pose here.
                const Vec3F world(ideal[0] * 3.f, ideal[1] * 3.f, 3.f);
                Vec2F truth;
                keyframes[1].camera->getIntrinsics().tryProjectToPix(keyframes[1].pose.inverse() * world, truth);
                keypoints.push_back(kp);
                truths.push_back(truth);
            }
    }
    // The window's centre: off the true match by a fraction of its size.
    Vec2F centreOf(size_t i) const { return truths[i] + Vec2F(2.3f, -1.4f); }
};

void BM_DensifierWindowSearch(benchmark::State& state) {
    WindowScene scene;
    SLAM::Config_Vesk config = SLAM::Testing::testConfig();
    Helper helper(config);
    Vec2F vertices[4];
    Helper::windowPolygon(true, 0.f, vertices);
    AR::CV::RasterSymmetricPolygon window(vertices, 4);
    Helper::PointDataVector candidates;
    double error = 0;
    size_t found = 0;
    for (size_t i = 0; i < scene.keypoints.size(); ++i) {
        // Emptied for each keypoint so that the best peak below is never chosen among those of an
        // earlier keypoint.
        candidates.clear();
        helper.searchEpipolarLineSegment(&scene.keyframes[0], scene.keypoints[i], &scene.keyframes[1],
                                         scene.centreOf(i), window, 80, 1.f, 0, candidates);
        // Points into candidates, so it is valid only until the next clear. On equal scores the
        // strict comparison keeps the earlier peak.
        const Helper::PointData* best = nullptr;
        for (const Helper::PointData& c : candidates)
            if (!best || c.observations[1].score > best->observations[1].score)
                best = &c;
        if (!best)
            continue;
        ++found;
        error += AR::Math::length(best->observations[1].pixel - scene.truths[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        candidates.clear();
        helper.searchEpipolarLineSegment(&scene.keyframes[0], scene.keypoints[i], &scene.keyframes[1],
                                         scene.centreOf(i), window, 80, 1.f, 0, candidates);
        benchmark::DoNotOptimize(candidates.size());
        i = (i + 1) % scene.keypoints.size();
    }
    // The mean covers only keypoints with a peak, and -1 marks a run without one, where the
    // division would be by zero.
    state.counters["err_px"] = found ? error / double(found) : -1.0;
    state.counters["found"] = double(found) / double(scene.keypoints.size());
}
BENCHMARK(BM_DensifierWindowSearch)->Unit(benchmark::kMicrosecond);

void BM_OpenCVMatchTemplateWindow(benchmark::State& state) {
    WindowScene scene;
    const AR::CV::Image8& r = scene.keyframes[0].imageStack->level(0);
    const AR::CV::Image8& f = scene.keyframes[1].imageStack->level(0);
    // Only a header over the keyframe's own pixels, with the stride as row step. Nothing is
    // copied, so the scene must outlive the matrix; the const_cast is needed because cv::Mat takes
    // a mutable pointer.
    const cv::Mat ref(r.height(), r.width(), CV_8UC1, const_cast<unsigned char*>(r.pixels()), size_t(r.stride()));
    const cv::Mat search(f.height(), f.width(), CV_8UC1, const_cast<unsigned char*>(f.pixels()), size_t(f.stride()));
    cv::Mat result;
    // The band of the 12 x 7 window's centres with room for the 8 x 8 template.
    const auto band = [&](size_t i) {
        const Vec2F c = scene.centreOf(i);
        // A 20 x 15 band gives 13 x 8 template positions. For a centre of (200.7, 150.2) it starts
        // at (190, 143), so template centres run from 194 to 206 in x and from 147 to 154 in y.
        // The rectangle must lie inside the image, or taking the sub-matrix raises an error.
        return cv::Rect(int(c[0]) - 6 - 4, int(c[1]) - 3 - 4, 12 + 8, 7 + 8);
    };
    const auto patch = [&](size_t i) {
        return cv::Rect(int(scene.keypoints[i][0]) - 4, int(scene.keypoints[i][1]) - 4, 8, 8);
    };
    double error = 0;
    for (size_t i = 0; i < scene.keypoints.size(); ++i) {
        const cv::Rect b = band(i);
        cv::matchTemplate(search(b), ref(patch(i)), result, cv::TM_CCOEFF_NORMED);
        cv::Point peak;
        cv::minMaxLoc(result, nullptr, nullptr, nullptr, &peak);
        // The peak is the template's top-left corner within the band. Adding 4 gives the pixel
        // that corresponds to the keypoint, which patch() places 4 px into its square. The result
        // is a whole pixel, so the error includes that rounding.
        const Vec2F at(float(b.x + peak.x + 4), float(b.y + peak.y + 4));
        error += AR::Math::length(at - scene.truths[i]);
    }
    size_t i = 0;
    for (auto _ : state) {
        cv::matchTemplate(search(band(i)), ref(patch(i)), result, cv::TM_CCOEFF_NORMED);
        cv::Point peak;
        double best = 0;
        cv::minMaxLoc(result, nullptr, &best, nullptr, &peak);
        benchmark::DoNotOptimize(best);
        i = (i + 1) % scene.keypoints.size();
    }
    state.counters["err_px"] = error / double(scene.keypoints.size());
    // Constant because minMaxLoc yields a location for every band, however weak the correlation.
    state.counters["found"] = 1.0;
}
BENCHMARK(BM_OpenCVMatchTemplateWindow)->Unit(benchmark::kMicrosecond);

} // namespace
