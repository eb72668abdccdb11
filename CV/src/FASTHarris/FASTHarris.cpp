// Construction, the detection pipeline and the debug bitmaps of the detector.
#include "AR/CV/FASTHarris.h"

#include "AR/CV/Image/ImageIO.h"
#include "AR/Common/Path.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace AR {
namespace CV {
namespace {

// Only ever asks for more room; a vector that is already large enough is left alone.
template <typename V>
void reserveVector(V& v, unsigned n) {
    if (v.capacity() < n)
        v.adjustBlock(n);
}

// Releases the mutex in the destructor, so an early return or an exception during detection cannot
// leave it locked.
struct ScopedLock {
    explicit ScopedLock(Common::Mutex& m) : mutex(m) { mutex.lock(); }
    ~ScopedLock() { mutex.unlock(); }
    Common::Mutex& mutex;
};

// One shared empty image gives detectCorners something to bind its reference to when there is no
// coarser level.
const Image8& noImage() {
    static const Image8 empty;
    return empty;
}

} // namespace

// Sizes the working buffers up front. The starting threshold is replaced in runLevelPipeline by
// the one configured for the level it detects on.
FASTHarris::FASTHarris(CONFIG& config) : mFastThreshold(65535), mConfig(config) {
    reserveVector(mKeypoints, 4096);
    reserveVector(mScores, 4096);
    for (auto& v : mLevelKeypoints)
        reserveVector(v, 2048);
    coordsTmp.resize(MAX_RAW_CORNERS);
    scoresTmp.resize(MAX_RAW_CORNERS);
}

FASTHarris::~FASTHarris() = default;

// The levels a pipeline reads must exist: a shorter pyramid is reported and
// gives no corners, so nothing past the last level is read.
bool FASTHarris::levelsReadable(const ImagePyramid& pyramid, int needed, const char* function) const {
    if (pyramid.numLevels() >= needed)
        return true;
    AR_LOG_ERROR("%s: the pyramid has %d levels, %d are needed", function, pyramid.numLevels(), needed);
    return false;
}

// Runs the plain or the masked detector on one level and hands it the next coarser level as well,
// or an empty image on the last one. The masked variant reads mFilter.mask, which must be ready by
// then.
void FASTHarris::detectCorners(const ImagePyramid& pyramid, int level, KeypointVector& out, STATS& stats,
                               bool masked) {
    const Image8& image = pyramid.level(level);
    const Image8& second = level + 1 < pyramid.numLevels() ? pyramid.level(level + 1) : noImage();
    if (masked)
        getMaskedBaseCorners(image, second, mFilter.mask, out, stats);
    else
        getBaseCorners(image, second, out);
}

// Works from coarse to fine: corners are detected on the coarsest level in use and then verified
// on each finer one. Whatever the number of levels, the outcome ends up in mLevelKeypoints[0],
// where selectResults reads it. Unsupported level counts and pyramids that are too short return
// without adding corners.
void FASTHarris::runLevelPipeline(const ImagePyramid& pyramid, STATS& stats, bool masked) {
    // OBJECT mode works on level 0 alone, whatever numLevels says.
    const int n = mConfig.mode == OBJECT ? 1 : mConfig.numLevels;
    if (n < 1 || n > 3)
        return;
    // The dynamic kernels also read the next coarser level.
    const int needed = n + (mConfig.dynamicEnabled && mConfig.gradientOnLowerLevel ? 1 : 0);
    // Three levels with the gradient taken from the lower level need a pyramid of four.
    if (!levelsReadable(pyramid, needed, masked ? "getMaskedPoints" : "getPoints"))
        return;
    KeypointVector& k0 = mLevelKeypoints[0];
    KeypointVector& k1 = mLevelKeypoints[1];
    KeypointVector& k2 = mLevelKeypoints[2];
    if (n == 1) {
        mFastThreshold = mConfig.fastThresholdLevel0;
        mStepTimer.beginSection(true);
        detectCorners(pyramid, 0, k0, stats, masked);
        // OBJECT mode only filters by position here, while the other modes verify the corners on
        // the image. Both write to k1, so the swap below moves the result to k0.
        if (mConfig.mode == OBJECT)
            filterPeripheral(k0, k1, pyramid.level(0).size());
        else
            verifyKeypoints(pyramid.level(0), k0, k1, false);
        k0.swap(k1);
        stats.timeLevel0 = mStepTimer.getDuration(true);
        return;
    }
    // Each level must be exactly twice the size of the next, such as 640 x 480 over 320 x 240; an
    // odd size fails this check.
    AR_ASSERT(AR::Math::Vec2I(pyramid.level(1).size() * 2) == pyramid.level(0).size());
    if (n == 2) {
        mFastThreshold = mConfig.fastThresholdLevel1;
        mStepTimer.beginSection(true);
        detectCorners(pyramid, 1, k1, stats, masked);
        stats.timeLevel1 = mStepTimer.getDuration(true);
        mStepTimer.beginSection(true);
        verifyKeypoints(pyramid.level(0), k1, k0, true);
        stats.timeLevel0 = mStepTimer.getDuration(true);
        // Runs after the level timers have been read, so its cost shows up only in the total time.
        if (mConfig.dynamicEnabled && mConfig.boostSparseCells)
            boostSparseCells(pyramid.level(0), pyramid.level(1), masked);
        return;
    }
    AR_ASSERT(AR::Math::Vec2I(pyramid.level(2).size() * 2) == pyramid.level(1).size());
    mFastThreshold = mConfig.fastThresholdLevel2;
    mStepTimer.beginSection(true);
    // Without a mask, each level keeps its own list, which lets the debug bitmaps show what was
    // left after each step.
    if (!masked) {
        detectCorners(pyramid, 2, k2, stats, false);
        stats.timeLevel2 = mStepTimer.getDuration(true);
        mStepTimer.beginSection(true);
        verifyKeypoints(pyramid.level(1), k2, k1, true);
        stats.timeLevel1 = mStepTimer.getDuration(true);
        mStepTimer.beginSection(true);
        verifyKeypoints(pyramid.level(0), k1, k0, true);
        stats.timeLevel0 = mStepTimer.getDuration(true);
        return;
    }
    // Masked: detect straight into the level-0 list and verify it in place,
    // so that corners failing on level 1 are kept marked invalid.
    detectCorners(pyramid, 2, k0, stats, true);
    stats.timeLevel2 = mStepTimer.getDuration(true);
    mStepTimer.beginSection(true);
    // Only k0 is used on this path; k1 and k2 stay as they were.
    verifyKeypointsInPlace(pyramid.level(1), k0, true);
    stats.timeLevel1 = mStepTimer.getDuration(true);
    mStepTimer.beginSection(true);
    verifyKeypointsInPlace(pyramid.level(0), k0, true);
    stats.timeLevel0 = mStepTimer.getDuration(true);
}

// Takes no lock and clears nothing itself. detect calls it through runDetection, which has done
// both by then.
void FASTHarris::getPoints(const ImagePyramid& pyramid, STATS& stats) {
    const int numLevels = mConfig.numLevels;
    AR_ASSERT(pyramid.numLevels() >= numLevels);
    checkMaxPointsPerCell(pyramid.level(0).size());
    runLevelPipeline(pyramid, stats, false);
}

void FASTHarris::getMaskedPoints(const ImagePyramid& pyramid, STATS& stats) {
    const int numLevels = mConfig.numLevels;
    AR_ASSERT(pyramid.numLevels() >= numLevels);
    checkMaxPointsPerCell(pyramid.level(0).size());
    runLevelPipeline(pyramid, stats, true);
}

// Detects on a single level and skips verification on finer ones. The time goes into timeLevel2
// whichever level was asked for.
void FASTHarris::getPointsOnLevel(const ImagePyramid& pyramid, size_t level, STATS& stats) {
    // This only logs. The last level can still be processed, with an empty image in place of the
    // next one, if the dynamic kernels do not need a coarser level.
    if (!(size_t(pyramid.numLevels()) > level + 1))
        Common::logError("pyramid.numLevels() > level+1", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    if (level + 1 < size_t(pyramid.numLevels()))
        AR_ASSERT(AR::Math::Vec2I(pyramid.level(int(level+1)).size() * 2) == pyramid.level(int(level)).size());
    checkMaxPointsPerCell(pyramid.level(0).size());
    const size_t needed = level + 1 + (mConfig.dynamicEnabled && mConfig.gradientOnLowerLevel ? 1 : 0);
    // The level is tested first, so a huge value never reaches the narrowing cast of needed.
    if (level > 7 || !levelsReadable(pyramid, int(needed), "getPointsOnLevel"))
        return;
    mStepTimer.beginSection(true);
    detectCorners(pyramid, int(level), mLevelKeypoints[1], stats, false);
    stats.timeLevel2 = mStepTimer.getDuration(true);
    mLevelKeypoints[0].swap(mLevelKeypoints[1]);
}

// Clearing the level lists matters because a pipeline may return early; selectResults would
// otherwise pick corners from the previous image.
void FASTHarris::beginDetection(const ImagePyramid& pyramid, STATS& stats) {
    checkMaxPointsPerCell(pyramid.level(0).size());
    mTotalTimer.beginSection(true);
    stats = STATS{};
    mKeypoints.clear();
    mScores.clear();
    for (auto& v : mLevelKeypoints)
        v.clear();
}

// Common frame for the detect calls: lock, reset, run the pipeline, select, then store the total
// time. The lock spans all of it because the steps pass data through member buffers.
// beginDetection resets stats, so nothing written to them earlier survives.
template <typename PIPELINE>
void FASTHarris::runDetection(const ImagePyramid& pyramid, STATS& stats, bool useGrid, PIPELINE&& pipeline) {
    ScopedLock lock(mLock);
    beginDetection(pyramid, stats);
    pipeline();
    selectResults(pyramid, stats, useGrid);
    stats.totalTime = mTotalTimer.getDuration(true);
}

// Reduces the level-0 corners to the final keypoints and scores. With the grid, corners are first
// filtered per cell and cut again only if too many remain; without it, a single cut to maxPoints
// is made.
void FASTHarris::selectResults(const ImagePyramid& pyramid, STATS& stats, bool useGrid) {
    const KeypointVector& k0 = mLevelKeypoints[0];
    const Math::Vec2I size = pyramid.level(0).size();
    if (useGrid) {
        filterAgainstGrid(k0, size, stats);
        // With maxPoints at 300, 300 survivors still go through the second filter, while 299 are
        // taken over as they are.
        if (int(mFilter.filteredNewCoords.size()) >= mConfig.maxPoints) {
            filterAgainstMaxWithGrid(mFilter.filteredNewCoords, mFilter.filteredNewScores, size, mConfig.maxPoints,
                                     mKeypoints, mScores);
        } else {
            mKeypoints = mFilter.filteredNewCoords;
            mScores = mFilter.filteredNewScores;
        }
        return;
    }
    filterAgainstMax(k0, mConfig.maxPoints, mKeypoints, mScores);
}

void FASTHarris::detect(const ImagePyramid& pyramid, STATS& stats, bool useGrid) {
    // Capturing by reference is fine because runDetection calls the lambda before it returns.
    runDetection(pyramid, stats, useGrid, [&] { getPoints(pyramid, stats); });
}

void FASTHarris::detectOnLevel(const ImagePyramid& pyramid, unsigned int level, STATS& stats, bool useGrid) {
    runDetection(pyramid, stats, useGrid, [&] { getPointsOnLevel(pyramid, level, stats); });
}

namespace {

// Shared by all detectors in the process, so their dumps get different frame numbers.
std::atomic<unsigned long> gDumpFrame{0};

// As RGB565 this is red 31, green 32 and blue 16. toRgb565 gives grey pixels equal red and blue,
// so no grey level can look like a mark.
const unsigned short kMark = 0xFC10;

void toRgb565(const Image8& grey, Image<unsigned short>& out) {
    out.allocPixels(grey.size());
    out.setFormat(Common::RGB565);
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x) {
            const unsigned g = grey.atInternal(x, y);
            // Keeps the top 5, 6 and 5 bits of the grey value: 200 becomes 25, 50 and 25, packed
            // as 0xCE59.
            out.atInternal(x, y) = static_cast<unsigned short>(((g >> 3) << 11) | ((g >> 2) << 5) | (g >> 3));
        }
}

void drawMark(Image<unsigned short>& im, int x, int y) {
    // The arms reach two pixels each way. In an image 10 wide, x may be 2 to 7; marks closer to
    // the border are dropped whole rather than clipped.
    if (!(x > 1 && x < im.width() - 2 && y > 1 && y < im.height() - 2))
        return;
    for (int d = -2; d <= 2; ++d) {
        im.atInternal(x + d, y) = kMark;
        im.atInternal(x, y + d) = kMark;
    }
}

// The format must hold exactly one conversion for an unsigned long. Frame 7 gives names such as
// dump/FASTHARRIS_0007_level0.pgm, and snprintf cuts a name off after 127 characters.
Common::Path framePath(const char* format, unsigned long frame) {
    char name[128];
    std::snprintf(name, sizeof name, format, frame);
    return Common::Path(name);
}

} // namespace

// Writes a plain grey image and a marked colour image for each level that has corners, then one
// more with the final keypoints. It reads the member lists without taking mLock, so no detection
// may run on this object meanwhile.
void FASTHarris::dumpCornersToBitmaps(const ImagePyramid& pyramid) {
    static const char* const pgmNames[3] = {"dump/FASTHARRIS_%04lu_level0.pgm", "dump/FASTHARRIS_%04lu_level1.pgm",
                                            "dump/FASTHARRIS_%04lu_level2.pgm"};
    static const char* const bmpNames[3] = {"dump/FASTHARRIS_%04lu_level0.bmp", "dump/FASTHARRIS_%04lu_level1.bmp",
                                            "dump/FASTHARRIS_%04lu_level2.bmp"};
    // Taken at the start, so that calls from several threads never share a number.
    const unsigned long frame = gDumpFrame.fetch_add(1);
    Image<unsigned short> canvas;
    for (int L = 2; L >= 0; --L) {
        const KeypointVector& kps = mLevelKeypoints[L];
        // Corners left from a deeper earlier detection have no pixels here.
        if (kps.empty() || L >= pyramid.numLevels())
            continue;
        const Image8& level = pyramid.level(L);
        ImageIO::writePGM(framePath(pgmNames[L], frame), level, false);
        toRgb565(level, canvas);
        // No validity test is made here, so corners that the masked path keeps as invalid are
        // passed on as well.
        for (const Keypoint& k : kps)
            drawMark(canvas, k.pos(0), k.pos(1));
        ImageIO::writeBMP(framePath(bmpNames[L], frame), canvas, true);
    }
    if (!mKeypoints.empty() && pyramid.numLevels() > 0) {
        toRgb565(pyramid.level(0), canvas);
        // Final positions are floats and get cut to whole pixels, so 12.9 is marked in column 12.
        for (const Math::Vec2F& p : mKeypoints)
            drawMark(canvas, int(p(0)), int(p(1)));
        ImageIO::writeBMP(framePath("dump/FASTHARRIS_%04lu.bmp", frame), canvas, true);
    }
}

} // namespace CV
} // namespace AR
