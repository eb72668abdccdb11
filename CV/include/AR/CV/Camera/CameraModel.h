// CamModel::CameraModel: one camera's intrinsics and lens distortion as plain
// values, with the closed-form distortion factor of every model, its inverse,
// the tangential term, the intrinsics check, the validity limits and the
// conversion to and from the remote-call intrinsics record.
//
// Distortion works on squared normalised radii: D(s) scales an ideal point of
// squared radius s to its radially distorted point, U(s) scales a distorted
// point of squared radius s back. The limits are squared radii too.
//
// Evaluations are templates on the argument's scalar so the online calibration
// can run them on ad scalars; they are pure. The limit set-up writes the two
// limit fields and must not overlap with readers. Set-up messages go to stdout.
#pragma once

#include "AR/CV/Camera/CameraCalibrationWQT.h"
#include "AR/Math/ad.h"

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace AR {
namespace CV {

enum DistortionModel : int32_t {
    LINEAR = 0,
    RADIAL_2_PARAMETERS = 1,
    RADIAL_3_PARAMETERS = 2,
    RADIAL_6_PARAMETERS = 3,
    FISHEYE_1_PARAMETER = 4,
    FISHEYE_4_PARAMETERS = 5,
};

// The model's text form in messages and in the device XML; "UNKNOWN" otherwise.
inline const char* distortionModelName(int32_t model) {
    switch (model) {
    case LINEAR: return "LINEAR";
    case RADIAL_2_PARAMETERS: return "RADIAL_2_PARAMETERS";
    case RADIAL_3_PARAMETERS: return "RADIAL_3_PARAMETERS";
    case RADIAL_6_PARAMETERS: return "RADIAL_6_PARAMETERS";
    case FISHEYE_1_PARAMETER: return "FISHEYE_1_PARAMETER";
    case FISHEYE_4_PARAMETERS: return "FISHEYE_4_PARAMETERS";
    default: return "UNKNOWN";
    }
}

// Exact, case-sensitive match of a model name; false (logged) leaves model untouched.
bool radialDistortionModelStringToEnum(const std::string& name, DistortionModel& model);

} // namespace CV
} // namespace AR

namespace CamModel {

using AR::CV::DistortionModel;

// The plain value under a scalar, for messages and integer conversions.
template <class T>
inline double scalarValue(const T& x) {
    return double(x);
}
template <class T, int N>
inline double scalarValue(const AR::Math::ad<T, N>& x) {
    return double(x.v);
}

template <class Z>
Z cube(const Z& z) {
    return (z * z) * z;
}

template <class T, size_t N>
T squaredLength(const std::array<T, N>& a) {
    T s = a[0] * a[0];
    for (size_t i = 1; i < N; ++i) s = s + a[i] * a[i];
    return s;
}

template <class T, size_t N>
std::array<T, N> operator+(const std::array<T, N>& a, const std::array<T, N>& b) {
    std::array<T, N> r;
    for (size_t i = 0; i < N; ++i) r[i] = a[i] + b[i];
    return r;
}

template <class P>
class CameraModel {
public:
    using S = AR::Math::ScalarOfT<P>;

    std::array<P, 2> mSize{};             // width, height in pixels
    std::array<P, 2> mPrincipalPoint{};   // cx, cy
    std::array<P, 2> mFocalLength{};      // fx, fy
    std::array<P, 6> mRadialCoeffs{};     // c0..c5, read as the model says
    std::array<P, 2> mTangentialCoeffs{}; // p1, p2
    DistortionModel mModel = AR::CV::LINEAR;
    P mDistortionLimit = P(625);   // squared ideal radius
    P mUndistortionLimit = P(625); // squared distorted radius

    CameraModel() = default;
    explicit CameraModel(const IntrinsicCameraCalibrationWQT& rec);

    bool validateCoeffs() const;

