// The per-frame upkeep that both tracker back-ends make the same way from the
// filter state: the camera pose in the camera frame, the gravity-aligned body
// pose, the travelled distance and angle, the rolling-shutter velocities and
// the states handed to the high-rate pose.
#pragma once

#include "Common/VIO/Results.h"
#include "VIO/GravityFilter.h"
#include "VIO/PropHighRatePose.h"
#include "VIO/State.h"
#include "VIO/StateManager.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

namespace VIO {

// T_cs = T_bc^-1 T_sb^-1 after validating the navigation state and one
// reorthonormalisation step on both rotations.
SE3Pose cameraFromSpatialPose(const State::NavigationStates& n);

// The body pose turned into the gravity-aligned output frame.
SE3Pose gravityAlignedBodyPose(const SO3Pose& alignment, const State::NavigationStates& n);

// The filter's motion into the results: the current pose becomes the previous
// one, then body pose with its covariance and time offset, velocity with its
// covariance, and the body rate omega.
void copyFilterMotion(Results& results, const State& state, const V3& omega);

// The calibration states into the results: biases with their variances,
// gravity, the gravity time offset and the sensor-to-body transforms.
void copyFilterCalibration(Results& results, const State& state);

// The angle (radians) of a rotation matrix: acos of the cosine in its middle
// range, asin of the skew part near 0 and pi where acos loses precision.
float rotationAngle(const M3x3& R);

// Adds the distance and the angle between the previous and the current body
// pose of the results to their cumulative sums; a sum that would become
// infinite starts again from this frame's value.
void accumulateMotion(Results& results);

// Camera velocity 0 of one camera's rolling-shutter corrector from the state's
// velocity and the body rate omega; the corrector scales it by its line time.
void setRollingShutterVelocity(AR::CV::FullCamera<float>& camera, const State::NavigationStates& n,
                               const V3& omega);

// The filter states the high-rate pose propagates from, stamped at the frame
// time (ns) shifted by the state's camera-to-IMU offset.
PropHighRatePose::HRPStates highRatePoseStates(const State::NavigationStates& n, ARTimestamp frameTime);

// Updates the gravity filter's alignment from the state's gravity, velocity,
// the body rate and the gravity variances. False (and nothing done) when the
// state holds no gravity block to read the variances from.
bool updateGravityAlignment(GravityFilter& filter, const State& state, const V3& omega);

// "delta": the camera-to-IMU offset (s) as truncated nanoseconds by the
// timestamp serialiser; null for an offset that no 64-bit count can hold.
void serializeTimeOffset(FILE* f, const char* prefix, float deltaSeconds, bool asSeconds);

// "Ka", "Kg", "Na", "Ng": the sensor scale and misalignment states.
void serializeExtraBiases(FILE* f, const char* prefix, const State::NavigationStates& n);

// Square roots of three consecutive covariance diagonal entries from index;
// NaNs for a block that is not in the state.
V3 covarianceStandardDeviations(const Mnxn& P, int index);

// The per-frame log's failure bits: on the first line their names
// ("ErrorCodesNames"), then "ErrorCodes" with 1 or 0 per bit, in one fixed
// order. codes is refilled with the values written.
void serializeErrorCodes(FILE* f, const char* prefix, const TrackFailStatus& status, bool withNames,
                         AR::Common::Vector<int32_t>& codes);

// The stationarity test once the tracking state lets it run, at frame time t
// (s): too few features or a last frame not exactly stationary end it, else
// patchMatch updates the stationary state and an exact result zeroes the
// velocity. The feature count is the caller's, as each back-end reads its own.
bool stationaryAfterPatchMatch(double t, bool tooFewFeatures, const PropHighRatePose& highRatePose,
                               StateManager& stateManager, const std::function<void()>& patchMatch);

// The test both back-ends make of a filter that diverged while its images
// still track: while the IMU is quasi-static its mean specific force is
// gravity, so the acceleration the state makes of it is the attitude's error,
// 2 g sin(e / 2). A gyroscope spike leaves the attitude far off and the
// position running away, yet every feature is still found and the pose scores
// stay high. One object per filter, called once per frame.
class AttitudeAtRestCheck {
public:
    // About 30 degrees; a head moving smoothly keeps it under 2.5 m/s^2 (the
    // generated walk and loop).
    static constexpr float kMaxAcceleration = 5.0f;  // m/s^2
    // Frames in a row, so that one quick but smooth head movement does not count.
    static constexpr int kFrames = 3;

