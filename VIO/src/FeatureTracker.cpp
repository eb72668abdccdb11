/*
 * Tracks features from their stored keyframe patches into the current images, from the coarsest
 * pyramid level to the finest. For each camera and level, prepareLevel predicts a position and
 * warps the patch into a template, and trackFeaturesOnLevel searches for it and records the match,
 * which becomes the prediction for the next finer level. With a real worker pool, preparing and
 * tracking run side by side, joined by one signal per camera and level. Per-feature records,
 * indexed like the feature list, carry the state between steps, and applyMeasToFeatures finally
 * hands the level 0 results to the features.
 */
#include "VIO/FeatureTracker.h"

#include "Common/VIO/Debugging.h"

#include "AR/CV/Image/AffineTransform.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Common/OS.h"
#include "AR/Common/WorkerPool.h"
#include "AR/Math/FixedPoint.h"

#include "rapvis_warp.h"

#include <algorithm>
#include <cmath>

namespace VIO {

using AR::Common::ArrayView;
using AR::Common::SharedPoolOfWorkerPool;
using AR::Common::WORKERPOOL_MULTI_THREADED;
using FTS = FeatureTrackStats;

// Has to be a macro so that file, function and line are those of the caller. It only logs;
// execution goes on, so each use handles the bad case itself.
#define FT_REPORT(text) ::AR::Common::logError(text, __FILE__, __PRETTY_FUNCTION__, __LINE__)

namespace {
// Lets callers skip building costly log strings when the level is off.
bool loggingAt(int level) { return AR::Common::Logger::getInstance().getLevel() >= level; }

constexpr size_t kTemplateBytes = 25616;
constexpr size_t kCenterBytes = 3200;
// The constructor clamps configured radii to this value, which the border margin in insideBorder
// and the circle shapes then rely on.
constexpr int kMaxSearchRadius = 5;
} // namespace

// ---------------------------------------------------------------------------

FeatureTracker::SearchData::SearchData() {
    mTemplateBuffer = AR::Common::OS::allocMemAligned(kTemplateBytes, 16);
    mCenterBuffer = AR::Common::OS::allocMemAligned(kCenterBytes, 16);
    // Both buffers are needed together, so if either allocation fails both views get length 0.
    // Otherwise each buffer must have room for MAX_FEATURES_TO_TRACK entries.
    const uint32_t n = (mTemplateBuffer && mCenterBuffer) ? uint32_t(MAX_FEATURES_TO_TRACK) : 0u;
    templates = ArrayView<Template>(static_cast<Template*>(mTemplateBuffer), n);
    centers = ArrayView<AR::Math::Vector<int, 2>>(static_cast<AR::Math::Vector<int, 2>*>(mCenterBuffer), n);
    shapes.fill(nullptr);
    featureIdx.fill(-1);
}

FeatureTracker::SearchData::~SearchData() {
    AR::Common::OS::freeMemAligned(mTemplateBuffer);
    AR::Common::OS::freeMemAligned(mCenterBuffer);
}

// ---------------------------------------------------------------------------

FeatureTracker::FeatureTracker(const AR::CV::FullStereoCameraCalibration<float>& calibration,
                               const SensorFusionParameters& parameters, const std::string& name,
                               Ilmo::IlmoInterface* engine)
    : mCalibration(calibration), mEngine(engine), mName(name) {
    const auto& t = parameters.Tracker;
    mNumLevels = t.numTrackingLevels;
    // The level count sizes the loops over the fixed MAX_LEVELS arrays, so a value out of range is
    // reported and clamped; 0 becomes 1.
    if (!(mNumLevels >= 1 && mNumLevels <= MAX_LEVELS)) {
        FT_REPORT("numLevels >= 1 && numLevels <= 3");
        mNumLevels = std::min(std::max(mNumLevels, 1), int(MAX_LEVELS));
    }
    for (int l = 0; l < MAX_LEVELS; ++l) {
        // The matcher searches at most 12 x 11 pixels, a circle of radius 5; a
        // configured radius beyond would overflow the border margin and the shape.
        const int r = t.nccSearchRadius[uint32_t(l)];
        // A negative radius becomes 0 and one of 8 becomes 5. The change is logged, since tracking
        // then differs from the configuration.
        mNccSearchRadius[l] = std::min(std::max(r, 0), kMaxSearchRadius);
        if (r != mNccSearchRadius[l])
            AR_LOG_ERROR("FeatureTracker[%s]: nccSearchRadius %d of level %d outside 0..%d; using %d", name.c_str(), r,
                         l, kMaxSearchRadius, mNccSearchRadius[l]);
    }
    mMinNCCVal = t.minNCCVal;
    mMinNCCDifference = t.minNCCDifference;
    mThresholdNCCAtTopLevels = t.thresholdNCCAtTopLevels;
    mMinContrast = t.minContrast;
    mVarPixelNoise = parameters.Measurementnoise.varPixelNoise;
    mAssumePatchNormalToMidpoint = t.assumePatchNormalToMidpoint;
    mStdCamNoise = parameters.Measurementnoise.stdCamNoise;
    mSucceedAllLevels = t.succeedAllLevels;
    mAllowIncompleteObservations = t.allowIncompleteObservations;
    mUsePeakOnBorder = t.usePeakOnBorder;
    mUseConcurrency = t.useConcurrency;
    mPatchBased = t.patchBased;

    // Cameras beyond MAX_CAMERAS are ignored, and all per-camera vectors below have exactly
    // mNumCameras entries.
    mNumCameras = int(std::min<uint32_t>(calibration.size(), uint32_t(MAX_CAMERAS)));
    mFrameStats.resize(uint32_t(mNumCameras));
    mTotalStats.resize(uint32_t(mNumCameras));
    mFeatureStats.resize(uint32_t(mNumCameras));
    for (int c = 0; c < mNumCameras; ++c) {
        mTotalStats[uint32_t(c)].reset(mNumLevels);
        mFrameStats[uint32_t(c)].reset(mNumLevels);
        mSearchData.push_back(std::make_unique<std::array<SearchData, MAX_LEVELS>>());
    }
    // The search circles depend only on the level, so they are built once here and shared by all
    // cameras and frames.
    for (int l = 0; l < MAX_LEVELS; ++l) mShapes[l] = std::make_unique<AR::CV::RasterCircle>(mNccSearchRadius[l]);
}

FeatureTracker::~FeatureTracker() {
    // The totals serve only this debug output. Cameras that were never given a feature are left
    // out.
    if (!loggingAt(AR::Common::Logger::DEBUG))
        return;
    for (int c = 0; c < mNumCameras; ++c) {
        const StatsAllLevels& total = mTotalStats[uint32_t(c)];
        if (!total.empty() && total[0].numInputFeatures > 0)
            AR::Common::logMultilineString("Final tracking stats:" + total.to_string(mName),
                                           AR::Common::Logger::DEBUG);
    }
}

// ---------------------------------------------------------------------------
// Small rules

bool FeatureTracker::trackOnLowerLevel(int level, const FeatureTrackStats& stats, bool prepared) const {
    // Without mSucceedAllLevels each level is tried on its own merits. With it, a level needs a
    // result from the next coarser one: level 1 of three is tried only if lastSuccessfulTrackLevel
    // is 2.
    if (!mSucceedAllLevels)
        return true;
    // The coarsest level has nothing above it to depend on.
    if (level == mNumLevels - 1)
        return true;
    // The preparing job cannot know the coarser result yet (and must not read
    // it while the tracking job writes it); the tracking job decides again.
    if (prepared && mUseConcurrency)
        return true;
    if (stats.lastSuccessfulTrackLevel == level + 1)
        return true;
    if (!mAllowIncompleteObservations)
        return false;
    if (uint32_t(level + 1) >= stats.corrsInfos.size())
        return false;
    // These codes mean the coarser level could not be searched, for instance because the larger
    // margin there left the image. They do not say the feature looks different, so with incomplete
    // observations allowed the finer level still gets its try.
    const TRACK_RETCODE up = stats.corrsInfos[uint32_t(level + 1)].retCode;
    return up == FTS::CLIPPING || up == FTS::OUT_OF_IMAGE || up == FTS::FAILED_GET_SEARCH_SCALE ||
           up == FTS::FAILED_WARPING;
}

// Picks the keyframe level whose scale best suits the given area ratio; each level up covers four
// times the area. Returns -1 when there are no levels and the ratio is at least 1, which the
// caller has to check.
int FeatureTracker::findBestScaleLevelSquare(int numLevels, float areaRatio) {
    if (areaRatio < 1.0f)
        return 0;
    const int m = std::min(numLevels, 8) - 1;
    if (m <= 1)
        return m;
    float lower = 1.0f;
    for (int k = 0; k + 1 < m; ++k) {
        const float upper = lower * 4.0f;
        // The nearer end of the interval wins, and a tie goes to the finer level. With four levels
        // a ratio of 2 lies 1 above 1 and 2 below 4 and gives level 0; a ratio of 3 gives level 1.
        if (upper > areaRatio)
            return (areaRatio - lower > upper - areaRatio) ? k + 1 : k;
        lower = upper;
    }
    return m;
}

void FeatureTracker::scaleUpCameraPixelCoordinate(AR::Math::Vec2F& point, int level) {
    if (level <= 0)
        return;
    // A pixel at level 2 spans four at level 0, so (10, 5) becomes (40, 20).
    const float s = float(1 << level);
    point = AR::Math::Vec2F(point(0) * s, point(1) * s);
}

void FeatureTracker::scaleUpMeasNoiseCov(AR::Math::Matrix<float, 2, 2>& cov, int level) {
    if (level <= 0)
        return;
    // Variances grow with the square of the pixel scale: at level 2 the factor is 16, where
    // positions use 4.
    const float s = float(1 << (2 * level));
    for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t c = 0; c < 2; ++c) cov(r, c) = cov(r, c) * s;
}

