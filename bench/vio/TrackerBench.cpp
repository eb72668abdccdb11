// The feature tracker against OpenCV's pyramidal Lucas-Kanade (3 levels,
// 9x9 window) on two rendered 640x480 cameras, 100 and 400 features; and the
// in-state measurement's block-wise P H^T and H P H^T against Eigen's dense
// products at n = 148. Counters: err_px (mean distance to the true pixel),
// tracked (fraction tracked), max_diff (largest |block - dense|).
#include "VIO/FeatureTracker.h"
#include "VIO/InStateFeatureMeasurement.h"

#include "AR/SceneGen/Render.h"
#include "AR/SceneGen/Rig.h"
#include "AR/SceneGen/Scene.h"

#include "nubo_test.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace {

// Compares tracking and covariance products with library counterparts. For tracking, Wall renders
// a key and a current frame once and supplies exact projections; both trackers start from the true
// pixel shifted by the same offset, and their last pass is scored against the truth. For the
// products, FilterSetup builds a state with 20 measured features; the block-wise code works on it
// directly, while dense() expands the same Jacobian blocks and covariance for Eigen. Setup stays
// outside the timed loops.
struct Feature : VIO::FeatureBase {
    void applyNewMeasurement(const VIO::PointWithCov& m, bool status, bool clipped, float,
                             const VIO::SE3Pose*) override {
        applyNewMeasurementInternal(m, status, clipped);
    }
};

// Two frames of a textured wall 2 m away and the junctions seen in both.
struct Wall {
    AR::SceneGen::RigConfig config;
    // Both rigs are filled from the same config: this one serves the renderer, the float one below
    // the tracker. They must describe the same cameras, or the true pixels would not fit.
    AR::SceneGen::Rig rigD{AR::CV::CalibrationInfo()};
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    AR::SceneGen::Renderer renderer;
    AR::SceneGen::Scene scene;
    AR::Math::SE3<double> key, now;
    // First index is the frame (0 key, 1 now), second the camera. The pyramids are set from raw
    // pointers to these images and mat() wraps their pixels, so they have to live as long as the
    // Wall.
    std::unique_ptr<AR::CV::Image8> images[2][2];
    VIO::ImgPyramids pyramids[2];
    std::vector<VIO::V3> points;

    Wall() {
        AR::SceneGen::makeRig(config, rigD);
        AR::SceneGen::makeRig(config, rig);
        renderer.init(rigD, config, 16);  // edges within 1/32 px: the error is the trackers', not the render's
        scene = AR::SceneGen::wallScene(2.0, 7);
        now = AR::Math::SE3<double>(AR::Math::SO3<double>(AR::Math::Vector<double, 3>(0.01, -0.02, 0.005)),
                                    AR::Math::Vector<double, 3>(0.04, -0.02, 0.05));
        const AR::Math::SE3<double>* poses[2] = {&key, &now};
        for (int f = 0; f < 2; ++f) {
            VIO::ImgPtrVector v;
            VIO::TaskPerCameraVector tasks;
            for (int c = 0; c < 2; ++c) {
                AR::SceneGen::CameraFrame out;
                renderer.render(scene, *poses[f], c, out);
                images[f][c] = std::make_unique<AR::CV::Image8>(out.image);
                images[f][c]->setCamId(rig[uint32_t(c)].getCamId());
                // Gives 1000 for the key frame and 2000 for the current one, the same stamps
                // BM_FeatureTracker puts into its frame ids.
                images[f][c]->setDataTimestamp(1000 * (f + 1));
                v.mImages.push_back(images[f][c].get());
                tasks.push_back({c, 3, true, true, true});
            }
            pyramids[f].setImages(v, tasks, true);
        }
        for (int j = -9; j <= 9; ++j)
            for (int i = -14; i <= 14; ++i) {
                // Candidates lie 0.1 apart on the wall plane, 29 x 19 = 551 in all. They are kept
                // row by row, so a benchmark that takes the first n gets neighbouring rows and not
                // a sample of the whole wall.
                const VIO::V3 X(0.1f * float(i), 0.1f * float(j), 2.0f);
                bool inside = true;
                for (int c = 0; c < 2 && inside; ++c)
                    for (const auto* pose : poses) {
                        const VIO::V2 p = pixel(*pose, c, X);
                        // A point must clear the border by 40 pixels in both cameras and both
                        // frames. At the coarsest of three levels a 9x9 window reaches 4 * 4 = 16
                        // full-size pixels from its centre, which leaves room for the start offset
                        // too.
                        inside = inside && p(0) > 40 && p(0) < 598 && p(1) > 40 && p(1) < 438;
                    }
                if (inside)
                    points.push_back(X);
            }
    }
    // The ground truth of both tracking benchmarks: the exact projection of a world point into
    // camera c for the given body pose.
    VIO::V2 pixel(const AR::Math::SE3<double>& body, int c, const VIO::V3& X) const {
        const auto p = renderer.project(scene, body, c, AR::SceneGen::Vec3(X(0), X(1), X(2)));
        return VIO::V2(float(p.pixel(0)), float(p.pixel(1)));
    }
    // Wraps the pixels without a copy, so the result is valid only while the Wall lives and must
    // not be written to. The row step is the buffer width, which may exceed the image width.
    cv::Mat mat(int f, int c) const {
        const AR::CV::Image8& im = *images[f][c];
        return cv::Mat(im.height(), im.width(), CV_8UC1, const_cast<unsigned char*>(im.pixels()),
                       size_t(im.bufferSize()(0)));
    }
    // Built on first use and then shared, so that rendering happens once for all tracking
    // benchmarks.
    static Wall& get() {
        static Wall w;
        return w;
    }
};

