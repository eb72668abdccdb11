// SLAM::Mapper::LoopCloser: the mapper's asynchronous task "loopDetector".
// Each run tests one finalised keyframe group of the current source map
// against the loop detector (loaded keyframes oldest first, then live ones
// newest first; live ones passed over wait in a per-map queue) and keeps the
// report. A report with inlier correspondences asks for the mapper's wake-up;
// the synchronous thread then calls closeLoop, which corrects the map (pose
// graph and re-triangulation within one component, a rigid move and an id
// merge across two), merges the duplicated points of the gap, bundle-adjusts
// or hands that to the loop-closure BA task, and resets the task.
//
// Threads: estimatePriority and the three steps on the task thread
// ("Mapper_AsyncTasks"); closeLoop on the synchronous thread while
// mapperWakeUpNeeded is set, during which the task thread starts no test.
// pendingAsyncBAInput is shared at the same time: asyncBAMutex guards it.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/Mapper/MapOptimizer/BA.h"
#include "SLAM/SourceMapPoint.h"
#include "SLAM/SourceMapX3DExport.h"
#include "SLAM/Types.h"

#include "Relocator/ILoopDetector.h"

#include "AR/CV/Orthtree.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/Map.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Vector.h"
#include "AR/Math/SE3.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace SLAM {

class SourceKeyframe;
class SourceKeyframeSet;

namespace Mapper {

namespace MapOptimizer {
class PoseGraph;
}

// The hand-over of a closed loop's bundle adjustment to LoopCloserBA.
struct AsyncBAInput {
    bool valid = false;
    KeyframeId referenceKeyframe; // invalid slot, the reference's unique id
    KeyframeId otherKeyframe;
    bool isLoopClosure = false; // false: a map connection
};

// The primary keyframe and every secondary of its group that still exists are finalised.
bool checkifKfGroupisFinalized(const SourceMap* sourceMap, const KeyframeId& primary);

class LoopCloser : public AsynchronousMapperTask {
public:
    using Params = Config_Mapper::Config_AsynchronousMapperTaskManager::Config_LoopCloser;
    using Report = Relocator::ILoopDetector::Report;
    using TestInput = Relocator::ILoopDetector::LoopDetectorTestKeyframeInput;
    using OldRotations = AR::Common::FlatMap<KeyframeId::UniqueId::value_type, AR::Math::SO3<float>>;
    using ObservationList = AR::Common::Vector<const SourceMapPoint::Observation*>;
    using Vec3List = AR::Common::Vector<AR::Math::Vec3F>;
    using FloatList = AR::Common::Vector<float>;

    struct MapData {
        // The generation the entry belongs to: a cleared map keeps its name
        // but starts its keyframe ids again, so its entry starts afresh.
        uint16_t mapNumber = 0;
        KeyframeId::UniqueId::value_type lastTestedKeyframe = KeyframeId::INVALID_UNIQUEID.get();
        KeyframeId::UniqueId::value_type lastTestedLoadedKeyframe = KeyframeId::INVALID_UNIQUEID.get();
        KeyframeIdVector pendingKeyframes; // invalid slots; highest unique id first
        float priority = 0.f;
        // The map as the last read-out that found no keyframe to test saw it:
        // until the map changes there is nothing to run for.
        bool idle = false;
        AsynchronousMapperTask::MapSummary idleSummary;
    };

    // What the search tree of mergeAdditionalMapPoints stores.
    struct Point {
        AR::Math::Vec3F position;
        uint32_t uniqueId = 0;
    };
    struct PointPosition {
        static const AR::Math::Vec3F& get(const Point* p) { return p->position; }
    };
    using PointTree = AR::CV::Orthtree<Point, PointPosition, float, 3, 20>;

    explicit LoopCloser(Config_Vesk& config);
    ~LoopCloser() override;
    AR_TYPE_IDENTITY(LoopCloser, AsynchronousMapperTask);

    void initBA(Config_Vesk& config);

    const char* getTaskName() const override;
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;
    bool needsMapperWakeUp() const override;
    void executeReadOut(SourceMap* sourceMap) override;
    void executeProcessing() override;
    void executeWriteBack(SourceMap* sourceMap) override;

    // The mapper hands the detector over while it is set up.
    void setLoopDetector(const Relocator::ILoopDetector::Ptr& detector) { loopDetector = detector; }
    // The map's entry, made on first use and made anew for another generation.
    MapData& getMapData(const MapId& mapId);
    KeyframeId getCandidateKfForLoopDetection(SourceMap* sourceMap);
    static void cleanupKeyframeIds(const SourceMap* sourceMap, KeyframeIdVector& ids);
    // True once, with the pending record; false leaves record untouched.
    bool getAsyncBAInput(AsyncBAInput& record);

