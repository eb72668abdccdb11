/*
 * Turns point-to-image correspondences of several cameras into a robust cost and the normal
 * equations for a six-parameter pose step. For one pose, computeErrors() stores whitened errors,
 * estimateThresholdSquared() derives a common outlier limit from all of them, and
 * sumSqWeightedReprojErr() turns errors into weights and cost. addConstraints() uses those stored
 * errors and weights, so evaluatePose() must have run at the same pose before it. The
 * correspondences are viewed, not owned, and their lists must stay unchanged while a view is set.
 */
#include "Tracker3_5/IRLSConstraint.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace VIO {

namespace {

// Tukey's biweight with tuning constant T: weight p (1 - s/T^2)^2 and twice the loss,
// s - s^2/T^2 + s^3/(3 T^4), inside; 0 and T^2/3 outside. An error that is not a finite
// number (a point in the camera's plane) and a threshold that is not positive leave the
// correspondence out instead of spreading NaN into the normal equations.
template <class PREC>
void tukey(PREC s, PREC T2, PREC p, PREC& weight, PREC& cost) {
    // A non-finite error costs as much as any other outlier, so losing a point this way does not
    // make a pose look cheaper.
    if (!(T2 > PREC(0)) || !std::isfinite(s)) {
        weight = PREC(0);
        cost = T2 > PREC(0) ? p * T2 / PREC(3) : PREC(0);
        return;
    }
    if (s > T2) {
        weight = PREC(0);
        cost = p * T2 / PREC(3);
        return;
    }
    // For s = 1, T2 = 4 and p = 1, r is 0.25, the weight 0.5625 and the cost about 0.771. At s =
    // T2 the cost reaches T2/3, so it joins the outlier branch without a jump.
    const PREC r = s / T2;
    const PREC f = PREC(1) - r;
    weight = p * f * f;
    cost = p * (s - s * r + s * r * r / PREC(3));
}

} // namespace

// Stores a view of the list and sizes the per-correspondence results to match. The results hold
// nothing usable until computeErrors() has run.
template <class PREC, class CORRESPONDENCE>
void PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::set(const Pose& offset,
                                                                   AR::Common::ArrayView<const CORRESPONDENCE> corrs) {
    cameraOffset = offset;
    correspondences = corrs;
    correspondenceInfos.resize(corrs.size());
    variances.resize(corrs.size());
}

template <class PREC, class CORRESPONDENCE>
void PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::reset() {
    correspondences = AR::Common::ArrayView<const CORRESPONDENCE>();
    correspondenceInfos.clear();
    variances.clear();
}

// Takes the smallest of the three sizes, so loops over this count stay inside all three arrays
// even if they disagree.
template <class PREC, class CORRESPONDENCE>
uint32_t PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::evaluatedCount() const {
    return std::min(correspondences.size(), std::min(correspondenceInfos.size(), variances.size()));
}

// Projects the transformed point, multiplies observation minus projection by L and returns the
// squared length of the result. With L = diag(500, 500), a difference of (0.01, 0) becomes (5, 0)
// and returns 25.
template <class PREC, class CORRESPONDENCE>
PREC PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::project(CorrespondenceInfo& info, const V2& observation,
                                                                      const M2x2& L) {
    // A point that is not in front of the camera is logged but still projected; the negated test
    // includes a NaN depth.
    if (!(info.transformed[2] > PREC(0))) AR_LOG_ERROR("Point behind camera used in 'project'.");
    info.projected = AR::CV::project(info.transformed, info.inverseDepth);
    const PREC d0 = observation[0] - info.projected[0];
    const PREC d1 = observation[1] - info.projected[1];
    info.reprojErr[0] = L(0, 0) * d0 + L(0, 1) * d1;
    info.reprojErr[1] = L(1, 0) * d0 + L(1, 1) * d1;
    info.reprojVariance = info.reprojErr[0] * info.reprojErr[0] + info.reprojErr[1] * info.reprojErr[1];
    return info.reprojVariance;
}

template <class PREC, class CORRESPONDENCE>
void PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::computeErrors(const Pose& pose) {
    const Pose T = cameraTransform(pose);
    const uint32_t n = evaluatedCount();
    if (n == 0) return;
    CorrespondenceInfo* infos = correspondenceInfos.data();
    PREC* s = variances.data();
    const CORRESPONDENCE* corrs = correspondences.data();
    // Task i writes just infos[i] and s[i], so the workers need no lock.
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            const CORRESPONDENCE& c = corrs[i];
            CorrespondenceInfo& info = infos[i];
            info.point = c.obj();
            info.transformed = T * c.obj();
            s[i] = project(info, c.img(), c.meta().sqrtInformation);
        },
        n, AR::Common::WORKERPOOL_MULTI_THREADED);
}

