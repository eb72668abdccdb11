// The two-camera rig of the VIO benchmarks: 640 x 480, 400 px focal length,
// mild radial distortion, 10 cm baseline.
#pragma once

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Math/SE3.h"

namespace VIO {
namespace Bench {

using Rig = AR::CV::FullStereoCameraCalibration<float>;

inline Rig makeRig() {
    Rig rig(AR::CV::CalibrationInfo(AR::CV::CalibrationInfo::UNIT_TEST));
    CamModel::CameraModel<float> m;
    m.mSize = {640, 480};
    m.mPrincipalPoint = {320, 240};
    m.mFocalLength = {400, 400};
    m.mRadialCoeffs = {-0.1f, 0.01f, 0, 0, 0, 0};
    m.mModel = AR::CV::RADIAL_2_PARAMETERS;
    m.setupValidDistortionRange(180);
    using SE3 = AR::Math::SE3<float>;
    const SE3 ext[2] = {SE3(), SE3(AR::Math::SO3<float>(), AR::Math::Vector<float, 3>(-0.1f, 0.0f, 0.0f))};
    const char* names[2] = {"left", "right"};
    for (int c = 0; c < 2; ++c) {
        AR::CV::FullCamera<float> cam{AR::CV::CamImageId(names[c])};
        cam.init(m, ext[c], AR::CV::CamImageId(names[c]), false, 0, CaptureDetails{}, 0);
        rig.push_back(cam);
    }
    return rig;
}

} // namespace Bench
} // namespace VIO
