// The radial undistortion factor U(s) over the squared distorted radius with
// its slope, through the inverse of the distortion derivative.
#pragma once

#include "AR/CV/CameraCalibration/RadialDistortionDerivatives.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>

namespace AR {
namespace CV {
namespace CameraCalibration {

// U(s); writes dU/ds. Below s = 1e-4 the slope is the one at 1e-4, where the
// inverse-function form no longer divides by a vanishing radius.
template <class CAM, class P>
P undistort(const CAM& model, const P s, P& dU) {
    using std::sqrt;
    if (s < P(1e-4)) {
        undistort(model, P(1e-4), dU);
        return model.undistortionFactor(s);
    }
    const P rd = sqrt(s);
    const P u = model.undistortionFactor(s);
    const P r = rd * u;
    AR::Math::Vector<P, 6> dc;
    P dDds(0);
    const P d = distortionDerivative(model, r * r, dc, dDds);
    dU = P(1) / (P(2) * rd * rd * (d + P(2) * r * r * dDds)) - r / (P(2) * rd * rd * rd);
    if (!AR::Math::isGoodNum(dU)) AR::Common::logError("Math::isGoodNum(D)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    return u;
}

// The undistortion factor over the squared distorted radius, for the spline fit.
template <class CAM>
struct UndistortFn {
    using P = std::remove_const_t<std::remove_reference_t<decltype(std::declval<CAM>().mFocalLength[0])>>;
    const CAM& model;
    P operator()(const P x, P& derivative) const { return undistort(model, x, derivative); }
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
