// SLAM::Mapper::MapOptimizer::BA: builds the bundle-adjustment problem of one
// slice of a source map. The poses of the slice's first primary keyframes and
// the positions of the points they observe are the variables; every usable
// inlier observation adds a whitened reprojection constraint on the pose of
// its keyframe's primary (secondary-camera keyframes are never variables:
// they follow their primary after the solve); optionally every primary
// keyframe whose IMU preintegration began at another keyframe of the slice
// adds an inertial constraint. Other poses that constraints touch are held
// constant, as are semi-constant points and the reference keyframe.
//
// It does not solve and writes nothing back: its owner sets the parameters and
// the solver, calls prepare, solves mSystem with mSolver and runs the
// write-back of MapOptimizer::Utils. The cost records live in the vectors
// below until the next prepare.
#pragma once

#include "SLAM/Mapper/MapOptimizer/Base.h"
#include "SLAM/Mapper/MapOptimizer/CostFunctions.h"

#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace SLAM {

class SourceKeyframe;

namespace Mapper {
namespace MapOptimizer {

class BA : public Base {
public:
    struct IndexPointerPair {
        int32_t index;
        void* object;
    };

    BA();
    ~BA() override;

    // False (nothing built) for a slice of fewer than two keyframe ids. With log
    // the problem summary goes to mLogText (and INFO); with an export file name
    // the prepared problem is written there (exportInputToFile, stream form).
    bool prepare(SourceMapSlice& slice, const KeyframeId& reference, bool log, const char* prefix,
                 const char* exportFileName);
    // Holds one more pose constant in the prepared problem.
    void makeKeyframeConstant(SourceKeyframe* keyframe);
    // The prepared reprojection problem as text: the stream form (true) with
    // hexadecimal floats that read back bit-exactly, or the log-buffer form.
    void exportInputToFile(const char* fileName, bool streamForm, const SourceMapSlice& slice);

    AR::Common::Vector<ActiveMeasurement> mActiveMeasurements;
    AR::Common::Vector<DerivedCosts::ProjectionToInvSqrtCovImage<float>> mProjectionCosts;
    AR::Common::Vector<ADCosts::Inertial> mInertialCosts;
    AR::Common::FlatSet<SourceMapPoint*> mSemiConstantMapPoints;
    // Export only: the index of each measuring keyframe and measured point, the
    // keyframes held constant.
    AR::Common::FlatMap<void*, int> addedPoses;
    AR::Common::FlatMap<void*, int> addedPoints;
    AR::Common::FlatSet<void*> mConstantKeyframes;

    // Parameters, set by the owner before each preparation.
    bool mDiscardSemiConstantMapPoints = true;
    uint32_t mSemiConstantNumObs = 10;
    float mSemiConstantRatio = 0.3f;
    uint32_t mMaxKeyframes = 10;
    uint32_t mMaxMovableKeyframes = 8;
    bool mUseOnlyInSliceObservation = false;
    float mAddedScaleDrift = 0.f;
    float mTrimMaxLastResidualNorm = 0.f;
    float mTrimMaxFirstResidualNorm = 0.f;
    float mTrimMaxBodyTranslation = 0.f;
    float mTrimMaxBodyRotation = 0.f;
    float mMaxIntegratedTime = 0.f;
    bool mUseInertial = false;
    bool mUseTukeyLoss = false;
    bool mTrimInertialConstraints = false;
    bool mUseStereoObservations = false;

    // Copies of the solver's settings, written by the export only.
    float mDeltaErrorThreshold = 0.f;
    float mRelErrorThreshold = 0.f;
    float mMaxDeltaThreshold = 0.f;
    float mInitRegularization = 0.f;
    float mErrorBound = 0.f;
    float mTimeOut = 0.f;
    uint32_t mMaxNumIterations = 0;
    bool mInnerLoops = false;

    // Statistics of the last preparation.
    uint32_t mNumSliceKeyframes = 0;
    uint32_t mNumSliceMapPoints = 0;
    uint32_t mNumSemiConstantMapPoints = 0;
    uint32_t mNumConstantKeyframes = 0; // the reference keyframe not counted
    uint32_t mNumCostFunctions = 0;
    uint32_t mNumInertialCandidates = 0;
    uint32_t mNumInertialConstraints = 0;

private:
    using IdSet = AR::Common::FlatSet<int>;

    void addInertialConstraints(const SourceMapSlice& slice);
    void exportStream(const char* fileName, const SourceMapSlice& slice);
    void exportLogBuffer(const char* fileName);
    // addedPoses or addedPoints as (index, object) pairs in index order.
    static void sortedByIndex(const AR::Common::FlatMap<void*, int>& added,
                              AR::Common::Vector<IndexPointerPair>& out);

    // The working sets of one preparation, kept for their storage.
    IdSet mMovable, mFixed, mUsedFixed, mConstrainedPoses, mConstrainedPoints;
};

// Adds to out the unique ids of the listed keyframes that exist in the
// slice's map and are primary, at most maxInner of them.
void setInnerKeyframeSet(const AR::Common::Vector<KeyframeId>& ids, unsigned maxInner, const SourceMapSlice& slice,
                         AR::Common::FlatSet<int>& out);

} // namespace MapOptimizer
} // namespace Mapper
} // namespace SLAM
