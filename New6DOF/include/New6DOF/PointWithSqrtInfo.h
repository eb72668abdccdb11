// New6DOF::PointWithSqrtInfo: one 2-D measurement of a feature in one image:
// ideal (undistorted, normalised) and full-resolution pixel position, the
// image it was taken in, and the square root of its inverse covariance in
// ideal units. Extractors set pix and frameId only; featureToIdeal sets cam
// and sqrtInfo. A plain value.
#pragma once

#include "AR/CV/Image/FrameId.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"
#include "Common/VIO/VIOTypes.h"



namespace New6DOF {

using SFType = float;
using V2 = AR::Math::Vector<float, 2>;
using TimeStamp = ARTimestamp; // signed nanoseconds, -1 unset

struct PointWithSqrtInfo {
    V2 cam = VIO::UNINIT_2D_POINT;
    V2 pix = VIO::UNINIT_2D_POINT;
    AR::CV::FrameId frameId;
    AR::Math::Matrix22F sqrtInfo{0.0f, 0.0f, 0.0f, 0.0f};

    // A measurement: a pixel position and some information.
    bool isInit() const {
        const bool zero = sqrtInfo(0, 0) == 0.0f && sqrtInfo(0, 1) == 0.0f && sqrtInfo(1, 0) == 0.0f &&
                          sqrtInfo(1, 1) == 0.0f;
        return !(pix(0) == -1.0f && pix(1) == -1.0f) && !zero;
    }
    float sqrtInfoDeterminant() const { return sqrtInfo(0, 0) * sqrtInfo(1, 1) - sqrtInfo(0, 1) * sqrtInfo(1, 0); }
};


} // namespace New6DOF
