// Analytic derivatives of the radial distortion factor D(s) of every model:
// by the squared ideal radius s (for the spline tables) and by the six radial
// coefficients (for the online calibration). Pure functions of the model.
#pragma once

#include "AR/CV/Camera/CameraModel.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Vector.h"

#include <cmath>

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P, DistortionModel MODEL>
struct DistortionDerivatives;

template <class P>
struct RadialDerivatives {
    const CamModel::CameraModel<P>& model;
    // Rational form N/M; the 2- and 3-parameter models have zero higher terms.
    P distortionFactorRadial(const P s, AR::Math::Vector<P, 6>& dc, P& ds) const {
        const auto& c = model.mRadialCoeffs;
        const P s2 = s * s;
        const P s3 = s2 * s;
        const P n = P(1) + c[0] * s + c[1] * s2 + c[2] * s3;
        const P m = P(1) + c[3] * s + c[4] * s2 + c[5] * s3;
        const P dn = c[0] + P(2) * c[1] * s + P(3) * c[2] * s2;
        const P dm = c[3] + P(2) * c[4] * s + P(3) * c[5] * s2;
        const P m2 = m * m;
        dc[0] = s / m;
        dc[1] = s2 / m;
        dc[2] = s3 / m;
        dc[3] = -n * s / m2;
        dc[4] = -n * s2 / m2;
        dc[5] = -n * s3 / m2;
        ds = (dn * m - dm * n) / m2;
        return n / m;
    }
};

template <class P>
struct DistortionDerivatives<P, RADIAL_2_PARAMETERS> : RadialDerivatives<P> {};
template <class P>
struct DistortionDerivatives<P, RADIAL_3_PARAMETERS> : RadialDerivatives<P> {};
template <class P>
struct DistortionDerivatives<P, RADIAL_6_PARAMETERS> : RadialDerivatives<P> {};

template <class P>
struct DistortionDerivatives<P, FISHEYE_1_PARAMETER> {
    const CamModel::CameraModel<P>& model;
    P distortionFactorFisheye1Parameter(const P s, AR::Math::Vector<P, 6>& dc, P& ds) const {
        using std::atan;
        using std::cos;
        using std::sin;
        using std::sqrt;
        // The range check uses the single-precision pi in both instances.
        constexpr float AR_PI = 3.14159265358979323846f;
        const P c0 = model.mRadialCoeffs[0];
        const P omega = c0 > P(1e-8) ? c0 : P(1e-8);
        AR_ASSERT(omega > 0 && omega < P(AR_PI));
        const P sh = sin(omega * P(0.5));
        const P ch = cos(omega * P(0.5));
        const P tau = sh / ch;
        P d;
        if (s < P(1e-4)) {
            ds = -P(8) * tau * tau * tau / (P(3) * omega);
            d = P(2) * tau / omega + ds * s;
        } else {
            const P r = sqrt(s);
            d = atan(P(2) * r * tau) / (omega * r);
            ds = tau / (omega * s * (P(1) + P(4) * s * tau * tau)) - d / (P(2) * s);
        }
        dc[0] = P(1) / (omega * (ch * ch + P(4) * s * sh * sh)) - d / omega;
        return d;
    }
};

template <class P>
struct DistortionDerivatives<P, FISHEYE_4_PARAMETERS> {
    const CamModel::CameraModel<P>& model;
    P distortionFactorFisheye4Parameters(const P s, AR::Math::Vector<P, 6>& dc, P& ds) const {
        using std::atan;
        using std::sqrt;
        const auto& c = model.mRadialCoeffs;
        if (s < P(1e-4)) {
            // The series of the distortion factor itself, so value and slope
            // agree with the closed form on both sides of the switch.
            const P s2 = s * s;
            dc[0] = s;
            dc[1] = s2;
            dc[2] = s2 * s;
            dc[3] = s2 * s2;
            ds = c[0] + P(2) * c[1] * s + P(3) * c[2] * s2 + P(4) * c[3] * s2 * s - P(1) / P(3);
            return P(1) + c[0] * s + c[1] * s2 + c[2] * s2 * s + c[3] * s2 * s2 - s / P(3);
        }
        const P r = sqrt(s);
        const P th = atan(r);
        const P t = th * th;
        const P t2 = t * t;
        const P t3 = t2 * t;
        const P t4 = t2 * t2;
        const P poly = P(1) + c[0] * t + c[1] * t2 + c[2] * t3 + c[3] * t4;
        const P q = P(1) + P(3) * c[0] * t + P(5) * c[1] * t2 + P(7) * c[2] * t3 + P(9) * c[3] * t4;
        const P k = th / r;
        dc[0] = k * t;
        dc[1] = k * t2;
        dc[2] = k * t3;
        dc[3] = k * t4;
        ds = (r * q / (P(1) + s) - th * poly) / (P(2) * r * r * r);
        return th * poly / r;
    }
};

// D(s); writes dD/dc_i into dc and dD/ds into ds.
template <class P>
P distortionDerivative(const CamModel::CameraModel<P>& model, const P s, AR::Math::Vector<P, 6>& dc, P& ds) {
    dc = AR::Math::ZeroVector;
    ds = P(0);
    switch (model.mModel) {
    case LINEAR: return P(1);
    case RADIAL_2_PARAMETERS:
    case RADIAL_3_PARAMETERS:
    case RADIAL_6_PARAMETERS: return RadialDerivatives<P>{model}.distortionFactorRadial(s, dc, ds);
    case FISHEYE_1_PARAMETER:
        return DistortionDerivatives<P, FISHEYE_1_PARAMETER>{model}.distortionFactorFisheye1Parameter(s, dc, ds);
    case FISHEYE_4_PARAMETERS:
        return DistortionDerivatives<P, FISHEYE_4_PARAMETERS>{model}.distortionFactorFisheye4Parameters(s, dc, ds);
    default:
        AR::Common::logError("0 && \"Distortion model not handled in enum\"", __FILE__, __PRETTY_FUNCTION__,
                             __LINE__);
        return P(-1);
    }
}

// The distortion factor over the squared ideal radius, for the spline fit.
template <class CAM>
struct DistortFn {
    using P = std::remove_const_t<std::remove_reference_t<decltype(std::declval<CAM>().mFocalLength[0])>>;
    const CAM& model;
    P operator()(const P x, P& derivative) const {
        AR::Math::Vector<P, 6> dc;
        return distortionDerivative(model, x, dc, derivative);
    }
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
