/*
 * Finds, for points in one camera image, the matching point in the other image of a stereo rig,
 * and turns each pair into a depth with an uncertainty. A match record carries its keypoint and
 * depth range through the search: the range becomes an epipolar line, the line a chain of pixels,
 * each pixel a patch score, and the best score a triangulated depth. Worker threads share the list
 * of records but take one each at a time, with one scratch workspace per worker. init must supply
 * parameters before matching starts. Results go into the record and, if it has one, its feature.
 */
#include "VIO/Stereo.h"

#include "AR/CV/Stereo/StereoRigUtils.h"
#include "AR/CV/WarpingMatrix.h"
#include "AR/Common/Logger.h"
#include "AR/Common/WorkerPool.h"
#include "VIO/PatchScores.h"

#include "rapvis_stereo.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace VIO {

namespace {

using AR::Common::Logger;
using Vec2I = AR::Math::Vec2I;

// Relaxed order keeps the count exact when several workers add at once, but it orders no other
// memory. A counter therefore cannot serve as a signal that some result is ready to be read.
inline void bump(std::atomic<int32_t>& counter, int32_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

inline bool logs(Logger::LEVEL level) { return Logger::getInstance().getLevel() >= level; }

inline float dist(const V2& a, const V2& b) { return AR::Math::norm(V2(a - b)); }

// Right-camera coordinates into left-camera coordinates.
inline SE3Pose leftFromRight(const Stereo::FullCamera& leftCam, const Stereo::FullCamera& rightCam) {
    // The right-hand factor acts first: right camera to the rig's common reference frame, then
    // reference frame to left camera. getPatch and the rolling-shutter depth formula both depend
    // on this direction.
    return leftCam.getCamReferenceToLocal() * rightCam.getLocalToCamReference();
}

// Chooses between the rolling-shutter corrector, which needs a depth for each point, and the plain
// intrinsics, which do not. Inverse depths are stored only when this holds for the right camera,
// so code that reads them has to test the same camera.
inline bool hasRS(const Stereo::FullCamera& cam) { return cam.getRSCorrector().rsCorrectionEnable; }

} // namespace

// ---------------------------------------------------------------- records

Stereo::DepthRange::DepthRange(const StereoConfig& config)
    : minDepth(config.minDepth), maxDepth(config.infinityDepth), depthPredicted(1.0f) {}

// Narrows the search to a band around the feature's stored depth. With depth 4, standard deviation
// 0.5 and both sigma numbers 2, the band is 3 to 5, as long as the configured limits are wider.
// The delegated constructor runs first, so each early return leaves the full configured range with
// a predicted depth of 1.
Stereo::DepthRange::DepthRange(const StereoConfig& config, const FeatureBase& feature, const FrameId& frameId)
    : DepthRange(config) {
    if (!config.useDepthPrior)
        return;
    const auto& track = feature.mCurrentTrack[frameId.getCamIdx()];
    AR_ASSERT(track.mDepthEstimate.frameId == frameId);
    const DepthEst& est = track.getDepthEstimate(frameId);
    AR_ASSERT(est.depthEstValid());
    // Stored values of another frame or an invalid estimate would give a
    // meaningless (even inverted) range: search the fixed one instead.
    if (!(est.frameId == frameId) || !est.depthEstValid())
        return;
    const SFType d = est.depth;
    const SFType s = est.getDepthStd();
    const SFType lower = d - s * SFType(config.lowerSigmaNumber);
    const SFType upper = d + s * SFType(config.upperSigmaNumber);
    // The outer min keeps the lower bound at or below the estimate even when the estimate is
    // nearer than the configured minimum. With d = 0.3, lower = 0.1 and config.minDepth = 0.5, the
    // inner max gives 0.5 and the result is 0.3, so getMinDepth's check still holds.
    minDepth = std::min(d, std::max(config.minDepth, lower));
    maxDepth = std::min(config.infinityDepth, upper);
    // An estimate beyond infinityDepth would otherwise lie outside its own range. With d = 120 and
    // infinityDepth = 100 the upper bound is raised from 100 to 120.
    if (d > maxDepth)
        maxDepth = d;
    depthPredicted = d;
}

// Passing -1 as the predicted depth asks for the middle of the range, so 1 to 3 gives 2. Any other
// value is stored as it is and is checked against the bounds only when a getter runs.
Stereo::DepthRange::DepthRange(SFType minDepth_, SFType maxDepth_, SFType depthPredicted_)
    : minDepth(minDepth_), maxDepth(maxDepth_), depthPredicted(depthPredicted_) {
    AR_ASSERT(maxDepth > minDepth);
    if (depthPredicted == -1.0f)
        depthPredicted = (minDepth + maxDepth) * 0.5f;
}

// The getters together check minDepth <= depthPredicted <= maxDepth at the time of reading. The
// fixed range has a predicted depth of 1, so a configuration used without a prior needs a minimum
// depth of at most 1 and an infinity depth of at least 1.
SFType Stereo::DepthRange::getMinDepth() const {
    AR_ASSERT(minDepth > 0 && minDepth <= depthPredicted);
    return minDepth;
}
SFType Stereo::DepthRange::getMaxDepth() const {
    AR_ASSERT(maxDepth > 0 && maxDepth >= depthPredicted);
    return maxDepth;
}
SFType Stereo::DepthRange::getPredictedDepth() const {
    AR_ASSERT(depthPredicted >= minDepth && depthPredicted <= maxDepth);
    return depthPredicted;
}

// Takes the keypoint from the feature's current measurement in the source camera, so the feature
// must already have a track there. The feature pointer is kept for writing the result back, which
// means the feature has to stay at its address until matching is done.
Stereo::StereoFeatureMatch::StereoFeatureMatch(FeatureBase* feature, const StereoConfig& config,
                                               const FrameId& frameId)
    : mSourceCameraIdx(frameId.getCamIdx()),
      mFeature(feature),
      mKeypoint(feature->mCurrentTrack[frameId.getCamIdx()].getCurrentMeasurement().pix),
      mDepthRange(config, *feature, frameId),
      mDebugLogDir(feature->getDebugLogDir()),
      mKeypointScore(int(feature->getFASTHarrisScore())) {}

// Builds a match for a bare pixel. With no feature attached, the search leaves its result in this
// record alone and the caller reads it from here.
Stereo::StereoFeatureMatch::StereoFeatureMatch(int sourceCameraIdx_, const V2& pixel, int keypointScore,
                                               const DepthRange& range, const std::string& debugLogDir)
    : mSourceCameraIdx(sourceCameraIdx_),
      mFeature(nullptr),
      mKeypoint(pixel),
      mDepthRange(range),
      mDebugLogDir(debugLogDir),
      mKeypointScore(keypointScore) {
    AR_ASSERT(sourceCameraIdx_ == AR::CV::DEFAULT_LEFT_CAM_IDX || sourceCameraIdx_ == AR::CV::DEFAULT_RIGHT_CAM_IDX);
}

// Stores a result only into a match that has none yet, so a second search must call clearSolution
// first. A refused result leaves the record as it was, which is why the search driver asks
// foundMatch() afterwards instead of assuming success.
void Stereo::StereoFeatureMatch::setMatchFound(const PointWithCov& right, const DepthEst& newDepthEst) {
    // A found match with a broken depth would poison the feature it reaches.
    if (!AR_CHECK(!foundMatch()) || !AR_CHECK(newDepthEst.depthEstValid()) ||
        !std::isfinite(newDepthEst.depth) || !std::isfinite(newDepthEst.depthStd))
        return;
    mKeypointCovRight = right;
    mDepthEst = newDepthEst;
    mFoundMatch = true;
}

// Resets the outputs together with the flag so that no value of the earlier search survives. The
// keypoint and depth range stay, and the same record can be searched again.
void Stereo::StereoFeatureMatch::clearSolution() {
    AR_ASSERT(foundMatch());
    mFoundMatch = false;
    mKeypointCovRight = PointWithCov();
    mDepthEst = DepthEst();
}

const DepthEst& Stereo::StereoFeatureMatch::getDepthEst() const {
    AR_ASSERT(foundMatch());
    return mDepthEst;
}
const PointWithCov& Stereo::StereoFeatureMatch::getKeypointCovRight() const {
    AR_ASSERT(foundMatch());
    return mKeypointCovRight;
}
int Stereo::StereoFeatureMatch::getKeypointScore() const {
    // Checked on reading and not in the constructors, so a match without a positive score can
    // still be searched as long as nobody asks for the score.
    AR_ASSERT(mKeypointScore > 0);
    return mKeypointScore;
}

// The three points are ideal coordinates in the right camera for the nearest, farthest and
// infinity depths, each with its depth as seen from that camera. The near point must differ from
// the other two: direction() and getLine() divide by the distance from near to far, and the test
// for a match beyond infinity needs a direction from near to infinity.
Stereo::EpipolarLine::EpipolarLine(const V2& min, const V2& max, const V2& inf, const SFType& minDepth,
                                   const SFType& maxDepth, const SFType& infDepth)
    : rightCamMin(min),
      rightCamMax(max),
      rightCamInf(inf),
      rightCamMinDepth(minDepth),
      rightCamMaxDepth(maxDepth),
      rightCamInfDepth(infDepth) {
    AR_ASSERT(rightCamMin != rightCamMax);
    AR_ASSERT(rightCamMin != rightCamInf);
}

// Unit vector from the near end to the far end, so a walk along it goes towards larger depths and
// a step against it goes nearer. The uncertainty calculation relies on that sign.
V2 Stereo::EpipolarLine::direction() const {
    const V2 d = rightCamMax - rightCamMin;
    return d * (1.0f / AR::Math::norm(d));
}

// Returns (a, b, c) with a*x + b*y + c = 0 on the line and a*a + b*b = 1, so the expression is a
// signed distance in ideal units. For ends (0, 0) and (3, 4), L is 5 and the result is (-0.8, 0.6,
// 0); the point (3, 4) gives -2.4 + 2.4 = 0.
V3 Stereo::EpipolarLine::getLine() const {
    const float L = dist(rightCamMax, rightCamMin);
    const float a = (rightCamMin(1) - rightCamMax(1)) / L;
    const float b = (rightCamMax(0) - rightCamMin(0)) / L;
    return V3(a, b, -(a * rightCamMin(0) + b * rightCamMin(1)));
}

PointWithCov Stereo::StereoMaxPos::pointWithCov() const {
    PointWithCov p(frameId);
    p.cam = cam;
    p.pix = pix;
    p.cov = cov;
    return p;
}

// Keeps pointers into the caller's parameters, which must outlive this object or be replaced by
// another call. A null argument is accepted here, but the matching methods dereference
// mStereoConfig without a test, so matching needs a call with real parameters first.
void Stereo::init(const SensorFusionParameters* params) {
    mParams = params;
    mStereoConfig = params ? &params->StereoCfg : nullptr;
    mCalibFailDetection.setConfig(params ? &params->StereoCfg.StereoCalibFailDetect : nullptr);
}

std::string FeatWeightsOS::to_string() const {
    return "index=" + std::to_string(index) + " depth=" + std::to_string(depth) + " depthStd=" +
           std::to_string(depthStd) + "  TaucNf=" + AR::Math::to_string(taucNf);
}

// ---------------------------------------------------------------- matching

template <class GET>
size_t Stereo::matchTrackedFeatures(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right, const Rig& rig,
                                    uint32_t count, GET&& feature, const char* label) {
    const FrameId leftId = left.getFrameId();
    const int leftIdx = leftId.getCamIdx(), rightIdx = right.getFrameId().getCamIdx();
    // Swapping with a temporary destroys the records of the previous call, along with their
    // feature pointers. At most one record per feature is added below, so reserving count entries
    // is enough.
    StereoFeatureMatchVector().swap(mFeaturesToMatch);
    reserveAtLeast(mFeaturesToMatch, count);
    for (uint32_t i = 0; i < count; ++i) {
        // The accessor returns a reference, which lets one loop serve both a vector of features
        // and a vector of feature pointers.
        FeatureBase& featInfo = feature(i);
        AR_ASSERT(static_cast<size_t>(featInfo.mCurrentTrack.numCamerasTracked()) < rig.size());
        FeatureBase::TrackInOneCamera* l = featInfo.mCurrentTrack.find(leftIdx);
        FeatureBase::TrackInOneCamera* r = featInfo.mCurrentTrack.find(rightIdx);
        // A feature is searched only if it is tracked in this left frame and marked as in view on
        // the right. The right track status is not consulted, so features whose right status was
        // just cleared still take part.
        if (!l || !r || !l->getTrackStatus(leftId) || !r->mInView)
            continue;
        mFeaturesToMatch.push_back(StereoFeatureMatch(&featInfo, *mStereoConfig, leftId));
    }
    // The search writes through the feature pointers held in mFeaturesToMatch. The returned number
    // counts the keypoints that were searched, whether or not a match was found.
    const size_t n = matchStereoKeypointsNew(left, right, rig, nullptr, mFeaturesToMatch);
    if (mParams->Logging.validateOnline)
        printMatchInfo(label, mFeaturesToMatch);
    return n;
}

// Unlike the map variant, this one does not reset the right track status beforehand, so the reset
// there must not be assumed for these features.
size_t Stereo::stereoMatchInstateFeatures(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right,
                                          const Rig& rig, InStateFeatureVector& features) {
    const int leftIdx = left.getFrameId().getCamIdx(), rightIdx = right.getFrameId().getCamIdx();
    AR_ASSERT(leftIdx != rightIdx);
    return matchTrackedFeatures(
        left, right, rig, features.size(), [&](uint32_t i) -> FeatureBase& { return features[i]; }, "Instate");
}

size_t Stereo::stereoMatchMapFeatures(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right,
                                      const Rig& rig, const FeatureBasePtrVector& features) {
    const int leftIdx = left.getFrameId().getCamIdx(), rightIdx = right.getFrameId().getCamIdx();
    AR_ASSERT(leftIdx != rightIdx);
    // Tracked in the right camera only when this frame's match says so.
    for (FeatureBase* f : features)
        if (FeatureBase::TrackInOneCamera* t = f->mCurrentTrack.find(rightIdx))
            t->mTrackStatus = false;
    return matchTrackedFeatures(
        left, right, rig, features.size(), [&](uint32_t i) -> FeatureBase& { return *features[i]; }, "Map");
}

// Tests a left and right measurement that already exist, without searching. A missing track or a
// camera index outside the rig returns false and leaves the feature untouched, whereas a pair that
// fails the geometric test is also marked, so false alone does not mean the tracks were changed.
bool Stereo::checkStereoCorrespondenceInlier(FeatureBase& feature, const Rig& rig, float maxError,
                                             const FrameId& leftFrameId, const FrameId& rightFrameId) {
    const int l = leftFrameId.getCamIdx(), r = rightFrameId.getCamIdx();
    FeatureBase::TrackInOneCamera* left = feature.mCurrentTrack.find(l);
    FeatureBase::TrackInOneCamera* right = feature.mCurrentTrack.find(r);
    // The cast turns a negative index into a very large number, -1 into 4294967295, so one
    // comparison rejects indices that are too small as well as too large.
    if (!left || !right || uint32_t(l) >= rig.size() || uint32_t(r) >= rig.size())
        return false;
    const DepthEst& dl = left->mDepthEstimate;
    const DepthEst& dr = right->mDepthEstimate;
    // The depths only steer the rolling-shutter correction, which refuses a bad one.
    if (!dl.depthEstValid() || !dr.depthEstValid())
        AR::Common::logError("depthEstimates valid", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    const FullCamera& cl = rig[uint32_t(l)];
    const FullCamera& cr = rig[uint32_t(r)];
    float error = 0.0f;
    const bool computed = AR::CV::StereoRigUtils<float>::computeStereoCorrespondenceError(
        left->getCurrentMeasurement().pix, right->getCurrentMeasurement().pix, cl, cr, dl.depth, dr.depth, error);
    // An error equal to maxError still passes. If no error could be computed, the pair is treated
    // as an outlier.
    if (computed && !(error > maxError))
        return true;
    // The error belongs to the pair and does not tell which of the two measurements is wrong, so
    // both tracks lose their status.
    for (FeatureBase::TrackInOneCamera* t : {left, right}) {
        t->mTrackStatus = false;
        t->mOutlier = true;
    }
    return false;
}

// Spreads the matches over the worker pool and fills them in place, so their order does not
// change. Matches whose source camera is not the left image's camera are skipped and not counted.
// Two matches in one call must not refer to the same feature, because the workers write to
// features without a lock.
size_t Stereo::matchStereoKeypointsNew(const ImgPyramid8UWithIdx& left, const ImgPyramid8UWithIdx& right,
                                       const Rig& rig, const SE3Pose* pose, StereoFeatureMatchVector& matches) {
    const int leftIdx = left.getFrameId().getCamIdx();
    const int rightIdx = right.getFrameId().getCamIdx();
    if (mStereoConfig->debugLogging) {
        const ARTimestamp ts = right.getFrameId().getTimestamp();
        // Timestamps are scaled by 1e-9 to print seconds: 2500000000 appears as Time=2.500s.
        const std::string when = ts == AR::Common::UNINIT_TIMESTAMP
                                     ? std::string("Time?")
                                     : AR::Common::StringTool::format_string("Time=%.3fs", double(ts) * 1e-9);
        AR_LOG_INFO("Matching %zu keypoints in L to R image, %s", size_t(matches.size()), when.c_str());
    }
    SE3Pose T;
    const SE3Pose* searchPose = nullptr;
    // Brings the given pose from the rig's reference frame into the right camera's frame. It does
    // not influence the search and is only handed on with the new measurement; without a pose, or
    // with a right index outside the rig, a null pointer is handed on.
    if (pose && rightIdx >= 0 && uint32_t(rightIdx) < rig.size()) {
        T = rig[uint32_t(rightIdx)].getCamReferenceToLocal() * (*pose);
        searchPose = &T;
    }
    AR_LOG_INFO("Stereo::matchStereoKeypointsNew() - non TARQ");
    if (matches.empty())
        return 0;

    // Shared ticket counter. fetch_add gives each index to exactly one worker, which is what lets
    // the workers modify matches without locking, and workers that finish early simply take more
    // tickets.
    std::atomic<unsigned> next{0};
    std::atomic<size_t> processed{0};
    const unsigned count = matches.size();
    auto worker = [&](unsigned workerIdx) {
        // One workspace per dispatch index; the pool never hands out more than four.
        if (!AR_CHECK(workerIdx < unsigned(NUM_WORKSPACES)))
            return;
        // The workspace holds the pixel chain, inverse depths and scores of the match in progress
        // and is reused for the next one. Two workers with the same index would overwrite each
        // other's chain.
        ThreadWorkspace& ws = mThreadWorkspaces[workerIdx];
        for (;;) {
            // Each worker stops on its first ticket at or past count, so the counter ends above
            // it: 10 matches and 4 workers leave it at 14.
            const unsigned i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count)
                return;
            StereoFeatureMatch& m = matches[i];
            if (m.mSourceCameraIdx != leftIdx)
                continue;
            findRightPointInDepthRange_refinePatch(rig, left, right, searchPose, m, ws);
            processed.fetch_add(1, std::memory_order_relaxed);
        }
    };
    // The worker captures local variables by reference and processed is read right after, so this
    // depends on dispatch returning only once the workers have finished.
    AR::Common::SharedPoolOfWorkerPool::dispatch(worker, unsigned(NUM_WORKSPACES),
                                                 AR::Common::WORKERPOOL_MULTI_THREADED);
    return processed.load();
}

// Puts matches with a stereo solution first, keeping their relative order. The failed ones are
// either appended behind them or dropped, so the list can come back shorter than it went in.
void Stereo::resortFeatures(int maxNumFeat, int currentNumFeat, StereoFeatureMatchVector& matches) {
    AR_ASSERT(maxNumFeat > currentNumFeat);
    featuresToMatch_sorted.clear();
    reserveAtLeast(featuresToMatch_sorted, matches.size());
    for (const StereoFeatureMatch& m : matches)
        if (m.mFoundMatch)
            featuresToMatch_sorted.push_back(m);
    const size_t found = featuresToMatch_sorted.size();
    if (mStereoConfig->debugLogging) {
        AR_LOG_INFO("%zu of %zu features with stereo are first", found, size_t(matches.size()));
        AR_LOG_INFO("currentNumFeat=%d maxNumFeat=%d", currentNumFeat, maxNumFeat);
    }
    // Failed matches are kept only when stereo fills too little of the quota. With a threshold of
    // 0.5, maxNumFeat 100 and 10 current features, 30 found matches give 50 > 40 and the failed
    // ones are appended; 45 found give 50 > 55, which is false, and they are dropped.
    if (mStereoConfig->useMonoWhenFewStereoThresh * float(maxNumFeat) > float(found) + float(currentNumFeat)) {
        if (mStereoConfig->debugLogging)
            AR_LOG_INFO("Too few stereo matches to fill feature quota--using %d failed matches as well. Possible "
                        "occlusion.",
                        int(matches.size() - found));
        for (const StereoFeatureMatch& m : matches)
            if (!m.mFoundMatch)
                featuresToMatch_sorted.push_back(m);
        AR_ASSERT(featuresToMatch_sorted.size() == matches.size());
    }
    // The swap hands the sorted list to the caller and leaves the old one in the member, where the
    // next call clears it and can reuse its storage.
    matches.swap(featuresToMatch_sorted);
}

// ---------------------------------------------------------------- search driver

void Stereo::findRightPointInDepthRange_refinePatch(const Rig& rig, const ImgPyramid8UWithIdx& left,
                                                    const ImgPyramid8UWithIdx& right, const SE3Pose* pose,
                                                    StereoFeatureMatch& match, ThreadWorkspace& ws) const {
    // Runs the whole search for one match: undistort the keypoint, search, optionally search again
    // around the depth found, then update the feature. Any failure on the way returns before the
    // feature is touched.
    const FullCamera& leftCam = rig[uint32_t(left.getFrameId().getCamIdx())];
    V2 ideal;
    bool ok;
    if (hasRS(leftCam)) {
        V3 point;
        V2 pixelGS;
        // The corrector needs a depth, but the point's own depth is still unknown, so the far end
        // of the range stands for it.
        ok = leftCam.getRSCorrector().correct(point, pixelGS, ideal, match.mKeypoint, match.mDepthRange.getMaxDepth(),
                                              leftCam.getIntrinsics(), 0);
    } else {
        ok = leftCam.getIntrinsics().tryPixel2ideal(match.mKeypoint, ideal);
    }
    if (!ok) {
        if (mStereoConfig->debugLogging)
            AR_LOG_INFO("Cannot match left stereo point %f %f because it is outside the area where undistort will work",
                        double(match.mKeypoint(0)), double(match.mKeypoint(1)));
        return;
    }
    const ImagePoint point{ideal, match.mKeypoint, left.getFrameId()};
    // The return value only says that an epipolar line could be built. Whether a match was
    // accepted is a separate question, so both are tested here and after the second pass.
    if (!findRightPointInDepthRangeNew(point, rig, left, right, match, ws) || !match.foundMatch())
        return;
    // The second pass may clear the first solution and then fail. In that case the match ends as
    // not found and the first depth is not used as a fallback.
    if (mStereoConfig->use2ndPassRefinement &&
        (!findRightPointInDepthRange_2ndPassRefinement(point, rig, left, right, match, ws) || !match.foundMatch()))
        return;
    if (!match.mFeature)
        return;
    // The depth estimate is filed under the left camera's index, while the measurement carries the
    // right image's frame id. Both are written from the worker thread.
    match.mFeature->setDepthEstimate(match.mDepthEst);
    match.mFeature->applyNewMeasurement(match.getKeypointCovRight(), true, false, -1.0f, pose);
}

bool Stereo::findRightPointInDepthRange_2ndPassRefinement(const ImagePoint& point, const Rig& rig,
                                                          const ImgPyramid8UWithIdx& left,
                                                          const ImgPyramid8UWithIdx& right, StereoFeatureMatch& match,
                                                          ThreadWorkspace& ws) const {
    // This has to be a copy. getDepthEst() returns a reference into the match, and clearSolution()
    // below resets that object before the new search and the log line use the first result.
    const DepthEst d1 = match.getDepthEst();
    const SFType p = match.mDepthRange.getPredictedDepth();
    // Relative miss of the prediction: a predicted depth of 2 and a found depth of 3 give 0.5. The
    // patch was warped for the predicted depth, so a large miss means it was compared in the wrong
    // shape. Searching again with the found depth as the prediction warps it anew.
    const SFType rel = std::fabs(d1.depth - p) / p;
    if (!(rel > mStereoConfig->relDepthDifferenceFor2ndPassRefinement))
        return true;
    const SFType s = d1.getDepthStd();
    const SFType lo = SFType(mStereoConfig->lowerSigmaNumber);
    const SFType hi = SFType(mStereoConfig->upperSigmaNumber);
    // The new range is the sigma band around the found depth, cut to the configured limits but
    // still containing that depth. Depth 3 with deviation 0.4 and sigma numbers of 2 gives 2.2 to
    // 3.8. For a found depth of 0.4 under a minimum of 0.5, the floor becomes 0.4.
    const SFType newMin = std::max(d1.depth - lo * s, std::min(mStereoConfig->minDepth, d1.depth));
    const SFType newMax = std::min(d1.depth + hi * s, std::max(d1.depth, mStereoConfig->infinityDepth));
    match.mDepthRange = DepthRange(newMin, newMax, d1.depth);
    // Needed before searching again, because setMatchFound refuses a match that already holds a
    // solution.
    match.clearSolution();
    if (!findRightPointInDepthRangeNew(point, rig, left, right, match, ws))
        return false;
    // Returns true although nothing was found: the line was valid but no site on it was accepted.
    // The caller tells the cases apart with foundMatch().
    if (!match.foundMatch())
        return true;
    if (mStereoConfig->debugLogging) {
        const SFType d2 = match.mDepthEst.depth;
        AR_LOG_INFO("2NDPASS_STATS %f %f %f %f", double(d1.depth), double(rel), double(d2),
                    double(std::fabs(d1.depth - d2) / d2));
    }
    return true;
}

// Returns false only when no epipolar line can be built for the depth range. Rejections further
// down, such as a weak or ambiguous score, still return true and leave the match unfound.
bool Stereo::findRightPointInDepthRangeNew(const ImagePoint& point, const Rig& rig, const ImgPyramid8UWithIdx& left,
                                           const ImgPyramid8UWithIdx& right, StereoFeatureMatch& match,
                                           ThreadWorkspace& ws) const {
    const FullCamera& leftCam = rig[uint32_t(left.getFrameId().getCamIdx())];
    const FullCamera& rightCam = rig[uint32_t(right.getFrameId().getCamIdx())];
    if (mStereoConfig->debugLogging)
        AR_LOG_INFO("Search for %d at %f %f in range %f %f", match.mFeature ? match.mFeature->getId() : -1,
                    double(point.pix(0)), double(point.pix(1)), double(match.mDepthRange.getMinDepth()),
                    double(match.mDepthRange.getMaxDepth()));
    // Placeholder with distinct end points, because the constructor rejects coinciding ones.
    // computeIdealEpipolarLine replaces it whenever it succeeds.
    EpipolarLine line(V2(), V2(1.0f, 0.0f), V2(1.0f, 0.0f), -1.0f, -1.0f, -1.0f);
    if (!computeIdealEpipolarLine(point, leftCam, rightCam, match.mDepthRange, line))
        return false;
    findRightPointOnEpipolarLine(point, rig, left, right, line, match, ws);
    return true;
}

void Stereo::findRightPointOnEpipolarLine(const ImagePoint& point, const Rig& rig, const ImgPyramid8UWithIdx& left,
                                          const ImgPyramid8UWithIdx& right, const EpipolarLine& line,
                                          StereoFeatureMatch& match, ThreadWorkspace& ws) const {
    using AR::CV::SmallImage;
    // The patch size is a template argument, so the configured number has to be mapped to a type
    // here. A new size needs a case in this switch, and an entry in the instantiation list at the
    // end if other sources use these templates.
    switch (mStereoConfig->patchSize) {
    case 8:
        return findRightPointOnEpipolarLine_int<SmallImage<unsigned char, 8, 8>>(point, rig, left, right, line, match,
                                                                                 ws);
    case 10:
        return findRightPointOnEpipolarLine_int<SmallImage<unsigned char, 10, 10>>(point, rig, left, right, line,
                                                                                   match, ws);
    case 12:
        return findRightPointOnEpipolarLine_int<SmallImage<unsigned char, 12, 12>>(point, rig, left, right, line,
                                                                                   match, ws);
    case 14:
        return findRightPointOnEpipolarLine_int<SmallImage<unsigned char, 14, 14>>(point, rig, left, right, line,
                                                                                   match, ws);
    case 16:
        return findRightPointOnEpipolarLine_int<SmallImage<unsigned char, 16, 16>>(point, rig, left, right, line,
                                                                                   match, ws);
    default:
        AR_LOG_ERROR("Stereo patch size %d outside supported range (even numbers from 8 to 16)",
                     int(mStereoConfig->patchSize));
        AR_ASSERT(0);
        return;
    }
}

template <class PATCH>
void Stereo::findRightPointOnEpipolarLine_int(const ImagePoint& point, const Rig& rig, const ImgPyramid8UWithIdx& left,
                                              const ImgPyramid8UWithIdx& right, const EpipolarLine& line,
                                              StereoFeatureMatch& match, ThreadWorkspace& ws) const {
    const StereoConfig* stereoCfg = mStereoConfig;
    AR_ASSERT(int(PATCH::WIDTH) == stereoCfg->patchSize && int(PATCH::HEIGHT) == stereoCfg->patchSize);
    const FullCamera& leftCam = rig[uint32_t(left.getFrameId().getCamIdx())];
    const FullCamera& rightCam = rig[uint32_t(right.getFrameId().getCamIdx())];
    PATCH patch;
    // The patch is resampled to look as the right camera would see it at the predicted depth. It
    // can then be compared pixel by pixel at each site on the line without further warping.
    if (!getPatch<PATCH>(left, leftCam, match.mKeypoint, rightCam, match.mDepthRange.getPredictedDepth(), patch)) {
        if (stereoCfg->debugLogging)
            AR_LOG_DEBUG("Patch extract failed on (%f %f)", double(match.mKeypoint(0)), double(match.mKeypoint(1)));
        bump(mDebugStats.numFailBecausePatchExtractFailed);
        return;
    }
    AR::CV::Image<AR::CV::Pixel24> image;
    findRightPointOnEpipolarLine_logged<PATCH>(patch, point, rig, right, line, match, image, ws);
}

template <class PATCH>
void Stereo::findRightPointOnEpipolarLine_logged(const PATCH& patch, const ImagePoint& point, const Rig& rig,
                                                 const ImgPyramid8UWithIdx& right, const EpipolarLine& line,
                                                 StereoFeatureMatch& match, AR::CV::Image<AR::CV::Pixel24>&,
                                                 ThreadWorkspace& ws) const {
    // Index i means the same site in ws.epipolarLinePixels, in ws.matchStrengths and, with a
    // rolling shutter, in ws.invDepths. The steps below must keep these lists aligned, because the
    // position of the best score is used to look up the pixel and the depth.
    const FullCamera& leftCam = rig[uint32_t(point.frameId.getCamIdx())];
    const FullCamera& rightCam = rig[uint32_t(right.getFrameId().getCamIdx())];
    setupEpipolarLine(line, rightCam, point.cam, leftFromRight(leftCam, rightCam), ws.epipolarLinePixels,
                      ws.invDepths);
    bump(mDebugStats.numSitesTotal, int32_t(ws.epipolarLinePixels.size()));
    bump(mDebugStats.numPointsTested);
    const AR::CV::Image8& image = right.levels[0];
    AR_ASSERT(image.bufferSize()(0) > 0);
    AR_ASSERT(image.pixels());
    if (!image.pixels())
        return;
    // A failed line setup is not tested separately. It leaves the pixel list empty, the profile is
    // then empty too, and findMatchStrengthMaximum rejects it as having no interior maximum.
    computeMatchStrengths(patch, image, ws);
    // Has to come before the maximum search, which would otherwise take a peak split by a single
    // low site for two rival peaks.
    remove1pxDips(ws.matchStrengths);
    SFType max;
    int idx, plateau;
    if (!findMatchStrengthMaximum(ws.matchStrengths, match, max, idx, plateau))
        return;
    SFType depth;
    const V2 pixel = interpolateMaxLocation(idx, plateau, ws.epipolarLinePixels, ws.invDepths, ws.matchStrengths,
                                            depth, hasRS(rightCam));
    StereoMaxPos maxPos;
    if (!reconstructStereoMax(depth, pixel, line, rightCam, right.getFrameId(), maxPos)) {
        bump(mDebugStats.numFailBecauseInterpFailed);
        return;
    }
    DepthEst depthEst;
    if (checkTriangulateAndStorePointNew(rig, point.frameId.getCamIdx(), point.cam, maxPos, depthEst)) {
        match.setMatchFound(maxPos.pointWithCov(), depthEst);
        bump(mDebugStats.numMatched);
    } else {
        bump(mDebugStats.numFailBecauseCannotTriangulate);
    }
}

// ---------------------------------------------------------------- epipolar line

bool Stereo::reprojectLeftToRight(const V3& ray, const FullCamera& leftCam, const FullCamera& rightCam, SFType depth,
                                  V2& rightIdeal, SFType* rightDepth) const {
    // The ray has z = 1, so multiplying by depth gives a point at that z in the left camera. It
    // then passes through the reference frame into the right camera, where (0.2, 0.1, 2) becomes
    // the ideal point (0.1, 0.05) with right depth 2. The minimum z below keeps the division away
    // from zero.
    const V3 p = ray * depth;
    const V3 q = leftCam.getLocalToCamReference() * p;
    const V3 r = rightCam.getCamReferenceToLocal() * q;
    if (mStereoConfig->debugLogging)
        AR_LOG_INFO("rightPt=%f %f %f", double(r(0)), double(r(1)), double(r(2)));
    // A non-finite point (an infinite depth, a NaN ray) is not in front either.
    if (!(r(2) >= 0.01f) || !std::isfinite(r(0)) || !std::isfinite(r(1)) || !std::isfinite(r(2)))
        return false;
    const float inv = 1.0f / r(2);
    rightIdeal = V2(r(0) * inv, r(1) * inv);
    if (rightDepth)
        *rightDepth = r(2);
    return true;
}

bool Stereo::computeIdealEpipolarLine(const ImagePoint& point, const FullCamera& leftCam, const FullCamera& rightCam,
                                      const DepthRange& range, EpipolarLine& line) const {
    const V3 ray(point.cam(0), point.cam(1), 1.0f);
    V2 mn, mx, inf;
    SFType mnD, mxD, infD;
    // Both ends must lie in front of the right camera. The caller's line is assigned only after
    // all projections succeed, so a failure leaves it unchanged.
    if (!reprojectLeftToRight(ray, leftCam, rightCam, range.getMinDepth(), mn, &mnD) ||
        !reprojectLeftToRight(ray, leftCam, rightCam, range.getMaxDepth(), mx, &mxD))
        return false;
    // The infinity point marks how far along the line a match may lie. If the range already
    // reaches infinityDepth its far end serves as that point; otherwise it is projected
    // separately, since the range may end much nearer.
    if (range.getMaxDepth() >= mStereoConfig->infinityDepth) {
        inf = mx;
        infD = mxD;
    } else if (!reprojectLeftToRight(ray, leftCam, rightCam, mStereoConfig->infinityDepth, inf, &infD)) {
        return false;
    }
    line = EpipolarLine(mn, mx, inf, mnD, mxD, infD);
    return true;
}

SFType Stereo::computeIdealToPixelAtPoint(const EpipolarLine& line, const IntrinsicCamera& camera) const {
    // Finds the step in ideal units that moves about one pixel at the near end. It projects two
    // points a tenth of a pixel apart by focal length and scales up: for a focal length of 500,
    // delta is 0.0002, and if the pixels turn out 0.1 apart the result is 0.002. A negative result
    // means that a projection failed.
    const float delta = float(0.1 / double(camera.getCorrectedFocalLength()));
    const V2 u = line.direction();
    V2 p1, p2;
    if (!camera.tryIdeal2pixel(line.rightCamMin, p1) || !camera.tryIdeal2pixel(V2(line.rightCamMin - u * delta), p2))
        return -1.0f;
    const float pixelDistance = dist(p1, p2);
    AR_ASSERT(pixelDistance > 0);
    return delta / pixelDistance;
}

SFType Stereo::calculateRightCamDepthForEpipolarLinePt(const V2& leftIdeal, const V2& rightIdeal,
                                                       const SE3Pose& T) const {
    // T takes right coordinates to left ones, so a right point z*q appears in the left image at x
    // = (z*r0 + t0) / (z*r2 + t2). Solving for z gives the return value. With no rotation, t =
    // (0.1, 0, 0), left x 0.05 and right x 0, it is -0.1 / -0.05 = 2. The y coordinates of the
    // left point are not used.
    const auto& R = T.rotation().matrix();
    const V3& t = T.translation();
    const V3 q(rightIdeal(0), rightIdeal(1), 1.0f);
    const float r0 = R(0, 0) * q(0) + R(0, 1) * q(1) + R(0, 2) * q(2);
    const float r2 = R(2, 0) * q(0) + R(2, 1) * q(1) + R(2, 2) * q(2);
    const float den = r0 - leftIdeal(0) * r2;
    // The two rays are parallel in this equation, so no finite depth solves it. A large depth is
    // returned in place of a division by zero.
    if (den == 0.0f)
        return 1000.0f;
    return (leftIdeal(0) * t(2) - t(0)) / den;
}

void Stereo::setupEpipolarLine(const EpipolarLine& line, const FullCamera& rightCam, V2 leftIdeal, SE3Pose T,
                               PixelCoordVector& pixels, InvDepthVector& invDepths) const {
    // Walks from one step before the near end to two accepted pixels past the far end and records
    // a chain in which neighbours differ by at most one pixel per axis. The extra sites give the
    // true ends neighbours on both sides, which the maximum search requires. On failure both lists
    // are left empty. leftIdeal and T matter only with a rolling shutter.
    pixels.clear();
    invDepths.clear();
    const IntrinsicCamera& cam = rightCam.getIntrinsics();
    const bool rs = hasRS(rightCam);
    const float L = dist(line.rightCamMax, line.rightCamMin);
    const V2 u = line.direction();
    // A line that is not finite has no length to size the chain by.
    const bool finite = std::isfinite(L) && std::isfinite(L * cam.getCorrectedFocalLength());
    // Estimate of the chain length with half as much again for distortion. L = 0.25 and a focal
    // length of 400 give N = 150, hence room for 154 sites and a limit of 1550 iterations. The
    // finite test comes first because converting an infinite or NaN float to int is undefined.
    const int N = finite ? int(1.5f * L * cam.getCorrectedFocalLength()) : 0;
    if (finite) {
        reserveAtLeast(pixels, uint32_t(N + 4));
        if (rs)
            reserveAtLeast(invDepths, uint32_t(N + 4));
    }
    float step = finite ? computeIdealToPixelAtPoint(line, cam) : -1.0f;
    // Written as a negation so that a NaN step is rejected along with zero and negative ones.
    if (!(step > 0.0f)) {
        if (mStereoConfig->debugLogging)
            AR_LOG_INFO("Cannot compute epipolar line--computeIdealToPixelAtStart failed. Ideal coord min=%f %f",
                        double(line.rightCamMin(0)), double(line.rightCamMin(1)));
        bump(mDebugStats.numFailBecauseCannotDistort);
        return;
    }
    float t = -step;
    const int maxIterations = 50 + 10 * N;
    int iterations = 0, numPixelsBeyondMax = 0;
    float lastDepth = line.rightCamMinDepth;
    while (numPixelsBeyondMax < 2) {
        const V2 position = line.rightCamMin + u * t;
        V2 pixel;
        bool projected = true, skip = false;
        float depth = 0.0f;
        if (rs) {
            depth = calculateRightCamDepthForEpipolarLinePt(leftIdeal, position, T);
            // The depth formula turns negative once the position passes the point at infinity. The
            // depth of the previous site is used there, so the corrector still gets a point in
            // front of the camera; before the first site this is the near end's depth.
            if (depth < 0.0f)
                depth = lastDepth;
            lastDepth = depth;
            if (depth < 0.001f) {
                // A walk that never reaches a projectable point (a right depth of 0
                // all along) would otherwise not end: the same limit applies.
                if (iterations > maxIterations) {
                    AR_LOG_DEBUG("Cannot compute epipolar line. No point in front of the right camera after %d "
                                 "iterations. Ideal coord min=%f %f max=%f %f",
                                 iterations, double(line.rightCamMin(0)), double(line.rightCamMin(1)),
                                 double(line.rightCamMax(0)), double(line.rightCamMax(1)));
                    pixels.clear();
                    invDepths.clear();
                    return;
                }
                // With a depth this close to zero the inverse would be huge or infinite. The
                // position is passed over without adding a site, and the walk goes on with the
                // same step.
                skip = true;
            } else
                projected = rightCam.getRSCorrector().distort(
                    pixel, V3(position(0) * depth, position(1) * depth, depth), cam, 0);
        } else {
            projected = cam.tryIdeal2pixel(position, pixel);
        }
        if (!skip) {
            if (!projected) {
                AR_LOG_INFO("Cannot compute epipolar line--distort into Right image failed. Ideal coord min=%f %f "
                            "max=%f %f posOnLine=%f %f",
                            double(line.rightCamMin(0)), double(line.rightCamMin(1)), double(line.rightCamMax(0)),
                            double(line.rightCamMax(1)), double(position(0)), double(position(1)));
                // Sites collected so far are thrown away, so a partial chain is not scored as if
                // it covered the whole depth range.
                pixels.clear();
                invDepths.clear();
                bump(mDebugStats.numFailBecauseCannotDistort);
                return;
            }
            const Vec2I q(int(std::roundf(pixel(0))), int(std::roundf(pixel(1))));
            if (iterations > maxIterations) {
                AR_LOG_DEBUG("Cannot compute epipolar line. Cannot find 2 neighboring pixels after %d iterations, "
                             "probably because of bad fisheye distortion. Ideal coord min=%f %f max=%f %f "
                             "pixelOnLine=%f %f",
                             iterations, double(line.rightCamMin(0)), double(line.rightCamMin(1)),
                             double(line.rightCamMax(0)), double(line.rightCamMax(1)), double(pixel(0)),
                             double(pixel(1)));
                pixels.clear();
                invDepths.clear();
                return;
            }
            bump(mDebugStats.numEpipolarLineSitesProjected);
            // The larger of the two axis distances, so a diagonal neighbour counts as one step:
            // from (10, 20), pixel (11, 21) is at distance 1 and (12, 20) at distance 2. The first
            // site has no predecessor and is accepted.
            const int distSteppedPx =
                pixels.empty() ? 1
                               : std::max(std::abs(q(0) - pixels.back()(0)), std::abs(q(1) - pixels.back()(1)));
            if (pixels.empty() || distSteppedPx == 1) {
                pixels.push_back(q);
                // Must be pushed together with the pixel to keep the indices equal. The inverse is
                // stored because, by the depth formula above, 1/depth changes linearly along the
                // line and can be interpolated between sites.
                if (rs)
                    invDepths.push_back(1.0f / depth);
                // Counted only for accepted pixels. Repeated pixels beyond the end therefore do
                // not stop the walk before two real sites follow the far end.
                if (t >= L)
                    ++numPixelsBeyondMax;
            } else if (distSteppedPx == 0) {
                // The step landed on the same pixel again. It grows by a quarter and the walk
                // continues from here, so the repeated position is not stored.
                step *= 1.25f;
                bump(mDebugStats.numSitesRedundent);
            } else {
                // The step jumped over a pixel. The old step has to be taken back before it is
                // shortened: from t = 0.008 with step 0.002 the walk reached 0.010, returns to
                // 0.008, shortens the step to 0.0013 and tries 0.0093 next.
                t -= step;
                step *= 0.65f;
                bump(mDebugStats.numSitesRedundent);
            }
        }
        t += step;
        ++iterations;
    }
    AR_ASSERT(numPixelsBeyondMax == 2);
    // Three sites are the fewest that contain an interior one, and both the maximum search and the
    // interpolation read a neighbour on each side.
    AR_ASSERT(pixels.size() >= 3);
}

bool unprojectAndReproject(const V2& leftPixel, const Stereo::FullCamera& leftCam, const Stereo::FullCamera& rightCam,
                           float depth, V2& rightPixel) {
    // The rolling-shutter path is taken only if both cameras have the correction enabled. If just
    // one has it, the plain camera model is used for both.
    if (hasRS(leftCam) && hasRS(rightCam)) {
        V3 point;
        V2 pixelGS, idealGS;
        if (!leftCam.getRSCorrector().correct(point, pixelGS, idealGS, leftPixel, depth, leftCam.getIntrinsics(), 0))
            return false;
        const V3 r = (rightCam.getCamReferenceToLocal() * leftCam.getLocalToCamReference()) * point;
        return rightCam.getRSCorrector().distort(rightPixel, r, rightCam.getIntrinsics(), 0);
    }
    V2 ideal;
    if (!leftCam.getIntrinsics().tryPixel2ideal(leftPixel, ideal))
        return false;
    const V3 p = V3(ideal(0), ideal(1), 1.0f) * depth;
    return rightCam.projectCameraToDevicePix(leftCam.getLocalToCamReference() * p, rightPixel);
}

// ---------------------------------------------------------------- template and response

template <class PATCH>
bool Stereo::getPatch(const ImgPyramid8UWithIdx& leftPyr, const FullCamera& leftCam, const V2& leftPixel,
                      const FullCamera& rightCam, float depth, PATCH& patch) const {
    // Builds the template by assuming a small flat surface at the given depth, working out how its
    // image changes between the cameras, and sampling the left image accordingly. It fails if any
    // part of the sampled area would fall outside the left image.
    constexpr int h = int(PATCH::WIDTH) / 2;
    V3 p;
    if (!leftCam.getIntrinsics().tryUnprojectFromPix(leftPixel, p, depth))
        return false;
    const SE3Pose T = leftFromRight(leftCam, rightCam);
    const auto& R = T.rotation().matrix();
    const V3& t = T.translation();
    // q = R^T (p - t); m = -R^T t / 2, the cameras' midpoint in the right frame.
    const V3 d = p - t;
    V3 q, m;
    for (int i = 0; i < 3; ++i) {
        q(i) = R(0, i) * d(0) + R(1, i) * d(1) + R(2, i) * d(2);
        m(i) = -0.5f * (R(0, i) * t(0) + R(1, i) * t(1) + R(2, i) * t(2));
    }
    // The surface is taken to face the point halfway between the cameras, so it is tilted towards
    // neither view. A zero or NaN length leaves no normal to use and ends the attempt.
    V3 n = m - q;
    const float len = AR::Math::norm(n);
    if (!(len > 0.0f))
        return false;
    n = n * (1.0f / len);
    Mat22 A;
    // A maps a pixel offset in the right patch to an offset around leftPixel in the left image, as
    // the corner test below applies it. The plane, given by q and n, is expressed in the right
    // camera's frame.
    if (!AR::CV::WarpingMatrix<float>::compute_WithNormal_Accurate(q, n, SE3Pose(), rightCam.getIntrinsics(), T,
                                                                   leftCam.getIntrinsics(), A))
        return false;
    const AR::CV::Image8& image = leftPyr.levels[0];
    const float w = float(image.width()), hgt = float(image.height());
    // An affine map turns the square patch into a parallelogram, so if its four corners are inside
    // the image, all samples are. For size 8 the offsets run from -4 to 3. The limit of width - 1
    // also keeps the next column and row inside the image.
    const int corners[4][2] = {{-h, -h}, {h - 1, h - 1}, {-h, h - 1}, {h - 1, -h}};
    for (const auto& c : corners) {
        const float x = leftPixel(0) + A(0, 0) * float(c[0]) + A(0, 1) * float(c[1]);
        const float y = leftPixel(1) + A(1, 0) * float(c[0]) + A(1, 1) * float(c[1]);
        if (!(x >= 0.0f && x < w - 1.0f && y >= 0.0f && y < hgt - 1.0f))
            return false;
    }
    const float a[4] = {A(0, 0), A(0, 1), A(1, 0), A(1, 1)};
    return rvsTransformAffineu8_v2(image.pixels(), uint32_t(image.width()), uint32_t(image.height()),
                                   uint32_t(image.bufferSize()(0)), leftPixel(0), leftPixel(1), a, patch.pixels(),
                                   PATCH::WIDTH, PATCH::HEIGHT, PATCH::WIDTH) == 0;
}

namespace {

// The score is 127 minus the mean absolute difference per pixel, so patch sizes share one scale
// and the same thresholds apply. Identical patches score 127 and the largest possible difference
// of 255 scores -128.
template <class PATCH>
float sadResponse(const PATCH& patch, const unsigned char* window, int stride) {
    constexpr int N = int(PATCH::WIDTH);
    if constexpr (N == 16) {
        return 127.0f - float(sad_16x16(patch.pixels(), window, uint32_t(stride))) * (1.0f / 256.0f);
    } else if constexpr (N == 14) {
        return 127.0f - rvsSumOfAbsoluteDiff_u8<PATCH>(patch.pixels(), N, window, stride) * 0.00510204f;
    } else {
        // Divides the sum by the number of pixels. For size 8 with every pixel off by 10, the sum
        // is 640, the mean 10 and the score 117.
        constexpr float factor = N == 8 ? 1.0f / 64.0f : (N == 10 ? 0.01f : 1.0f / float(N * N));
        int32_t sad = 0;
        for (int r = 0; r < N; ++r, window += stride) {
            const unsigned char* p = patch.pixels() + r * N;
            for (int c = 0; c < N; ++c)
                sad += std::abs(int(p[c]) - int(window[c]));
        }
        return 127.0f - float(sad) * factor;
    }
}

} // namespace

// Scores the patch with its centre at the given pixel of the right image. A site whose window does
// not fit gets -130, below the lowest SAD score of -128, and the later steps recognise it by that
// value.
template <class PATCH>
SFType Stereo::getSADResponse(const PATCH& patch, const Vec2I& pixel, const AR::CV::Image8& image) const {
    constexpr int h = int(PATCH::WIDTH) / 2;
    // The window covers pixel - h to pixel + h - 1, so the test leaves one spare pixel at the
    // right and bottom. For size 8 in an image 640 wide, x may run from 4 to 635.
    if (!(pixel(0) - h >= 0 && pixel(1) - h >= 0 && pixel(0) + h < image.width() && pixel(1) + h < image.height())) {
        bump(mDebugStats.numSitesOutsideIm);
        return -130.0f;
    }
    const Vec2I topLeft(pixel(0) - h, pixel(1) - h);
    switch (mStereoConfig->matchingMeasure) {
    case 0:
        return getNCC<PATCH>(patch, topLeft, image);
    case 1: {
        if constexpr (PATCH::WIDTH == 12)
            return getSAD<PATCH>(patch, topLeft, image);
        const int stride = image.bufferSize()(0);
        // Rows are stepped by the buffer's width, which may exceed the image's width.
        return sadResponse(patch, image.pixels() + size_t(topLeft(1)) * size_t(stride) + size_t(topLeft(0)), stride);
    }
    default:
        AR_ASSERT(0 && "Unhandled matching measure");
        return -1.0f;
    }
}

// ---------------------------------------------------------------- profile and maximum

template <class PATCH>
void Stereo::computeMatchStrengths(const PATCH& patch, const AR::CV::Image8& image, ThreadWorkspace& ws) const {
    // Writes one score per site at the same index. Sites outside the image are scored too, so the
    // profile has no gaps and stays aligned with the pixel chain.
    const uint32_t n = ws.epipolarLinePixels.size();
    ws.matchStrengths.resize(n);
    for (uint32_t i = 0; i < n; ++i)
        ws.matchStrengths[i] = getSADResponse(patch, ws.epipolarLinePixels[i], image);
}

// Fills a single low site between two higher ones with their mean, so 100, 80, 104 becomes 100,
// 102, 104. Sites next to an out-of-image marker are left alone, because averaging with the marker
// would invent a score.
void remove1pxDips(MatchStrengthVector& profile) {
    const uint32_t n = profile.size();
    if (n <= 2)
        return;
    for (uint32_t i = 1; i < n - 1;) {
        if (profile[i - 1] > profile[i] && profile[i + 1] > profile[i] && profile[i - 1] > -130.0f &&
            profile[i + 1] > -130.0f) {
            profile[i] = (profile[i - 1] + profile[i + 1]) * 0.5f;
            // Skips the next site so that a filled value cannot create a new dip and run on along
            // the profile. From 120, 90, 100, 105 the fill gives 120, 110, 100, 105; testing the
            // third site now would wrongly raise it to 107.5.
            i += 2;
        } else {
            i += 1;
        }
    }
}

// Three-site moving average. Values are read from the untouched profile and written to a copy, so
// an average does not feed into the next one. The two end sites and sites next to an out-of-image
// marker keep their value.
void filterMatchStrengths(MatchStrengthVector& profile) {
    const uint32_t n = profile.size();
    MatchStrengthVector copy(profile);
    for (uint32_t i = 1; i + 1 < n; ++i)
        if (profile[i - 1] > -130.0f && profile[i + 1] > -130.0f)
            copy[i] = (profile[i - 1] + profile[i] + profile[i + 1]) * 0.33333f;
    profile.swap(copy);
}

// Picks the best interior site and then rejects it if it is too weak, too flat or has a rival. On
// success idx lies between 1 and n - 2 and so does idx + plateau, which the interpolation needs
// for its neighbour reads.
bool Stereo::findMatchStrengthMaximum(const MatchStrengthVector& profile, const StereoFeatureMatch&, SFType& max,
                                      int& idx, int& plateau) const {
    const int n = int(profile.size());
    max = 0.0f;
    idx = 0;
    plateau = 0;
    if (n > 2) {
        for (int i = 1; i <= n - 2;) {
            // The search starts from 0, so only scores above 0 can win. Both neighbours must lie
            // inside the image, because the interpolation uses their scores.
            if (profile[i] > max && profile[i - 1] > -130.0f && profile[i + 1] > -130.0f) {
                max = profile[i];
                idx = i;
                int run = 0;
                // Counts further sites with exactly the same score: 90, 110, 110, 80 gives idx 1
                // and plateau 1. The jump by run + 1 then passes the whole run.
                while (i + run + 1 <= n - 2 && profile[i + run + 1] == profile[i])
                    ++run;
                plateau = run;
                i += run + 1;
            } else {
                ++i;
            }
        }
    }
    const bool debug = mStereoConfig->debugLogging && logs(Logger::DEBUG);
    if (debug)
        AR::Common::logMultilineString("matchStrengths.size()=" + std::to_string(n) + " maxResponse=" +
                                           std::to_string(max) + " maxResponseSite=" + std::to_string(idx) +
                                           " maxResponseLength=" + std::to_string(plateau) + " ",
                                       Logger::DEBUG);
    // No interior maximum (idx 0) is too weak even under a configured score of
    // 0 or less: the interpolation would read before the profile.
    if (float(mStereoConfig->minScoreForAcceptSAD) > max || idx == 0) {
        if (debug)
            AR_LOG_DEBUG("Response too weak - REJECT");
        bump(mDebugStats.numFailBecauseTooWeak);
        return false;
    }
    // plateau counts the sites after the first, so a run of four equal scores is still accepted
    // and five are rejected: the position along the line would be too uncertain.
    if (plateau > 3) {
        if (debug)
            AR_LOG_DEBUG("Response too flat - REJECT");
        bump(mDebugStats.numFailBecauseFlatMax);
        return false;
    }
    // A rival peak this close to the best makes the choice unreliable, as with repeated texture.
    // With a best score of 115 and a required difference of 5, another local maximum of 112
    // rejects the match and one of exactly 110 does not.
    const float thr = max - float(mStereoConfig->minScoreDiffForAccept);
    for (int k = 0; k < n; ++k) {
        if (k >= idx && k <= idx + plateau)
            continue;
        // End sites are compared with their single neighbour, so a strong score at the edge of the
        // search also counts as a rival although it cannot be chosen itself. Equality counts as a
        // maximum, so a flat shoulder is a rival too.
        const bool localMax = (k == 0 || profile[k] >= profile[k - 1]) && (k == n - 1 || profile[k] >= profile[k + 1]);
        if (localMax && profile[k] > thr) {
            if (debug)
                AR_LOG_DEBUG("Response ambiguous - REJECT");
            bump(mDebugStats.numFailBecauseAmbiguous);
            return false;
        }
    }
    return true;
}

V2 Stereo::interpolateMaxLocation(int idx, int plateau, const PixelCoordVector& pixels,
                                  const InvDepthVector& invDepths, const MatchStrengthVector& profile, SFType& depth,
                                  bool rollingShutter) const {
    float L;
    if (plateau > 0) {
        // Takes the middle of the run of equal scores: idx 10 with plateau 1 gives 10.5, and with
        // plateau 2 gives 11.
        L = float(idx) + float(plateau) * 0.5f;
    } else {
        const float l = profile[uint32_t(idx - 1)], m = profile[uint32_t(idx)], r = profile[uint32_t(idx + 1)];
        const float nLeft = l, nMiddle = m, nRight = r;
        AR_ASSERT((nLeft <= nMiddle && nMiddle >= nRight) || (nLeft >= nMiddle && nMiddle <= nRight));
        // Vertex of the parabola through the three scores. For 100, 112, 108 the denominator is
        // 448 - 416 = 32 and the offset 8 / 32 = 0.25 of a site towards the right. When m is no
        // lower than its neighbours, the denominator is zero only if all three are equal.
        const float den = 4.0f * m - 2.0f * (l + r);
        float offset = 0.0f;
        if (den == 0.0f) {
            const bool success = false;
            const float relMaxLoc = 0.0f;
            AR_ASSERT(success && relMaxLoc > -1);
        } else {
            // For a true peak the vertex lies within half a site anyway, so the limits matter only
            // for rounding.
            offset = std::min(0.5f, std::max(-0.5f, (r - l) / den));
        }
        L = float(idx) + offset;
        if (L == float(idx)) {
            const Vec2I& p = pixels[uint32_t(idx)];
            // Without a rolling shutter the depth is a filler: projectOnRight and the undistortion
            // in reconstructStereoMax do not use it in that case.
            depth = rollingShutter ? 1.0f / invDepths[uint32_t(idx)] : 1000.0f;
            return V2(float(p(0)), float(p(1)));
        }
    }
    // L lies at most half a site before idx and no further than half a site past the run, so lo
    // and lo + 1 are valid indices given the range of idx promised by the maximum search.
    const int lo = int(std::floor(L));
    const float frac = L - float(lo);
    const Vec2I& a = pixels[uint32_t(lo)];
    const Vec2I& b = pixels[uint32_t(lo + 1)];
    const V2 result((1.0f - frac) * float(a(0)) + frac * float(b(0)), (1.0f - frac) * float(a(1)) + frac * float(b(1)));
    // Interpolates the inverse depth and then inverts. Halfway between sites at depths 2 and 4 the
    // mean inverse is 0.375, which gives 2.67 and not 3.
    depth = rollingShutter ? 1.0f / ((1.0f - frac) * invDepths[uint32_t(lo)] + frac * invDepths[uint32_t(lo + 1)])
                           : 1000.0f;
    if (mStereoConfig->debugLogging) {
        AR_LOG_INFO("Responses %f %f %f maxResponseSite %d maximum location %f", double(profile[uint32_t(idx - 1)]),
                    double(profile[uint32_t(idx)]), double(profile[uint32_t(idx + 1)]), idx, double(L));
        AR_LOG_INFO("Interpolated %f %f from %f %f and %f %f.", double(result(0)), double(result(1)), double(a(0)),
                    double(a(1)), double(b(0)), double(b(1)));
    }
    return result;
}

// The rolling-shutter corrector needs a real 3D point, so the ideal point is scaled by depth
// first. In the plain case depth has no effect.
bool Stereo::projectOnRight(const FullCamera& rightCam, const V2& ideal, SFType depth, V2& pixel) const {
    if (hasRS(rightCam))
        return rightCam.getRSCorrector().distort(pixel, V3(ideal(0) * depth, ideal(1) * depth, depth),
                                                 rightCam.getIntrinsics(), 0);
    return rightCam.getIntrinsics().tryIdeal2pixel(ideal, pixel);
}

bool Stereo::reconstructStereoMax(SFType depth, const V2& pixel, const EpipolarLine& line, const FullCamera& rightCam,
                                  const FrameId& frameId, StereoMaxPos& maxPos) const {
    // Turns the interpolated pixel into a point exactly on the epipolar line and adds what
    // triangulation needs: the covariance and a second point slightly nearer. maxPos is written
    // only at the very end, so a failure leaves it unchanged.
    V2 ideal;
    bool ok;
    if (hasRS(rightCam)) {
        V3 point;
        V2 pixelGS;
        ok = rightCam.getRSCorrector().correct(point, pixelGS, ideal, pixel, depth, rightCam.getIntrinsics(), 0);
    } else {
        ok = rightCam.getIntrinsics().tryPixel2ideal(pixel, ideal);
    }
    if (!ok) {
        AR_LOG_WARNING("Warning: stereo outside range where undistort will work. Piuxel loc %f %f", double(pixel(0)),
                       double(pixel(1)));
        return false;
    }
    const V3 abc = line.getLine();
    const float a = abc(0), b = abc(1), c = abc(2);
    const float x = ideal(0), y = ideal(1);
    const float inv = 1.0f / (a * a + b * b);
    // Foot of the perpendicular from the ideal point to the line. Sites are rounded to whole
    // pixels, so the interpolated position is usually a little off the line. For the line y = 0.1,
    // which is (0, 1, -0.1), the point (0.3, 0.12) moves to (0.3, 0.1).
    V2 P((b * (b * x - a * y) - a * c) * inv, (a * (a * y - b * x) - b * c) * inv);
    V2 pix;
    if (!projectOnRight(rightCam, P, depth, pix))
        return false;
    // Measures in pixels how far the match had to move to reach the line. A large move means that
    // pixel and line do not belong together.
    if (dist(pix, pixel) > mStereoConfig->maxStereoFeatureTrackError) {
        AR_LOG_INFO("Stereo match is more than 2 pixels away from epipolar line. Reject.");
        return false;
    }
    // Positive when P lies past the infinity point as seen from the near end, where the depth
    // would exceed infinityDepth. Up to 2 pixels of overshoot are put down to measurement error
    // and pulled back to the infinity point; more than that rejects the match.
    if (AR::Math::dot(V2(P - line.rightCamInf), V2(line.rightCamInf - line.rightCamMin)) > 0.0f) {
        V2 infPix;
        if (!projectOnRight(rightCam, line.rightCamInf, line.rightCamInfDepth, infPix))
            return false;
        const float pixelDist = dist(pix, infPix);
        if (mStereoConfig->debugLogging)
            AR_LOG_INFO("Stereo match is beyond the end of the epipolar line. Clamping %f %f to %f %f, so that it will "
                        "reconstruct to max_depth. Pixel shift %f",
                        double(P(0)), double(P(1)), double(line.rightCamInf(0)), double(line.rightCamInf(1)),
                        double(pixelDist));
        if (pixelDist > 2.0f) {
            if (pixelDist > 4.0f)
                AR_LOG_WARNING("maximum occurs %f pixels further along epipolar line than infinityDepth; reject bad "
                               "match",
                               double(pixelDist));
            if (!mParams->TarqConfig.enable && pixelDist >= 3.0f && AR::Math::squaredNorm(P) <= 0.64f) {
                StereoMaxPos maxPosition;
                maxPosition.cam = P;
                AR_ASSERT(AR::Math::squaredNorm(maxPosition.cam) > AR::Math::sq(0.8) || pixelDist < 3);
            }
            return false;
        }
        P = line.rightCamInf;
        depth = line.rightCamInfDepth;
    }
    // Projected again because the clamp above may have changed both P and depth; pix must describe
    // the final point.
    if (!projectOnRight(rightCam, P, depth, pix))
        return false;
    const V2 u = line.direction();
    V2 pixPlus;
    if (!projectOnRight(rightCam, V2(P + u * 0.0001f), depth, pixPlus))
        return false;
    // Pixels moved by a shift of 0.0001 ideal units along the line, which gives the local scale
    // between ideal units and pixels.
    const float ell = dist(pixPlus, pix);
    // A point one tenth of a pixel towards the near end. With a focal length of 500 and no
    // distortion, ell is 0.05 and the shift 0.0002 ideal units, which is 0.1 pixel.
    // checkTriangulateAndStorePointNew divides by the same 0.1, so the two constants must change
    // together.
    const V2 interpCamLoc_minusDelta = P - u * (0.00001f / ell);
    {
        const V3 epl = line.getLine();
        AR_ASSERT(std::fabs(epl(0) * interpCamLoc_minusDelta(0) + epl(1) * interpCamLoc_minusDelta(1) + epl(2)) <
                  1e-5f);
    }
    const V2 pixDir = (pixPlus - pix) * (1.0f / ell);
    Mat22 cov;
    if (!makeFeatMeasCov(pix, rightCam.getIntrinsics(), pixDir, cov))
        return false;
    if (mStereoConfig->debugLogging)
        AR_LOG_INFO("interpCamLoc_minusDelta=%f %f", double(interpCamLoc_minusDelta(0)),
                    double(interpCamLoc_minusDelta(1)));
    maxPos.cam = P;
    maxPos.pix = pix;
    maxPos.frameId = frameId;
    maxPos.cov = cov;
    maxPos.camMinusDelta = interpCamLoc_minusDelta;
    return true;
}

// Combines interpolation and reconstruction in one call. Unlike the search itself, it does not
// count a failure in the debug statistics.
bool Stereo::interpolateStereoMax(int idx, int plateau, const PixelCoordVector& pixels,
                                  const InvDepthVector& invDepths, const MatchStrengthVector& profile,
                                  const EpipolarLine& line, const FullCamera& rightCam, const FrameId& frameId,
                                  StereoMaxPos& maxPos) const {
    SFType depth;
    const V2 pixel = interpolateMaxLocation(idx, plateau, pixels, invDepths, profile, depth, hasRS(rightCam));
    return reconstructStereoMax(depth, pixel, line, rightCam, frameId, maxPos);
}

// Builds the pixel noise covariance and converts it to ideal coordinates. d must be a unit vector
// along the epipolar line in pixels, otherwise the variances would be scaled by its length.
bool Stereo::makeFeatMeasCov(const V2& pixel, const IntrinsicCamera& camera, const V2& d, Mat22& covIdeal) const {
    const float v = mParams->Measurementnoise.varPixelNoise;
    Mat22 C(v, 0.0f, 0.0f, v);
    if (mStereoConfig->correctStereoMeasurementCovariance) {
        const float dx = d(0), dy = d(1);
        // Gives variance v along the line and 100 * v across it, ten times the standard deviation.
        // The match was moved onto the line, so its position across the line carries little
        // information of its own. For d = (1, 0) the matrix is diag(v, 100 * v).
        C = Mat22(v * dx * dx + 100.0f * v * dy * dy, -99.0f * v * dx * dy, -99.0f * v * dx * dy,
                  v * dy * dy + 100.0f * v * dx * dx);
        const V2 along = C * d;
        const V2 across = C * V2(dy, -dx);
        if (mStereoConfig->debugLogging)
            AR_LOG_VERBOSE("Cov * dir=%f, Cov * perp=%f", double(AR::Math::norm(along)), double(AR::Math::norm(across)));
        auto fpEqual = [](float x, float y) { return std::fabs(x - y) <= 0.00001f * std::max(std::fabs(x), std::fabs(y)); };
        const Mat22& featMeasCovPix = C;
        AR_ASSERT(fpEqual(featMeasCovPix(1, 0), featMeasCovPix(0, 1)) && featMeasCovPix(0, 0) > 0 &&
                  featMeasCovPix(1, 1) > 0 && AR::Math::determinant(featMeasCovPix) > 0);
        // For a unit d the matrix maps d to v * d and the perpendicular to 100 * v times itself,
        // so these norms verify both the formula and the length of d.
        AR_ASSERT(fpEqual(AR::Math::norm(along), v));
        AR_ASSERT(fpEqual(AR::Math::norm(across), 100.0f * v));
    }
    V2 ideal;
    return camera.tryUndistortFeatMeasCov(pixel, C, ideal, covIdeal);
}

bool Stereo::checkTriangulateAndStorePointNew(const Rig& rig, int leftCameraIdx, const V2& leftIdeal,
                                              const StereoMaxPos& maxPos, DepthEst& out) const {
    // Triangulates the match twice, once at the found point and once a tenth of a pixel nearer,
    // and takes the depth change as the measure of uncertainty. out is written only if all checks
    // pass.
    const int rightIdx = maxPos.frameId.getCamIdx();
    AR_ASSERT(leftCameraIdx != rightIdx);
    if (leftCameraIdx < 0 || rightIdx < 0 || uint32_t(leftCameraIdx) >= rig.size() || uint32_t(rightIdx) >= rig.size())
        return false;
    const FullCamera& leftCam = rig[uint32_t(leftCameraIdx)];
    const FullCamera& rightCam = rig[uint32_t(rightIdx)];
    AR_ASSERT(leftCam.isInitialized());
    AR_ASSERT(rightCam.isInitialized());
    using Utils = AR::CV::StereoRigUtils<float>;
    V3 P1, P2;
    if (!Utils::triangulate3Dpoint(leftCam.getCamReferenceToLocal(), rightCam.getCamReferenceToLocal(), leftIdeal,
                                   maxPos.cam, P1))
        return false;
    if (!Utils::triangulate3Dpoint(leftCam.getCamReferenceToLocal(), rightCam.getCamReferenceToLocal(), leftIdeal,
                                   maxPos.camMinusDelta, P2))
        return false;
    const float z1 = P1(2), z2 = P2(2);
    // Non-finite depths would pass every comparison below.
    if (!std::isfinite(z1) || !std::isfinite(z2))
        return false;
    if (z1 <= 0.0f || z2 < 0.0f) {
        AR_LOG_WARNING("Stereo reconstructed point behind camera--should be very rare, and only where distortion is "
                       "very high. Right ideal location %f %f",
                       double(maxPos.cam(0)), double(maxPos.cam(1)));
        return false;
    }
    // Scales the depth change for a tenth of a pixel to the configured localisation error. Depths
    // of 5 and 4.9 with an error of 0.5 pixels give 0.1 * 5 = 0.5. The second point lies towards
    // the near end, so the difference is expected to be positive.
    const float depthErr = (z1 - z2) * (mStereoConfig->localizationErrAndCalibrationErr_Pix / 0.1f);
    AR_ASSERT(depthErr > 0);
    if (!std::isfinite(depthErr))
        return false;
    // A very small deviation means that the depth hardly reacts to a shift along the line, which
    // does not fit a genuine match.
    if (mStereoConfig->minDepthStd > depthErr) {
        AR_LOG_INFO("Stereo match rejected because SD is unreasonably low: depth, s.d.= %f, %f. Probably a mismatch.",
                    double(z1), double(depthErr));
        return false;
    }
    // Combines the right image's time with the left camera's index. DepthRange accepts a stored
    // estimate only if its id equals the left frame's id, so the estimate serves as a prior for
    // that frame only when both images carry the same timestamp.
    out = DepthEst(z1, depthErr, DepthEst::SET_FROM_STEREO, FrameId(maxPos.frameId.getTimestamp(), leftCameraIdx));
    return true;
}

// The compiled patch sizes.
#define AR_STEREO_PATCH(N)                                                                                        \
    template bool Stereo::getPatch<AR::CV::SmallImage<unsigned char, N, N>>(                                      \
        const ImgPyramid8UWithIdx&, const FullCamera&, const V2&, const FullCamera&, float,                       \
        AR::CV::SmallImage<unsigned char, N, N>&) const;                                                          \
    template SFType Stereo::getSADResponse<AR::CV::SmallImage<unsigned char, N, N>>(                              \
        const AR::CV::SmallImage<unsigned char, N, N>&, const Vec2I&, const AR::CV::Image8&) const;               \
    template void Stereo::computeMatchStrengths<AR::CV::SmallImage<unsigned char, N, N>>(                         \
        const AR::CV::SmallImage<unsigned char, N, N>&, const AR::CV::Image8&, ThreadWorkspace&) const;
// The template bodies live in this source file, so other sources can link only against the sizes
// instantiated here. The list matches the cases in findRightPointOnEpipolarLine.
AR_STEREO_PATCH(8)
AR_STEREO_PATCH(10)
AR_STEREO_PATCH(12)
AR_STEREO_PATCH(14)
AR_STEREO_PATCH(16)
#undef AR_STEREO_PATCH

} // namespace VIO
