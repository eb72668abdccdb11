// The map-point search beside its peers: ESM alignment against OpenCV's ECC,
// the matrix exponential against Eigen's, the patch warps against the
// accurate warp and cv::warpAffine, the projection pass of the robust
// detector against cv::projectPoints, the finder against warpAffine +
// matchTemplate, occlusion-aware keypoint detection against masked cv::FAST,
// and the tracking-results pool's churn.
//
// Counters: "success" the share of alignments whose template corners land
// within 0.5 px of the truth, "corner_err" their mean corner error (px),
// "located" the share of points found, "err" the mean error of found points
// (px), "corners" keypoints per frame, "allocs" heap allocations per call.
#include "SLAM/KeypointDetector.h"
#include "SLAM/MapPointFinder.h"
#include "SLAM/RobustKeypointDetector.h"
#include "SLAM/TrackingResults.h"
#include "SLAM/WarpingMatrix.h"

#include "SLAM/ConfigDefault.h"

#include "AR/CV/ESMEstimatorHelper.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"

#include "../../SLAM/SLAM/test/FinderScenes.h"

#include <nubo_test.h>

#include <Eigen/Dense>
#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

long mallocCalls();

namespace {

using namespace FinderScenes;
using AR::CV::Image8;
using AR::Math::Matrix33F;
using AR::Math::Vec2I;
using M = SLAM::Config_SLAM::Config_MapPointFinder;

// Wraps the pixels without copying them, so the image must outlive the returned header. The
// const_cast is there only because cv::Mat has no constructor for const data; use the result as an
// input, since a write through it would change the image. The stride is passed because rows may be
// padded beyond the width.
cv::Mat asMat(const Image8& im) {
    return cv::Mat(im.height(), im.width(), CV_8UC1, const_cast<unsigned char*>(im.pixels()), size_t(im.stride()));
}

// The global gQuiet runs this constructor during static initialisation, so its settings are in
// place before main starts any benchmark.
struct Quiet {
    Quiet() {
        AR::Common::Logger::getInstance().setLevel(AR::Common::Logger::ERROR);
        nubo_test_set_kpe_units(2);
    }
} gQuiet;

// ------------------------------------------------------------------------- alignment scenes

// A smooth texture, templates cut from it through known homographies (2 px,
// 5 degrees, x 1.1, slightly projective unless asked otherwise) around random
// places, and the translation-only start. The homographies map template pixels
// taken from the given centre.
struct AlignmentScenes {
    // One target image is shared by all scenes; each of them only adds a template and two
    // homographies.
    Image8 target;
    struct One {
        // truth is the homography the template was cut with. start knows only the place, so an
        // aligner has to recover the jitter, rotation, scale and perspective.
        Image8 templ;
        Matrix33F truth, start;
    };
    std::vector<One> scenes;

    // The generator has a fixed seed, so equal arguments give equal scenes. The 8-parameter ESM
    // runs and the ECC run both pass c = (size + 1) / 2 and projective = true and therefore align
    // the very same templates.
    AlignmentScenes(int size, double c, bool projective, int count = 40) {
        const Plane plane(V3d{0, 0, 0}, V3d{1, 0, 0}, V3d{0, 1, 0}, 3, 1.0, 160, 1);
        target.allocPixels(Vec2I(160, 160));
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 160; ++x) target.pixels()[y * target.bufferSize()(0) + x] = (unsigned char)std::lround(plane.value(x / 160.0, y / 160.0));
        std::mt19937 gen(11);
        std::uniform_real_distribution<double> pos(40, 120), sign(-1, 1);
        // The perspective terms are drawn even when p is 0, so the similarity scenes consume the
        // same random numbers and keep the places, angles and shifts of the projective ones.
        const double p = projective ? 0.001 : 0.0;
        for (int k = 0; k < count; ++k) {
            const double a = 5 * M_PI / 180 * (sign(gen) > 0 ? 1 : -1), s = 1.1;
            // The range leaves room for the cut. For size 24 a corner lies about 15 px from the
            // centre after rotation and scaling; with the 2 px jitter and the division by w,
            // samples fall between about 22 and 141, so the bilinear reads at x0 + 1 and y0 + 1
            // stay inside the 160 px target.
            const double cx = pos(gen), cy = pos(gen);
            // The braces fix the order of the random draws from left to right, which keeps the
            // scenes reproducible.
            double H[3][3] = {{s * std::cos(a), -s * std::sin(a), cx + 2 * sign(gen)},
                              {s * std::sin(a), s * std::cos(a), cy + 2 * sign(gen)},
                              {p * sign(gen), p * sign(gen), 1}};
            One o;
            o.templ.allocPixels(Vec2I(size, size));
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x) {
                    // w stays close to 1: for size 24 and c = 12.5 it differs by at most 0.001 *
                    // (12.5 + 12.5) = 0.025, so the divisions are well conditioned.
                    const double xs = x - c, ys = y - c, w = H[2][0] * xs + H[2][1] * ys + H[2][2];
                    const double u = (H[0][0] * xs + H[0][1] * ys + H[0][2]) / w, v = (H[1][0] * xs + H[1][1] * ys + H[1][2]) / w;
                    // Truncation equals floor here because u and v are positive.
                    const int x0 = int(u), y0 = int(v);
                    const double fx = u - x0, fy = v - y0;
                    auto at = [&](int X, int Y) { return double(target.pixels()[Y * target.bufferSize()(0) + X]); };
                    const double val = (at(x0, y0) * (1 - fx) + at(x0 + 1, y0) * fx) * (1 - fy) +
                                       (at(x0, y0 + 1) * (1 - fx) + at(x0 + 1, y0 + 1) * fx) * fy;
                    // Adds a repeatable disturbance of -1, 0 or +1 grey levels. As y * 3 is a
                    // multiple of 3, it depends on the column alone: x = 0 gives -1, x = 1 gives
                    // 0, x = 2 gives +1. The template is thus not an exact resampling of the
                    // target.
                    o.templ.pixels()[y * o.templ.bufferSize()(0) + x] = (unsigned char)std::lround(val + ((x * 7 + y * 3) % 3) - 1);
                }
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) o.truth(i, j) = float(H[i][j]);
            // Unit scale, no rotation, and the place without its jitter of up to 2 px per axis.
            o.start = Matrix33F(1, 0, float(cx), 0, 1, float(cy), 0, 0, 1);
            scenes.push_back(std::move(o));
        }
    }

    // Mean distance of the template's corners (centred coordinates) under H and the truth.
    static double cornerError(const Matrix33F& H, const Matrix33F& T, int size, double centre) {
        double e = 0;
        // The corners are the outermost pixel positions, 0 and size - 1, moved into centred
        // coordinates. For size 16 and centre 8.5 they are -8.5 and 6.5. The centre must be the
        // one the template was cut with, or a correct H would score a constant offset.
        for (double cx : {0.0, double(size - 1)})
            for (double cy : {0.0, double(size - 1)}) {
                const double x = cx - centre, y = cy - centre;
                auto apply = [&](const Matrix33F& M, double& u, double& v) {
                    // Dividing by w makes the result independent of the overall scale of M, so H
                    // and T need not be normalised alike.
                    const double w = M(2, 0) * x + M(2, 1) * y + M(2, 2);
                    u = (M(0, 0) * x + M(0, 1) * y + M(0, 2)) / w;
                    v = (M(1, 0) * x + M(1, 1) * y + M(1, 2)) / w;
                };
                double a, b, c, d;
                apply(H, a, b);
                apply(T, c, d);
                e += std::hypot(a - c, b - d);
            }
        return e / 4;
    }
};

