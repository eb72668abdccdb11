// OptimizableCam: one camera's intrinsics as a single optimisation variable,
// the camera model plus the address of the IntrinsicParamSet that says which
// parameters a solver step may move.
//
// The step has DIMS entries in a fixed order: focal length (added to fx and fy
// alike), cx, cy, the model's coefficients in storage order, then p1, p2 when
// TANG_DIST. Frozen parameters keep their slot; their step entries are dropped.
// The value is copied bytewise by the solver, so it holds only plain fields and
// a non-owning pointer.
#pragma once

#include "AR/CV/Camera/CameraModel.h"
#include "AR/CV/CameraCalibration/OnlineCalibrationConfig.h"
#include "AR/Math/Optimization/ADTraits.h"
#include "AR/Math/Optimization/Variable.h"
#include "AR/Math/ad.h"

#include <array>
#include <cmath>
#include <string>

namespace AR {
namespace Common {

// "Size=N: (a,b,...)", each element as std::to_string writes a float.
template <size_t N>
std::string to_string(const std::array<float, N>& values) {
    std::string s = "Size=" + std::to_string(N) + ": (";
    for (size_t i = 0; i < N; ++i) {
        if (i) s += ",";
        s += std::to_string(values[i]);
    }
    return s + ")";
}

} // namespace Common

namespace CV {
namespace CameraCalibration {

// Coefficients of a model that online calibration refines.
constexpr int distortionParamCount(DistortionModel model) {
    switch (model) {
    case LINEAR: return 0;
    case RADIAL_2_PARAMETERS: return 2;
    case RADIAL_3_PARAMETERS: return 3;
    case RADIAL_6_PARAMETERS: return 6;
    case FISHEYE_1_PARAMETER: return 1;
    case FISHEYE_4_PARAMETERS: return 4;
    default: return 0;
    }
}

template <class P, DistortionModel DISTORTION_MODEL, bool TANG_DIST>
struct OptimizableCam {
    static constexpr int NUM_COEFFS = distortionParamCount(DISTORTION_MODEL);
    static constexpr int DIMS = 3 + NUM_COEFFS + (TANG_DIST ? 2 : 0);

    OptimizableCam() = default;
    OptimizableCam(const CamModel::CameraModel<P>& model, const IntrinsicParamSet* paramSet)
        : model(model), paramSet(paramSet) {}

    // A NaN coefficient counts as distortion.
    bool hasTangentialDistortion() const {
        return !(model.mTangentialCoeffs[0] == P(0)) || !(model.mTangentialCoeffs[1] == P(0));
    }

    // "FL: fx PP: (cx, cy)", the six coefficient slots unless LINEAR, and the
    // tangential pair when TANG_DIST.
    std::string to_string() const {
        const auto value = [](const P& x) { return float(CamModel::scalarValue(x)); };
        std::string s = "FL: " + std::to_string(value(model.mFocalLength[0])) + " PP: " +
                        AR::Common::to_string(std::array<float, 2>{value(model.mPrincipalPoint[0]),
                                                                   value(model.mPrincipalPoint[1])});
        if (DISTORTION_MODEL != LINEAR) {
            std::array<float, 6> c;
            for (int i = 0; i < 6; ++i) c[i] = value(model.mRadialCoeffs[i]);
            s += " Distortion: " + AR::Common::to_string(c);
        }
        if (TANG_DIST)
            s += " Tangential distortion: " +
                 AR::Common::to_string(std::array<float, 2>{value(model.mTangentialCoeffs[0]),
                                                            value(model.mTangentialCoeffs[1])});
        return s;
    }

