// SLAM::Mapper::MapPointsDensifier: the asynchronous task that makes the map
// denser around one keyframe per run. The reference keyframes advance one by
// one through the keyframes not loaded from a map file; the read-out takes a
// slice of the reference's neighbourhood and snapshots its keyframes; the
// processing ranks the neighbours, detects keypoints in the reference away
// from the points it sees, searches each along its epipolar line in the best
// neighbour, confirms the candidates in the others and triangulates the
// survivors (on up to four worker slots, results in keypoint order); the
// write-back adds them as map points unless an observed point of the
// reference lies within 5 px or none of their confirming keyframes is left in
// the map, and tells the slice listener.
//
// Threads: the task manager's thread; the per-keypoint work runs on the
// shared worker pool, each slot with its own helper and lists.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Mapper/AsynchronousMapperTask.h"
#include "SLAM/Mapper/MapPointsDensifierHelper.h"

#include "AR/CV/Orthtree.h"
#include "AR/Common/RuntimeUniqueStringId.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <map>
#include <memory>

namespace SLAM {

class SourceMapSlice;
class SourceMapSliceMaker;

namespace Mapper {

class MapPointsDensifier : public AsynchronousMapperTask {
public:
    using Params = Config_Mapper::Config_AsynchronousMapperTaskManager::Config_MapPointsDensifier;
    using QuadTree = AR::CV::Orthtree<AR::Math::Vec2F>;
    static constexpr int NUM_HELPERS = 7;
    static constexpr int NUM_WORKER_SLOTS = 4;
    // The capacity of a new point's observation list.
    static constexpr int MAX_SLICE_KEYFRAMES = 32;

    struct MapData {
        // The generation the entry belongs to: a cleared map keeps its name
        // but starts its keyframe ids again, so its entry starts afresh.
        uint16_t mapNumber = 0;
        unsigned short lastReferenceKeyframe = KeyframeId::INVALID_UNIQUEID.get();
    };

    explicit MapPointsDensifier(Config_Vesk& config);
    ~MapPointsDensifier() override;
    AR_TYPE_IDENTITY(MapPointsDensifier, AsynchronousMapperTask);

    const char* getTaskName() const override;
    // 0 with fewer keyframes than minNumObservations or nothing newer than the
    // last reference; else 0.4 + 0.05 per request since the last run.
    float estimatePriority(const MapSummary& summary) override;
    bool isEnabled() const override;
    void executeReadOut(SourceMap* sourceMap) override;
    void executeProcessing() override;
    void executeWriteBack(SourceMap* sourceMap) override;

    // The map's entry, made on first use and made anew for another generation.
    MapData& getMapData(const MapId& mapId);
    // The smallest non-loaded keyframe id above the entry's last reference.
    KeyframeId selectReferenceKeyframe(const MapData& data, const SourceMap& sourceMap) const;

    // The reference first, then the slice's other keyframes by falling score.
    void getDensificationFrames(const KeyframeId& reference);
    // Keypoints of the reference searched and confirmed on the worker slots.
    void extractNewPoints();
    // The new points not within 5 px of an observed point of the reference.
    void addNewPointsToMap(SourceMap* sourceMap, const MapPointsDensifierHelper::PointDataVector& points);

    // One candidate list's scores (static: no state).
    static void calculateFinalScores(const MapPointsDensifierHelper::PointDataVector& candidates, float nccThreshold,
                                     float scoreThreshold, int minNumObservations,
                                     MapPointsDensifierHelper::ScoreIndexMapVector& scores);

    // For tests and the task manager.
    const MapPointsDensifierHelper::PointDataVector& newPoints() const { return mNewPoints; }
    MapPointsDensifierHelper::PointDataVector& newPoints() { return mNewPoints; }
    const AR::Common::Vector<AR::Math::Vec2F>& keypoints() const { return mKeypoints; }
    const AR::Common::Vector<const MapPointsDensifierHelper::KeyframeInfo*>& densificationFrames() const {
        return mDensificationFrames;
    }
    const KeyframeId& referenceKeyframe() const { return mReferenceKeyframe; }
    const SourceMapSlice& slice() const { return *mSlice; }
    MapPointsDensifierHelper& helper(int i) { return *mHelpers[i]; }

private:
    std::map<AR::Common::RuntimeUniqueStringId, MapData> mMapData;
    Params& mDensifierConfig;
    std::unique_ptr<SourceMapSliceMaker> mSliceMaker;
    std::unique_ptr<SourceMapSlice> mSlice;
    std::unique_ptr<MapPointsDensifierHelper> mHelpers[NUM_HELPERS];
    MapPointsDensifierHelper::PointDataVector mNewPoints;
    AR::Common::Vector<AR::Math::Vec2F> mKeypoints;
    KeyframeId mReferenceKeyframe;
    AR::Common::Timing mTiming;
    AR::Common::Vector<const MapPointsDensifierHelper::KeyframeInfo*> mDensificationFrames;
    std::unique_ptr<QuadTree> mPointQuadTree;
    AR::Math::Vec2F mTreeSize{0.f, 0.f};
    float mEpipolarPixDistanceThreshold;
};

} // namespace Mapper
} // namespace SLAM
