#include "VIO/KeypointDetector.h"

#include "AR/Common/Logger.h"
#include "Common/VIO/Debugging.h"
#include "Common/VIO/FeatureDebugLogger.h"

#include <iterator>

#include <algorithm>

namespace VIO {

using AR::Math::Vec2I;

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
    c.dynamicEnabled = true;
    c.lowSigma = 5;
    c.lowBarrier = 15;
    c.medSigma = 15;
    c.medBarrier = 25;
    c.highSigma = 40;
    c.highBarrier = 35;
    c.gradientOnLowerLevel = true;
    c.boostSparseCells = false;
    c.staticMaskFileName.clear();
    c.useStaticMask = false;
    mKeypointDetection.detector = new SensorFusionKeypointDetector(c);
}

KeypointDetector::~KeypointDetector() {
    mKeypointDetection.detector = nullptr;
    delete mRobustDetector;
}

void KeypointDetector::init(const SensorFusionParameters* parameters) {
    mUseRobustDetector = parameters->KeypointDetector.useRobustFastHarris;
    mDetectionBorder = 4;
    if (parameters->Tracker.succeedAllLevels && !parameters->Tracker.allowIncompleteObservations)
        mDetectionBorder = 4 << std::max(0, parameters->Tracker.numTrackingLevels - 1);
    if (mUseRobustDetector) {
        mRobustConfig = AR::CV::RobustFASTHarris::getDefaultConfig();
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
    mRandEngine.seed(parameters->Features.randSeed);
    const int maxPoints = parameters->Features.maxOutState + parameters->Features.maxInState +
                          (parameters->MappingCfg.enabled ? parameters->MappingCfg.maxMapFeatures : 0);
    if (maxPoints > 0 && mMaskPoints.capacity() < uint32_t(maxPoints))
        mMaskPoints.adjustBlock(uint32_t(maxPoints));
}

void KeypointDetector::setIlmoInterface(Ilmo::IlmoInterface* ilmo) {
    mIlmoInterface = ilmo;
    mKeypointDetection.detector->setIlmoInterface(ilmo);
}

void KeypointDetector::setStaticMask() {
    if (mKeypointDetection.config.useStaticMask)
        mKeypointDetection.detector->setStaticMask();
}

void KeypointDetector::bootStrap(const ImgPyramid8UWithIdx& pyramid) {
    if (mUseRobustDetector && mRobustDetector) {
        mRobustDetector->update(pyramid, Vec2FVector(), 200, mRobustConfig.detector);
        return;
    }
    mKeypointDetection.stats = AR::CV::FASTHarris::STATS{};
    mKeypointDetection.detector->detect(pyramid, mKeypointDetection.stats, true);
}

void KeypointDetector::recomputeScores(const ImgPyramid8UWithIdx& pyramid, Vec2FVector& coords, UIntVector& scores) {
    if (!AR_CHECK(pyramid.numLevels() >= 2))
        return;
    mKeypointDetection.detector->computeScoresBasedonMeasNoiseCov(pyramid.level(1), 1, -5, coords, scores);
}

bool KeypointDetector::verifyTrackedPointAsCorner(const ImgPyramid8UWithIdx& pyramid, const Vec2I& position,
                                                  int threshold) {
    Vec2I refined;
    int score = -1;
    return mKeypointDetection.detector->verifyKeypoint(pyramid.level(0), position, refined, score, threshold);
}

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
        const float fx = coords[i](0) * 4.0f / w, fy = coords[i](1) * 3.0f / h;
        // Off-image candidates have no cell.
        if (!(fx >= 0.0f && fy >= 0.0f && fx < float(NUM_BINS_X) && fy < float(NUM_BINS_Y)))
            continue;
        const int x = int(fx), y = int(fy);
        Bin& bin = keypointBins[x][y];
        if (bin.size() >= uint32_t(MAX_POINTS_PER_BIN)) {
            AR_LOG_WARNING("Bin %d %d in interest point filter is full. Should be very rare.", x, y);
            continue;
        }
        bin.push_back({scores[i], int32_t(i)});
    }
    for (auto& column : keypointBins)
        for (Bin& bin : column)
            std::sort(bin.begin(), bin.end());
    mBinList.clear();
    for (int x = 0; x < NUM_BINS_X; ++x)
        for (int y = 0; y < NUM_BINS_Y; ++y)
            mBinList.push_back(Vec2I(x, y));
    mBinVisitOrder.clear();
    // 0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11 before the first shuffle.
    for (int j = 0; j < NUM_BINS_X; ++j)
        for (int k = 0; k < NUM_BINS_Y; ++k)
            mBinVisitOrder.push_back(j + NUM_BINS_X * k);
    for (uint32_t r = 0;; ++r) {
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

void KeypointDetector::reset() { std::fill(std::begin(mMapFeatureMask), std::end(mMapFeatureMask), uint8_t(0)); }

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
        std::nth_element(depths, depths + n / 2, depths + n);
        if (n % 2 == 1)
            result = depths[(n - 1) / 2];
        else
            result = 0.5f * (*std::max_element(depths, depths + n / 2) + depths[n / 2]);
    }
    AR_LOG_INFO("Size %d Median %f", n, double(result));
    return result;
}

void KeypointDetector::spawnNewFeatureTracksNew(const SensorFusionParameters* parameters,
                                                const AR::CV::FullStereoCameraCalibration<float>& cameras,
                                                float initDepth,
                                                const Stereo::StereoFeatureMatchVector& featuresToMatch,
                                                OutStateFeatureVector& outStateFeatures, OutStateFeaturePool& pool,
                                                int& uniqueFeatureId, const ImgPyramids& pyramids, const SE3Pose& pose,
                                                KPI::Stats& stats) {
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
        const SE3Pose T = cam.getCamReferenceToLocal() * pose;
        const SE3Pose Tinv = T.inverse();
        const DepthEst depthEst = cand.foundMatch()
                                      ? cand.getDepthEst()
                                      : DepthEst(initDepth, std::sqrt(3.0f) * initDepth * initDepth,
                                                 DepthEst::DEFAULTPRIOR, frameId);
        const bool rs = cam.getRSCorrector().rsCorrectionEnable;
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
        OutStateFeature* feature = pool.getNewObject();
        PointWithCov meas(frameId);
        if (!getMeasurementWithCov(pixel, parameters->Measurementnoise.varPixelNoise, cam.getIntrinsics(), frameId,
                                   meas)) {
            feature->clear();
            pool.returnObject(feature);
            continue;
        }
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
            const int cx = int(cand.mKeypoint(0)) / L, cy = int(cand.mKeypoint(1)) / L;
            const bool inMask = cx >= 0 && cy >= 0 && cx < MAXBINARYMASKSIZE && cy < MAXBINARYMASKSIZE;
            feature->mIsMapDuplicate = inMask && mMapFeatureMask[cx * MAXBINARYMASKSIZE + cy] != 0;
            numDuplicates += feature->mIsMapDuplicate ? 1 : 0;
        }
        outStateFeatures.push_back(feature);
        stats.oosFeatIdsAdded.insert(feature->getId());
        ++stats.numOSFeatAdded;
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
