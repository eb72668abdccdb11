/*
 * Finds new corners in camera images and turns them into out-of-state features with an initial
 * depth. In the main path, tracked positions become mask points, a detector runs around them,
 * candidates are ordered and cut to a budget, stereo matching supplies depths where it can, and
 * spawning takes objects from the pool until the feature cap is reached. The steps hand data on
 * through members such as mMaskPoints, mKeypoints, mFeaturesToMatch and mMapFeatureMask, so their
 * order matters and one call overwrites the working data of the last. A second path stops after
 * stereo matching and leaves its matches in mFeaturesToMatch.
 */
#include "VIO/KeypointDetector.h"

#include "AR/Common/Logger.h"
#include "AR/CV/InterestPointFilter.h"
#include "AR/Common/WorkerPool.h"
#include "Common/VIO/Debugging.h"
#include "Common/VIO/FeatureDebugLogger.h"

#include <iterator>

#include <algorithm>

namespace VIO {

using AR::Math::Vec2I;

// The plain detector is created here and not in init(), because setIlmoInterface(),
// setStaticMask() and the detection methods dereference it without a null test. The static mask
// fields are set after setDynamicThresholds(), so they end up off whatever that call writes into
// the config.
KeypointDetector::KeypointDetector() {
    AR::CV::FASTHarris::CONFIG& c = mKeypointDetection.config;
    c.mode = 1;
    c.numLevels = 2;
    c.fastThresholdLevel2 = 17;
    c.fastThresholdLevel1 = 60;
    c.fastThresholdLevel0 = 80;
    c.harrisThreshold = 2000;
    c.maxPointsPerCell = -1;
    c.maxPoints = 200;
    SensorFusionKeypointDetector::setDynamicThresholds(c);
    c.staticMaskFileName.clear();
    c.useStaticMask = false;
    mKeypointDetection.detector = new SensorFusionKeypointDetector(c);
}

// The two detectors are owned differently: the plain one is held by a smart pointer and let go by
// assigning null, while the robust one is a raw pointer that this class must delete itself.
KeypointDetector::~KeypointDetector() {
    mKeypointDetection.detector = nullptr;
    delete mRobustDetector;
}

// Chooses between the two detectors and copies the settings that later calls rely on. The
// thresholds and mask settings from the parameters reach only the plain detector; the robust one
// starts from its own default config.
void KeypointDetector::init(const SensorFusionParameters* parameters) {
    mUseRobustDetector = parameters->KeypointDetector.useRobustFastHarris;
    mDetectionBorder = 4;
    // When a feature must succeed on all tracking levels and incomplete observations are not
    // allowed, the border doubles with each extra level, since a pixel near the edge of a coarse
    // level covers more pixels of the full image. Three levels give 4 << 2 = 16; one level, or a
    // count of zero, keeps 4.
    if (parameters->Tracker.succeedAllLevels && !parameters->Tracker.allowIncompleteObservations)
        mDetectionBorder = 4 << std::max(0, parameters->Tracker.numTrackingLevels - 1);
    if (mUseRobustDetector) {
        mRobustConfig = AR::CV::RobustFASTHarris::getDefaultConfig();
        // A repeated init() replaces the earlier robust detector, so the old one has to go before
        // its pointer is overwritten.
        delete mRobustDetector;
        mRobustDetector = new AR::CV::RobustFASTHarris(mRobustConfig.base);
    } else {
        const auto& kd = parameters->KeypointDetector;
        AR::CV::FASTHarris::CONFIG& c = mKeypointDetection.config;
        c.numLevels = kd.numDetectionLevels;
        c.harrisThreshold = kd.harrisThreshold;
        // The key's elements go into the slots in reverse order.
        c.fastThresholdLevel2 = kd.fastThreshold(2);
        c.fastThresholdLevel1 = kd.fastThreshold(1);
        c.fastThresholdLevel0 = kd.fastThreshold(0);
        c.maxPointsPerCell = kd.maxPointsPerCell;
        c.dynamicEnabled = kd.dynamic.enabled;
        c.boostSparseCells = kd.dynamic.boostSparseCells;
        c.useStaticMask = kd.useStaticMask;
        c.staticMaskFileName = kd.staticMaskFileName;
        if (c.useStaticMask && !parameters->VIOMode.useInitMode)
            mKeypointDetection.detector->setStaticMask();
    }
    // One engine drives the shuffles in selectKeypoints(), selectGrid() and the spawning path.
    // Seeding it from the parameters makes a run repeatable, as long as the shuffles also happen
    // in the same order and on lists of the same length.
    mRandEngine.seed(parameters->Features.randSeed);
    const int maxPoints = parameters->Features.maxOutState + parameters->Features.maxInState +
                          (parameters->MappingCfg.enabled ? parameters->MappingCfg.maxMapFeatures : 0);
    // Room is made up front for one mask point per feature that may be held: out-of-state,
    // in-state and, with mapping on, map features. The test for a positive sum comes first because
    // a negative one would turn into a huge unsigned size.
    if (maxPoints > 0 && mMaskPoints.capacity() < uint32_t(maxPoints))
        mMaskPoints.adjustBlock(uint32_t(maxPoints));
}

void KeypointDetector::setIlmoInterface(Ilmo::IlmoInterface* ilmo) {
    mIlmoInterface = ilmo;
    mKeypointDetection.detector->setIlmoInterface(ilmo);
}

// Does nothing unless the config asks for a static mask. In init mode init() leaves the mask unset
// even when it is configured, so this call is the way to apply it afterwards.
void KeypointDetector::setStaticMask() {
    if (mKeypointDetection.config.useStaticMask)
        mKeypointDetection.detector->setStaticMask();
}

void KeypointDetector::bootStrap(const ImgPyramid8UWithIdx& pyramid) {
    // Both tests are needed: the flag can be off while a robust detector from an earlier init()
    // still exists, and then the plain detector has to be used.
    if (mUseRobustDetector && mRobustDetector) {
        mRobustDetector->update(pyramid, Vec2FVector(), 200, mRobustConfig.detector);
        return;
    }
    mKeypointDetection.stats = AR::CV::FASTHarris::STATS{};
    mKeypointDetection.detector->detect(pyramid, mKeypointDetection.stats, true);
}

void KeypointDetector::detectKeypoints(const SensorFusionParameters* parameters, const TaskPerCameraVector& tasks,
                                       const ImgPyramids& pyramids, KPI::Stats& stats) {
    const KPI::Stats& trackerStats = stats;
    AR_ASSERT(trackerStats.numOSFeatAdded == 0 && trackerStats.numOSFeatAddedWithStereo == 0);
    for (uint32_t k = 0; k < pyramids.numImgPyramids(); ++k) {
        if (!pyramids.isAvailable(int(k)))
            continue;
        const ImgPyramid8UWithIdx& pyr = *pyramids.mImgPyrVector[k];
        for (const TaskPerCamera& t : tasks) {
            // Tasks are matched by the camera index stored in the pyramid, not by the slot k,
            // because a slot need not hold the camera of the same number.
            if (t.cameraIdx != pyr.getCameraIdx() || !t.detectKeypoints)
                continue;
            AR_ASSERT(!parameters->KeypointDetector.maskMapFeatures || !parameters->MappingCfg.flagMappedFeatures);
            mKeypointDetection.detector->detectKeypoints(pyr);
        }
    }
}

void KeypointDetector::recomputeScores(const ImgPyramid8UWithIdx& pyramid, Vec2FVector& coords, UIntVector& scores) {
    // Scores are computed on level 1, so a pyramid with a single level has nothing to read. In
    // that case coords and scores are left as the caller passed them.
    if (!AR_CHECK(pyramid.numLevels() >= 2))
        return;
    mKeypointDetection.detector->computeScoresBasedonMeasNoiseCov(pyramid.level(1), 1, -5, coords, scores);
}

// Answers only yes or no for the given position on the full-size level. The refined position and
// the score are outputs the detector call requires, and they are dropped here, so a caller does
// not learn that the corner may lie slightly elsewhere.
bool KeypointDetector::verifyTrackedPointAsCorner(const ImgPyramid8UWithIdx& pyramid, const Vec2I& position,
                                                  int threshold) {
    Vec2I refined;
    int score = -1;
    return mKeypointDetection.detector->verifyKeypoint(pyramid.level(0), position, refined, score, threshold);
}

// Fills selected with indices into coords and scores, best choice first under the configured
// scheme. The order is what counts: callers later cut the list from the back, so whatever lands at
// the end is lost first. An unknown scheme leaves the list empty, and then no new features come
// from this image.
void KeypointDetector::selectKeypoints(const SensorFusionParameters* parameters, const UIntVector& scores,
                                       const Vec2FVector& coords, IntVector& selected,
                                       const ImgPyramid8UWithIdx& pyramid) {
    selected.clear();
    AR_ASSERT(scores.size() == coords.size());
    const uint32_t n = std::min(scores.size(), coords.size());
    switch (parameters->Features.initDistrScheme) {
    case 0:
        for (uint32_t i = 0; i < n; ++i)
            selected.push_back(int(i));
        AR::Common::random_shuffle(selected.begin(), selected.end(), mRandEngine);
        break;
    case 1: {
        AR::Common::Vector<std::pair<uint32_t, int32_t>> pairs;
        for (uint32_t i = 0; i < n; ++i)
            pairs.push_back({scores[i], int32_t(i)});
        // Pairs sort by score and then by index, and the list is read from the back, so high
        // scores come first and a tie goes to the higher index. Scores 50, 80, 80 give the order
        // 2, 1, 0.
        std::sort(pairs.begin(), pairs.end());
        for (uint32_t k = pairs.size(); k-- > 0;)
            selected.push_back(pairs[k].second);
        break;
    }
    case 2:
        selectGrid(parameters, scores, coords, selected, pyramid.level(0).size());
        break;
    default:
        break;
    }
}

// Spreads the selection over the image. Candidates are sorted into a coarse grid of cells, then
// taken in rounds, one per cell and round, so a strongly textured area cannot crowd out the rest
// when the list is cut later.
void KeypointDetector::selectGrid(const SensorFusionParameters* parameters, const UIntVector& scores,
                                  const Vec2FVector& coords, IntVector& selected, const Vec2I& imageSize) {
    AR_ASSERT(parameters->KeypointDetector.maxPointsPerCell < MAX_POINTS_PER_BIN / 4);
    AR_ASSERT(imageSize(0) >= imageSize(1));
    const uint32_t n = std::min(scores.size(), coords.size());
    for (auto& column : keypointBins)
        for (Bin& bin : column)
            bin.clear();
    const float w = float(imageSize(0)), h = float(imageSize(1));
    for (uint32_t i = 0; i < n; ++i) {
        // Scales a position to cell units, four across and three down. In a 640 by 480 image the
        // point (500, 200) gives 3.125 and 1.25, hence cell (3, 1). The range test below is
        // written as a negated conjunction so that a coordinate that is not a number fails it too,
        // before the conversion to int.
        const float fx = coords[i](0) * 4.0f / w, fy = coords[i](1) * 3.0f / h;
        // Off-image candidates have no cell.
        if (!(fx >= 0.0f && fy >= 0.0f && fx < float(NUM_BINS_X) && fy < float(NUM_BINS_Y)))
            continue;
        const int x = int(fx), y = int(fy);
        Bin& bin = keypointBins[x][y];
        // A full cell turns away later candidates whatever their score, because sorting happens
        // only after all of them have been placed.
        if (bin.size() >= uint32_t(MAX_POINTS_PER_BIN)) {
            AR_LOG_WARNING("Bin %d %d in interest point filter is full. Should be very rare.", x, y);
            continue;
        }
        bin.push_back({scores[i], int32_t(i)});
    }
    for (auto& column : keypointBins)
        for (Bin& bin : column)
            std::sort(bin.begin(), bin.end());
    // The position in this list is x * NUM_BINS_Y + y. The visit order built next holds such
    // positions, and j + NUM_BINS_X * k runs through each of them exactly once, so no cell is
    // skipped or visited twice within a round.
    mBinList.clear();
    for (int x = 0; x < NUM_BINS_X; ++x)
        for (int y = 0; y < NUM_BINS_Y; ++y)
            mBinList.push_back(Vec2I(x, y));
    mBinVisitOrder.clear();
    // 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11 before the first shuffle.
    for (int j = 0; j < NUM_BINS_X; ++j)
        for (int k = 0; k < NUM_BINS_Y; ++k)
            mBinVisitOrder.push_back(j + NUM_BINS_X * k);
    // Round r takes the candidate ranked r from the top in each cell that still has one. With
    // cells of three and one candidates, round 0 takes two, rounds 1 and 2 take one each, and
    // round 3 finds nothing and ends the loop. With no candidates at all the first round already
    // ends it.
    for (uint32_t r = 0;; ++r) {
        // Shuffling again for each round keeps a cut in the middle of a round from favouring the
        // same cells.
        AR::Common::random_shuffle(mBinVisitOrder.begin(), mBinVisitOrder.end(), mRandEngine);
        bool appended = false;
        for (int p : mBinVisitOrder) {
            const Vec2I& cell = mBinList[uint32_t(p)];
            const Bin& bin = keypointBins[cell(0)][cell(1)];
            if (bin.size() > r) {
                selected.push_back(bin[bin.size() - 1 - r].second);
                appended = true;
            }
        }
        if (!appended || r + 1 >= n)
            break;
    }
}

// Turns the chosen indices into keypoints that carry position and score, in the selected order. It
// appends to out without clearing it, so the caller must empty the list first, as
// detectAndSelect() does.
void KeypointDetector::selectSortedKeypoints(const SensorFusionParameters* parameters, const UIntVector& scores,
                                             const Vec2FVector& coords, KeypointVec& out,
                                             const ImgPyramid8UWithIdx& pyramid) {
    selectKeypoints(parameters, scores, coords, mSelectedIndices, pyramid);
    const IntVector& detected_feature_indices_temp = mSelectedIndices;
    AR_ASSERT(detected_feature_indices_temp.size() <= coords.size());
    for (int i : mSelectedIndices) {
        out.push_back(Keypoint(coords[uint32_t(i)], int32_t(scores[uint32_t(i)])));
        AR_LOG_VERBOSE("%d score=%d", i, int(scores[uint32_t(i)]));
    }
}

} // namespace VIO

