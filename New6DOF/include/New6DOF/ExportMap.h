// New6DOF::ExportMap: a map component seen from above (x right, z down the
// image, y dropped), 250 pixels per metre over 4 m x 4 m, written as a PNG
// file into "Map/" on the frames "Logging.logMapFrequency" chooses, so the
// effect of an optimisation on keyframes and map features can be inspected
// frame by frame. Keyframes erased from the map stay drawn, in grey.
//
// One per tracker core; used from one thread at a time (the frame pass and a
// background task's finish, which run on the tracking thread).
#pragma once

#include "New6DOF/MapComponent.h"

#include "AR/CV/Image/Image.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace New6DOF {

class Optimizer;

enum class RenderStatus : int32_t { OPTIMIZED = 0, FIXED = 1, NOT_OPTIMIZED = 2, REMOVED = 3 };

// Packed 0xBBGGRR-in-memory colours of the statuses (the lowest byte is the
// pixel's first).
uint32_t keyframeCol(RenderStatus status);
uint32_t mapfeatCol(RenderStatus status);
// NOT_OPTIMIZED without an optimiser, else what it says of the keyframe or feature.
RenderStatus status(const Optimizer* optimizer, TimeStamp keyframeTime);
RenderStatus status(const Optimizer* optimizer, const MapFeature& feature);

class ExportMap {
public:
    struct RemovedKeyframe {
        TimeStamp time;
        OptimizablePose pose;
    };
    class TrackWhenToRender {
    public:
        // Whether a frame of that time is drawn (the frame already chosen is
        // drawn again: its "before" and "after" images).
        bool renderThisFrame(TimeStamp ts, const New6DOFParams& params);

        int64_t lastTS = -1;
        int64_t lastRenderTS = -1;
        int32_t frameCount = 0;
    };

    ExportMap(const New6DOFParams& params, const Cameras& calibration);

    void renderMap(const MapComponentPtr& component, const Optimizer* optimizer, const std::string& name);
    // Recorded only while the export is on (the list is never trimmed).
    void addRemovedKeyframe(const Keyframe& kf);
    AR::Math::Vector<float, 2> project(const V3& p) const;
    void renderKf(const OptimizablePose& pose, RenderStatus status);
    void renderMapFeat(const MapFeature& feature, RenderStatus status);

    const std::vector<RemovedKeyframe>& removedKeyframes() const { return removed; }
    const AR::CV::Image<AR::CV::Pixel24>& getImage() const { return image; }

    static constexpr int32_t pixelsPerMetre = 250;
    static constexpr int32_t halfExtent = 2;

private:
    std::vector<RemovedKeyframe> removed;
    AR::CV::Image<AR::CV::Pixel24> image;
    const New6DOFParams& params;
    const Cameras& calibration;
    TrackWhenToRender renderTracker;
};

} // namespace New6DOF
