// The intrinsics variable lifted to ad scalars for the automatically differentiated
// calibration constraints: ad_traits<N, OptimizableCam>::make seeds the parameters that the
// value's IntrinsicParamSet frees, one lane each from offset on, in the step order (focal
// length, cx, cy, the model's coefficients, p1, p2). fx's value and lane go into both focal
// entries, since one step moves both: with fx != fy the lifted camera is not the stored one.
// Held parameters, the unused coefficient slots and the validity limits are constants.
#pragma once

#include "AR/CV/CameraCalibration/OptimizableCam.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Optimization/ADTraits.h"
#include "AR/Math/ad.h"

namespace AR {
namespace Math {
namespace Optimization {

template <int N, class P, CV::DistortionModel M, bool TD>
struct ad_traits<N, CV::CameraCalibration::OptimizableCam<P, M, TD>> {
    using Cam = CV::CameraCalibration::OptimizableCam<P, M, TD>;
    using type = CV::CameraCalibration::OptimizableCam<ad<P, N>, M, TD>;

    static type make(const Cam* value, int offset) {
        using A = ad<P, N>;
        constexpr int k = Cam::NUM_COEFFS;
        const CamModel::CameraModel<P>& v = value->model;
        type r;
        CamModel::CameraModel<A>& m = r.model;
        r.paramSet = value->paramSet;
        m.mModel = v.mModel;
        m.mSize = {A(v.mSize[0]), A(v.mSize[1])};
        m.mPrincipalPoint = {A(v.mPrincipalPoint[0]), A(v.mPrincipalPoint[1])};
        m.mFocalLength = {A(v.mFocalLength[0]), A(v.mFocalLength[0])};
        for (int i = 0; i < k; ++i) m.mRadialCoeffs[size_t(i)] = A(v.mRadialCoeffs[size_t(i)]);
        m.mTangentialCoeffs = {A(v.mTangentialCoeffs[0]), A(v.mTangentialCoeffs[1])};
        const CV::CameraCalibration::IntrinsicParamSet* set = value->paramSet;
        // Without a set nothing is free, as in the step rule.
        if (!AR_CHECK(set != nullptr)) return r;
        if (set->focalLength) {
            m.mFocalLength[0].d[offset] = P(1);
            m.mFocalLength[1].d[offset] = P(1);
        }
        if (set->principalPoint) {
            m.mPrincipalPoint[0].d[offset + 1] = P(1);
            m.mPrincipalPoint[1].d[offset + 2] = P(1);
        }
        const int freed = set->numDistortionParams < k ? int(set->numDistortionParams) : k;
        for (int i = 0; i < freed; ++i) m.mRadialCoeffs[size_t(i)].d[offset + 3 + i] = P(1);
        if constexpr (TD) {
            if (set->tangential) {
                m.mTangentialCoeffs[0].d[offset + 3 + k] = P(1);
                m.mTangentialCoeffs[1].d[offset + 4 + k] = P(1);
            }
        }
        return r;
    }
};

} // namespace Optimization
} // namespace Math
} // namespace AR
