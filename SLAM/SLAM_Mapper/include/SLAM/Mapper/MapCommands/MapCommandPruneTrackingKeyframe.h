// SLAM::Mapper::MapCommandPruneTrackingKeyframe: thins out the keyframes of
// its map by image similarity. Each keyframe is scored by how well the patch
// normals of the points it sees face its side of the map centre, by the
// texture of the image box its observations span and by its observation
// count; then, best score first, a keyframe is kept unless a keyframe kept
// before it already shows its points alike (average NCC of warped 8x8
// patches). Low scores are discarded at once. With mRemoveKeyframes the
// discarded keyframes' groups leave the map (off by default: the command only
// scores, logs and writes its files).
//
// Files, by bare name in the working directory, replaced on every run:
// "centre.csv" (the map centre), "data.csv" (per keyframe: id, score,
// position, status) and "trackingPruningOutput.txt" (kept 1 / discarded 0).
//
// Runs on the command thread with the map to itself; property 2.
#pragma once

#include "SLAM/Mapper/MapCommands/MapCommand.h"
#include "SLAM/SourceKeyframe.h"
#include "SLAM/Types.h"

#include "AR/CV/Image/Image.h"
#include "AR/Common/Map.h"
#include "AR/Common/Path.h"

#include <cstdint>

namespace SLAM {

class SourceMap;

namespace Mapper {

class MapCommandPruneTrackingKeyframe : public MapCommand {
public:
    enum Status : uint8_t { UNSET = 0, PROCESSING = 1, TO_DISCARD = 2, TO_KEEP = 3 };

    struct KeyframeData {
        float mScore = 0.f;
        uint8_t mStatus = UNSET;
        SourceKeyframe::ConstPtr mKeyframe; // cleared once the keyframe is removed
    };
    // By keyframe unique id, then slot.
    using KeyframeIdDataMap = AR::Common::Map<KeyframeId, KeyframeData>;

    // An average NCC no patch gave.
    static constexpr int NO_MATCH = -129;

    MapCommandPruneTrackingKeyframe();
    ~MapCommandPruneTrackingKeyframe() override;
    AR_TYPE_IDENTITY(MapCommandPruneTrackingKeyframe, MapCommand);

    std::string_view describeOutput(int result) override;
    std::string describe() override;
    unsigned int getProperties() const override;
    // 1 on success; -1 for an invalid or unknown map, a map without inlier
    // points, or a results file that cannot be written.
    int execute(Mapper* mapper) override;

    bool initialiseProcessingData(const SourceMap* map, KeyframeIdDataMap& keyframes);
    bool selectTrackingKeyframeSubsetNCC(const SourceMap* map, KeyframeIdDataMap& keyframes);
    // The PROCESSING entry of the highest score (the first of equals), or an invalid id.
    KeyframeId selectNextBestKeyframe(const KeyframeIdDataMap& keyframes) const;
    // The mean NCC (1/128) of the points of selected that kept also sees, each
    // patch of selected warped into kept's view and searched there; false when
    // a keyframe is missing.
    bool computeAverageNCC(const SourceMap* map, const KeyframeId& selected, const KeyframeId& kept,
                           int& averageNCC, int& count);
    // Whether a kept keyframe already shows the selected one: its average NCC
    // above mMinAverageNCC over more than mMinCommonPoints common points, or,
    // with fewer common points that still make 80 % of the selected one's
    // observations, above 90 % of mMinAverageNCC.
    bool isExplainedByKept(int averageNCC, int commonPoints, int numObservations) const;
    void discardKeyframeBelowScore(KeyframeIdDataMap& keyframes, float minScore);
    bool removeKeyframes(SourceMap* map, KeyframeIdDataMap& keyframes);
    void printData(const KeyframeIdDataMap& keyframes) const;
    void printBenchmarkingData(const KeyframeIdDataMap& keyframes);
    bool writePruningResults(const AR::Common::Path& path, const KeyframeIdDataMap& keyframes);

    // The score of one keyframe (the steps of initialiseProcessingData).
    float scoreKeyframe(const SourceMap& map, const SourceKeyframe& keyframe, const AR::Math::Vec3F& centre) const;
    // The texture measure of the image inside the box of observed positions
    // (smallest and largest x and y, as gathered): sqrt(mean of dx^2 + dy^2
    // over the pixels whose neighbour differences exceed 5) / 256; 0 for an
    // empty box or when no pixel counts. A bound truncating to -1 takes the
    // whole image.
    static float boxTexture(const AR::CV::Image8& image, float minX, float minY, float maxX, float maxY);

    bool mUseImageTexture = true;
    bool mRemoveKeyframes = false;
    bool mWriteResults = true;
    int32_t mMinAverageNCC = 110;
    int32_t mMinCommonPoints = 50;
    float mMinScore = 0.f;
};

} // namespace Mapper
} // namespace SLAM
