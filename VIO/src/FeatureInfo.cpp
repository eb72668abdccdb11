/*
 * Takes a per-frame snapshot of one feature: identity, score, weight, 3D position and, for each
 * camera, depth, predicted pixel and measured pixel. The constructors for in-state and
 * out-of-state features both delegate to the common one, which fills the per-camera entries, and
 * then set the weight and position, where the two kinds differ.
 */
#include "VIO/FeatureInfo.h"

#include "Common/VIO/FeatureBase.h"
#include "VIO/InStateFeature.h"
#include "VIO/OutStateFeature.h"

#include "AR/Common/Logger.h"

#include <algorithm>
#include <limits>

namespace VIO {

FeatureInfo::FeatureInfo(POINTTYPE type, const FeatureBase& feature,
                         const AR::CV::FullStereoCameraCalibration<float>& calib, long long timestamp)
    : mId(feature.getId()),
      mType(type),
      mScore(feature.getFASTHarrisScore()),
      mWeight(std::numeric_limits<float>::infinity()),
      mNumFramesMeasured(feature.getNumFramesMeasured()) {
    // The arrays get MAX_CAMERAS entries whatever the rig size, so a reader can index any camera
    // slot. A depth of -1 marks a camera without a valid estimate for this frame.
    for (uint32_t c = 0; c < MAX_CAMERAS; ++c) {
        mDepth.push_back(-1.0f);
        mDepthStd.push_back(-1.0f);
        mCams.push_back(FeaturePosOneCamera());
    }
    // One track per rig camera; the record holds at most two.
    const uint32_t numCameras = std::min(std::min(calib.size(), MAX_CAMERAS), feature.mCurrentTrack.size());
    AR_ASSERT(calib.size() <= feature.mCurrentTrack.size());
    for (uint32_t c = 0; c < numCameras; ++c) {
        const FrameId frameId(static_cast<ARTimestamp>(timestamp), static_cast<int32_t>(c));
        const FeatureBase::TrackInOneCamera& track = feature.mCurrentTrack[int(c)];
        // Only this frame's estimate of this camera counts.
        const DepthEst& depth = track.mDepthEstimate;
        if (depth.frameId == frameId && depth.depthEstValid()) {
            mDepth[c] = depth.depth;
            mDepthStd[c] = depth.getDepthStd();
        }
        FeaturePosOneCamera& cam = mCams[c];
        cam.mPredictedPix = track.getCurrentPredictedLocationPix();
        cam.mTracked = track.getTrackStatus(frameId);
        // mMeasuredPix is written only when the camera tracked the feature in this frame, so
        // mTracked has to be checked before the pixel is used.
        if (cam.mTracked) {
            const V2& measuredPixLoc = track.getCurrentMeasurement().pix;
            // Column 0 is a valid pixel.
            AR_ASSERT(measuredPixLoc(0) >= 0);
            cam.mMeasuredPix = measuredPixLoc;
        }
    }
}

FeatureInfo::FeatureInfo(const InStateFeature& feature, const AR::CV::FullStereoCameraCalibration<float>& calib,
                         long long timestamp)
    : FeatureInfo(POINT_IN_STATE, feature, calib, timestamp) {
    mWeight = feature.mRobustWeight;
    // A feature without a 3D location leaves mPos3D at its default.
    if (feature.has3Dlocation())
        mPos3D = feature.get3Dlocation();
}

FeatureInfo::FeatureInfo(const OutStateFeature& feature, const AR::CV::FullStereoCameraCalibration<float>& calib,
                         long long timestamp)
    : FeatureInfo(POINT_OUT_OF_STATE, feature, calib, timestamp) {
    // A neutral weight of 1 replaces the infinity that the common constructor put there.
    mWeight = 1.0f;
    AR_ASSERT(feature.hasGN3Dlocation());
    mPos3D = feature.getGN3Dlocation();
}

} // namespace VIO
