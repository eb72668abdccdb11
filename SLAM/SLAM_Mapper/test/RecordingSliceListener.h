// A slice listener that records what it heard: the number of slices, the
// keyframes of the last one and its map-point count.
#pragma once

#include "SLAM/SourceMapSlice.h"
#include "SLAM/SourceMapSliceListener.h"

#include <cstddef>
#include <set>

namespace SLAM {
namespace Testing {

class RecordingListener : public SourceMapSliceListener {
public:
    void listen(const SourceMapSlice& slice) override {
        ++slices;
        keyframes.clear();
        for (const KeyframeId& id : slice.getKeyframeIds()) keyframes.insert(id.getUniqueId().get());
        points = slice.getMapPointIds().size();
    }
    void listen(const KeyframeIdVector&, const MapPointIdVector&) override { ++lists; }
    int slices = 0, lists = 0;
    std::set<unsigned> keyframes;
    size_t points = 0;
};

} // namespace Testing
} // namespace SLAM
