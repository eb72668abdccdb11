// Reprojection with fixed intrinsics. ProjectionConstraint undistorts its
// measurement once, when built, through the camera the round starts from, and
// keeps the ideal (normalised) observation with the square root of its
// information; a solve then compares the plain pinhole projection of the map
// point with it, so no distortion model is evaluated again. Residuals are in
// normalised coordinates scaled by that square root.
//
// ProjectionConstraintManager owns the constraints of one set-up; the system
// holds them by address, so its storage is reserved before the first add and
// never grows while a system refers to it.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/CameraCalibration/CameraCalibrationHelper.h"
#include "AR/CV/CameraCalibration/Extrinsics.h"
#include "AR/CV/Constraints/ConstraintHelper.h"
#include "AR/Common/Logger.h"
#include "AR/Math/FixedLengthSE3.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/SE3.h"
#include "AR/Math/SVD.h"
#include "AR/Math/Vector.h"

#include <string>
#include <vector>

namespace AR {
namespace CV {
namespace CameraCalibration {

template <class P>
struct ProjectionConstraint {
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    using SE3 = AR::Math::SE3<P>;
    using Shared = CalibrationConstraintShared<P>;
    using PointJ = typename Shared::PointJ;
    using PoseJ = typename Shared::PoseJ;
    using FixedPoseJ = typename Shared::FixedPoseJ;
    using Basis = typename Shared::Basis;

    static constexpr P MIN_DEPTH = P(0.02);

    // Failure leaves idealObservation at (-1, -1).
    ProjectionConstraint(const V2& measurement, const Camera<P>& camera);

    bool isValid() const { return !(idealObservation[0] == P(-1) && idealObservation[1] == P(-1)); }

    void evaluate_int(V2& residual, const V3& X, const SE3& E, const SE3& Pose, PointJ* J_point, PoseJ* J_c2l,
                      FixedPoseJ* J_c2l_fixed, PoseJ* J_pose, const Basis* basis) const {
        const V3 q = Pose * X;
        V3 X_l = E * q;
        correctPointsBehindCamera(X_l, MIN_DEPTH);
        V2 x;
        AR::Math::Matrix<P, 2, 3> Jpi;
        projectionDerivative(X_l, x, Jpi);
        const P e0 = x[0] - idealObservation[0];
        const P e1 = x[1] - idealObservation[1];
        const AR::Math::Matrix<P, 2, 2>& S = sqrtFeatMeasInfo;
        residual[0] = S(0, 0) * e0 + S(0, 1) * e1;
        residual[1] = S(1, 0) * e0 + S(1, 1) * e1;
        if (!J_point && !J_c2l && !J_c2l_fixed && !J_pose) return;
        AR::Math::Matrix<P, 2, 3> A;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j) A(i, j) = S(i, 0) * Jpi(0, j) + S(i, 1) * Jpi(1, j);
        Shared::computeJacobians(A, E, Pose, q, X_l, J_point, J_c2l, J_c2l_fixed, J_pose, basis);
    }

    // The forms the constraint sets call: a fixed-length extrinsics hands over
    // its transform and its basis.
    void evaluate(V2& residual, const V3& X, const AR::Math::FixedLengthSE3<P>& E, const SE3& Pose, PointJ* J_point,
                  FixedPoseJ* J_c2l_fixed, PoseJ* J_pose) const {
        evaluate_int(residual, X, E.se3(), Pose, J_point, nullptr, J_c2l_fixed, J_pose, &E.basis());
    }
    void evaluate(V2& residual, const V3& X, const SE3& E, const SE3& Pose, PointJ* J_point, PoseJ* J_c2l,
                  PoseJ* J_pose) const {
        evaluate_int(residual, X, E, Pose, J_point, J_c2l, nullptr, J_pose, nullptr);
    }

