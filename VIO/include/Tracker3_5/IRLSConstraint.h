// The pose constraint of the IRLS pose refiner: 3-D map points against their
// 2-D observations in the rig's two cameras, each camera at a fixed offset
// from the refined body pose.
//
// A pose P maps body points into the world; camera c sees a world point X at
// Xc = Cc * P^-1 * X. Each 2-D error is whitened by the correspondence's 2x2
// sqrtInformation and weighted with Tukey's biweight. The threshold is
// re-estimated from the median squared error of both cameras whenever
// evaluatePose is asked to (update) and clamped between two bounds; the
// weights of the last evaluated pose build the next normal equations, which
// turns the damped refiner into an IRLS solver.
//
// The per-correspondence work runs on a pool borrowed from the shared pool of
// worker pools; every task writes only its own record, and everything summed
// (cost, H, g, median) is summed on the calling thread in index order, so the
// results do not depend on scheduling. The views point into the caller's
// lists, which must outlive their use. One caller at a time.
#pragma once

#include "AR/CV/Correspondence.h"
#include "AR/CV/PoseRefiner.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace VIO {

// Metadata of one IRLS correspondence.
struct CorrespondenceInfo {
    int32_t featureId = -1;  // the map-point feature, -1 for none
    bool isTracked = true;   // prior weight 1.0 when set, 0.1 when clear
    // Whitens observation - projection: the inverse square root of its covariance.
    AR::Math::Matrix<float, 2, 2> sqrtInformation = AR::Math::Matrix<float, 2, 2>(AR::Math::IdentityMatrix(2));
    uint32_t reserved = 0;
};

// A world point, its normalised observation in the correspondence's camera, and its metadata.
using IRLSCorrespondence =
    AR::CV::Correspondence<AR::Math::Vector<float, 3>, AR::Math::Vector<float, 2>, CorrespondenceInfo>;

// The reprojection constraint of one camera at offset cameraOffset (body into camera).
template <class PREC, class CORRESPONDENCE>
class PointInOffsetCameraPoseConstraint {
public:
    using V2 = AR::Math::Vector<PREC, 2>;
    using V3 = AR::Math::Vector<PREC, 3>;
    using V6 = AR::Math::Vector<PREC, 6>;
    using M2x2 = AR::Math::Matrix<PREC, 2, 2>;
    using M2x6 = AR::Math::Matrix<PREC, 2, 6>;
    using M6x6 = AR::Math::Matrix<PREC, 6, 6>;
    using Pose = AR::Math::SE3<PREC>;

    // What the last evaluation found for one correspondence.
    struct CorrespondenceInfo {
        V3 point;        // X, world
        V3 transformed;  // Xc
        V2 projected;
        V2 reprojErr;    // L (observation - projected)
        PREC inverseDepth = PREC(0);
        PREC reprojVariance = PREC(0);  // |reprojErr|^2
        PREC weight = PREC(0);
        M6x6 JtJ;  // w J^T J, upper triangle only
        V6 Jte;    // w J^T e
    };

    PREC tukeyOutlierThreshSquared = PREC(1);
    Pose cameraOffset;
    AR::Common::ArrayView<const CORRESPONDENCE> correspondences;
    AR::Common::Vector<CorrespondenceInfo> correspondenceInfos;
    AR::Common::Vector<PREC> variances;

    // Points the view at corrs and sizes the records and variances to match.
    void set(const Pose& offset, AR::Common::ArrayView<const CORRESPONDENCE> corrs);
    // Empty view, records and variances.
    void reset();

    // Cc * P^-1: world into this camera.
    Pose cameraTransform(const Pose& pose) const { return cameraOffset * pose.inverse(); }

    // Fills every record but the weight and normal blocks, and variances.
    void computeErrors(const Pose& pose);
    // Projects info.transformed; fills projected, inverse depth, reprojErr and reprojVariance; returns the latter.
    static PREC project(CorrespondenceInfo& info, const V2& observation, const M2x2& L);
    // Sets every weight from its squared error and the threshold; returns the camera's summed cost
    // (the plain sum of squared errors unless robust).
    PREC sumSqWeightedReprojErr(bool robust);
    // Adds this camera's normal equations (upper triangle of H) with the stored errors and weights.
    void addConstraints(const Pose& pose, M6x6& H, V6& g);

    // d(L pi(T exp(-delta) X)) / d(delta) at delta = 0, T = cameraTransform(P): the derivative of the
    // whitened projection for the left step that the refiner applies to P.
    static void computeJacobian(const Pose& T, const CORRESPONDENCE& c, M2x6& J);
    static void computeJacobianRelatedValues(const M2x6& J, const V2& e, PREC w, M6x6& JtJ, V6& Jte);

    // Records the last evaluation covers: the smallest of the view, records and variances.
    uint32_t evaluatedCount() const;
    static PREC priorWeight(const CORRESPONDENCE& c) { return c.meta().isTracked ? PREC(1) : PREC(0.1); }
};

class IRLSConstraint : public AR::CV::AbstractPoseConstraint<float> {
public:
    using CameraConstraint = PointInOffsetCameraPoseConstraint<float, IRLSCorrespondence>;
    static constexpr int NUM_CAMERAS = 2;

    float minTukeyOutlierThreshSq = 0.0f;
    float maxTukeyOutlierThreshSq = 0.0f;
    CameraConstraint cameraConstraints[NUM_CAMERAS];
    AR::Common::Vector<float> variances;  // median scratch: camera 0's, then camera 1's

    ~IRLSConstraint() override = default;

    // Bounds of the squared Tukey threshold; a lower bound above the upper is reported and kept.
    void setDefaultTukeyOutlierThresholdSquared(float minThreshSq, float maxThreshSq);
    // Empties every camera's view, records and variances, and the scratch list.
    void reset();

    // Mean cost per correspondence at pose; leaves the errors and weights at pose in the records and,
    // with update, a new threshold in both cameras.
    float evaluatePose(const AR::Math::SE3<float>& pose, const bool robust, const bool update) override;
    void addConstraints(const AR::Math::SE3<float>& pose, AR::Math::Matrix<float, 6, 6>& H,
                        AR::Math::Vector<float, 6>& g) override;

private:
    // T^2 from the median squared error over both cameras, clamped to the bounds.
    float estimateThresholdSquared();
};

} // namespace VIO