// Each benchmark iteration aligns every scene once from its start, so per-item figures (one item
// is one alignment) are the ones to compare with the ECC run. The scenes and the template
// gradients are prepared before the timed loop and are not part of the time.
template <int N, template <class, class> class APP>
void BM_ESMOptimize(benchmark::State& state) {
    const int size = int(state.range(0));
    // The 4-parameter model is a similarity whose warp takes pixels from size/2.
    const double centre = N == 8 ? (size + 1) / 2.0 : size / 2.0;
    // The centre must agree with the one the model's warp uses, since truth is expressed relative
    // to it: for size 16 that is 8.5 with 8 parameters and 8 with 4. Perspective is left out for
    // the 4-parameter model, which could not represent it.
    const AlignmentScenes s(size, centre, N == 8);
    std::vector<AR::CV::ESMGradientImage> gradients;
    for (const auto& o : s.scenes) gradients.push_back(AR::CV::ESMEstimatorHelper::gradient(o.templ));
    int runs = 0, success = 0;
    double err = 0, iterations = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < s.scenes.size(); ++k) {
            AR::CV::ESM::Homography<float, N> model;
            // ESMOptimize leaves its answer in model.H, so a fresh model is set to the start for
            // each run; reusing one would begin at the previous solution.
            model.H = s.scenes[k].start;
            APP<float, unsigned char> app;
            // The values 25 and 1e-5 are also given to ECC as its termination criteria; change
            // both together to keep the comparison even.
            const AR::CV::ESMResult r = AR::CV::ESMEstimatorHelper::ESMOptimize(model, app, s.scenes[k].templ,
                                                                                 gradients[k], s.target, 25, 1e-5, 0.01);
            benchmark::DoNotOptimize(r);
            iterations += r.numIterations;
            // The affine warp reads the centre through h22 but the 2 x 2 block without it.
            Matrix33F W = model.H;
            // Folds h22 into the translation only, then resets the last row so that cornerError
            // divides by 1. With h02 = 100 and h22 = 1.25 the centre becomes 80 while the 2 x 2
            // block is kept; passing H unchanged would divide that block by 1.25 as well.
            if (N == 4) W = Matrix33F(W(0, 0), W(0, 1), W(0, 2) / W(2, 2), W(1, 0), W(1, 1), W(1, 2) / W(2, 2), 0, 0, 1);
            const double e = AlignmentScenes::cornerError(W, s.scenes[k].truth, size, centre);
            ++runs;
            success += e < 0.5;
            // Failed alignments are included in the mean, so a few that diverge can dominate
            // corner_err; read it together with success.
            err += e;
        }
    }
    state.counters["success"] = double(success) / runs;
    state.counters["corner_err"] = err / runs;
    state.counters["iterations"] = iterations / runs;
    state.SetItemsProcessed(int64_t(runs));
}
BENCHMARK_TEMPLATE(BM_ESMOptimize, 8, AR::CV::ESM::StaticAppearance)->Arg(12)->Arg(16)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ESMOptimize, 8, AR::CV::ESM::OffsetAppearance)->Arg(16)->Arg(24)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_ESMOptimize, 4, AR::CV::ESM::StaticAppearance)->Arg(16)->Arg(24)->Unit(benchmark::kMicrosecond);

