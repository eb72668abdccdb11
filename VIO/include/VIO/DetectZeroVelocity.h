// Stationarity of the device from the images. Per frame every tracked feature
// votes with its motion since the previous frame; on an exactly-stationary
// frame small patches around the voting features are saved, so a later frame
// can be tested by matching them directly. Both end in one classification:
// too few votes UNKNOWN; most features still by the loose pixel threshold
// NEAR_STATIONARY; most still by the tight one, without systematic drift and
// long enough after the last motion EXACTLY_STATIONARY; else MOVING.
// Called from the back-end's camera thread only.
#pragma once

#include "Common/VIO/FeatureBase.h"
#include "Common/VIO/ImgPyramids.h"
#include "VIO/STATSTATE.h"

#include "AR/CV/Camera/StereoCamera.h"
#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/Common/ArrayView.h"
#include "AR/Common/Logger.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>

namespace VIO {

class InStateFeature;
class OutStateFeature;
class SensorFusionParameters;

class DetectZeroVelocity {
public:
    static constexpr uint32_t MAX_CAMERAS = 2;
    // Votes nearer than this to the image border are not counted (pixels).
    static constexpr int BORDER = 4;

    using Patch = AR::CV::PatchMatch8x8::Patch;
    using PatchVector = AR::Common::Vector<Patch, AR::Common::VectorGrowDoubling<16>, AR::Common::VectorAllocAligned<16>>;
    using CornerVector = AR::Common::Vector<AR::Math::Vec2I>;
    using CameraVector = AR::Common::SmallVector<AR::CV::FullCamera<float>, 6>;

    struct FeatureMotionStats {
        int numTracked = 0;
        int numBelowThresh = 0;
        int numBelowThreshExact = 0;
        int numPositiveX = 0;
        int numPositiveY = 0;
        int numNegativeX = 0;
        int numNegativeY = 0;
    };

    struct DebugPixelChange {
        int numCalls = 0;
        int numTooFewFeatures = 0;
        int numAverageSmallNear = 0;
        int numAverageSmallExact = 0;
        int numNoSystematicMotion = 0;
        int numNearStationary = 0;
        int numExactlyStationary = 0;
        int numMoving = 0;
        ~DebugPixelChange();
    };

    DetectZeroVelocity();

    // Neither is owned; both must outlive the detector. The cameras give the
    // image sizes of the border test.
    void init(const SensorFusionParameters* params, const CameraVector* cameras);

    // Votes in camera 0 of the pyramids' frame: the in-state features, the
    // extra list (may be null) and, with useOutStateAndAllowExact, the
    // out-of-state features (which also permits EXACTLY_STATIONARY). With
    // savePatches an EXACTLY_STATIONARY frame keeps patches for the direct test.
    STATSTATE detectFromFeatureTracksAndSetupStationaryDetection(
        const ImgPyramids& pyramids, const AR::Common::Vector<InStateFeature>& inStateFeatures,
        const AR::Common::SmallVector<OutStateFeature*, 400>& outStateFeatures,
        const AR::Common::Vector<FeatureBase*>* moreFeatures, bool useOutStateAndAllowExact, bool savePatches);
    // The same votes in the camera of frameId, without patches.
    STATSTATE detectFromFeatureTracks(const FrameId& frameId, const AR::Common::Vector<InStateFeature>& inStateFeatures,
                                      const AR::Common::SmallVector<OutStateFeature*, 400>& outStateFeatures,
                                      const AR::Common::Vector<FeatureBase*>* moreFeatures,
                                      bool useOutStateAndAllowExact);
    // Votes of the Tracker 3.5 map-point features: list c holds the features
    // of camera c (those beyond the pyramids' cameras are ignored); every one
    // must be tracked in its camera's image. EXACTLY_STATIONARY is allowed;
    // with savePatches such a frame keeps patches for the direct test.
    template <class FEATURE>
    STATSTATE detectFromMapFeatureTracksAndSetupStationaryDetection(
        const ImgPyramids& pyramids, const AR::Common::ArrayView<FEATURE*>* perCamera, uint32_t numLists,
        bool savePatches);
    // Matches the saved patches in the current images; UNKNOWN without patches
    // or without the left image.
    STATSTATE testForStationaryByDirectPatchMatch(const ImgPyramids& pyramids);

