// The post-track step of a Tracker 3.5 frame: keyframe decision, new map-point
// features of a keyframe, the tracking results, and the hand-off to the mapper.
#include "Tracker3_5/Tracker3_5Core.h"

#include "VIO/ImageChecks.h"

#include "AR/Common/Logger.h"

namespace VIO {
namespace {

// Passed for non-keyframes: the mapper needs no images then, and none are copied.
const ImgPyramids& noImages() {
    // Built on first use and kept from then on, so the reference handed out stays valid after the
    // call returns.
    static const ImgPyramids empty;
    return empty;
}

} // namespace

// Decides whether the frame becomes a keyframe, then hands its results on. Three stages can turn a
// candidate down: selectKeyframe, the exposure test in three-DoF, and addNewMapPointFeatures.
// mResults.isKeyframe carries the verdict between them and on to the hand-off, which takes place
// for non-keyframes as well.
void Tracker3_5Core::postTrackSimplified(const ImgPyramids& pyramids, const SE3Pose& cameraPose) {
    if (pyramids.numImgPyramids() != mFeaturesDataVIOtoSLAM.size()) {
        AR_LOG_DEBUG("Number of images in pyramid does not match size of vio2slam (num images pyramid=%zu, "
                     "vio2slam.size()=%zu",
                     size_t(pyramids.numImgPyramids()), size_t(mFeaturesDataVIOtoSLAM.size()));
        AR_REPORT("0");
        return;
    }
    if (!AR_CHECK(mMapperInterface))
        return;
    for (FeaturesDataVIOtoSLAM& d : mFeaturesDataVIOtoSLAM) d.clear();
    // Counted before selectKeyframe runs and zeroed further down only once the keyframe stands, so
    // a candidate turned down keeps the count running.
    ++mFramesSinceKeyframe;
    // Taken before addNewMapPointFeatures can extend the list, so that makeTrackingResults gets
    // the size from before this frame's additions.
    const unsigned int indexToStart = mMapPointFeatureManager.mMapFeatures.size();

    mTimings[TIMING_STEPS].beginSection(true);
    mResults.isKeyframe = selectKeyframe(pyramids);
    mKPI.mStats.timeSelectKeyframe = mTimings[TIMING_STEPS].getDurationMilliseconds(true);

    if (mResults.isKeyframe) {
        const Tracker3P5StateType state = tracker3P5State;
        const bool threeDoF =
            state == Tracker3P5StateType::THREE_DoF_MOVING || state == Tracker3P5StateType::THREE_DoF_STATIONARY;
        if (threeDoF && mParameters.Reset.overexposureCheck && overexposed(sampledLeftImageMean(pyramids, 2))) {
            mResults.isKeyframe = false;
        } else {
            mResults.isKeyframe = mMapPointFeatureManager.addNewMapPointFeatures(
                cameraPose, pyramids, threeDoF, mMapperInterface->isMapperStereo(), mKPI.mStats);
        }
        if (mResults.isKeyframe) {
            mFramesSinceKeyframe = 0;
            AR_LOG_DEBUG("Tracker postTrack selected %d th frame as keyframe with %d new map point candidates",
                         mFrameTime.mFrameIdx, mKPI.mStats.numStateFeaturesAdded);
            if (threeDoF) {
                // fetch_add returns the old value, hence the second + 2: a counter at 4 becomes 6,
                // and id is 6 too. From here on populateMapPointFeatures turns away slices whose
                // mapComponentId is still 4.
                const uint32_t id = mComponentCounter.fetch_add(2) + 2;
                mResults.componentId = id;
                mRecentUpdateHistory.reset();
                AR_LOG_DEBUG("Tracker3_5Core:: postTrackSimplified :: VIO is starting a new component with component "
                             "id %u and timestamp %lld",
                             id, (long long)pyramids.getTimestamp());
            }
        }
    }

    const FrameIdSmallVector frameIds = makeTrackingResults(pyramids, indexToStart);

    mTimings[TIMING_STEPS].beginSection(true);
    // Both branches are lvalues of the same const type, so this binds without copying a pyramid.
    const ImgPyramids& handedOn = mResults.isKeyframe ? pyramids : noImages();
    if (mPostTrackHandler)
        mPostTrackHandler->process(mStoppedTrackingFromMap, handedOn, mResults, mFeaturesDataVIOtoSLAM, frameIds,
                                   uint32_t(mMapLCRevision));
    else
        mMapperInterface->postTrack(mStoppedTrackingFromMap, handedOn, mResults, mFeaturesDataVIOtoSLAM, frameIds,
                                    uint32_t(mMapLCRevision), mCameras);
    mKPI.mStats.timePostTrack = mTimings[TIMING_STEPS].getDurationMilliseconds(true);
}

} // namespace VIO
