// SLAM::Mapper::LoopCloserBA: the asynchronous task "loopCloserBA". After the
// loop closer closed a loop (or joined two components) and left an
// AsyncBAInput record, the task copies the poses, positions and inlier
// observations near the loop's two keyframes (the whole map after a loop
// within one component when doFullBA is set) out of the map, solves a
// reprojection bundle adjustment on the copies without the map, and writes
// the poses of the active keyframes and every copied position back.
// Keyframes outside the active set and the keyframe of unique id 0 are held
// constant. The write-back checks no revision: changes made to the same
// keyframes and points meanwhile are overwritten.
//
// Threads: all on the task thread; the record is taken from the loop closer
// under its mutex. The task owns its copies and problem between runs.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/Mapper/LoopCloser.h"
#include "SLAM/Mapper/MapOptimizer/Base.h"
#include "SLAM/Mapper/MapOptimizer/CostFunctions.h"

#include "AR/Common/BitField.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Vector.h"

namespace SLAM {
namespace Mapper {

class LoopCloserBA : public AsynchronousMapperTask, public MapOptimizer::Base {
public:
    struct Measurements {
        uint32_t keyframeUniqueId = 0;
        uint32_t mapPointUniqueId = 0;
        AR::Math::Vec2F pixel;
    };

    explicit LoopCloserBA(Config_Vesk& config);
    ~LoopCloserBA() override;
    AR_TYPE_IDENTITY(LoopCloserBA, AsynchronousMapperTask);

    const char* getTaskName() const override;
    // 1 while a record waits (taken from the loop closer, or not yet run), else 0.
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;
    void executeReadOut(SourceMap* sourceMap) override;
    void executeProcessing() override;
    void executeWriteBack(SourceMap* sourceMap) override;

    bool enabled = false;
    bool doFullBA = true;
    LoopCloser* loopCloser = nullptr; // not owned; set by the mapper
    AsyncBAInput baInput;
    AR::Common::FlatMap<int, AR::Math::SE3<float>> keyframePoses;
    AR::Common::FlatMap<int, AR::Math::Vec3F> mapPointPositions;
    AR::Common::FlatSet<int> activeKeyframes;
    AR::Common::FlatSet<int> constrainedKeyframes;
    AR::Common::Vector<Measurements> measurements;
    AR::Common::BitField copiedMapPoints;
    AR::Common::BitField copiedKeyframes;
    AR::Common::Vector<MapOptimizer::DerivedCosts::ProjectionToInvSqrtCovImage<float>> projectionCosts;
    // The rig transforms the records of secondary keyframes point at, one per measurement.
    AR::Common::Vector<Pose> referencePoses;
    Result lastResult;
    KeyframeIdVector changedKeyframes;
    MapPointIdVector changedMapPoints;
};

} // namespace Mapper
} // namespace SLAM
