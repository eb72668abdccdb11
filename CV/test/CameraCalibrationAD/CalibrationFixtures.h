// Shared fixtures of the tangential-distortion calibration tests: one plausible camera per
// distortion model, a parameter set that frees everything, and the typed-test list of the
// six models.
#pragma once

#include "../CalibrationCameras.h"

#include "AR/CV/CameraCalibration/CameraConstraint.h"
#include "AR/CV/CameraCalibration/OptimizableCam.h"

#include <gtest/gtest.h>

namespace AR {
namespace CV {
namespace CameraCalibration {
namespace Testing {

template <DistortionModel M>
using ModelTag = std::integral_constant<DistortionModel, M>;

using AllModels =
    ::testing::Types<ModelTag<LINEAR>, ModelTag<RADIAL_2_PARAMETERS>, ModelTag<RADIAL_3_PARAMETERS>,
                     ModelTag<RADIAL_6_PARAMETERS>, ModelTag<FISHEYE_1_PARAMETER>, ModelTag<FISHEYE_4_PARAMETERS>>;

inline IntrinsicParamSet allFree() {
    IntrinsicParamSet set;
    set.numDistortionParams = 1000;
    set.focalLength = true;
    set.principalPoint = true;
    set.tangential = true;
    return set;
}

// 640x480, f 400 (fx and fy equal: the lifted camera has one focal parameter), tangential
// terms present, coefficients of the model's size only.
inline CamModel::CameraModel<float> cameraOf(DistortionModel model) {
    CamModel::CameraModel<float> m;
    m.mSize = {640.f, 480.f};
    m.mPrincipalPoint = {322.f, 238.f};
    m.mFocalLength = {400.f, 400.f};
    m.mTangentialCoeffs = {0.002f, -0.001f};
    m.mModel = model;
    switch (model) {
    case RADIAL_2_PARAMETERS: m.mRadialCoeffs = {-0.1f, 0.02f, 0, 0, 0, 0}; break;
    case RADIAL_3_PARAMETERS: m.mRadialCoeffs = {-0.1f, 0.02f, -0.003f, 0, 0, 0}; break;
    case RADIAL_6_PARAMETERS: m.mRadialCoeffs = {-0.1f, 0.02f, -0.003f, 0.05f, 0.01f, 0.002f}; break;
    case FISHEYE_1_PARAMETER: m.mRadialCoeffs = {0.9f, 0, 0, 0, 0, 0}; break;
    case FISHEYE_4_PARAMETERS: m.mRadialCoeffs = {0.05f, -0.01f, 0.002f, -0.0005f, 0, 0}; break;
    default: break;
    }
    return m;
}

// The same value in double, for finite differences.
template <DistortionModel M, bool TD>
OptimizableCam<double, M, TD> toDouble(const OptimizableCam<float, M, TD>& c) {
    OptimizableCam<double, M, TD> d;
    d.model = AR::CV::Testing::toDouble(c.model);
    d.paramSet = c.paramSet;
    return d;
}

// Residual in double after moving one lane of one variable by h (lane j of the stacked
// step: point 0-2, extrinsics, keyframe, intrinsics).
template <DistortionModel M, class Ext>
struct Perturbed {
    AR::Math::Vector<double, 3> point;
    Ext extrinsics;
    AR::Math::SE3<double> keyframe;
    OptimizableCam<double, M, true> cam;

    AR::Math::Vector<double, 2> residual(const FullCameraConstraint<float>& f, int lane, double h) const {
        constexpr int E = int(AR::Math::Optimization::variable_dim<Ext>::value);
        double step[16] = {};
        AR::Math::Vector<double, 3> p = point;
        Ext e = extrinsics;
        AR::Math::SE3<double> k = keyframe;
        OptimizableCam<double, M, true> c = cam;
        if (lane < 3) {
            p[lane] += h;
        } else if (lane < 3 + E) {
            step[lane - 3] = h;
            AR::Math::Optimization::update_traits<Ext>::update(e, extrinsics, step);
        } else if (lane < 9 + E) {
            step[lane - 3 - E] = h;
            AR::Math::Optimization::update_traits<AR::Math::SE3<double>>::update(k, keyframe, step);
        } else {
            step[lane - 9 - E] = h;
            AR::Math::Optimization::update_traits<OptimizableCam<double, M, true>>::update(c, cam, step);
        }
        AR::Math::Vector<double, 2> r;
        f(r, p, e, k, c);
        return r;
    }
};

} // namespace Testing
} // namespace CameraCalibration
} // namespace CV
} // namespace AR
