// Functors of the calibration constraints whose intrinsics are variables.
//
// FullCameraConstraint: one observed pixel of a map point; its residual is the
// projection through keyframe pose, extrinsics and the camera's intrinsics
// minus the observation, in pixels. For cameras without tangential distortion
// evaluate_int gives hand-derived Jacobians for every distortion model; the
// call operator, a template over its scalar, serves the cost on float and the
// Jacobian on ad scalars for cameras with tangential distortion (a point not
// in front of MIN_DEPTH gets the penalty pair of pointBehindCamPenalty).
//
// CameraWeightConstraint: the prior that holds a camera's intrinsics near a
// snapshot, one weighted residual per intrinsics entry except fy (a step moves
// fx and fy together). Differentiated automatically.
#pragma once

#include "AR/CV/Camera/CameraModel.h"
#include "AR/CV/CameraCalibration/CameraCalibrationHelper.h"
#include "AR/CV/CameraCalibration/CameraModel.h"
#include "AR/CV/CameraCalibration/OptimizableCam.h"
#include "AR/CV/CameraCalibration/RadialDistortionDerivatives.h"
#include "AR/CV/Constraints/ConstraintHelper.h"
#include "AR/Common/Logger.h"
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"
#include "AR/Math/ad.h"

#include <array>

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P>
struct FullCameraConstraint {
    using Residual = AR::Math::Vector<P, 2>;
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    using SE3 = AR::Math::SE3<P>;
    using Shared = CalibrationConstraintShared<P>;
    using PointJ = typename Shared::PointJ;
    using PoseJ = typename Shared::PoseJ;
    using FixedPoseJ = typename Shared::FixedPoseJ;
    using Basis = typename Shared::Basis;
    template <DistortionModel M, bool TANG>
    using CameraJ = AR::Math::Matrix<P, 2, OptimizableCam<P, M, TANG>::DIMS>;
    template <DistortionModel M>
    using IntrinsicsJ = CameraJ<M, false>;

    static constexpr P MIN_DEPTH = P(0.02);

    FullCameraConstraint() = default;
    explicit FullCameraConstraint(const V2& observedPixel) : observedPixel(observedPixel) {}

    // The distortion factor f(r2), df/dr2 and df/dc_i of the model's own
    // coefficients, without a run-time branch on the model.
    template <DistortionModel M>
    static P distortionWithDerivatives(const CamModel::CameraModel<P>& model, P r2, AR::Math::Vector<P, 6>& dc,
                                       P& ds) {
        dc = AR::Math::ZeroVector;
        ds = P(0);
        if constexpr (M == LINEAR) {
            return P(1);
        } else if constexpr (M == FISHEYE_1_PARAMETER) {
            return DistortionDerivatives<P, FISHEYE_1_PARAMETER>{model}.distortionFactorFisheye1Parameter(r2, dc, ds);
        } else if constexpr (M == FISHEYE_4_PARAMETERS) {
            return DistortionDerivatives<P, FISHEYE_4_PARAMETERS>{model}.distortionFactorFisheye4Parameters(r2, dc,
                                                                                                             ds);
        } else {
            return RadialDerivatives<P>{model}.distortionFactorRadial(r2, dc, ds);
        }
    }