// Checks that the patch, shifted by the whole search radius, stays inside the image. The position
// is in level 0 pixels, so the margin is scaled up: a radius of 5 and a half patch of 4 need 36
// pixels at level 2. A NaN position fails the comparisons and counts as outside.
bool FeatureTracker::insideBorder(const V2& p, int camera, int level) const {
    const AR::Math::Vec2F size = mCalibration[uint32_t(camera)].getIntrinsics().getSize();
    const int W = int(size(0)), H = int(size(1));
    const float m = float((mNccSearchRadius[level] + mHalfPatchSize) << level);
    // On the right, two more columns are kept free than at the other edges.
    return m <= p(0) && p(0) < float(W - 2) - m && m <= p(1) && p(1) < float(H) - m;
}

AR::CV::PatchMatch8x8::CONFIG FeatureTracker::matcherConfig() const {
    // The two settings are not combined: mUsePeakOnBorder has an effect only when no minimum NCC
    // difference is set.
    const uint8_t bits = mMinNCCDifference > 0 ? 8 : (mUsePeakOnBorder ? 2 : 0);
    return AR::CV::PatchMatch8x8::CONFIG{AR::CV::PatchMatch8x8::NCC, -128.0f, -1.0f, -1.0f, mMinContrast, 0,
                                         mStdCamNoise, bits};
}

