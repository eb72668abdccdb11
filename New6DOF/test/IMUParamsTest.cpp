/*
 * Checks how a device calibration becomes the correction matrices, biases and delay held in the
 * IMU parameters. Each correction is tested by multiplying it with the matrix it should undo, or
 * by its diagonal where that matrix is diagonal. A matrix that can't be inverted must leave the
 * identity behind and a message in the log.
 */
#include "New6DOF/IMUParams.h"

#include "LogCapture.h"

#include "AR/Math/SO3.h"
#include "VIO/CalibrationResult.h"

#include <gtest/gtest.h>

namespace {

using New6DOF::IMUParams;
using AR::Common::Testing::LogCapture;
using Mat3 = AR::Math::Matrix<float, 3, 3>;
using V3 = AR::Math::Vector<float, 3>;

// A tolerance of 0 demands exact equality, as the identity checks do.
void expectMatrix(const Mat3& a, const Mat3& b, float tol) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), b(i, j), tol) << i << "," << j;
}

const Mat3 kIdentity(1, 0, 0, 0, 1, 0, 0, 0, 1);

TEST(IMUParams, DefaultAndZeroCalibrationAreTheIdentity) {
    const IMUParams<float> p;
    expectMatrix(p.accCorrection, kIdentity, 0.0f);
    expectMatrix(p.gyroCorrection, kIdentity, 0.0f);
    EXPECT_EQ(p.getDelta(), 0.0f);
    IMUParams<float> q;
    q.setFromIMUCalibration(VIO::IMUCalibration());
    expectMatrix(q.accCorrection, kIdentity, 0.0f);
    expectMatrix(q.gyroCorrection, kIdentity, 0.0f);
}

TEST(IMUParams, CorrectionsInvertTheScaleAndMisalignmentMatrices) {
    VIO::IMUCalibration cal;
    cal.ka = V3(0.01f, 0.0f, 0.0f);
    IMUParams<float> p;
    p.setFromIMUCalibration(cal);
    // Scale errors are stored as offsets from one: ka = 0.01 gives a factor 1.01, and the
    // correction is its inverse, about 0.9901.
    EXPECT_FLOAT_EQ(p.accCorrection(0, 0), 1.0f / 1.01f);
    EXPECT_FLOAT_EQ(p.accCorrection(1, 1), 1.0f);
    EXPECT_FLOAT_EQ(p.accCorrection(2, 2), 1.0f);

    cal.ka = V3(0.02f, -0.01f, 0.03f);
    cal.na = V3(0.004f, -0.002f, 0.003f);
    cal.kg = V3(-0.01f, 0.02f, 0.005f);
    cal.ng = V3(0.001f, 0.002f, -0.003f);
    cal.ombg = V3(0.01f, -0.02f, 0.005f);
    cal.aBias = V3(0.1f, 0.2f, 0.3f);
    cal.wBias = V3(-0.01f, 0.02f, 0.0f);
    cal.delta = 0.004f;
    p.setFromIMUCalibration(cal);
    // Upper triangular: 1 + ka on the diagonal, and na fills (0,1), (0,2) and (1,2) in that order.
    // Tg follows the same layout with kg and ng.
    const Mat3 Ta(1.02f, 0.004f, -0.002f, 0.0f, 0.99f, 0.003f, 0.0f, 0.0f, 1.03f);
    const Mat3 Tg(0.99f, 0.001f, 0.002f, 0.0f, 1.02f, -0.003f, 0.0f, 0.0f, 1.005f);
    expectMatrix(p.accCorrection * Ta, kIdentity, 1e-6f);
    // The product leaves the rotation exp(ombg), not the identity: the gyroscope correction first
    // undoes Tg and then rotates.
    expectMatrix(p.gyroCorrection * Tg, AR::Math::SO3<float>::exp(cal.ombg).matrix(), 1e-6f);
    EXPECT_EQ(p.getAbias(), cal.aBias);
    EXPECT_EQ(p.getWbias(), cal.wBias);
    EXPECT_EQ(p.getDelta(), 0.004f);
}

TEST(IMUParams, ASingularMatrixLeavesItsCorrectionAtTheIdentity) {
    VIO::IMUCalibration cal;
    // Makes the first diagonal entry 1 - 1 = 0, so the accelerometer matrix has no inverse. The
    // gyroscope matrix stays invertible and must still be corrected, which shows that the two are
    // handled independently.
    cal.ka = V3(-1.0f, 0.0f, 0.0f);
    cal.kg = V3(0.0f, 0.0f, 0.01f);
    LogCapture log;
    IMUParams<float> p;
    p.setFromIMUCalibration(cal);
    EXPECT_TRUE(log.contains("IMU accelerometer scale and misalignment matrix is singular"));
    EXPECT_FALSE(log.contains("IMU gyroscope"));
    expectMatrix(p.accCorrection, kIdentity, 0.0f);
    EXPECT_FLOAT_EQ(p.gyroCorrection(2, 2), 1.0f / 1.01f);
}

} // namespace