void BM_FeatureTracker(benchmark::State& state) {
    // Paired with the call at the end that sets 0; an early return in between would leave the 2 in
    // force for later benchmarks.
    nubo_test_set_kpe_units(2);
    Wall& w = Wall::get();
    // May be fewer than asked for, which is why the count really used is reported as "features".
    const size_t n = std::min(size_t(state.range(0)), w.points.size());
    std::vector<Feature> features(n);
    std::vector<Feature*> ptrs;
    const VIO::SE3Pose keyCam(w.renderer.worldFromCamera(w.key, 0).inverse());
    for (size_t i = 0; i < n; ++i) {
        VIO::PointWithCov m{VIO::FrameId(1000, 0)};
        m.pix = w.pixel(w.key, 0, w.points[i]);
        w.rig[0].getIntrinsics().tryPixel2ideal(m.pix, m.cam);
        // The reference is camera 0 of the key frame, for both cameras of the new frame. The
        // vector already has its final size, so the pointers collected below stay valid.
        features[i].init(m, w.points[i], int(i), 1, w.pyramids[0], keyCam, keyCam.inverse(), nullptr);
        ptrs.push_back(&features[i]);
    }
    VIO::SensorFusionParameters params;
    params.Tracker.useConcurrency = state.range(1) != 0;
    VIO::FeatureTracker tracker(w.rig, params, "IS", nullptr);
    const VIO::SE3Pose rigPose(w.renderer.worldFromCamera(w.now, 0).inverse());
    double err = 0;
    int tracked = 0;
    for (auto _ : state) {
        // Each pass needs the start positions again, since tracking leaves its results in the
        // features; this preparation is kept out of the time.
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) {
                const VIO::V2 t = w.pixel(w.now, c, w.points[i]);
                // Starts hypot(2, 1.5) = 2.5 pixels from the truth, the same offset BM_OpenCVPyrLK
                // uses.
                features[i].prepareTrackingNewFrame(VIO::FrameId(2000, c), VIO::V2(t(0) + 2.0f, t(1) - 1.5f), true);
            }
        state.ResumeTiming();
        tracker.track(AR::Common::ArrayView<Feature*>(ptrs.data(), uint32_t(ptrs.size())), w.pyramids[1], rigPose,
                      0.033f);
    }
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 2; ++c) {
            // Holds the result of the last pass only. Lost features are left out of the error, so
            // err_px has to be read together with tracked: dropping the hard ones lowers it.
            const auto& t = features[i].mCurrentTrack[c];
            if (!t.mTrackStatus)
                continue;
            const VIO::V2 truth = w.pixel(w.now, c, w.points[i]);
            err += std::hypot(t.mCurrentMeasurement.pix(0) - truth(0), t.mCurrentMeasurement.pix(1) - truth(1));
            ++tracked;
        }
    state.counters["err_px"] = tracked ? err / tracked : 0;
    // Each feature counts once per camera: with n = 100, 150 successes give 0.75.
    state.counters["tracked"] = double(tracked) / double(2 * n);
    state.counters["features"] = double(n);
    nubo_test_set_kpe_units(0);
}
// Second argument: the concurrent pass.
BENCHMARK(BM_FeatureTracker)->Args({100, 0})->Args({100, 1})->Args({400, 0})->Args({400, 1})->Unit(benchmark::kMicrosecond);