float FeatureTracker::candidateThreshold() const {
    // The matcher must also return runners-up that could make the best match ambiguous. With a
    // minimum of 80 and a difference of 5, a second peak above 75 matters, so the search goes down
    // to 75. Without thresholds at the upper levels, weaker peaks are wanted there and half the
    // minimum is used.
    return mThresholdNCCAtTopLevels ? float(mMinNCCVal) - mMinNCCDifference : float(mMinNCCVal) * 0.5f;
}

SE3Pose FeatureTracker::cameraPose(int camera, const SE3Pose& pose) const {
    // The calibration transform is applied after the rig pose, which gives the pose of this one
    // camera.
    return mCalibration[uint32_t(camera)].getCamReferenceToLocal() * pose;
}

// ---------------------------------------------------------------------------
// Warp prediction

FeatureTracker::TRACK_RETCODE FeatureTracker::computeWarpParameters(const FeatureBase& feature,
                                                                     const SE3Pose& cameraPose, int c, int L,
                                                                     FeatureTrackStats& stats) const {
    // For callers outside the level loop: it runs as the sequential path does, with the coarser
    // level's result available.
    return computeWarp(feature, cameraPose, c, L, stats, false, nullptr);
}

FeatureTracker::TRACK_RETCODE FeatureTracker::computeWarp(const FeatureBase& feature, const SE3Pose& T, int c, int L,
                                                           FeatureTrackStats& stats, bool prepared,
                                                           const V2* startPrediction) const {
    // The observation supplies the patch and the keyframe pose, so nothing can be warped without
    // one.
    if (!(feature.getNumObservations() > 0)) {
        FT_REPORT("feature.getNumObservations() > 0");
        return FTS::POINT_OUT_OF_VIEW;
    }
    const FeatureBase::TrackInOneCamera& track = feature.mCurrentTrack[c];
    if (!track.mInView)
        return FTS::POINT_OUT_OF_VIEW;
    if (!trackOnLowerLevel(L, stats, prepared))
        return FTS::FAILED_AT_HIGHER_LEVEL;
    // Starts at the coarser level's selected match where there is one, otherwise at the feature's
    // prediction. The preparing job passes a start prediction instead, because the tracking job
    // may be changing both of the others at that moment.
    V2 p = startPrediction ? *startPrediction : track.getCurrentPredictedLocationPix();
    if (!startPrediction && L <= 1 && uint32_t(L + 1) < stats.corrsInfos.size()) {
        const FTS::CorrespondencesInfo& up = stats.corrsInfos[uint32_t(L + 1)];
        if (up.inlierIdx >= 0)
            p = up.matches[uint32_t(up.inlierIdx)].position;
    }
    // Stored before the border test: warpPatch derives the search centre from these values, and
    // they also remain for a feature that is refused below.
    stats.predX[L] = p(0);
    stats.predY[L] = p(1);
    if (!insideBorder(p, c, L))
        return FTS::OUT_OF_IMAGE;

    // The affine warp is expressed in level 0 pixels, so one computation serves all levels of this
    // camera and frame. The first level that passes the border test computes it, and later levels
    // only redo the level-dependent checks below.
    if (!stats.warpValid) {
        const AR::CV::FullCamera<float>& cam = mCalibration[uint32_t(c)];
        SE3Pose pose = T;
        // With a rolling shutter each row is exposed at its own time, so the pose is moved to the
        // predicted row before use. At the reference row the correction is skipped.
        const AR::CV::RollingShutterCorrector<float>& rs = cam.getRSCorrector();
        // The pose of the predicted row: Delta = reference row - y.
        if (rs.rsCorrectionEnable && !rs.velocities().empty() && p(1) != rs.getReferenceRow())
            pose = rs.getRSTransform(p(1), true, 0) * T;
        const Observation& obs = feature.getObservation();
        const V3 P = feature.get3Dlocation();
        const M3x3& R = pose.rotation().matrix();
        const V3& t = pose.translation();
        // Camera centre in the world frame, C = -R^T t, as the pose maps world points to the
        // camera.
        const V3 C(-(R(0, 0) * t(0) + R(1, 0) * t(1) + R(2, 0) * t(2)),
                   -(R(0, 1) * t(0) + R(1, 1) * t(1) + R(2, 1) * t(2)),
                   -(R(0, 2) * t(0) + R(1, 2) * t(1) + R(2, 2) * t(2)));
        const V3& Ck = obs.second.translation();
        // The patch is taken as a small plane facing the keyframe camera, or facing the point
        // midway between the keyframe and current cameras.
        const V3 target = mAssumePatchNormalToMidpoint ? V3(0.5f * (Ck(0) + C(0)), 0.5f * (Ck(1) + C(1)),
                                                             0.5f * (Ck(2) + C(2)))
                                                       : Ck;
        V3 n(target(0) - P(0), target(1) - P(1), target(2) - P(2));
        const float len = std::sqrt(n(0) * n(0) + n(1) * n(1) + n(2) * n(2));
        // The point coincides with the target, so there is no direction for a normal. The negated
        // test refuses a NaN length as well.
        if (!(len > 0.0f))
            return FTS::UNSTABLE_WARPING_MAT;
        n = V3(n(0) / len, n(1) / len, n(2) / len);
        const int kc = obs.frameId.getCamIdx();
        // The patch may come from another camera of the rig, whose intrinsics are then needed. An
        // index outside the calibration falls back to the current camera.
        const AR::CV::FullCamera<float>& keyCam =
            (kc >= 0 && uint32_t(kc) < mCalibration.size()) ? mCalibration[uint32_t(kc)] : cam;
        AR::Math::Matrix<float, 2, 2> A;
        if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(P, n, obs.first, keyCam.getIntrinsics(), pose,
                                                                       cam.getIntrinsics(), A))
            return FTS::UNSTABLE_WARPING_MAT;
        const float det = A(0, 0) * A(1, 1) - A(0, 1) * A(1, 0);
        // Inverse of the 2x2 matrix A. The template is filled by walking over its pixels and
        // looking each one up in the keyframe patch, hence the direction from current to keyframe.
        stats.current2keyframe[0] = A(1, 1) / det;
        stats.current2keyframe[1] = -A(0, 1) / det;
        stats.current2keyframe[2] = -A(1, 0) / det;
        stats.current2keyframe[3] = A(0, 0) / det;
        stats.warpValid = true;
    }
    const float* w = stats.current2keyframe;
    // Squared distance of the warp from the identity; an undistorted view gives 0.
    stats.distortion[L] = (w[0] - 1) * (w[0] - 1) + w[1] * w[1] + w[2] * w[2] + (w[3] - 1) * (w[3] - 1);
    const float d = w[0] * w[3] - w[1] * w[2];
    // Written so that a NaN determinant is refused too.
    if (!(d > 0.0f))
        return FTS::BACKFACING_PATCH;
    // Keyframe area, in level 0 pixels, covered by one pixel of level L. With an identity warp it
    // is 1 at level 0 and 16 at level 2, and warpPatch chooses the keyframe level from it.
    const float area = d * float(1 << (2 * L));
    stats.areaRatio[L] = area;
    // A patch shrunk or stretched this much holds no usable texture for matching.
    if (area > 1000.0f || area < 0.001f)
        return FTS::BAD_WARP_MAT;
    return FTS::SUCCESS;
}

