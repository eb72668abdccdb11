// Records the filter tracker's parts exchange: which image a value belongs to
// (FrameId), a depth estimate with its origin (DepthEst) and one 2-D feature
// measurement with its covariance (PointWithCov). Plain values, no locking.
#pragma once

#include "AR/CV/Image/Image.h"
#include "AR/Common/SensorMeasurement.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/SE3.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

// Signed nanoseconds; AR::Common::UNINIT_TIMESTAMP (-1) is unset.
using ARTimestamp = int64_t;

namespace VIO {

// The filter's scalar and small types (the same aliases as the filter state's).
using SFType = float;
using V2 = AR::Math::Vector<float, 2>;
using V3 = AR::Math::Vector<float, 3>;
using SE3Pose = AR::Math::SE3<float>;

// IMU samples of one sensor, oldest first.
using SensorMeasurementVector = AR::Common::Vector<AR::Common::SensorMeasurement<float>>;

// (-1, -1) is the unset 2-D location; only 0 <= x, y < 10000 counts as set.
bool isInit(const V2& v);
inline const V2 UNINIT_2D_POINT(-1.0f, -1.0f);

class FrameId {
public:
    FrameId() = default;
    FrameId(ARTimestamp timestamp, int32_t camIdx) : mTimestamp(timestamp), mCamIdx(camIdx) {}

    ARTimestamp getTimestamp() const { return mTimestamp; }
    int32_t getCamIdx() const { return mCamIdx; }

    bool operator==(const FrameId& o) const { return mTimestamp == o.mTimestamp && mCamIdx == o.mCamIdx; }
    bool operator!=(const FrameId& o) const { return !(*this == o); }

    // "Time=12.345s Cam 0 "; "Time?" / " Cam ? " for unset parts.
    std::string to_string() const;

private:
    ARTimestamp mTimestamp = AR::Common::UNINIT_TIMESTAMP;
    int32_t mCamIdx = -1;
};

struct DepthEst {
    enum DepthEstimateType : uint8_t {
        UNINIT = 0,
        DEFAULTPRIOR = 1,
        PREDICTED = 2,
        SET_FROM_STEREO = 3,
        SET_FROM_1DEKF = 4,
        SET_FROM_EKF_EST = 5,
    };

    float depth = 0.0f;
    float depthStd = -1.0f;
    DepthEstimateType depthSource = UNINIT;
    FrameId frameId;

    DepthEst() = default;
    DepthEst(float d, float s, DepthEstimateType src, const FrameId& id)
        : depth(d), depthStd(s), depthSource(src), frameId(id) {}

    // Depth > 0 (not NaN), a known source and a positive deviation.
    bool depthEstValid() const { return depth > 0.0f && depthSource != UNINIT && depthStd > 0.0f; }

    // Both report an invalid estimate and still return the stored value.
    float getDepth() const;
    float getDepthStd() const;

    static std::string to_string(DepthEstimateType type);
    std::string to_string() const;
};

struct PointWithCov {
    V2 cam;  // normalised camera coordinates
    V2 pix;  // pixels of pyramid level 0
    FrameId frameId;
    AR::Math::Matrix<float, 2, 2> cov;  // in normalised camera units

    PointWithCov() : PointWithCov(FrameId()) {}
    explicit PointWithCov(const FrameId& id);

    bool isInit() const { return !(pix(0) == -1.0f && pix(1) == -1.0f); }

    // " Detected 2D=(x,y) Current 2D covariance=... Feature localisation SD=...px
    // (assuming f=250.000000)\n": the SD is the geometric mean of the two
    // deviations seen through a 250 pixel focal length.
    std::string to_string() const;
};

} // namespace VIO
