// Small helpers the trackers, their feature managers and debug writers share:
// debug drawing into colour images, a once-per-second gate for periodic logs,
// emptying an output directory, and a few conversions.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/Time.h"
#include "AR/Math/SO3.h"
#include "AR/Math/Vector.h"
#include "Common/VIO/VIOTypes.h"
#include "Visualization/Visualization.h"

#include <string>

namespace VIO {

using ColorImage = AR::CV::Image<AR::CV::Pixel24>;

// The outline of the square of half size r around centre; pixels outside the
// image are skipped.
void drawRectangleAroundPoint(ColorImage& image, const AR::Math::Vec2I& centre, int r, const AR::CV::Pixel24& color);

// The patch as grey at (1, 1) framed in green, or the 8 x 8 patch at (20, 1)
// framed in red. Clipped to the image.
void renderPatchIntoDebugImage(ColorImage& image, const AR::CV::SmallImage<unsigned char, 18, 18>& patch);
void renderPatchIntoDebugImage(ColorImage& image, const AR::CV::SmallImage<unsigned char, 8, 8>& patch);

// Every pixel times factor, truncated and saturated to 0..255.
void scalePixelVals(AR::CV::Image8& image, float factor);

// True in the first 31 ms of every second of the time stamp (nanoseconds).
bool oncePerSecond(const ARTimestamp& timestamp);
bool oncePerSecond(const AR::Common::TimeStamp& timestamp);

// Removes path with everything below it; links are removed, never followed.
// Refuses an empty path, "/" and the working directory. A missing path is
// left alone. False when something could not be removed or was refused.
bool remove_directory(const std::string& path);
// What remove_directory refuses: an empty path, "/" and the working directory
// (however they are spelled).
bool isProtectedDirectory(const std::string& path);

// The rotation angle in degrees.
float degrees(const AR::Math::SO3<float>& rotation);

// Per component -s/(s + 1): the correction 1 + s of a scale turned into that
// of its inverse.
AR::Math::Vector<float, 3> invertScale(const AR::Math::Vector<float, 3>& s);

// dst becomes src rebuilt from src's remote-call record; false when the
// rebuilt camera does not initialise.
bool toFloatCamera(const AR::CV::FullCamera<float>& src, AR::CV::FullCamera<float>& dst);

// The undistorted measurement of a pixel with its covariance for the pixel
// variance; false when the camera cannot undistort it.
bool getMeasurementWithCov(const AR::Math::Vec2F& pixel, float pixelNoise, const AR::CV::Camera<float>& camera,
                           const FrameId& frameId, PointWithCov& out);

// One scene per rig camera (named by its identifier) and then "Full".
void setupVisualization(Visualization::Visualization::VisualizationPointer& visualization,
                        const AR::CV::FullStereoCameraCalibration<float>& rig);

// Where the back-ends put their debug items: the first scene.
inline Visualization::Visualization::NodeOrSceneID debugSceneTarget() { return {1u, 0}; }

// The numbered debug file path + "debug-" + number + ".glb" (binary) or
// ".gltf", written with the scene's writer; false when it failed. Throws
// whatever the writer throws.
bool saveDebugScene(Visualization::Visualization& scene, const std::string& path, uint32_t number, bool binary);

} // namespace VIO
