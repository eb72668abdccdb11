// Camera helpers of both online calibration test programs: a camera made
// from a model, and the model carried over to double for finite differences.
#pragma once

#include "AR/CV/Camera/Camera.h"
#include "AR/CV/Camera/CameraModel.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace AR {
namespace CV {
namespace Testing {

// The camera's set-up lines on standard output are swallowed.
inline Camera<float> makeCamera(const CamModel::CameraModel<float>& m) {
    Camera<float> camera;
    testing::internal::CaptureStdout();
    const bool ok = camera.init(m);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    return camera;
}

// The same model in double, for finite differences without float rounding.
inline CamModel::CameraModel<double> toDouble(const CamModel::CameraModel<float>& m) {
    CamModel::CameraModel<double> d;
    for (size_t i = 0; i < 2; ++i) {
        d.mSize[i] = m.mSize[i];
        d.mPrincipalPoint[i] = m.mPrincipalPoint[i];
        d.mFocalLength[i] = m.mFocalLength[i];
        d.mTangentialCoeffs[i] = m.mTangentialCoeffs[i];
    }
    for (size_t i = 0; i < 6; ++i) d.mRadialCoeffs[i] = m.mRadialCoeffs[i];
    d.mModel = m.mModel;
    d.mDistortionLimit = m.mDistortionLimit;
    d.mUndistortionLimit = m.mUndistortionLimit;
    return d;
}

} // namespace Testing
} // namespace CV
} // namespace AR
