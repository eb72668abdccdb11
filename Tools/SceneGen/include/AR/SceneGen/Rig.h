// The synthetic stereo rig: two identical pinhole cameras with optional
// radial-tangential distortion, side by side along cam0's x axis, and where
// cam0 sits on the body (IMU) frame.
#pragma once

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/SceneGen/Trajectory.h"

#include <string>

namespace AR {
namespace SceneGen {

struct RigConfig {
    int width = 640;
    int height = 480;
    // Focal lengths and principal point in pixels; values <= 0 take
    // 0.7 * width and the image centre (width / 2, height / 2).
    double fx = 0.0, fy = 0.0, cx = 0.0, cy = 0.0;
    // Radial-tangential coefficients; all zero gives a LINEAR camera.
    double k1 = 0.0, k2 = 0.0, p1 = 0.0, p2 = 0.0;
    double baseline = 0.1; // m, cam1 is at +baseline along cam0's x
    double rateHz = 30.0;
    // Rolling shutter: seconds between the exposures of two rows; the frame's
    // stamp is the exposure of the middle row (height / 2). 0: global shutter.
    double lineTime = 0.0;
    // Pose of cam0 in the body frame (T_B_C0): by default axes equal to the
    // body's and cam0 5 cm to the body's left, so the body is mid-rig.
    Math::SE3<double> bodyToCam0{Math::SO3<double>(), Vec3(-0.05, 0.0, 0.0)};
};

using Rig = CV::FullStereoCameraCalibration<double>;

// The rig ("cam0", "cam1"; reference frame cam0), or false with an ERROR line
// for sizes below 8x8 or above 8192, a non-positive rate or focal length, a
// principal point outside the image, a non-positive baseline or a line time
// that is negative or reads the rows out over more than one frame period.
bool makeRig(const RigConfig& config, Rig& rig);
// The same rig in single precision, as the trackers take it.
bool makeRig(const RigConfig& config, CV::FullStereoCameraCalibration<float>& rig);

// The config with the derived focal lengths and principal point filled in.
RigConfig resolved(const RigConfig& config);

// What a device's calibration gets wrong about one camera: its focal lengths
// scaled, its principal point shifted (pixels), and its rotation against the
// rig's reference turned by an axis-angle vector (radians, in the camera's
// own frame; the camera's centre stays where it is).
struct CameraError {
    double focalScale = 1.0;
    double cx = 0.0, cy = 0.0;
    Vec3 rotation{0.0, 0.0, 0.0};
};

// Camera index of the rig with the error applied, for a device XML that is
// wrong on purpose (the images keep the true rig). False with an ERROR line,
// the rig unchanged, for an index past the rig or a camera model the error
// makes invalid (a focal length not above zero, a principal point outside
// the image).
bool perturbRig(Rig& rig, uint32_t index, const CameraError& error);

// T_B_Ci: camera i's pose in the body frame.
Math::SE3<double> bodyToCamera(const RigConfig& config, const Rig& rig, int camera);

// The device XML: the cameras through the rig's own saver (with their
// "RollingShutter" element for a rolling-shutter rig), then the IMU
// calibration the trackers load beside them ("SFConfig.Stateinit" tbc and
// ombc: cam0's position and rotation vector in the body frame, T_B_C0).
std::string deviceXml(const Rig& rig, const Math::SE3<double>& bodyToCam0);
bool saveDeviceXml(const Rig& rig, const Math::SE3<double>& bodyToCam0, const std::string& path);

} // namespace SceneGen
} // namespace AR
