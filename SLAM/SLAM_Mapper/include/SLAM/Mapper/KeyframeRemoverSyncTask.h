// SLAM::Mapper::KeyframeRemoverSyncTask: keeps the source map from filling up
// with keyframes that add nothing. One run (after the bundle adjustments) cuts
// a slice around the newest keyframe, or around the oldest one when the map
// holds more than "maxKeyframes" (a must-remove run); picks the candidates (not
// the newest, not unique id 0, not indispensable to points few keyframes see);
// brings the observation statistics of their points up to date, sorting each
// observation into low or high information per keyframe; and removes at most
// one keyframe group: the one whose candidates score lowest on average. Every
// run hands its slice to the slice listener and logs a summary ending
// "- did %sremove a keyframe".
//
// The statistics records are kept per map-point unique id from run to run;
// a run first frees those whose point has left the map it is given (a point
// that is gone never needs its record again, and the map never stops making
// new points), the destructor the rest. A removal that takes points with it
// (those no other keyframe sees) raises the map's revision and frees their
// records at once.
//
// Threads: execute on the mapper's command thread, inside its synchronous
// pass; no lock of its own.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/MapInfo.h"
#include "SLAM/Mapper/KeyframeRemoverSyncTaskHelpers.h"
#include "SLAM/Mapper/SynchronousTask.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/Common/BitField.h"
#include "AR/Common/FlatMap.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstdint>
#include <memory>

namespace SLAM {
namespace Mapper {

class KeyframeRemoverSyncTask : public SynchronousTask {
public:
    struct kfPairAvgWeightData {
        float avgWeight = 0.f;
        int32_t numKeyframes = 0;
        bool excluded = false;
    };

    explicit KeyframeRemoverSyncTask(Config_Vesk& config);
    ~KeyframeRemoverSyncTask() override;

    void execute(SourceMap* map) override;
    const char* getName() const override { return "KeyframeRemoverSyncTask"; }
    bool isEnabled() const override;

    // The steps of a run, in their order (the map is the slice's).
    void selectRemovableKeyframes();
    void selectAllKeyframes();
    void fillMapPointBitfield();
    void computeScores();
    bool pickAndRemoveKeyframe(bool mustRemove);
    // The group of the keyframe; false for the invalid id or a group the map
    // could not remove. Points it leaves without observations go with it.
    bool removeKeyframe(KeyframeId::UniqueId id);
    // Whole-map forms of the selection and the scores (no caller in a run).
    void selectAllKeyframesFromSourceMap(const SourceMap* map);
    void computeScoresFromSourceMap(const SourceMap* map);
    // Frees the statistics records of map points the map no longer holds, and
    // every record when the map is another one or a new generation of the last
    // (its ids name other points).
    void releaseRecordsOfGonePoints(const SourceMap& map);

    // Sharpness of an 8-bit image: the root mean square neighbour difference
    // of the pixels with one difference above 5, over 256; 0 without any.
    static float estimateSharpness(const AR::CV::Image8& image);

    Config_Vesk& config;
    AR::Common::FlatMap<int, kfPairAvgWeightData> kfPairAvgWeights;
    AR::Common::Timing sliceTiming;
    AR::Common::Timing overallTiming;
    AR::Common::Timing scoreStepTiming;
    AR::Common::Timing scoreTiming;
    AR::Common::FlatMap<unsigned short, KeyframeRemoverSyncTaskHelpers::KeyframeData> keyframeData;
    float lastRunSeconds = 0.f;
    AR::Common::FlatSet<int> keptGroups;
    KeyframeIdVector removableKeyframes;
    std::unique_ptr<SourceMapSlice> slice;
    std::unique_ptr<SourceMapSliceMaker> sliceMaker;
    AR::Common::FlatMap<unsigned int, KeyframeRemoverSyncTaskHelpers::MapPointData*> mapPointData;
    AR::Common::Vector<float> distances;
    AR::Common::Vector<AR::Math::Vec3F> directions;
    AR::Common::BitField candidatePoints;
    AR::Common::BitField visitedPoints;
    MapPointIdVector mapPointsToScore;
    AR::Common::Vector<uint32_t> goneRecords;
    MapId recordsMapId; // the map (and generation) the records describe

private:
    const SourceMap* sliceMap() const { return slice->getMap(); }
    // The unique id naming the keyframe's group (its own for a primary or a
    // secondary without a recorded primary).
    int groupOf(const SourceKeyframe& keyframe) const;
    uint32_t newestKeyframeUniqueId() const;
    bool isOldEnoughOrLoaded(const SourceKeyframe& keyframe, uint32_t newest) const;
    KeyframeRemoverSyncTaskHelpers::KeyframeData& dataOf(unsigned short keyframe);
    // computeScores over the given map points (the slice's or all the map's).
    void scorePoints(const SourceMap& map, const MapPointIdVector* points, const char* label);
};

} // namespace Mapper
} // namespace SLAM