// Resamples the stored keyframe patch into the 8-bit template for level L and sets the search
// centre. It needs the warp and area ratio that computeWarp stored for the same feature, so it may
// run only after that returned SUCCESS.
FeatureTracker::TRACK_RETCODE FeatureTracker::warpPatch(const FeatureBase& feature, int c, int L, int i) {
    FeatureTrackStats& stats = mFeatureStats[uint32_t(c)][uint32_t(i)];
    const Observation& obs = feature.getObservation();
    const int k = findBestScaleLevelSquare(obs.getScalelevel(), stats.areaRatio[L]);
    // Without a stored patch the best level comes back as -1.
    if (!(k >= 0 && k < obs.getScalelevel())) {
        FT_REPORT("keyframeScaleLevel < obs.getScalelevel()");
        return FTS::FAILED_WARPING;
    }
    // Joins the two pyramid scales: from pixels of level L up to level 0, then down to keyframe
    // level k. If scales double per level, L = 2 and k = 1 give 4 * 0.5 = 2.
    const float s = mInvLevelScale[k] * mLevelScale[L];
    const float* w = stats.current2keyframe;
    float rx = obs.pix(0) * mInvLevelScale[k], ry = obs.pix(1) * mInvLevelScale[k];
    // Only an 18x18 cutout around the feature is stored, so the full image position is replaced by
    // the cutout's centre plus the subpixel part: 123.25 becomes 9.25.
    if (mPatchBased) {
        rx = rx - std::floor(rx) + 9.0f;
        ry = ry - std::floor(ry) + 9.0f;
    }
    using AR::Math::Conversion::float2fixed32Fast;
    // The warpers take fixed point numbers with 16 fractional bits, so 9.25 is passed as 606208.
    const int32_t ref[2] = {float2fixed32Fast(16, rx), float2fixed32Fast(16, ry)};
    const int32_t M[4] = {float2fixed32Fast(16, s * w[0]), float2fixed32Fast(16, s * w[1]),
                          float2fixed32Fast(16, s * w[2]), float2fixed32Fast(16, s * w[3])};
    SearchData& sd = (*mSearchData[uint32_t(c)])[uint32_t(L)];
    const Patch18x18& src = obs.patches[uint32_t(k)];
    // Templates are written at the feature's own index, so parallel calls do not collide.
    // removeFeaturesWherePatchExtractFailed closes the gaps later.
    Template& dst = sd.templates[uint32_t(i)];
    bool ok;
    // The library routine produces 8x8 output only and reports success as 0; other patch sizes go
    // through the generic transform.
    if (mUseLibraryWarp && mPatchSize == 8) {
        ok = rvsTransformAffine8x8u8_v2(src.pixels(), 18, ref, M, dst.pixels(), 8) == 0;
    } else {
        ok = AR::CV::ImageOps::transform(src, AR::Math::Vector<int32_t, 2>(ref[0], ref[1]),
                                         AR::Math::Matrix<int32_t, 2, 2>(M[0], M[1], M[2], M[3]), dst, false);
        if (!ok && loggingAt(AR::Common::Logger::INFO)) {
            AR_LOG_INFO("AR::CV::ImageOps::transform error");
            AR::Common::logMultilineString("refPosInPatch=" + AR::Math::to_string(V2(rx, ry)) +
                                               "\ncurrent2keyframe=" +
                                               AR::Math::to_string(AR::Math::Matrix<float, 2, 2>(
                                                   s * w[0], s * w[1], s * w[2], s * w[3])),
                                           AR::Common::Logger::INFO);
        }
    }
    if (!ok)
        return FTS::FAILED_WARPING;
    // Adding 0.5 before the cut rounds to the nearest pixel, which holds because the border test
    // ensured positive positions: 25.75 becomes 26.
    sd.centers[uint32_t(i)] = AR::Math::Vector<int, 2>(int(stats.predX[L] * mInvLevelScale[L] + 0.5f),
                                                       int(stats.predY[L] * mInvLevelScale[L] + 0.5f));
    return FTS::SUCCESS;
}

// ---------------------------------------------------------------------------
// Frame flow

