/*
 * Computes the residual derivatives of a fixed-pose constraint with respect to a pose update,
 * three translation columns then three rotation columns, and takes the velocity constraint's
 * weight from the parameters.
 */
#include "New6DOF/OptimizerConstraints.h"

namespace New6DOF {

void FixedPositionConstraint::evaluate(Residual& r, const OptimizablePose& p, Jacobian* J) const {
    (*this)(r, p);
    // With a null J only the residual is written.
    if (!J) return;
    const AR::Math::Matrix<float, 3, 3> Rt = p.rotation().matrix().T();
    const V3& tRef = pose.translation();
    // [t_ref]x: the update rotates t as well, so only t_ref is left here.
    const AR::Math::Matrix<float, 3, 3> tx(0.0f, -tRef[2], tRef[1], tRef[2], 0.0f, -tRef[0], -tRef[1], tRef[0], 0.0f);
    const AR::Math::Matrix<float, 3, 3> Rttx = Rt * tx;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            (*J)(i, j) = -1000.0f * Rt(i, j);
            (*J)(i, 3 + j) = 1000.0f * Rttx(i, j);
        }
    // Rows 3 to 11 hold the rotation residuals row by row: D(1, 2) goes to row 8.
    for (int k = 0; k < 3; ++k) {
        const AR::Math::Matrix<float, 3, 3> D = Rt * rotationGenerator(k) * pose.rotation().matrix();
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                (*J)(3 + 3 * i + j, k) = 0.0f;
                (*J)(3 + 3 * i + j, 3 + k) = -D(i, j);
            }
    }
}

VelocityConstraint::VelocityConstraint(const New6DOFParams& params) : weight(params.SWOptimization.velocityWeight) {
    // The negated test reports NaN as well as 0.
    if (!(weight > 0.0f)) AR_REPORT("weight>0");
}

} // namespace New6DOF
