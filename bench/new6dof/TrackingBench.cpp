// New6DOF tracking against OpenCV on the same inputs.
//  - NCC tracking: 300 map features of a textured plane, 3 levels, 640 x 480,
//    predictions 0 .. 4 pixels off, against cv::calcOpticalFlowPyrLK (3
//    levels, 8 x 8 window) started from the same predictions. Counters: the
//    share tracked and the median error (pixels) against the true projection.
//  - Feature selection: 5000 visible features in two cameras, budget 1000.
//  - Patch normals with the defaults (1000 candidates, 8 views): 10 features an iteration.
#include "New6DOF/FeatureSelection.h"
#include "New6DOF/NCCTracker.h"
#include "New6DOF/PatchNormalEstimator.h"

#include "AR/SceneGen/Rig.h"
#include "nubo_test.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#ifdef AR_BENCH_OPENCV
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using namespace New6DOF;
using V3d = AR::Math::Vector<double, 3>;

// A hash gives each integer lattice point a grey value, and the four corners of a cell are
// blended. The result depends on (x, y) alone, so two renders of the plane see the same texture.
double valueNoise(double x, double y) {
    const auto grid = [](int i, int j) {
        uint32_t h = uint32_t(i) * 73856093u ^ uint32_t(j) * 19349663u;
        h = (h ^ (h >> 13)) * 1274126177u;
        return double((h >> 8) & 255);
    };
    // floor, not truncation: x = -0.3 lies in cell -1 at fraction 0.7, where truncation would give
    // cell 0 and fraction -0.3.
    const int i = int(std::floor(x)), j = int(std::floor(y));
    // Smoothstep has zero slope at 0 and 1, so no creases show at the cell borders; s(0.25) =
    // 0.15625.
    const auto s = [](double t) { return t * t * (3 - 2 * t); };
    const double u = s(x - i), v = s(y - j);
    return (grid(i, j) * (1 - u) + grid(i + 1, j) * u) * (1 - v) + (grid(i, j + 1) * (1 - u) + grid(i + 1, j + 1) * u) * v;
}

// The plane z = 2 seen by camera 0 of the rig at a rig-to-world pose.
struct Scene {
    Cameras rig{AR::CV::CalibrationInfo()};
    New6DOFParams params;
    Scene() {
        AR::SceneGen::RigConfig config;
        AR::SceneGen::makeRig(config, rig);
        params.NCC.enabled = true;
        params.NCC.useIlmo = false;
    }
    // The pixel becomes a ray at depth 1, is turned into the world and stretched until z = 2: from
    // o(2) = 0.04 with d(2) = 1 the factor is 1.96. The rig pose is used as the pose of camera 0,
    // and the ray must not run parallel to the plane.
    V3 intersect(const OptimizablePose& rigToWorld, const V2& pix) const {
        V2 ideal;
        rig[0].getIntrinsics().tryPixel2ideal(pix, ideal);
        const V3 d = rigToWorld.rotation().matrix() * V3(ideal(0), ideal(1), 1.0f);
        const V3& o = rigToWorld.translation();
        return o + d * ((2.0f - o(2)) / d(2));
    }
    V2 project(const OptimizablePose& rigToWorld, const V3& X) const {
        V2 pix;
        rig[0].projectCameraToDevicePix(rigToWorld.inverse() * X, pix);
        return pix;
    }
    AR::CV::Image8 render(const OptimizablePose& rigToWorld, TimeStamp t) const {
        AR::CV::Image8 im(AR::Math::Vec2I(640, 480), 0);
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                // Four samples a quarter pixel off the centre are averaged against aliasing; k = 2
                // samples at (x - 0.25, y + 0.25). The mean stays within 0..255.
                double sum = 0;
                for (int k = 0; k < 4; ++k) {
                    const V3 X = intersect(rigToWorld, V2(x - 0.25f + 0.5f * float(k & 1), y - 0.25f + 0.5f * float(k >> 1)));
                    sum += valueNoise(X(0) / 0.025 + 100, X(1) / 0.025 + 100);
                }
                im.pixels()[y * im.bufferSize()(0) + x] = uint8_t(sum / 4);
            }
        im.setDataTimestamp(t);
        im.setCamId(rig[0].getCamId());
        return im;
    }
};

