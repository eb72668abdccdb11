// Two-camera geometry of the rig: mid-point triangulation of a stereo match
// and the reprojection error of a candidate match in the second camera,
// optionally through the cameras' rolling-shutter models. Stateless.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/MidPoint.h"
#include "AR/CV/RollingShutterCorrector.h"
#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cmath>

namespace AR {
namespace CV {

template <class P>
class StereoRigUtils {
public:
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    using SE3 = AR::Math::SE3<P>;

    // The poses map one common frame into camera A and camera B; the point is
    // written in camera A's frame. False only for parallel rays.
    static bool triangulate3Dpoint(const SE3& poseA, const SE3& poseB, const V2& idealA, const V2& idealB,
                                   V3& posLocal) {
        // Camera B's ray in camera A's frame.
        const SE3 bToA = poseA * poseB.inverse();
        const V3 rayA(idealA[0], idealA[1], P(1));
        const V3 rayB = bToA.rotation().matrix() * V3(idealB[0], idealB[1], P(1));
        if (!MidPoint::twoPoints(V3(), rayA, bToA.translation(), rayB, posLocal,
                                 static_cast<MidPoint::TriangulationDetails<P>*>(nullptr))) {
            AR_LOG_DEBUG("Stereo match found parallel rays (%f %f %f), (%f %f %f)", double(rayA[0]), double(rayA[1]),
                         double(rayA[2]), double(rayB[0]), double(rayB[1]), double(rayB[2]));
            return false;
        }
        AR_ASSERT(AR::Math::isGoodVector(posLocal));
        return true;
    }

    // The error in pixels of the right observation against the point that
    // both observations triangulate to. Parallel rays are no failure: error 0.
    static bool computeStereoCorrespondenceError(const V2& pixelLeft, const V2& pixelRight,
                                                 const Camera<P>& cameraLeft, const Camera<P>& cameraRight,
                                                 const SE3& poseLeft, const SE3& poseRight, const P depthLeft,
                                                 const P depthRight, P& error,
                                                 const RollingShutterCorrector<P>* rsLeft,
                                                 const RollingShutterCorrector<P>* rsRight,
                                                 const CameraVelocity<P>* rsLeftVelocity,
                                                 const CameraVelocity<P>* rsRightVelocity) {
        using std::sqrt;
        const bool rs = rsLeft && rsRight && rsLeft->rsCorrectionEnable && rsRight->rsCorrectionEnable;
        V2 idealLeft, idealRight;
        if (rs) {
            AR_ASSERT(rsLeftVelocity && rsRightVelocity);
            // A missing velocity is a caller's fault; no velocity means no motion here.
            const CameraVelocity<P> still;
            V3 point;
            V2 pixelGS;
            if (!rsLeft->correct(point, pixelGS, idealLeft, pixelLeft, depthLeft, cameraLeft,
                                 rsLeftVelocity ? *rsLeftVelocity : still))
                return outOfUndistortableArea(AR::Common::Logger::VERBOSE, pixelLeft);
            if (!rsRight->correct(point, pixelGS, idealRight, pixelRight, depthRight, cameraRight,
                                  rsRightVelocity ? *rsRightVelocity : still))
                return outOfUndistortableArea(AR::Common::Logger::ERROR, pixelRight);
        } else {
            if (!cameraLeft.tryPixel2ideal(pixelLeft, idealLeft))
                return outOfUndistortableArea(AR::Common::Logger::VERBOSE, pixelLeft);
            if (!cameraRight.tryPixel2ideal(pixelRight, idealRight))
                return outOfUndistortableArea(AR::Common::Logger::VERBOSE, pixelRight);
        }
        V3 x;
        if (!triangulate3Dpoint(poseLeft, poseRight, idealLeft, idealRight, x)) {
            error = P(0);
            return true;
        }
        P weight(1);
        if (x[2] <= P(-5)) {
            // Far behind: most likely a point at infinity seen through noise.
            x = V3(idealLeft[0], idealLeft[1], P(1)) * P(1000);
            weight = P(0.5);
        } else if (x[2] <= P(0)) {
            return false;
        }
        const V3 xr = (poseRight * poseLeft.inverse()) * x;
        if (xr[2] <= P(0)) return false;
        V2 predicted;
        // Like the observations, the projection goes through the rolling-shutter
        // model only when both cameras have it on.
        if (rs) {
            const CameraVelocity<P> still;
            if (!rsRight->distort(predicted, xr, cameraRight, rsRightVelocity ? *rsRightVelocity : still)) {
                AR_LOG_ERROR("Stereo::computeStereoCorrespondenceError() - point %.2f %.2f is out of distortable area",
                             double(predicted[0]), double(predicted[1]));
                return false;
            }
        } else {
            const P invZ = P(1) / xr[2];
            if (!cameraRight.tryIdeal2pixel(V2(xr[0] * invZ, xr[1] * invZ), predicted)) return false;
        }
        const P dx = predicted[0] - pixelRight[0];
        const P dy = predicted[1] - pixelRight[1];
        error = weight * sqrt(dx * dx + dy * dy);
        return true;
    }

    // The same for two cameras of a rig: each with its own intrinsics, its
    // place in the rig and its rolling-shutter model at its first velocity.
    static bool computeStereoCorrespondenceError(const V2& pixel0, const V2& pixel1, const FullCamera<P>& camera0,
                                                 const FullCamera<P>& camera1, const P depth0, const P depth1,
                                                 P& error) {
        const RollingShutterCorrector<P>& rs0 = camera0.getRSCorrector();
        const RollingShutterCorrector<P>& rs1 = camera1.getRSCorrector();
        const CameraVelocity<P>* v0 = rs0.velocities().size() ? &rs0.velocities()[0] : nullptr;
        const CameraVelocity<P>* v1 = rs1.velocities().size() ? &rs1.velocities()[0] : nullptr;
        return computeStereoCorrespondenceError(pixel0, pixel1, camera0.getIntrinsics(), camera1.getIntrinsics(),
                                                camera0.getCamReferenceToLocal(), camera1.getCamReferenceToLocal(),
                                                depth0, depth1, error, &rs0, &rs1, v0, v1);
    }

private:
    static bool outOfUndistortableArea(AR::Common::Logger::LEVEL level, const V2& pixel) {
        AR_LOG(level, "Stereo::computeStereoCorrespondenceError() - point %.2f %.2f is out of undistortable area",
               double(pixel[0]), double(pixel[1]));
        return false;
    }
};

} // namespace CV
} // namespace AR
