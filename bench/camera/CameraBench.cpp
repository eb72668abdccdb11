// ns/point of the camera's table-driven projection and undistortion against
// OpenCV on the same 100k points. Counters: "max_px_dev" is the largest pixel
// deviation from the closed-form lens model in double precision; "redistort_px"
// is the largest residual after distorting the undistorted point again.
#include "AR/CV/Camera/Camera.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using Cam = AR::CV::Camera<float>;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;

constexpr int kPoints = 100000;
constexpr double kFx = 400, kFy = 402, kCx = 320, kCy = 240;
// k1 k2 k3 | k4 k5 k6 and p1 p2, OpenCV order k1 k2 p1 p2 k3 k4 k5 k6.
const double kRational[6] = {0.3, -0.02, 0.001, 0.5, 0.01, 0.002};
// Added by the radial model alone. The fisheye model has no tangential part, so makeCamera leaves
// its t at zero and closedForm's fisheye branch ignores these values.
const double kTangential[2] = {0.0005, -0.0003};
const double kFisheye[4] = {-0.02, 0.003, -0.001, 0.0002};

// Builds our camera from the constants above. Any model other than RADIAL_6_PARAMETERS takes the
// fisheye branch, as it does in CvLens and closedForm, so a third model has to be added in all
// three places or the comparison mixes lenses.
Cam makeCamera(AR::CV::DistortionModel model) {
    AR::Math::Vector<float, 6> c;
    AR::Math::Vector<float, 2> t(0, 0);
    if (model == AR::CV::RADIAL_6_PARAMETERS) {
        for (int i = 0; i < 6; ++i) c[i] = float(kRational[i]);
        t = V2(float(kTangential[0]), float(kTangential[1]));
    } else {
        for (int i = 0; i < 4; ++i) c[i] = float(kFisheye[i]);
    }
    Cam cam;
    cam.init(V2(640, 480), V2(float(kFx), float(kFy)), V2(float(kCx), float(kCy)), c, t, model);
    return cam;
}

// The same lens in OpenCV's terms: rational model (k1 k2 p1 p2 k3 k4 k5 k6) or fisheye.
struct CvLens {
    // Both coefficient sets are filled whatever the model, and `rational` picks the one to use. d8
    // interleaves the two radial groups with the tangential pair: 0.3, -0.02, 0.0005, -0.0003,
    // 0.001, 0.5, 0.01, 0.002.
    explicit CvLens(AR::CV::DistortionModel model)
        : k(kFx, 0, kCx, 0, kFy, kCy, 0, 0, 1), rational(model == AR::CV::RADIAL_6_PARAMETERS),
          d8{kRational[0], kRational[1], kTangential[0], kTangential[1], kRational[2], kRational[3], kRational[4],
             kRational[5]},
          d4(kFisheye[0], kFisheye[1], kFisheye[2], kFisheye[3]) {}
    cv::Matx33d k;
    bool rational;
    std::vector<double> d8;
    cv::Vec4d d4;
};

// The lens in closed form, double precision.
void closedForm(AR::CV::DistortionModel model, double x, double y, double& u, double& v) {
    // x and y are ideal coordinates, the point divided by its depth, not pixels.
    const double r2 = x * x + y * y;
    double dx, dy;
    if (model == AR::CV::RADIAL_6_PARAMETERS) {
        const double* c = kRational;
        // For x = 0.5, y = 0: r2 is 0.25 and k about 1.07377 / 1.12566 = 0.9539. Then dx is
        // 0.47695 - 0.0003 * 0.75 = 0.47673 and dy 0.000125, which gives the pixel (510.69,
        // 240.05).
        const double k = (1 + c[0] * r2 + c[1] * r2 * r2 + c[2] * r2 * r2 * r2) /
                         (1 + c[3] * r2 + c[4] * r2 * r2 + c[5] * r2 * r2 * r2);
        const double p1 = kTangential[0], p2 = kTangential[1];
        dx = k * x + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
        dy = k * y + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
    } else {
        // r is the tangent of the ray's angle to the optical axis, so atan recovers the angle, and
        // the fisheye polynomial runs over its even powers.
        const double r = std::sqrt(r2), th = std::atan(r), t = th * th;
        const double* c = kFisheye;
        const double rd = th * (1 + c[0] * t + c[1] * t * t + c[2] * t * t * t + c[3] * t * t * t * t);
        // On the axis rd / r would be 0 / 0. The limit of the ratio there is 1, and such a point
        // lands on the principal point (320, 240).
        const double k = r > 0 ? rd / r : 1;
        dx = k * x;
        dy = k * y;
    }
    u = kFx * dx + kCx;
    v = kFy * dy + kCy;
}