    // Residual (always) and the requested Jacobians. E is the camera's
    // extrinsics transform (for a fixed-length extrinsics the transform inside
    // it, with its basis), B the keyframe pose. Only the non-null outputs are
    // written; the intrinsics columns of parameters the set holds are zero.
    template <DistortionModel M>
    void evaluate_int(Residual& residual, const V3& X, const SE3& E, const SE3& B,
                      const OptimizableCam<P, M, false>& camera, PointJ* J_point, PoseJ* J_c2l,
                      FixedPoseJ* J_c2l_fixed, PoseJ* J_pose, const Basis* basis, IntrinsicsJ<M>* J_intrinsics) const {
        AR_ASSERT(!camera.hasTangentialDistortion() && "Analytic derivatives not available for tangential distortion");
        const CamModel::CameraModel<P>& model = camera.model;
        const P fx = model.mFocalLength[0], fy = model.mFocalLength[1];
        const P cx = model.mPrincipalPoint[0], cy = model.mPrincipalPoint[1];
        const V3 Y = B * X;
        V3 Z = E * Y;
        correctPointsBehindCamera(Z, MIN_DEPTH);
        const P q = P(1) / Z[2];
        const P xn = Z[0] * q, yn = Z[1] * q;
        const P r2 = xn * xn + yn * yn;
        if (!J_point && !J_c2l && !J_c2l_fixed && !J_pose && !J_intrinsics) {
            const P d = model.distortionFactor(r2);
            residual[0] = fx * (xn * d) + cx - observedPixel[0];
            residual[1] = fy * (yn * d) + cy - observedPixel[1];
            return;
        }
        V2 x;
        AR::Math::Matrix<P, 2, 3> Jn;
        projectionDerivative(Z, x, Jn);
        AR::Math::Vector<P, 6> g;
        P fd;
        const P f = distortionWithDerivatives<M>(model, r2, g, fd);
        residual[0] = cx + f * (fx * xn + P(0) * yn) - observedPixel[0];
        residual[1] = cy + f * (P(0) * xn + fy * yn) - observedPixel[1];
        const P d00 = f + P(2) * xn * xn * fd, d01 = P(2) * xn * yn * fd, d11 = f + P(2) * yn * yn * fd;
        // J_Z = K D J_n.
        AR::Math::Matrix<P, 2, 3> JZ;
        for (int j = 0; j < 3; ++j) {
            JZ(0, j) = fx * (d00 * Jn(0, j) + d01 * Jn(1, j));
            JZ(1, j) = fy * (d01 * Jn(0, j) + d11 * Jn(1, j));
        }
        Shared::computeJacobians(JZ, E, B, Y, Z, J_point, J_c2l, J_c2l_fixed, J_pose, basis);
        if (J_intrinsics) {
            IntrinsicsJ<M>& J = *J_intrinsics;
            J(0, 0) = xn * f;
            J(0, 1) = P(1);
            J(0, 2) = P(0);
            J(1, 0) = yn * f;
            J(1, 1) = P(0);
            J(1, 2) = P(1);
            for (int i = 0; i < OptimizableCam<P, M, false>::NUM_COEFFS; ++i) {
                J(0, uint32_t(3 + i)) = fx * xn * g[i];
                J(1, uint32_t(3 + i)) = fy * yn * g[i];
            }
            zeroFrozenColumns(camera, J);
        }
    }

    // A parameter the step rule will not move gets a zero column, so the
    // solver's step for the freed ones is that of the problem it solves.
    template <DistortionModel M>
    static void zeroFrozenColumns(const OptimizableCam<P, M, false>& camera, IntrinsicsJ<M>& J) {
        const IntrinsicParamSet* set = camera.paramSet;
        const bool focal = set && set->focalLength, principal = set && set->principalPoint;
        int freed = set ? set->numDistortionParams : 0;
        if (freed > OptimizableCam<P, M, false>::NUM_COEFFS) freed = OptimizableCam<P, M, false>::NUM_COEFFS;
        for (uint32_t row = 0; row < 2; ++row) {
            if (!focal) J(row, 0) = P(0);
            if (!principal) J(row, 1) = J(row, 2) = P(0);
            for (int i = freed < 0 ? 0 : freed; i < OptimizableCam<P, M, false>::NUM_COEFFS; ++i)
                J(row, uint32_t(3 + i)) = P(0);
        }
    }

