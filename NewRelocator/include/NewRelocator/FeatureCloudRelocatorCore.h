// NewRelocator::FeatureCloudRelocatorCore: relocalises an image against whole
// feature-cloud maps (features with 3-D points and merged descriptors, no
// keyframes): the vocabulary holds every map's features, the retriever ranks
// maps, and the map estimator works on the retriever's tentative matches.
// storeMap indexes a map's features (weight 1 / its feature count) and writes
// the vocabulary to "hk_with_map_cloud.bin" in the working directory;
// storeKeyframe is not served.
#pragma once

#include "NewRelocator/IRelocatorCore.h"

namespace NewRelocator {

class FeatureCloudRelocatorCore : public IRelocatorCore, Processor {
public:
    FeatureCloudRelocatorCore() = default;

    void init(const NewRelocatorParams& params, const Rig& rig) override;
    // False (and ids untouched) also when nothing was extracted or retrieved.
    bool relocate(const CV::Image8& image, std::vector<UUID>* ids) override;
    const MapUPtr& addMap(MapUPtr map) override;
    void storeKeyframe(const KeyframeUPtr& keyframe) override;
    void storeMap(const MapUPtr& map) override;
    const NewRelocatorParams& getParameters() const override { return params; }
    PoseMap getRelocatedPoses() const override { return relocatedPoses(); }
};

} // namespace NewRelocator