// The fixed seed makes each call return the same points for the same camera, which is what lets
// the separate benchmarks of a model share their input without passing it around.
std::vector<V3> makePoints(const Cam& cam) {
    std::mt19937 gen(7);
    // The table's range end is taken as a squared radius, hence the root. The factor 0.95 keeps
    // the points clear of the end of the table.
    const float rMax = std::sqrt(cam.getDistortionTable().rangeEnd()) * 0.95f;
    // Each coordinate stays within the square inscribed in the circle of radius rMax. With rMax =
    // 1 the limit is 0.707, and a corner of the square has radius 1.
    std::uniform_real_distribution<float> d(-rMax / std::sqrt(2.0f), rMax / std::sqrt(2.0f));
    std::uniform_real_distribution<float> depth(0.5f, 10.0f);
    std::vector<V3> points(kPoints);
    for (V3& p : points) {
        const float z = depth(gen);
        // Scaling by z cancels in the projection, so the depth varies the input without moving the
        // ideal point beyond rounding.
        p = V3(d(gen) * z, d(gen) * z, z);
    }
    return points;
}

void projectOurs(benchmark::State& state, AR::CV::DistortionModel model) {
    const Cam cam = makeCamera(model);
    const std::vector<V3> points = makePoints(cam);
    std::vector<V2> pixels(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) cam.tryProjectToPix(points[i], pixels[i]);
        benchmark::DoNotOptimize(pixels.data());
    }
    // The accuracy check runs after the timed loop, on the pixels its last iteration left behind.
    double dev = 0;
    for (int i = 0; i < kPoints; ++i) {
        double u, v;
        // The division by depth is repeated in double, so the reference does not inherit a single
        // precision quotient.
        closedForm(model, double(points[i][0]) / points[i][2], double(points[i][1]) / points[i][2], u, v);
        dev = std::max(dev, std::hypot(u - pixels[i][0], v - pixels[i][1]));
    }
    state.counters["max_px_dev"] = dev;
    // Gives the rate in points per second; its inverse is the time per point.
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}

void projectOpenCV(benchmark::State& state, AR::CV::DistortionModel model) {
    const Cam cam = makeCamera(model);
    const std::vector<V3> ours = makePoints(cam);
    std::vector<cv::Point3d> points(kPoints);
    // OpenCV gets the same points widened to double, and the conversion stays outside the timed
    // loop.
    for (int i = 0; i < kPoints; ++i) points[i] = cv::Point3d(ours[i][0], ours[i][1], ours[i][2]);
    // Zero rotation and translation, because the points are already in the camera's frame.
    const cv::Vec3d zero(0, 0, 0);
    std::vector<cv::Point2d> pixels;
    const CvLens lens(model);
    for (auto _ : state) {
        // The two calls order their arguments differently: the fisheye one takes the output pixels
        // second, the rational one last.
        if (lens.rational)
            cv::projectPoints(points, zero, zero, lens.k, lens.d8, pixels);
        else
            cv::fisheye::projectPoints(points, pixels, zero, zero, lens.k, lens.d4);
        benchmark::DoNotOptimize(pixels.data());
    }
    double dev = 0;
    for (int i = 0; i < kPoints; ++i) {
        double u, v;
        closedForm(model, points[i].x / points[i].z, points[i].y / points[i].z, u, v);
        dev = std::max(dev, std::hypot(u - pixels[i].x, v - pixels[i].y));
    }
    state.counters["max_px_dev"] = dev;
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}