float FeatureTracker::searchReachPixels() const {
    // Farthest a match can drift from the first prediction, in level 0 pixels, if each level uses
    // its full radius: radii of 5 on three levels give 5 + 10 + 20 = 35.
    int reach = 0;
    for (int L = 0; L < mNumLevels && L < MAX_LEVELS; ++L) reach += mNccSearchRadius[L] << L;
    return float(reach);
}

// Runs one frame: clears the records, tracks all levels, then writes the results into the
// features. The return value sums over the cameras, so a feature found in two of them counts
// twice. The list must not exceed MAX_FEATURES_TO_TRACK, because templates are stored by feature
// index.
int FeatureTracker::trackBase(const ArrayView<FeatureBase*>& features, const ImgPyramids& pyramids,
                              const SE3Pose& pose, SFType deltaFrameTime) {
    const int numCams = std::min(int(pyramids.numImgPyramids()), mNumCameras);
    for (int c = 0; c < numCams; ++c) {
        if (loggingAt(AR::Common::Logger::VERBOSE))
            AR_LOG_VERBOSE("FeatureTracker::trackN - # features %zu, cam idx %d", size_t(features.size()), c);
        // Cameras without an image are cleared too, so their records cannot show results of the
        // preceding frame.
        setupFeatureStats(c, features.size());
    }
    trackLoop(mNumLevels - 1, features, pose, pyramids);
    int result = 0;
    for (int c = 0; c < numCams; ++c) {
        if (!pyramids.isAvailable(c))
            continue;
        const ImgPyramid8UWithIdx& pyramid = *pyramids.mImgPyrVector[uint32_t(c)];
        // Runs after all levels of all cameras are finished; while tracking is under way, the
        // features only have their predicted location changed.
        result += applyMeasToFeatures(deltaFrameTime, cameraPose(c, pose), features, pyramid);
        computeSummaryStats(pyramid.getFrameId());
    }
    return result;
}

void FeatureTracker::setupFeatureStats(int c, size_t numFeatures) {
    // One prepared record is copied to all features. This also clears warpValid, so a warp never
    // survives into the next frame.
    FeatureTrackStats fresh;
    fresh.setup(mNumLevels);
    AR::Common::Vector<FeatureTrackStats>& v = mFeatureStats[uint32_t(c)];
    v.resize(numFeatures);
    for (FeatureTrackStats& s : v) s = fresh;
    // Part of the contract with removeFeaturesWherePatchExtractFailed, which expects an empty list
    // at each level.
    for (SearchData& sd : *mSearchData[uint32_t(c)]) sd.reset();
    mFrameStats[uint32_t(c)].reset(mNumLevels);
}

void FeatureTracker::trackLoop(int top, const ArrayView<FeatureBase*>& features, const SE3Pose& pose,
                               const ImgPyramids& pyramids) {
    AR::Common::SmallVector<int, MAX_CAMERAS> cams;
    const int numCams = std::min(int(pyramids.numImgPyramids()), mNumCameras);
    for (int c = 0; c < numCams; ++c)
        if (pyramids.isAvailable(c))
            cams.push_back(c);
    // Returning here also avoids cams[0] below, which needs at least one camera.
    if (cams.empty())
        return;
    const auto pyramidOf = [&](int c) -> const ImgPyramid8UWithIdx& { return *pyramids.mImgPyrVector[uint32_t(c)]; };

    bool concurrent = mUseConcurrency;
    AR::Common::ScopedObject<AR::Common::SharedWorkerPool> pool;
    if (concurrent) {
        pool = SharedPoolOfWorkerPool::getScopedRealPool();
        // An inline pool would run the tracking job first, and it would wait
        // for the preparing job for ever: run the passes one after the other.
        concurrent = pool && !pool->isInlineOnly();
    }
    if (!concurrent) {
        // Levels must run from coarse to fine within a camera, since each level starts from the
        // match of the one above.
        for (int c : cams)
            for (int L = top; L >= 0; --L) {
                prepareLevel(c, L, features, cameraPose(c, pose), false);
                trackFeaturesOnLevel(c, L, features, pyramidOf(c), false);
            }
    } else {
        // The preparing job reads the predictions as they stood at the start
        // of the frame; the tracking job re-derives what depends on them.
        for (int c : cams) {
            // The copy is needed because updateFeatureStats overwrites the features' predictions
            // while later levels are still being prepared.
            std::vector<V2>& start = mStartPredictions[uint32_t(c)];
            start.resize(features.size());
            for (uint32_t i = 0; i < features.size(); ++i)
                start[i] = features[i]->mCurrentTrack[c].getCurrentPredictedLocationPix();
        }
        // The first level is prepared before the jobs start, so the tracking job finds work at
        // once. The preparing job therefore begins at top - 1 for this camera and at top for the
        // others.
        prepareLevel(cams[0], top, features, cameraPose(cams[0], pose), true);
        const auto trackingJob = [&]() {
            // Both jobs visit cameras and levels in the same order, which keeps the tracking job's
            // waits short. Each level it waits for has to be prepared, and signalled, exactly
            // once.
            for (int c : cams)
                for (int L = top; L >= 0; --L) {
                    if (loggingAt(AR::Common::Logger::VERBOSE))
                        AR_LOG_VERBOSE("= tracking cam %d level %d", c, L);
                    trackFeaturesOnLevel(c, L, features, pyramidOf(c), true);
                }
        };
        const auto preparingJob = [&]() {
            if (loggingAt(AR::Common::Logger::VERBOSE))
                AR_LOG_VERBOSE("= preparing rest");
            for (uint32_t k = 0; k < cams.size(); ++k)
                for (int L = (k == 0 ? top - 1 : top); L >= 0; --L) prepareLevel(cams[k], L, features,
                                                                                 cameraPose(cams[k], pose), true);
        };
        // Both lambdas capture locals by reference, so they must have finished before this
        // function goes on.
        pool->dispatch2(trackingJob, preparingJob, WORKERPOOL_MULTI_THREADED);
    }
    for (int L = top; L >= 0; --L) {
        int n = 0;
        for (int c : cams) n += (*mSearchData[uint32_t(c)])[uint32_t(L)].nFeatures;
        // Counts what was left after compaction, over all cameras. Zero means no feature even
        // reached the search at this level.
        if (n == 0)
            AR_LOG_ERROR("FeatureTracker[%s] - Zero features after patch extract on all pyramids. Before there were "
                         "%zu, scale %d",
                         mName.c_str(), size_t(features.size()), L);
    }
}