// Besides returning the sum it refreshes every info.weight, also when robust is false, and
// addConstraints() depends on that. With robust false the plain squared errors are summed instead
// of the Tukey cost.
template <class PREC, class CORRESPONDENCE>
PREC PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::sumSqWeightedReprojErr(bool robust) {
    if (correspondences.size() == 0) return PREC(0);
    AR_ASSERT(tukeyOutlierThreshSquared>0);
    AR_ASSERT(variances.size() == correspondences.size());
    AR_ASSERT(correspondenceInfos.size() == correspondences.size());
    const uint32_t n = evaluatedCount();
    const PREC T2 = tukeyOutlierThreshSquared;
    PREC sum = PREC(0);
    for (uint32_t i = 0; i < n; ++i) {
        CorrespondenceInfo& info = correspondenceInfos[i];
        PREC cost = PREC(0);
        tukey(variances[i], T2, priorWeight(correspondences[i]), info.weight, cost);
        sum += robust ? cost : variances[i];
    }
    // The text is built under the level check because formatting every correspondence is costly.
    // Weight and cost go into local variables, so logging leaves the results alone.
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::VERBOSE) {
        std::ostringstream debug;
        debug << "sqrt(tukeyOutlierThreshSquared)=" << std::sqrt(T2) << "\n";
        for (uint32_t i = 0; i < n; ++i) {
            const CorrespondenceInfo& info = correspondenceInfos[i];
            PREC weight = PREC(0), cost = PREC(0);
            tukey(variances[i], T2, priorWeight(correspondences[i]), weight, cost);
            debug << "i=" << i << " correspondenceInfos[i].reprojErr=" << AR::Math::to_string(info.reprojErr)
                  << " sqrt(correspondenceInfos[i].reprojVariance)=" << std::sqrt(info.reprojVariance)
                  << " correspondenceInfos[i].transformed=" << AR::Math::to_string(info.transformed)
                  << " err2=" << (robust ? cost : variances[i]) << "\n";
        }
        AR::Common::logMultilineString(debug.str(), AR::Common::Logger::VERBOSE);
    }
    return sum;
}

// Gives the derivative of the whitened error for a small translation, then a small rotation,
// applied to the point before T. The error is observation minus projection, hence the minus sign
// on the translation part.
template <class PREC, class CORRESPONDENCE>
void PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::computeJacobian(const Pose& T, const CORRESPONDENCE& c,
                                                                              M2x6& J) {
    const V3& X = c.obj();
    const V3 Xc = T * X;
    const auto& R = T.rotation().matrix();
    const PREC iz = PREC(1) / Xc[2];
    // Jpi * R, Jpi = [[1/z, 0, -x/z^2], [0, 1/z, -y/z^2]].
    PREC A[2][3];
    // With R the identity and Xc = (1, 0, 2), iz is 0.5 and the rows of A are (0.5, 0, -0.25) and
    // (0, 0.5, 0).
    for (int k = 0; k < 3; ++k) {
        A[0][k] = iz * R(0, k) - Xc[0] * iz * iz * R(2, k);
        A[1][k] = iz * R(1, k) - Xc[1] * iz * iz * R(2, k);
    }
    // [-A | A [X]x], [X]x = [[0, -X2, X1], [X2, 0, -X0], [-X1, X0, 0]].
    PREC B[2][6];
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 3; ++k) B[r][k] = -A[r][k];
        B[r][3] = A[r][1] * X[2] - A[r][2] * X[1];
        B[r][4] = -A[r][0] * X[2] + A[r][2] * X[0];
        B[r][5] = A[r][0] * X[1] - A[r][1] * X[0];
    }
    const M2x2& L = c.meta().sqrtInformation;
    // The same whitening as in project() is applied, otherwise J and reprojErr would be in
    // different units.
    for (int k = 0; k < 6; ++k) {
        J(0, k) = L(0, 0) * B[0][k] + L(0, 1) * B[1][k];
        J(1, k) = L(1, 0) * B[0][k] + L(1, 1) * B[1][k];
    }
}

// Assigns rather than adds, and fills only the upper triangle of JtJ (k >= r). Whoever needs the
// full matrix has to mirror it.
template <class PREC, class CORRESPONDENCE>
void PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::computeJacobianRelatedValues(const M2x6& J, const V2& e,
                                                                                           PREC w, M6x6& JtJ, V6& Jte) {
    for (int r = 0; r < 6; ++r) {
        for (int k = r; k < 6; ++k) JtJ(r, k) = w * (J(0, r) * J(0, k) + J(1, r) * J(1, k));
        Jte[r] = w * (J(0, r) * e[0] + J(1, r) * e[1]);
    }
}

