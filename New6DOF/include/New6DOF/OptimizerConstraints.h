// The small constraints of the sliding-window optimisation:
// - FixedPositionConstraint holds one pose at a reference pose (the map
//   component's, pinning the map's origin): 1000 (R^T t_ref - R^T t), then
//   the nine entries of R^T R_ref - I.
// - VelocityConstraint pulls a keyframe velocity towards zero: weight v.
// - SimpleUnaryConstraint<N> is a per-component weighted prior on an
//   N-vector (the IMU bias prior): (x - value) * weights.
// Plain functors; optimisation systems hold them by pointer, so their owners
// keep them in place until the system is cleared.
#pragma once

#include "New6DOF/EstimatorTypes.h"
#include "New6DOF/New6DOFParams.h"

#include "AR/Common/Logger.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"

namespace New6DOF {

struct FixedPositionConstraint {
    static constexpr int DIM = 12;
    using Residual = AR::Math::Vector<float, DIM>;
    using Jacobian = AR::Math::Matrix<float, DIM, 6>;

    template <class T>
    void operator()(AR::Math::Vector<T, DIM>& r, const AR::Math::SE3<T>& p) const {
        const AR::Math::Matrix<T, 3, 3> Rt = p.rotation().matrix().T();
        const AR::Math::SO3<T> dR =
            AR::Math::SO3<T>(Rt, AR::Math::detail::NoEnforce()) * AR::Math::SO3<T>(pose.rotation());
        const AR::Math::Vector<T, 3> dt = Rt * AR::Math::Vector<T, 3>(pose.translation()) - Rt * p.translation();
        for (int i = 0; i < 3; ++i) r[i] = dt[i] * T(1000.0f);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) r[3 + 3 * i + j] = dR.matrix()(i, j) - T(i == j ? 1.0f : 0.0f);
    }

    // The residual and, with J, its derivative under p <- exp(xi) p.
    void evaluate(Residual& r, const OptimizablePose& p, Jacobian* J) const;

    OptimizablePose pose; // the reference
};

struct VelocityConstraint {
    static constexpr int DIM = 3;
    using Residual = AR::Math::Vector<float, DIM>;
    using Jacobian = AR::Math::Matrix<float, DIM, 3>;

    // From "SWOptimization.velocityWeight"; reports "weight>0" for a weight
    // that is not above 0 and keeps it.
    explicit VelocityConstraint(const New6DOFParams& params);

    void evaluate(Residual& r, const V3& v, Jacobian* J) const {
        for (int i = 0; i < 3; ++i) r[i] = v[i] * weight;
        if (!J) return;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) (*J)(i, j) = i == j ? weight : 0.0f;
    }

    float weight;
};

template <int N>
struct SimpleUnaryConstraint {
    template <class T>
    void operator()(AR::Math::Vector<T, N>& r, const AR::Math::Vector<T, N>& x) const {
        for (int i = 0; i < N; ++i) r[i] = (x[i] - T(value[i])) * T(weights[i]);
    }

    AR::Math::Vector<float, N> value;
    AR::Math::Vector<float, N> weights;
};

} // namespace New6DOF