// Runs ECC on the scenes of the 8-parameter ESM benchmark and scores it with the same cornerError.
// The work besides the alignment is converting between ECC's corner-based coordinates and the
// centred ones of the scenes.
void BM_CvFindTransformECC(benchmark::State& state) {
    const int size = int(state.range(0));
    const double c = (size + 1) / 2.0;
    const AlignmentScenes s(size, c, true);
    const cv::Mat target = asMat(s.target);
    int runs = 0, success = 0;
    double err = 0;
    for (auto _ : state) {
        for (const auto& o : s.scenes) {
            // ECC maps template pixels (from 0) to the image: the start shifted by the centre.
            cv::Mat W = (cv::Mat_<float>(3, 3) << 1, 0, float(o.start(0, 2) - c), 0, 1, float(o.start(1, 2) - c), 0, 0, 1);
            // OpenCV reports a failed convergence by throwing. The exception is swallowed and
            // whatever W holds is still scored, so the run remains in the denominator of both
            // counters, as with ESM.
            try {
                // The last argument is the Gaussian filter size; 1 means the images are not
                // smoothed first.
                cv::findTransformECC(asMat(o.templ), target, W, cv::MOTION_HOMOGRAPHY,
                                     cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 25, 1e-5),
                                     cv::noArray(), 1);
            } catch (const cv::Exception&) {
            }
            // Back to centred template coordinates: W * translate(c).
            Matrix33F H;
            for (int i = 0; i < 3; ++i) {
                H(i, 0) = W.at<float>(i, 0);
                H(i, 1) = W.at<float>(i, 1);
                // The third column of the product is W * (c, c, 1). For an unmoved start with cx =
                // 60 and c = 8.5, W holds 51.5 there and the sum gives back 1 * 8.5 + 0 + 51.5 =
                // 60.
                H(i, 2) = W.at<float>(i, 0) * float(c) + W.at<float>(i, 1) * float(c) + W.at<float>(i, 2);
            }
            const double e = AlignmentScenes::cornerError(H, o.truth, size, c);
            ++runs;
            success += e < 0.5;
            err += e;
        }
    }
    state.counters["success"] = double(success) / runs;
    state.counters["corner_err"] = err / runs;
    state.SetItemsProcessed(int64_t(runs));
}
BENCHMARK(BM_CvFindTransformECC)->Arg(12)->Arg(16)->Arg(24)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------------- matrix exponential

// Steps of the given magnitude: 0.3 a first step far from the solution,
// 0.003 the steps near convergence that most updates are.
std::vector<Matrix33F> steps(int n, float magnitude) {
    // The fixed seed gives BM_ESMExp and BM_EigenMatrixExp the same matrices for the same
    // magnitude.
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> d(-magnitude, magnitude);
    std::vector<Matrix33F> m{size_t(n)};
    for (auto& a : m)
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) a(i, j) = d(gen);
    return m;
}

// Benchmark arguments are integers, so the magnitude is passed in thousandths: 300 means 0.3 and 3
// means 0.003. One iteration covers all 256 matrices, which is why the item count multiplies by
// 256.
void BM_ESMExp(benchmark::State& state) {
    const auto m = steps(256, float(state.range(0)) / 1000.f);
    Matrix33F e;
    for (auto _ : state)
        for (const auto& a : m) {
            AR::CV::ESMEstimatorHelper::exp(a, e);
            benchmark::DoNotOptimize(e);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BM_ESMExp)->Arg(300)->Arg(3);

// The matrices are copied into Eigen types before the timed loop, so the conversion is not charged
// to Eigen.
void BM_EigenMatrixExp(benchmark::State& state) {
    const auto src = steps(256, float(state.range(0)) / 1000.f);
    std::vector<Eigen::Matrix3f> m;
    for (const auto& a : src) {
        Eigen::Matrix3f e;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) e(i, j) = a(i, j);
        m.push_back(e);
    }
    for (auto _ : state)
        for (const auto& a : m) {
            // The explicit matrix type matters: exp() returns a lazy expression, and it is this
            // assignment that computes it. With auto the loop would time almost nothing.
            Eigen::Matrix3f e = a.exp();
            benchmark::DoNotOptimize(e);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * 256);
}
BENCHMARK(BM_EigenMatrixExp)->Arg(300)->Arg(3);

// ------------------------------------------------------------------------- patch warps

