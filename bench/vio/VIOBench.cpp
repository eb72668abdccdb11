// Frame pyramids, feature patches and the inverse-depth update beside their
// peers: the time per frame (two 640 x 480 cameras, 4 levels), items/s as
// features (400 per iteration) or filter updates (64 per iteration); "max_diff"
// is the largest level pixel difference to OpenCV's area resize (both halve by
// 2 x 2 means; ours truncates, OpenCV rounds).
#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/Point1DInformationFilter.h"
#include "AR/Common/Logger.h"

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::CV::Image8;
using AR::Math::Vec2I;

// The fixed seed gives each run the same noise, and the seeds 1 and 2 used below make the left and
// right pictures differ.
std::unique_ptr<Image8> texture(const char* cam, int w, int h, int seed) {
    auto im = std::make_unique<Image8>(Vec2I(w, h), static_cast<unsigned char>(0));
    std::mt19937 rng(seed);
    // Rows are addressed through bufferSize()(0), the buffer's own row length, and not through w,
    // so the fill stays right if the buffer is wider than the picture.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im->pixels()[y * im->bufferSize()(0) + x] = static_cast<unsigned char>(rng() & 0xff);
    im->setCamId(AR::CV::CamImageId(cam));
    im->setDataTimestamp(1000);
    return im;
}

// Owns the two pictures, while images holds plain pointers to them, so the frame must outlive any
// use of images. The pictures are default member initialisers and therefore exist before the
// constructor body takes their addresses.
struct StereoFrame {
    std::unique_ptr<Image8> left = texture("left", 640, 480, 1), right = texture("right", 640, 480, 2);
    VIO::ImgPtrVector images;
    VIO::TaskPerCameraVector tasks;
    StereoFrame() {
        images.mImages.push_back(left.get());
        images.mImages.push_back(right.get());
        // The first field is the index into images, 0 for left and 1 for right, so the tasks must
        // follow the order of the push_back calls above.
        tasks.push_back({0, 4, true, true, true});
        tasks.push_back({1, 4, true, true, true});
    }
};

void BM_SetImages(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    StereoFrame frame;
    VIO::ImgPyramids pyramids;
    for (auto _ : state) {
        pyramids.setImages(frame.images, frame.tasks, false);
        // Reads the coarsest level of the second camera, so the compiler has to treat the built
        // pyramid as used.
        benchmark::DoNotOptimize(pyramids.mImgPyrVector[1]->level(3).pixels());
    }
    // Compare the levels with the peer's.
    cv::Mat src(480, 640, CV_8UC1, frame.left->pixels()), dst;
    // The comparison runs after the timed loop, on the pyramids left by the last iteration, and
    // adds nothing to the measured time.
    int maxDiff = 0;
    for (int l = 1; l < 4; ++l) {
        // Each peer level is made from the peer's previous level and not from ours, so rounding
        // differences can add up from level to level. A block of 1, 2, 2, 2 has the mean 1.75:
        // truncation gives 1 and rounding gives 2, already a difference of 1 at the first halving.
        cv::resize(src, dst, cv::Size(src.cols / 2, src.rows / 2), 0, 0, cv::INTER_AREA);
        const Image8& lv = pyramids.mImgPyrVector[0]->level(l);
        for (int y = 0; y < dst.rows; ++y)
            for (int x = 0; x < dst.cols; ++x)
                maxDiff = std::max(maxDiff, std::abs(int(dst.at<unsigned char>(y, x)) - int(lv.pixels()[y * lv.bufferSize()(0) + x])));
        // The assignment replaces the header of src and does not write into the pixels of
        // frame.left that it wrapped at first. The clone gives src its own storage, separate from
        // the dst that the next resize fills.
        src = dst.clone();
    }
    state.counters["max_diff"] = maxDiff;
}
// Wall-clock time is needed here: by default the library counts the CPU time of the main thread,
// which misses work done on other threads.
BENCHMARK(BM_SetImages)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same two cameras built one after the other on the calling thread.
void BM_SetImagesSingleThread(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    StereoFrame frame;
    VIO::ImgPyramids pyramids;
    for (auto _ : state) {
        pyramids.setImages(frame.images, true, 4);
        benchmark::DoNotOptimize(pyramids.mImgPyrVector[1]->level(3).pixels());
    }
}
BENCHMARK(BM_SetImagesSingleThread)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OpenCVResizeArea(benchmark::State& state) {
    StereoFrame frame;
    // These headers wrap the pictures without copying. No step is passed, so OpenCV takes the rows
    // to be exactly 640 bytes apart, and frame has to stay alive as long as they are used.
    cv::Mat src[2] = {cv::Mat(480, 640, CV_8UC1, frame.left->pixels()), cv::Mat(480, 640, CV_8UC1, frame.right->pixels())};
    cv::Mat levels[2][4];
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) {
            // Copies the header and no pixels. Levels 1 to 3 keep their storage between
            // iterations, so allocation falls into the first iteration alone.
            levels[c][0] = src[c];
            for (int l = 1; l < 4; ++l)
                cv::resize(levels[c][l - 1], levels[c][l], cv::Size(levels[c][l - 1].cols / 2, levels[c][l - 1].rows / 2),
                           0, 0, cv::INTER_AREA);
        }
        benchmark::DoNotOptimize(levels[1][3].data);
    }
}
BENCHMARK(BM_OpenCVResizeArea)->UseRealTime()->Unit(benchmark::kMillisecond);

