// SLAM::Mapper::MapOptimizer::Base: what the mapper's map optimisers share:
// one least-squares problem over keyframe poses and map-point positions of a
// source map (the variables are those members themselves, so a solve leaves
// its result in the map), its Levenberg-Marquardt solver, the one Tukey
// weight that every robust constraint of the problem points at, the result of
// the last solve and a report of it.
//
// MapOptimizer::Utils: the choice of semi-constant map points and the two
// write-back steps that derive the dependent keyframe values after a solve.
//
// One thread at a time (the mapper's synchronous thread, or the loop closer's);
// the owner keeps the slice's map unchanged by others from the preparation to
// the end of the write-back.
#pragma once

#include "SLAM/SourceMapPoint.h"
#include "SLAM/SourceMapSlice.h"
#include "SLAM/Types.h"

#include "AR/Common/FlatSet.h"
#include "AR/Common/StringBuilder.h"
#include "AR/Common/Time.h"
#include "AR/Math/Optimization/Constraints.h"
#include "AR/Math/Optimization/LMSolver.h"
#include "AR/Math/Optimization/System.h"
#include "AR/Math/Optimization/WeightFunctions.h"

namespace SLAM {

class SourceKeyframe;

namespace Mapper {
namespace MapOptimizer {

class Base {
public:
    using Solver = AR::Math::Optimization::LMSolver<float, AR::Math::Optimization::SparseLinearSolver,
                                                    AR::Math::Optimization::TableKernel>;
    using Result = AR::Math::Optimization::Solver<float>::Result;

    // An observation that entered a problem (none of the pointers owned).
    struct ActiveMeasurement {
        SourceMapPoint::Observation* observation = nullptr;
        SourceMapPoint* mapPoint = nullptr;
        SourceKeyframe* keyframe = nullptr;
        bool flag = false;
    };

    Base();
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    // The report of the last solve, each line begun with prefix (null: none);
    // valid until mLogText is used again.
    const char* log(const char* prefix);

    AR::Math::Optimization::System<float> mSystem{0, 0};
    Solver mSolver;
    // Infinite threshold until re-estimated: every residual weighs 1.
    AR::Math::Optimization::TukeyWeight<float> mTukeyWeight;
    Result mLastResult;
    AR::Common::StringBuilder mLogText{4096};
    AR::Common::Timing mTiming;
    AR::Common::Timing mPrepareTiming;
    AR::Common::Timing mSolveTiming;
};

namespace Utils {

// Adds to out (not cleared) the slice's points that are not outliers, have more
// than numObs observations and fewer than trunc(total * ratio) inlier
// observations by keyframes of the slice (unique ids compared).
void selectSemiConstantMapPoints(const SourceMapSlice* slice, unsigned numObs, float ratio,
                                 AR::Common::FlatSet<SourceMapPoint*>& out);
// Every primary keyframe of the slice gets its inverse pose from its pose.
void updateKeyframes(const SourceMapSlice& slice);
// Every secondary keyframe of the slice follows its group's primary: pose =
// reference-to-local * primary pose, and its inverse.
void updateSecondaryKeyframes(const SourceMapSlice& slice);
// Every other keyframe of the slice's map whose pose moved in the problem (a
// free variable: observers and neighbours outside the slice) gets its inverse
// pose from its pose. Runs after updateKeyframes, before updateSecondaryKeyframes.
void updateMovedKeyframes(const SourceMapSlice& slice, const AR::Math::Optimization::System<float>& system);

} // namespace Utils

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
