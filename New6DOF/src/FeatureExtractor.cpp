/*
 * Turns the images of one frame into descriptors whose locations lie on the undistorted image
 * plane. The constructors build one descriptor extractor and one keypoint detector per calibrated
 * camera. extractDescriptors() then runs a frame in a fixed order: detect keypoints into the
 * keyframe, describe them, undistort their locations and number the survivors. Detection and
 * description each dispatch one job per image pyramid, on two different worker pools. Map entries
 * are created serially before each dispatch, because the jobs share those maps and must not insert
 * into them.
 */
#include "New6DOF/FeatureExtractor.h"

#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Math/SVD.h"

#include <algorithm>
#include <iterator>

namespace New6DOF {

namespace {

AR::Common::WorkerPoolMultithreadMode modeOf(const New6DOFParams& params) {
    return params.multithreaded ? AR::Common::WORKERPOOL_MULTI_THREADED : AR::Common::WORKERPOOL_SINGLE_THREADED;
}

// The detection pool: made on first use, kept until the process ends.
AR::Common::WorkerPool2& detectionPool() {
    // C++ initialises a local static once even when several threads arrive together, so trackers
    // that start at the same time still share one pool.
    static AR::Common::WorkerPool2 pool;
    return pool;
}

// Null means either that debug images are off or that this camera has no entry. The lookup uses
// find() so that a job never inserts into the shared map, and the pointer stays good only as long
// as the map entry does.
FrameDebugInfoPtr keypointImage(TrackerCoreDebugInfo& debugInfo, const AR::CV::CamImageId& cam) {
    if (!debugInfo.keypointImages)
        return nullptr;
    auto it = debugInfo.keypointImages->find(cam);
    return it == debugInfo.keypointImages->end() ? nullptr : &it->second;
}

} // namespace

FullKeypointDetector::FullKeypointDetector(const New6DOFParams& p,
                                           const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                                           const Cameras& calibration, TarqSession& session, int margin)
    : params(p) {
    for (uint32_t i = 0; i < calibration.size(); ++i) {
        KeypointDetectorPtr d = KeypointDetector::makeKeypointDetector(p, nrParams, session, margin);
        // Both messages test mUsable before it is updated below, so only the first failing camera
        // is logged. Once false, mUsable stays false for the remaining cameras.
        if (mUsable && !d)
            AR_LOG_ERROR("KeypointDetector.kpDetector=%d builds no keypoint detector: the cameras get no keypoints",
                         int(p.KeypointDetector.kpDetector));
        else if (mUsable && !d->hasFilter())
            AR_LOG_ERROR("KeypointDetector.InterestPointFilter.maskShift=%d builds no interest point filter: the "
                         "cameras get no keypoints",
                         p.KeypointDetector.InterestPointFilter.maskShift);
        mUsable = mUsable && d && d->hasFilter();
        // A null detector is stored as well. The map thus keeps one entry per camera, and
        // detection tests the pointer before using it.
        keypointDetectors[calibration[i].getCamId()] = d;
    }
}

void FullKeypointDetector::detectKeypointsSeparately(const FullImageData& fullImageData, const Masks& masks,
                                                     AllKeypointsAllFrames& keypoints, TrackerCoreDebugInfo& debugInfo,
                                                     TrackerCoreStatistics& statistics) {
    // Every entry exists before the jobs, which only look them up.
    for (const auto& entry : keypointDetectors) {
        keypoints[entry.first];
        if (debugInfo.keypointImages)
            (*debugInfo.keypointImages)[entry.first];
    }
    // The number of jobs follows the image pyramids, not the detectors. Without image data no job
    // runs; with three pyramids and two detectors, job 2 logs an error and returns.
    const unsigned n = fullImageData.imageData ? unsigned(fullImageData.imageData->numImgPyramids()) : 0;
    detectionPool().dispatch(
        [&](unsigned i) {
            if (i >= keypointDetectors.size()) {
                AR::Common::logError("detector != keypointDetectors.end()", __FILE__, __PRETTY_FUNCTION__, __LINE__);
                return;
            }
            // Job i takes the i-th entry in the map's own order and works with that entry's camera
            // id. Different jobs therefore write to different keypoint entries.
            auto detector = keypointDetectors.begin();
            std::advance(detector, i);
            Timer timer(statistics.timingStats, "KPDetect");
            const AR::CV::CamImageId& cam = detector->first;
            // The caller must supply a mask entry, even an empty one, for each camera that has a
            // detector, since at() does not add one.
            const Points2& mask = masks.at(cam);
            AllKeypoints& out = keypoints.at(cam);
            if (detector->second)
                detector->second->detectKeypoints(cam, fullImageData, mask, out, keypointImage(debugInfo, cam),
                                                  statistics);
        },
        n, modeOf(params));
}

std::unique_ptr<FeatureDetectorExtracter> FeatureDetectorExtracter::makeFeatureExtracter(
    const New6DOFParams& params, const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
    const Cameras& calibration, TarqSession& session) {
    return std::make_unique<FeatureExtractorImpl>(params, nrParams, calibration, session);
}

void FeatureDetectorExtracter::extractDescriptors(const FullImageData& fullImageData, const KeyframePtr& keyframe,
                                                  const Masks& masks, const Cameras& calibration,
                                                  const New6DOFParams& params, ExtractedFeat& extractedFeat,
                                                  TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& statistics) {
    // Descriptors left over from an earlier frame break the contract of this call. They are
    // logged, but the extraction still goes on.
    if (!std::all_of(extractedFeat.featuresAllFrames.begin(), extractedFeat.featuresAllFrames.end(),
                     [](const auto& feat) { return feat.second.descriptors.empty(); }))
        AR::Common::logError("std::all_of(extractedFeat.featuresAllFrames.begin(), "
                             "extractedFeat.featuresAllFrames.end(), [](const auto & feat) { return "
                             "feat.second.descriptors.empty(); })",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
    extractDescriptors_int(fullImageData, keyframe, masks, extractedFeat, debugInfo, statistics);
    // Has to come before the numbering, because it removes descriptors that cannot be undistorted.
    // If one of five is dropped, the other four get the indices 0 to 3 without a gap.
    allFeaturesToIdeal(extractedFeat, calibration, params);
    for (auto& cam : extractedFeat.featuresAllFrames) {
        // Restarts for each camera, so an index identifies a descriptor only together with its
        // camera.
        int32_t index = 0;
        for (const DescriptorPtr& d : cam.second.descriptors)
            if (d)
                d->setIndex(index++);
    }
}

FeatureExtractorImpl::FeatureExtractorImpl(const New6DOFParams& p,
                                           const std::shared_ptr<NewRelocator::NewRelocatorParams>& nrParams,
                                           const Cameras& calibration, TarqSession& session)
    : params(p) {
    for (uint32_t i = 0; i < calibration.size(); ++i)
        descriptorExtractors[calibration[i].getCamId()] =
            DescriptorExtractor::makeDescriptorExtractor(p, nrParams, p.NCC.enabled);
    // The extractors must exist before the detector is built, because it is given their margin.
    // They are all made from the same arguments, so the first one is asked for all of them; 12 is
    // used when there are no cameras.
    const int margin = descriptorExtractors.empty() ? 12 : descriptorExtractors.begin()->second->margin();
    keypointDetector = std::make_shared<FullKeypointDetector>(p, nrParams, calibration, session, margin);
}

void FeatureExtractorImpl::extractDescriptors_int(const FullImageData& fullImageData, const KeyframePtr& keyframe,
                                                  const Masks& masks, ExtractedFeat& extractedFeat,
                                                  TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& statistics) {
    // A reference into the keyframe, so the detected points remain there after this call returns.
    AllKeypointsAllFrames& keypoints = keyframe->keypoints;
    // Entries may already exist as long as their three point lists are empty. A violation is
    // logged and does not stop the detection.
    if (!(keypoints.size() == 0 || std::all_of(keypoints.begin(), keypoints.end(), [](const auto& kp) {
              return kp.second.filteredPoints.empty() && kp.second.rawPoints.empty() &&
                     kp.second.maskedFilteredPoints.empty();
          })))
        AR::Common::logError("filteredPoints.size()==0 || std::all_of(filteredPoints.begin(), filteredPoints.end(), "
                             "[](const auto & kp) { return kp.second.filteredPoints.empty() && "
                             "kp.second.rawPoints.empty() && kp.second.maskedFilteredPoints.empty(); })",
                             __FILE__, __PRETTY_FUNCTION__, __LINE__);
    keypointDetector->detectKeypointsSeparately(fullImageData, masks, keypoints, debugInfo, statistics);
    // Without image data the detection step has only created empty entries, and there is nothing
    // to describe.
    if (fullImageData.imageData)
        keypointsToDescriptors(*fullImageData.imageData, keyframe, keypoints, extractedFeat, debugInfo, statistics);
}

void FeatureExtractorImpl::keypointsToDescriptors(const ImageData& imageData, const KeyframePtr& keyframe,
                                                  AllKeypointsAllFrames& keypoints, ExtractedFeat& extractedFeat,
                                                  TrackerCoreDebugInfo& debugInfo, TrackerCoreStatistics& statistics) {
    const unsigned n = unsigned(imageData.numImgPyramids());
    for (unsigned i = 0; i < n; ++i) {
        const auto& pyr = imageData.mImgPyrVector[i];
        // Missing or empty pyramids are passed over here. For the others the feature and keypoint
        // entries are made now, so that at() in the jobs finds them.
        if (pyr && pyr->numLevels() > 0) {
            extractedFeat.featuresAllFrames[pyr->level(0).getCamId()];
            keypoints[pyr->level(0).getCamId()];
        }
    }
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            Timer timer(statistics.timingStats, "FeatExtract");
            if (!imageData.isAvailable(int(i))) {
                AR::Common::logError("isAvailable(cameraIdx)", __FILE__, __PRETTY_FUNCTION__, __LINE__);
                return;
            }
            const AR::CV::Image8& image = imageData.mImgPyrVector[i]->level(0);
            const AR::CV::CamImageId& cam = image.getCamId();
            AR::CV::FrameId frameId;
            frameId.timestamp = image.getDataTimestamp();
            frameId.camId = cam;
            ExtractedFeatOneFrame& feat = extractedFeat.featuresAllFrames.at(cam);
            AllKeypoints& kp = keypoints.at(cam);
            auto extractor = descriptorExtractors.find(cam);
            // A camera that delivers images but was not in the constructor's calibration ends
            // here, and its feature entry stays as it was.
            if (extractor == descriptorExtractors.end()) {
                AR_REPORT("el != end()"); // the map lookup's own text
                return;
            }
            if (!extractor->second)
                return;
            // Descriptors are made from the masked, filtered points and the nrDetections, not from
            // rawPoints or filteredPoints.
            extractor->second->extractDescriptorsOneFrame(image, keyframe, kp.maskedFilteredPoints, kp.nrDetections,
                                                          frameId, feat, keypointImage(debugInfo, cam), statistics);
        },
        n, modeOf(params));
}