// Concrete feature for the benchmarks: it passes the measurement and both flags to the base class
// and ignores the float and the pose.
struct Feature : VIO::FeatureBase {
    void applyNewMeasurement(const VIO::PointWithCov& m, bool s, bool c, float, const VIO::SE3Pose*) override {
        applyNewMeasurementInternal(m, s, c);
    }
};

// Draws n pixel positions at least 20 pixels away from the borders of a 640 x 480 picture. At
// level 0 an 18 x 18 block around any of them therefore fits: the smallest x gives a left edge of
// 20 - 9 = 11.
std::vector<VIO::PointWithCov> detections(int n) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> x(20, 620), y(20, 460);
    std::vector<VIO::PointWithCov> out;
    for (int i = 0; i < n; ++i) {
        // The timestamp 1000 is the one texture() puts on both pictures, so detections and
        // pyramids belong to the same moment.
        VIO::PointWithCov m{VIO::FrameId(1000, 0)};
        m.pix = VIO::V2(x(rng), y(rng));
        m.cam = VIO::V2(0, 0);
        out.push_back(m);
    }
    return out;
}

void BM_FeatureInit(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    StereoFrame frame;
    VIO::ImgPyramids pyramids;
    // The pyramids are built once, before the timed loop, so the result covers feature
    // initialisation and not image reduction.
    pyramids.setImages(frame.images, frame.tasks, false);
    const auto dets = detections(400);
    std::vector<Feature> features(400);
    const VIO::SE3Pose first, second;
    for (auto _ : state) {
        for (size_t i = 0; i < dets.size(); ++i) {
            // The same 400 objects are used again in each iteration, so they are cleared before
            // init(). The cost of clear() is part of the reported time.
            features[i].clear();
            features[i].init(dets[i], VIO::V3(0, 0, 0), int(i), 1, pyramids, first, second, nullptr);
        }
        benchmark::DoNotOptimize(features.data());
    }
    state.SetItemsProcessed(state.iterations() * 400);
}
BENCHMARK(BM_FeatureInit)->UseRealTime();

void BM_FeatureCopy(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    StereoFrame frame;
    VIO::ImgPyramids pyramids;
    pyramids.setImages(frame.images, frame.tasks, false);
    const auto dets = detections(400);
    // The targets are constructed before the loop, so the benchmark measures assignment to
    // existing objects. From the second iteration on they already hold an earlier copy.
    std::vector<Feature> features(400), copies(400);
    for (size_t i = 0; i < dets.size(); ++i)
        features[i].init(dets[i], VIO::V3(0, 0, 0), int(i), 1, pyramids, VIO::SE3Pose(), VIO::SE3Pose(), nullptr);
    for (auto _ : state) {
        for (size_t i = 0; i < features.size(); ++i)
            copies[i] = features[i];
        benchmark::DoNotOptimize(copies.data());
    }
    state.SetItemsProcessed(state.iterations() * 400);
}
BENCHMARK(BM_FeatureCopy)->UseRealTime();

// The peer: three 18 x 18 ROI copies per feature out of an OpenCV pyramid.
void BM_OpenCVRoiPatches(benchmark::State& state) {
    StereoFrame frame;
    cv::Mat levels[3];
    levels[0] = cv::Mat(480, 640, CV_8UC1, frame.left->pixels());
    for (int l = 1; l < 3; ++l)
        cv::resize(levels[l - 1], levels[l], cv::Size(levels[l - 1].cols / 2, levels[l - 1].rows / 2), 0, 0,
                   cv::INTER_AREA);
    const auto dets = detections(400);
    // copyTo() allocates only when size or type changes, so after the first iteration the 18 x 18
    // targets are reused and the loop measures the copying.
    std::vector<std::array<cv::Mat, 3>> patches(400);
    for (auto _ : state) {
        for (size_t i = 0; i < dets.size(); ++i)
            for (int l = 0; l < 3; ++l) {
                // The shift maps a level 0 position to level l and drops the fraction: x = 333
                // becomes 166 at level 1 and 83 at level 2.
                const int x = int(dets[i].pix(0)) >> l, y = int(dets[i].pix(1)) >> l;
                // Blocks that would cross the border are skipped, and their patch stays empty. A
                // detection at x = 20 passes at level 0, but at level 2 it becomes 5 and fails x >
                // 9, so such a feature costs fewer than three copies.
                if (x > 9 && y > 9 && x + 9 < levels[l].cols && y + 9 < levels[l].rows)
                    levels[l](cv::Rect(x - 9, y - 9, 18, 18)).copyTo(patches[i][l]);
            }
        benchmark::DoNotOptimize(patches.data());
    }
    state.SetItemsProcessed(state.iterations() * 400);
}
BENCHMARK(BM_OpenCVRoiPatches)->UseRealTime();

