// The IMU constraints of the sliding-window optimisation: the samples between
// two keyframe camera times tie the poses and velocities of both keyframes.
//
// IMUConstraint integrates the samples anew at every evaluation with the bias
// vector as a variable (five variables: biases, both poses, both velocities;
// the mapper's bias estimation). PreintIMUConstraint integrates them once,
// keeps the increments and ties only the two poses and velocities (analytic
// or automatic derivatives). 15 residuals: nine of the rotation error matrix,
// three velocity, three translation. Poses map world into body coordinates,
// velocities are world-frame.
//
// Constraints come from pools (IMUManager::makeIMUConstraint) and are shared
// by the keyframes at both ends; evaluation is const and may run on several
// threads at once; append and re-integration write in place and need the
// constraint to themselves.
#pragma once

#include "New6DOF/EstimatorTypes.h"
#include "New6DOF/IMUManager.h"
#include "New6DOF/IMUParamSet.h"
#include "New6DOF/IMUParams.h"

#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"

#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

namespace New6DOF {

// The samples between two camera times, in time order; pooled.
struct IMUMeasurements {
    AR::Common::Vector<IMUMeasurement, AR::Common::VectorGrowDoubling<16>, AR::Common::VectorAllocDefault> meas;
    void init() {}
    // Back to the pool: no samples, the buffer kept.
    void clear() { meas.resize(0); }
};
using IMUMeasVecPtr = std::shared_ptr<IMUMeasurements>;

// An empty sample vector from the process-wide pool "IMUMeasVec" (never
// destroyed, so a release after exit code ran still finds it).
IMUMeasVecPtr makeIMUMeasurements();

class IMUConstraint {
public:
    static constexpr int NUM_RESIDS = 15;
    static constexpr double MAX_DELTA = 0.1; // s a sample may lie outside [t1, t2] unreported
    using Params = IMUParamSet::Params;
    using Residual = AR::Math::Vector<float, NUM_RESIDS>;

    // Reports (and still builds) t1 >= t2, no samples, or samples further
    // than MAX_DELTA outside the interval.
    IMUConstraint(const IMUMeasVecPtr& localImuData, TimeStamp t1_camTimeStamp, TimeStamp t2_camTimeStamp,
                  const IMUManager& imuManager, const IMUParams<SFType>& params, const IMUParamSet& paramSet);

    // weightAll * (weightR / sqrt(dt), weightT / dt, weightV / sqrt(dt)).
    void setupWeights();
    // Samples present and finite, positive weights: what an optimisation may use.
    bool usable() const;
    // (t2 - t1) in seconds, as float.
    float duration() const { return float(toSeconds(t2_camTimeStamp - t1_camTimeStamp)); }

    // The bias-estimating residual: the second state predicted from the first
    // through the samples integrated with biases b.
    template <class T>
    void operator()(AR::Math::Vector<T, NUM_RESIDS>& r, const AR::Math::Vector<T, 6>& b,
                    const AR::Math::SE3<T>& T1, const AR::Math::SE3<T>& T2, const AR::Math::Vector<T, 3>& vel1,
                    const AR::Math::Vector<T, 3>& vel2) const {
        AR::Math::SE3<T> P;
        AR::Math::Vector<T, 3> velPred;
        integrate(&b, T1.inverse(), vel1, P, velPred);
        computeResidual(r, T2, P, vel2, velPred);
    }

    // The residual between the second pose a, the predicted body-to-world pose
    // b, the second velocity c and the predicted one d.
    template <class T>
    void computeResidual(AR::Math::Vector<T, NUM_RESIDS>& r, const AR::Math::SE3<T>& a, const AR::Math::SE3<T>& b,
                         const AR::Math::Vector<T, 3>& c, const AR::Math::Vector<T, 3>& d) const {
        if (!(rotationWeight > 0.0f)) AR_REPORT("rotationWeight > 0");
        const AR::Math::Matrix<T, 3, 3> Rc = b.rotation().matrix() * a.rotation().matrix();
        const AR::Math::Vector<T, 3> tc = b.rotation().matrix() * a.translation() + b.translation();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[3 * i + j] = (Rc(i, j) - T(i == j ? 1.0f : 0.0f)) * rotationWeight;
        for (int i = 0; i < 3; ++i) {
            r[9 + i] = (c[i] - d[i]) * velWeight;
            r[12 + i] = tc[i] * translationWeight;
        }
    }

