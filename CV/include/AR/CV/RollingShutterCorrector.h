// AR::CV::RollingShutterCorrector: a constant-velocity model of a rolling
// shutter. Row r is exposed (r - reference row) line times after the frame's
// time; T(t) = (exp([t w]x), t v) maps the camera frame of that row into the
// global-shutter frame of the reference row. correct() turns an observed
// pixel at a known depth into the global-shutter point; distort() predicts the
// rolling-shutter pixel of a global-shutter point by iterating on the row.
//
// All but setVelocity are const and may run concurrently.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cmath>
#include <string>

namespace AR {
namespace CV {

// Turns per-second camera motion into per-row motion and uses it to move points between the frame
// of the row that saw them and the frame of the reference row. Correction normalises the pixel,
// finds its depth along the ray, applies the row's transform and projects again; distortion starts
// from the plain projection and repeats the opposite motion until the row settles. The overloads
// taking an index look up a stored velocity, while the others use the one passed in. The enable
// flag has to be set before transforms or setVelocity are used, and the line time before
// setVelocity.
template <class P>
struct CameraVelocity {
    AR::Math::Vector<P, 3> linear;  // translation per row
    AR::Math::Vector<P, 3> angular; // rotation vector per row
};

template <class P>
class RollingShutterCorrector {
public:
    using V2 = AR::Math::Vector<P, 2>;
    using V3 = AR::Math::Vector<P, 3>;
    using IntrinsicCamera = Camera<P>;
    using SE3Pose = AR::Math::SE3<P>;
    using Velocities = AR::Common::SmallVector<CameraVelocity<P>, 8>;

    // One entry exists from the start, so index 0 can be used before the list is grown.
    RollingShutterCorrector() { mVelocities.push_back(CameraVelocity<P>()); }

    // The methods only assert this flag and do not branch on it, so callers choose the path, as
    // computeStereoCorrespondenceError does by testing it on both cameras.
    bool rsCorrectionEnable = false;

    P getLineTime() const { return mLineTime; }
    void setLineTime(P lineTime) { mLineTime = lineTime; }
    P getReferenceRow() const { return mReferenceRow; }
    void setReferenceRow(P row) { mReferenceRow = row; }
    // Entries written through this reference must already be per row, because the line time is
    // applied only in setVelocity. Further entries are also added here.
    Velocities& velocities() { return mVelocities; }
    const Velocities& velocities() const { return mVelocities; }

    // Scales by the line time held at the moment of the call, so a later setLineTime leaves stored
    // entries unchanged. With a line time of 0.00002, a linear velocity of 0.5 is stored as
    // 0.00001 per row. The index must name an existing entry; nothing is appended.
    void setVelocity(const V3& linearVelocity, const V3& angularVelocity, const int index) {
        AR_ASSERT(rsCorrectionEnable);
        CameraVelocity<P>& v = mVelocities[uint32_t(index)];
        v.linear = linearVelocity * mLineTime;
        v.angular = angularVelocity * mLineTime;
    }

    SE3Pose getRSTransform(const P row, const bool inverse, const int index) const {
        AR_ASSERT(rsCorrectionEnable);
        return getRSTransform(row, inverse, mVelocities[uint32_t(index)]);
    }

    SE3Pose getRSTransform(const P row, const bool inverse, const CameraVelocity<P>& velocity) const {
        using std::cos;
        using std::sin;
        using std::sqrt;
        AR_ASSERT(rsCorrectionEnable);
        // Signed row offset: with reference row 240, row 300 gives 60 and row 200 gives -40. The
        // reference row itself gives the identity.
        P t = row - mReferenceRow;
        if (inverse) t = -t;
        const V3 th = velocity.angular * t;
        const P s = th[0] * th[0] + th[1] * th[1] + th[2] * th[2];
        // Limits of sin(n)/n and (1 - cos(n))/n^2 at zero angle, kept when s is 0 so that nothing
        // is divided by zero.
        P a(1), b(0.5);
        if (s > P(0)) {
            const P n = sqrt(s);
            // For small angles 1 - cos(n) loses its digits to cancellation, so two series terms
            // replace it. At n = 0.01, s is 0.0001 and b is about 0.4999958.
            if (n < P(0.01)) {
                a = P(1) - s / P(6);
                b = P(0.5) - s / P(24);
            } else {
                a = sin(n) / n;
                b = (P(1) - cos(n)) / s;
            }
        }
        const P x = th[0], y = th[1], z = th[2];
        // Rodrigues' formula written out: I + a[th]x + b[th]x^2.
        const AR::Math::Matrix<P, 3, 3> r(P(1) - b * (y * y + z * z), b * x * y - a * z, a * y + b * x * z, //
                                          a * z + b * x * y, P(1) - b * (x * x + z * z), b * y * z - a * x, //
                                          b * x * z - a * y, a * x + b * y * z, P(1) - b * (x * x + y * y));
        return SE3Pose(AR::Math::SO3<P>(r, AR::Math::detail::NoEnforce()), velocity.linear * t);
    }