// Converts a pixel measurement into an undistorted point with a matching weight matrix. loc is
// written only on success, so a false return leaves it unchanged. The ideal point must still be
// unset, which means that a location can be converted once.
bool featureToIdeal(PointWithSqrtInfo& loc, const AR::CV::Camera<float>& camera, const New6DOFParams& params) {
    AR_ASSERT(loc.cam == VIO::UNINIT_2D_POINT);
    const float sigma = params.FeatureMeasurement.localizationErrorStd;
    V2 ideal;
    AR::Math::Matrix22F cov;
    // Takes a variance, not a standard deviation: an error of 0.5 pixels goes in as 0.25. The
    // covariance that comes back belongs to the undistorted point.
    if (!camera.tryUndistortFeatMeasCov(loc.pix, sigma * sigma, ideal, cov))
        return false;
    AR::Math::Matrix22F sqrtInfo;
    // The inverse square root turns uncertainty into weight. A covariance with 4 on its diagonal
    // and 0 elsewhere gives 0.5 on the diagonal, so uncertain points count less.
    if (AR::Math::matrixInvSqrt(cov, sqrtInfo, true)) {
        loc.cam = ideal;
        loc.sqrtInfo = sqrtInfo;
        return true;
    }
    if (AR::Common::Logger::getInstance().getLevel() >= AR::Common::Logger::WARNING)
        AR::Common::logMultilineString("Matrix inverse sqrt failed on " + AR::Math::to_string(cov),
                                       AR::Common::Logger::WARNING);
    return false;
}

// Converts the descriptors of one camera and compacts the list in place, keeping their order. If
// entry 1 of four fails, entries 2 and 3 move to 1 and 2 and the list shrinks to three.
void allFeaturesToIdeal(ExtractedFeatOneFrame& features, const AR::CV::Camera<float>& camera,
                        const New6DOFParams& params) {
    auto& list = features.descriptors;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < list.size(); ++i) {
        PointWithSqrtInfo loc = list[i]->getLocation();
        if (!featureToIdeal(loc, camera, params))
            continue;
        // loc is a local copy, so the converted values have to be written back to the descriptor.
        list[i]->setLocation(loc);
        if (kept != i)
            list[kept] = list[i];
        ++kept;
    }
    list.resize(kept);
}

void allFeaturesToIdeal(ExtractedFeat& extractedFeat, const Cameras& calibration, const New6DOFParams& params) {
    // Indexing creates an empty entry for a calibrated camera that delivered no image, so
    // afterwards each calibrated camera has one.
    for (uint32_t i = 0; i < calibration.size(); ++i)
        allFeaturesToIdeal(extractedFeat.featuresAllFrames[calibration[i].getCamId()], calibration[i].getIntrinsics(),
                           params);
}

} // namespace New6DOF
