/*
 * Chooses new corner points in an image while keeping away from 2D points that are already known.
 * detectAgainst2DPoints drives the work: it enters the old points in mFilter, has the base
 * detector produce candidates, thins the level 0 ones per grid cell and over the image, and may
 * then test or rescore the survivors by matching each patch against its own surroundings.
 * mKeypoints and mScores are parallel arrays, so a step that drops an entry must drop it from
 * both. Members carry state between the steps, hence one lock around the whole run.
 */
#include "VIO/SensorFusionKeypointDetector.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/CV/Image/NCCPatch8x8.h"
#include "AR/CV/Image/RasterShape.h"
#include "AR/Common/Logger.h"
#include "AR/Common/Path.h"
#include "AR/Common/WorkerPool.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace VIO {

using AR::Common::Logger;
using AR::Math::Vec2F;
using AR::Math::Vec2I;

SensorFusionKeypointDetector::SensorFusionKeypointDetector(CONFIG& config) : AR::CV::FASTHarris(config) {
    mFilter.prealloc(16384);
}

void SensorFusionKeypointDetector::setDynamicThresholds(CONFIG& c) {
    c.dynamicEnabled = true;
    c.lowSigma = 5;
    c.lowBarrier = 15;
    c.medSigma = 15;
    c.medBarrier = 25;
    c.highSigma = 40;
    c.highBarrier = 35;
    c.gradientOnLowerLevel = true;
    c.boostSparseCells = false;
}

SensorFusionKeypointDetector::~SensorFusionKeypointDetector() {
    AR_LOG_INFO("~SensorFusionKeypointDetector: numDroppedKeypoints [%d]", numDroppedKeypoints);
}

// A mask that cannot be read leaves the filter as it was. The size is not compared here;
// generateMaskFrom2DPoints does that once the camera image size is known and drops a mask that
// does not fit.
void SensorFusionKeypointDetector::setStaticMask() {
    AR_LOG_INFO("Attemping to read mask image: %s", mConfig.staticMaskFileName.c_str());
    AR::CV::Image8 image;
    if (!AR::CV::ImageIO::readPGM(AR::Common::Path(mConfig.staticMaskFileName), image, 1))
        return;
    mFilter.setStaticMask(image);
}

void SensorFusionKeypointDetector::detectKeypoints(const ImagePyramid&) {
    // Only the engine detects here; this system never has one.
    AR_ASSERT(mIlmoInterface);
}

// minTrackabilityScore picks the last step: above 0 drops points whose self-match margin is
// smaller, -1 replaces the scores with that margin if a second pyramid level exists, and other
// values leave the selection as it is. An empty pyramid returns early, so the results of the
// previous call stay.
void SensorFusionKeypointDetector::detectAgainst2DPoints(const ImagePyramid& pyramid, const FullCamera& camera,
                                                         const Vec2FVector& points, bool maskFullCells,
                                                         int minTrackabilityScore, int border, STATS& stats) {
    std::lock_guard<AR::Common::Mutex> lock(mLock);
    if (pyramid.numLevels() < 1)
        return;
    beginDetection(pyramid, stats);
    generateMaskFrom2DPoints(camera, points, maskFullCells, stats);
    getMaskedPoints(pyramid, stats);
    // Needs generateMaskFrom2DPoints to have run for this image, since that call sets
    // mFilter.imageSize, which the border test uses.
    selectPoints(mLevelKeypoints[0], stats, border);
    filterAgainstMaxWithGrid(mFilter.filteredNewCoords, mFilter.filteredNewScores, pyramid.level(0).size(),
                             mConfig.maxPoints, mKeypoints, mScores);
    if (minTrackabilityScore > 0 && !mKeypoints.empty()) {
        numDroppedKeypoints += testTrackability(pyramid.level(0), 0, 8, minTrackabilityScore);
    } else if (minTrackabilityScore == -1 && pyramid.numLevels() > 1) {
        computeScoresBasedonMeasNoiseCov(pyramid.level(1), 1, -5, mKeypoints, mScores);
    }
    stats.totalTime = mTotalTimer.getDuration(true);
}