void FeatureTracker::prepareLevel(int c, int L, const ArrayView<FeatureBase*>& features, const SE3Pose& T,
                                  bool concurrent) {
    if (concurrent && loggingAt(AR::Common::Logger::VERBOSE))
        AR_LOG_VERBOSE("= preparing cam %d level %d", c, L);
    mFrameStats[uint32_t(c)][uint32_t(L)].numInputFeatures = int(features.size());
    AR::Common::Vector<FeatureTrackStats>& stats = mFeatureStats[uint32_t(c)];
    // Only the concurrent path uses the copied predictions; the sequential path can read the
    // current ones.
    const std::vector<V2>* start = concurrent ? &mStartPredictions[uint32_t(c)] : nullptr;
    // Predict for all features first, then warp in a second pass those that succeeded. Each task
    // touches only the record of its own feature.
    SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            FeatureTrackStats& s = stats[i];
            s.corrsInfos[uint32_t(L)].retCode =
                computeWarp(*features[i], T, c, L, s, concurrent, start ? &(*start)[i] : nullptr);
        },
        features.size(), WORKERPOOL_MULTI_THREADED);
    STATS& level = mFrameStats[uint32_t(c)][uint32_t(L)];
    SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            FTS::CorrespondencesInfo& ci = stats[i].corrsInfos[uint32_t(L)];
            if (ci.retCode != FTS::SUCCESS)
                return;
            ci.retCode = warpPatch(*features[i], c, L, int(i));
            if (ci.retCode != FTS::SUCCESS)
                level.count(ci.retCode);
        },
        features.size(), WORKERPOOL_MULTI_THREADED);
    // Must come after both passes: once signalled, the tracking job reads and compacts the
    // templates and codes of this level.
    if (concurrent)
        level.prepared->signal();
}

// Searches one prepared level and stores the outcome per feature. The order matters: wait for the
// preparation, compact the list, search, judge the candidates, and only then move the predictions
// on to the matches.
void FeatureTracker::trackFeaturesOnLevel(int c, int L, const ArrayView<FeatureBase*>& features,
                                          const ImgPyramid8UWithIdx& pyramid, bool concurrent) {
    STATS& level = mFrameStats[uint32_t(c)][uint32_t(L)];
    if (concurrent)
        level.prepared->wait(true);
    removeFeaturesWherePatchExtractFailed(c, features, L, concurrent);
    SearchData& sd = (*mSearchData[uint32_t(c)])[uint32_t(L)];
    level.numTrackingAttempts = sd.nFeatures;
    // Matches left from an earlier search must not be mistaken for results when the matcher finds
    // nothing for an entry.
    for (int k = 0; k < sd.nFeatures; ++k) sd.results[uint32_t(k)].clear();
    // If the search as a whole fails, no entry gets a selected match. inlierIdx stays -1, and
    // updateFeatureStats passes over these features.
    if (searchMatches(c, L, pyramid, sd.nFeatures) && sd.nFeatures > 0) {
        AR::Common::Vector<FeatureTrackStats>& stats = mFeatureStats[uint32_t(c)];
        for (int k = 0; k < sd.nFeatures; ++k) {
            // Search results follow the compacted order; featureIdx leads back to the feature's
            // own record.
            FTS::CorrespondencesInfo& ci = stats[uint32_t(sd.featureIdx[uint32_t(k)])].corrsInfos[uint32_t(L)];
            ci.retCode = testForSuccess(sd.results[uint32_t(k)], ci, L);
            level.count(ci.retCode);
        }
    }
    updateFeatureStats(c, L, features);
    level.numMatches = 0;
}

