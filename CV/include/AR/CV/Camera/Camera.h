// AR::CV::Camera: the pinhole-plus-distortion camera of every geometric step.
// It holds one CamModel::CameraModel and replaces its closed-form distortion
// and numerical inverse by two spline tables fitted once in init, so each
// conversion is a table look-up (per iteration, with tangential terms).
//
// Conversions that can leave the model's valid region are try* and answer
// false; their outputs are then not to be used. After init the camera is
// read-only and may be shared by any number of threads. The owner keeps init's
// result: isInitialized answers true for every camera object.
#pragma once

#include "AR/CV/Camera/CameraModel.h"
#include "AR/CV/Camera/Hermite.h"
#include "AR/CV/CameraCalibration/UndistortionDerivatives.h"
#include "AR/Common/Logger.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <array>
#include <cstring>

class TiXmlElement;

namespace AR {
namespace Common {
using ::TiXmlElement;

// Byte-wise 64-bit hash step: h = (h XOR b) * FNV prime, from the caller's seed.
template <class H>
inline H fnv1Bytes(const unsigned char* bytes, size_t count, H seed) {
    H h = seed;
    for (size_t i = 0; i < count; ++i) h = (h ^ H(bytes[i])) * H(0x100000001b3ULL);
    return h;
}

template <size_t N, class H>
H fnv1(const std::array<unsigned char, N>& bytes, H seed) {
    return fnv1Bytes<H>(bytes.data(), N, seed);
}
} // namespace Common

namespace CV {

template <class P>
class Camera {
public:
    using Vec2 = AR::Math::Vector<P, 2>;
    using Vec3 = AR::Math::Vector<P, 3>;
    using CamModel = CamModel::CameraModel<P>;
    using Mat22 = AR::Math::Matrix<P, 2, 2>;

    enum XMLFormat { CURRENT_FORMAT = 0, OLD_FORMAT = 1, CURRENT_AND_OLD_FORMAT = 2 };

    static constexpr P MIN_DEPTH = P(0.01f);

    bool init(const CamModel& model);
    bool init(const Vec2& size, const Vec2& focalLength, const Vec2& principalPoint,
              const AR::Math::Vector<P, 6>& radialCoeffs, const Vec2& tangentialCoeffs, DistortionModel model);

    // The model of these values, its valid ranges set up from 625 for a 180-degree field of view.
    static CamModel makeModel(const Vec2& size, const Vec2& focalLength, const Vec2& principalPoint,
                              const AR::Math::Vector<P, 6>& radialCoeffs, const Vec2& tangentialCoeffs,
                              DistortionModel model);

    Camera clone() const { return *this; }
    bool isInitialized() const { return true; }
    // Back to the state of a new camera: zero model, empty tables.
    void reset() { *this = Camera(); }

    Vec2 pixelToDistorted(const Vec2& pixel) const {
        return Vec2((pixel[0] - mModel.mPrincipalPoint[0]) * mInvModelFocalLength[0],
                    (pixel[1] - mModel.mPrincipalPoint[1]) * mInvModelFocalLength[1]);
    }

    bool tryUndistortSymmetric(const Vec2& distorted, Vec2& ideal) const {
        P u;
        if (!mUndistortion.evaluate(distorted[0] * distorted[0] + distorted[1] * distorted[1], u)) return false;
        ideal = Vec2(u * distorted[0], u * distorted[1]);
        return true;
    }

    bool tryUndistortTangential(const Vec2& distorted, Vec2& ideal) const {
        Vec2 current(P(0), P(0));
        ideal = current;
        for (int pass = 0; pass < 10; ++pass) {
            const std::array<P, 2> t = mModel.tangentialDistortionCorrection(std::array<P, 2>{current[0], current[1]});
            const P vx = distorted[0] - t[0];
            const P vy = distorted[1] - t[1];
            P u;
            if (!mUndistortion.evaluate(vx * vx + vy * vy, u)) return false;
            const Vec2 next(u * vx, u * vy);
            ideal = next;
            const P dx = next[0] - current[0];
            const P dy = next[1] - current[1];
            if (dx * dx + dy * dy < P(1e-10f)) return true;
            current = next;
        }
        return false;
    }

    bool tryUndistort(const Vec2& distorted, Vec2& ideal) const {
        return hasTangential() ? tryUndistortTangential(distorted, ideal) : tryUndistortSymmetric(distorted, ideal);
    }

    bool tryPixel2ideal(const Vec2& pixel, Vec2& ideal) const { return tryUndistort(pixelToDistorted(pixel), ideal); }

    bool tryDistort(const Vec2& ideal, Vec2& distorted) const {
        P k;
        if (!mDistortion.evaluate(ideal[0] * ideal[0] + ideal[1] * ideal[1], k)) return false;
        Vec2 d(k * ideal[0], k * ideal[1]);
        if (hasTangential()) {
            const std::array<P, 2> t = mModel.tangentialDistortionCorrection(std::array<P, 2>{ideal[0], ideal[1]});
            d[0] = d[0] + t[0];
            d[1] = d[1] + t[1];
        }
        distorted = d;
        return true;
    }