    // destination = source moved by the freed entries of step. The set is read
    // through the copied pointer, so every copy frees what its source freed.
    template <class S>
    static void applyStep(OptimizableCam& destination, const OptimizableCam& source, const S* step) {
        if (&destination != &source) destination = source;
        const IntrinsicParamSet* set = destination.paramSet;
        if (!set) return;
        CamModel::CameraModel<P>& m = destination.model;
        if (set->focalLength) {
            m.mFocalLength[0] = m.mFocalLength[0] + P(step[0]);
            m.mFocalLength[1] = m.mFocalLength[1] + P(step[0]);
        }
        if (set->principalPoint) {
            m.mPrincipalPoint[0] = m.mPrincipalPoint[0] + P(step[1]);
            m.mPrincipalPoint[1] = m.mPrincipalPoint[1] + P(step[2]);
        }
        const int freed = set->numDistortionParams < NUM_COEFFS ? set->numDistortionParams : NUM_COEFFS;
        for (int i = 0; i < freed; ++i) m.mRadialCoeffs[i] = m.mRadialCoeffs[i] + P(step[3 + i]);
        if (TANG_DIST && set->tangential) {
            m.mTangentialCoeffs[0] = m.mTangentialCoeffs[0] + P(step[3 + NUM_COEFFS]);
            m.mTangentialCoeffs[1] = m.mTangentialCoeffs[1] + P(step[4 + NUM_COEFFS]);
        }
    }

    CamModel::CameraModel<P> model;
    const IntrinsicParamSet* paramSet = nullptr;
};

} // namespace CameraCalibration
} // namespace CV

namespace Math {
namespace Optimization {

template <class P, CV::DistortionModel M, bool TANG_DIST>
struct variable_dim<CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>> {
    static constexpr size_t value = size_t(CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>::DIMS);
};

template <class P, CV::DistortionModel M, bool TANG_DIST>
struct update_traits<CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>> {
    template <class S>
    static void update(CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>& destination,
                       const CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>& source, const S* step) {
        CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>::applyStep(destination, source, step);
    }
};

// The intrinsics on ad scalars: every value copied, and lane offset + j seeded
// only for the entries the parameter set frees, so a held parameter carries no
// derivative and its Jacobian column is zero.
template <int N, class P, CV::DistortionModel M, bool TANG_DIST>
struct ad_traits<N, CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>> {
    using Plain = CV::CameraCalibration::OptimizableCam<P, M, TANG_DIST>;
    using S = ad<P, N>;
    using type = CV::CameraCalibration::OptimizableCam<S, M, TANG_DIST>;

    static type make(const Plain* value, int offset) {
        const CamModel::CameraModel<P>& m = value->model;
        type r;
        CamModel::CameraModel<S>& a = r.model;
        for (size_t i = 0; i < 2; ++i) {
            a.mSize[i] = S(m.mSize[i]);
            a.mPrincipalPoint[i] = S(m.mPrincipalPoint[i]);
            a.mFocalLength[i] = S(m.mFocalLength[i]);
            a.mTangentialCoeffs[i] = S(m.mTangentialCoeffs[i]);
        }
        for (size_t i = 0; i < 6; ++i) a.mRadialCoeffs[i] = S(m.mRadialCoeffs[i]);
        a.mModel = m.mModel;
        a.mDistortionLimit = S(m.mDistortionLimit);
        a.mUndistortionLimit = S(m.mUndistortionLimit);
        r.paramSet = value->paramSet;
        const CV::CameraCalibration::IntrinsicParamSet* set = value->paramSet;
        if (!set) return r;
        if (set->focalLength) {
            a.mFocalLength[0].d[offset] = P(1);
            a.mFocalLength[1].d[offset] = P(1);
        }
        if (set->principalPoint) {
            a.mPrincipalPoint[0].d[offset + 1] = P(1);
            a.mPrincipalPoint[1].d[offset + 2] = P(1);
        }
        const int freed = set->numDistortionParams < Plain::NUM_COEFFS ? set->numDistortionParams : Plain::NUM_COEFFS;
        for (int i = 0; i < freed; ++i) a.mRadialCoeffs[size_t(i)].d[offset + 3 + i] = P(1);
        if (TANG_DIST && set->tangential) {
            a.mTangentialCoeffs[0].d[offset + 3 + Plain::NUM_COEFFS] = P(1);
            a.mTangentialCoeffs[1].d[offset + 4 + Plain::NUM_COEFFS] = P(1);
        }
        return r;
    }
};

} // namespace Optimization
} // namespace Math
} // namespace AR
