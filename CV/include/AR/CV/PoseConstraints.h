// Pose constraints for PoseRefiner: the reprojection constraint of a pose against 3-D
// points and their normalised observations, for a single camera or a rig (an observation
// whose metadata carries a relPose was made by the camera that relPose maps the rig frame
// into), and the weighted combination of other constraints.
//
// Residuals are weighted with Tukey's biweight; the scale is given (fixedScale) or
// estimated from the median squared residual. The vectors are sized by set(), so a
// refinement does not allocate. One run at a time.
#pragma once

#include "AR/CV/Correspondence.h"
#include "AR/CV/PoseRefiner.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <algorithm>
#include <cmath>

namespace AR {
namespace CV {

namespace PoseConstraintsHelper {

// H[i][j] += w sum_k J[k][i] J[k][j] for j >= i (lower triangle untouched) and
// g[i] += w sum_k J[k][i] r[k].
template <class PREC_L, class PREC_H>
void accumulateJacobian(const Math::Matrix<PREC_L, 2, 6>& J, const Math::Vector<PREC_L, 2>& r, PREC_L w,
                        Math::Matrix<PREC_H, 6, 6>& H, Math::Vector<PREC_H, 6>& g) {
    for (int i = 0; i < 6; ++i) {
        for (int j = i; j < 6; ++j) H(i, j) += PREC_H(w * (J(0, i) * J(0, j) + J(1, i) * J(1, j)));
        g[i] += PREC_H(w * (J(0, i) * r[0] + J(1, i) * r[1]));
    }
}

} // namespace PoseConstraintsHelper

template <class PREC_L, class PREC_H, class CORRESPONDENCE, class INDEX>
class IndexedPointObservationStereoPoseConstraint : public AbstractPoseConstraint<PREC_H> {
public:
    struct CorrespondenceInfo {
        Math::Vector<PREC_L, 3> point;     // camera frame
        Math::Vector<PREC_L, 2> projected;
        PREC_L invDepth = PREC_L(-1);
        Math::Vector<PREC_L, 2> residual;  // observation - projection
        PREC_L sqError = PREC_L(0);
        PREC_L weight = PREC_L(0);
    };

    const CORRESPONDENCE* correspondences = nullptr;
    Common::Vector<CorrespondenceInfo> infos;
    Common::Vector<PREC_L> errors;
    PREC_L tukeyThreshSquared = PREC_L(0);
    PREC_L fixedScale = PREC_L(0); // 0: estimate the scale from the residuals
    const Common::Vector<INDEX>* inliers = nullptr;

    // False (nothing changed) when n < minCount. The caller points inliers at n indices.
    bool set(const CORRESPONDENCE* corrs, unsigned int n, PREC_L scale, unsigned int minCount) {
        if (n < minCount) return false;
        correspondences = corrs;
        infos.resize(n); // new entries: zero, inverse depth -1
        errors.resize(n);
        mSelect.resize(n);
        fixedScale = scale;
        return true;
    }

    // Root-mean-square reprojection error of all listed correspondences, unweighted and
    // including those with weight 0.
    PREC_H evaluatePose(const Math::SE3<PREC_H>& pose, const bool /*weightedError*/, const bool updateScale) override {
        AR_ASSERT(inliers != nullptr);
        AR_ASSERT(this->correspondences != nullptr);
        if (!inliers || !correspondences) return PREC_H(0);
        const unsigned int n = listedCount();
        PREC_L sum = PREC_L(0);
        for (unsigned int i = 0; i < n; ++i) {
            const CORRESPONDENCE& c = correspondences[(*inliers)[i]];
            CorrespondenceInfo& info = infos[i];
            info.point = cameraPose(c, pose) * c.obj();
            project(info, c.img());
            errors[i] = info.sqError;
            sum += info.sqError;
        }
        if (updateScale) tukeyThreshSquared = estimateScaleSquared(n);
        const PREC_L c2 = tukeyThreshSquared;
        const PREC_L inv = c2 == PREC_L(0) ? PREC_L(1) : PREC_L(1) / c2;
        for (unsigned int i = 0; i < infos.size(); ++i) {
            CorrespondenceInfo& info = infos[i];
            if (info.invDepth > PREC_L(0) && info.sqError <= c2) {
                const PREC_L f = PREC_L(1) - info.sqError * inv;
                info.weight = f * f;
            } else {
                info.weight = PREC_L(0);
            }
        }
        return n ? PREC_H(std::sqrt(sum / PREC_L(n))) : PREC_H(0);
    }

    void addConstraints(const Math::SE3<PREC_H>& pose, Math::Matrix<PREC_H, 6, 6>& H,
                        Math::Vector<PREC_H, 6>& g) override {
        if (!inliers || !correspondences) return;
        const unsigned int n = listedCount();
        for (unsigned int i = 0; i < n; ++i) {
            const CorrespondenceInfo& info = infos[i];
            if (info.weight == PREC_L(0)) continue;
            Math::Matrix<PREC_L, 2, 6> J;
            computePoseJacobian(correspondences[(*inliers)[i]], pose, J);
            PoseConstraintsHelper::accumulateJacobian<PREC_L, PREC_H>(J, info.residual, info.weight, H, g);
        }
    }

    // Projection, inverse depth, residual and squared error from the info's camera-frame
    // point. A point at or behind the camera is logged and computed all the same.
    static void project(CorrespondenceInfo& info, const Math::Vector<PREC_L, 2>& obs) {
        if (!(info.point[2] > PREC_L(0)))
            AR_LOG_ERROR("Projecting point behind camera in PointObservationPoseConstraint::project");
        info.projected = CV::project(info.point, info.invDepth);
        info.residual = obs - info.projected;
        info.sqError = Math::sqrLength(info.residual);
    }

