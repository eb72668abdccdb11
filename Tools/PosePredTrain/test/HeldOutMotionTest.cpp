// The built-in predictor on motion it was not fitted on (other seeds than the fitting
// program draws), fed through the fixed-point path as the IMU-rate pose feeds it.
#include "PosePredTrain/MotionData.h"

#include "VIO/DLPosePrediction.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace AR {
namespace PosePredTrain {
namespace {

using Vec3d = Math::Vector<double, 3>;

double angleBetween(const Math::Matrix<double, 3, 3>& a, const Math::Matrix<double, 3, 3>& b) {
    Vec3d axis;
    double angle;
    Math::matrix2AxisAngle(Math::Matrix<double, 3, 3>(a.T() * b), axis, angle);
    return angle;
}

// 50 ms ahead the forecast is closer to the true pose than constant-velocity extrapolation
// (world velocity and body rate held), in position and in attitude.
TEST(PosePredHeldOut, Forecast50msBeatsConstantVelocity) {
    const size_t lag = 50;
    const float t = float(lag) / float(kSamplesPerUnit);
    double netTrans = 0, netRot = 0, cvTrans = 0, cvRot = 0;
    int n = 0;
    for (uint32_t seed : {90001u, 90002u, 90003u}) {
        MotionSequence seq;
        ASSERT_TRUE(makeSequence(headMotion(seed), headsetImuNoise(seed + 1), 15.0, seq));
        VIO::DLPosePrediction net;
        for (size_t i = 0; i + lag < seq.inputs.size(); ++i) {
            VIO::DLPosePrediction::Coeffs c;
            net.forward(seq.inputs[i], c);
            // Past the still start, the fade-in and the network's reach.
            if (i < 1500 || i % 10 != 0) continue;
            VIO::DLPosePrediction::Twist p;
            VIO::DLPosePrediction::computePredictedPose(t, c, p);
            const Math::SE3<double>& now = seq.poses[i];
            const Math::SE3<double>& truth = seq.poses[i + lag];
            const Math::SE3<double> forecast = now * Math::SE3<double>::exp(Math::Vector<double, 6>(p));

            const VIO::DLPosePrediction::Input& x = seq.inputs[i];
            const double dt = double(lag) / kSampleRateHz;
            const Vec3d rate(x[0], x[1], x[2]), vBody(x[6], x[7], x[8]);
            const Vec3d cvPos = now.translation() + now.rotation().matrix() * vBody * dt;
            const Math::Matrix<double, 3, 3> cvRotation =
                now.rotation().matrix() * Math::SO3<double>::exp(rate * dt).matrix();

            netTrans += Math::length(Vec3d(forecast.translation() - truth.translation()));
            netRot += angleBetween(forecast.rotation().matrix(), truth.rotation().matrix());
            cvTrans += Math::length(Vec3d(cvPos - truth.translation()));
            cvRot += angleBetween(cvRotation, truth.rotation().matrix());
            ++n;
        }
    }
    ASSERT_GT(n, 3000);
    std::printf("mean error 50 ms ahead: forecast %.3f mm %.4f deg, constant velocity %.3f mm %.4f deg\n",
                1e3 * netTrans / n, 57.29578 * netRot / n, 1e3 * cvTrans / n, 57.29578 * cvRot / n);
    EXPECT_LT(netTrans, cvTrans);
    EXPECT_LT(netRot, cvRot);
}

} // namespace
} // namespace PosePredTrain
} // namespace AR