struct WarpPoints {
    // One camera serves both views; T1 is the pose of the source view and T2 that of the second
    // one, a short move and a small turn away.
    Camera cam = camera(400.f, 640.f, 480.f);
    Pose T1 = lookFrom(Vec3F(0, 0, 0), Vec3F(0, 0, 0));
    Pose T2 = lookFrom(Vec3F(0.3f, -0.1f, 0.2f), Vec3F(0.05f, -0.12f, 0.03f));
    std::vector<Vec3F> X, n;
    // Two forms of the same projection into the second view: q on the normalised image plane for
    // the fast warp, pixels in pixel coordinates for the homography one. Both are computed up
    // front so that the warps are timed without them. X, n, q and pixels share one index.
    std::vector<Vec2F> q, pixels;
    WarpPoints() {
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> d(-1, 1);
        for (int i = 0; i < 10000; ++i) {
            // Depths run from 2 to 4, so the division by depth below stays well away from zero for
            // this small motion.
            const Vec3F x(d(gen), 0.7f * d(gen), 3.f + d(gen));
            X.push_back(x);
            // The normals point back along -z with a slight tilt and are not normalised; their
            // length lies between 1 and about 1.01.
            n.push_back(Vec3F(0.1f * d(gen), 0.1f * d(gen), -1.f));
            const Vec3F c = T2 * x;
            q.push_back(Vec2F(c[0] / c[2], c[1] / c[2]));
            Vec2F px;
            cam.tryProjectToPix(c, px);
            pixels.push_back(px);
        }
    }
};