    // Derivative of the projection with respect to the left step of the (rig) pose.
    static void computePoseJacobian(const CORRESPONDENCE& c, const Math::SE3<PREC_H>& pose,
                                    Math::Matrix<PREC_L, 2, 6>& J) {
        const Math::Vector<PREC_L, 3> p = pose * c.obj();
        const Math::SE3<float>* rel = c.meta().relPose;
        if (!rel) {
            const PREC_L iz = PREC_L(1) / p[2];
            const PREC_L a = p[0] * iz, b = p[1] * iz;
            J = Math::Matrix<PREC_L, 2, 6>(iz, PREC_L(0), -a * iz, -a * b, PREC_L(1) + a * a, -b, PREC_L(0), iz,
                                           -b * iz, -PREC_L(1) - b * b, a * b, a);
            return;
        }
        const Math::Vector<PREC_L, 3> pc = (*rel) * p;
        const PREC_L iz = PREC_L(1) / pc[2];
        const PREC_L a = pc[0] * iz, b = pc[1] * iz;
        const Math::Matrix<PREC_L, 2, 3> d(iz, PREC_L(0), -a * iz, PREC_L(0), iz, -b * iz);
        const Math::Matrix<PREC_L, 2, 3> dr = d * rel->rotation().matrix();
        // -[p]x: the derivative of w x p with respect to w.
        const Math::Matrix<PREC_L, 3, 3> minusCross(PREC_L(0), p[2], -p[1], -p[2], PREC_L(0), p[0], p[1], -p[0],
                                                    PREC_L(0));
        const Math::Matrix<PREC_L, 2, 3> drot = dr * minusCross;
        for (int r = 0; r < 2; ++r)
            for (int k = 0; k < 3; ++k) {
                J(r, k) = dr(r, k);
                J(r, 3 + k) = drot(r, k);
            }
    }

private:
    // The indices to use; a list longer than the entries set() made room for is cut
    // (reported), so nothing is read or written past them.
    unsigned int listedCount() const {
        const unsigned int n = inliers->size();
        if (n <= infos.size()) return n;
        AR_LOG_ERROR("inlier list of %u entries exceeds the %u set correspondences", n, unsigned(infos.size()));
        return infos.size();
    }

    static Math::SE3<PREC_H> cameraPose(const CORRESPONDENCE& c, const Math::SE3<PREC_H>& pose) {
        const Math::SE3<float>* rel = c.meta().relPose;
        return rel ? Math::SE3<PREC_H>(*rel) * pose : pose;
    }

    // Squared Tukey threshold from the median of the first n squared errors.
    PREC_L estimateScaleSquared(unsigned int n) {
        if (fixedScale != PREC_L(0)) return fixedScale * fixedScale;
        if (n <= 3) return PREC_L(1e30);
        PREC_L* s = mSelect.data();
        std::copy(errors.begin(), errors.begin() + n, s);
        const unsigned int mid = n / 2;
        std::nth_element(s, s + mid, s + n);
        PREC_L m = s[mid];
        if (n % 2 == 0) m = (m + *std::max_element(s, s + mid)) / PREC_L(2);
        const PREC_L sigma = PREC_L(1.4826) * (PREC_L(1) + PREC_L(5) / PREC_L(2 * int(n) - 6)) * std::sqrt(m);
        const PREC_L c = PREC_L(4.6851) * sigma;
        return c * c;
    }

    Common::Vector<PREC_L> mSelect; // scratch of the median selection
};

// A weighted sum of other pose constraints (not owned; they outlive it): the
// error is the weighted sum of the members' errors, the normal equations the
// weighted sum of theirs.
template <class P>
class CombinedPoseConstraint : public AbstractPoseConstraint<P> {
public:
    ~CombinedPoseConstraint() override = default;

    void addConstraint(AbstractPoseConstraint<P>* constraint, const P weight) {
        constraints.push_back(constraint);
        weights.push_back(weight);
        errors.resize(constraints.size());
        AR_ASSERT(constraints.size() == weights.size());
    }

    P evaluatePose(const Math::SE3<P>& pose, const bool weightedError, const bool updateScale) override {
        if (!AR_CHECK(constraints.size() == weights.size() && constraints.size() == errors.size())) return P(0);
        P sum(0);
        for (unsigned k = 0; k < constraints.size(); ++k) {
            errors[k] = constraints[k]->evaluatePose(pose, weightedError, updateScale);
            sum += weights[k] * errors[k];
        }
        return sum;
    }

    void addConstraints(const Math::SE3<P>& pose, Math::Matrix<P, 6, 6>& H, Math::Vector<P, 6>& g) override {
        if (!AR_CHECK(constraints.size() == weights.size() && constraints.size() == errors.size())) return;
        for (unsigned k = 0; k < constraints.size(); ++k) {
            Math::Matrix<P, 6, 6> h;
            Math::Vector<P, 6> v;
            constraints[k]->addConstraints(pose, h, v);
            const P w = weights[k];
            for (int i = 0; i < 6; ++i) {
                for (int j = 0; j < 6; ++j) H(i, j) += w * h(i, j);
                g[i] += w * v[i];
            }
        }
    }

    Common::Vector<AbstractPoseConstraint<P>*> constraints;
    Common::Vector<P> weights;
    Common::Vector<P> errors;
};

} // namespace CV
} // namespace AR