void SensorFusionKeypointDetector::generateMaskFrom2DPoints(const FullCamera& camera, const Vec2FVector& points,
                                                            bool maskFullCells, STATS& stats) {
    mMaskTimer.beginSection(true);
    const AR::Math::Vector<float, 2> size = camera.getIntrinsics().getSize();
    const Vec2I imageSize(int(size(0)), int(size(1)));
    if (imageSize == mFilter.imageSize)
        mFilter.clear();
    else
        mFilter.setSize(imageSize);
    // A static mask of another size than this image's mask would be read
    // beside its pixels: it is dropped.
    if (mFilter.useBaseMask && mFilter.baseMask.size() != Vec2I(imageSize(0) >> 2, imageSize(1) >> 2)) {
        // The mask has a quarter of the image size on each axis: a 640x480 image needs a 160x120
        // mask.
        AR_LOG_ERROR("Static mask %dx%d does not fit the %dx%d image; ignored", mFilter.baseMask.width(),
                     mFilter.baseMask.height(), imageSize(0), imageSize(1));
        mFilter.clearStaticMask();
        mFilter.setSize(imageSize);
    }
    const int cellLimit = maskFullCells ? mConfig.maxPointsPerCell : 256;
    bool refused = false;
    for (const Vec2F& p : points) {
        if (mFilter.addOldPoint(p, cellLimit))
            continue;
        refused = true;
        AR_LOG_INFO("Error storing feature point (%f, %f) in ImagePointFilter", double(p(0)), double(p(1)));
    }
    if (refused)
        AR_LOG_INFO("SensorFusionKeypointDetector::generateMaskFrom2DPoints(): Error storing feature point in "
                    "ImagePointFilter");
    stats.unused0 = mMaskTimer.getDuration(true);
}

void SensorFusionKeypointDetector::selectPoints(const KeypointVector& keypoints, STATS& stats, int border) {
    mStepTimer.beginSection(true);
    const int width = mFilter.imageSize(0), height = mFilter.imageSize(1);
    for (const Keypoint& keypoint : keypoints) {
        if (!keypoint.valid)
            continue;
        // The score is cast to unsigned below, where a negative value would turn into a huge one.
        AR_ASSERT(keypoint.score >= 0);
        const int x = keypoint.pos(0), y = keypoint.pos(1);
        // With width 640 and border 8, x from 8 to 631 is kept.
        if (!(border <= x && border <= y && x < width - border && y < height - border))
            continue;
        mFilter.addNewPoint(Vec2F(float(x), float(y)), unsigned(keypoint.score));
    }
    mFilter.filter(mConfig.maxPointsPerCell, -1);
    stats.gridTime = mStepTimer.getDuration(true);
}

// ------------------------------------------------------------------ trackability

namespace {

AR::CV::PatchMatch8x8::CONFIG selfMatchConfig(int minTexture) {
    return AR::CV::PatchMatch8x8::CONFIG{AR::CV::PatchMatch8x8::NCC, 130.0f, -1.0f, -1.0f, minTexture, 133, 70.0f, 0};
}

} // namespace

// Measures how much the 8x8 patch at the keypoint resembles its surroundings: the patch is matched
// over a 9x9 box around its own position and the best score outside the centre goes to ringMax. A
// high value means the point is easily confused with a neighbour. When the result is false,
// ringMax must not be used.
bool SensorFusionKeypointDetector::selfMatchRingMax(const AR::CV::Image8& image, int level, int minTexture,
                                                    const Vec2F& keypoint, AR::CV::PatchMatch8x8& matcher,
                                                    float& ringMax) {
    const int x = int(keypoint(0) / float(1 << level)), y = int(keypoint(1) / float(1 << level));
    AR::CV::NCCPatch8x8 cut;
    if (x < 0 || y < 0 || !cut.extractFromImage(image, unsigned(x), unsigned(y)))
        return false;
    AR::CV::PatchMatch8x8::Patch patch;
    std::memcpy(patch.pixels(), cut.getPixels(), 64);
    const AR::CV::RasterBox box(9, 9);
    if (matcher.findAll(image, patch, Vec2I(x, y), box, selfMatchConfig(minTexture), 129.0f) !=
        AR::CV::PatchMatch8x8::OK)
        return false;
    const auto& area = matcher.searchAreas[0];
    ringMax = -999.0f;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx) {
            // The patch matches itself at the centre and nearly so right beside it, so the inner
            // 5x5 offsets are left out and 56 of the 81 remain.
            if (std::abs(dy) <= 2 && std::abs(dx) <= 2)
                continue;
            // The table runs row by row from the area's minimum corner: with minX = minY = -4,
            // offset (4, -3) lies at 8 + tableWidth.
            const uint32_t idx = uint32_t((dx - area.minX) + matcher.tableWidth * (dy - area.minY));
            ringMax = std::max(ringMax, matcher.nccScoreTable[idx]);
        }
    return true;
}