// The pixels come from the closed form and not from our projection, so errors of the projection
// cannot cancel against those of the undistortion under test.
std::vector<V2> makePixels(const Cam& cam, AR::CV::DistortionModel model) {
    const std::vector<V3> points = makePoints(cam);
    std::vector<V2> pixels(kPoints);
    for (int i = 0; i < kPoints; ++i) {
        double u, v;
        closedForm(model, double(points[i][0]) / points[i][2], double(points[i][1]) / points[i][2], u, v);
        pixels[i] = V2(float(u), float(v));
    }
    return pixels;
}

void undistortOurs(benchmark::State& state, AR::CV::DistortionModel model) {
    const Cam cam = makeCamera(model);
    const std::vector<V2> pixels = makePixels(cam, model);
    std::vector<V2> ideal(kPoints);
    for (auto _ : state) {
        for (int i = 0; i < kPoints; ++i) cam.tryPixel2ideal(pixels[i], ideal[i]);
        benchmark::DoNotOptimize(ideal.data());
    }
    double residual = 0;
    for (int i = 0; i < kPoints; ++i) {
        double u, v;
        // Distorting the result again expresses the error in pixels. The comparison is with the
        // input pixel, so no separate list of true ideal points is needed.
        closedForm(model, ideal[i][0], ideal[i][1], u, v);
        residual = std::max(residual, std::hypot(u - pixels[i][0], v - pixels[i][1]));
    }
    state.counters["redistort_px"] = residual;
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}

void undistortOpenCV(benchmark::State& state, AR::CV::DistortionModel model) {
    const Cam cam = makeCamera(model);
    const std::vector<V2> ours = makePixels(cam, model);
    std::vector<cv::Point2d> pixels(kPoints), ideal;
    // Widened from the rounded float pixels, so both libraries undistort identical values.
    for (int i = 0; i < kPoints; ++i) pixels[i] = cv::Point2d(ours[i][0], ours[i][1]);
    const CvLens lens(model);
    for (auto _ : state) {
        // Without a new camera matrix both calls return ideal coordinates rather than pixels,
        // which is what closedForm expects below.
        if (lens.rational)
            cv::undistortPoints(pixels, ideal, lens.k, lens.d8);
        else
            cv::fisheye::undistortPoints(pixels, ideal, lens.k, lens.d4);
        benchmark::DoNotOptimize(ideal.data());
    }
    double residual = 0;
    for (int i = 0; i < kPoints; ++i) {
        double u, v;
        closedForm(model, ideal[i].x, ideal[i].y, u, v);
        residual = std::max(residual, std::hypot(u - pixels[i].x, v - pixels[i].y));
    }
    state.counters["redistort_px"] = residual;
    state.SetItemsProcessed(int64_t(state.iterations()) * kPoints);
}

// The second argument only names the run; the model is what reaches the function after the state.
// Ours and OpenCV's are registered in pairs so that their rows stand together in the report.
BENCHMARK_CAPTURE(projectOurs, radial6_tangential, AR::CV::RADIAL_6_PARAMETERS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(projectOpenCV, radial6_tangential, AR::CV::RADIAL_6_PARAMETERS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(projectOurs, fisheye4, AR::CV::FISHEYE_4_PARAMETERS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(projectOpenCV, fisheye4, AR::CV::FISHEYE_4_PARAMETERS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(undistortOurs, radial6_tangential, AR::CV::RADIAL_6_PARAMETERS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(undistortOpenCV, radial6_tangential, AR::CV::RADIAL_6_PARAMETERS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(undistortOurs, fisheye4, AR::CV::FISHEYE_4_PARAMETERS)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(undistortOpenCV, fisheye4, AR::CV::FISHEYE_4_PARAMETERS)->Unit(benchmark::kMillisecond);

} // namespace
