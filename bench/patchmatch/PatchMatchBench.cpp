// The patch matcher, the robust detector and the patch warp beside their peers.
// Counters: "same_pos" the share of searches in which both sides pick the same
// position; "score_diff" the largest best-score difference in 1/128 (searches
// whose template is flat give a code and are left out of both);
// "corners" corners per frame; "repeat" the share of corners found again
// within 1.5 px after a known shift of the scene; "max_dW" the largest
// element difference between the float warp and the Eigen double warp.
#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/CV/RobustFASTHarris.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"

#include <nubo_test.h>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

using AR::CV::Image8;
using AR::CV::PatchMatch8x8;
using AR::Math::Vec2F;
using AR::Math::Vec2I;
using PM = PatchMatch8x8;

// Smooth texture with bright boxes, shifted by (sx, sy).
Image8 scene(int w, int h, int sx = 0, int sy = 0) {
    // The scene depends on its arguments alone: two calls with the same size and different shifts
    // show the same boxes and texture, moved. The repeatability benchmarks rely on this.
    Image8 im(Vec2I(w, h), 0);
    // The seed is fixed and the shift takes no part in the draws, so each call of one size gets
    // the same 120 boxes. Box positions are drawn modulo w and h, so another size gives another
    // scene, not a crop.
    std::mt19937 rng(7);
    struct Box {
        int x, y, bw, bh, v;
    };
    std::vector<Box> boxes;
    for (int i = 0; i < 120; ++i)
        boxes.push_back(Box{int(rng() % w), int(rng() % h), int(6 + rng() % 30), int(6 + rng() % 30), int(60 + rng() % 150)});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Looks the pixel up in unshifted coordinates, so content at (100, 50) appears at
            // (103, 52) for a shift of (3, 2).
            const int X = x - sx, Y = y - sy;
            float v = 80 + 30 * std::sin(X / 5.f) * std::cos(Y / 7.f) + float((X * 7 + Y * 13) % 11);
            // There is no break, so where boxes overlap the one latest in the list wins.
            for (const Box& b : boxes)
                if (X >= b.x && X < b.x + b.bw && Y >= b.y && Y < b.y + b.bh) v = float(b.v);
            im.atInternal(x, y) = static_cast<unsigned char>(std::min(255.f, std::max(0.f, v)));
        }
    return im;
}

// Wraps the image without copying: the Mat is valid only while the image lives, and writing
// through it would change a const image. The stride is passed as the row step because rows may be
// padded.
cv::Mat asMat(const Image8& im) {
    return cv::Mat(im.height(), im.width(), CV_8UC1, const_cast<unsigned char*>(im.pixels()), size_t(im.stride()));
}

// Position (x, y) lands on element (4, 4) of the patch, so the window covers x - 4 to x + 3 and y
// - 4 to y + 3. There is no bounds test here; the caller keeps the window inside the image.
PM::Patch patchAt(const Image8& img, int x, int y) {
    PM::Patch p;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) p.pixels()[r * 8 + c] = img.atInternal(x - 4 + c, y - 4 + r);
    return p;
}

PM::CONFIG nccConfig() {
    PM::CONFIG c{};
    c.method = PM::NCC;
    // A perfect correlation is 1.0 * 128 = 128 on the scale cvBest uses, so 130 is above any score
    // on that scale.
    c.minScore = 130.0f; // whole positions on both sides
    c.min12x11Pixels = 0;
    c.noiseScoreScale = 70.0f;
    return c;
}

// A reproducible set of n searches. The image is a member initialiser, so it exists before the
// constructor body cuts patches from it.
struct Searches {
    Image8 image = scene(640, 480);
    std::vector<Vec2I> centres, truth;
    std::vector<PM::Patch> patches;
    explicit Searches(size_t n) {
        std::mt19937 rng(11);
        for (size_t i = 0; i < n; ++i) {
            // Centres fall in x 20 to 619 and y 20 to 459. With r = 5, cvBest reads from c - 9 to
            // c + 8, at most x 627 and y 467, so its region stays inside 640 x 480. A larger
            // radius or smaller image needs new margins.
            const Vec2I c(int(20 + rng() % 600), int(20 + rng() % 440));
            // The true position is at most 2 pixels from the centre on each axis, so even the
            // smallest box used, r = 3, contains it.
            const Vec2I t(c(0) + int(rng() % 5) - 2, c(1) + int(rng() % 5) - 2);
            centres.push_back(c);
            truth.push_back(t);
            patches.push_back(patchAt(image, t(0), t(1)));
        }
    }
};