// The benchmark argument becomes the last bool of compute_WithNormal_Fast, so both settings are
// timed over the same points.
void BM_WarpFastWithNormal(benchmark::State& state) {
    const WarpPoints w;
    SLAM::WarpingMatrix::Mat22 A;
    for (auto _ : state)
        for (size_t i = 0; i < w.X.size(); ++i) {
            // Both the returned value and A are kept alive; otherwise the optimiser could drop
            // calls whose results nobody reads.
            benchmark::DoNotOptimize(SLAM::WarpingMatrix::compute_WithNormal_Fast(w.X[i], w.n[i], w.q[i], w.T1, w.cam,
                                                                                  w.T2, w.cam, A, state.range(0) != 0));
            benchmark::DoNotOptimize(A);
        }
    // The 10000 here and in the other warp and patch benchmarks repeats the loop count of the
    // input constructors; change them together, or the per-item rates will be wrong.
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_WarpFastWithNormal)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_WarpViaHomography(benchmark::State& state) {
    const WarpPoints w;
    SLAM::WarpingMatrix::Mat22 A;
    for (auto _ : state)
        for (size_t i = 0; i < w.X.size(); ++i) {
            benchmark::DoNotOptimize(
                SLAM::WarpingMatrix::compute_WithNormal_ViaHomography(w.X[i], w.n[i], w.pixels[i], w.T1, w.cam, w.T2, w.cam, A));
            benchmark::DoNotOptimize(A);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_WarpViaHomography)->Unit(benchmark::kMicrosecond);

// Unlike the two benchmarks above, this warp is given no precomputed position in the second view,
// only the point, the normal and the two poses.
void BM_WarpAccurate(benchmark::State& state) {
    const WarpPoints w;
    AR::CV::WarpingMatrix<float>::Mat22 A;
    for (auto _ : state)
        for (size_t i = 0; i < w.X.size(); ++i) {
            benchmark::DoNotOptimize(
                AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(w.X[i], w.n[i], w.T1, w.cam, w.T2, w.cam, A));
            benchmark::DoNotOptimize(A);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_WarpAccurate)->Unit(benchmark::kMicrosecond);

struct SamplingInputs {
    AR::CV::ImageStackT::ConstPtr stack;
    std::vector<Vec2F> centres;
    std::vector<SLAM::WarpingMatrix::Mat22> warps;
    SamplingInputs() {
        const Plane plane(V3d{-4, -4, 3}, V3d{1, 0, 0}, V3d{0, 1, 0}, 7, 8.0, 384, 1);
        Image8 img = render(plane, Pose(), camera(400.f, 640.f, 480.f), 640, 480);
        // The temporary returned by createWithOwnership lives until the end of this statement, so
        // it still holds the stack while ConstPtr is built from the raw pointer. This relies on
        // the reference count being kept in the object itself.
        stack = AR::CV::ImageStackT::ConstPtr(AR::CV::ImageStackT::createWithOwnership(img, 4).get());
        std::mt19937 gen(9);
        // Centres keep at least 40 px from each border of the 640 x 480 image. The strongest
        // enlargement of the footprint, 1 / 0.6, puts a corner of an 8 x 8 patch some 9.4 px from
        // the centre, so the patches lie inside level 0.
        std::uniform_real_distribution<float> pos(40, 440), a(-0.4f, 0.4f), s(0.6f, 1.8f);
        for (int i = 0; i < 10000; ++i) {
            centres.push_back(Vec2F(pos(gen) + 100, pos(gen)));
            const float r = a(gen), k = s(gen);
            // A rotation by r times a scale k, whose determinant is k * k, between 0.36 and 3.24.
            // It can therefore be inverted without a check, as BM_CvWarpAffine8x8 does.
            warps.push_back(SLAM::WarpingMatrix::Mat22(k * std::cos(r), -k * std::sin(r), k * std::sin(r), k * std::cos(r)));
        }
    }
};

void BM_PatchFromBestScale(benchmark::State& state) {
    const SamplingInputs in;
    AR::CV::NCCPatch8x8 patch;
    int ok = 0;
    for (auto _ : state)
        for (size_t i = 0; i < in.centres.size(); ++i) {
            ok += SLAM::WarpingMatrix::getWarpedPatchFromBestScale(in.stack, in.warps[i], in.centres[i], patch);
            benchmark::DoNotOptimize(patch);
        }
    // The sum of the return values over the number of calls: 1 when each call reports a sampled
    // patch.
    state.counters["sampled"] = double(ok) / double(state.iterations() * in.centres.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_PatchFromBestScale)->Unit(benchmark::kMicrosecond);

// Samples the same centres and warps as BM_PatchFromBestScale, but from level 0 alone, where the
// other function is handed the whole stack and can pick a level.
void BM_CvWarpAffine8x8(benchmark::State& state) {
    const SamplingInputs in;
    const cv::Mat level0 = asMat(in.stack->level(0));
    // Allocated once: warpAffine keeps an output that already has the right size and type, so the
    // loop does not pay for a new buffer.
    cv::Mat out(8, 8, CV_8UC1);
    for (auto _ : state)
        for (size_t i = 0; i < in.centres.size(); ++i) {
            // dst(u, v) = src(c + B (u - 4, v - 4)), B the inverse of the warp, on level 0.
            const auto& A = in.warps[i];
            const float det = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
            const float b00 = A(1, 1) / det, b01 = -A(0, 1) / det, b10 = -A(1, 0) / det, b11 = A(0, 0) / det;
            // The offset makes output pixel (4, 4) land on the centre. With no rotation and k =
            // 1.25, det is 1.5625, b00 is 0.8 and the offset is c - 3.2, so u = 4 maps to 0.8 * 4
            // + c - 3.2 = c. WARP_INVERSE_MAP tells OpenCV that M already goes from output to
            // source.
            const cv::Matx23f M(b00, b01, in.centres[i][0] - 4 * (b00 + b01), b10, b11, in.centres[i][1] - 4 * (b10 + b11));
            cv::warpAffine(level0, out, M, cv::Size(8, 8), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
            benchmark::DoNotOptimize(out.data);
        }
    state.SetItemsProcessed(int64_t(state.iterations()) * 10000);
}
BENCHMARK(BM_CvWarpAffine8x8)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------------- a mapping scene

// A wall seen by a keyframe at the origin, points on it observed there, and a
// search view: what the finder and the detectors work on.
struct MappingScene {
    SLAM::Config_Vesk config;
    SLAM::CameraVectorPtr rig;
    // The scene owns this raw pointer and its destructor destroys it, so a scene must not be
    // copied.
    SLAM::SourceMap* map = nullptr;
    SLAM::SourceKeyframe::Ptr keyframe;
    std::vector<SLAM::SourceMapPoint::Ptr> points;
    Camera cam;
    Pose viewPose;
    Image8 view;
    SLAM::ImagePyramid viewPyramid;
    int width, height;
    float f;

    MappingScene(int w, int h, float focal, int numPoints) : width(w), height(h), f(focal) {
        SLAM::ConfigDefault().set(config);
        // Set after the defaults so that it is not overwritten. The OpenCV search in
        // BM_CvWarpAffineMatchTemplate repeats this 100 as its own threshold; keep the two equal.
        config.SLAM.Tracker.MapPoint.nccScoreMinimum = 100;
        rig = std::make_shared<AR::CV::FullStereoCameraCalibration<float>>(AR::CV::CalibrationInfo());
        const auto model = Camera::makeModel(Camera::Vec2(float(w), float(h)), Camera::Vec2(f, f), Camera::Vec2(w / 2.f, h / 2.f),
                                             AR::Math::Vector<float, 6>(), Camera::Vec2(0, 0), AR::CV::RADIAL_2_PARAMETERS);
        AR::CV::FullCamera<float> fc{AR::CV::CamImageId("cam0")};
        const CaptureDetails details{{w, h}, 0, 0, 0, 0, 1, 1};
        fc.init(model, SLAM::Pose(), AR::CV::CamImageId("cam0"), false, 0.f, details, 0.0);
        rig->push_back(fc);
        // Taken from the rig's own element, so the finder and the detectors see the camera that
        // the keyframe refers to.
        cam = (*rig)[0].getIntrinsics();
        map = SLAM::SourceMap::create(config, nullptr);
        // The wall spans the x and y directions at z = 3. The point positions and the inverse
        // depth 1 / 3 below depend on that depth.
        const Plane plane(V3d{-4, -4, 3}, V3d{1, 0, 0}, V3d{0, 1, 0}, 7, 8.0, 384, 1);
        // The keyframe refers to element 0 of the rig, so further cameras would have to be added
        // before this, since growing the rig could move that element.
        keyframe = SLAM::SourceKeyframe::createEmpty(Pose(), SLAM::SourceKeyframe::IMUPreintegratorPtr(),
                                                     SLAM::KeyframeId(SLAM::KeyframeId::UniqueId(uint16_t(1))),
                                                     AR::Common::UUID::nilUUID, SLAM::CameraVelocityF(),
                                                     SLAM::FullCameraPtr(rig, &(*rig)[0]), 0, SLAM::KEYFRAME_PRIMARY, 0, 0);
        map->getKeyframeSet().addKeyframe(keyframe);
        Image8 img = render(plane, Pose(), cam, w, h);
        keyframe->cameraImage = AR::CV::ImageStackT::createWithOwnership(img, 4);
        std::mt19937 gen(4);
        // The 30 px margin keeps room for a patch around each observation in the keyframe image.
        std::uniform_real_distribution<float> px(30.f, float(w) - 30.f), py(30.f, float(h) - 30.f);
        for (int i = 0; i < numPoints; ++i) {
            const float x = px(gen), y = py(gen);
            SLAM::SourceMapPoint::Ptr p = map->getMapPointSet().createMapPoint(0, -1, false, true);
            // Back-projects the pixel onto the wall through the pinhole model with the principal
            // point in the middle of the image. For w = 320, f = 200 and x = 260 this is (260 -
            // 160) / 200 * 3 = 1.5.
            p->position = Vec3F((x - w / 2.f) / f * 3, (y - h / 2.f) / f * 3, 3);
            map->getMapPointSet().addMapPoint(p);
            // The link is stored on both sides: the point records the keyframe and returns an id,
            // and the keyframe's observation must carry that same id together with the point's.
            const SLAM::ObservationId id = p->addObservation(keyframe.get(), Vec2F(x, y), Vec2F(0, 0), 1.f / 3);
            SLAM::SourceKeyframe::Observation o;
            o.mapPointId = p->getId();
            o.observationId = id;
            keyframe->addObservation(o);
            points.push_back(p);
        }
        viewPose = lookFrom(Vec3F(0.05f, 0.03f, 0.1f), Vec3F(0.01f, -0.02f, 0.03f));
        view = render(plane, viewPose, cam, w, h);
        viewPyramid.setup(3, 0.5f, true, AR::CV::CamImageId());
        // Both view and the pyramid are members, so the image lives as long as the scene that uses
        // the pyramid.
        viewPyramid.setImage(view);
    }
    // Members are destroyed only after this body has run, so the references to points and keyframe
    // are dropped by hand first; otherwise they would outlive the map they belong to.
    ~MappingScene() {
        points.clear();
        keyframe = SLAM::SourceKeyframe::Ptr();
        SLAM::SourceMap::destroy(map);
    }
    // Projects the exact 3D position into the search view, so the error counters measure the
    // search and not an earlier estimate.
    Vec2F truth(const SLAM::SourceMapPoint& p) const {
        double x = 0, y = 0;
        project(viewPose, cam, V3d{p.position[0], p.position[1], p.position[2]}, x, y);
        return Vec2F(float(x), float(y));
    }
};

// The argument selects the search method. One finder and one scene serve the whole run, and the
// scoring is done inside the timed loop, as in the OpenCV counterpart.
void BM_LocatePointMapper(benchmark::State& state) {
    MappingScene s(320, 240, 200.f, 200);
    SLAM::MapPointFinder finder(s.config);
    int runs = 0, located = 0;
    double err = 0;
    for (auto _ : state)
        for (const auto& p : s.points) {
            Vec2F pos;
            float score;
            const auto st = finder.locatePointMapper(s.viewPose, s.cam, s.view, 0, *p, *s.map, 5, pos, nullptr, score,
                                                     M::METHOD(state.range(0)));
            ++runs;
            // pos is read only for a located point; for the other outcomes only runs grows.
            if (st == SLAM::ObservedMapPoint::LOCATED) {
                ++located;
                const Vec2F t = s.truth(*p);
                err += std::hypot(pos[0] - t[0], pos[1] - t[1]);
            }
        }
    state.counters["located"] = double(located) / runs;
    // Avoids dividing by zero. An err of 0 means a perfect result only if located is not 0 as
    // well.
    state.counters["err"] = located ? err / located : 0;
    state.SetItemsProcessed(int64_t(runs));
}
BENCHMARK(BM_LocatePointMapper)->Arg(M::OLD_METHOD)->Arg(M::NEW_METHOD)->Arg(M::NEW_METHOD_RADIAL_DIST)->Unit(benchmark::kMicrosecond);

// The same search by OpenCV: the keyframe patch warped by the accurate warp's
// inverse into 8 x 8, then TM_CCOEFF_NORMED over the radius-5 box and the
// best position.
void BM_CvWarpAffineMatchTemplate(benchmark::State& state) {
    // The same arguments as in BM_LocatePointMapper, and so the same wall, points and view.
    MappingScene s(320, 240, 200.f, 200);
    const cv::Mat key = asMat(s.keyframe->getCameraImage()->level(0)), view = asMat(s.view);
    const Pose kp = s.keyframe->getPose();
    cv::Mat templ(8, 8, CV_8UC1), result;
    int runs = 0, located = 0;
    double err = 0;
    for (auto _ : state)
        for (const auto& p : s.points) {
            // Counted before the early exits, so points that do not project, have no warp or lie
            // too near the border lower the located share.
            ++runs;
            const Vec3F Pc = s.viewPose * p->position;
            Vec2F uv;
            if (!s.cam.tryProjectToPix(Pc, uv)) continue;
            AR::CV::WarpingMatrix<float>::Mat22 A;
            // The wall faces the cameras, so its true normal (0, 0, -1) is supplied directly.
            if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(p->position, Vec3F(0, 0, -1), kp, s.cam,
                                                                           s.viewPose, s.cam, A))
                continue;
            const float det = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
            const float b00 = A(1, 1) / det, b01 = -A(0, 1) / det, b10 = -A(1, 0) / det, b11 = A(0, 0) / det;
            // Each point of the scene has exactly one observation, the one in the keyframe, so the
            // first is the right one.
            const Vec2F o = p->getObservations().begin().operator*()->location;
            const cv::Matx23f Mw(b00, b01, o[0] - 4 * (b00 + b01), b10, b11, o[1] - 4 * (b10 + b11));
            cv::warpAffine(key, templ, Mw, cv::Size(8, 8), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
            const int cx = int(uv[0]), cy = int(uv[1]);
            // An 18 px box and an 8 px template give 18 - 8 + 1 = 11 positions per axis, that is
            // -5 to +5 around the projected pixel.
            const cv::Rect box(cx - 9, cy - 9, 18, 18);
            // Intersecting with the image changes a box that sticks out, and such a point is
            // skipped; view(box) would throw for it.
            if ((box & cv::Rect(0, 0, view.cols, view.rows)) != box) continue;
            cv::matchTemplate(view(box), templ, result, cv::TM_CCOEFF_NORMED);
            double mx;
            cv::Point at;
            cv::minMaxLoc(result, nullptr, &mx, nullptr, &at);
            // Brings the correlation, at most 1, to the scale of nccScoreMinimum: the point is
            // accepted from 100 / 128 = 0.78125 upwards.
            if (mx * 128 < 100) continue;
            ++located;
            const Vec2F t = s.truth(*p);
            // A match position is the template's top-left corner, so 4 is added to reach the
            // centre. With at.x = 5 this gives cx - 9 + 5 + 4 = cx, the projected pixel itself.
            err += std::hypot(float(box.x + at.x + 4) - t[0], float(box.y + at.y + 4) - t[1]);
        }
    state.counters["located"] = double(located) / runs;
    state.counters["err"] = located ? err / located : 0;
    state.SetItemsProcessed(int64_t(runs));
}
BENCHMARK(BM_CvWarpAffineMatchTemplate)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------------- detectors

void BM_DetectWithOcclusionHandling(benchmark::State& state) {
    MappingScene s(640, 480, 400.f, 500);
    SLAM::KeypointDetector d(s.config);
    const SLAM::ImagePyramid& pyramid = s.viewPyramid;
    SLAM::ObservedMapPointVector observed;
    SLAM::Vec2FVector untested;
    SLAM::MapPointUniqueIdVector ids;
    for (size_t i = 0; i < s.points.size(); ++i) {
        const Vec2F t = s.truth(*s.points[i]);
        // Splits the 500 points evenly: those with even index are passed as already located, the
        // others as untested. untested and ids are parallel lists, so each push to one needs its
        // partner in the other.
        if (i % 2 == 0) {
            SLAM::ObservedMapPoint o;
            o.id = s.points[i]->getId().getUniqueId();
            o.pixel = t;
            o.status = SLAM::ObservedMapPoint::LOCATED;
            // Above the minimum score of 100 that the scene configures.
            o.score = 110.f;
            observed.push_back(o);
        } else {
            untested.push_back(t);
            ids.push_back(s.points[i]->getId().getUniqueId());
        }
    }
    SLAM::KeypointDetectorStats stats;
    for (auto _ : state)
        d.detectWithOcclusionHandling(pyramid, nullptr, s.map->getMapPointSet(), *s.map, observed, s.cam, untested, ids,
                                      s.viewPose, 0, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats);
    // Read after the loop, so it describes the last frame; the input is the same in each
    // iteration.
    state.counters["corners"] = double(d.getKeypoints().size());
}
BENCHMARK(BM_DetectWithOcclusionHandling)->Unit(benchmark::kMillisecond);

// Builds the mask, detects and keeps the best, using OpenCV alone. All 500 points are masked here,
// with no distinction between located and untested ones and no test for occlusion.
void BM_CvMaskedFastRetainBest(benchmark::State& state) {
    MappingScene s(640, 480, 400.f, 500);
    const cv::Mat view = asMat(s.view);
    std::vector<Vec2F> pts;
    for (const auto& p : s.points) pts.push_back(s.truth(*p));
    cv::Mat mask(480, 640, CV_8UC1);
    std::vector<cv::KeyPoint> kps;
    const auto fast = cv::FastFeatureDetector::create(20, true);
    for (auto _ : state) {
        // Clearing and drawing the mask stay in the timed loop, because a tracker would have to do
        // both for each new frame.
        mask.setTo(255);
        // Thickness -1 fills the disc, and the value 0 forbids keypoints within 8 px of the point.
        // Parts outside the image are clipped by OpenCV.
        for (const Vec2F& p : pts) cv::circle(mask, cv::Point(int(p[0]), int(p[1])), 8, 0, -1);
        kps.clear();
        // The mask only filters the corners found; FAST itself still runs over the entire image,
        // so masking more does not make it cheaper.
        fast->detect(view, kps, mask);
        // Keeps the strongest maxPoints corners by response; ties with the weakest one kept may
        // push the count slightly higher.
        cv::KeyPointsFilter::retainBest(kps, s.config.SLAM.KeypointDetector.maxPoints);
    }
    state.counters["corners"] = double(kps.size());
}
BENCHMARK(BM_CvMaskedFastRetainBest)->Unit(benchmark::kMillisecond);

void BM_RobustProjectionPass(benchmark::State& state) {
    MappingScene s(640, 480, 400.f, 5000);
    SLAM::RobustKeypointDetector d(s.config);
    SLAM::Vec2FVector avoid;
    SLAM::RobustKeypointDetector::STATS stats{};
    for (auto _ : state) {
        d.generateMaskedPoints(s.viewPose, s.map, s.cam, SLAM::Vec2FVector(), SLAM::Vec2FVector(), stats, avoid);
        benchmark::DoNotOptimize(avoid.size());
    }
    // The size of the list after the last call, while the time is per pass over the 5000 points.
    state.counters["listed"] = double(avoid.size());
    state.SetItemsProcessed(int64_t(state.iterations()) * 5000);
}
BENCHMARK(BM_RobustProjectionPass)->Unit(benchmark::kMicrosecond);

// The bare projection of the same 5000 points with the same pose. It only computes pixels, so it
// serves as a reference for the arithmetic part of the robust detector's pass.
void BM_CvProjectPoints(benchmark::State& state) {
    MappingScene s(640, 480, 400.f, 5000);
    std::vector<cv::Point3f> X;
    for (const auto& p : s.points) X.push_back(cv::Point3f(p->position[0], p->position[1], p->position[2]));
    const auto& R = s.viewPose.rotation().matrix();
    cv::Mat Rm = (cv::Mat_<double>(3, 3) << R(0, 0), R(0, 1), R(0, 2), R(1, 0), R(1, 1), R(1, 2), R(2, 0), R(2, 1), R(2, 2));
    cv::Mat rvec;
    // projectPoints takes a rotation vector, so the matrix is converted once, outside the timed
    // loop.
    cv::Rodrigues(Rm, rvec);
    const cv::Mat tvec = (cv::Mat_<double>(3, 1) << s.viewPose.translation()[0], s.viewPose.translation()[1],
                          s.viewPose.translation()[2]);
    // Repeats the scene's intrinsics by hand: focal length 400 and the middle of 640 x 480. It has
    // to follow any change of the MappingScene arguments.
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 400, 0, 320, 0, 400, 240, 0, 0, 1);
    std::vector<cv::Point2f> out;
    for (auto _ : state) {
        cv::projectPoints(X, rvec, tvec, K, cv::noArray(), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 5000);
}
BENCHMARK(BM_CvProjectPoints)->Unit(benchmark::kMicrosecond);

// ------------------------------------------------------------------------- tracking results

void BM_MakeTrackingResultsChurn(benchmark::State& state) {
    SLAM::ObservedMapPointVector obs;
    obs.resize(60);
    // image and ids are given the same length, 40.
    SLAM::Vec2FVector image;
    image.resize(40);
    SLAM::MapPointUniqueIdVector ids;
    ids.resize(40);
    SLAM::MapPointCandidateVector candidates;
    candidates.resize(30);
    const auto camera = std::make_shared<const AR::CV::Camera<float>>();
    // The record is released when r goes out of scope at the end of each call, which lets the next
    // call reuse it; holding on to r would defeat the reuse being measured.
    auto once = [&] {
        SLAM::TrackingResults::Ptr r(SLAM::TrackingResults::makeTrackingResults(
            obs, image, ids, candidates, camera, 0, SLAM::Pose(), 60, 2.f, 30, 3.f, 0.1f, 1, 0, 0.2f));
        benchmark::DoNotOptimize(r.get());
    };
    for (int i = 0; i < 4; ++i) once(); // warm: the pool holds a record with the storage
    // Taken after the warm-up, so first-time allocations are left out. The counter covers the
    // whole process, so allocations by another thread during the loop would show up too.
    const long before = mallocCalls();
    int64_t n = 0;
    for (auto _ : state) {
        once();
        ++n;
    }
    // A value of 0 means the loop allocated nothing. From C++17 on the right-hand side is
    // evaluated first, so creating the "allocs" entry is not counted itself.
    state.counters["allocs"] = double(mallocCalls() - before) / double(n);
}
BENCHMARK(BM_MakeTrackingResultsChurn);

} // namespace

namespace {
// Where occlusion handling spends its time: the plain 2D-point detection on
// the same frame (mask and FAST/Harris only).
void BM_DetectAgainst2DPointsSameFrame(benchmark::State& state) {
    // Same scene and configuration as BM_DetectWithOcclusionHandling, so the difference in time is
    // the cost of handling the points. No points are passed in here, so nothing is masked on their
    // account and the corner counts of the two need not agree.
    MappingScene s(640, 480, 400.f, 500);
    SLAM::KeypointDetector d(s.config);
    const SLAM::ImagePyramid& pyramid = s.viewPyramid;
    SLAM::ObservedMapPointVector observed;
    SLAM::KeypointDetectorStats stats;
    for (auto _ : state)
        d.detectAgainst2DPoints(pyramid, observed, SLAM::Vec2FVector(), s.cam, SLAM::Vec2FVector(), SLAM::Vec2FVector(),
                                stats);
    state.counters["corners"] = double(d.getKeypoints().size());
}
BENCHMARK(BM_DetectAgainst2DPointsSameFrame)->Unit(benchmark::kMillisecond);
} // namespace