    // What the state makes of the IMU's mean specific force, in the world.
    static V3 stateAcceleration(const State::NavigationStates& n, const V3& meanSpecificForce);
    // Counts the frames in a row in which the IMU is quasi-static and the
    // state makes more than kMaxAcceleration of its mean specific force (a
    // state that is not finite counts too); true from the kFrames-th on.
    bool contradicts(const State::NavigationStates& n, const V3& meanSpecificForce, bool quasiStatic);
    // A new filter.
    void reset() { mFrames = 0; }

private:
    int mFrames = 0;
};

// The frame's image measurements against the filter's prediction of them. A
// filter whose attitude or velocity blew up (a gyroscope spike) predicts its
// features where the images do not show them: at once nearly every feature it
// held fails its gate, while the robust weighting scales the few measured into
// the update as if the noise had grown. A feature only lost (not found in a
// dark or blurred frame, or gone out of view in a fast turn) is no evidence
// against the prediction, so the frame contradicts it only when fewer than a
// quarter of the held features agree with it and the images say otherwise:
// - of at least two features measured, more than three quarters lie far
//   outside their gate (beyond the 99.9 % point of their innovation's
//   distribution);
// - half of the held features (and at least two) are measured far outside
//   their gate or, searched for again where they would be had the rig kept
//   the motion of the frame before, found beyond the tracker's reach from
//   their prediction or while predicted out of view;
// - the prediction takes three quarters of the held features out of view at
//   once, which a frame soon after the last cannot do (a head turning at 20
//   rad/s would need more than 0.1 s).
// A prediction across a gap in the IMU stream (one reading held for more than
// 0.1 s) is no IMU prediction to contradict: the robust update corrects it.
struct PredictionAgreement {
    static constexpr int kMinHeld = 6;
    static constexpr float kMinAgreeingShare = 0.25f;
    static constexpr int kMinMeasured = 2;
    static constexpr float kFarShare = 0.75f;
    // The 99.9 % point of a chi-square distribution with 2 degrees of freedom.
    static constexpr float kFarNormalisedInnovationSquared = 13.82f;
    static constexpr float kAgainstShare = 0.5f;
    static constexpr float kOutOfViewShare = 0.75f;
    static constexpr double kMaxSecondsForOutOfView = 0.1;
    static constexpr double kMaxImuStepSeconds = 0.1;

    struct Frame {
        int held = 0;       // the in-state features held at the frame's start
        int outOfView = 0;  // of them, predicted in no camera's view
        int measured = 0, agreeing = 0, far = 0;
        int foundAway = 0;  // not found at the prediction, found away from it where the old motion puts them
        double secondsSinceLast = 0.0;  // the frame interval
        double longestImuStep = 0.0;    // s, of the frame's prediction
    };

    // The measured features' normalised innovations squared (2 degrees of
    // freedom) against gate (agreeing) and beyond the far point, which is
    // never below the gate.
    static void count(const std::vector<float>& normalisedInnovationsSquared, float gate, Frame& frame);
    // Too few held features agree for the frame to confirm the prediction
    // (and the prediction rests on the IMU): only then is it worth searching
    // for them where the old motion puts them (foundAway).
    static bool unconfirmed(const Frame& frame);
    // Fewer than kMinHeld held features say nothing.
    static bool contradicts(const Frame& frame);
    // A quarter of at least kMinHeld held features agree with the prediction.
    static bool confirms(const Frame& frame);
};

} // namespace VIO
