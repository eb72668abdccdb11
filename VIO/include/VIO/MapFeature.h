// VIO::MapFeature: a point the filter measured earlier and that stays, with
// its reference observation and 3-D location, after it has left the state, so
// that the tracker can track it again. Besides the base it counts how often it
// was selected for tracking (trials) and how often it was tracked; its score
// (tracked / trials) drives the map-feature manager's removals.
//
// Held by value in VIO::MapFeatureManager; one thread at a time.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/VIOTypes.h"

#include <cstdint>

namespace VIO {

class MapFeature : public FeatureBase {
public:
    MapFeature();
    // Copies what the source holds as a FeatureBase (tracks, 3-D location,
    // observation, identity) and computes the view direction from its
    // observation. A null source, or one without observation or 3-D location,
    // is reported.
    explicit MapFeature(const FeatureBase* source);
    MapFeature(const MapFeature&) = default;
    MapFeature& operator=(const MapFeature&) = default;

    void clear() override;
    // Counts a tracked measurement; score and pose are not used.
    void applyNewMeasurement(const PointWithCov& measLoc, bool tracked, bool clipped, float score,
                             const SE3Pose* pose) override;

    float mScore = 1.0f;
    uint32_t mNumTrials = 0;
    uint32_t mNumTracked = 0;
    FrameId mFrameId;
    // Unit vector from the point towards the camera of its observation.
    V3 mViewDirection{0.0f, 0.0f, 0.0f};
};

} // namespace VIO
