// Robust six-degree-of-freedom pose refinement: damped Gauss-Newton steps on the 6x6
// normal equations a constraint accumulates, the constraint re-weighting its residuals
// between steps (iteratively reweighted least squares).
//
// Poses map world points into the camera (P = R X + t). A step is (u, w), translation
// first, applied on the left: new pose = exp(step) * pose. A refiner serves one run at
// a time; its statistics are logged once, when it is destroyed.
#pragma once

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"
#include "AR/Math/SE3.h"

#include <cmath>
#include <cstdio>

namespace AR {
namespace CV {

// What a pose is refined against.
template <class PREC>
class AbstractPoseConstraint {
public:
    virtual ~AbstractPoseConstraint() = default;
    // Evaluates every residual at pose, recomputes the robust weights (re-estimating
    // the robust scale first when updateScale) and returns the error the refiner compares.
    virtual PREC evaluatePose(const Math::SE3<PREC>& pose, const bool weightedError, const bool updateScale) = 0;
    // Adds the weighted normal equations at pose: the upper triangle of H (diagonal
    // included) and g.
    virtual void addConstraints(const Math::SE3<PREC>& pose, Math::Matrix<PREC, 6, 6>& H, Math::Vector<PREC, 6>& g) = 0;
};

template <class PREC>
class PoseRefiner {
public:
    // Run statistics. The refiner counts the stop reasons; its users add the iterations
    // of each successful run and count the successes.
    struct DebugConvergence {
        int maxIterationsHit = 0;
        int minErrorChange = 0; // no such criterion: always 0
        int minDeltaChange = 0;
        int noImprovement = 0;
        int failedSolve = 0;
        int totalIterations = 0;
        int succeededRuns = 0;

        ~DebugConvergence() {
            const int total = succeededRuns + failedSolve;
            if (total <= 0) return;
            const auto pct = [total](int count) { return 100.0 * double(count) / double(total); };
            // No successful run: report an average of 0 rather than a division by zero.
            const float average = succeededRuns > 0 ? float(totalIterations) / float(succeededRuns) : 0.0f;
            AR_LOG_DEBUG("%d/%d IRLS runs succeeded (%.2f percent). Average %.2f iterations.", succeededRuns, total,
                         pct(succeededRuns), double(average));
            AR_LOG_DEBUG("%d/%d succeeded when maximum iterations hit (%.2f percent).", maxIterationsHit, total,
                         pct(maxIterationsHit));
            AR_LOG_DEBUG("%d/%d succeeded on min delta change (%.2f percent).", minDeltaChange, total,
                         pct(minDeltaChange));
            AR_LOG_DEBUG("%d/%d succeeded on min error change (%.2f percent).", minErrorChange, total,
                         pct(minErrorChange));
            AR_LOG_DEBUG("%d/%d succeeded because no improvement (%.2f percent).", noImprovement, total,
                         pct(noImprovement));
            AR_LOG_DEBUG("%d/%d failed solve (%.2f percent).", failedSolve, total, pct(failedSolve));
        }
    };

    Math::SE3<PREC> pose;
    Math::Matrix<PREC, 6, 6> normalMatrix;
    PREC initialError = PREC(0);
    PREC error = PREC(0);
    int maxIterations = 10;
    int iterations = 0;
    PREC minDeltaNorm = PREC(2e-5);
    bool weightedError = false;
    DebugConvergence convergence;

