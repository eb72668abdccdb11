#include "AR/CV/Camera/Camera.h"

#include "AR/CV/Camera/CameraUtil.h"
#include "AR/Common/StringTool.h"
#include "AR/Common/XML.h"

#include <cmath>
#include <limits>

namespace AR {
namespace CV {

namespace {
// Fit error allowed for both tables (the single-precision 0.005 in both instances).
constexpr float kMaxApproximationError = 0.005f;
} // namespace

template <class P>
bool Camera<P>::init(const CamModel& model) {
    // A failed init clears both tables, so a camera whose init failed refuses
    // every conversion instead of answering from stale or broken tables.
    if (!model.validateCoeffs()) {
        AR_LOG_ERROR("Cannot initialize camera from invalid intrinsics");
        mDistortion.clear();
        mUndistortion.clear();
        return false;
    }
    mModel = model;
    using std::sqrt;
    const P sd = sqrt(mModel.mDistortionLimit);
    const P su = sqrt(mModel.mUndistortionLimit);
    const P distortionError = mDistortion.setupHermiteCoeffs(CameraCalibration::DistortFn<CamModel>{mModel},
                                                             Vec2(P(0), sd * sd), true, 1024, P(5e-6f), 32);
    if (!(distortionError <= P(kMaxApproximationError))) {
        AR_LOG_ERROR("Relative approximation error in distortion too high (%f)", double(distortionError));
        mDistortion.clear();
        mUndistortion.clear();
        return false;
    }
    const P undistortionError = mUndistortion.setupHermiteCoeffs(CameraCalibration::UndistortFn<CamModel>{mModel},
                                                                 Vec2(P(0), su * su), true, 1024, P(5e-6f), 32);
    if (!(undistortionError <= P(kMaxApproximationError))) {
        AR_LOG_ERROR("Relative approximation error in undistortion too high (%f)", double(undistortionError));
        mDistortion.clear();
        mUndistortion.clear();
        return false;
    }
    P distortionAt0(0);
    const bool hasDistortionAt0 = mDistortion.evaluate(P(0), distortionAt0);
    AR_ASSERT(hasDistortionAt0 && distortionAt0>0);
    // The tables start at 0, so this only guards the corrected focal lengths.
    if (!(hasDistortionAt0 && distortionAt0 > P(0))) distortionAt0 = P(1);
    const P fx = mModel.mFocalLength[0];
    const P fy = mModel.mFocalLength[1];
    mInvModelFocalLength = Vec2(P(1) / fx, P(1) / fy);
    mCorrectedFocalLength = Vec2(fx * distortionAt0, fy * distortionAt0);
    mInvCorrectedFocalLength = Vec2(P(1) / (fx * distortionAt0), P(1) / (fy * distortionAt0));
    return true;
}

template <class P>
bool Camera<P>::init(const Vec2& size, const Vec2& focalLength, const Vec2& principalPoint,
                     const AR::Math::Vector<P, 6>& radialCoeffs, const Vec2& tangentialCoeffs, DistortionModel model) {
    return init(makeModel(size, focalLength, principalPoint, radialCoeffs, tangentialCoeffs, model));
}

template <class P>
typename Camera<P>::CamModel Camera<P>::makeModel(const Vec2& size, const Vec2& focalLength,
                                                  const Vec2& principalPoint, const AR::Math::Vector<P, 6>& radialCoeffs,
                                                  const Vec2& tangentialCoeffs, DistortionModel model) {
    CamModel m;
    m.mSize = {size[0], size[1]};
    m.mPrincipalPoint = {principalPoint[0], principalPoint[1]};
    m.mFocalLength = {focalLength[0], focalLength[1]};
    for (int i = 0; i < 6; ++i) m.mRadialCoeffs[i] = radialCoeffs[i];
    m.mTangentialCoeffs = {tangentialCoeffs[0], tangentialCoeffs[1]};
    m.mModel = model;
    m.mDistortionLimit = P(625);
    m.mUndistortionLimit = P(625);
    m.setupValidDistortionRange(P(180));
    return m;
}

template <class P>
bool Camera<P>::tryUndistortFeatMeasCov(const Vec2& pixel, const Mat22& pixelCov, Vec2& ideal, Mat22& idealCov) const {
    const Vec2 d = pixelToDistorted(pixel);
    Vec2 u0, ux, uy;
    if (!tryUndistort(d, u0)) return false;
    ideal = u0;
    const P step = P(0.1f);
    if (!tryUndistort(Vec2(d[0] + step / mModel.mFocalLength[0], d[1]), ux)) return false;
    if (!tryUndistort(Vec2(d[0], d[1] + step / mModel.mFocalLength[1]), uy)) return false;
    // Sign reversed in both columns; J C J^T cancels it.
    const Mat22 j(P(10) * (u0[0] - ux[0]), P(10) * (u0[0] - uy[0]), P(10) * (u0[1] - ux[1]),
                  P(10) * (u0[1] - uy[1]));
    const Mat22 jc = j * pixelCov;
    idealCov = jc * j.T();
    return true;
}

template <class P>
P Camera<P>::getFOV(const P pixels) const {
    using std::atan;
    using std::sqrt;
    const P inside = sqrt(mModel.mUndistortionLimit) * (P(1) - std::numeric_limits<P>::epsilon());
    P r = (pixels / P(2)) * (P(1) / mModel.mFocalLength[0]);
    if (inside < r) r = inside;
    P u(1);
    const bool success = mUndistortion.evaluate(r * r, u);
    AR_ASSERT(success);
    return P(2) * atan(r * u);
}

template <class P>
P Camera<P>::getFOVPixels() const {
    using std::sqrt;
    return P(0.5) * (mModel.mFocalLength[0] + mModel.mFocalLength[1]) * sqrt(mUndistortion.rangeEnd());
}

template <class P>
AR::Common::TiXmlElement* Camera<P>::toXMLNode(const XMLFormat& format) const {
    using std::sqrt;
    auto* element = new TiXmlElement("Calibration");
    element->SetAttribute("size", vecToXMLString(getSize()));
    element->SetAttribute("principal_point", vecToXMLString(getPrincipalPoint()));
    element->SetAttribute("focal_length", vecToXMLString(getOriginalFocalLength()));
    if (format == OLD_FORMAT || format == CURRENT_AND_OLD_FORMAT) {
        AR::Math::Vector<P, 8> oldVec;
        OLD_DISTORTION_MODE mode = OLD_NONE;
        getOldDistortionVec(mModel.mModel, getTangentialDistortionCoeffs(), getRadialDistortionCoeffs(), oldVec, mode);
        if (mode == OLD_FISHEYE_4) element->SetAttribute("fish_eye", "true");
        element->SetAttribute("radial_distortion_8", vecToXMLString(oldVec));
    }
    if (format == OLD_FORMAT) return element;
    element->SetAttribute("model", distortionModelName(mModel.mModel));
    element->SetAttribute("radial_distortion", vecToXMLString(getRadialDistortionCoeffs()));
    element->SetAttribute("distortion_limit",
                          AR::Common::StringTool::format_string("%f", double(sqrt(mModel.mDistortionLimit))));
    element->SetAttribute("undistortion_limit",
                          AR::Common::StringTool::format_string("%f", double(sqrt(mModel.mUndistortionLimit))));
    if (hasTangential()) element->SetAttribute("tangential_distortion", vecToXMLString(getTangentialDistortionCoeffs()));
    return element;
}

template class Camera<float>;
template class Camera<double>;

} // namespace CV
} // namespace AR
