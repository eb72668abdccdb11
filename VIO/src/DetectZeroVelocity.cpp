/*
 * Decides from pixel displacements between frames whether the camera stands still. Displacements
 * come either from feature tracks, through voteAll() and vote(), or from matching saved 8x8
 * patches in a new image; both routes gather counts with countMotion() and end in
 * classifyStationary(). The routes are linked by mCorners and mPatches: a track-based call that
 * finds exact standstill can save patches, which the patch test then needs on a later frame. They
 * also share mLastMovingTime, so the wait before exact standstill runs across both. init() must
 * supply the parameters first, because without them the detectors return UNKNOWN.
 */
#include "VIO/DetectZeroVelocity.h"

#include "VIO/InStateFeature.h"
#include "VIO/OutStateFeature.h"
#include "VIO/SensorFusionParameters.h"

#include "AR/CV/Image/RasterShape.h"
#include "AR/Common/Logger.h"

#include <algorithm>
#include <cmath>

namespace VIO {

namespace {

// Multiplying by 100.0 first makes the division floating point, so 1 of 8 gives 12.5 and not 0.
// The total must not be zero; the destructor below returns early in that case.
double percent(int n, int total) { return 100.0 * n / total; }

} // namespace

DetectZeroVelocity::DebugPixelChange::~DebugPixelChange() {
    if (numCalls <= 0)
        return;
    const int n = numCalls;
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls have too few features (%.2f percent)",
                 numTooFewFeatures, n, percent(numTooFewFeatures, n));
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls average motion is small = near stationary (%.2f "
                 "percent)",
                 numAverageSmallNear, n, percent(numAverageSmallNear, n));
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls average motion is small = exactly stationary "
                 "(%.2f percent)",
                 numAverageSmallExact, n, percent(numAverageSmallExact, n));
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls no systematic motion (%.2f percent)",
                 numNoSystematicMotion, n, percent(numNoSystematicMotion, n));
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls exactly stationary (%.2f percent)",
                 numExactlyStationary, n, percent(numExactlyStationary, n));
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls near stationary (%.2f percent)",
                 numNearStationary, n, percent(numNearStationary, n));
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls moving (%.2f percent)", numMoving, n,
                 percent(numMoving, n));
    // This cannot go negative, because numExactlyStationary grows only in calls where noDrift held
    // and was counted too.
    const int randomMotion = numNoSystematicMotion - numExactlyStationary;
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls have no systematic motion but random average "
                 "motion (%.2f percent)",
                 randomMotion, n, percent(randomMotion, n));
    // The same holds here: a call reaches the exact result only after its exact flag was added to
    // numAverageSmallExact.
    const int systematic = numAverageSmallExact - numExactlyStationary;
    AR_LOG_DEBUG("DetectZeroVelocity::DebugPixelChange: %d/%d calls have low average motion but do have systematic "
                 "motion (%.2f percent)",
                 systematic, n, percent(systematic, n));
}

// Gives both outer vectors one slot per camera, which the indexing by camera relies on.
// clearCorners() empties the inner vectors and leaves these slots in place.
DetectZeroVelocity::DetectZeroVelocity() {
    mPatches.resize(MAX_CAMERAS);
    mCorners.resize(MAX_CAMERAS);
}

// Only the pointers are kept, so both objects must outlive their use here. With null cameras,
// vote() drops its tracks before counting them.
void DetectZeroVelocity::init(const SensorFusionParameters* params, const CameraVector* cameras) {
    mParams = params;
    mCameras = cameras;
}

// Adds one displacement to the counters. For (3, -4) with thresholds 6 and 2, the x sign counts as
// positive and the y sign as negative; d2 is 25, which is below 36 but not below 4, so only the
// near counter grows. A component of exactly zero counts for neither direction.
void DetectZeroVelocity::countMotion(float dx, float dy, FeatureMotionStats& stats) const {
    const float near = mParams->Pseudomeasurements.measPixelChangeThresh;
    const float exact = mParams->Pseudomeasurements.measPixelChangeThreshExactlyStationary;
    ++stats.numTracked;
    stats.numPositiveX += dx > 0.0f;
    stats.numNegativeX += dx < 0.0f;
    stats.numPositiveY += dy > 0.0f;
    stats.numNegativeY += dy < 0.0f;
    const float d2 = dx * dx + dy * dy;
    stats.numBelowThresh += d2 < near * near;
    stats.numBelowThreshExact += d2 < exact * exact;
}

// Takes both positions as given and records no corner, so a displacement that enters this way
// influences the decision but yields no patch for later matching.
void DetectZeroVelocity::measureFeatureLocChange(const AR::Math::Vec2F& previous, const AR::Math::Vec2F& current,
                                                 FeatureMotionStats& stats) const {
    countMotion(current(0) - previous(0), current(1) - previous(1), stats);
}

