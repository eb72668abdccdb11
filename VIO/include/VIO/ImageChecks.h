// Cheap online checks of a frame's images: a weak checksum to notice images
// changed during an update, and a banding test. Shared by the trackers.
#pragma once

#include "Common/VIO/ImgPyramids.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"

namespace VIO {

// The sum of the first and the last level-0 pixel of every available
// pyramid; 0 for no pyramids. Not a CRC: it only sees those two pixels.
int imageChecksum(const ImgPyramids& pyramids);
// Mean and deviation of every 8th pixel of the rows and the row at which a
// band of large vertical steps starts; logs the statistics when asked and
// an ERROR for a band below row 0.
void validateImage(const AR::CV::Image8& image, int cameraIndex, bool log);
// validateImage for every available camera, a DEBUG line for the others.
void validateImages(const ImgPyramids& pyramids);
// Mean grey level of every 8th pixel of every 8th row from (0, 0), scaled by
// 64 over the image area in integers as the light checks compare it; 0 for an
// empty image.
int sampledImageMean(const AR::CV::Image8& image);
// sampledImageMean of one level of camera 0's pyramid; 0, and a report, when
// the camera or the level is missing.
int sampledLeftImageMean(const ImgPyramids& pyramids, uint32_t level);
// Whether a level-0 image has the size the camera is calibrated for; an ERROR
// with both sizes when it has not.
bool matchesCalibrationSize(const AR::CV::Image8& image, const AR::CV::FullCamera<float>& camera);

} // namespace VIO