// Closes the gaps left by features that could not be prepared, so that the matcher gets dense
// arrays. In the concurrent path it first repeats the decisions that depend on the coarser level,
// which the preparing job could not see.
void FeatureTracker::removeFeaturesWherePatchExtractFailed(int c, const ArrayView<FeatureBase*>& features, int L,
                                                           bool concurrent) {
    SearchData& sd = (*mSearchData[uint32_t(c)])[uint32_t(L)];
    AR::Common::Vector<FeatureTrackStats>& stats = mFeatureStats[uint32_t(c)];
    if (!(sd.nFeatures == 0)) {
        FT_REPORT("searchData.nFeatures == 0");
        sd.nFeatures = 0;
    }
    if (!(features.size() <= stats.size())) {
        FT_REPORT("features.size() <= featStatsVector.size()");
        return;
    }
    // computeWarp uses the coarser match only at levels 0 and 1, so only these need to be redone.
    if (concurrent && L <= 1 && features.size() > 0) {
        for (uint32_t i = 0; i < features.size(); ++i) {
            FeatureTrackStats& s = stats[i];
            FTS::CorrespondencesInfo& ci = s.corrsInfos[uint32_t(L)];
            if (!trackOnLowerLevel(L, s, false))
                ci.retCode = FTS::FAILED_AT_HIGHER_LEVEL;
            // The same choice of start position as in computeWarp, now with the coarser result in
            // hand. The template stays as it was warped from the start prediction; only the search
            // centre moves.
            V2 p = features[i]->mCurrentTrack[c].getCurrentPredictedLocationPix();
            if (uint32_t(L + 1) < s.corrsInfos.size()) {
                const FTS::CorrespondencesInfo& up = s.corrsInfos[uint32_t(L + 1)];
                if (up.inlierIdx >= 0)
                    p = up.matches[uint32_t(up.inlierIdx)].position;
            }
            s.predX[L] = p(0);
            s.predY[L] = p(1);
            sd.centers[i] = AR::Math::Vector<int, 2>(int(p(0) * mInvLevelScale[L] + 0.5f),
                                                     int(p(1) * mInvLevelScale[L] + 0.5f));
            // The refined position can lie closer to the edge than the one checked during
            // preparation, and the search must not read past the image.
            if (ci.retCode == FTS::SUCCESS && !insideBorder(p, c, L))
                ci.retCode = FTS::OUT_OF_IMAGE;
        }
    }
    int n = 0;
    // Compaction in place is possible because n never runs ahead of i, so no entry is overwritten
    // before it is read. If features 0, 2 and 3 are good, featureIdx becomes 0, 2, 3 and their
    // templates move to slots 0, 1 and 2.
    for (uint32_t i = 0; i < features.size(); ++i) {
        if (stats[i].corrsInfos[uint32_t(L)].retCode != FTS::SUCCESS)
            continue;
        if (!(n < int(features.size()))) {
            FT_REPORT("nFeatures < int(features.size())");
            break;
        }
        sd.featureIdx[uint32_t(n)] = int(i);
        if (uint32_t(n) != i) {
            sd.centers[uint32_t(n)] = sd.centers[i];
            sd.templates[uint32_t(n)] = sd.templates[i];
        }
        ++n;
    }
    sd.nFeatures = n;
    if (!(sd.nFeatures <= MAX_FEATURES_TO_TRACK))
        FT_REPORT("nFeatures <= MAX_FEATURES_TO_TRACK");
}

bool FeatureTracker::searchMatches(int c, int L, const ImgPyramid8UWithIdx& pyramid, int n) {
    SearchData& sd = (*mSearchData[uint32_t(c)])[uint32_t(L)];
    // The image pyramid may have fewer levels than the tracker is set up for; such a level counts
    // as a failed search.
    if (L >= pyramid.numLevels())
        return AR_CHECK(L < pyramid.numLevels());
    sd.shapes[0] = mShapes[L].get();
    const AR::CV::PatchMatch8x8::CONFIG config = matcherConfig();
    // Lower than the acceptance limit on purpose; testForSuccess applies the final one.
    const float minNCC = candidateThreshold();
    if (!(minNCC > 0))
        FT_REPORT("minNCC > 0");
    const AR::CV::PatchMatch8x8::RESULT r =
        mPatchMatcher.findAllBatched(pyramid.level(L), sd.templates.data(), sd.centers.data(), sd.shapes.data(),
                                     config, uint32_t(n), minNCC, sd.results.data());
    return r == AR::CV::PatchMatch8x8::OK;
}

// Judges the candidates of one feature, taking the first as the best. The candidates are stored in
// level 0 pixels, so other levels and applyMeasToFeatures can use them without knowing where they
// were found.
FeatureTracker::TRACK_RETCODE FeatureTracker::testForSuccess(const AR::Common::SmallVector<Match, 8>& candidates,
                                                              FeatureTrackStats::CorrespondencesInfo& corrs,
                                                              int L) const {
    if (!(corrs.inlierIdx < 0))
        FT_REPORT("corrs.inlierIdx < 0");
    if (candidates.empty())
        return FTS::LOW_NCC;
    const float best = candidates[0].score;
    // NCC scores that count are positive; a first score of zero or less is the matcher's error
    // code instead.
    if (best <= 0.0f)
        return FTS::patchMatchResultToTrackRetcode(best);
    TRACK_RETCODE code = FTS::SUCCESS;
    // The best peak has to lead by at least the minimum difference: with 90, 87 and a difference
    // of 5, 92 exceeds 90 and the match is AMBIGUOUS.
    if (candidates.size() >= 2 && candidates[1].score + mMinNCCDifference > best)
        code = FTS::AMBIGUOUS;
    // Tested after the ambiguity, so LOW_NCC is the code reported when both apply. Coarser levels
    // are held to the limit only if configured.
    if (best < float(mMinNCCVal) && (L == 0 || mThresholdNCCAtTopLevels))
        code = FTS::LOW_NCC;
    corrs.matches = candidates;
    for (Match& m : corrs.matches) {
        scaleUpCameraPixelCoordinate(m.position, L);
        scaleUpMeasNoiseCov(m.measNoiseCov, L);
    }
    corrs.inlierIdx = 0;
    return code;
}

void FeatureTracker::updateFeatureStats(int c, int L, const ArrayView<FeatureBase*>& features) {
    // Has to run before the loop below, which overwrites the predictions this report compares
    // with.
    printTopLevelTrackPredictionStats(features, c, L);
    AR::Common::Vector<FeatureTrackStats>& stats = mFeatureStats[uint32_t(c)];
    for (uint32_t i = 0; i < features.size() && i < stats.size(); ++i) {
        FeatureTrackStats& s = stats[i];
        const FTS::CorrespondencesInfo& ci = s.corrsInfos[uint32_t(L)];
        if (ci.inlierIdx < 0)
            continue;
        // The selected match becomes the prediction, so the next finer level searches around it.
        features[i]->mCurrentTrack[c].setPredictedLocationPix(ci.matches[uint32_t(ci.inlierIdx)].position);
        s.lastSuccessfulTrackLevel = L;
    }
}

