#include "SLAM/Mapper/MapOptimizer/CostFunctions.h"

#include "AR/Common/Logger.h"
#include "AR/Math/SVD.h"

#include <cmath>

namespace SLAM {
namespace Mapper {
namespace MapOptimizer {
namespace DerivedCosts {

bool ProjectionToInvSqrtCovImage<float>::setConstraint(const Vec2& pixel, const Mat22& pixelCov,
                                                       const AR::CV::Camera<float>& camera, const Pose* reference) {
    referencePose = reference;
    Mat22 idealCov;
    if (!camera.tryUndistortFeatMeasCov(pixel, pixelCov, measurement, idealCov)) {
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::WARNING)
            AR_LOG_WARNING("BA Constraint Validity Check: Perturbed map point observation in pixel co-ordinates "
                           "(used to estimate undistort Jacobian) falls outside the region where calibration is "
                           "valid");
        return false;
    }
    if (!AR::Math::matrixInvSqrt(idealCov, invSqrtCov, true)) {
        if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::WARNING)
            AR_LOG_WARNING("BA Constraint Validity Check: Calculating inverse square root of ideal covariance matrix "
                           "fails");
        return false;
    }
    return true;
}

void ProjectionToInvSqrtCovImage<float>::evaluate(AR::Math::Vector<float, 2>& residual, const Pose& pose,
                                                  const Vec3& point, AR::Math::Matrix<float, 2, 6>* poseJacobian,
                                                  AR::Math::Matrix<float, 2, 3>* pointJacobian) const {
    const AR::Math::Matrix<float, 3, 3>& R = pose.rotation().matrix();
    const Vec3& t = pose.translation();
    const Vec3 Xc(R(0, 0) * point[0] + R(0, 1) * point[1] + R(0, 2) * point[2] + t[0],
                  R(1, 0) * point[0] + R(1, 1) * point[1] + R(1, 2) * point[2] + t[1],
                  R(2, 0) * point[0] + R(2, 1) * point[1] + R(2, 2) * point[2] + t[2]);
    Vec3 X = Xc;
    if (referencePose) {
        const AR::Math::Matrix<float, 3, 3>& Rp = referencePose->rotation().matrix();
        const Vec3& tp = referencePose->translation();
        for (int i = 0; i < 3; ++i) X[i] = Rp(i, 0) * Xc[0] + Rp(i, 1) * Xc[1] + Rp(i, 2) * Xc[2] + tp[i];
    }
    // Behind the camera or at infinite depth the point is projected with a small
    // inverse depth instead of being rejected; a NaN quotient takes it as well, and
    // so does the camera's z = 0 plane, where the quotient is infinite.
    float w = 1.f / X[2];
    if (!(w >= 0.001f) || std::isinf(w)) w = 0.001f;
    const float px = X[0] * w, py = X[1] * w;
    const float e0 = px - measurement[0], e1 = py - measurement[1];
    const Mat22& L = invSqrtCov;
    residual[0] = L(0, 0) * e0 + L(0, 1) * e1;
    residual[1] = L(1, 0) * e0 + L(1, 1) * e1;
    if (!poseJacobian && !pointJacobian) return;

    // J_pi = w ((1, 0, -px), (0, 1, -py)), whitened by L.
    const float Jpi[2][3] = {{w, 0.f, -px * w}, {0.f, w, -py * w}};
    float LJ[2][3];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) LJ[r][c] = L(r, 0) * Jpi[0][c] + L(r, 1) * Jpi[1][c];

    // d X / d X_c: the reference pose's rotation, or the identity.
    float A[3][3] = {{1.f, 0.f, 0.f}, {0.f, 1.f, 0.f}, {0.f, 0.f, 1.f}};
    if (referencePose) {
        const AR::Math::Matrix<float, 3, 3>& Rp = referencePose->rotation().matrix();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) A[i][j] = Rp(i, j);
    }
    float LJA[2][3];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) LJA[r][c] = LJ[r][0] * A[0][c] + LJ[r][1] * A[1][c] + LJ[r][2] * A[2][c];

    if (poseJacobian) {
        AR::Math::Matrix<float, 2, 6>& J = *poseJacobian;
        if (!referencePose) {
            const float rows[2][6] = {{w, 0.f, -px * w, -px * py, 1.f + px * px, -py},
                                      {0.f, w, -py * w, -(1.f + py * py), px * py, px}};
            for (int r = 0; r < 2; ++r)
                for (int c = 0; c < 6; ++c) J(r, c) = L(r, 0) * rows[0][c] + L(r, 1) * rows[1][c];
        } else {
            // J_pi R_P [I | -[X_c]x]: the step moves X_c by dt + dw x X_c.
            const float minusCross[3][3] = {{0.f, Xc[2], -Xc[1]}, {-Xc[2], 0.f, Xc[0]}, {Xc[1], -Xc[0], 0.f}};
            for (int r = 0; r < 2; ++r) {
                for (int c = 0; c < 3; ++c) J(r, c) = LJA[r][c];
                for (int c = 0; c < 3; ++c)
                    J(r, 3 + c) =
                        LJA[r][0] * minusCross[0][c] + LJA[r][1] * minusCross[1][c] + LJA[r][2] * minusCross[2][c];
            }
        }
    }
    if (pointJacobian) {
        // J_pi R', R' the rotation from the world into the observing camera.
        AR::Math::Matrix<float, 2, 3>& J = *pointJacobian;
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) J(r, c) = LJA[r][0] * R(0, c) + LJA[r][1] * R(1, c) + LJA[r][2] * R(2, c);
    }
}

} // namespace DerivedCosts
} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
