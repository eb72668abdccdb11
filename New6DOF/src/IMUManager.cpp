/*
 * Holds the inertial configuration and device calibration, derives orientations from measured
 * gravity and builds constraints between camera times. Both orientation methods ask the high-rate
 * pose for the gravity direction in the b frame and rotate it onto the configured direction in the
 * s frame; one starts from nothing, the other corrects a given orientation. Constraint creation
 * moves samples out of the high-rate pose into a pooled vector and hands that to the
 * pre-integrated constraint.
 */
#include "New6DOF/IMUManager.h"

#include "New6DOF/HighRatePose.h"
#include "New6DOF/IMUConstraint.h"

#include "AR/Common/Logger.h"
#include "VIO/CalibrationResult.h"

#include <cmath>

namespace New6DOF {

namespace {

using AR::Common::Logger;
using Mat3 = AR::Math::Matrix<float, 3, 3>;

bool debugOn() { return Logger::getInstance().getLevel() >= Logger::DEBUG; }

void logDebug(const std::string& text) { AR::Common::logMultilineString(text, Logger::DEBUG); }

// A NaN length fails the first comparison and an infinite one the second, so a direction that
// passes can be divided by its length.
bool finiteNonZero(const V3& v) {
    const float l = AR::Math::length(v);
    return l > 0.0f && std::isfinite(l);
}

// a without its component along the unit vector n; when that vanishes, the
// auxiliary axis (0, 1, 0) (or (1, 0, 0) when n's x component is 0) instead.
// "Vanishes" is below 1e-4: a normalised measurement parallel to a leaves a
// rounding rest whose direction is that of n itself.
V3 perpendicular(const V3& a, const V3& n) {
    V3 f = a - n * AR::Math::dot(n, a);
    if (AR::Math::length(f) < 1e-4f) {
        // With n's x component 0 the x axis is exactly perpendicular to n, so the new f has length
        // 1. For a and n both (0, 0, -1) the result is (1, 0, 0).
        const V3 aux = n[0] != 0.0f ? V3(0.0f, 1.0f, 0.0f) : V3(1.0f, 0.0f, 0.0f);
        f = aux - n * AR::Math::dot(n, aux);
    }
    return f * (1.0f / AR::Math::length(f));
}

Mat3 columns(const V3& a, const V3& b, const V3& c) {
    // The matrix takes its values row by row, so the vectors are interleaved to end up as columns.
    return Mat3(a[0], b[0], c[0], a[1], b[1], c[1], a[2], b[2], c[2]);
}

} // namespace

// The configured gravity must not be zero, since both orientation methods divide by the length of
// gravity_s.
IMUManager::IMUManager(const New6DOFParams::Config_IMU& imuConfig, HighRatePose& hrp)
    : config(imuConfig), highRatePose(hrp), gravity_s(imuConfig.gravityDirection_s * imuConfig.gravity) {}

bool IMUManager::loadDeviceCalibration(const VIO::CalibrationResult& calibration) {
    const VIO::IMUCalibration& cal = calibration.getImuCalibration();
    // Checked before anything is stored, so a rejected calibration leaves initParams and Pc2b as
    // they were.
    if (!cal.inRange()) {
        AR_LOG_ERROR("IMU calibration is not finite or outside the device limits: not loaded");
        return false;
    }
    if (AR::Math::isZero(cal.aBias)) AR_REPORT("!Math::isZero(imuCalibration.aBias)");
    if (AR::Math::isZero(cal.ombc)) AR_REPORT("!Math::isZero(imuCalibration.ombc)");
    // A zero delta is only logged; the calibration is still loaded and the result is true.
    if (cal.delta == 0.0f && Logger::getInstance().getLevel() != Logger::OFF)
        AR_LOG_ERROR("New6DOF won't work well with delta=0");
    initParams.setFromIMUCalibration(cal);
    // ombc is a rotation vector, turned into a rotation by the exponential map.
    Pc2b = AR::Math::SE3<float>(OptimizableRotation::exp(cal.ombc), cal.tbc);
    return true;
}

// Gravity fixes only two of the three angles; the forward direction settles the turn about it.
// With tg (0, -1, 0) and measured gravity (1, 0, 0), both forward vectors are (0, 0, -1) and the
// result turns x onto -y and y onto x.
OptimizableRotation IMUManager::initOrientation(TimeStamp time, V3& targetForwardDir_s) const {
    const V3 g = highRatePose.getGravityDirection_b(toSeconds(time));
    const V3 tg = gravity_s * (1.0f / AR::Math::length(gravity_s));
    const V3 tf = perpendicular(V3(0.0f, 0.0f, -1.0f), tg);
    // Set before the sample check, so the caller gets a valid forward direction even when the
    // identity is returned.
    targetForwardDir_s = tf;
    if (debugOn()) {
        logDebug("targetGravityDir_s=" + AR::Math::to_string(tg));
        logDebug("targetForwardDir_s=" + AR::Math::to_string(tf));
    }
    // No samples near the time: a NaN rotation would reach every later pose.
    if (!finiteNonZero(g)) {
        AR_LOG_ERROR("No IMU samples near %.3fs for the initial orientation: identity used", toSeconds(time));
        return OptimizableRotation();
    }
    const V3 mg = g * (1.0f / AR::Math::length(g));
    if (debugOn()) logDebug("measuredGravityDir_b=" + AR::Math::to_string(mg));
    // Uses the target's forward coordinates as they stand in the b frame, less their part along
    // measured gravity. This picks the heading, which gravity cannot supply.
    const V3 mf = perpendicular(tf, mg);
    if (!(std::fabs(AR::Math::dot(mf, mg)) < 1e-4f))
        AR_REPORT("Math::fabs(Math::dot(measuredForwardDir_b, measuredGravityDir_b)) < 1e-4f");
    // Both frames take their third axis as first cross second, so they have the same handedness
    // and the product is a rotation, not a mirror image.
    const Mat3 V_s = columns(tg, tf, AR::Math::cross(tg, tf));
    const Mat3 U_b = columns(mg, mf, AR::Math::cross(mg, mf));
    // U_b is orthonormal, so its transpose is its inverse: the product sends mg to tg and mf to
    // tf.
    const Mat3 Rb2s = V_s * U_b.T();
    if (debugOn()) {
        logDebug("Rb2s=" + AR::Math::to_string(Rb2s));
        logDebug("V_s=" + AR::Math::to_string(V_s));
        logDebug("U_b=" + AR::Math::to_string(U_b));
    }
    // Grows when U_b is not orthonormal, because only then does U_b.T() * U_b differ from the
    // identity.
    const Mat3 residual = Rb2s * U_b - V_s;
    float sumSq = 0.0f;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) sumSq += residual(i, j) * residual(i, j);
    if (!(sumSq < 1e-4f)) AR_REPORT("Math::sumSquared(Rb2s*U_b - V_s) < 1e-4f");
    if (!AR::Math::isRotationMatrix(Rb2s)) AR_REPORT("Math::isRotationMatrix(Rb2s)");
    return OptimizableRotation(Rb2s); // one orthonormalisation step
}