bool SensorFusionKeypointDetector::testTrackabilityOneKeypoint(const AR::CV::Image8& image, int level,
                                                               int minTrackabilityScore, int minTexture,
                                                               const Vec2F& keypoint,
                                                               AR::CV::PatchMatch8x8& matcher) const {
    float ringMax;
    if (!selfMatchRingMax(image, level, minTexture, keypoint, matcher, ringMax))
        return false;
    // With a minimum of 20, a ring score of 100 leaves 28 and passes, 108 leaves exactly 20 and
    // still passes, 115 leaves 13 and fails.
    return !(float(minTrackabilityScore) > 128.0f - ringMax);
}

// Marks failing points with score 0 and removes nothing, so indices stay valid while the tasks
// run; testTrackability compacts the arrays afterwards.
void SensorFusionKeypointDetector::testTrackabilityAllPoints(const AR::CV::Image8& image, int level, int minTexture,
                                                             int minTrackabilityScore) {
    const unsigned n = mKeypoints.size();
    std::atomic<unsigned> next{0};
    // One matcher per dispatch index: its search tables are scratch state.
    auto task = [&](unsigned) {
        AR::CV::PatchMatch8x8 matcher;
        for (;;) {
            // Each index is handed out once, so the tasks write to different elements of mScores
            // and need no lock. Relaxed order is enough because the counter guards no other data.
            const unsigned i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n)
                return;
            if (!testTrackabilityOneKeypoint(image, level, minTrackabilityScore, minTexture, mKeypoints[i], matcher))
                mScores[i] = 0;
        }
    };
    AR::Common::SharedPoolOfWorkerPool::dispatch(task, 4u, AR::Common::WORKERPOOL_MULTI_THREADED);
}

int SensorFusionKeypointDetector::testTrackability(const AR::CV::Image8& image, int level, int minTexture,
                                                   int minTrackabilityScore) {
    AR_ASSERT(mScores.size() == mKeypoints.size());
    const int before = int(mKeypoints.size());
    testTrackabilityAllPoints(image, level, minTexture, minTrackabilityScore);
    mScratchScores.clear();
    mScratchCoords.clear();
    if (mScratchScores.capacity() < mScores.size())
        mScratchScores.adjustBlock(mScores.size());
    if (mScratchCoords.capacity() < mKeypoints.size())
        mScratchCoords.adjustBlock(mKeypoints.size());
    // A point that came in with score 0 is dropped here too and counts in the returned number.
    for (uint32_t i = 0; i < mKeypoints.size() && i < mScores.size(); ++i)
        if (mScores[i] != 0) {
            mScratchScores.push_back(mScores[i]);
            mScratchCoords.push_back(mKeypoints[i]);
        }
    mScratchScores.swap(mScores);
    mScratchCoords.swap(mKeypoints);
    AR_ASSERT(mScores.size() == mKeypoints.size());
    return before - int(mKeypoints.size());
}

// Drops points whose self match fails and gives the rest their margin as the new score. Unlike
// testTrackability, it keeps a point whose score becomes 0.
int SensorFusionKeypointDetector::computeScoresBasedonMeasNoiseCov(const AR::CV::Image8& image, int level,
                                                                   int minTexture, KeypointCoordVector& coords,
                                                                   UIntVector& scores) const {
    AR_ASSERT(coords.size() == scores.size());
    AR::CV::PatchMatch8x8 matcher;
    KeypointCoordVector newCoords;
    UIntVector newScores;
    newCoords.adjustBlock(coords.size());
    newScores.adjustBlock(coords.size());
    for (uint32_t i = 0; i < coords.size(); ++i) {
        float ringMax;
        if (!selfMatchRingMax(image, level, minTexture, coords[i], matcher, ringMax))
            continue;
        // A ring score of 100.6 gives 27, and one below 0 counts as 0 and gives 128. Above 128 the
        // margin is negative and is raised to 0 before the cast to unsigned.
        const float margin = std::trunc(128.0f - std::max(0.0f, ringMax));
        newCoords.push_back(coords[i]);
        newScores.push_back(unsigned(std::max(0.0f, margin)));
    }
    coords.swap(newCoords);
    scores.swap(newScores);
    return 0;
}

} // namespace VIO