// Input shared by the tracking benchmarks: two renders of the plane, a reference keyframe with
// descriptors and, for each point, its true pixel in the current image. features, truth, kfPixels
// and predictions run in parallel, with feature id i + 1 at index i.
struct TrackingSetup {
    Scene scene;
    OptimizablePose kfPose, curPose; // rig to world
    AR::CV::Image8 kfImage, curImage;
    KeyframePtr keyframe = std::make_shared<Keyframe>(1000);
    TarqImages tarq;
    FullImageData frame{tarq};
    std::vector<MapFeaturePtr> features;
    SimpleVisibleFeatureSet visible;
    std::vector<V2> truth, kfPixels, predictions;
    TrackingSetup() {
        nubo_test_set_kpe_units(2);
        curPose = OptimizablePose(AR::Math::SO3<float>(V3(0.01f, -0.02f, 0.015f)), V3(0.05f, -0.02f, 0.04f));
        kfImage = scene.render(kfPose, 1000);
        curImage = scene.render(curPose, 2000);
        // Keyframe poses map world to rig, the reverse of kfPose and curPose.
        keyframe->pose_s = kfPose.inverse();
        VIO::CamImageMap a, b;
        a.addImage(&kfImage);
        b.addImage(&curImage);
        keyframe->imageData = ImageData::make(scene.rig, scene.params, a);
        frame.imageData = ImageData::make(scene.rig, scene.params, b);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> px(60, 580), py(60, 420), err(-3, 3);
        for (int i = 0; i < 300; ++i) {
            const V2 u(px(rng), py(rng));
            const V3 X = scene.intersect(kfPose, u);
            PointWithSqrtInfo loc;
            loc.pix = u;
            V2 ideal;
            scene.rig[0].getIntrinsics().tryPixel2ideal(u, ideal);
            loc.cam = ideal;
            loc.frameId.timestamp = 1000;
            loc.frameId.camId = scene.rig[0].getCamId();
            loc.sqrtInfo = AR::Math::Matrix22F(500, 0, 0, 500);
            auto desc = std::make_shared<NCCDescriptor>(loc, keyframe);
            // The plane z = 2 is seen from smaller z, so its normal points back along -z.
            desc->normal = V3(0, 0, -1);
            features.push_back(std::make_shared<MapFeature>(i + 1, X, desc));
            truth.push_back(scene.project(curPose, X));
            kfPixels.push_back(u);
            // Stored once so that both trackers start from the same offsets: up to 3 pixels per
            // axis, about 4.2 along the diagonal.
            predictions.push_back(truth.back() + V2(err(rng), err(rng)));
            visible.addFeature(VisibleFeature::make(features.back(), predictions.back(), scene.rig[0].getCamId(), 20.0f));
        }
    }
};

// Built on first use and then shared, so a benchmark that changes it has to leave it fit for the
// others, as BM_PatchNormals does when it clears anchoredMapFeatures at its end.
TrackingSetup& setup() {
    static TrackingSetup s;
    return s;
}

// results[i] must belong to truth[i]. Lost features lower the share but do not enter the median;
// with an even count the upper middle is taken, such as errors[2] of 4, and -1 means that nothing
// was tracked.
void report(benchmark::State& state, const std::vector<std::pair<bool, V2>>& results, const std::vector<V2>& truth) {
    std::vector<float> errors;
    for (size_t i = 0; i < results.size(); ++i)
        if (results[i].first)
            errors.push_back(AR::Math::norm(V2(results[i].second - truth[i])));
    std::sort(errors.begin(), errors.end());
    state.counters["tracked"] = double(errors.size()) / double(results.size());
    state.counters["medianErr"] = errors.empty() ? -1.0 : double(errors[errors.size() / 2]);
}

void BM_NCCTracking_Ours(benchmark::State& state) {
    TrackingSetup& s = setup();
    TarqSession session;
    NCCTrackerImpl tracker(s.scene.params, s.scene.rig, s.scene.rig[0].getCamId(), session);
    TrackerCoreStatistics stats(s.scene.params, "", "bench");
    TrackerCoreDebugInfo debug;
    for (auto _ : state) tracker.doNCCTracking(s.frame, s.visible, s.curPose, debug, stats);
    std::vector<std::pair<bool, V2>> results;
    for (const TrackableFeature& f : tracker.allPatches) {
        const int64_t id = f.visibleFeature->mapFeat.lock()->getId();
        // The patches need not come in feature order, so the id finds the slot. Slots that no
        // patch fills keep false and count as lost.
        results.resize(std::max<size_t>(results.size(), size_t(id)));
        results[size_t(id - 1)] = {f.result == SUCCESS, f.location};
    }
    report(state, results, s.truth);
}
BENCHMARK(BM_NCCTracking_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();

#ifdef AR_BENCH_OPENCV
void BM_NCCTracking_OpenCVPyrLK(benchmark::State& state) {
    TrackingSetup& s = setup();
    const cv::Mat prev(480, 640, CV_8UC1, s.kfImage.pixels(), size_t(s.kfImage.bufferSize()(0)));
    const cv::Mat next(480, 640, CV_8UC1, s.curImage.pixels(), size_t(s.curImage.bufferSize()(0)));
    std::vector<cv::Point2f> from, to;
    for (size_t i = 0; i < s.kfPixels.size(); ++i) from.emplace_back(s.kfPixels[i](0), s.kfPixels[i](1));
    std::vector<uchar> status;
    std::vector<float> err;
    for (auto _ : state) {
        // With OPTFLOW_USE_INITIAL_FLOW the call reads its start from this vector and overwrites
        // it, so it is refilled; otherwise the second iteration would start from the answer of the
        // first.
        to.clear();
        for (const V2& p : s.predictions) to.emplace_back(p(0), p(1));
        // The level argument is the highest level index, so 2 means 3 levels. The search for a
        // point ends after 30 steps or when a step falls below 0.01.
        cv::calcOpticalFlowPyrLK(prev, next, from, to, status, err, cv::Size(8, 8), 2,
                                 cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01),
                                 cv::OPTFLOW_USE_INITIAL_FLOW);
    }
    std::vector<std::pair<bool, V2>> results;
    for (size_t i = 0; i < to.size(); ++i) results.push_back({status[i] != 0, V2(to[i].x, to[i].y)});
    report(state, results, s.truth);
}
BENCHMARK(BM_NCCTracking_OpenCVPyrLK)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

