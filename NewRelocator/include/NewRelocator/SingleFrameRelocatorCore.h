// NewRelocator::SingleFrameRelocatorCore: relocalises an image against the
// keyframes of the first map of its database (smallest id): extraction,
// retrieval of keyframes through the vocabulary of every stored keyframe
// observation, and keyframe pose estimation. storeMap indexes a map's
// observations with 3-D points (weight 1 / the keyframe's observation count)
// and writes the vocabulary to "hk_with_map.bin" in the working directory.
#pragma once

#include "NewRelocator/IRelocatorCore.h"

namespace NewRelocator {

class SingleFrameRelocatorCore : public IRelocatorCore {
public:
    SingleFrameRelocatorCore() = default;

    void init(const NewRelocatorParams& params, const Rig& rig) override;
    bool relocate(const CV::Image8& image, std::vector<UUID>* ids) override;
    const MapUPtr& addMap(MapUPtr map) override;
    void storeKeyframe(const KeyframeUPtr& keyframe) override;
    void storeMap(const MapUPtr& map) override;
    const NewRelocatorParams& getParameters() const override { return params; }
    PoseMap getRelocatedPoses() const override { return relocatedPoses(); }
};

} // namespace NewRelocator