namespace VIO {

// Clears only the map feature mask; configuration, detectors and the random engine keep their
// state. buildSliceMappingMask() calls it before marking cells, so marks from an earlier frame do
// not linger.
void KeypointDetector::reset() { std::fill(std::begin(mMapFeatureMask), std::end(mMapFeatureMask), uint8_t(0)); }

// Gives the depth assumed for new corners without a stereo match: the median depth of the in-state
// features in view of this camera. Falls back to 1 when the option is off or fewer than two usable
// depths exist. Since only positive depths are collected, the result is positive, which
// spawnNewFeatureTracksNew() asserts.
float KeypointDetector::computeDepthPrior(const SensorFusionParameters* parameters,
                                          const InStateFeatureVector& inStateFeatures, const SE3Pose& pose,
                                          const FrameId& frameId) const {
    if (!parameters->EKF1D.useMedianDepth || inStateFeatures.empty())
        return 1.0f;
    float depths[20];
    int n = 0;
    for (const InStateFeature& f : inStateFeatures) {
        const FeatureBase::TrackInOneCamera* track =
            const_cast<InStateFeature&>(f).mCurrentTrack.find(frameId.getCamIdx());
        if (!track || !track->mInView)
            continue;
        AR_ASSERT(!track->mTrackStatus || track->mCurrentMeasurement.frameId == frameId);
        AR_ASSERT(f.has3Dlocation());
        const V3 X = f.get3Dlocation();
        const V3 p = pose * X;
        const float depth = p(2);
        AR_LOG_VERBOSE("3D point for median %f %f %f depth %f", double(X(0)), double(X(1)), double(X(2)),
                       double(depth));
        if (depth > 0.0f) {
            // The buffer holds 20 depths, so the median covers the first 20 usable features in
            // list order; later ones are still checked for a depth behind the camera.
            if (n < 20)
                depths[n++] = depth;
        } else {
            AR_LOG_ERROR("Instate feature moves out of view and behind camera in a single update. This should be very "
                         "rare, and indicates rapid blowup. Depth=%f. VIO should reset soon.",
                         double(depth));
        }
    }
    float result = 1.0f;
    if (n >= 2) {
        // A partial sort is enough: it puts the element of rank n / 2 in place with nothing larger
        // before it. For n = 5 that is index 2, the median itself. For n = 4 the lower middle
        // value is the largest of the first two, and it is averaged with the element at index 2.
        std::nth_element(depths, depths + n / 2, depths + n);
        if (n % 2 == 1)
            result = depths[(n - 1) / 2];
        else
            result = 0.5f * (*std::max_element(depths, depths + n / 2) + depths[n / 2]);
    }
    AR_LOG_INFO("Size %d Median %f", n, double(result));
    return result;
}

// Creates a feature for each candidate, in list order, until the cap is reached. A candidate is
// skipped when its camera or pyramid is unavailable, its pixel cannot be undistorted, or its
// measurement or initialisation fails, so fewer features than candidates are normal.
void KeypointDetector::spawnNewFeatureTracksNew(const SensorFusionParameters* parameters,
                                                const AR::CV::FullStereoCameraCalibration<float>& cameras,
                                                float initDepth,
                                                const Stereo::StereoFeatureMatchVector& featuresToMatch,
                                                OutStateFeatureVector& outStateFeatures, OutStateFeaturePool& pool,
                                                int& uniqueFeatureId, const ImgPyramids& pyramids, const SE3Pose& pose,
                                                KPI::Stats& stats) {
    // The configured limit is held to the compile-time maximum as well. An already full list
    // returns here, before any object is taken from the pool.
    const int maxOutState = std::min(parameters->Features.maxOutState, int(MAX_OUT_STATE_FEATURES));
    if (maxOutState <= int(outStateFeatures.size()))
        return;
    AR_ASSERT(initDepth > 0);
    const int L = std::max(1, parameters->SliceMappingCfg.levelBinaryMask);
    int numDuplicates = 0;
    for (const Stereo::StereoFeatureMatch& cand : featuresToMatch) {
        const int k = cand.mSourceCameraIdx;
        if (k < 0 || uint32_t(k) >= cameras.size() || !pyramids.isAvailable(k))
            continue;
        const auto& cam = cameras[uint32_t(k)];
        const ImgPyramid8UWithIdx& pyr = *pyramids.mImgPyrVector[uint32_t(k)];
        const FrameId frameId = pyr.getFrameId();
        // T leads from the frame in which feature positions are kept to this camera, through the
        // pose and then the offset of the camera. Its inverse carries the back-projected point the
        // other way.
        const SE3Pose T = cam.getCamReferenceToLocal() * pose;
        const SE3Pose Tinv = T.inverse();
        // A stereo match brings its own depth estimate. Otherwise the estimate is built from
        // initDepth and tagged as a default prior, which keeps it out of the stereo count further
        // down.
        const DepthEst depthEst = cand.foundMatch()
                                      ? cand.getDepthEst()
                                      : DepthEst(initDepth, std::sqrt(3.0f) * initDepth * initDepth,
                                                 DepthEst::DEFAULTPRIOR, frameId);
        const bool rs = cam.getRSCorrector().rsCorrectionEnable;
        // With rolling shutter correction on, the measurement uses the corrected pixel and the
        // corrector supplies the 3D point. Otherwise the pixel stays as detected, and the point is
        // its ideal ray scaled by depth: ideal (0.1, -0.2) at depth 2 becomes (0.2, -0.4, 2).
        V2 pixel = cand.mKeypoint;
        V3 local;
        if (rs) {
            V2 ideal, corrected;
            if (!cam.getRSCorrector().correct(local, corrected, ideal, cand.mKeypoint, depthEst.depth,
                                              cam.getIntrinsics(), 0))
                continue;
            pixel = corrected;
        } else {
            V2 ideal;
            if (!cam.getIntrinsics().tryPixel2ideal(cand.mKeypoint, ideal))
                continue;
            local = V3(ideal(0), ideal(1), 1.0f) * depthEst.depth;
        }
        const V3 position = Tinv * local;
        // From here on the object belongs to the pool's bookkeeping, so both failure paths below
        // must clear it and hand it back before moving on. The earlier checks can simply continue
        // because nothing has been taken yet.
        OutStateFeature* feature = pool.getNewObject();
        PointWithCov meas(frameId);
        if (!getMeasurementWithCov(pixel, parameters->Measurementnoise.varPixelNoise, cam.getIntrinsics(), frameId,
                                   meas)) {
            feature->clear();
            pool.returnObject(feature);
            continue;
        }
        // Ids advance in steps of two, so they keep the parity of the starting value. The step is
        // taken before init() is tried, so a failed candidate leaves a gap and its id is not used
        // again.
        uniqueFeatureId += 2;
        SE3Pose rsPose;
        if (rs)
            rsPose = cam.getRSCorrector().getRSTransform(cand.mKeypoint(1), false, 0);
        const bool ok = feature->init(meas, position, depthEst, unsigned(cand.getKeypointScore()), pyramids, T, Tinv,
                                      uniqueFeatureId, rs ? &rsPose : nullptr);
        AR_LOG_VERBOSE("spawnNewFeatureTracks: coordsToMatch[k]=%f,%f initSuccess=%d", double(cand.mKeypoint(0)),
                       double(cand.mKeypoint(1)), int(ok));
        if (!ok) {
            feature->clear();
            pool.returnObject(feature);
            continue;
        }
        if (parameters->SliceMappingCfg.enabled) {
            // The cell size and the index order, column times MAXBINARYMASKSIZE plus row, must
            // match those in buildSliceMappingMask(). A corner on a marked cell still becomes a
            // feature and is only flagged as a map duplicate; one beyond the mask counts as no
            // duplicate.
            const int cx = int(cand.mKeypoint(0)) / L, cy = int(cand.mKeypoint(1)) / L;
            const bool inMask = cx >= 0 && cy >= 0 && cx < MAXBINARYMASKSIZE && cy < MAXBINARYMASKSIZE;
            feature->mIsMapDuplicate = inMask && mMapFeatureMask[cx * MAXBINARYMASKSIZE + cy] != 0;
            numDuplicates += feature->mIsMapDuplicate ? 1 : 0;
        }
        outStateFeatures.push_back(feature);
        stats.oosFeatIdsAdded.insert(feature->getId());
        ++stats.numOSFeatAdded;
        // The estimate is read back from the initialised track, not from the candidate, so a
        // stereo depth is counted only if the track really holds a valid one for this frame.
        const DepthEst& d = feature->mCurrentTrack[k].mDepthEstimate;
        if (d.frameId == frameId && d.depthEstValid() && d.depthSource == DepthEst::SET_FROM_STEREO)
            ++stats.numOSFeatAddedWithStereo;
        FeatureDebugLogger::logNewOutstate(feature->getId(), float(cand.mKeypointScore), depthEst.depth);
        if (int(outStateFeatures.size()) >= maxOutState)
            break;
    }
    AR_LOG_INFO("Found %d duplicates out of %d generate OOS Feat", numDuplicates, stats.numOSFeatAdded);
    AR_LOG_INFO("spawnNewFeatureTracks: Added %d new features from %d corners, %d have stereo, new total %d",
                stats.numOSFeatAdded, int(featuresToMatch.size()), stats.numOSFeatAddedWithStereo,
                int(outStateFeatures.size()));
}

} // namespace VIO