void BM_SelectFeat(benchmark::State& state) {
    Cameras rig{AR::CV::CalibrationInfo()};
    AR::SceneGen::RigConfig config;
    AR::SceneGen::makeRig(config, rig);
    New6DOFParams params;
    std::vector<MapFeaturePtr> features;
    VisibleFeatureSetAllCams all;
    all.clear(rig);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> px(10, 630), py(10, 470);
    for (int i = 0; i < 2500; ++i) {
        auto f = std::make_shared<MapFeature>(i + 1, V3(0, 0, 1), nullptr);
        // Observations at times 0 to 5 in the first camera give the selector features with a track
        // history.
        for (int k = 0; k < 6; ++k) f->mutableTrajectory().at(k)[rig[0].getCamId()].meas.pix = V2(1, 1);
        features.push_back(f);
        // One feature visible in both cameras makes two entries, 2500 * 2 = 5000 in total.
        for (uint32_t c = 0; c < 2; ++c)
            all.at(rig[c].getCamId())->addFeature(VisibleFeature::make(f, V2(px(rng), py(rng)), rig[c].getCamId()));
    }
    SelectFeatToTrackToControlOptimizationSize selector(params, rig);
    VisibleFeatureSetAllCams out;
    size_t selected = 0;
    for (auto _ : state) {
        out.clear(rig);
        selector.selectFeat(all, out, 10, 0);
        selected = out.totalSize();
    }
    state.counters["selected"] = double(selected);
}
BENCHMARK(BM_SelectFeat)->Unit(benchmark::kMicrosecond);

void BM_PatchNormals(benchmark::State& state) {
    TrackingSetup& s = setup();
    // Eight observing keyframes around the reference, all inactive.
    MapComponent component{1, IMUParams<SFType>(), s.scene.params};
    component.keyframes[1000] = s.keyframe;
    static std::vector<AR::CV::Image8> images;
    for (int k = 1; k <= 8 && images.size() < 8; ++k) {
        // Viewpoints on an ellipse around the reference: k = 2 gives a = pi / 2, so the position
        // (0, 0.25, 0) and the rotation argument (-0.1, 0, 0).
        const double a = 2 * M_PI * k / 8;
        const OptimizablePose p(AR::Math::SO3<float>(V3(float(-0.1 * std::sin(a)), float(0.12 * std::cos(a)), 0)),
                                V3(float(0.3 * std::cos(a)), float(0.25 * std::sin(a)), 0));
        // Times run from 2000 to 9000, clear of the reference keyframe at 1000, since they become
        // the map keys.
        images.push_back(s.scene.render(p, 1000 + k * 1000));
        auto kf = std::make_shared<Keyframe>(1000 + k * 1000);
        kf->pose_s = p.inverse();
        VIO::CamImageMap m;
        m.addImage(&images.back());
        kf->imageData = ImageData::make(s.scene.rig, s.scene.params, m);
        component.keyframes[kf->getTimeStamp()] = kf;
    }
    // Ten features, each observed by every keyframe.
    std::vector<MapFeaturePtr> fs(s.features.begin(), s.features.begin() + 10);
    for (const MapFeaturePtr& f : fs) {
        // The features belong to the shared setup; old observations go before those of this
        // component's keyframes are assigned.
        f->mutableTrajectory().clear();
        for (const auto& kv : component.keyframes) {
            PointWithSqrtInfo o = f->getDescriptorPtr()->getLocation();
            s.scene.rig[0].projectCameraToDevicePix(kv.second->pose_s.get(false) * f->getLocation_s(false), o.pix);
            o.frameId.timestamp = kv.first;
            f->assign(*kv.second, o, s.scene.rig);
        }
        static_cast<NCCDescriptor&>(*f->getDescriptorPtr()).normalTime = -1;
    }
    s.keyframe->anchoredMapFeatures = fs;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh task for each iteration, built and set up off the clock, leaves runAsync alone
        // in the timing; it is called directly on this thread.
        PatchNormalEstimator task(s.scene.params, s.scene.rig);
        task.setup(component);
        state.ResumeTiming();
        task.runAsync();
    }
    state.counters["features"] = 10; // per iteration: the time per feature is a tenth
    s.keyframe->anchoredMapFeatures.clear();
}
BENCHMARK(BM_PatchNormals)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