    // Refines from initPose; the result is in pose, error, initialError and iterations.
    // True when a stop criterion was met, false when the linear solve failed (pose then
    // stays at the last accepted estimate).
    bool refine_int(const Math::SE3<PREC>& initPose, AbstractPoseConstraint<PREC>& constraint) {
        normalMatrix = Math::Matrix<PREC, 6, 6>();
        pose = initPose;
        const PREC e = constraint.evaluatePose(pose, weightedError, true);
        initialError = error = e;
        iterations = 1;
        if (maxIterations <= 0) {
            ++convergence.maxIterationsHit;
            return true;
        }
        PREC lambda = PREC(0.1);
        for (;;) {
            normalMatrix = Math::Matrix<PREC, 6, 6>();
            Math::Vector<PREC, 6> g;
            constraint.addConstraints(pose, normalMatrix, g);
            if (lambda != PREC(0)) {
                for (int i = 0; i < 6; ++i) {
                    if (normalMatrix(i, i) < PREC(0))
                        printf("WARNING: Negative diagonal in SPD matrix. diag=%f\n", double(normalMatrix(i, i)));
                    normalMatrix(i, i) += lambda;
                }
            }
            Math::Vector<PREC, 6> delta;
            if (!solveUpper(normalMatrix, g, delta)) {
                ++convergence.failedSolve;
                return false;
            }
            const Math::SE3<PREC> trial = updatePoseFromDelta(pose, delta);
            const PREC trialError = constraint.evaluatePose(trial, weightedError, false);
            const PREC step = Math::sqrLength(delta);
            AR_LOG_VERBOSE("Pose optimization iter: %d orig error: %f refined error: %f improvement: %f", iterations,
                           double(initialError), double(error), double(step));
            if (error > trialError) {
                pose = trial;
                // The weights and the robust scale follow the accepted pose.
                error = constraint.evaluatePose(pose, weightedError, true);
                if (step < minDeltaNorm * minDeltaNorm) {
                    ++convergence.minDeltaChange;
                    return true;
                }
                lambda = PREC(0.1) * lambda;
                ++iterations;
                if (iterations <= maxIterations) continue;
                ++convergence.maxIterationsHit;
                return true;
            }
            lambda = PREC(10) * lambda > PREC(0.1) ? PREC(10) * lambda : PREC(0.1);
            if (lambda > PREC(1)) {
                ++convergence.noImprovement;
                return true;
            }
        }
    }

    // exp(delta) * pose; the rotation product is re-orthonormalised once.
    static Math::SE3<PREC> updatePoseFromDelta(const Math::SE3<PREC>& pose, const Math::Vector<PREC, 6>& delta) {
        const Math::SE3<PREC> nPose = Math::SE3<PREC>::exp(delta) * pose;
        AR_ASSERT(AR::Math::isGoodVector(nPose.translation(), true));
        return nPose;
    }

private:
    // Cholesky factorisation of the upper triangle of a (the factor's off-diagonal
    // entries overwrite the lower triangle), then the two substitutions. False when a
    // pivot is not positive.
    static bool solveUpper(Math::Matrix<PREC, 6, 6>& a, const Math::Vector<PREC, 6>& b, Math::Vector<PREC, 6>& x) {
        using std::sqrt;
        PREC diag[6];
        for (int j = 0; j < 6; ++j) {
            PREC d = a(j, j);
            for (int k = 0; k < j; ++k) d -= a(j, k) * a(j, k);
            if (!(d > PREC(0))) return false;
            diag[j] = sqrt(d);
            for (int i = j + 1; i < 6; ++i) {
                PREC s = a(j, i);
                for (int k = 0; k < j; ++k) s -= a(i, k) * a(j, k);
                a(i, j) = s / diag[j];
            }
        }
        PREC y[6];
        for (int i = 0; i < 6; ++i) {
            PREC s = b[i];
            for (int k = 0; k < i; ++k) s -= a(i, k) * y[k];
            y[i] = s / diag[i];
        }
        for (int i = 5; i >= 0; --i) {
            PREC s = y[i];
            for (int k = i + 1; k < 6; ++k) s -= a(k, i) * x[k];
            x[i] = s / diag[i];
        }
        return true;
    }
};

// The refiner paired with its constraint in one object: refine_int(start, *this).
template <class CONSTRAINT>
class SimplePoseRefiner : public PoseRefiner<float>, public CONSTRAINT {};

} // namespace CV
} // namespace AR