void BM_OpenCVPyrLK(benchmark::State& state) {
    Wall& w = Wall::get();
    const size_t n = std::min(size_t(state.range(0)), w.points.size());
    std::vector<cv::Point2f> prev[2], next[2], truth[2];
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < n; ++i) {
            // Both cameras from the keyframe's camera 0, as the tracker's reference patches are.
            const VIO::V2 p = w.pixel(w.key, 0, w.points[i]);
            const VIO::V2 t = w.pixel(w.now, c, w.points[i]);
            prev[c].emplace_back(p(0), p(1));
            truth[c].emplace_back(t(0), t(1));
        }
    std::vector<uchar> status[2];
    std::vector<float> error;
    const cv::Mat key0 = w.mat(0, 0);
    for (auto _ : state)
        for (int c = 0; c < 2; ++c) {
            // With OPTFLOW_USE_INITIAL_FLOW the call reads its start from next and overwrites it
            // with the result, so it is refilled in each pass, here within the measured time.
            next[c].clear();
            for (const cv::Point2f& t : truth[c]) next[c].emplace_back(t.x + 2.0f, t.y - 1.5f);
            // The level argument counts from zero, so 2 means three levels. OpenCV gets plain
            // images and builds their pyramids in each call, whereas the tracker is handed
            // pyramids set up beforehand; keep this in mind when comparing times.
            cv::calcOpticalFlowPyrLK(key0, w.mat(1, c), prev[c], next[c], status[c], error, cv::Size(9, 9), 2,
                                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01),
                                     cv::OPTFLOW_USE_INITIAL_FLOW);
        }
    double err = 0;
    int tracked = 0;
    for (int c = 0; c < 2; ++c)
        for (size_t i = 0; i < n; ++i)
            if (status[c][i]) {
                err += std::hypot(next[c][i].x - truth[c][i].x, next[c][i].y - truth[c][i].y);
                ++tracked;
            }
    state.counters["err_px"] = tracked ? err / tracked : 0;
    state.counters["tracked"] = double(tracked) / double(2 * n);
    state.counters["features"] = double(n);
}
BENCHMARK(BM_OpenCVPyrLK)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------