    // Solves for the scale along the row camera's ray that makes the transformed point's z equal
    // depth. Depth is therefore measured in the reference row's frame: without rotation, depth 2
    // and z translation 0.1 give 1.9.
    P findDepthWithRS(const P depth, const SE3Pose& T, const V2& ideal) const {
        AR_ASSERT(rsCorrectionEnable);
        const AR::Math::Matrix<P, 3, 3>& r = T.rotation().matrix();
        const P rmz = r(2, 0) * ideal[0] + r(2, 1) * ideal[1] + r(2, 2);
        return (depth - T.translation()[2]) / rmz;
    }

    // The pixel only supplies the row; ideal must be the normalised form of that same pixel. The
    // resulting z equals depth up to rounding, so depth must be non-zero for the division.
    bool pixel2CorrectedCameraCoords(V3& pointGS, V2& idealGS, const V2& ideal, const V2& pixel, const P depth,
                                     const CameraVelocity<P>& velocity) const {
        const SE3Pose T = getRSTransform(pixel[1], false, velocity);
        const P lambda = findDepthWithRS(depth, T, ideal);
        // Written as a negation so that NaN is rejected along with zero and negative scales.
        if (!(lambda > P(0))) return false;
        pointGS = T * V3(lambda * ideal[0], lambda * ideal[1], lambda);
        idealGS = V2(pointGS[0] / pointGS[2], pointGS[1] / pointGS[2]);
        return true;
    }

    bool correct(V3& pointGS, V2& pixelGS, V2& idealGS, const V2& pixel, const P depth,
                 const IntrinsicCamera& camera, const int index) const {
        AR_ASSERT(rsCorrectionEnable);
        return correct(pointGS, pixelGS, idealGS, pixel, depth, camera, mVelocities[uint32_t(index)]);
    }

    bool correct(V3& pointGS, V2& pixelGS, V2& idealGS, const V2& pixel, const P depth,
                 const IntrinsicCamera& camera, const CameraVelocity<P>& velocity) const {
        AR_ASSERT(rsCorrectionEnable);
        if (depth <= P(0)) return false;
        V2 ideal;
        if (!camera.tryPixel2ideal(pixel, ideal)) return false;
        if (!pixel2CorrectedCameraCoords(pointGS, idealGS, ideal, pixel, depth, velocity)) return false;
        // If this last projection fails, pointGS and idealGS have already been written.
        return camera.tryIdeal2pixel(idealGS, pixelGS);
    }

    // The index form reports a row iteration that does not settle.
    bool distort(V2& pixelRS, const V3& pointGS, const IntrinsicCamera& camera, const int index) const {
        AR_ASSERT(rsCorrectionEnable);
        return distortImpl(pixelRS, pointGS, camera, mVelocities[uint32_t(index)], true);
    }

    // Hands back the last estimate also when the iteration does not settle.
    bool distort(V2& pixelRS, const V3& pointGS, const IntrinsicCamera& camera,
                 const CameraVelocity<P>& velocity) const {
        return distortImpl(pixelRS, pointGS, camera, velocity, false);
    }

private:
    static constexpr int MAX_ITERATIONS = 15;

    // Fixed-point search: the row of the current estimate selects a transform, and the projection
    // under it gives the next estimate. pixelRS is the working variable, so it may hold an
    // intermediate estimate after a failure.
    bool distortImpl(V2& pixelRS, const V3& pointGS, const IntrinsicCamera& camera, const CameraVelocity<P>& velocity,
                     bool indexForm) const {
        using std::fabs;
        AR_ASSERT(rsCorrectionEnable);
        if (pointGS[2] < IntrinsicCamera::MIN_DEPTH) return false;
        if (!camera.tryProjectToPix(pointGS, pixelRS)) return false;
        for (int iter = 0; iter < MAX_ITERATIONS; ++iter) {
            const SE3Pose T = getRSTransform(pixelRS[1], true, velocity);
            // Each pass transforms the original point rather than the previous x, so motion does
            // not accumulate over the iterations.
            const V3 x = T * pointGS;
            if (x[2] < IntrinsicCamera::MIN_DEPTH) return false;
            const V2 previous = pixelRS;
            if (!camera.tryProjectToPix(x, pixelRS)) return false;
            // The level is tested first to avoid building the strings on every pass when they
            // would not be logged.
            if (indexForm && AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::VERBOSE)
                AR::Common::logMultilineString("iter=" + std::to_string(iter) +
                                                   " pixRSdistorted=" + AR::Math::to_string(pixelRS) + " ",
                                               AR::Common::Logger::VERBOSE);
            const P dx = fabs(pixelRS[0] - previous[0]);
            const P dy = fabs(pixelRS[1] - previous[1]);
            // The larger coordinate change decides: (0.03, 0.04) stops, (0.01, 0.06) goes on.
            if ((dx > dy ? dx : dy) < P(0.05)) return true;
        }
        if (!indexForm) return true;
        AR_LOG_WARNING("Rolling shutter 'distort' failed to converge on pixel (%f,%f) in %d iterations. Should be rare.",
                       double(pixelRS[0]), double(pixelRS[1]), MAX_ITERATIONS);
        return false;
    }

    // While this is zero, setVelocity stores zero motion whatever velocity it is given.
    P mLineTime = P(0);
    P mReferenceRow = P(0);
    Velocities mVelocities;
};

} // namespace CV
} // namespace AR