// Counts one track's move since its last measured position and remembers where it is now. A track
// that is rejected at any step adds neither a corner nor a count, so it also does not help to
// reach the minimum number of features.
void DetectZeroVelocity::vote(const FeatureBase::TrackInOneCamera& track, const FrameId& frameId,
                              FeatureMotionStats& stats) {
    if (!track.getTrackStatus(frameId))
        return;
    const V2& previous = track.mLastMeasuredLocationPix;
    // A stored position of (-1, -1) marks a track without an earlier measurement. Taking it as a
    // real position would produce a large false displacement.
    if (previous(0) == -1.0f && previous(1) == -1.0f)
        return;
    const int camIdx = frameId.getCamIdx();
    // The cast to unsigned turns a negative index into a huge one, so the upper bound rejects it
    // as well.
    if (!mCameras || !AR_CHECK(uint32_t(camIdx) < mCameras->size()) || uint32_t(camIdx) >= MAX_CAMERAS)
        return;
    const auto size = (*mCameras)[uint32_t(camIdx)].getIntrinsics().getSize();
    const int W = int(size(0)), H = int(size(1));
    const V2& current = track.getCurrentMeasurement().pix;
    const float cx = current(0), cy = current(1);
    // Written as a negated "inside" test so that a NaN coordinate, which fails the comparisons, is
    // rejected before the conversion to int below.
    if (!(cx >= float(BORDER) && cy >= float(BORDER) && cx < float(W - BORDER) && cy < float(H - BORDER)))
        return;
    // The corner is cut to whole pixels because patches are extracted at integer positions; the
    // displacement below still uses the fractional ones.
    mCorners[uint32_t(camIdx)].push_back(AR::Math::Vec2I(int(cx), int(cy)));
    countMotion(cx - previous(0), cy - previous(1), stats);
}

void DetectZeroVelocity::clearCorners() {
    for (CornerVector& c : mCorners)
        c.clear();
}

// Starts each evaluation afresh: corners and counters are emptied first, since vote() only appends
// and increments. In-state features take part regardless, additional ones when a list is given,
// and out-of-state ones only on request. Null pointers in the two pointer lists are skipped.
template <class ISVEC, class OSVEC>
void DetectZeroVelocity::voteAll(const FrameId& frameId, const ISVEC& inState, const OSVEC& outState,
                                 const AR::Common::Vector<FeatureBase*>* more, bool useOutState,
                                 FeatureMotionStats& stats) {
    ++mDebug.numCalls;
    clearCorners();
    stats = FeatureMotionStats();
    for (const InStateFeature& f : inState)
        measureFeatureLocChange(f, frameId, stats);
    if (more)
        for (const FeatureBase* f : *more)
            if (f)
                measureFeatureLocChange(*f, frameId, stats);
    if (useOutState)
        for (const OutStateFeature* f : outState)
            if (f)
                measureFeatureLocChange(*f, frameId, stats);
}

// Evaluates the tracks for the frame of camera 0 and can save that frame's patches for
// testForStationaryByDirectPatchMatch(). A missing parameter set or image gives UNKNOWN before
// anything is counted, so mLastMovingTime stays as it was.
STATSTATE DetectZeroVelocity::detectFromFeatureTracksAndSetupStationaryDetection(
    const ImgPyramids& pyramids, const AR::Common::Vector<InStateFeature>& inStateFeatures,
    const AR::Common::SmallVector<OutStateFeature*, 400>& outStateFeatures,
    const AR::Common::Vector<FeatureBase*>* moreFeatures, bool useOutStateAndAllowExact, bool savePatches) {
    const int cameraIdx = 0;
    if (!mParams || !AR_CHECK(pyramids.isAvailable(cameraIdx)))
        return UNKNOWN;
    const ImgPyramid& pyramid = *pyramids.mImgPyrVector[uint32_t(cameraIdx)];
    const FrameId frameId(pyramid.getDataTimestamp(), pyramid.getCameraIdx());
    FeatureMotionStats stats;
    voteAll(frameId, inStateFeatures, outStateFeatures, moreFeatures, useOutStateAndAllowExact, stats);
    const STATSTATE s = classifyStationary(AR::Common::TimeStamp::fromNanoSeconds(uint64_t(frameId.getTimestamp())),
                                           stats, useOutStateAndAllowExact);
    // Patches are worth saving only from a frame judged exactly stationary, as they serve as the
    // reference for later frames. The corners used are those that voteAll() has just collected, so
    // no other vote may come in between.
    if (s == EXACTLY_STATIONARY && savePatches && mCorners[0].size() > 0)
        setupPatches(pyramids);
    return s;
}

