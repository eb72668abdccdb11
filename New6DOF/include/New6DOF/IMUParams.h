// New6DOF::IMUParams: the estimator's IMU model: accelerometer and gyroscope
// biases, one correction matrix per sensor (bias-free reading to body-frame
// value) and the IMU-to-camera time offset (a sample stamped t on the IMU
// clock lies at t - delta on the camera clock). A plain value, copied by the
// IMU manager, every map component and the high-rate pose.
#pragma once

#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

namespace VIO {
struct IMUCalibration;
}

namespace New6DOF {

template <class T>
struct IMUParams {
    using Vec3 = AR::Math::Vector<T, 3>;
    using Mat3 = AR::Math::Matrix<T, 3, 3>;

    const Vec3& getAbias() const { return aBias; }
    const Vec3& getWbias() const { return wBias; }
    T getDelta() const { return delta; }

    // Every field from the device calibration: accCorrection = Ta^-1 and
    // gyroCorrection = exp(ombg) Tg^-1, with the upper-triangular scale and
    // misalignment matrices rows (1+k_x, n_x, n_y), (0, 1+k_y, n_z),
    // (0, 0, 1+k_z). A singular or non-finite matrix is refused with an ERROR
    // line: that correction stays the identity.
    void setFromIMUCalibration(const VIO::IMUCalibration& calibration);

    Vec3 aBias;
    Vec3 wBias;
    Mat3 accCorrection{T(1), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(1)};
    Mat3 gyroCorrection{T(1), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(1)};
    T delta = T(0);
};

} // namespace New6DOF