// OpenCV's best NCC position in the (2r+1)^2 box around c: the window "at" p
// has its top-left pixel at p - 4.
Vec2I cvBest(const cv::Mat& img, const PM::Patch& p, const Vec2I& c, int r, float& score) {
    // A header over the patch's own 64 bytes, which are stored row by row without gaps, so no step
    // is given.
    const cv::Mat tpl(8, 8, CV_8UC1, const_cast<unsigned char*>(p.pixels()));
    // The first candidate is c - r and its window starts 4 pixels earlier. A side of 2r + 8 leaves
    // (2r + 8) - 8 + 1 = 2r + 1 positions per axis: 14 pixels give 7 positions for r = 3.
    const cv::Rect roi(c(0) - r - 4, c(1) - r - 4, 2 * r + 8, 2 * r + 8);
    cv::Mat result;
    cv::matchTemplate(img(roi), tpl, result, cv::TM_CCOEFF_NORMED);
    double maxVal;
    cv::Point maxLoc;
    cv::minMaxLoc(result, nullptr, &maxVal, nullptr, &maxLoc);
    score = float(maxVal * 128.0);
    // Result element (0, 0) stands for position c - r. With c = (100, 80), r = 5 and the maximum
    // at (7, 4), the answer is (102, 79).
    return Vec2I(c(0) - r + maxLoc.x, c(1) - r + maxLoc.y);
}

void BM_NCCFindBest(benchmark::State& state) {
    const int r = int(state.range(0));
    const Searches s(256);
    auto pm = std::make_unique<PM>();
    // The same 2r + 1 positions per axis that cvBest tests, so that both sides choose from equal
    // candidates.
    const AR::CV::RasterBox box(2 * r + 1, 2 * r + 1);
    const cv::Mat img = asMat(s.image);
    size_t i = 0, same = 0, n = 0;
    float diff = 0;
    for (auto _ : state) {
        Vec2F pos;
        const float score = pm->findBest(s.image, s.patches[i], s.centres[i], box, nccConfig(), pos);
        benchmark::DoNotOptimize(score);
        // The comparison stops after as many scored searches as there are centres, so cvBest adds
        // a bounded amount of work to the loop and the counters no longer change in longer runs.
        if (n < s.centres.size() && score > float(PM::OK)) { // flat templates give a code, not a score
            float cvScore;
            const Vec2I cvPos = cvBest(img, s.patches[i], s.centres[i], r, cvScore);
            // The casts drop any fraction, so this compares whole pixels.
            same += (Vec2I(int(pos(0)), int(pos(1))) == cvPos);
            diff = std::max(diff, std::fabs(score - cvScore));
            ++n;
        }
        i = (i + 1) % s.centres.size();
    }
    // n stays 0 if no search gave a score; the test avoids dividing by zero.
    state.counters["same_pos"] = n ? double(same) / double(n) : 0.0;
    state.counters["score_diff"] = diff;
}
// The argument is the search radius: 3 gives 49 positions, 5 gives 121.
BENCHMARK(BM_NCCFindBest)->Arg(3)->Arg(5);

void BM_CvMatchTemplate(benchmark::State& state) {
    const int r = int(state.range(0));
    // Fixed seeds make these the same 256 searches that BM_NCCFindBest runs.
    const Searches s(256);
    const cv::Mat img = asMat(s.image);
    size_t i = 0;
    for (auto _ : state) {
        float score;
        benchmark::DoNotOptimize(cvBest(img, s.patches[i], s.centres[i], r, score));
        i = (i + 1) % s.centres.size();
    }
}
BENCHMARK(BM_CvMatchTemplate)->Arg(3)->Arg(5);

