// A 640 x 480 two-coefficient radial model for tests of cameras and of their
// users; its range set-up lines on standard output are swallowed.
#pragma once

#include "AR/CV/Camera/CameraModel.h"

#include <gtest/gtest.h>

namespace AR {
namespace CV {
namespace Testing {

inline CamModel::CameraModel<float> makeRadialModel(float fx = 400, float fy = 400) {
    CamModel::CameraModel<float> m;
    m.mSize = {640, 480};
    m.mPrincipalPoint = {320, 240};
    m.mFocalLength = {fx, fy};
    m.mRadialCoeffs = {-0.1f, 0.01f, 0, 0, 0, 0};
    m.mModel = AR::CV::RADIAL_2_PARAMETERS;
    testing::internal::CaptureStdout();
    m.setupValidDistortionRange(180);
    testing::internal::GetCapturedStdout();
    return m;
}

} // namespace Testing
} // namespace CV
} // namespace AR
