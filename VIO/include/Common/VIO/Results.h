// What a tracker back-end learnt from one camera frame: poses, velocity,
// biases and calibration estimates, relocalisation answer and the tracking
// status. Filled by the back-end during the frame, read by its JSON log and
// debug scene, and copied whole to the mapper's post-track call.
#pragma once

#include "Common/VIO/TrackingStatus.h"
#include "Common/VIO/VIOTypes.h"

#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

namespace VIO {

struct Results {
    using Pose = AR::Math::SE3<float>;
    using Vec3 = AR::Math::Vector<float, 3>;
    using Mat3 = AR::Math::Matrix<float, 3, 3>;
    using Mat6 = AR::Math::Matrix<float, 6, 6>;

    Pose previousPose;           // body pose of the previous frame
    Pose pose;                   // body pose: "Rsb", "Tsb"
    ARTimestamp timestamp = -1;  // the frame's time stamp
    // World to camera: keyframe selection (inverted for the mapper condition)
    // and the pose the mapper bridge cuts the slice around.
    Pose keyframePose;
    Pose referencePose;
    Pose cameraPose;             // output camera pose: "Rsc", "Tsc"
    Pose irlsCameraPose;
    bool isKeyframe = false;
    uint32_t componentId = 0;
    Vec3 velocity;    // "Velocity"
    Vec3 gravity;     // "Gravity"
    Vec3 accelBias;   // "AccelBias"
    Vec3 gyroBias;    // "GyroBias"

    // Filter quantities of the frame.
    float delta = 0.0f;          // camera-to-IMU time offset, s ("delta")
    float gravityDelta = 0.0f;   // the time-offset state stored beside the gravity
    Vec3 angularVelocity;        // body rate of the latest gyroscope sample
    Pose cameraFromWorldPose;    // T_cs; the relocated camera pose while relocated; keyframe selection reads it
    ARTimestamp outputTimestamp = -1;  // time of the output camera pose

    Vec3 Tbc;                            // "Tbc"
    Mat3 Rbc = Mat3(AR::Math::IdentityMatrix(3));  // "Rbc"

    Pose cameraToBodyPose;                          // inverse of (Rbc, Tbc)
    Mat3 Rbg = Mat3(AR::Math::IdentityMatrix(3));   // gyroscope-to-body rotation
    Mat3 accelCorrection = Mat3(AR::Math::IdentityMatrix(3));
    Mat3 gyroCorrection = Mat3(AR::Math::IdentityMatrix(3));
    Pose relocatedCameraPose;         // camera pose found by the relocaliser
    Pose relocatedCameraPoseInverse;  // "ReloRsc", "ReloTsc"
    Pose relocatedBodyPose;

    ARTimestamp stateTimestamp = -1;
    Mat6 poseCovariance;      // body pose covariance, as the state gives it with pose
    Mat3 velocityCovariance;  // "Vcov"
    float biasVariances[6] = {0, 0, 0, 0, 0, 0};  // accelerometer bias, then gyroscope bias

    bool isTracking = false;
    bool isValid = false;
    int32_t vioState = 0;  // the back-end's tracking state before its state machine ran
    float cumulativeDistance = 0.0f;
    float cumulativeAngle = 0.0f;
    ARTimestamp trackerTimestamp = 0;

    TrackingStatus trackingStatus;

    bool shouldResetMap = false;  // asks the mapping bridge to reset its map
    int32_t relocNumInliers = 0;  // "ReloNoofInliers"
    float relocInlierRatio = 0.0f;  // "ReloInlierRatio"

    AR::Common::Vector<uint32_t> numMapFeatsTracked;             // per image
    AR::Common::Vector<int64_t> imageTimestampsMapFeatsTracked;  // per image
    AR::Common::Vector<std::string> messages;
};

} // namespace VIO