// Runs one of three matchers over the same 100 patches: kind 0 is findAllBatched, kind 1
// findAllBatchedRef, and any other value a loop over cvBest. The count 100 is repeated in the
// vectors, the calls and the item count, and must change in all of them together.
void batchRun(benchmark::State& state, int kind) {
    nubo_test_set_kpe_units(2);
    const Searches s(100);
    auto pm = std::make_unique<PM>();
    const AR::CV::RasterCircle circle(5);
    // Only entry 0 points to a shape; the other 99 are passed on as null. The vector holds the
    // address of the local circle, which has to outlive the loop.
    std::vector<AR::CV::RasterShapePtr> shapes(100, nullptr);
    shapes[0] = &circle;
    std::vector<PM::MatchSmallVector> out(100);
    std::vector<PM::RESULT> results(100);
    const cv::Mat img = asMat(s.image);
    for (auto _ : state) {
        // Empties the lists inside the timed loop, so that matches of one iteration are not left
        // for the next.
        for (auto& v : out) v.clear();
        if (kind == 0)
            pm->findAllBatched(s.image, s.patches.data(), s.centres.data(), shapes.data(), nccConfig(), 100, 60.0f,
                               out.data());
        else if (kind == 1)
            pm->findAllBatchedRef(s.image, s.patches.data(), s.centres.data(), shapes.data(), nccConfig(), 100, 60.0f,
                                  out.data(), results.data());
        else
            for (size_t i = 0; i < 100; ++i) {
                // Radius 5 here means the full 11 x 11 box, 121 positions for every patch.
                float score;
                benchmark::DoNotOptimize(cvBest(img, s.patches[i], s.centres[i], 5, score));
            }
        // Makes the compiler treat the contents of out and results as read, so their writes cannot
        // be optimised away.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100);
}
void BM_FindAllBatched100(benchmark::State& state) { batchRun(state, 0); }
void BM_FindAllBatchedRef100(benchmark::State& state) { batchRun(state, 1); }
void BM_CvMatchTemplateLoop100(benchmark::State& state) { batchRun(state, 2); }
BENCHMARK(BM_FindAllBatched100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindAllBatchedRef100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CvMatchTemplateLoop100)->Unit(benchmark::kMicrosecond);

std::vector<Vec2F> robustCorners(AR::CV::RobustFASTHarris& d, const Image8& img, unsigned count) {
    // A new pyramid is set up and filled on each call, so its cost is part of the time
    // BM_RobustUpdate640x480 reports.
    AR::CV::FASTHarris::ImagePyramid p;
    p.setup(3, 0.5f, true, AR::CV::CamImageId());
    p.setImage(img);
    d.update(p, AR::CV::RobustFASTHarris::Vec2FVector(), count, AR::CV::RobustFASTHarris::getDefaultConfig().detector);
    // Copies the keypoints out, so the result does not depend on what the detector holds after its
    // next update.
    return std::vector<Vec2F>(d.getKeypoints().begin(), d.getKeypoints().end());
}

// Finds FAST corners with non-maximum suppression, ranks them by Harris response and keeps the
// strongest, at most count.
std::vector<Vec2F> cvCorners(const Image8& img, size_t count) {
    const cv::Mat m = asMat(img);
    std::vector<cv::KeyPoint> kps;
    cv::FAST(m, kps, 15, true);
    cv::Mat harris;
    cv::cornerHarris(m, harris, 5, 3, 0.04);
    // Replaces the FAST score, so that the sort below orders by Harris. FAST gives whole-pixel
    // positions, so the casts lose nothing; at() takes the row, y, first.
    for (auto& k : kps) k.response = harris.at<float>(int(k.pt.y), int(k.pt.x));
    std::sort(kps.begin(), kps.end(), [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    // Resizing only downwards matters: growing the vector would add default keypoints as if they
    // were corners.
    if (kps.size() > count) kps.resize(count);
    std::vector<Vec2F> out;
    for (const auto& k : kps) out.push_back(Vec2F(k.pt.x, k.pt.y));
    return out;
}

// Share of the corners in a that have some corner of b near their shifted place. With shift (3,
// 2), p = (100, 50) is expected at (103, 52): q = (104, 52) is 1 pixel off and counts, (105, 52)
// is 2 off and does not. Corners moved out of the image count as lost.
double repeatability(const std::vector<Vec2F>& a, const std::vector<Vec2F>& b, float sx, float sy) {
    if (a.empty()) return 0.0;
    size_t found = 0;
    for (const Vec2F& p : a)
        for (const Vec2F& q : b)
            if (std::hypot(q(0) - p(0) - sx, q(1) - p(1) - sy) <= 1.5f) {
                ++found;
                // Stops at the first hit, so each p counts once; several p may still share one q.
                break;
            }
    return double(found) / double(a.size());
}

void BM_RobustUpdate640x480(benchmark::State& state) {
    // The shift (3, 2) must equal the one given to repeatability below.
    const Image8 img = scene(640, 480), shifted = scene(640, 480, 3, 2);
    AR::CV::RobustFASTHarris::DefaultConfig cfg = AR::CV::RobustFASTHarris::getDefaultConfig();
    AR::CV::RobustFASTHarris d(cfg.base);
    std::vector<Vec2F> corners;
    for (auto _ : state) corners = robustCorners(d, img, 300);
    // The shifted scene goes through the same detector after the timed loop, so it affects only
    // the counter.
    const std::vector<Vec2F> moved = robustCorners(d, shifted, 300);
    state.counters["corners"] = double(corners.size());
    state.counters["repeat"] = repeatability(corners, moved, 3, 2);
}
BENCHMARK(BM_RobustUpdate640x480)->Unit(benchmark::kMillisecond);

void BM_CvFastHarris640x480(benchmark::State& state) {
    const Image8 img = scene(640, 480), shifted = scene(640, 480, 3, 2);
    AR::CV::RobustFASTHarris::DefaultConfig cfg = AR::CV::RobustFASTHarris::getDefaultConfig();
    AR::CV::RobustFASTHarris d(cfg.base);
    // Asks our detector how many corners it finds and gives OpenCV that quota, because
    // repeatability tends to rise with the number of corners. The minimum of 1 keeps the quota
    // above zero.
    const size_t count = std::max<size_t>(1, robustCorners(d, img, 300).size()); // an equal count
    std::vector<Vec2F> corners;
    for (auto _ : state) corners = cvCorners(img, count);
    state.counters["corners"] = double(corners.size());
    state.counters["repeat"] = repeatability(corners, cvCorners(shifted, count), 3, 2);
}
BENCHMARK(BM_CvFastHarris640x480)->Unit(benchmark::kMillisecond);

// The warp of a plane patch between two pinhole views, in double with Eigen.
Eigen::Matrix2d eigenWarp(const Eigen::Vector3d& X, const Eigen::Vector3d& n, const Eigen::Matrix3d& R1,
                          const Eigen::Vector3d& t1, const Eigen::Matrix3d& R2, const Eigen::Vector3d& t2,
                          const Eigen::Matrix3d& K) {
    auto project = [&](const Eigen::Vector3d& Xc) { return Eigen::Vector2d((K * Xc).hnormalized()); };
    // The first camera's centre in world coordinates, solved from R1 * C + t1 = 0.
    const Eigen::Vector3d C1 = -R1.transpose() * t1;
    const Eigen::Vector2d p = project(R2 * X + t2);
    const Eigen::Vector2d u = project(R1 * X + t1);
    const Eigen::Matrix3d Kinv = K.inverse();
    Eigen::Matrix2d W;
    for (int k = 0; k < 2; ++k) {
        // Viewing ray, in world axes, through the pixel one step right of u for k = 0 and one step
        // below it for k = 1.
        const Eigen::Vector3d ray = R1.transpose() * (Kinv * Eigen::Vector3d(u.x() + (k == 0), u.y() + (k == 1), 1.0));
        // Scales the ray to meet the plane through X with normal n. A ray parallel to the plane
        // would divide by zero; WarpScene's normals lean at most 0.2 per axis from -z, which keeps
        // n.dot(ray) well below zero.
        const double lambda = n.dot(X - C1) / n.dot(ray);
        // Each column is the movement in view 2 for a one-pixel step in view 1. Two equal views
        // give the identity matrix.
        W.col(k) = project(R2 * (C1 + lambda * ray) + t2) - p;
    }
    return W;
}

struct WarpScene {
    AR::CV::Camera<float> cam;
    std::vector<AR::Math::Vector<float, 3>> points, normals;
    AR::Math::SE3<float> T1, T2;
    WarpScene() {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::WARNING);
        // Size 640 x 480, focal length 400 and centre (320, 240). Both warp benchmarks write the
        // same numbers into K by hand, so change them together.
        cam.init(AR::Math::Vector<float, 2>(640, 480), AR::Math::Vector<float, 2>(400, 400),
                 AR::Math::Vector<float, 2>(320, 240), AR::Math::Vector<float, 6>(0, 0, 0, 0, 0, 0),
                 AR::Math::Vector<float, 2>(0, 0), AR::CV::LINEAR);
        // Only T2 is set. T1 keeps its default, and the Eigen side uses identity and zero in its
        // place.
        T2 = AR::Math::SE3<float>(AR::Math::SO3<float>(AR::Math::Vector<float, 3>(0.02f, -0.05f, 0.01f)),
                                  AR::Math::Vector<float, 3>(-0.2f, 0.03f, 0.1f));
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1, 1);
        for (int i = 0; i < 256; ++i) {
            // Depth runs from 2 to 4, so in the first view a point lies at most 400 * 1 / 2 = 200
            // pixels from the centre in x and 140 in y, inside the image.
            points.push_back(AR::Math::Vector<float, 3>(u(rng), 0.7f * u(rng), 3.0f + u(rng)));
            AR::Math::Vector<float, 3> nrm(0.2f * u(rng), 0.2f * u(rng), -1.0f);
            AR::Math::normalize(nrm);
            normals.push_back(nrm);
        }
    }
};

void BM_WarpFloat(benchmark::State& state) {
    const WarpScene s;
    size_t i = 0;
    for (auto _ : state) {
        AR::Math::Matrix<float, 2, 2> W;
        benchmark::DoNotOptimize(AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(
            s.points[i], s.normals[i], s.T1, s.cam, s.T2, s.cam, W));
        benchmark::DoNotOptimize(W);
        i = (i + 1) % s.points.size();
    }
    // Agreement with the double warp, outside the timed loop.
    Eigen::Matrix3d R2, K;
    // The double warp starts from the very float values of the pose, so max_dW measures the warp
    // computation and not a difference in input.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R2(r, c) = s.T2.rotation().matrix()(r, c);
    K << 400, 0, 320, 0, 400, 240, 0, 0, 1;
    const Eigen::Vector3d t2(s.T2.translation()[0], s.T2.translation()[1], s.T2.translation()[2]);
    double maxDiff = 0;
    for (size_t k = 0; k < s.points.size(); ++k) {
        AR::Math::Matrix<float, 2, 2> W;
        // Points for which the float warp returns false are left out, as there is no accepted W to
        // compare.
        if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(s.points[k], s.normals[k], s.T1, s.cam, s.T2,
                                                                       s.cam, W))
            continue;
        const Eigen::Vector3d X(s.points[k][0], s.points[k][1], s.points[k][2]);
        const Eigen::Vector3d n(s.normals[k][0], s.normals[k][1], s.normals[k][2]);
        const Eigen::Matrix2d E = eigenWarp(X, n, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), R2, t2, K);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c) maxDiff = std::max(maxDiff, std::fabs(double(W(r, c)) - E(r, c)));
    }
    state.counters["max_dW"] = maxDiff;
}
BENCHMARK(BM_WarpFloat);

void BM_WarpEigenDouble(benchmark::State& state) {
    const WarpScene s;
    Eigen::Matrix3d R2, K;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) R2(r, c) = s.T2.rotation().matrix()(r, c);
    K << 400, 0, 320, 0, 400, 240, 0, 0, 1;
    const Eigen::Vector3d t2(s.T2.translation()[0], s.T2.translation()[1], s.T2.translation()[2]);
    size_t i = 0;
    for (auto _ : state) {
        // The conversion to Eigen vectors is inside the timed loop, as is the inverse of K that
        // eigenWarp computes on each call.
        const Eigen::Vector3d X(s.points[i][0], s.points[i][1], s.points[i][2]);
        const Eigen::Vector3d n(s.normals[i][0], s.normals[i][1], s.normals[i][2]);
        benchmark::DoNotOptimize(eigenWarp(X, n, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), R2, t2, K));
        i = (i + 1) % s.points.size();
    }
}
BENCHMARK(BM_WarpEigenDouble);

} // namespace
