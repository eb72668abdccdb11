// A camera's extrinsics (reference-to-local transform) as an optimisation
// variable, and the rigid-transform prior that holds a free extrinsics near
// its value at the start of a round.
//
// Extrinsics keeps a free SE3 and a fixed-length form side by side; one is
// active (the fixed-length one exactly when its length is positive). Only the
// active form is registered, freed, held and written by a solve; the other
// keeps what it held when the value was built. Plain value, no locking.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P>
struct Extrinsics {
    using SE3 = AR::Math::SE3<P>;
    using FixedLengthSE3 = AR::Math::FixedLengthSE3<P>;

    // Identity in both forms; length 0, so the free form is active.
    Extrinsics() : se3(), fixedLengthSE3(SE3(), P(0)) {}
    Extrinsics(const SE3& free, const FixedLengthSE3& fixedLength) : se3(free), fixedLengthSE3(fixedLength) {}

    // A NaN length is not fixed.
    bool isFixedLength() const { return fixedLengthSE3.length() > P(0); }

    // The free form; a prior built from it while the fixed-length form is
    // active would hold a transform the system does not move.
    SE3& getOptimizableSE3() {
        AR_ASSERT(!isFixedLength());
        return se3;
    }

    // The rigid transform of the active form.
    SE3 activeSE3() const { return isFixedLength() ? fixedLengthSE3.se3() : se3; }

    // Frees or holds the active form; the other form is never touched.
    void setVariable(AR::Math::Optimization::System<P>& system, bool variable) {
        if (isFixedLength()) {
            if (variable)
                system.setVariable(fixedLengthSE3);
            else
                system.setConstant(fixedLengthSE3);
        } else {
            if (variable)
                system.setVariable(se3);
            else
                system.setConstant(se3);
        }
    }

    SE3 se3;
    FixedLengthSE3 fixedLengthSE3;
};

// Twelve residuals: rotationWeight * (R_D - I) row by row, then
// translationWeight * t_D, with D = reference * X. reference is the inverse of
// the transform to hold, so D is the identity there.
template <class P>
struct SE3Constraint {
    SE3Constraint() = default;
    SE3Constraint(const AR::Math::SE3<P>& held, P rotationWeight, P translationWeight)
        : reference(held.inverse()), rotationWeight(rotationWeight), translationWeight(translationWeight) {}

    template <class T>
    void operator()(AR::Math::Vector<T, 12>& residual, const AR::Math::SE3<T>& X) const {
        const AR::Math::Matrix<P, 3, 3>& Rr = reference.rotation().matrix();
        const AR::Math::Vector<P, 3>& tr = reference.translation();
        const AR::Math::Matrix<T, 3, 3>& Rx = X.rotation().matrix();
        const AR::Math::Vector<T, 3>& tx = X.translation();
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                T d = T(Rr(i, 0)) * Rx(0, j) + T(Rr(i, 1)) * Rx(1, j) + T(Rr(i, 2)) * Rx(2, j);
                if (i == j) d = d - T(1);
                residual[i * 3 + j] = T(rotationWeight) * d;
            }
            const T t = T(Rr(i, 0)) * tx[0] + T(Rr(i, 1)) * tx[1] + T(Rr(i, 2)) * tx[2] + T(tr[i]);
            residual[9 + i] = T(translationWeight) * t;
        }
    }

    AR::Math::SE3<P> reference;
    P rotationWeight = P(0);
    P translationWeight = P(0);
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