constexpr int kUpdates = 64;

// Simulates one point seen by a camera that moves 0.01 sideways per update. The point starts at
// the normalised position (0.075, -0.05) with depth 4, so its true inverse depth is 0.25. Both
// filters read the same poses and measurements.
struct Observations {
    std::vector<VIO::SE3Pose> poses;
    std::vector<VIO::PointWithCov> meas;
    Observations() {
        std::mt19937 rng(5);
        std::normal_distribution<float> n(0, 0.002f);
        for (int k = 0; k < kUpdates; ++k) {
            poses.emplace_back(AR::Math::SO3<float>(), VIO::V3(-0.01f * (k + 1), 0, 0));
            VIO::PointWithCov m;
            // The point lies at x = 0.075 * 4 = 0.3, and moving it by the pose and dividing by the
            // depth gives the measurement. For k = 0 that is (0.3 - 0.01) / 4 = 0.0725 before
            // noise. The y value does not move, so only x carries depth information.
            m.cam = VIO::V2((0.3f - 0.01f * (k + 1)) / 4.0f + n(rng), -0.05f + n(rng));
            // The variance matches the simulated noise: 0.002 squared is 4e-6.
            m.cov(0, 0) = m.cov(1, 1) = 4e-6f;
            m.cov(0, 1) = m.cov(1, 0) = 0;
            meas.push_back(m);
        }
    }
};

void BM_FilterNewMeasurements(benchmark::State& state) {
    AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
    const Observations obs;
    for (auto _ : state) {
        VIO::Point1DInformationFilter f;
        // A new filter is set up in each iteration, so the 64 updates start from the same guess:
        // 0.5 against the true 0.25, with the same 0.5 and 0.1 that the Eigen version uses.
        f.setupFilter(VIO::SE3Pose(), VIO::V2(0.075f, -0.05f), 0.5f, 0.1f);
        for (int k = 0; k < kUpdates; ++k)
            f.filterNewMeasurements(obs.meas[k], obs.poses[k]);
        benchmark::DoNotOptimize(f.inverseDepthCoordStateVec(2));
    }
    state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_FilterNewMeasurements);

// The textbook scalar-state EKF update with Eigen fixed-size types.
void BM_EigenScalarUpdate(benchmark::State& state) {
    const Observations obs;
    for (auto _ : state) {
        const Eigen::Vector3f uv1(0.075f, -0.05f, 1.0f);
        float rho = 0.5f, P = 0.1f;
        for (int k = 0; k < kUpdates; ++k) {
            // The map reads nine consecutive floats by rows, so the rotation matrix has to be
            // stored contiguously in row order.
            const Eigen::Matrix3f R = Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(
                &obs.poses[k].rotation().matrix()(0, 0));
            const Eigen::Vector3f t(obs.poses[k].translation()(0), obs.poses[k].translation()(1),
                                    obs.poses[k].translation()(2));
            // Adds a fixed process noise before each update, which keeps the variance from
            // shrinking towards zero and the gain from dying out.
            const float Pm = P + 0.001f;
            // This is the transformed point R * (uv1 / rho) + t multiplied by rho. The scale
            // cancels in the projection below, and no division by rho is needed. For k = 0 and rho
            // = 0.5, h is (0.07, -0.05, 1).
            const Eigen::Vector3f h = R * uv1 + rho * t;
            const Eigen::Vector2f zHat = h.head<2>() / h(2);
            // Derivative of the projection with respect to rho by the quotient rule, where the
            // derivative of h is t. For k = 0 it is (-0.01, 0).
            const Eigen::Vector2f J = (t.head<2>() - t(2) * zHat) / h(2);
            Eigen::Matrix2f Rm;
            Rm << obs.meas[k].cov(0, 0), obs.meas[k].cov(0, 1), obs.meas[k].cov(1, 0), obs.meas[k].cov(1, 1);
            const Eigen::Matrix2f S = J * Pm * J.transpose() + Rm;
            // In the first update Pm = 0.101 and the x entry of S is 0.101 * 1e-4 + 4e-6 =
            // 1.41e-5, so the x gain is about -71.6. The noise-free residual 0.0725 - 0.07 then
            // moves rho from 0.5 to about 0.32, towards 0.25.
            const Eigen::RowVector2f K = Pm * J.transpose() * S.inverse();
            const Eigen::Vector2f y(obs.meas[k].cam(0) - zHat(0), obs.meas[k].cam(1) - zHat(1));
            rho += K * y;
            const float a = 1.0f - K * J;
            // Joseph form: both terms are squares weighted by non-negative values, so round-off
            // cannot make P negative. In the first update a is about 0.28 and P falls from 0.101
            // to about 0.029.
            P = a * a * Pm + (K * Rm * K.transpose())(0, 0);
        }
        benchmark::DoNotOptimize(rho);
        benchmark::DoNotOptimize(P);
    }
    state.SetItemsProcessed(state.iterations() * kUpdates);
}
BENCHMARK(BM_EigenScalarUpdate);

} // namespace

// Expands to main(), so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
