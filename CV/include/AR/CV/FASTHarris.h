// AR::CV::FASTHarris: the corner detector. It finds FAST corners on the
// coarsest pyramid level its configuration names (1 to 3 levels), carries them
// down to level 0 while each is verified and moved to its strongest Harris
// response in a 5 x 5 window, and hands back at most maxPoints corners, spread
// over an 8 x 6 grid or simply the strongest. Thresholds are fixed per level
// or chosen per cell from the cell's average gradient ("dynamic").
//
// The detector keeps a reference to the caller's CONFIG (which must outlive
// it; changes take effect at the next call) and writes maxPointsPerCell back
// once when it is -1. All working memory is reserved at construction and
// reused. detect and detectOnLevel hold the detector's lock; the other
// operations take none, so a detector is used by one thread at a time.
#pragma once

#include "AR/CV/Image/BitMask.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/InterestPointFilter.h"
#include "AR/CV/TinyHarris.h"
#include "AR/Common/Mutex.h"
#include "AR/Common/Time.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

namespace AR {
namespace CV {

class FASTHarris {
public:
    static constexpr int NUM_CELLS_X = 8;
    static constexpr int NUM_CELLS_Y = 6;
    static constexpr int MAX_RAW_CORNERS = 16384;

    enum MODE : uint8_t { SCENE = 1, OBJECT = 2 };

    struct CONFIG {
        uint8_t mode;
        int32_t numLevels;
        int32_t fastThresholdLevel2;
        int32_t fastThresholdLevel1;
        int32_t fastThresholdLevel0;
        int32_t harrisThreshold;
        int32_t maxPointsPerCell;
        int32_t maxPoints;
        bool dynamicEnabled;
        int32_t lowSigma;
        int32_t lowBarrier;
        int32_t medSigma;
        int32_t medBarrier;
        int32_t highSigma;
        int32_t highBarrier;
        bool gradientOnLowerLevel;
        bool boostSparseCells;
        std::string staticMaskFileName;
        bool useStaticMask;
    };

    struct STATS {
        float totalTime;
        float unused0;
        float unused1;
        float unused2;
        float maskTime;
        float timeLevel2;
        float timeLevel1;
        float timeLevel0;
        float gridTime;
    };

    struct Keypoint {
        Keypoint() : pos(0, 0), cell(0, 0), score(0), valid(true) {}
        Keypoint(const Math::Vec2I& p, int s, const Math::Vec2S& c) : pos(p), cell(c), score(s), valid(true) {
            AR_ASSERT(score >= 0);
        }
        // The sort order: stronger first.
        bool operator()(const Keypoint& a, const Keypoint& b) const { return a.score > b.score; }

        Math::Vec2I pos;
        Math::Vec2S cell;
        int32_t score;
        bool valid;
    };

    using ImagePyramid = CV::ImagePyramid<unsigned char, 8>;
    using KeypointVector = Common::Vector<Keypoint>;
    using KeypointCoordVector = Common::Vector<Math::Vec2F>;
    using ScoreVector = Common::Vector<unsigned int>;
    using AlignedIntVector = Common::Vector<int, Common::VectorGrowConstant<16>, Common::VectorAllocAligned<16>>;
    using ScratchVector =
        Common::Vector<unsigned char, Common::VectorGrowConstant<16>, Common::VectorAllocAligned<16>>;
    using CoordTmpVector = Common::Vector<Math::Vec2I>;
    using Filter = InterestPointFilter<8, 6, 256, 2>;

    explicit FASTHarris(CONFIG& config);
    virtual ~FASTHarris();
    FASTHarris(const FASTHarris&) = delete;
    FASTHarris& operator=(const FASTHarris&) = delete;

