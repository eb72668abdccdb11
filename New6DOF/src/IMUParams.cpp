/*
 * Turns an IMU calibration into matrices that correct raw readings: for each sensor it builds a
 * triangular scale and misalignment matrix and stores its inverse, and the gyroscope's inverse is
 * also rotated by the calibration's rotation vector. Biases and delta pass through unchanged.
 */
#include "New6DOF/IMUParams.h"

#include "AR/Common/Logger.h"
#include "AR/Math/SO3.h"
#include "VIO/CalibrationResult.h"

#include <cmath>

namespace New6DOF {

namespace {

using Mat3 = IMUParams<float>::Mat3;
using Vec3 = IMUParams<float>::Vec3;

// Zero k and n give the identity. The matrix is triangular, so its determinant is the product of
// the diagonal, and k[0] = -1 alone makes it singular.
Mat3 scaleAndMisalignment(const Vec3& k, const Vec3& n) {
    return Mat3(1.0f + k[0], n[0], n[1], 0.0f, 1.0f + k[1], n[2], 0.0f, 0.0f, 1.0f + k[2]);
}

bool allFinite(const Mat3& m) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(m(i, j))) return false;
    return true;
}

// T^-1, or the identity after an ERROR line when T has no usable inverse: a
// non-finite correction would turn every later pose into NaN.
Mat3 invertOrIdentity(const Mat3& t, const char* sensor) {
    const Mat3 inv = AR::Math::inverse(t);
    if (AR::Math::determinant(t) != 0.0f && allFinite(inv)) return inv;
    AR_LOG_ERROR("IMU %s scale and misalignment matrix is singular: correction left at the identity", sensor);
    return Mat3(AR::Math::IdentityMatrix(3));
}

} // namespace

template <>
void IMUParams<float>::setFromIMUCalibration(const VIO::IMUCalibration& calibration) {
    aBias = calibration.aBias;
    wBias = calibration.wBias;
    delta = calibration.delta;
    accCorrection = invertOrIdentity(scaleAndMisalignment(calibration.ka, calibration.na), "accelerometer");
    const Mat3 tgInverse = invertOrIdentity(scaleAndMisalignment(calibration.kg, calibration.ng), "gyroscope");
    // The product acts from right to left: scale and misalignment are undone first, and the result
    // is then rotated.
    gyroCorrection = AR::Math::SO3<float>::exp(calibration.ombg).matrix() * tgInverse;
}

} // namespace New6DOF
