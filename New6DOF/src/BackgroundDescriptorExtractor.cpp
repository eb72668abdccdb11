/*
 * Computes descriptors for the inactive keyframes of a map component in three steps, so that the
 * extraction itself works on its own input. setup selects cameras and copies or moves their data
 * into work, runAsync runs the extractor on that data, and finish stores the results in the
 * keyframes. The steps must run in this order, and setup must not run again before finish, because
 * it clears work and with it the results not yet stored. The set attempted outlives a round and
 * limits which cameras later rounds consider.
 */
#include "New6DOF/BackgroundDescriptorExtractor.h"

#include "New6DOF/FeatureExtractor.h"

#include "AR/Common/Logger.h"
#include "NewRelocator/Observation.h"

namespace New6DOF {

BackgroundDescriptorExtractor::BackgroundDescriptorExtractor(
    const New6DOFParams& p, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams, const Cameras& c)
    : params(p), calibration(c), extractor(DescriptorExtractor::makeDescriptorExtractor(p, nrParams, false)),
      statistics(p, "BGDescriptorExtractor", "BGDescriptorExtractor") {}

BackgroundDescriptorExtractor::~BackgroundDescriptorExtractor() = default;

// An extractor of type NewReloFeatureExtracterOneFrame also needs its describer; another type is
// accepted as soon as it exists. dynamic_cast of a null pointer gives null, so a missing extractor
// is caught by the first test.
bool BackgroundDescriptorExtractor::canDescribe() const {
    const auto* relocaliser = dynamic_cast<const NewReloFeatureExtracterOneFrame*>(extractor.get());
    return extractor && (!relocaliser || relocaliser->describer);
}

bool BackgroundDescriptorExtractor::setup(MapComponent& component) {
    pending.clear();
    work.clear();
    if (!canDescribe())
        return false;
    const int minKeypoints = params.LoopCloser.minKeypoints;
    for (const KeyframePtr& kf : component.inactiveKeyframes()) {
        // Only cameras whose images the keyframe still holds can be described:
        // a kept keyframe was compressed to the cameras its features need, or
        // gave up its images, and would otherwise qualify on every round.
        const std::shared_ptr<ImageData> images = kf->imageData;
        if (!images)
            continue;
        KeyframeWork job;
        job.keyframe = kf;
        job.time = kf->getTimeStamp();
        bool qualifies = false;
        int withImages = 0;
        for (auto& entry : kf->keypoints) {
            if (!images->isAvailable(entry.first))
                continue;
            ++withImages;
            // One untried camera without descriptors and with at least minKeypoints raw points is
            // enough to take the whole keyframe. With a minimum of 20, a keyframe whose cameras
            // hold 50 and 5 points qualifies through the first; the second still gets an entry
            // below, but with enoughKeypoints false.
            const bool fresh = attempted.count({kf->getTimeStamp(), entry.first.getHash()}) == 0;
            if (fresh && !kf->hasDescriptors(entry.first) && int(entry.second.rawPoints.size()) >= minKeypoints)
                qualifies = true;
        }
        if (!qualifies)
            continue;
        pending.push_back(kf);
        // Every pyramid the keyframe keeps has its keypoints.
        if (withImages != int(images->numValidImgPyramids()))
            AR_REPORT("keypoints with images == numPyr");
        for (auto& entry : kf->keypoints) {
            const AR::CV::CamImageId& cam = entry.first;
            if (!images->isAvailable(cam) || kf->hasDescriptors(cam) ||
                attempted.count({kf->getTimeStamp(), cam.getHash()}) != 0)
                continue;
            auto work1 = std::make_unique<CameraWork>();
            CameraWork& c = *work1;
            c.cam = cam;
            c.enoughKeypoints = int(entry.second.rawPoints.size()) >= minKeypoints;
            c.rawPoints = entry.second.rawPoints;
            if (c.enoughKeypoints) {
                // Recorded before extraction, so a camera that yields no descriptors is not picked
                // again in the next round. A camera below the minimum is not recorded.
                attempted.insert({kf->getTimeStamp(), cam.getHash()});
                c.image = images->getImgPyramid(cam).level(0);
                // The detections are handed over, not copied, and clear() gives the moved-from
                // list a defined empty state. The keyframe lacks them until finish returns the
                // unused ones.
                c.nrDetections = std::move(entry.second.nrDetections);
                entry.second.nrDetections.clear();
            }
            job.cameras.push_back(std::move(work1));
        }
        work.push_back(std::move(job));
    }
    return !pending.empty();
}

void BackgroundDescriptorExtractor::runAsync() {
    for (KeyframeWork& job : work) {
        // Only the copies are read; the keyframe is held for the descriptors' back links.
        const KeyframePtr kf = job.keyframe.lock();
        if (!kf) {
            AR::Common::logError("kf", __FILE__, __PRETTY_FUNCTION__, __LINE__);
            continue;
        }
        for (auto& cw : job.cameras) {
            CameraWork& c = *cw;
            if (!c.enoughKeypoints) {
                AR_LOG_DEBUG("Filtered keypoints is empty. Should be very rare. %zu unfiltered", size_t(c.rawPoints.size()));
                continue;
            }
            AR::CV::FrameId frameId;
            frameId.timestamp = job.time;
            frameId.camId = c.cam;
            extractor->extractDescriptorsOneFrame(c.image, kf, c.rawPoints, c.nrDetections, frameId, c.feat, nullptr,
                                                  statistics);
            AR_LOG_DEBUG("Extracted %zu descriptors from %zu keypoints", size_t(c.feat.descriptors.size()),
                         size_t(c.rawPoints.size()));
            allFeaturesToIdeal(c.feat, calibration[c.cam].getIntrinsics(), params);
        }
    }
    // work stays filled, because finish still needs each camera's feat and its remaining
    // detections.
    pending.clear();
}

void BackgroundDescriptorExtractor::finish() {
    for (KeyframeWork& job : work) {
        // The job has only a weak link, so a keyframe dropped since setup is skipped and its
        // results vanish with work.clear().
        const KeyframePtr kf = job.keyframe.lock();
        if (!kf)
            continue;
        for (auto& cw : job.cameras) {
            CameraWork& c = *cw;
            if (!c.enoughKeypoints)
                continue;
            ExtractedFeatOneFrame& feat = kf->extractedFeat.featuresAllFrames[c.cam];
            // setup chose only cameras without descriptors. Nothing else may describe them before
            // this point, since the loop below appends and does not replace.
            AR_ASSERT(feat.descriptors.empty());
            for (const DescriptorPtr& d : c.feat.descriptors)
                feat.descriptors.push_back(d);
            // Observations the extractor did not wrap go back to the keyframe.
            auto& left = kf->keypoints[c.cam].nrDetections;
            for (ObservationUPtr& o : c.nrDetections)
                if (o)
                    left.push_back(std::move(o));
        }
    }
    work.clear();
}

} // namespace New6DOF