STATSTATE DetectZeroVelocity::detectFromFeatureTracks(const FrameId& frameId,
                                                      const AR::Common::Vector<InStateFeature>& inStateFeatures,
                                                      const AR::Common::SmallVector<OutStateFeature*, 400>& outStateFeatures,
                                                      const AR::Common::Vector<FeatureBase*>* moreFeatures,
                                                      bool useOutStateAndAllowExact) {
    if (!AR_CHECK(mParams))
        return UNKNOWN;
    FeatureMotionStats stats;
    voteAll(frameId, inStateFeatures, outStateFeatures, moreFeatures, useOutStateAndAllowExact, stats);
    return classifyStationary(AR::Common::TimeStamp::fromNanoSeconds(uint64_t(frameId.getTimestamp())), stats,
                              useOutStateAndAllowExact);
}

// Turns the counters into a state and updates mLastMovingTime. Each path that returns raises
// exactly one of the counters for too few features, exact, near or moving. The order matters:
// exact standstill is tested first, then near, and what remains is motion.
STATSTATE DetectZeroVelocity::classifyStationary(const AR::Common::TimeStamp& t, const FeatureMotionStats& stats,
                                                 bool allowExact) {
    const int64_t tNs = int64_t(t.getAsNanoSeconds());
    // The value -1 means no frame was classified yet. Starting the clock at the first frame makes
    // exact standstill wait out the full duration after start-up too.
    if (mLastMovingTime == -1)
        mLastMovingTime = tNs;
    const auto& pm = mParams->Pseudomeasurements;
    const int n = stats.numTracked;
    // Equality also counts as too few, so n exceeds the minimum below. The clock is not restarted
    // here: a frame with few features is no evidence of motion.
    if (pm.minNumFeatForStationaryDetect >= float(n)) {
        ++mDebug.numTooFewFeatures;
        return UNKNOWN;
    }
    const float minimum = pm.minNumFeatForStationaryDetect;
    // Only the features beyond the minimum are scaled by the proportion. With a minimum of 10, a
    // proportion of 0.5 and 30 tracked features, T is 20 and at least 21 features must lie below
    // the threshold.
    const float T = (float(n) - minimum) * pm.propFeatForStationary + minimum;
    // Takes the stronger direction on each axis. With 16 right, 4 left, 11 down and 9 up,
    // totalAbove is 27 and m is 40, so z is (27 - 20) / sqrt(10), about 2.2.
    const int totalAbove =
        std::max(stats.numPositiveX, stats.numNegativeX) + std::max(stats.numPositiveY, stats.numNegativeY);
    AR_ASSERT(totalAbove <= 2 * stats.numTracked);
    const int m = stats.numPositiveX + stats.numNegativeX + stats.numPositiveY + stats.numNegativeY;
    // Under jitter about half the non-zero signs go each way; z counts the
    // excess in standard deviations. Without any sign there is no drift (the
    // plain formula would give 0 / 0).
    const float z = m > 0 ? float(totalAbove - m / 2) / std::sqrt(0.25f * float(m)) : 0.0f;
    const bool near = float(stats.numBelowThresh) > T;
    const bool exact = float(stats.numBelowThreshExact) > T;
    const bool noDrift = pm.sigmaThresholdForSystematicMotion > z;
    mDebug.numAverageSmallNear += near;
    mDebug.numAverageSmallExact += exact;
    mDebug.numNoSystematicMotion += noDrift;
    AR_LOG_INFO("DetectZeroVelFromImage T:%.3fs feat_tracked %d below_thresh %d %d thresh %.1f testStat %.1f "
                "mostFeatNearStat %d mostFeatExactStat %d noSystmMotion %d",
                double(tNs) * 1e-9, n, stats.numBelowThresh, stats.numBelowThreshExact, double(T), double(z),
                int(near), int(exact), int(noDrift));
    if (exact && noDrift && allowExact) {
        // Exact standstill is granted only when enough time has passed since the last frame
        // classified as moving. Until then the frame counts as near stationary, even if the near
        // threshold was not met.
        if (double(tNs - mLastMovingTime) * 1e-9 > double(pm.stationaryDurationBeforeStoppingUpdates)) {
            ++mDebug.numExactlyStationary;
            return EXACTLY_STATIONARY;
        }
        ++mDebug.numNearStationary;
        return NEAR_STATIONARY;
    }
    if (near) {
        ++mDebug.numNearStationary;
        return NEAR_STATIONARY;
    }
    // Only this path restarts the clock; near-stationary frames let it run on.
    mLastMovingTime = tNs;
    ++mDebug.numMoving;
    return MOVING;
}