// Adds this camera's share to H and g without clearing them, so several cameras can be summed into
// the same pair. The lower triangle of H is left untouched.
template <class PREC, class CORRESPONDENCE>
void PointInOffsetCameraPoseConstraint<PREC, CORRESPONDENCE>::addConstraints(const Pose& pose, M6x6& H, V6& g) {
    const Pose T = cameraTransform(pose);
    const uint32_t n = evaluatedCount();
    if (n == 0) return;
    CorrespondenceInfo* infos = correspondenceInfos.data();
    const CORRESPONDENCE* corrs = correspondences.data();
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            CorrespondenceInfo& info = infos[i];
            if (info.weight == PREC(0)) return;
            M2x6 J;
            computeJacobian(T, corrs[i], J);
            computeJacobianRelatedValues(J, info.reprojErr, info.weight, info.JtJ, info.Jte);
        },
        n, AR::Common::WORKERPOOL_MULTI_THREADED);
    // Summing happens on one thread in index order, so the rounding does not depend on how the
    // tasks were scheduled. The weight test must match the one above, because skipped entries
    // still hold old JtJ and Jte values.
    for (uint32_t i = 0; i < n; ++i) {
        const CorrespondenceInfo& info = infos[i];
        if (info.weight == PREC(0)) continue;
        for (int r = 0; r < 6; ++r) {
            for (int k = r; k < 6; ++k) H(r, k) += info.JtJ(r, k);
            g[r] += info.Jte[r];
        }
    }
}

// The member templates are defined in this source file, so another type combination needs its own
// instantiation line here to link.
template class PointInOffsetCameraPoseConstraint<float, IRLSCorrespondence>;

// Both limits are squared, in the same units as the stored squared errors.
void IRLSConstraint::setDefaultTukeyOutlierThresholdSquared(float minThreshSq, float maxThreshSq) {
    minTukeyOutlierThreshSq = minThreshSq;
    maxTukeyOutlierThreshSq = maxThreshSq;
    AR_ASSERT(minTukeyOutlierThreshSq <= maxTukeyOutlierThreshSq);
}

void IRLSConstraint::reset() {
    for (CameraConstraint& c : cameraConstraints) c.reset();
    variances.clear();
}

// Pools the squared errors of all cameras, estimates their spread from the median and clamps the
// resulting limit. The pool is a copy, so reordering it does not disturb the per-camera arrays.
float IRLSConstraint::estimateThresholdSquared() {
    variances.clear();
    for (const CameraConstraint& c : cameraConstraints)
        for (uint32_t i = 0; i < c.evaluatedCount(); ++i)
            // NaN has no place in an ordering; it ranks as the largest error.
            variances.push_back(std::isnan(c.variances[i]) ? std::numeric_limits<float>::infinity() : c.variances[i]);
    AR_ASSERT(!variances.empty());
    const uint32_t n = variances.size();
    float tukeyOutlierThreshSquared = 1e30f;
    // The correction divides by 2n - 6, which is zero for n = 3. With three or fewer errors the
    // huge starting value is kept and ends up clamped to the maximum.
    if (n > 3) {
        float* v = variances.data();
        std::nth_element(v, v + n / 2, v + n);
        float m = v[n / 2];
        if (n % 2 == 0) m = 0.5f * (m + *std::max_element(v, v + n / 2));
        // The square root brings the median back from squared to plain error size. For n = 103 and
        // m = 1 the factor is 1.025, sigma about 1.52, t about 7.12 and the squared limit about
        // 50.7; for n = 4 the factor grows to 3.5.
        const float sigma = 1.4826f * (1.0f + 5.0f / float(2 * n - 6)) * std::sqrt(m);
        const float t = 4.6851f * sigma;
        tukeyOutlierThreshSquared = t * t;
    }
    AR_ASSERT(maxTukeyOutlierThreshSq > 0);
    AR_ASSERT(tukeyOutlierThreshSquared > 0);
    // An infinite median, caused by many unusable points, also ends at the maximum here.
    if (tukeyOutlierThreshSquared > maxTukeyOutlierThreshSq)
        tukeyOutlierThreshSquared = maxTukeyOutlierThreshSq;
    else if (tukeyOutlierThreshSquared < minTukeyOutlierThreshSq)
        tukeyOutlierThreshSquared = minTukeyOutlierThreshSq;
    return tukeyOutlierThreshSquared;
}

// The order matters: errors first, then the threshold from them, then weights and cost from both.
// With update false the former threshold stays, which keeps the costs of different poses
// comparable. The result is the mean per correspondence.
float IRLSConstraint::evaluatePose(const AR::Math::SE3<float>& pose, const bool robust, const bool update) {
    for (CameraConstraint& c : cameraConstraints) c.computeErrors(pose);
    if (update) {
        const float T2 = estimateThresholdSquared();
        for (CameraConstraint& c : cameraConstraints) c.tukeyOutlierThreshSquared = T2;
    }
    float sum = 0.0f;
    uint32_t count = 0;
    for (CameraConstraint& c : cameraConstraints) {
        sum += c.sumSqWeightedReprojErr(robust);
        count += c.evaluatedCount();
    }
    // Nothing to evaluate: no cost rather than 0/0.
    return count ? sum / float(count) : 0.0f;
}

void IRLSConstraint::addConstraints(const AR::Math::SE3<float>& pose, AR::Math::Matrix<float, 6, 6>& H,
                                    AR::Math::Vector<float, 6>& g) {
    for (CameraConstraint& c : cameraConstraints) c.addConstraints(pose, H, g);
}

} // namespace VIO