    // --- detection pipeline ---
    virtual void detect(const ImagePyramid& pyramid, STATS& stats, bool useGrid);
    virtual void detectOnLevel(const ImagePyramid& pyramid, unsigned int level, STATS& stats, bool useGrid);
    void getPoints(const ImagePyramid& pyramid, STATS& stats);
    void getPointsOnLevel(const ImagePyramid& pyramid, size_t level, STATS& stats);
    void getMaskedPoints(const ImagePyramid& pyramid, STATS& stats);

    virtual const KeypointCoordVector& getKeypoints() const { return mKeypoints; }
    virtual const ScoreVector& getScores() const { return mScores; }

    // maxPointsPerCell -1 becomes 35 above 799 rows, 28 above 599, else 20.
    void checkMaxPointsPerCell(const Math::Vec2I& size);

    // --- selection filters ---
    void filterAgainstGrid(const KeypointVector& keypoints, const Math::Vec2I& size, STATS& stats);
    void filterAgainstMaxWithGrid(const KeypointCoordVector& coords, const ScoreVector& scores,
                                  const Math::Vec2I& size, int maxPoints, KeypointCoordVector& outCoords,
                                  ScoreVector& outScores);
    void filterAgainstMax(const KeypointVector& keypoints, int maxPoints, KeypointCoordVector& outCoords,
                          ScoreVector& outScores);
    void filterPeripheral(const KeypointVector& keypoints, KeypointVector& out, const Math::Vec2I& size);
    void removeDuplicates(const Keypoint* first, const Keypoint* last, const KeypointVector& candidates,
                          KeypointVector& out);

    // --- corner kernels ---
    void getBaseCorners(const Image8& image, const Image8& second, KeypointVector& keypoints);
    void getBaseCornersStatic(const Image8& image, KeypointVector& keypoints);
    void getBaseCornersDynamic(const Image8& image, const Image8& second, KeypointVector& keypoints);
    void getMaskedBaseCorners(const Image8& image, const Image8& second, const Image8& mask,
                              KeypointVector& keypoints, STATS& stats);
    void getMaskedBaseCornersStatic(const Image8& image, const Image8& mask, KeypointVector& keypoints,
                                    STATS& stats);
    void getMaskedBaseCornersDynamic(const Image8& image, const Image8& second, const Image8& mask,
                                     KeypointVector& keypoints, STATS& stats);
    void getFast10CornersInCell(const Image8& image, const Image8& second, const Math::Vec2S& cell,
                                KeypointVector& keypoints);
    void getMaskedFastCornersInCell(int type, const Image8& image, const Image8& second, const Image8& mask,
                                    const Math::Vec2S& cell, KeypointVector& keypoints, CoordTmpVector& coords,
                                    AlignedIntVector& scores, ScratchVector& scratch, BitMask& bitMask);
    void getMaskedFastCornersInCell(int type, const Image8& image, const Image8& second, const Image8& mask,
                                    const Math::Vec2S& cell, KeypointVector& keypoints);
    void getMaskedFast9CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                     const Math::Vec2S& cell, KeypointVector& keypoints);
    void getMaskedFast9CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                     const Math::Vec2S& cell, KeypointVector& keypoints, CoordTmpVector& coords,
                                     AlignedIntVector& scores, ScratchVector& scratch, BitMask& bitMask);
    void getMaskedFast10CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                      const Math::Vec2S& cell, KeypointVector& keypoints);
    void getMaskedFast10CornersInCell(const Image8& image, const Image8& second, const Image8& mask,
                                      const Math::Vec2S& cell, KeypointVector& keypoints, CoordTmpVector& coords,
                                      AlignedIntVector& scores, ScratchVector& scratch, BitMask& bitMask);
    void getMaskedFastCornersStaticInCell(int type, const Image8& image, const Image8& mask,
                                          const Math::Vec2S& cell, int barrier, int columns, int rows,
                                          KeypointVector& keypoints);
    static int getGradientResponse(const unsigned char* pixels, int width, int height, int stride);
    int getBarrierFromAvgGrad(int average) const;
    int getBarrierFromVariance(int variance) const;
    void boostSparseCells(const Image8& image, const Image8& second, bool masked);

    // --- Harris verification ---
    bool verifyKeypoint(const Image8& image, const Math::Vec2I& position, Math::Vec2I& refined, int& score,
                        const int& threshold);
    void verifyKeypointsLambda(const Image8& image, const KeypointVector& input, KeypointVector& output,
                               bool scale);
    static void captureAndCall(const Image8& image, const KeypointVector& input, KeypointVector& output,
                               bool scale, FASTHarris* detector);
    static void callBackForMT(void* record);
    void verifyKeypoints(const Image8& image, const KeypointVector& input, KeypointVector& output, bool scale);
    void verifyKeypointsInPlace(const Image8& image, KeypointVector& keypoints, bool scale);

    // --- debug output: files under the relative directory "dump" ---
    void dumpCornersToBitmaps(const ImagePyramid& pyramid);

    // The working keypoints of levels 0 (the final set), 1 and 2.
    const KeypointVector& levelKeypoints(int level) const { return mLevelKeypoints[level]; }
    KeypointVector& levelKeypoints(int level) { return mLevelKeypoints[level]; }
    Filter& interestPointFilter() { return mFilter; }
    const Filter& interestPointFilter() const { return mFilter; }
    int fastThreshold() const { return mFastThreshold; }