// Cuts one patch per corner from level 0, keeping patch i and corner i paired, since the matcher
// later receives both arrays by the same index. Cameras without corners are passed over.
void DetectZeroVelocity::setupPatches(const ImgPyramids& pyramids) {
    for (uint32_t cam = 0; cam < MAX_CAMERAS; ++cam) {
        const CornerVector& corners = mCorners[cam];
        if (corners.size() == 0)
            continue;
        PatchVector& patches = mPatches[cam];
        patches.resize(corners.size());
        if (cam >= pyramids.numImgPyramids() || !pyramids.isAvailable(int(cam)))
            continue;
        const AR::CV::Image8& image = pyramids.mImgPyrVector[cam]->level(0);
        const int W = image.width(), H = image.height();
        for (uint32_t i = 0; i < corners.size(); ++i) {
            const int x = corners[i](0), y = corners[i](1);
            // An 8x8 patch reaches four pixels from its corner, so for a width of 640 x must lie
            // in 4 to 635.
            const bool patchInsideIm = x >= 4 && y >= 4 && x < W - 4 && y < H - 4;
            if (!AR_CHECK(patchInsideIm)) {
                // A flat patch has no contrast, so the matcher refuses it.
                std::fill(patches[i].data, patches[i].data + 64, static_cast<unsigned char>(0));
                continue;
            }
            patches[i].extractFromImage(image, x, y, 0);
        }
    }
}

// Replaces the corners of camera 0 by a copy; patches already saved are not touched.
void DetectZeroVelocity::setCorners(CornerVector& corners) {
    mCorners[0].assign(corners.begin(), corners.end());
}

// Looks for the saved patches around their old corners in the new image and treats the offset of
// the best match as that feature's motion. It needs patches from an earlier setupPatches() and
// does not replace them, so repeated calls measure against the same reference frame and not
// against the previous one.
STATSTATE DetectZeroVelocity::testForStationaryByDirectPatchMatch(const ImgPyramids& pyramids) {
    bool anyPatches = false;
    for (const PatchVector& p : mPatches)
        anyPatches = anyPatches || p.size() > 0;
    if (!anyPatches) {
        AR_ASSERT(0 && "Patches not extracted in previous frame for zero velocity detection");
        return UNKNOWN;
    }
    if (pyramids.numImgPyramids() == 0 || !pyramids.isAvailable(0)) {
        AR_LOG_WARNING("Left frame unavailable");
        return UNKNOWN;
    }
    if (!AR_CHECK(mParams))
        return UNKNOWN;
    ++mDebug.numCalls;
    FeatureMotionStats stats;
    const AR::CV::PatchMatch8x8::CONFIG config{AR::CV::PatchMatch8x8::NCC, -128.0f, -1.0f, -1.0f, 5, 0, 70.0f, 0};
    const float minScore = float(mParams->Tracker.minNCCVal);
    const AR::CV::RasterCircle circle(mParams->Tracker.nccSearchRadius(0));
    for (uint32_t cam = 0; cam < MAX_CAMERAS && cam < pyramids.numImgPyramids(); ++cam) {
        const PatchVector& patches = mPatches[cam];
        const CornerVector& corners = mCorners[cam];
        if (patches.size() == 0 || !pyramids.isAvailable(int(cam)))
            continue;
        // Patches and corners are saved together; a shorter corner list (set
        // since) bounds the batch.
        const uint32_t n = std::min(patches.size(), corners.size());
        mSearchShapes.resize(n);
        // The entries all point to the one local circle, so they are valid only during this call
        // and are refilled on each run.
        std::fill(mSearchShapes.begin(), mSearchShapes.end(), &circle);
        mMatches.resize(n);
        for (auto& m : mMatches)
            m.clear();
        const AR::CV::Image8& image = pyramids.mImgPyrVector[cam]->level(0);
        const AR::CV::PatchMatch8x8::RESULT r = mMatcher.findAllBatched(
            image, patches.begin(), corners.begin(), mSearchShapes.begin(), config, n, minScore, mMatches.begin());
        if (r != AR::CV::PatchMatch8x8::OK) {
            AR_LOG_WARNING("Zero velocity patch match failed in camera %u: %d", cam, int(r));
            // A failed camera merely contributes no counts; if too few features remain,
            // classifyStationary() answers UNKNOWN.
            continue;
        }
        for (uint32_t i = 0; i < n; ++i) {
            // Failure codes come as scores below -128.
            const AR::CV::PatchMatch8x8::Match* best = nullptr;
            for (const auto& match : mMatches[i])
                if (match.score >= -128.0f && (!best || match.score > best->score))
                    best = &match;
            if (best)
                countMotion(best->position(0) - float(corners[i](0)), best->position(1) - float(corners[i](1)), stats);
        }
    }
    return classifyStationary(AR::Common::TimeStamp::fromNanoSeconds(uint64_t(pyramids.getTimestamp())), stats, true);
}

} // namespace VIO
