// Whether the tilt of a Tracker 3.5 filter just started can be vouched for.
// The bootstrap takes the accelerometer's mean reading as gravity and the
// velocity as zero. The quasi-static check (the IMU's running variances)
// cannot tell a steady acceleration from rest, so a filter started while the
// device accelerates (a walk getting under way) is tilted by that
// acceleration over gravity. The filter's own gravity estimate levels itself
// from the images and the IMU within a second, but the output's alignment
// keeps the start's tilt: the gravity filter takes samples only at low speed,
// and the start's zero velocity was one, so a walk never gives another.
//
// What the first six-DoF frames show decides:
//  - the device at rest (below the gravity filter's static speed) on
//    kRestFrames frames in a row, the output's down within kTiltTolerance of
//    the filter's gravity: the reading at the start was gravity; vouched for.
//  - the device moving: the start's reading was taken in motion. The output's
//    alignment follows the filter's gravity frame by frame, and the tilt is
//    vouched for once that estimate is known (every variance of its gravity
//    block at most kKnownGravityVariance) and settled (moved at most
//    kSettledTilt since the frame before). It follows until the device is
//    found at rest or the variance reaches the gravity filter's own bound for
//    a one-shot correction; the gravity filter's rule holds from there.
// A filter that knows its gravity before either is vouched for, the
// alignment taken from its gravity when the output's down lies more than
// kTiltTolerance from it. Until vouched for no pose is valid. A filter that
// does not estimate gravity (no gravity block) is vouched for at rest only.
// One object per filter, on the frame thread, once per frame after the
// frame's update.
#pragma once

#include "VIO/State.h"

namespace VIO {

class StartTiltCheck {
public:
    // (m/s^2)^2: 0.14 m/s^2 of 9.81, 0.8 degrees, at one sigma.
    static constexpr float kKnownGravityVariance = 0.02f;
    // 1 degree: 3.5 cm over the 2 m of a room's walk.
    static constexpr float kTiltTolerance = 0.01745f;  // rad
    // 0.1 degrees; the estimate moves by half a degree a frame while it levels.
    static constexpr float kSettledTilt = 0.001745f;  // rad
    // The speed the start's zero gave way to shows from the second six-DoF
    // frame on: the first only measures where the rig is.
    static constexpr int kRestFrames = 2;

    struct Frame {
        // The pose came from the map points within the prediction's gate, or
        // the device was found stationary in six DoF.
        bool sixDoF = false;
        float speed = 0.0f;            // m/s, the filter's
        float gravityVariance = 0.0f;  // the largest of the filter's gravity block; +inf without one
        float tilt = 0.0f;             // rad, see tilt()
    };

    enum class Verdict {
        NotYet,             // no pose valid
        Vouched,            // the output's alignment stands
        TakeFilterGravity,  // the alignment to be taken from the filter's gravity now; vouched() says if valid
    };

    // The angle between the output's down and the filter's gravity estimate
    // turned by the output alignment; NaN for a zero or non-finite estimate.
    static float tilt(const M3x3& alignment, const V3& gravity, const V3& down);

    // A new filter: nothing vouched for.
    void restart();
    // restSpeed: the speed below which the gravity filter counts the device
    // at rest; settledVariance: its gravity variance below which it corrects
    // only in steps.
    Verdict update(const Frame& frame, float restSpeed, float settledVariance);
    bool vouched() const { return mVouched; }

private:
    bool mVouched = false;
    bool mFollow = false;  // the alignment follows the filter's gravity
    int mRestFrames = 0;
};

} // namespace VIO