    // The forms the constraint sets call, one per extrinsics kind, for a
    // camera with or without tangential terms.
    template <DistortionModel M, bool TANG>
    void evaluate(Residual& residual, const V3& X, const AR::Math::FixedLengthSE3<P>& E, const SE3& B,
                  const OptimizableCam<P, M, TANG>& camera, PointJ* J_point, FixedPoseJ* J_c2l_fixed, PoseJ* J_pose,
                  CameraJ<M, TANG>* J_intrinsics) const {
        evaluateEither(residual, X, E.se3(), B, camera, J_point, nullptr, J_c2l_fixed, J_pose, &E.basis(),
                       J_intrinsics);
    }
    template <DistortionModel M, bool TANG>
    void evaluate(Residual& residual, const V3& X, const SE3& E, const SE3& B,
                  const OptimizableCam<P, M, TANG>& camera, PointJ* J_point, PoseJ* J_c2l, PoseJ* J_pose,
                  CameraJ<M, TANG>* J_intrinsics) const {
        evaluateEither(residual, X, E, B, camera, J_point, J_c2l, nullptr, J_pose, nullptr, J_intrinsics);
    }
    template <DistortionModel M, bool TANG>
    void evaluateEither(Residual& residual, const V3& X, const SE3& E, const SE3& B,
                        const OptimizableCam<P, M, TANG>& camera, PointJ* J_point, PoseJ* J_c2l,
                        FixedPoseJ* J_c2l_fixed, PoseJ* J_pose, const Basis* basis,
                        CameraJ<M, TANG>* J_intrinsics) const {
        if constexpr (TANG)
            evaluateTangential(residual, X, E, B, camera, J_point, J_c2l, J_c2l_fixed, J_pose, basis, J_intrinsics);
        else
            evaluate_int(residual, X, E, B, camera, J_point, J_c2l, J_c2l_fixed, J_pose, basis, J_intrinsics);
    }

    // The residual of operator() for a camera with tangential terms, and its
    // Jacobians by the chain rule: the camera's part differentiated
    // automatically in the local point and the intrinsics only (3 + DIMS
    // lanes), the transforms' part in closed form. The same derivatives as
    // differentiating operator() in every variable at once, at a fraction of
    // the lanes.
    template <DistortionModel M>
    void evaluateTangential(Residual& residual, const V3& X, const SE3& E, const SE3& B,
                            const OptimizableCam<P, M, true>& camera, PointJ* J_point, PoseJ* J_c2l,
                            FixedPoseJ* J_c2l_fixed, PoseJ* J_pose, const Basis* basis,
                            CameraJ<M, true>* J_intrinsics) const {
        const V3 Y = B.rotation().matrix() * X + B.translation();
        const V3 Z = E.rotation().matrix() * Y + E.translation();
        if (!J_point && !J_c2l && !J_c2l_fixed && !J_pose && !J_intrinsics) {
            const V2 predicted = projectLocal(Z, camera);
            residual[0] = predicted[0] - observedPixel[0];
            residual[1] = predicted[1] - observedPixel[1];
            return;
        }
        constexpr int D = OptimizableCam<P, M, true>::DIMS;
        using A = AR::Math::ad<P, 3 + D>;
        AR::Math::Vector<A, 3> Za;
        for (int i = 0; i < 3; ++i) Za[i] = A::variable(Z[i], i);
        const auto cam = AR::Math::Optimization::ad_traits<3 + D, OptimizableCam<P, M, true>>::make(&camera, 3);
        const AR::Math::Vector<A, 2> predicted = projectLocal(Za, cam);
        typename Shared::M23 JZ;
        for (int i = 0; i < 2; ++i) {
            residual[i] = predicted[i].v - observedPixel[i];
            for (int j = 0; j < 3; ++j) JZ(uint32_t(i), uint32_t(j)) = predicted[i].d[j];
            if (J_intrinsics)
                for (int j = 0; j < D; ++j) (*J_intrinsics)(uint32_t(i), uint32_t(j)) = predicted[i].d[3 + j];
        }
        Shared::computeJacobians(JZ, E, B, Y, Z, J_point, J_c2l, J_c2l_fixed, J_pose, basis);
    }

    // Predicted minus observed pixel through keyframe pose, extrinsics (an SE3, or a
    // fixed-length transform whose pose is used) and camera, with tangential terms.
    template <class T, class Extrinsics, class Cam>
    void operator()(AR::Math::Vector<T, 2>& residual, const AR::Math::Vector<T, 3>& point,
                    const Extrinsics& extrinsics, const AR::Math::SE3<T>& keyframePose, const Cam& camera) const {
        // The point through one transform, then the other: composing the two
        // would multiply and orthonormalise 3x3 matrices, of derivatives when
        // differentiated.
        const AR::Math::SE3<T>& E = poseOf(extrinsics);
        const AR::Math::Vector<T, 3> local =
            E.rotation().matrix() * (keyframePose.rotation().matrix() * point + keyframePose.translation()) +
            E.translation();
        const AR::Math::Vector<T, 2> predicted = projectLocal(local, camera);
        residual[0] = predicted[0] - T(observedPixel[0]);
        residual[1] = predicted[1] - T(observedPixel[1]);
    }