    bool tryIdeal2pixel(const Vec2& ideal, Vec2& pixel) const {
        Vec2 d;
        if (!tryDistort(ideal, d)) return false;
        pixel = Vec2(mModel.mFocalLength[0] * d[0] + mModel.mPrincipalPoint[0],
                     mModel.mFocalLength[1] * d[1] + mModel.mPrincipalPoint[1]);
        return true;
    }

    bool tryProjectToPix(const Vec3& pointInCamera, Vec2& pixel) const {
        if (pointInCamera[2] < MIN_DEPTH) return false;
        const P invZ = P(1) / pointInCamera[2];
        return tryIdeal2pixel(Vec2(pointInCamera[0] * invZ, pointInCamera[1] * invZ), pixel);
    }

    bool tryUnprojectFromPix(const Vec2& pixel, Vec3& pointInCamera, const P depth) const {
        AR_ASSERT(depth>0);
        Vec2 ideal;
        if (!tryPixel2ideal(pixel, ideal)) return false;
        pointInCamera = Vec3(ideal[0] * depth, ideal[1] * depth, depth);
        return true;
    }

    bool tryUndistortFeatMeasCov(const Vec2& pixel, const Mat22& pixelCov, Vec2& ideal, Mat22& idealCov) const;
    bool tryUndistortFeatMeasCov(const Vec2& pixel, P pixelVariance, Vec2& ideal, Mat22& idealCov) const {
        return tryUndistortFeatMeasCov(pixel, Mat22(pixelVariance, P(0), P(0), pixelVariance), ideal, idealCov);
    }

    P getFOV(const P pixels) const;
    P getFOVPixels() const;

    Vec2 getSize() const { return Vec2(mModel.mSize[0], mModel.mSize[1]); }
    Vec2 getPrincipalPoint() const { return Vec2(mModel.mPrincipalPoint[0], mModel.mPrincipalPoint[1]); }
    Vec2 getOriginalFocalLength() const { return Vec2(mModel.mFocalLength[0], mModel.mFocalLength[1]); }
    DistortionModel getRadialDistortionModel() const { return mModel.mModel; }
    AR::Math::Vector<P, 6> getRadialDistortionCoeffs() const {
        const auto& c = mModel.mRadialCoeffs;
        return AR::Math::Vector<P, 6>(c[0], c[1], c[2], c[3], c[4], c[5]);
    }
    Vec2 getTangentialDistortionCoeffs() const { return Vec2(mModel.mTangentialCoeffs[0], mModel.mTangentialCoeffs[1]); }
    Vec2 getCorrectedFocalLengthVec() const { return mCorrectedFocalLength; }
    Vec2 getInvFocalLengthVec() const { return mInvCorrectedFocalLength; }
    P getCorrectedFocalLength() const { return P(0.5) * (mCorrectedFocalLength[0] + mCorrectedFocalLength[1]); }
    P getInvFocalLength() const { return P(0.5) * (mInvCorrectedFocalLength[0] + mInvCorrectedFocalLength[1]); }
    const CamModel& getCamModel() const { return mModel; }
    const HermiteSplineInterpolation<P>& getDistortionTable() const { return mDistortion; }
    const HermiteSplineInterpolation<P>& getUndistortionTable() const { return mUndistortion; }

    IntrinsicCameraCalibrationWQT toIDL() const { return mModel.toIDL(); }

    // A new "Calibration" element owned by the caller.
    AR::Common::TiXmlElement* toXMLNode(const XMLFormat& format) const;

    // FNV over the little-endian bytes of fx, fy, cx, cy and c0..c5.
    template <class H>
    H getHash(H seed) const {
        const P values[10] = {mModel.mFocalLength[0],    mModel.mFocalLength[1],    mModel.mPrincipalPoint[0],
                              mModel.mPrincipalPoint[1], mModel.mRadialCoeffs[0],   mModel.mRadialCoeffs[1],
                              mModel.mRadialCoeffs[2],   mModel.mRadialCoeffs[3],   mModel.mRadialCoeffs[4],
                              mModel.mRadialCoeffs[5]};
        unsigned char bytes[sizeof(values)];
        memcpy(bytes, values, sizeof(values)); // the host and the DSP are little-endian
        return AR::Common::fnv1Bytes<H>(bytes, sizeof(bytes), seed);
    }

private:
    bool hasTangential() const { return mModel.mTangentialCoeffs[0] != P(0) || mModel.mTangentialCoeffs[1] != P(0); }

    CamModel mModel;
    HermiteSplineInterpolation<P> mDistortion;
    HermiteSplineInterpolation<P> mUndistortion;
    Vec2 mCorrectedFocalLength;
    Vec2 mInvCorrectedFocalLength;
    Vec2 mInvModelFocalLength;
};

extern template class Camera<float>;
extern template class Camera<double>;

} // namespace CV
} // namespace AR
