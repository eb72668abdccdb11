// SLAM::Mapper::MapOptimizer::DWO: the problem of the DWO synchronous task
// over a slice around the newest keyframe, in two windows:
// - every inlier observation of every valid point of the slice becomes a
//   reprojection constraint on the observing pose and the point (robust, the
//   base's Tukey weight);
// - every outer keyframe of the slice (after the first mMaxNumInnerKeyframes)
//   is tied to each of its covisibility neighbours by a transform constraint
//   that holds the pair's relative pose at its value before the optimisation,
//   its translation scaled by the mean depth s of the slice's points.
// Nothing is held constant: the transform window and the damping hold the gauge.
//
// It only fills the base's problem and keeps the cost records; the task
// solves and writes back. One thread at a time.
#pragma once

#include "SLAM/Mapper/MapOptimizer/Base.h"
#include "SLAM/Mapper/MapOptimizer/CostFunctions.h"

#include "AR/Common/Vector.h"

#include <cstdint>

namespace SLAM {

class SourceKeyframe;

namespace Mapper {
namespace MapOptimizer {

class DWO : public Base {
public:
    struct PoseToPoseMeasurement {
        SourceKeyframe* outer;
        SourceKeyframe* sibling;
    };

    DWO();
    ~DWO() override;

    // False, with nothing added, for a slice of fewer than two keyframes; true
    // otherwise, also when no constraint could be added.
    bool prepare(SourceMapSlice& slice);

    AR::Common::Vector<DerivedCosts::ProjectionToInvSqrtCovImage<float>> mProjectionCosts;
    AR::Common::Vector<ADCosts::Projection> mADProjectionCosts;
    AR::Common::Vector<ADCosts::Transform> mTransformCosts;
    int32_t mMinSharedObservations = 100;
    float mMinObservationsRatio = 0.f;
    uint32_t mMaxNumInnerKeyframes = 3;
    uint32_t mMaxNumOuterKeyframes = 10;
    uint32_t mMaxNumNeighbours = 13;
    bool mUseADProjection = true;
    bool mUseStereoObservations = false;

    // Of the last preparation.
    AR::Common::Vector<ActiveMeasurement> mActiveMeasurements;
    AR::Common::Vector<PoseToPoseMeasurement> mPoseToPoseMeasurements;
    float mScale = 0.f; // s; the transform constraints are skipped when it is not usable
};

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
