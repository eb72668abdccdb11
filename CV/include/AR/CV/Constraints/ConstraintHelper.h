// Small routines shared by the reprojection constraints: the smooth depth
// correction that keeps points near and behind the camera projectable, and the
// normalised projection with its derivative.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <cmath>

namespace AR {
namespace CV {

// Below minDepth the depth becomes minDepth * exp(z / minDepth - 1), at least
// 1e-8: equal in value and slope to the identity at minDepth and positive
// behind the camera, so the solver sees a finite, smooth residual there.
template <class P>
void correctPointsBehindCamera(AR::Math::Vector<P, 3>& X, const P minDepth) {
    using std::exp;
    if (minDepth > X[2]) {
        const P z = minDepth * exp(X[2] / minDepth - P(1));
        X[2] = z < P(1e-8) ? P(1e-8) : z;
    }
    // Only a NaN depth gets here.
    if (!(X[2] > P(0))) AR::Common::logError("X_l(2)>0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// x = (X0 / X2, X1 / X2) and J = dx / dX.
template <class P>
void projectionDerivative(const AR::Math::Vector<P, 3>& X, AR::Math::Vector<P, 2>& x, AR::Math::Matrix<P, 2, 3>& J) {
    if (!(X[2] > P(0))) AR::Common::logError("X_l(2)>0", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    const P w = P(1) / X[2];
    x[0] = X[0] * w;
    x[1] = X[1] * w;
    J(0, 0) = w;
    J(0, 1) = P(0);
    J(0, 2) = -x[0] * w;
    J(1, 0) = P(0);
    J(1, 1) = w;
    J(1, 2) = -x[1] * w;
}

} // namespace CV
} // namespace AR
