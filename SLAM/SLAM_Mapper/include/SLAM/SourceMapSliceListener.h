// SLAM::SourceMapSliceListener: told which part of a source map a task
// changed, either as the slice it worked on or as lists of keyframe and map
// point ids. The relocaliser's synchronous task implements it; the tasks that
// change the map call it from the mapper's threads (both of them), so an
// implementation guards what it records.
#pragma once

#include "SLAM/Types.h"

namespace SLAM {

class SourceMapSlice;

class SourceMapSliceListener {
public:
    virtual void listen(const SourceMapSlice& slice) = 0;
    virtual void listen(const KeyframeIdVector& keyframeIds, const MapPointIdVector& mapPointIds) = 0;
    virtual ~SourceMapSliceListener() = default;
};

} // namespace SLAM
