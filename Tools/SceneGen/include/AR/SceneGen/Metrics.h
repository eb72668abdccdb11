// Accuracy figures of an estimated trajectory against ground truth: ATE
// after the 4-DoF (yaw about gravity, translation) alignment a visual-inertial
// estimate leaves free, drift per metre as the relative translation error
// over segments of travelled distance, and the gravity (tilt) error.
#pragma once

#include "AR/SceneGen/Trajectory.h"

#include <cstdint>
#include <vector>

namespace AR {
namespace SceneGen {

struct StampedPose {
    int64_t tNs = 0;
    Math::SE3<double> worldFromBody;
};

// truth ~ Rz(yaw) * estimate + translation.
struct YawAlignment {
    double yaw = 0.0;
    Vec3 translation;
};

// The least-squares yaw and translation in closed form (centred sums, one
// atan2). Points with no spread in x-y give yaw 0. False (ERROR) for no points
// or lists of different lengths.
bool alignYawTranslation(const std::vector<Vec3>& estimate, const std::vector<Vec3>& truth, YawAlignment& out);

// The truth pose at t: positions linear, rotations along the geodesic between
// the two neighbouring rows. False outside the rows' span or when the
// neighbours are more than maxGapNs apart.
bool interpolatePose(const std::vector<StampedPose>& truth, int64_t tNs, int64_t maxGapNs, Math::SE3<double>& out);

// Angle between the gravity directions the two attitudes give in the body
// frame (R^T e_z): roll and pitch error, blind to yaw.
double gravityErrorRad(const Mat3& estimateWorldFromBody, const Mat3& trueWorldFromBody);

struct TrajectoryErrors {
    size_t pairs = 0;          // estimate poses with a truth pose
    YawAlignment alignment;
    double ateRmse = 0.0;      // m, after alignment
    double endPointError = 0.0; // m, the last pair after the same alignment
    size_t segments = 0;       // segments of at least segmentMetres
    double driftPerMetre = 0.0; // mean of |relative translation error| / segment length
    double maxGravityErrorRad = 0.0;
};

// Pairs every estimate pose with the interpolated truth (neighbours at most
// maxGapNs apart), then computes the figures. Segments start at every pair and
// end at the first pair whose travelled truth distance reaches segmentMetres.
// False (ERROR) when truth stamps do not increase, fewer than two pairs are
// found or segmentMetres is not positive; no segment long enough gives
// segments 0 and drift 0.
bool evaluateTrajectory(const std::vector<StampedPose>& estimate, const std::vector<StampedPose>& truth,
                        double segmentMetres, int64_t maxGapNs, TrajectoryErrors& out);

// IMU-rate poses (the high-rate pose the head-tracker front hands out at
// every IMU pair) against the truth, after their own yaw and translation
// alignment. A jump is the step between two consecutive outputs beyond the
// step the truth made over the same interval: what a head-mounted display
// shows as a sudden shift.
struct ImuRateErrors {
    size_t pairs = 0;
    YawAlignment alignment;
    double positionRmse = 0.0;      // m
    double maxRotationErrorRad = 0.0;
    double maxJumpMetres = 0.0;
    int64_t maxJumpAtNs = 0;        // stamp of the later pose of the largest position jump
    double maxJumpRad = 0.0;
};

// Pairs as evaluateTrajectory does. False (ERROR) when truth stamps do not
// increase, estimate stamps go backwards or fewer than two pairs are found.
bool evaluateImuRatePoses(const std::vector<StampedPose>& estimate, const std::vector<StampedPose>& truth,
                          int64_t maxGapNs, ImuRateErrors& out);

} // namespace SceneGen
} // namespace AR