using MatX = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A filter state close to its maximum size with one measurement per feature. meas keeps a pointer
// to this object's params, so a copy would still point at the original's.
struct FilterSetup {
    VIO::SensorFusionParameters params;
    VIO::State state;
    VIO::InStateFeatureVector features;
    AR::CV::FullStereoCameraCalibration<float> rig{AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST)};
    VIO::InStateFeatureMeasurement meas;
    FilterSetup() {
        params.Autocal.estimateOmbc = params.Autocal.estimateTbc = true;
        state.init(params);
        AR::SceneGen::makeRig(AR::SceneGen::RigConfig(), rig);
        while (state.size() + 6 <= VIO::MAX_STATE_SIZE - 60) state.addSlidingWindowItem();
        const VIO::FrameId frame(5000, 0);
        for (int i = 0; i < 20; ++i) {
            // The third value is an inverse depth, 0.5 for a depth of 2. The 20 features take 3
            // entries each, which is the 60 that the window loop above leaves free.
            state.addFeature(VIO::V3(0.02f * float(i % 5) - 0.04f, 0.03f * float(i / 5) - 0.05f, 0.5f));
            VIO::InStateFeature f;
            f.mIsInverseDepth = true;
            // Spreads the anchors over the window items in turn, so the Jacobian blocks fall into
            // different columns.
            f.mAnchorPoseIdx = i % state.numSlidingWindowItems();
            f.mCurrentTrack.mTracks.resize(2);
            // Only camera 0 is given a measurement.
            auto& t = f.mCurrentTrack[0];
            t.mTrackStatus = true;
            t.mCurrentMeasurement = VIO::PointWithCov(frame);
            t.mCurrentMeasurement.pix = VIO::V2(100, 100);
            t.mCurrentMeasurement.cam = VIO::V2(0.01f, 0.0f);
            t.mCurrentMeasurement.cov = AR::Math::Matrix<float, 2, 2>(1e-5f, 0, 0, 1e-5f);
            features.push_back(f);
        }
        std::vector<float> var(size_t(state.size()), 0.01f);
        // The loop below overwrites each entry of this diagonal covariance.
        state.setErrorCovarMatrix(var);
        for (int i = 0; i < state.size(); ++i)
            for (int j = 0; j < state.size(); ++j)
                state.P()(uint32_t(i), uint32_t(j)) = (i == j ? 0.05f : 0.0f) + 0.001f * std::cos(0.3f * float(i - j));
        meas.params = &params;
        meas.measurements.resize(features.size());
        for (uint32_t i = 0; i < features.size(); ++i) {
            meas.measurements[i].featIdx = int(i);
            meas.measurements[i].anchorIdx = features[i].mAnchorPoseIdx;
        }
        meas.setMeasurements(features, rig, state, VIO::SE3Pose(), frame, VIO::V3(0, 0, 0));
    }
    // H from the placed blocks and P, both dense.
    void dense(MatX& H, MatX& P) const {
        // d rows of stacked measurements by n state columns.
        const int n = state.size(), d = meas.dimension();
        VIO::Measurement stacked;
        meas.addToMeasurement(stacked, state);
        // Starts from zero because the blocks are added in: cells outside the blocks stay zero,
        // and blocks that meet in a cell sum up. A block's rows lie stride apart in its data,
        // which may be more than its column count.
        H = MatX::Zero(d, n);
        P = MatX(n, n);
        for (const auto& blk : stacked.jacobianBlocks.blocks())
            for (int r = 0; r < blk.rows; ++r)
                for (int c = 0; c < blk.cols; ++c)
                    H(blk.row + r, blk.col + c) += stacked.jacobianBlocks.data(blk)[r * blk.stride + c];
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) P(i, j) = state.P()(uint32_t(i), uint32_t(j));
    }
};

void BM_BlockPHtHPHt(benchmark::State& st) {
    FilterSetup s;
    const int n = s.state.size(), d = s.meas.dimension();
    // Allocated once for the largest state, so the loop does not measure allocation.
    std::vector<float> a(size_t(VIO::MAX_STATE_SIZE * VIO::MAX_STATE_SIZE)), b(a.size());
    VIO::MatView PHt = VIO::viewOf(a.data(), n, d), HPHt = VIO::viewOf(b.data(), d, d);
    for (auto _ : st) {
        // Has to come first: computeHPHt takes the finished P H^T as input.
        s.meas.computePHt(PHt, s.state);
        s.meas.computeHPHt(HPHt, PHt, s.state);
        benchmark::DoNotOptimize(b.data());
    }
    // The dense reference for the counter.
    MatX H, P;
    s.dense(H, P);
    // Only H P H^T is compared; a wrong P H^T shows up there because it is built from it.
    const MatX dense = H * P * H.transpose();
    float maxDiff = 0;
    for (int i = 0; i < d; ++i)
        for (int j = 0; j < d; ++j) maxDiff = std::max(maxDiff, std::fabs(dense(i, j) - HPHt(uint32_t(i), uint32_t(j))));
    st.counters["max_diff"] = maxDiff;
    st.counters["n"] = n;
    st.counters["rows"] = d;
}
BENCHMARK(BM_BlockPHtHPHt)->Unit(benchmark::kMicrosecond);

void BM_EigenDensePHtHPHt(benchmark::State& st) {
    FilterSetup s;
    const int n = s.state.size(), d = s.meas.dimension();
    MatX H, P;
    // H and P are expanded before timing, so the loop measures just the two products, zeros of H
    // included.
    s.dense(H, P);
    MatX PHt(n, d), HPHt(d, d);
    for (auto _ : st) {
        // noalias lets Eigen write straight into the target without a temporary, which is valid as
        // neither target appears in its own product.
        PHt.noalias() = P * H.transpose();
        HPHt.noalias() = H * PHt;
        benchmark::DoNotOptimize(HPHt.data());
    }
    st.counters["n"] = n;
    st.counters["rows"] = d;
}
BENCHMARK(BM_EigenDensePHtHPHt)->Unit(benchmark::kMicrosecond);

} // namespace
