/*
 * Residual of one observed map point in one camera, with optional derivatives for the solver.
 * evaluate moves the point into the pose's frame (P), then into the camera frame (Xl), projects it
 * and weights the difference to meas.cam with the square-root information. A null Jacobian pointer
 * skips that derivative.
 */
#include "New6DOF/PointObsConstraint.h"

namespace New6DOF {

PointObsConstraint::PointObsConstraint(const PointWithSqrtInfo& measurement, const Camera* calibration)
    : meas(measurement), camera(calibration) {
    if (!(calibration && calibration->isInitialized())) AR_REPORT("calibration && calibration->isInitialized()");
    if (meas.pix[0] == -1.0f && meas.pix[1] == -1.0f) AR_REPORT("ImagePoint(meas).isInit()");
}

void PointObsConstraint::evaluate(Residual& r, const AR::Math::SE3<float>& pose, const AR::Math::Vector<float, 3>& X,
                                  PoseJacobian* poseJacobian, PointJacobian* pointJacobian) const {
    const AR::Math::SE3<float>& c = camera->getCamReferenceToLocal();
    const AR::Math::Matrix<float, 3, 3>& R = pose.rotation().matrix();
    const AR::Math::Matrix<float, 3, 3>& Rc = c.rotation().matrix();
    const AR::Math::Vector<float, 3> P = R * X + pose.translation();
    const AR::Math::Vector<float, 3> Xl = Rc * P + c.translation();
    if (!(Xl[2] > 0.0f)) AR_REPORT("X_l(2)>0");
    const float k = 1.0f / Xl[2];
    const float u = Xl[0] * k, v = Xl[1] * k;
    const AR::Math::Matrix22F& S = meas.sqrtInfo;
    const float e0 = u - meas.cam[0], e1 = v - meas.cam[1];
    r[0] = S(0, 0) * e0 + S(0, 1) * e1;
    r[1] = S(1, 0) * e0 + S(1, 1) * e1;
    if (!poseJacobian && !pointJacobian) return;
    // Derivative of (x/z, y/z) by Xl. For Xl = (1, 2, 4), k and u are 0.25 and v is 0.5, giving
    // rows (0.25, 0, -0.0625) and (0, 0.25, -0.125).
    const AR::Math::Matrix<float, 2, 3> D(k, 0.0f, -u * k, 0.0f, k, -v * k);
    const AR::Math::Matrix<float, 2, 3> B = S * D * Rc; // dr / dP
    if (poseJacobian) {
        PoseJacobian& J = *poseJacobian;
        for (int i = 0; i < 2; ++i) {
            J(i, 0) = B(i, 0);
            J(i, 1) = B(i, 1);
            J(i, 2) = B(i, 2);
            // Columns 3 to 5 are for a small rotation w applied on the left of the pose. It moves
            // P by w x P, so each row is the cross product of P with the row of B.
            J(i, 3) = P[1] * B(i, 2) - P[2] * B(i, 1);
            J(i, 4) = P[2] * B(i, 0) - P[0] * B(i, 2);
            J(i, 5) = P[0] * B(i, 1) - P[1] * B(i, 0);
        }
    }
    if (pointJacobian) *pointJacobian = B * R;
}

} // namespace New6DOF