    // One feature's vote for the frame (its camera's track). Any type with
    // FeatureBase's per-camera tracks.
    template <class FEATURE>
    void measureFeatureLocChange(const FEATURE& feature, const FrameId& frameId, FeatureMotionStats& stats);
    // A vote from two locations, without border test or corner.
    void measureFeatureLocChange(const AR::Math::Vec2F& previous, const AR::Math::Vec2F& current,
                                 FeatureMotionStats& stats) const;

    STATSTATE classifyStationary(const AR::Common::TimeStamp& t, const FeatureMotionStats& stats, bool allowExact);

    void setupPatches(const ImgPyramids& pyramids);
    // Camera 0's corners become a copy of corners.
    void setCorners(CornerVector& corners);

    const CornerVector& corners(int camIdx) const { return mCorners[uint32_t(camIdx)]; }
    const PatchVector& patches(int camIdx) const { return mPatches[uint32_t(camIdx)]; }
    const DebugPixelChange& debug() const { return mDebug; }

private:
    void vote(const FeatureBase::TrackInOneCamera& track, const FrameId& frameId, FeatureMotionStats& stats);
    void countMotion(float dx, float dy, FeatureMotionStats& stats) const;
    template <class ISVEC, class OSVEC>
    void voteAll(const FrameId& frameId, const ISVEC& inState, const OSVEC& outState,
                 const AR::Common::Vector<FeatureBase*>* more, bool useOutState, FeatureMotionStats& stats);
    void clearCorners();

    AR::Common::SmallVector<PatchVector, MAX_CAMERAS> mPatches;
    AR::Common::SmallVector<CornerVector, MAX_CAMERAS> mCorners;
    AR::Common::Vector<AR::CV::RasterShapePtr> mSearchShapes;
    AR::Common::Vector<AR::CV::PatchMatch8x8::MatchSmallVector> mMatches;
    AR::CV::PatchMatch8x8 mMatcher;
    DebugPixelChange mDebug;
    const SensorFusionParameters* mParams = nullptr;
    const CameraVector* mCameras = nullptr;
    int64_t mLastMovingTime = -1;  // ns; -1 unset
};

template <class FEATURE>
void DetectZeroVelocity::measureFeatureLocChange(const FEATURE& feature, const FrameId& frameId,
                                                 FeatureMotionStats& stats) {
    const int camIdx = frameId.getCamIdx();
    if (camIdx < 0 || uint32_t(camIdx) >= feature.mCurrentTrack.size())
        return;
    vote(feature.mCurrentTrack[camIdx], frameId, stats);
}

template <class FEATURE>
STATSTATE DetectZeroVelocity::detectFromMapFeatureTracksAndSetupStationaryDetection(
    const ImgPyramids& pyramids, const AR::Common::ArrayView<FEATURE*>* perCamera, uint32_t numLists,
    bool savePatches) {
    if (!AR_CHECK(mParams))
        return UNKNOWN;
    ++mDebug.numCalls;
    clearCorners();
    FeatureMotionStats stats;
    for (uint32_t i = 0; i < pyramids.numImgPyramids() && i < numLists; ++i) {
        if (!pyramids.isAvailable(int(i)))
            continue;
        const FrameId frameId = pyramids.mImgPyrVector[i]->getFrameId();
        for (FEATURE* feature : perCamera[i]) {
            if (!feature)
                continue;
            AR_ASSERT(feature->getTrackStatus(frameId) == true);
            measureFeatureLocChange(*feature, frameId, stats);
        }
    }
    const STATSTATE s =
        classifyStationary(AR::Common::TimeStamp::fromNanoSeconds(uint64_t(pyramids.getTimestamp())), stats, true);
    if (s == EXACTLY_STATIONARY && savePatches)
        setupPatches(pyramids);
    return s;
}

} // namespace VIO
