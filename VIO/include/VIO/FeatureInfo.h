// What the tracker reports about one feature in one frame: type, id, 3-D
// position, keypoint score, weight, frames measured and, per camera, the
// measured and predicted pixel with that camera's depth estimate of the frame.
// A plain record: it owns nothing else and copies freely.
#pragma once

#include "Common/VIO/VIOTypes.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/Common/SmallVector.h"

#include <cstdint>

namespace VIO {

class FeatureBase;
class InStateFeature;
class OutStateFeature;

class FeatureInfo {
public:
    static constexpr uint32_t MAX_CAMERAS = 2;

    enum POINTTYPE : uint8_t { POINT_OUT_OF_STATE = 1, POINT_IN_STATE = 3 };

    struct FeaturePosOneCamera {
        V2 mMeasuredPix{0.0f, 0.0f};   // (0, 0) when not tracked
        V2 mPredictedPix{0.0f, 0.0f};
        bool mTracked = false;
    };

    // Entries of cameras beyond the rig keep depth -1 and default positions.
    FeatureInfo(POINTTYPE type, const FeatureBase& feature, const AR::CV::FullStereoCameraCalibration<float>& calib,
                long long timestamp);
    // Type 3, the robust weight, the 3-D location when it has one.
    FeatureInfo(const InStateFeature& feature, const AR::CV::FullStereoCameraCalibration<float>& calib,
                long long timestamp);
    // Type 1, weight 1, the Gauss-Newton location (which it must have).
    FeatureInfo(const OutStateFeature& feature, const AR::CV::FullStereoCameraCalibration<float>& calib,
                long long timestamp);

    int mId;
    POINTTYPE mType;
    V3 mPos3D{0.0f, 0.0f, 0.0f};
    unsigned int mScore;
    float mWeight;
    int mNumFramesMeasured;
    AR::Common::SmallVector<float, MAX_CAMERAS> mDepth;
    AR::Common::SmallVector<float, MAX_CAMERAS> mDepthStd;
    AR::Common::SmallVector<FeaturePosOneCamera, MAX_CAMERAS> mCams;
};

} // namespace VIO