    // The pixel of a point in the camera's frame, or the penalty pair when it
    // is not in front of MIN_DEPTH (nor when its depth is not a number).
    template <class T, class Cam>
    AR::Math::Vector<T, 2> projectLocal(const AR::Math::Vector<T, 3>& v3dlocal, const Cam& camera) const {
        if (!(v3dlocal[2] > MIN_DEPTH)) return pointBehindCamPenalty(v3dlocal);
        if (!(CamModel::scalarValue(v3dlocal[2]) > 0)) AR_REPORT("P(v3dlocal(2)) > 0");
        if constexpr (AR::Math::IsAD<T>::value) {
            const AR::Math::Vector<T, 2> x = AR::Math::project(v3dlocal);
            const std::array<T, 2> pixel = camera.model.idealToPixel(std::array<T, 2>{x[0], x[1]}, true);
            return AR::Math::Vector<T, 2>(pixel[0], pixel[1]);
        } else {
            const CamModel::CameraModel<T>& m = camera.model;
            const T iz = T(1) / v3dlocal[2];
            const T x = v3dlocal[0] * iz;
            const T y = v3dlocal[1] * iz;
            const T r2 = x * x + y * y;
            const T d = m.distortionFactor(r2);
            const T p1 = m.mTangentialCoeffs[0];
            const T p2 = m.mTangentialCoeffs[1];
            const T xd = x * d + T(2) * p1 * x * y + p2 * (r2 + T(2) * x * x);
            const T yd = y * d + p1 * (r2 + T(2) * y * y) + T(2) * p2 * x * y;
            return AR::Math::Vector<T, 2>(m.mPrincipalPoint[0] + m.mFocalLength[0] * xd,
                                          m.mPrincipalPoint[1] + m.mFocalLength[1] * yd);
        }
    }

    V2 observedPixel;

private:
    template <class T>
    static const AR::Math::SE3<T>& poseOf(const AR::Math::SE3<T>& pose) {
        return pose;
    }
    template <class T>
    static AR::Math::SE3<T> poseOf(const AR::Math::FixedLengthSE3<T>& pose) {
        return pose.se3();
    }
};

template <class P, DistortionModel DISTORTION_MODEL, bool TANG_DIST>
struct CameraWeightConstraint {
    using Camera = OptimizableCam<P, DISTORTION_MODEL, TANG_DIST>;
    static constexpr int DIMS = Camera::DIMS;

    // residual = weight * (current - snapshot) per intrinsics entry.
    template <class T>
    void operator()(AR::Math::Vector<T, DIMS>& residual, const OptimizableCam<T, DISTORTION_MODEL, TANG_DIST>& c) const {
        const CamModel::CameraModel<T>& m = c.model;
        const CamModel::CameraModel<P>& m0 = initialCamera.model;
        residual[0] = T(focalLengthWeight) * (m.mFocalLength[0] - T(m0.mFocalLength[0]));
        residual[1] = T(principalPointWeight) * (m.mPrincipalPoint[0] - T(m0.mPrincipalPoint[0]));
        residual[2] = T(principalPointWeight) * (m.mPrincipalPoint[1] - T(m0.mPrincipalPoint[1]));
        for (int i = 0; i < Camera::NUM_COEFFS; ++i)
            residual[3 + i] = T(distortionWeight) * (m.mRadialCoeffs[size_t(i)] - T(m0.mRadialCoeffs[size_t(i)]));
        if constexpr (TANG_DIST) {
            for (int i = 0; i < 2; ++i)
                residual[3 + Camera::NUM_COEFFS + i] =
                    T(distortionWeight) * (m.mTangentialCoeffs[size_t(i)] - T(m0.mTangentialCoeffs[size_t(i)]));
        }
    }

    Camera initialCamera;
    float focalLengthWeight = 0;
    float principalPointWeight = 0;
    float distortionWeight = 0;
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