    template <class T>
    T distortionFactor(const T& s) const {
        switch (mModel) {
        case AR::CV::LINEAR: return T(1);
        case AR::CV::RADIAL_2_PARAMETERS:
        case AR::CV::RADIAL_3_PARAMETERS:
        case AR::CV::RADIAL_6_PARAMETERS: return distort_radial(s);
        case AR::CV::FISHEYE_1_PARAMETER: return distort_1paramFisheye(s);
        case AR::CV::FISHEYE_4_PARAMETERS: return distort_4paramFisheye(s);
        default: return T(-1);
        }
    }

    template <class T>
    T distort_radial(const T& s) const {
        const std::array<P, 6>& c = mRadialCoeffs;
        const T s2 = s * s;
        const T s3 = s2 * s;
        const T num = T(1) + T(c[0]) * s + T(c[1]) * s2 + T(c[2]) * s3;
        const T den = T(1) + T(c[3]) * s + T(c[4]) * s2 + T(c[5]) * s3;
        return num / den;
    }

    // Field-of-view model: distorted radius atan(2 r tan(w/2)) / w.
    template <class T>
    T distort_1paramFisheye(const T& s) const {
        using std::atan;
        using std::sqrt;
        using std::tan;
        const T w0(mRadialCoeffs[0]);
        const T w = w0 < S(1e-4) ? T(S(1e-4)) : w0;
        const T tau = tan(w * S(0.5));
        if (s < S(1e-4)) return (T(2) * tau - (S(8) / S(3)) * tau * tau * tau * s) / w;
        const T r = sqrt(s);
        return atan(T(2) * r * tau) / (w * r);
    }

    // theta = atan(r), distorted radius theta (1 + c0 theta^2 + ... + c3 theta^8).
    template <class T>
    T distort_4paramFisheye(const T& s) const {
        using std::atan;
        using std::sqrt;
        const std::array<P, 6>& c = mRadialCoeffs;
        if (s < S(1e-4)) {
            const T s2 = s * s;
            return T(1) + T(c[0]) * s + T(c[1]) * s2 + T(c[2]) * s2 * s + T(c[3]) * s2 * s2 - s / S(3);
        }
        const T r = sqrt(s);
        const T th = atan(r);
        const T t = th * th;
        const T t2 = t * t;
        return th * (T(1) + T(c[0]) * t + T(c[1]) * t2 + T(c[2]) * t2 * t + T(c[3]) * t2 * t2) / r;
    }

    template <class T>
    T undistortionFactor(const T& s) const {
        switch (mModel) {
        case AR::CV::LINEAR: return T(1);
        case AR::CV::FISHEYE_1_PARAMETER: return undistort_1paramFisheye(s);
        case AR::CV::RADIAL_2_PARAMETERS:
        case AR::CV::RADIAL_3_PARAMETERS:
        case AR::CV::RADIAL_6_PARAMETERS:
        case AR::CV::FISHEYE_4_PARAMETERS: return undistort_iterative(s);
        default: return T(-1);
        }
    }

    template <class T>
    T undistort_1paramFisheye(const T& s) const {
        using std::sqrt;
        using std::tan;
        const T w(mRadialCoeffs[0]);
        const T tau2 = T(2) * tan(w * S(0.5));
        if (s < S(1e-4)) return (w + w * w * w * s / S(3)) / tau2;
        const T rd = sqrt(s);
        return tan(w * rd) / (tau2 * rd);
    }

    // Fixed point on the squared ideal radius; the estimate never leaves the
    // distortion limit, where the model is trusted.
    template <class T>
    T undistort_iterative(const T& s) const {
        using std::fabs;
        T q = s;
        T u(1);
        T dPrev(1);
        for (int pass = 1; pass <= 200; ++pass) {
            const T d = distortionFactor(q);
            u = T(1) / d;
            if (pass >= 2 && fabs(dPrev * u - T(1)) < S(1e-6)) return u;
            const T next = s * u * u;
            const T limit(mDistortionLimit);
            q = next < limit ? next : limit;
            dPrev = d;
        }
        return u;
    }

