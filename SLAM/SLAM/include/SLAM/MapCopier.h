// SLAM::MapCopier: fills a tracker's map copy from the mapper's source map,
// through a slice of the source map chosen in one of four ways: the whole map,
// the covisibility neighbourhood of a master keyframe, the keyframes that
// observe given map points, or given keyframes. Each entry point then copies
// the support data (cameras, map information, statistics), the slice's
// keyframes, stereo groups, map points and observations, and the anchors; it
// times the steps, logs a summary at INFO and appends a map-copy event to the
// KPI record when one is attached.
//
// The caller holds exclusive access to the source map for the whole call and
// calls one copier from one thread at a time; the copy it fills is not yet
// visible to any tracker. Only the master keyframe is guarded, for readers on
// other threads.
#pragma once

#include "SLAM/Config.h"
#include "SLAM/Map.h"
#include "SLAM/MapVoter.h"
#include "SLAM/SourceMapSlice.h"

#include "AR/Common/BitField.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"

#include <cstdint>

namespace SLAM {

class KPI;
class SourceMap;

class MapCopier {
public:
    // The slice limits come from the configuration's map-copier group and do
    // not change afterwards; kpi may be null.
    MapCopier(const Config_Vesk& config, KPI* kpi);

    // Every entry point returns true; a null name prints as "".
    bool copyAll(SourceMap& sourceMap, Map& map, const char* name);
    // A master that the source map no longer holds copies the previous slice
    // again (its vanished keyframes and points are skipped).
    bool copyAroundMaster(SourceMap& sourceMap, KeyframeId master, Map& map, const char* name);
    bool copyFromPoints(SourceMap& sourceMap, const MapPointIdVector& points, Map& map, const char* name);
    bool copyFrames(SourceMap& sourceMap, const MapPointIdVector& points, Map& map,
                    const AR::Common::Vector<MapVoter::KF_ID>& keyframes, const char* name);

    // The slice's keyframes (at most the copy's 64, in slice order), their
    // stereo groups, its map points with their inlier observations in the
    // selected keyframe slots; then updateInternals.
    bool copySlicedMap(const SourceMapSlice& slice, const AR::Common::BitField& selected, Map& map);
    static void copySupportData(const SourceMap& sourceMap, Map& map);
    static void copyAnchorData(const SourceMap& sourceMap, Map& map);

    // The master keyframe of the last slice (invalid before the first).
    KeyframeId::UniqueId getMasterKeyframe() const;
    // Observations copied by the last call.
    uint32_t getNumObservations() const { return numObservations; }
    // The last slice made.
    const SourceMapSlice& getSlice() const { return slice; }

    // The most keyframes the neighbourhood and (unless uncapped) point copies ask for.
    static constexpr uint32_t SLICE_CAP = 32;

private:
    enum Step { MAKE_SLICE, SUPPORT_DATA, SLICED_MAP, ANCHORS, NUM_STEPS };

    void setMasterKeyframe(KeyframeId::UniqueId master);
    // Steps 2 to 4 after the slice is made; times in milliseconds.
    void copyFromSlice(SourceMap& sourceMap, Map& map, float times[NUM_STEPS]);
    void recordEvent(const char* event, float duration);
    // The INFO line of copyAll and copyFrames, which report alike.
    void logWholeSliceSummary(const char* entryPoint, const char* name, const SourceMap& sourceMap, const Map& map,
                              const float t[NUM_STEPS]) const;

    SourceMapSliceMaker sliceMaker;
    SourceMapSlice slice;
    KeyframeId::UniqueId masterKeyframe;
    mutable AR::Common::Mutex masterMutex;
    uint32_t maxKeyframes;
    float minObservationsRatio;
    int32_t minSharedObservations;
    bool includeSecondLevelNeighbors;
    KPI* kpi;
    AR::Common::Timing timing;
    uint32_t numObservations;
    bool uncappedPointSlices;
    AR::Common::BitField keptSlots; // the selected slots whose keyframes the copy holds
};

} // namespace SLAM