// Corrects an existing orientation instead of building one from a chosen forward direction.
// Without usable samples it returns the input unchanged, where initOrientation returns the
// identity.
OptimizableRotation IMUManager::initOrientationNearCurrentOrientation(TimeStamp time,
                                                                      const OptimizableRotation& current) const {
    const V3 measured = highRatePose.getGravityDirection_b(toSeconds(time));
    if (!finiteNonZero(measured)) {
        AR_LOG_ERROR("No IMU samples near %.3fs to correct the orientation: kept", toSeconds(time));
        return current;
    }
    const V3 g = measured * (1.0f / AR::Math::length(measured));
    const V3 tg = gravity_s * (1.0f / AR::Math::length(gravity_s));
    const V3 w = current * g;
    const V3 u = AR::Math::makeso3FromTo(w, tg);
    const OptimizableRotation C = OptimizableRotation::exp(u);
    // The correction stands on the left because w and tg are both in the s frame: R * g = C *
    // (current * g) = C * w, which should equal tg.
    const OptimizableRotation R = C * current;
    if (debugOn()) {
        logDebug("totalGravity_b " + AR::Math::to_string(g));
        logDebug("targetGravityDir_s " + AR::Math::to_string(tg));
        logDebug("wrongGravity_s " + AR::Math::to_string(w));
        logDebug("correction\n" + AR::Math::to_string(C.matrix()));
    }
    if (!(AR::Math::sqrLength(V3(R * g - tg)) < 1e-4f))
        AR_REPORT("Math::sqrLength(R_b2s_corrected*totalGravity_b - targetGravityDir_s) < 1e-4f");
    return R;
}

std::shared_ptr<PreintIMUConstraint> IMUManager::makeIMUConstraint(TimeStamp camTime1, TimeStamp camTime2,
                                                                   const IMUParams<float>& imuParams,
                                                                   const IMUParamSet& paramSet) {
    if (!(camTime1 < camTime2)) AR_REPORT("camTime1 < camTime2");
    IMUMeasVecPtr meas = makeIMUMeasurements();
    // Must come before the constraint is built, as its constructor checks and integrates the
    // samples straight away. They are moved, so a second call for the same interval should not
    // count on finding them again.
    highRatePose.moveIMU(camTime1, camTime2, meas->meas);
    return makePreintIMUConstraint(meas, camTime1, camTime2, *this, imuParams, paramSet);
}

} // namespace New6DOF
