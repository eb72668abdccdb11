// Keyframe decision of the Tracker 3.5 back-end and the per-camera tracking
// results it hands the mapper.
#include "Tracker3_5/Tracker3_5Core.h"

#include "Tracker3_5/KeyframeRules.h"

#include "AR/Common/Logger.h"
#include "AR/Math/MathDebugging.h"

#include <cmath>

namespace VIO {
namespace {

// Decides whether the current frame becomes a keyframe, and copies tracked map points into
// per-camera records. The decision first settles the cases that need no measurement, then feeds
// image coverage, scene depth, field of view and the mapper's keyframe distance to KeyframeRules.
// The recording path fills one slot of mFeaturesDataVIOtoSLAM per available camera. Both paths
// walk mSelectedMapFeatures with the same filter, so a null entry or a feature not tracked in that
// frame counts in neither.
bool isThreeDoF(Tracker3_5Core::Tracker3P5StateType s) {
    return s == Tracker3_5Core::Tracker3P5StateType::THREE_DoF_MOVING ||
           s == Tracker3_5Core::Tracker3P5StateType::THREE_DoF_STATIONARY;
}

// NaN coordinates count as set.
bool isUnset(const V2& pixel) { return pixel(0) == UNINIT_2D_POINT(0) && pixel(1) == UNINIT_2D_POINT(1); }

// Indexes mCurrentTrack with camIdx unchecked: callers must first have compared the camera index
// with the track size, as both loops in makeTrackingResultsOneFrame do.
MapPointFeatureData record(const MapPointFeature& f, int camIdx) {
    MapPointFeatureData d;
    d.mapPointId = uint32_t(f.mId);
    d.mapPointLink = uint32_t(f.mMapPointLink);
    const PointWithCov& m = f.mCurrentTrack[camIdx].getCurrentMeasurement();
    d.observation = AR::Math::Vector<float, 4>(m.pix(0), m.pix(1), m.cam(0), m.cam(1));
    const PointWithCov& kf = f.mKfObservation;
    // Without a keyframe observation, -1 marks both the timestamp and the camera, and
    // firstObservation is not assigned. Readers must test for -1 before using it.
    if (isUnset(kf.pix)) {
        d.firstTimestamp = -1;
        d.firstCameraIndex = -1;
    } else {
        d.firstTimestamp = kf.frameId.getTimestamp();
        d.firstCameraIndex = kf.frameId.getCamIdx();
        d.firstObservation = AR::Math::Vector<float, 4>(kf.pix(0), kf.pix(1), kf.cam(0), kf.cam(1));
    }
    d.position = f.get3Dlocation();
    return d;
}

} // namespace

bool Tracker3_5Core::selectKeyframe(const ImgPyramids& pyramids) {
    if (!AR_CHECK(mMapperInterface))
        return false;
    const SE3Pose& kp = mResults.keyframePose;
    const MapperCondition condition = mMapperInterface->getMapperCondition(kp.inverse(), mResults.trackerTimestamp);
    // In this test mode a frame is accepted even while the mapper is busy and before the frame
    // delay has passed. The mapper has still been queried above.
    if (mParameters.SliceMappingCfg.enableLargeMapCreationTest)
        return true;
    if (!condition.isMapperIdle) {
        AR_LOG_INFO("Tracker3_5Core::selectKeyframe() - mapper is busy");
        return false;
    }
    const uint32_t delay = mParameters.SimplifiedTracker.framesDelayBeforeMapperChecks;
    // In a three-DoF state the delay alone decides, and coverage and motion are not computed. With
    // a delay of 5, a count of 4 is refused and 5 is accepted.
    if (isThreeDoF(tracker3P5State)) {
        AR_LOG_INFO("Tracker3_5Core::selectKeyframe() - map is not initialized");
        return mFramesSinceKeyframe >= delay;
    }
    const bool stereo = mMapperInterface->isMapperStereo();

    // A missing camera is reported; it then adds no coverage and no depth.
    ImageStats stats0, stats1;
    float coverage = 0.0f;
    if (AR_CHECK(pyramids.isAvailable(0)))
        coverage = computeImageCoverage(pyramids.mImgPyrVector[0]->getFrameId(), stats0);
    float depth = stats0.avgSceneDepth;
    if (stereo) {
        if (AR_CHECK(pyramids.isAvailable(1)))
            coverage += computeImageCoverage(pyramids.mImgPyrVector[1]->getFrameId(), stats1);
        // The nearer scene wins, and NaN never replaces a number: 2.0 and 1.5 give 1.5, NaN and
        // 1.5 give 1.5, 2.0 and NaN stay 2.0.
        if (std::isnan(depth) || (!std::isnan(stats1.avgSceneDepth) && stats1.avgSceneDepth < depth))
            depth = stats1.avgSceneDepth;
    }

    float fov = 0.0f;
    if (AR_CHECK(mCameras.size() > 0)) {
        const auto& camera = mCameras[0].getIntrinsics();
        // Converts radians to degrees (180/pi), taken across the image width: 1.5708 becomes about
        // 90. Without a camera, fov stays 0.
        fov = camera.getFOV(camera.getSize()(0)) * 57.29578f;
    }
    const KeyframeRules::Motion motion =
        KeyframeRules::motion(condition.keyframeDistance.distance, condition.keyframeDistance.angle, depth, fov);
    // Motion, coverage and delay must all agree. In stereo, coverage is the sum of both cameras,
    // not their mean, so the stereo flag has to accompany it.
    const bool add = KeyframeRules::motionDue(motion, stereo, mParameters.SimplifiedTracker.minKeyframeDistance,
                                              mParameters.SimplifiedTracker.minKeyframeAngle) &&
                     KeyframeRules::coverageDue(coverage, stereo) && mFramesSinceKeyframe >= delay;
    AR_LOG_INFO("Tracker3_5Core::selectKeyframe() - add %d, avg scene depth, %.4f, dist %4f, ang %.4f, [relative dist "
                "%.4f, relative ang %.4f], coverage %.4f",
                int(add), double(depth), double(condition.keyframeDistance.distance), double(motion.angleDegrees),
                double(motion.relativeDistance), double(motion.relativeAngle), double(coverage));
    return add;
}

// Resets stats before anything can fail, so a bad camera index leaves default statistics and a
// coverage of 0 rather than values from an earlier call.
float Tracker3_5Core::computeImageCoverage(const FrameId& frameId, ImageStats& stats) const {
    stats = ImageStats();
    const int c = frameId.getCamIdx();
    if (!AR_CHECK(c >= 0 && uint32_t(c) < mCameras.size()))
        return 0.0f;
    const auto size = mCameras[uint32_t(c)].getIntrinsics().getSize();
    const int W = int(size(0)), H = int(size(1));
    float depthSum = 0.0f;
    int count = 0;
    for (const MapPointFeature* f : mMapPointFeatureManager.mSelectedMapFeatures) {
        // The order matters: the null and size tests must precede the status query and the
        // indexing of mCurrentTrack below.
        if (!f || uint32_t(c) >= f->mCurrentTrack.size() || !f->getTrackStatus(frameId))
            continue;
        const V2& pix = f->mCurrentTrack[c].getCurrentMeasurement().pix;
        const int cell = KeyframeRules::gridCell(pix(0), pix(1), W, H);
        // Outside the grid: reported and not counted.
        if (AR_CHECK(cell >= 0))
            ++stats.gridCounts[cell];
        // An invalid estimate is reported there and still summed.
        depthSum += f->getDepthEstimate(frameId).depth;
        // Counts features outside the grid too, because their depth was added above; sum and
        // divisor must cover the same features.
        ++count;
    }
    // Depths 2 and 4 average to 3. No tracked feature gives 0 instead of dividing by zero, while
    // one NaN depth makes the whole average NaN.
    stats.avgSceneDepth = count > 0 ? depthSum / float(count) : 0.0f;
    return KeyframeRules::coverage(stats.gridCounts);
}

// Pyramid index and output slot are the same i, so a missing camera leaves a gap instead of
// shifting the others. With pyramids 0 and 2 of three available, slots 0 and 2 are filled and two
// frame ids are returned.
FrameIdSmallVector Tracker3_5Core::makeTrackingResults(const ImgPyramids& pyramids, unsigned int startIndex) {
    mTimings[TIMING_STEPS].beginSection(true);
    FrameIdSmallVector frameIds;
    for (uint32_t i = 0; i < pyramids.numImgPyramids(); ++i) {
        if (!pyramids.isAvailable(int(i)) || !AR_CHECK(i < mFeaturesDataVIOtoSLAM.size()))
            continue;
        const FrameId frameId = pyramids.mImgPyrVector[i]->getFrameId();
        makeTrackingResultsOneFrame(frameId, mFeaturesDataVIOtoSLAM[i], startIndex);
        frameIds.push_back(frameId);
    }
    mKPI.mStats.timeMakeTrackingResults = float(mTimings[TIMING_STEPS].getDurationMilliseconds(true));
    return frameIds;
}

// Appends to whatever data already holds, so earlier entries use up the limit as well. Selected
// features go first and therefore win the room when it runs short.
void Tracker3_5Core::makeTrackingResultsOneFrame(const FrameId& frameId, FeaturesDataVIOtoSLAM& data,
                                                 unsigned int startIndex) {
    AR::Common::Vector<MapPointFeature>& features = mMapPointFeatureManager.mMapFeatures;
    AR_ASSERT(startIndex <= features.size());
    const int c = frameId.getCamIdx();
    // A full record list drops the rest: the mapper reads at most this many.
    auto append = [&](const MapPointFeature& f) {
        if (!AR_CHECK(data.size() < MAX_FEATURES_PER_CAMERA))
            return false;
        data.push_back(record(f, c));
        return true;
    };
    for (const MapPointFeature* f : mMapPointFeatureManager.mSelectedMapFeatures) {
        if (!f || uint32_t(c) >= f->mCurrentTrack.size() || !f->getTrackStatus(frameId))
            continue;
        const MapPointFeature* mapPointFeature = f;
        AR_ASSERT(AR::Math::isGoodVector(mapPointFeature->get3Dlocation()));
        if (!append(*f))
            return;
    }
    // Second pass: features from startIndex to the end of mMapFeatures. A startIndex equal to the
    // size is valid and adds nothing. No check is made for a feature that the first pass already
    // recorded.
    for (uint32_t i = startIndex; i < features.size(); ++i) {
        const MapPointFeature& mapPointFeature = features[i];
        if (uint32_t(c) >= mapPointFeature.mCurrentTrack.size() || !mapPointFeature.getTrackStatus(frameId))
            continue;
        AR_ASSERT(AR::Math::isGoodVector(mapPointFeature.get3Dlocation()));
        if (!append(mapPointFeature))
            return;
    }
}

} // namespace VIO