    template <class T>
    std::array<T, 2> tangentialDistortionCorrection(const std::array<T, 2>& x) const {
        const T p1(mTangentialCoeffs[0]);
        const T p2(mTangentialCoeffs[1]);
        const T r2 = x[0] * x[0] + x[1] * x[1];
        const T xy2 = T(2) * x[0] * x[1];
        return {p1 * xy2 + p2 * (r2 + T(2) * x[0] * x[0]), p1 * (r2 + T(2) * x[1] * x[1]) + p2 * xy2};
    }

    template <class T>
    std::array<T, 2> distortPoint(const std::array<T, 2>& x, bool tangential) const {
        const T d = distortionFactor(squaredLength(x));
        std::array<T, 2> r{d * x[0], d * x[1]};
        if (tangential) r = r + tangentialDistortionCorrection(x);
        return r;
    }

    template <class T>
    std::array<T, 2> idealToPixel(const std::array<T, 2>& x, bool tangential) const {
        const std::array<T, 2> d = distortPoint(x, tangential);
        return {T(mFocalLength[0]) * d[0] + T(mPrincipalPoint[0]), T(mFocalLength[1]) * d[1] + T(mPrincipalPoint[1])};
    }

    IntrinsicCameraCalibrationWQT toIDL() const;

    // Validity limits: the corner bound and 625 first, then the fov cap and
    // the model's own search. Prints two lines for every model but LINEAR.
    void setupValidDistortionRange(const P fovDegrees);
    void setupMaxDistortionRanges();
    void findDistortionLimits();
    void setMaxDistortionLimits_6paramRadial();
};

// The record for an image of the given size cut, after scaling, from the
// record's image by the crops; empty (with one printed line) when the scale is
// impossible or the aspect ratio would change.
std::optional<IntrinsicCameraCalibrationWQT> translateCalibration(const IntrinsicCameraCalibrationWQT& rec, int width,
                                                                 int height, int left, int right, int top, int bottom);

// ---------------------------------------------------------------------------

template <class P>
CameraModel<P>::CameraModel(const IntrinsicCameraCalibrationWQT& rec) {
    mSize = {P(rec.size[0]), P(rec.size[1])};
    mPrincipalPoint = {P(rec.principal_point[0]), P(rec.principal_point[1])};
    mFocalLength = {P(rec.focal_length[0]), P(rec.focal_length[1])};
    for (int i = 0; i < 6; ++i) mRadialCoeffs[i] = P(rec.radial_distortion[i]);
    mTangentialCoeffs = {P(rec.tangential_distortion[0]), P(rec.tangential_distortion[1])};
    mModel = DistortionModel(rec.model);
    mDistortionLimit = P(625);
    mUndistortionLimit = P(625);
    if (rec.distortion_limit > 0 && rec.undistortion_limit > 0) {
        mDistortionLimit = P(rec.distortion_limit) * P(rec.distortion_limit);
        mUndistortionLimit = P(rec.undistortion_limit) * P(rec.undistortion_limit);
        return;
    }
    const bool sizeZero = mSize[0] == P(0) && mSize[1] == P(0);
    const bool focalZero = mFocalLength[0] == P(0) && mFocalLength[1] == P(0);
    if (!sizeZero && !focalZero) setupValidDistortionRange(P(180));
}

template <class P>
bool CameraModel<P>::validateCoeffs() const {
    // Written so that NaN and infinities fail: the intrinsics may come from a
    // remote record, and a camera initialised from them would answer NaN pixels.
    const auto positive = [](const P& x) {
        const double v = scalarValue(x);
        return v > 0.0 && std::isfinite(v);
    };
    if (!positive(mFocalLength[0]) || !positive(mFocalLength[1])) {
        puts("Error: Focal length should be positive");
        return false;
    }
    if (!positive(mSize[0]) || !positive(mSize[1])) {
        puts("Error: Size must be the image size in pixels");
        return false;
    }
    if (!(mPrincipalPoint[0] > P(0)) || !(mPrincipalPoint[1] < mSize[1]) || !(mPrincipalPoint[0] < mSize[0]) ||
        !(mPrincipalPoint[1] > P(0))) {
        puts("Error: Principal point should be inside the image");
        return false;
    }
    int usable;
    switch (mModel) {
    case AR::CV::LINEAR: usable = 0; break;
    case AR::CV::RADIAL_2_PARAMETERS: usable = 2; break;
    case AR::CV::RADIAL_3_PARAMETERS: usable = 3; break;
    case AR::CV::FISHEYE_1_PARAMETER: usable = 1; break;
    case AR::CV::FISHEYE_4_PARAMETERS: usable = 4; break;
    default: return true; // RADIAL_6_PARAMETERS uses all six; unknown values are not examined
    }
    for (int i = usable; i < 6; ++i) {
        if (!(mRadialCoeffs[i] == P(0))) {
            printf("Radial distortion vector for model %s must have at most %d nonzero coefficients\n",
                   AR::CV::distortionModelName(mModel), usable);
            return false;
        }
    }
    if (mModel == AR::CV::FISHEYE_1_PARAMETER) {
        const double w = scalarValue(mRadialCoeffs[0]);
        if (!(w > 0.0 && w < 3.14159265358979323846)) {
            printf("Omega parameter of 1-param fisheye model (%f) must be in the range (0, Pi)\n", w);
            return false;
        }
    }
    return true;
}

template <class P>
IntrinsicCameraCalibrationWQT CameraModel<P>::toIDL() const {
    using std::sqrt;
    IntrinsicCameraCalibrationWQT rec{};
    rec.size[0] = int32_t(scalarValue(mSize[0]));
    rec.size[1] = int32_t(scalarValue(mSize[1]));
    for (int i = 0; i < 2; ++i) {
        rec.principal_point[i] = scalarValue(mPrincipalPoint[i]);
        rec.focal_length[i] = scalarValue(mFocalLength[i]);
        rec.tangential_distortion[i] = scalarValue(mTangentialCoeffs[i]);
    }
    for (int i = 0; i < 6; ++i) rec.radial_distortion[i] = scalarValue(mRadialCoeffs[i]);
    rec.distortion_limit = scalarValue(P(sqrt(mDistortionLimit)));
    rec.undistortion_limit = scalarValue(P(sqrt(mUndistortionLimit)));
    rec.model = int32_t(mModel);
    return rec;
}

template <class P>
void CameraModel<P>::setupMaxDistortionRanges() {
    mDistortionLimit = P(625);
    const P corners[4][2] = {{P(-1), P(-1)}, {P(-1), mSize[1]}, {mSize[0], P(-1)}, {mSize[0], mSize[1]}};
    P bound(0);
    for (const auto& c : corners) {
        const P dx = (c[0] - mPrincipalPoint[0]) / mFocalLength[0];
        const P dy = (c[1] - mPrincipalPoint[1]) / mFocalLength[1];
        const P r2 = dx * dx + dy * dy;
        if (r2 > bound) bound = r2;
    }
    mUndistortionLimit = bound;
}

template <class P>
void CameraModel<P>::setupValidDistortionRange(const P fovDegrees) {
    using std::sqrt;
    using std::tan;
    const P pi = P(3.14159265358979323846);
    setupMaxDistortionRanges();
    if (fovDegrees < P(180)) {
        const P t = tan(fovDegrees * pi / P(180) / P(2));
        const P cap = t * t;
        if (cap < mDistortionLimit) mDistortionLimit = cap;
    }
    if (mModel == AR::CV::LINEAR) return;
    if (mModel == AR::CV::FISHEYE_1_PARAMETER) {
        const P w = mRadialCoeffs[0];
        if (w > P(0.01)) {
            const P q = pi / (P(2) * w);
            const P bound = q * q - P(0.1);
            if (bound < mUndistortionLimit) mUndistortionLimit = bound;
            const P u = undistort_1paramFisheye(mUndistortionLimit);
            mDistortionLimit = mUndistortionLimit * u * u;
        }
    } else {
        findDistortionLimits();
    }
    mUndistortionLimit = mUndistortionLimit < P(625) ? mUndistortionLimit : P(625);
    mDistortionLimit = mDistortionLimit < P(625) ? mDistortionLimit : P(625);
    const char* name = AR::CV::distortionModelName(mModel);
    printf("Model %s. Distortion is valid up-to a radius of %.1f in the ideal focal plane\n", name,
           double(sqrt(mDistortionLimit)));
    printf("Model %s. Undistortion is valid up-to a radius of %.1f pixels from the principal point\n", name,
           double(sqrt(mUndistortionLimit) * mFocalLength[0]));
}

template <class P>
void CameraModel<P>::findDistortionLimits() {
    using std::fabs;
    if (mModel == AR::CV::RADIAL_6_PARAMETERS) setMaxDistortionLimits_6paramRadial();
    if (mDistortionLimit >= P(0.0004)) {
        const P step = P(0.02);
        const P bound = mUndistortionLimit;
        P r = step;
        P rhoPrev(0);
        bool undistortionFound = false;
        while (r * r <= mDistortionLimit) {
            const P rho = r * distortionFactor(r * r);
            const P slope = (rho - rhoPrev) / step;
            if (rho * rho > bound || slope < P(0.005) || slope > P(20)) {
                mDistortionLimit = (r - step) * (r - step);
                break;
            }
            if (!undistortionFound) {
                const P u = undistortionFactor(rho * rho);
                if (fabs(rho * u - r) > P(0.005)) {
                    mUndistortionLimit = rhoPrev * rhoPrev;
                    undistortionFound = true;
                }
            }
            rhoPrev = rho;
            r = r + step;
        }
        if (undistortionFound) return;
    }
    const P d = distortionFactor(mDistortionLimit);
    mUndistortionLimit = mDistortionLimit * d * d;
}

// Where the denominator 1 + c3 s + c4 s^2 + c5 s^3 falls to 0.1: the real
// positive roots of c5 s^3 + c4 s^2 + c3 s + 0.9 by Cardano's formula.
template <class P>
void CameraModel<P>::setMaxDistortionLimits_6paramRadial() {
    using C = std::complex<P>;
    const P a = mRadialCoeffs[5];
    const P b = mRadialCoeffs[4];
    const P c = mRadialCoeffs[3];
    const P d = P(0.9);
    if (a == P(0)) return;
    const P d0 = b * b - P(3) * a * c;
    const P d1 = P(2) * cube(b) - P(9) * a * b * c + P(27) * a * a * d;
    const C disc = std::sqrt(C(d1 * d1 - P(4) * cube(d0), P(0)));
    C z = (C(d1, P(0)) - disc) / P(2);
    // With d0 = 0 the minus branch can vanish while a root exists (a pure
    // cubic denominator); the other branch of the square root finds it.
    if (z == C(0, 0)) z = (C(d1, P(0)) + disc) / P(2);
    const C cc = (z == C(0, 0)) ? C(0, 0) : std::exp(std::log(z) / P(3));
    if (cc.real() == P(0) && cc.imag() == P(0)) return;
    const C xi(P(-0.5), P(0.8660254f));
    C u(1, 0);
    for (int k = 1; k <= 3; ++k) {
        u = u * xi;
        const C uc = u * cc;
        const C root = -(C(b, 0) + uc + C(d0, 0) / uc) / (P(3) * a);
        if (root.real() > P(0) && std::fabs(root.imag() / root.real()) <= P(0.001)) {
            const P limit = root.real() - P(0.1);
            if (limit < mDistortionLimit) mDistortionLimit = limit;
            printf("Radial polynomial model: root of denominator at %f\n", double(root.real()));
        }
    }
}

} // namespace CamModel