protected:
    // Per-cell limit from the image, total timer started, statistics and all
    // keypoint lists emptied: the start of every detection.
    void beginDetection(const ImagePyramid& pyramid, STATS& stats);

    Filter mFilter;
    KeypointCoordVector mKeypoints;
    ScoreVector mScores;
    CoordTmpVector coordsTmp;
    AlignedIntVector scoresTmp;
    KeypointVector mLevelKeypoints[3];
    KeypointVector mCellNew;
    KeypointVector mCellVerified;
    ScratchVector mScratch;
    int mFastThreshold;
    Common::Timing mMaskTimer;
    Common::Timing mStepTimer;
    Common::Timing mTotalTimer;
    // Re-centres corners on the strongest 5 x 5 response (the robust detector's verification).
    TinyHarris mTinyHarris;
    BitMask mBitMask;
    CONFIG& mConfig;
    Common::Mutex mLock;

private:
    struct CellRegion {
        int x0, y0, cw, ch, rw, rh;
    };
    static CellRegion cellRegion(const Image8& image, int cx, int cy, int columns, int rows, int regionBase,
                                 int margin);
    void sizeScratch(ScratchVector& scratch, int rows);
    int cellBarrier(const Image8& image, const Image8& second, const CellRegion& r, int cx, int cy,
                    int fullResColumns);
    void runLevelPipeline(const ImagePyramid& pyramid, STATS& stats, bool masked);
    void detectCorners(const ImagePyramid& pyramid, int level, KeypointVector& out, STATS& stats, bool masked);
    void selectResults(const ImagePyramid& pyramid, STATS& stats, bool useGrid);
    // Lock, reset results and stats, run the pipeline, select, time the call.
    template <typename PIPELINE>
    void runDetection(const ImagePyramid& pyramid, STATS& stats, bool useGrid, PIPELINE&& pipeline);
    // The masked FAST-9 or FAST-10 call on a region; corners appended with cell.
    void maskedFast(int type, const Image8& image, const CellRegion& r, int barrier, const Math::Vec2S& cell,
                    KeypointVector& keypoints, CoordTmpVector& coords, AlignedIntVector& scores,
                    ScratchVector& scratch, BitMask& bitMask);
    bool levelsReadable(const ImagePyramid& pyramid, int needed, const char* function) const;

    // Reused scratch of the selection filters.
    KeypointVector mCellLists[NUM_CELLS_X * NUM_CELLS_Y];
    KeypointVector mSortTmp;
    KeypointVector mDupRange;
};

} // namespace CV
} // namespace AR
