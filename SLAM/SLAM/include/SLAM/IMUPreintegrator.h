// SLAM::IMUPreintegrator: the gyroscope and accelerometer samples between two
// keyframes integrated into a predicted body motion (rotation, velocity,
// position) with the 9x9 covariance of its errors (rotation, velocity,
// position), which the local bundle adjustment turns into an inertial
// constraint between the two keyframes.
//
// Users:
// - the mapping bridge makes one when a keyframe is added (a copy of the
//   current one while that is valid, so that integration goes on where it
//   stopped), sets the filter's biases and matrices, writes the pose and
//   velocity members below and feeds the samples of every tracked frame;
// - the source keyframe holds it;
// - the bundle adjustment finalises a valid one once and reads the relative
//   pose and the square root of the precision. finalizeIntegration marks the
//   preintegrator invalid (with an ERROR line) when its covariance gives no
//   usable weight, so check mIsValid after it.
//
// Reference counted (thread-safe count); no lock of its own: one writer at a
// time (the bridge while it is current, then the mapper's bundle adjustment).
// All arithmetic is single precision on inline fixed-size matrices, except
// the times, which are double seconds.
#pragma once

#include "SLAM/Types.h"

#include "AR/Common/RefCounter.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <atomic>
#include <cstdint>

namespace SLAM {

class IMUPreintegrator : public AR::Common::RefCounterThreadSafe {
public:
    using Ptr = AR::Common::SmartPtr<IMUPreintegrator>;
    using ARTimestamp = int64_t; // nanoseconds
    using TimeReal = double;     // seconds
    using V3 = AR::Math::Vector<float, 3>;
    using M3x3 = AR::Math::Matrix<float, 3, 3>;
    using M9x9 = AR::Math::Matrix<float, 9, 9>;
    using SE3Pose = AR::Math::SE3<float>;
    using SensorMeasurementVector = AR::Common::Vector<AR::Common::SensorMeasurement<float>>;

    static constexpr double NS2S = 1e-9;

    // Preintegrators alive in the process.
    static std::atomic<int> mPreintegratorCount;

    // A valid preintegrator starting at t0. The three smoothing constants must
    // be 0.1, 0.1 and 0.5 (reported, kept otherwise).
    IMUPreintegrator(ARTimestamp t0, const V3& accelNoise, const V3& gyroNoise, float gyroAlpha, float accelAlpha,
                     float vsbAlpha);
    // Starts where other stopped: at its last integrated time, from its latest
    // body pose and velocity, with its buffered samples and noise; biases,
    // gravity and matrices are the construction values until
    // setIntegrationParams is called.
    IMUPreintegrator(const IMUPreintegrator& other);
    IMUPreintegrator& operator=(const IMUPreintegrator&) = delete;
    ~IMUPreintegrator() override;

    void setIntegrationParams(const V3& gyroBias, const V3& accelBias, const M3x3& gyroOuter, const V3& gravity,
                              double timeOffset, const M3x3& accelMatrix, const M3x3& gyroInner);
    void setInertialNoise(V3 accelNoise, V3 gyroNoise);
    // Restarts integration at t (seconds); keeps buffers, noise, flags and poses.
    void reset(double t);
    // false on a valid preintegrator also clears what reset clears and unsets both times.
    void setValid(bool valid);

    // Buffers the samples and integrates them, paired by position, up to
    // frameTime + mTimeOffset; the covariance follows in the final partial step.
    void preintegrate(const SensorMeasurementVector& samples, ARTimestamp frameTime);
    // One step of dt seconds; with updateCovariance the covariance first takes
    // in all the time accumulated since its last update.
    void processInertialMeasurements(const V3& accel, const V3& gyro, double dt, bool updateCovariance);
    // Explicit Euler step: position, then velocity, then rotation.
    void integrateInertialMeasurement(float dt, V3 accel, V3 gyro);
    // Fourth-order Runge-Kutta step with the inputs held over the step.
    void rungeKutta(float dt, const V3& accel, const V3& gyro);

    // mCovariance = A mCovariance A^T + N and mTransition = A mTransition for
    // one step of dt with one sample pair, read at the rotation before the step.
    void updateCovariance(float dt, const V3& accel, const V3& gyro, const M3x3& accelNoise, const M3x3& gyroNoise);
    // Once: the precision (inverse covariance) and its lower Cholesky factor.
    void finalizeIntegration();

    // The predicted end pose times the inverse of the start pose.
    SE3Pose getBodyPoseTransform() const;
    // The lower Cholesky factor L of the precision (precision = L L^T).
    const M9x9& getSquaredPrecisionMatrix() const;

    // Members, in the layout the bridge and the bundle adjustment know.
    double mGyroAlpha;
    double mAccelAlpha;
    double mVsbAlpha;
    TimeReal mLastSensorTimeStamp; // integrated up to here; -1: unset
    TimeReal mFirstSensorTimeStamp;
    SensorMeasurementVector mGyroMeasurements;  // not consumed yet
    SensorMeasurementVector mAccelMeasurements; // not consumed yet
    V3 mGyroBias;
    V3 mAccelBias;
    M3x3 mRotation;
    V3 mVelocity;
    V3 mPosition;
    V3 mGravity;
    double mTimeOffset; // seconds added to the frame time
    M3x3 mGyroOuterMatrix;
    M3x3 mAccelMatrix;
    M3x3 mGyroInnerMatrix;
    V3 mInitialVelocity;
    double mAccumulatedDt; // integrated since the last covariance update
    M9x9 mCovariance;
    M9x9 mPrecision;
    M9x9 mSqrPrecision;
    M3x3 mAccelNoise;
    M3x3 mGyroNoise;
    SE3Pose mLatestAuxPose;
    SE3Pose mStartPose;
    SE3Pose mLatestBodyPose; // the successor starts here
    uint32_t mNumIntegrated;
    // 2e9 seconds as it always was, so in practice no limit on a sample's
    // distance from the start.
    double mMaxIntegrationTime;
    M9x9 mTransition;
    KeyframeId mKeyframeId; // set by the owner
    bool mIsValid;
    bool mStartedFresh;
    bool mFinalized;

private:
    // The members reset restores, at their construction values.
    void clearIntegration();
};

} // namespace SLAM
