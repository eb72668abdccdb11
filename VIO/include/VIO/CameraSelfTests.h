// Camera self-tests: diagnosis entry points that check a calibration against
// real images and the second camera of the rig. No tracking step calls them
// and they change no tracker state. The images are written as PNG files into
// the current directory; the stereo lines are logged at DEBUG.
//
// Any thread; the rig test's once-only flag is unprotected, so that one is
// called from a single thread.
#pragma once

#include "Common/VIO/ImgPyramids.h"
#include "Common/VIO/VIOTypes.h"

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"

namespace VIO {

// The first call in the process runs the one-camera test for every camera of
// the rig that has a pyramid (a missing one is reported and skipped); later
// calls do nothing.
void testCameraDistortion(const AR::CV::FullStereoCameraCalibration<float>& cameras, const ImgPyramids& pyramids);
// "Rectified-<frame>.png": the undistorted image in the middle of a 5W x 5H
// grey canvas; "Original-<frame>.png": the input in colour with red where
// undistortion fails and blue/green where a pixel lands more than 5/10 pixels
// from its left neighbour; then showPixelsInView.
void testCameraDistortion(const FrameId& frameId, const AR::CV::Camera<float>& camera, const AR::CV::Image8& image);
// "InViewPx-<frame>.png": over 3W x 3H around the image, green where a pixel
// survives the round trip back into the image, red/blue where undistortion /
// distortion fails; the image outline in white.
void showPixelsInView(const FrameId& frameId, const AR::CV::Camera<float>& camera, const AR::CV::Image8& image);
// printStereoReproj for a 50-pixel grid of camera 0 at depths 0.5, 1 and 1.5 m.
void testStereoDiff(const AR::CV::FullStereoCameraCalibration<float>& cameras);
// One "STEREO_COMP left ..." line: the left pixel at that depth seen by camera 1.
void printStereoReproj(const AR::CV::FullStereoCameraCalibration<float>& cameras, const V2& left, const SFType depth);

} // namespace VIO