    // Loop closing (synchronous thread).
    void closeLoop(SourceMap* sourceMap);
    void runTest(SourceMap* sourceMap, const Report& report);
    void cleanupAfterLoopClosing();
    void debugChecks(const SourceMap* sourceMap, const SourceKeyframe* refKf, const AR::Math::SE3<float>& pose,
                     const SourceKeyframe* otherKf, const char* name) const;
    bool estimateReferenceKeyframeTransformation(SourceMap* sourceMap, SourceKeyframe* refKf, Pose& loopPose);
    SourceKeyframe* selectOtherKeyframe(SourceMap* sourceMap, SourceKeyframe* refKf) const;

    // Map correction.
    void optimizePoseGraph(SourceMap* sourceMap, SourceKeyframe* refKf, const Pose& loopPose, SourceKeyframe* otherKf,
                           MapOptimizer::PoseGraph& poseGraph);
    // Points seen only by savedKeyframe (the keyframe whose pose savedPose
    // is; null: the highest unique id) move rigidly with it. A point whose
    // every observation is dropped leaves the map.
    void retriangulateAllMapPoints(SourceMap* sourceMap, const AR::Math::SE3<float>& savedPose,
                                   OldRotations& oldRotations, const SourceKeyframe* savedKeyframe = nullptr);
    void bundleAdjust(SourceMap* sourceMap, SourceKeyframe* a, SourceKeyframe* b);

    // Gap merging.
    void mergeGapMapPoints(SourceMap& sourceMap);
    void mergeGapMapPoints3x(SourceMap& sourceMap);
    void mergeAdditionalMapPoints(SourceMap* sourceMap);

    // Observation-ray triangulation: all inlier observations with a keyframe, weight 1.
    static bool triangulateValidObservations(const SourceMapPoint::ObservationContainer& observations,
                                             ObservationList& valid, ObservationList& invalid,
                                             const SourceKeyframeSet& keyframes, AR::Math::Vec3F& point,
                                             Vec3List& origins, Vec3List& directions, FloatList& weights);
    // Again from the given list: rays in front of their camera, weight 1/depth.
    static bool triangulateValidObservations(ObservationList& observations, ObservationList& valid,
                                             ObservationList& invalid, const SourceKeyframeSet& keyframes,
                                             AR::Math::Vec3F& point, Vec3List& origins, Vec3List& directions,
                                             FloatList& weights);

    // X3D debug maps.
    // One snapshot in its own revision group; nothing unless exportMap is set.
    void addGroupX3DMap(const SourceMap* sourceMap, const char* name, const SourceKeyframe* refKf,
                        const SourceKeyframe* otherKf, const MapOptimizer::PoseGraph* poseGraph);
    void populateX3DMap(const SourceMap* sourceMap, const char* name, const SourceKeyframe* refKf,
                        const SourceKeyframe* otherKf);
    void addSpanningTreeToX3D(const SourceMap* sourceMap, const MapOptimizer::PoseGraph& poseGraph);

    bool isMapConnection = false;
    bool otherKeyframeFound = false;
    AR::Common::Map<AR::Common::RuntimeUniqueStringId, MapData> mapData;
    Params& loopCloserConfig;
    Relocator::ILoopDetector::Ptr loopDetector;
    TestInput testKeyframeInput;
    Report report;
    // Set by the write-back (task thread), cleared by closeLoop (synchronous thread).
    std::atomic<bool> mapperWakeUpNeeded{false};
    bool useMergeGapMapPoints3x = false;
    float medianGapOffset = 0.f;
    std::mutex asyncBAMutex;
    AsyncBAInput pendingAsyncBAInput;
    SourceMapX3DExport x3dExport;
    std::unique_ptr<PointTree> pointSearchTree;
    // The points the tree refers to, kept with it.
    AR::Common::Vector<Point> pointSearchList;
    MapOptimizer::BA bundleAdjuster;

private:
    // The loop closer's empty report: status 0, query id invalid, counts -1.
    static void emptyReport(Report& r);
    bool closeLoopOnce(SourceMap* sourceMap, MapOptimizer::PoseGraph& poseGraph);
    void checks(const SourceMap* sourceMap, const char* name, const SourceKeyframe* refKf,
                const AR::Math::SE3<float>& pose, const SourceKeyframe* otherKf) const;
};

} // namespace Mapper
} // namespace SLAM
