// Fixtures of the online calibration tests: one camera per distortion model,
// small rig geometries, finite differences through the solver's own step
// rules, and a synthetic scene of points seen from known keyframe poses.
#pragma once

#include "../CalibrationCameras.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/CameraModel.h"
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/Optimization/Variable.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace AR {
namespace CV {
namespace Testing {

using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using SE3F = AR::Math::SE3<float>;

struct ModelCase {
    const char* name;
    DistortionModel model;
    std::array<float, 6> coeffs;
};

// Mild, realistic coefficients of every model; higher slots beyond a model's
// own count stay zero.
inline const std::vector<ModelCase>& modelCases() {
    static const std::vector<ModelCase> cases = {
        {"Linear", LINEAR, {0, 0, 0, 0, 0, 0}},
        {"Radial2", RADIAL_2_PARAMETERS, {-0.12f, 0.03f, 0, 0, 0, 0}},
        {"Radial3", RADIAL_3_PARAMETERS, {-0.1f, 0.02f, -0.004f, 0, 0, 0}},
        {"Radial6", RADIAL_6_PARAMETERS, {0.2f, -0.05f, 0.01f, 0.3f, -0.04f, 0.008f}},
        {"Fisheye1", FISHEYE_1_PARAMETER, {0.9f, 0, 0, 0, 0, 0}},
        {"Fisheye4", FISHEYE_4_PARAMETERS, {0.05f, -0.01f, 0.003f, -0.0005f, 0, 0}},
    };
    return cases;
}

// 640 x 480 model with distinct fx, fy; the range set-up's lines on standard
// output are swallowed.
inline CamModel::CameraModel<float> makeModel(const ModelCase& c, float fx = 410, float fy = 395) {
    CamModel::CameraModel<float> m;
    m.mSize = {640, 480};
    m.mPrincipalPoint = {321, 238};
    m.mFocalLength = {fx, fy};
    m.mRadialCoeffs = c.coeffs;
    m.mModel = c.model;
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    return m;
}

inline SE3F makePose(float tx, float ty, float tz, float wx, float wy, float wz) {
    return SE3F::exp(AR::Math::Vector<float, 6>(tx, ty, tz, wx, wy, wz));
}

// Central difference of f(value moved by step_j) for every step entry, through
// the solver's step rule of T; f returns a 2-vector of any scalar.
template <class T, class F>
std::vector<AR::Math::Vector<double, 2>> centralDifferences(const T& value, int dim, F f, double h) {
    std::vector<AR::Math::Vector<double, 2>> columns;
    for (int j = 0; j < dim; ++j) {
        std::vector<double> step(size_t(dim), 0.0);
        T plus = value, minus = value;
        step[size_t(j)] = h;
        AR::Math::Optimization::update_traits<T>::update(plus, value, step.data());
        step[size_t(j)] = -h;
        AR::Math::Optimization::update_traits<T>::update(minus, value, step.data());
        const auto a = f(plus), b = f(minus);
        columns.push_back(AR::Math::Vector<double, 2>((double(a[0]) - double(b[0])) / (2 * h),
                                                      (double(a[1]) - double(b[1])) / (2 * h)));
    }
    return columns;
}

// |analytic - numeric| within tol * (1 + |numeric|), per entry.
template <class M>
void expectColumnsNear(const M& analytic, const std::vector<AR::Math::Vector<double, 2>>& numeric, double tol,
                       const std::string& what) {
    for (size_t j = 0; j < numeric.size(); ++j)
        for (int i = 0; i < 2; ++i) {
            const double a = double(analytic(uint32_t(i), uint32_t(j))), n = numeric[j][i];
            EXPECT_NEAR(a, n, tol * (1.0 + std::fabs(n))) << what << " row " << i << " column " << j;
        }
}

// Points spread in front of a rig at the origin, 2 to 6 units deep.
inline std::vector<V3> makePoints(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> lateral(-1.5f, 1.5f), depth(2.0f, 6.0f);
    std::vector<V3> points;
    for (size_t i = 0; i < count; ++i) {
        // A draw per statement, y before x, so every compiler makes the same scene.
        const float z = depth(rng);
        const float y = lateral(rng) * z * 0.3f;
        const float x = lateral(rng) * z * 0.4f;
        points.push_back(V3(x, y, z));
    }
    return points;
}

} // namespace Testing
} // namespace CV
} // namespace AR