namespace VIO {

namespace {

// Where a map feature is in camera c: measured when tracked this frame, else predicted.
bool mapFeatureLocation(const FeatureBase& f, int camIdx, const FrameId& frameId, bool trackedOnly, V2& where) {
    // The cast is there only to call find() on a const feature; the track is read and not changed.
    const FeatureBase::TrackInOneCamera* t = const_cast<FeatureBase&>(f).mCurrentTrack.find(camIdx);
    if (!t || !t->mInView)
        return false;
    if (t->getTrackStatus(frameId)) {
        where = t->mCurrentMeasurement.pix;
        return true;
    }
    // A feature that is in view but was not tracked this frame has just a predicted position,
    // which the caller can refuse to use.
    if (trackedOnly)
        return false;
    where = t->getCurrentPredictedLocationPix();
    return true;
}

// Cuts to the budget only when it is positive and smaller than the list.
template <class VEC>
void truncateTo(VEC& v, int budget) {
    // The sign is tested before the conversion, since a negative budget would become a large
    // unsigned number. Zero and negative budgets mean no cut here, not an empty list.
    if (budget > 0 && uint32_t(budget) < v.size())
        v.resize(uint32_t(budget));
}

} // namespace

// Wraps keypoints as stereo candidates that share one depth range, keeping their order. The target
// list must come in empty.
void KeypointDetector::setupFeaturesToMatch(int sourceCameraIdx, const KeypointVec& keypoints,
                                            const SensorFusionParameters* parameters,
                                            Stereo::StereoFeatureMatchVector& featuresToMatch) {
    const Stereo::StereoFeatureMatchVector& _featuresToMatch = featuresToMatch;
    AR_ASSERT(_featuresToMatch.size() == 0);
    const Stereo::DepthRange range(parameters->StereoCfg);
    reserveAtLeast(featuresToMatch, featuresToMatch.size() + keypoints.size());
    for (const Keypoint& k : keypoints)
        featuresToMatch.push_back(Stereo::StereoFeatureMatch(sourceCameraIdx, k.position, k.score, range, ""));
}

// Runs whichever detector is active around mMaskPoints, which the caller has to fill first, and
// leaves the ordered result in mKeypoints. Scores and positions are then read from that same
// detector, because the selected indices mean nothing for the other one. maxRobustPoints limits
// the robust detector only.
void KeypointDetector::detectAndSelect(const SensorFusionParameters* parameters, const ImgPyramid8UWithIdx& pyramid,
                                       const AR::CV::FullCamera<float>& camera, int maxRobustPoints) {
    const AR::CV::FASTHarris* source = mKeypointDetection.detector.get();
    if (mUseRobustDetector && mRobustDetector) {
        mRobustDetector->update(pyramid, mMaskPoints, unsigned(std::max(0, maxRobustPoints)), mRobustConfig.detector);
        source = mRobustDetector;
    } else {
        mKeypointDetection.stats = AR::CV::FASTHarris::STATS{};
        mKeypointDetection.detector->detectAgainst2DPoints(
            pyramid, camera, mMaskPoints, parameters->KeypointDetector.maskFullCells,
            parameters->KeypointDetector.minTrackabilityScore, mDetectionBorder, mKeypointDetection.stats);
    }
    mKeypoints.clear();
    selectSortedKeypoints(parameters, source->getScores(), source->getKeypoints(), mKeypoints, pyramid);
}

// Marks the mask cells covered by map features in this camera, tracked or predicted, so that
// spawning can flag new corners on the same spots.
void KeypointDetector::buildSliceMappingMask(const SensorFusionParameters* parameters,
                                             const FeatureBasePtrVector& mapFeatures, int camIdx,
                                             const FrameId& frameId, const AR::CV::FullCamera<float>& camera) {
    const int L = std::max(1, parameters->SliceMappingCfg.levelBinaryMask);
    const auto size = camera.getIntrinsics().getSize();
    const float limit = float(MAXBINARYMASKSIZE * L);
    AR_ASSERT(size(0) < limit && size(1) < limit);
    reset();
    // The cells are worked out on the pool into one slot per feature (disjoint
    // writes); features off the image or past the mask get none.
    AR::Common::Vector<int> cells;
    cells.resize(mapFeatures.size());
    // Clamping to the mask extent keeps the indices in range: a position below MAXBINARYMASKSIZE *
    // L divides down to at most MAXBINARYMASKSIZE - 1. With L = 4, the position (100.7, 50.2)
    // falls in column 25, row 12.
    const float w = std::min(size(0), limit), h = std::min(size(1), limit);
    AR::Common::SharedPoolOfWorkerPool::dispatch(
        [&](unsigned i) {
            cells[i] = -1;
            V2 where;
            const FeatureBase* f = mapFeatures[i];
            if (!f || !mapFeatureLocation(*f, camIdx, frameId, false, where))
                return;
            if (!(where(0) >= 0.0f && where(1) >= 0.0f && where(0) < w && where(1) < h))
                return;
            cells[i] = int(where(0)) / L * MAXBINARYMASKSIZE + int(where(1)) / L;
        },
        mapFeatures.size(), AR::Common::WORKERPOOL_MULTI_THREADED);
    // The marks are set in a plain loop after the parallel part because several features can share
    // a cell. This needs the slots to be complete, so the dispatch must have finished its work
    // before this point.
    for (int c : cells)
        if (c >= 0)
            mMapFeatureMask[c] = 1;
}

// Uses the area around map features in two ways: in-state features inside it are flagged as
// mapped, and new keypoints inside it are dropped from mKeypoints. It must therefore run after
// detection, and before the budget cut so that the budget goes to keypoints that remain.
void KeypointDetector::filterMappedFeatures(const SensorFusionParameters* parameters,
                                            const FeatureBasePtrVector& mapFeatures,
                                            InStateFeatureVector& inStateFeatures, int camIdx, const FrameId& frameId,
                                            const AR::CV::FullCamera<float>& camera) {
    AR::CV::InterestPointFilter<8, 6, 256, 5> filter;
    const auto size = camera.getIntrinsics().getSize();
    filter.setSize(Vec2I(int(size(0)), int(size(1))));
    const bool trackedOnly = parameters->MappingCfg.maskTrackedMapFeaturesOnly;
    for (const FeatureBase* f : mapFeatures) {
        V2 where;
        if (f && mapFeatureLocation(*f, camIdx, frameId, trackedOnly, where))
            filter.addOldPoint(where, 256);
    }
    const auto& mask = filter.mask;
    auto blocked = [&](const V2& p, bool& outside) {
        Vec2I mp;
        outside = !filter.getMaskPos(p, mp);  // logs an off-mask position
        return !outside && mask.pixels()[size_t(mp(1)) * size_t(mask.bufferSize()(0)) + size_t(mp(0))] != 0;
    };
    for (InStateFeature& f : inStateFeatures) {
        FeatureBase::TrackInOneCamera* t = f.mCurrentTrack.find(camIdx);
        if (!t || !t->getTrackStatus(frameId))
            continue;
        bool outside;
        // blocked() writes outside before the right-hand side reads it, so the order of the two
        // operands matters. A position the mask cannot hold counts as mapped here, and likewise
        // removes a keypoint below.
        if (blocked(t->mCurrentMeasurement.pix, outside) || outside)
            f.setMapped(true);
    }
    KeypointVec kept;
    for (const Keypoint& k : mKeypoints) {
        bool outside;
        if (!blocked(k.position, outside) && !outside)
            kept.push_back(k);
    }
    mKeypoints.swap(kept);
}

// Runs the full chain for the camera in pyramid slot 0. Without a usable pyramid, a matching task
// or a valid camera, detection is skipped, and the freshly cleared match list means nothing is
// spawned.
void KeypointDetector::detectKeypointsAndSpawnNewOutStateFeatures(
    const SensorFusionParameters* parameters, const AR::CV::FullStereoCameraCalibration<float>& cameras,
    const TaskPerCameraVector& tasks, Stereo& stereo, const SE3Pose& pose, InStateFeatureVector& inStateFeatures,
    const FeatureBasePtrVector& mapFeatures, OutStateFeatureVector& outStateFeatures, OutStateFeaturePool& pool,
    int& uniqueFeatureId, const ImgPyramids& pyramids, KPI::Stats& stats) {
    const bool havePyramid = pyramids.numImgPyramids() > 0 && pyramids.isAvailable(0);
    const ImgPyramid8UWithIdx* pyr0 = havePyramid ? pyramids.mImgPyrVector[0].get() : nullptr;
    const FrameId frameId = pyr0 ? pyr0->getFrameId() : FrameId();
    AR_LOG_VERBOSE("KeypointDetector::detectKeypointsAndSpawnNewOutStateFeatures - ts %.4f, starting unique feat id "
                   "%d, # is feat %zu, # oos feat %zu, # map feat %zu",
                   double(frameId.getTimestamp()) * 1e-6, uniqueFeatureId, size_t(inStateFeatures.size()),
                   size_t(outStateFeatures.size()), size_t(mapFeatures.size()));
    const KPI::Stats& trackerStats = stats;
    AR_ASSERT(trackerStats.numOSFeatAdded == 0 && trackerStats.numOSFeatAddedWithStereo == 0);
    const int c = frameId.getCamIdx();
    const float prior = computeDepthPrior(parameters, inStateFeatures, pose, frameId);
    mTotalTiming.beginSection(true);
    mFeaturesToMatch.clear();

    const TaskPerCamera* task = nullptr;
    for (const TaskPerCamera& t : tasks)
        if (t.cameraIdx == c)
            task = &t;
    if (pyr0 && task && task->detectKeypoints && c >= 0 && uint32_t(c) < cameras.size()) {
        const auto& camera = cameras[uint32_t(c)];
        mMaskPoints.clear();
        // Only features measured in this very frame mask their corner; an older measurement may no
        // longer lie where the corner is now.
        for (InStateFeature& f : inStateFeatures) {
            FeatureBase::TrackInOneCamera* t = f.mCurrentTrack.find(c);
            if (t && t->getTrackStatus(frameId))
                mMaskPoints.push_back(t->mCurrentMeasurement.pix);
        }
        // Out-of-state features occupy their corners too; unmasked, every detection spawns a
        // second feature on each of them, which then tracks the same corner for its whole life.
        for (OutStateFeature* f : outStateFeatures) {
            FeatureBase::TrackInOneCamera* t = f ? f->mCurrentTrack.find(c) : nullptr;
            if (t && t->getTrackStatus(frameId))
                mMaskPoints.push_back(t->mCurrentMeasurement.pix);
        }
        if (parameters->KeypointDetector.maskMapFeatures) {
            AR_ASSERT(!parameters->KeypointDetector.maskMapFeatures || !parameters->MappingCfg.flagMappedFeatures);
            for (const FeatureBase* f : mapFeatures) {
                V2 where;
                if (f && mapFeatureLocation(*f, c, frameId, false, where))
                    mMaskPoints.push_back(where);
            }
        }
        // The mask has to be built before spawning, which looks up each candidate in it.
        if (parameters->SliceMappingCfg.enabled)
            buildSliceMappingMask(parameters, mapFeatures, c, frameId, camera);
        detectAndSelect(parameters, *pyr0, camera, parameters->Features.maxOutState);
        if (parameters->MappingCfg.flagMappedFeatures)
            filterMappedFeatures(parameters, mapFeatures, inStateFeatures, c, frameId, camera);
        stats.numKeypointsDetected += int32_t(mKeypoints.size());
        // Twice the free places are kept, which leaves spares for candidates that spawning
        // rejects. With a limit of 100 and 70 features held, 60 keypoints go on. If no place is
        // free the budget does not cut the list, but spawnNewFeatureTracksNew() then returns at
        // once.
        const int budget = 2 * (parameters->Features.maxOutState - int(outStateFeatures.size()));
        truncateTo(mKeypoints, budget);
        const bool useStereo = parameters->StereoCfg.useStereoVIO;
        if (c == 0) {
            setupFeaturesToMatch(0, mKeypoints, parameters, mFeaturesToMatch);
            mStereoTiming.beginSection(true);
            if (useStereo) {
                // Only the first available pyramid after slot 0 is used for matching; the break at
                // the end stops the search.
                for (uint32_t k = 1; k < pyramids.numImgPyramids(); ++k) {
                    if (!pyramids.isAvailable(int(k)))
                        continue;
                    stereo.matchStereoKeypointsNew(*pyr0, *pyramids.mImgPyrVector[k], cameras, nullptr,
                                                   mFeaturesToMatch);
                    if (parameters->Logging.validateOnline)
                        stereo.printMatchInfo("New", mFeaturesToMatch);
                    break;
                }
            }
            stats.timeUpdateTotal += mStereoTiming.getDurationMilliseconds(true);
        } else if (c == 1) {
            mFeaturesToMatchCam1.clear();
            setupFeaturesToMatch(1, mKeypoints, parameters, mFeaturesToMatchCam1);
            mStereoTiming.beginSection(true);
            if (useStereo && pyramids.numImgPyramids() > 1 && pyramids.isAvailable(1)) {
                // Slot 1 holds the other camera when slot 0 is camera 1.
                stereo.matchStereoKeypointsNew(*pyr0, *pyramids.mImgPyrVector[1], cameras, nullptr,
                                               mFeaturesToMatchCam1);
                if (parameters->Logging.validateOnline)
                    stereo.printMatchInfo("New", mFeaturesToMatchCam1);
            }
            for (const Stereo::StereoFeatureMatch& m : mFeaturesToMatchCam1)
                mFeaturesToMatch.push_back(m);
            stats.timeUpdateTotal += mStereoTiming.getDurationMilliseconds(true);
        }
    }
    // Spawning works from the front of the list and stops at the cap, so this order decides which
    // candidates survive. Method 3 makes it random, method 0 leaves it to the stereo object, and
    // other values keep the selection order.
    switch (parameters->Features.newOOSFeatureSelectionMethod) {
    case 3:
        AR::Common::random_shuffle(mFeaturesToMatch.begin(), mFeaturesToMatch.end(), mRandEngine);
        break;
    case 0:
        stereo.resortFeatures(parameters->Features.maxOutState, int(outStateFeatures.size()), mFeaturesToMatch);
        break;
    default:
        break;
    }
    spawnNewFeatureTracksNew(parameters, cameras, prior, mFeaturesToMatch, outStateFeatures, pool, uniqueFeatureId,
                             pyramids, pose, stats);
    stats.timeKeypointDetection = mTotalTiming.getDurationMilliseconds(true);
}

// Detects in each available camera and matches slot 0 against slot 1 without creating features.
// Slot 0 has to come first, because its matches feed the mask for the slots after it.
void KeypointDetector::detectKeypointsAndFindStereoMatches(const SensorFusionParameters* parameters,
                                                           const AR::CV::FullStereoCameraCalibration<float>& cameras,
                                                           Stereo& stereo,
                                                           const AR::Common::SmallVector<Vec2FVector, 2>& pointsToAvoid,
                                                           const ImgPyramids& pyramids, KPI::Stats& stats) {
    mMatchedRightPoints.clear();
    const int maxFeatures = parameters->SimplifiedTracker.maxSliceFeaturesToTrack;
    for (uint32_t k = 0; k < pyramids.numImgPyramids(); ++k) {
        // A slot without its own list of points to avoid is skipped, so the caller must pass one
        // list per camera, even if it is empty.
        if (!pyramids.isAvailable(int(k)) || k >= pointsToAvoid.size())
            continue;
        const ImgPyramid8UWithIdx& pyr = *pyramids.mImgPyrVector[k];
        const int cam = pyr.getCameraIdx();
        if (cam < 0 || uint32_t(cam) >= cameras.size())
            continue;
        mTotalTiming.beginSection(true);
        mMaskPoints.clear();
        for (const auto& p : pointsToAvoid[k])
            mMaskPoints.push_back(p);
        // Corners already found in the right image by matching are masked there, so that the same
        // corner is not detected a second time as a new candidate. The list is still empty while
        // slot 0 is handled.
        for (const auto& p : mMatchedRightPoints)
            mMaskPoints.push_back(p);
        detectAndSelect(parameters, pyr, cameras[uint32_t(cam)], parameters->Features.maxOutState);
        truncateTo(mKeypoints, 2 * maxFeatures);
        stats.timeKeypointDetection += mTotalTiming.getDurationMilliseconds(true);
        mTotalTiming.beginSection(true);
        if (k == 0) {
            mFeaturesToMatch.clear();
            setupFeaturesToMatch(0, mKeypoints, parameters, mFeaturesToMatch);
            if (pyramids.numImgPyramids() > 1 && pyramids.isAvailable(1)) {
                stereo.matchStereoKeypointsNew(pyr, *pyramids.mImgPyrVector[1], cameras, nullptr, mFeaturesToMatch);
                for (const Stereo::StereoFeatureMatch& m : mFeaturesToMatch)
                    if (m.foundMatch())
                        mMatchedRightPoints.push_back(m.mKeypointCovRight.pix);
            }
        } else {
            mFeaturesToMatchCam1.clear();
            setupFeaturesToMatch(int(k), mKeypoints, parameters, mFeaturesToMatchCam1);
            // The list is cleared while slot 0 is processed, so later candidates are added only
            // when that slot is available.
            if (pyramids.isAvailable(0))
                for (const Stereo::StereoFeatureMatch& m : mFeaturesToMatchCam1)
                    mFeaturesToMatch.push_back(m);
        }
        stats.timeStereoMatchingNewKPs += mTotalTiming.getDurationMilliseconds(true);
    }
}

} // namespace VIO