    V2 idealObservation;
    AR::Math::Matrix<P, 2, 2> sqrtFeatMeasInfo;
};

namespace detail {

// Failures next to the image border are common and not worth a line.
template <class P>
bool insideMargin(const AR::Math::Vector<P, 2>& m, const Camera<P>& camera) {
    const int W = int(camera.getSize()[0]);
    const int H = int(camera.getSize()[1]);
    return m[0] >= P(50) && m[0] < P(W - 50) && m[1] >= P(50) && m[1] < P(H - 50);
}

} // namespace detail

template <class P>
ProjectionConstraint<P>::ProjectionConstraint(const V2& measurement, const Camera<P>& camera)
    : idealObservation(P(-1), P(-1)), sqrtFeatMeasInfo() {
    using AR::Common::Logger;
    const Logger& logger = Logger::getInstance();
    const bool info = logger.getLevel() > Logger::DEBUG && detail::insideMargin(measurement, camera);
    V2 ideal;
    if (!camera.tryPixel2ideal(measurement, ideal)) {
        if (info) AR::Common::logMultilineString("Cannot undistort " + AR::Math::to_string(measurement), Logger::INFO);
        return;
    }
    V2 p;
    if (!camera.tryIdeal2pixel(ideal, p)) {
        if (info)
            AR::Common::logMultilineString("Cannot distort ideal coordinate " + AR::Math::to_string(ideal),
                                           Logger::INFO);
        return;
    }
    const P dx = p[0] - measurement[0];
    const P dy = p[1] - measurement[1];
    if (!(dx * dx + dy * dy <= P(1))) {
        if (logger.getLevel() >= Logger::WARNING)
            AR::Common::logMultilineString("Re-distorted pixel location does not match original location: " +
                                               AR::Math::to_string(p) + " != " + AR::Math::to_string(measurement),
                                           Logger::WARNING);
        return;
    }
    AR::Math::Matrix<P, 2, 2> sigma;
    if (!camera.tryUndistortFeatMeasCov(measurement, P(1), ideal, sigma)) {
        if (info)
            AR::Common::logMultilineString("Cannot undistort covariance at " + AR::Math::to_string(measurement),
                                           Logger::INFO);
        return;
    }
    if (!AR::Math::matrixInvSqrt(sigma, sqrtFeatMeasInfo, true)) {
        if (logger.getLevel() >= Logger::WARNING)
            AR::Common::logMultilineString("Matrix inverse sqrt failed on " + AR::Math::to_string(sigma),
                                           Logger::WARNING);
        return;
    }
    if (logger.getLevel() >= Logger::VERBOSE) {
        AR::Common::logMultilineString("idealObservation=" + AR::Math::to_string(ideal), Logger::VERBOSE);
        AR::Common::logMultilineString("sqrtFeatMeasInfo=" + AR::Math::to_string(sqrtFeatMeasInfo), Logger::VERBOSE);
    }
    idealObservation = ideal;
}

template <class P>
class ProjectionConstraintManager {
public:
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    using SE3 = AR::Math::SE3<P>;
    using System = AR::Math::Optimization::System<P>;
    using WeightFunction = AR::Math::Optimization::WeightFunction<P>;

    // One observation. Every call that finds a free slot uses it, accepted or
    // not. False when nothing was registered: no slot left (storing would move
    // the constraints a system holds), the measurement could not be
    // undistorted, or the point is not more than 0.02 in front of the camera.
    bool addConstraint(System& system, const V2& measurement, const Camera<P>& camera, V3& point,
                       Extrinsics<P>& extrinsics, SE3& pose, bool optimizeExtrinsics, bool optimizePoint,
                       WeightFunction* weight) {
        if (!(projectionMemoryOwner.size() < projectionMemoryOwner.capacity())) {
            AR::Common::logError("projectionMemoryOwner.size() < projectionMemoryOwner.capacity()", __FILE__,
                                 __PRETTY_FUNCTION__, __LINE__);
            return false;
        }
        projectionMemoryOwner.emplace_back(measurement, camera);
        const ProjectionConstraint<P>& c = projectionMemoryOwner.back();
        if (!c.isValid()) return false;
        const SE3 E = extrinsics.activeSE3();
        const V3 q = pose * point;
        const AR::Math::Matrix<P, 3, 3>& RE = E.rotation().matrix();
        const P z = RE(2, 0) * q[0] + RE(2, 1) * q[1] + RE(2, 2) * q[2] + E.translation()[2];
        if (!(z > ProjectionConstraint<P>::MIN_DEPTH)) return false;
        if (extrinsics.isFixedLength()) {
            system.template add<2>(c, point, extrinsics.fixedLengthSE3, pose, weight);
            if (!optimizeExtrinsics) system.setConstant(extrinsics.fixedLengthSE3);
        } else {
            system.template add<2>(c, point, extrinsics.se3, pose, weight);
            if (!optimizeExtrinsics) system.setConstant(extrinsics.se3);
        }
        if (!optimizePoint) system.setConstant(point);
        return true;
    }

    // Emptied and reserved by its owner before a set-up adds constraints.
    std::vector<ProjectionConstraint<P>> projectionMemoryOwner;
};

} // namespace CameraCalibration
} // namespace CV
} // namespace AR
