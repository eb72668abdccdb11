#include "VIO/KeypointDetector.h"

#include "AR/Common/Logger.h"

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