    // Rotation, velocity and position increments over [t1, t2] in the first
    // body frame, the samples bias-corrected with x where paramSet enables a
    // group and with the IMU parameters otherwise.
    template <class T>
    void integrateImuOnly(const AR::Math::Vector<T, 6>& x, AR::Math::SO3<T>& dR, AR::Math::Vector<T, 3>& dv,
                          AR::Math::Vector<T, 3>& dp) const;
    // The second pose and velocity from the first; x null: the stored increments.
    template <class T>
    void integrate(const AR::Math::Vector<T, 6>* x, const AR::Math::SE3<T>& pose1,
                   const AR::Math::Vector<T, 3>& vel1, AR::Math::SE3<T>& pose2, AR::Math::Vector<T, 3>& vel2) const;

    // Extends this constraint by the one that starts at its second time.
    void append(const IMUConstraint& imuConstraint);

    TimeStamp t1_camTimeStamp;
    TimeStamp t2_camTimeStamp;
    IMUMeasVecPtr localImuData;
    const IMUManager& imuManager;
    const IMUParams<SFType>& params;
    const IMUParamSet& paramSet;
    float rotationWeight = -1.0f;
    float translationWeight = -1.0f;
    float velWeight = -1.0f;

    // Diagnostics of the last optimisation, read and cleared by its log.
    AR::Math::Vector<float, NUM_RESIDS> logInitResidual;
    AR::Math::Vector<float, NUM_RESIDS> logFinalResidual;
    float logOrientationChange = 0.0f;
    float logOrientationErr = 0.0f;
    float logSpeed = 0.0f;
    float logSpeedErr = 0.0f;
    float logPositionChange = 0.0f;
    float logPositionChangeErr = 0.0f;

    AR::Math::SO3<float> dR_preint_b;
    V3 dv_preint_b{0.0f, 0.0f, 0.0f};
    V3 dp_preint_b{0.0f, 0.0f, 0.0f};

private:
    // One VERBOSE line of the integration (float only).
    void logStep(const V3& alpha, float h) const;
    void logPrediction(const V3& vel1, const V3& vel2) const;
};

// The pre-integrated form: increments integrated once (again after a bias
// write-back), four variables (pose1, pose2, vel1, vel2).
class PreintIMUConstraint : public IMUConstraint {
public:
    using Jacobian6 = AR::Math::Matrix<float, NUM_RESIDS, 6>;
    using Jacobian3 = AR::Math::Matrix<float, NUM_RESIDS, 3>;

    PreintIMUConstraint(const IMUMeasVecPtr& localImuData, TimeStamp t1_camTimeStamp, TimeStamp t2_camTimeStamp,
                        const IMUManager& imuManager, const IMUParams<SFType>& params, const IMUParamSet& paramSet);

    // The increments again from the samples with the IMU parameters' current biases.
    void reintegrate();

    template <class T>
    void operator()(AR::Math::Vector<T, NUM_RESIDS>& r, const AR::Math::SE3<T>& pose1,
                    const AR::Math::SE3<T>& pose2, const AR::Math::Vector<T, 3>& vel1,
                    const AR::Math::Vector<T, 3>& vel2) const {
        AR::Math::SE3<T> P;
        AR::Math::Vector<T, 3> velPred;
        integrate(static_cast<const AR::Math::Vector<T, 6>*>(nullptr), pose1.inverse(), vel1, P, velPred);
        computeResidual(r, pose2, P, vel2, velPred);
    }

    // The residual and the requested Jacobians (under exp(delta) * T of each pose).
    void evaluate(Residual& r, const OptimizablePose& pose1, const OptimizablePose& pose2, const V3& vel1,
                  const V3& vel2, Jacobian6* jPose1, Jacobian6* jPose2, Jacobian3* jVel1, Jacobian3* jVel2) const;

