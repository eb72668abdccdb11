/*
 * Maps distortion model names and camera numbers to and from text, and rescales a camera's
 * intrinsics to a resized and cropped image. The three functions share no state. A failure is
 * reported through the return value, after a logged or printed message.
 */
#include "AR/CV/Camera/CameraUtil.h"

#include "AR/CV/Camera/CameraModel.h"
#include "AR/Common/Logger.h"
#include "AR/Common/StringTool.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace AR {
namespace CV {

// Tries each enum value in turn, so the models must stay contiguous from LINEAR to
// FISHEYE_4_PARAMETERS. On failure the caller's model is left unchanged.
bool radialDistortionModelStringToEnum(const std::string& name, DistortionModel& model) {
    for (int32_t value = LINEAR; value <= FISHEYE_4_PARAMETERS; ++value) {
        if (name == distortionModelName(value)) {
            model = DistortionModel(value);
            return true;
        }
    }
    AR_LOG_ERROR("Radial distortion model %s not supported (use UPPERCASE).", name.c_str());
    return false;
}

std::string cameraIdToString(unsigned int id) {
    if (id == 0) return "left";
    if (id == 1) return "right";
    return AR::Common::StringTool::format_string("cam%zu", size_t(id));
}

} // namespace CV
} // namespace AR

namespace CamModel {

std::optional<IntrinsicCameraCalibrationWQT> translateCalibration(const IntrinsicCameraCalibrationWQT& rec, int width,
                                                                 int height, int left, int right, int top, int bottom) {
    // Summed in 64 bits: crops added to a size near the int range must not overflow.
    const float scaleX = float(int64_t(width) + left + right) / float(rec.size[0]);
    const float scaleY = float(int64_t(height) + top + bottom) / float(rec.size[1]);
    // A record without a size gives no finite scale: refused like a negative one.
    if (scaleX <= 0.0f || scaleY <= 0.0f || !std::isfinite(scaleX) || !std::isfinite(scaleY)) {
        printf("Cannot translate calibration. Impossible scale factor. scaleX=%f, scaleY=%f", double(scaleX),
               double(scaleY));
        return std::nullopt;
    }
    if (std::fabs(scaleX - scaleY) > 1e-4f) {
        printf("Cannot translate calibration. Aspect ratio must remain unchanged (scaleX=%f is not equal to "
               "scaleY=%f)",
               double(scaleX), double(scaleY));
        return std::nullopt;
    }
    IntrinsicCameraCalibrationWQT out = rec;
    out.size[0] = width;
    out.size[1] = height;
    // Scaling comes first, then the crop shifts the origin. From 640x480 to 300x240 with left =
    // right = 10, scaleX is 320/640 = 0.5, so a centre at x = 320 moves to 160 - 10 = 150. Focal
    // lengths only scale, because a crop does not change them.
    out.principal_point[0] = rec.principal_point[0] * double(scaleX) - left;
    out.principal_point[1] = rec.principal_point[1] * double(scaleY) - top;
    out.focal_length[0] = rec.focal_length[0] * double(scaleX);
    out.focal_length[1] = rec.focal_length[1] * double(scaleY);
    return out;
}

} // namespace CamModel
