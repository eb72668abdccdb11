#include "Tracker3_5/StartTiltCheck.h"

#include <cmath>
#include <limits>

namespace VIO {

float StartTiltCheck::tilt(const M3x3& alignment, const V3& gravity, const V3& down) {
    const float g = AR::Math::length(gravity);
    const float d = AR::Math::length(down);
    if (!(g > 0.0f) || !(d > 0.0f) || !std::isfinite(g) || !std::isfinite(d))
        return std::numeric_limits<float>::quiet_NaN();
    const V3 turned(alignment * gravity);
    // The angle from its sine and cosine: acos loses the small angles that matter here.
    const float s = AR::Math::length(AR::Math::cross(turned, down));
    const float c = AR::Math::dot(turned, down);
    return std::atan2(s, c);
}

void StartTiltCheck::restart() {
    mVouched = false;
    mFollow = false;
    mRestFrames = 0;
}

StartTiltCheck::Verdict StartTiltCheck::update(const Frame& frame, float restSpeed, float settledVariance) {
    const bool atRest = frame.sixDoF && frame.speed < restSpeed;
    mRestFrames = atRest ? mRestFrames + 1 : 0;
    // Moving in six DoF before anything vouched for the start: the start's
    // reading was taken in motion, and the filter's gravity is the better one.
    if (!mVouched && !mFollow && frame.sixDoF && !atRest)
        mFollow = true;
    if (mFollow) {
        // At rest after all, or the estimate settled as far as the gravity
        // filter tells: its own rule holds from here.
        if (mRestFrames >= kRestFrames || frame.gravityVariance <= settledVariance) {
            mFollow = false;
            mVouched = true;
            return Verdict::Vouched;
        }
        if (frame.gravityVariance <= kKnownGravityVariance && frame.tilt <= kSettledTilt)
            mVouched = true;
        if (std::isfinite(frame.tilt))
            return Verdict::TakeFilterGravity;
        return mVouched ? Verdict::Vouched : Verdict::NotYet;
    }
    if (mVouched)
        return Verdict::Vouched;
    if (mRestFrames >= kRestFrames && frame.tilt <= kTiltTolerance) {
        mVouched = true;
        return Verdict::Vouched;
    }
    if (frame.gravityVariance <= kKnownGravityVariance && std::isfinite(frame.tilt)) {
        mVouched = true;
        return frame.tilt <= kTiltTolerance ? Verdict::Vouched : Verdict::TakeFilterGravity;
    }
    return Verdict::NotYet;
}

} // namespace VIO