    // Joins the next constraint and composes the increments.
    void append(const IMUConstraint& imuConstraint);
};

using IMUConstraintPtr = std::shared_ptr<PreintIMUConstraint>;

// A constraint from the process-wide pool "PreintIMUConstraint" (never destroyed).
IMUConstraintPtr makePreintIMUConstraint(const IMUMeasVecPtr& meas, TimeStamp t1, TimeStamp t2,
                                         const IMUManager& imuManager, const IMUParams<SFType>& params,
                                         const IMUParamSet& paramSet);

// ---------------------------------------------------------------------------

template <class T>
void IMUConstraint::integrateImuOnly(const AR::Math::Vector<T, 6>& x, AR::Math::SO3<T>& dR,
                                     AR::Math::Vector<T, 3>& dv, AR::Math::Vector<T, 3>& dp) const {
    using Vec3T = AR::Math::Vector<T, 3>;
    using Mat3T = AR::Math::Matrix<T, 3, 3>;
    dR = AR::Math::SO3<T>();
    dv = Vec3T(T(0.0f), T(0.0f), T(0.0f));
    dp = dv;
    const size_t n = localImuData ? size_t(localImuData->meas.size()) : 0;
    const double t1 = toSeconds(t1_camTimeStamp), t2 = toSeconds(t2_camTimeStamp);
    const double totalDuration = t2 - t1;
    const float T_ = float(totalDuration);
    // The mean force is taken out of every step and added back exactly, so the
    // steps sum small numbers.
    V3 mean(0.0f, 0.0f, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const IMUMeasurement& s = localImuData->meas[unsigned(i)];
        mean = mean + params.accCorrection * (s.accel - params.getAbias());
    }
    if (n > 0) mean = mean * (1.0f / float(n));
    Vec3T ba, bg;
    for (int k = 0; k < 3; ++k) {
        ba[k] = paramSet.optimizeAbias ? x[paramSet.abiasOffset + k] : T(params.getAbias()[k]);
        bg[k] = paramSet.optimizeWbias ? x[paramSet.wbiasOffset + k] : T(params.getWbias()[k]);
    }
    const Mat3T Ma(params.accCorrection), Mg(params.gyroCorrection);
    const Vec3T meanT(mean);
    const double td = double(params.getDelta());
    double tPrev = t1, totalTime = 0.0;
    // Read once: the level does not change within one integration.
    const bool logSteps = std::is_same<T, float>::value &&
                          AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::VERBOSE;
    for (size_t i = 0; i < n; ++i) {
        const IMUMeasurement& s = localImuData->meas[unsigned(i)];
        const bool last = i + 1 == n;
        const double t = last ? t2 : s.timestamp;
        const double dt = t - tPrev;
        tPrev = t;
        const float h = last ? float(dt + td) : (i == 0 ? float(dt - td) : float(dt));
        totalTime += double(h);
        const Vec3T phi = Mg * (Vec3T(s.gyro) - bg) * T(h);
        dR = dR * AR::Math::SO3<T>::exp(phi);
        const Vec3T alpha = dR.matrix() * (Ma * (Vec3T(s.accel) - ba)) - meanT;
        dv = dv + alpha * T(h);
        dp = dp + dv * T(h);
        if constexpr (std::is_same<T, float>::value) {
            if (logSteps) logStep(alpha, h);
        }
    }
    dv = dv + meanT * T(T_);
    dp = dp + meanT * T(0.5f * T_ * T_);
    if (!(std::fabs(totalTime - double(T_)) < 0.0001)) AR_REPORT("Math::fabs(totalTime - totalDuration) < 0.0001f");
}

template <class T>
void IMUConstraint::integrate(const AR::Math::Vector<T, 6>* x, const AR::Math::SE3<T>& pose1,
                              const AR::Math::Vector<T, 3>& vel1, AR::Math::SE3<T>& pose2,
                              AR::Math::Vector<T, 3>& vel2) const {
    using Vec3T = AR::Math::Vector<T, 3>;
    AR::Math::SO3<T> dR;
    Vec3T dv, dp;
    if (x) {
        integrateImuOnly(*x, dR, dv, dp);
    } else {
        if (AR::Math::isZero(dv_preint_b)) AR_REPORT("!Math::isZero(dv_preint_b)");
        dR = AR::Math::SO3<T>(dR_preint_b);
        dv = Vec3T(dv_preint_b);
        dp = Vec3T(dp_preint_b);
    }
    const float dt = duration();
    const Vec3T g(imuManager.getGravity_s());
    const AR::Math::Matrix<T, 3, 3>& R1 = pose1.rotation().matrix();
    pose2.rotation() = pose1.rotation() * dR;
    pose2.translation() = pose1.translation() + vel1 * T(dt) + R1 * dp - g * T(0.5f * dt * dt);
    vel2 = vel1 + R1 * dv - g * T(dt);
    if constexpr (std::is_same<T, float>::value) {
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::VERBOSE) logPrediction(vel1, vel2);
    }
}

} // namespace New6DOF
