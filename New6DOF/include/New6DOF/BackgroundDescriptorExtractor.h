// New6DOF::BackgroundDescriptorExtractor: describes, on the mapper thread,
// the older keyframes' cameras that have keypoints but no descriptors, so
// that loop closure can register them. Never NCC descriptors; every raw
// keypoint of a camera with at least LoopCloser.minKeypoints of them.
//
// The mapper thread never touches live keyframes: setup (tracking side,
// mapper idle) queues the keyframes and copies what the work needs (the
// cameras' level-0 images, raw keypoints and relocaliser observations);
// runAsync describes the copies; finish (tracking thread) hands the
// descriptors to the keyframes that still exist. A camera is attempted once:
// one that yields nothing is not queued again. An extractor that cannot
// describe raw keypoints (the relocaliser kind without a describer) queues
// nothing.
#pragma once

#include "New6DOF/BackgroundMapperTask.h"
#include "New6DOF/DescriptorExtractor.h"
#include "New6DOF/MapComponent.h"

#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace New6DOF {

class BackgroundDescriptorExtractor : public BackgroundMapperTask {
public:
    BackgroundDescriptorExtractor(const New6DOFParams& params,
                                  const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                                  const Cameras& calibration);
    ~BackgroundDescriptorExtractor() override;

    // Queues the inactive keyframes with a camera to describe; true when any.
    bool setup(MapComponent& component);
    void runAsync() override;
    // Hands the descriptors to the keyframes that still exist.
    void finish() override;
    // A tracker frame per 10 queued keyframes.
    int estimateNumFrames() const override { return int(pending.size() / 10); }

    const New6DOFParams& params;
    const Cameras& calibration;
    std::unique_ptr<DescriptorExtractor> extractor;
    std::vector<std::weak_ptr<Keyframe>> pending;
    TrackerCoreStatistics statistics;

private:
    struct CameraWork {
        AR::CV::CamImageId cam;
        AR::CV::Image8 image; // level 0, copied
        Points2 rawPoints;
        std::vector<ObservationUPtr> nrDetections;
        ExtractedFeatOneFrame feat;
        bool enoughKeypoints = true;
    };
    struct KeyframeWork {
        std::weak_ptr<Keyframe> keyframe;
        TimeStamp time = -1;
        std::vector<std::unique_ptr<CameraWork>> cameras;
    };
    bool canDescribe() const;

    std::vector<KeyframeWork> work;
    std::set<std::pair<TimeStamp, uint32_t>> attempted; // (keyframe time, camera hash)
};

} // namespace New6DOF