void FeatureTracker::printTopLevelTrackPredictionStats(const ArrayView<FeatureBase*>& features, int c,
                                                       int L) const {
    // Only the coarsest level still has the original prediction to compare with; finer levels
    // already start from a match.
    if (L != mNumLevels - 1 || !loggingAt(AR::Common::Logger::INFO))
        return;
    const AR::Common::Vector<FeatureTrackStats>& stats = mFeatureStats[uint32_t(c)];
    int count = 0;
    // maxSq starts below zero so that even a perfect first prediction is recorded as the maximum
    // so far.
    float sumSq = 0, sumX = 0, sumY = 0, maxSq = -1;
    V2 maxD(0, 0);
    for (uint32_t i = 0; i < features.size() && i < stats.size(); ++i) {
        const FTS::CorrespondencesInfo& ci = stats[i].corrsInfos[uint32_t(L)];
        if (ci.inlierIdx < 0)
            continue;
        const V2& best = ci.matches[uint32_t(ci.inlierIdx)].position;
        const V2& pred = features[i]->mCurrentTrack[c].getCurrentPredictedLocationPix();
        const V2 d(best(0) - pred(0), best(1) - pred(1));
        const float diffsq = d(0) * d(0) + d(1) * d(1);
        if (loggingAt(AR::Common::Logger::VERBOSE))
            AR_LOG_VERBOSE("printTopLevelTrackPredictionStats, level %d, feature id %d, inlier idx %d, bestpos %.4f "
                           "%.4f, predpos %.4f %.4f, diffsq %f",
                           L, features[i]->getId(), ci.inlierIdx, double(best(0)), double(best(1)), double(pred(0)),
                           double(pred(1)), double(diffsq));
        ++count;
        sumSq += diffsq;
        sumX += d(0);
        sumY += d(1);
        if (diffsq > maxSq) {
            maxSq = diffsq;
            maxD = d;
        }
    }
    // RMS shows the size of the errors and the signed mean a common shift: a single offset of (3,
    // 4) gives an RMS of 5 and a mean of (3, 4). The check avoids dividing by zero.
    if (count > 0)
        AR_LOG_INFO("Tracked %d/%zu feat RMS diff from prediction %fpx mean %f %f max %f %f", count,
                    size_t(features.size()), double(std::sqrt(sumSq / float(count))), double(sumX / float(count)),
                    double(sumY / float(count)), double(maxD(0)), double(maxD(1)));
}

// Hands the frame's outcome to the features. A feature without a level 0 match also gets its call,
// with measured set to false, so that it learns of the miss.
int FeatureTracker::applyMeasToFeatures(SFType deltaFrameTime, const SE3Pose& T,
                                        const ArrayView<FeatureBase*>& features, const ImgPyramid8UWithIdx& pyramid) {
    const int c = pyramid.getCameraIdx();
    if (c < 0 || c >= mNumCameras)
        return 0;
    const AR::CV::FullCamera<float>& cam = mCalibration[uint32_t(c)];
    const FrameId frameId(pyramid.getDataTimestamp(), c);
    const AR::Common::Vector<FeatureTrackStats>& stats = mFeatureStats[uint32_t(c)];
    int result = 0;
    for (uint32_t i = 0; i < features.size() && i < stats.size(); ++i) {
        const FeatureTrackStats& s = stats[i];
        // A match counts only if tracking came down to level 0; one that ended at a coarser level
        // is too imprecise to measure with.
        const bool status = s.lastSuccessfulTrackLevel == 0 && s.corrsInfos[0].inlierIdx >= 0;
        const TRACK_RETCODE topCode = s.corrsInfos.back().retCode;
        // Taken from the coarsest level, the last entry: the feature could not be searched there
        // because of its position or warp, which differs from being searched and not found.
        const bool clipped = topCode == FTS::CLIPPING || topCode == FTS::OUT_OF_IMAGE ||
                             topCode == FTS::FAILED_WARPING || topCode == FTS::UNSTABLE_WARPING_MAT;
        PointWithCov meas{frameId};
        bool measured = false;
        if (status) {
            const V2 candidate = s.corrsInfos[0].matches[uint32_t(s.corrsInfos[0].inlierIdx)].position;
            V2 p = candidate;
            if (cam.getRSCorrector().rsCorrectionEnable) {
                V3 point;
                V2 ideal;
                // The rolling shutter correction depends on how far away the point is, hence the
                // depth estimate for this frame.
                const float depth = features[i]->mCurrentTrack[c].getDepthEstimate(frameId).depth;
                if (!cam.getRSCorrector().correct(point, p, ideal, candidate, depth, cam.getIntrinsics(), 0))
                    continue;
            }
            ++result;
            if (getMeasurementWithCov(p, mVarPixelNoise, cam.getIntrinsics(), frameId, meas)) {
                // The normalised measurement comes from the corrected position p, while pix keeps
                // the pixel where the patch was really seen in the image.
                meas.pix = candidate;
                measured = true;
            } else {
                // Discards whatever a failed conversion may have left in the record.
                meas = PointWithCov(frameId);
            }
        }
        features[i]->applyNewMeasurement(meas, measured, clipped, deltaFrameTime, &T);
    }
    return result;
}

void FeatureTracker::computeSummaryStats(const FrameId& frameId) {
    const int c = frameId.getCamIdx();
    if (c < 0 || c >= mNumCameras)
        return;
    // The frame counts are cleared by the next setupFeatureStats, so they are added to the totals
    // here, which the destructor prints.
    mTotalStats[uint32_t(c)] += mFrameStats[uint32_t(c)];
    if (loggingAt(AR::Common::Logger::INFO))
        AR::Common::logMultilineString(frameId.to_string() + mFrameStats[uint32_t(c)].to_string(mName),
                                       AR::Common::Logger::INFO);
}

} // namespace VIO
