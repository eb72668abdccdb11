// VIO::SliceFeature: one map point of the slice the SLAM mapper hands the
// tracker (the map points near the current pose), tracked beside the
// tracker's own features and used as a filter measurement. It carries how
// often it was offered for tracking and how often it was tracked.
//
// Held by value in the slice feature manager; touched by one thread at a
// time (the prediction job of a feature writes only that feature).
#pragma once

#include "Common/VIO/FeatureBase.h"

#include <cstdint>

namespace VIO {

struct SLAMMapPointData;

class SliceFeature : public FeatureBase {
public:
    SliceFeature();
    // The source's base part; the view direction points from its 3-D location
    // towards the camera that took its observation.
    explicit SliceFeature(const FeatureBase* source);
    SliceFeature(const SliceFeature&) = default;
    SliceFeature& operator=(const SliceFeature&) = default;
    ~SliceFeature() override = default;

    // From one map point of the slice, with a track per camera. False (and
    // nothing changed beyond the base) when the record holds no usable point.
    bool init(int numCameras, const SLAMMapPointData& mapPoint);

    void clear() override;
    void applyNewMeasurement(const PointWithCov& measLoc, bool status, bool clipped, float score,
                             const SE3Pose* pose) override;

    uint32_t mNumTrials = 0;  // times offered for tracking
    uint32_t mNumTracked = 0;  // times tracked
    V3 mViewDirection{0.0f, 0.0f, 0.0f};  // unit vector from the point towards its viewer
    int32_t mMapPointWord = 0;  // the record's last word, carried along
};

} // namespace VIO
