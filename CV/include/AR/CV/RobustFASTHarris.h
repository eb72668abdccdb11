// AR::CV::RobustFASTHarris: an incremental corner detector for trackers. Given
// the points a tracker already follows, it looks for new corners only in the
// cells of an 8 x 6 grid that hold few of them, keeps new corners off the
// tracked points and each other with a pixel mask, verifies and re-centres
// them with a tiny Harris search, scores them by how well their patch could
// be tracked and leaves at most the missing number of corners, spread over
// the cells, in the base detector's result lists.
//
// The base detector's configuration is held by reference and must outlive
// the detector. The masks keep the size of the first update until the image
// size or the mask level changes. One thread at a time.
#pragma once

#include "AR/CV/FASTHarris.h"
#include "AR/CV/GridSort.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/PatchMatch8x8.h"
#include "AR/Common/FlatSet.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Vector.h"

#include <cstdint>
#include <string>

namespace AR {
namespace CV {

// Position keys hash to themselves.
struct UInt16_hash {
    uint32_t operator()(uint32_t key) const { return key; }
};

class RobustFASTHarris : public FASTHarris {
public:
    static constexpr int NUM_CELLS_X = 8;
    static constexpr int NUM_CELLS_Y = 6;

    // Position keys of the duplicate removal. They are 32-bit so that cells
    // wider than the 16-bit key range cannot alias two positions.
    using UInt16Set = Common::FlatSet<uint32_t, UInt16_hash>;
    using Vec2FVector = Common::Vector<Math::Vec2F>;

    struct ImageCell {
        ImageCell() { coordSet.reserve(128); }
        bool needsUpdate = false;
        KeypointVector fastKeypoints;
        KeypointVector keypoints;
        KeypointVector scratchKeypoints;
        int32_t numDuplicates = 0;
        UInt16Set coordSet;
        Math::Vec2S cellPos{0, 0};
        Common::Vector<Math::Vec2I> trackedPoints;
        int32_t numTracked = 0;
        int32_t framesSinceUpdate = 0;
    };

    struct DetectorConfig {
        int32_t trackabilityThreshold = 20;
        int32_t trackabilityMethod = 2;
        int32_t trackabilityLevel = 0;
        int32_t trackabilityMinContrast = 3;
        int32_t cellUpdateInterval = 1;
        int32_t spare = 3;
        int32_t cellPointLimit = 20;
        int32_t maskLevel = 1;
        int32_t maskSize = 5;
        int32_t verifyCorners = 1;
        int32_t denoise = 0;
        int32_t detectOnHalfResolution = 0;
        int32_t trackabilityBlur = 0;
        int32_t fillEmptyCells = 0;
        int32_t scoreMode = 0;
        int32_t useGridSort = 0;
        int32_t debugPointX = -1;
        int32_t debugPointY = -1;
    };

    struct DefaultConfig {
        DetectorConfig detector;
        FASTHarris::CONFIG base;
    };

    explicit RobustFASTHarris(FASTHarris::CONFIG& config);
    ~RobustFASTHarris() override;

    static DefaultConfig getDefaultConfig();

    void reset();
    void countFeatures(const Vec2FVector& trackedPoints, const Math::Vec2I& imageSize);
    unsigned findCellsToUpdate(const DetectorConfig& config);
    void fillEmptyMask(int level);
    void generateMaskFromTrackedPoints(const Vec2FVector& trackedPoints, int level, int maskSize);
    bool doMaskingPoint3x3(const Math::Vec2I& pos, int level, bool onlyIfFree);
    bool doMaskingPoint5x5(const Math::Vec2I& pos, int level, bool onlyIfFree);
    void filterAgainstMask(KeypointVector& keypoints, int level, int maskSize, unsigned maxCount,
                           KeypointVector& scratch);
    static void allowOnlySinglePoint(KeypointVector& keypoints, const Math::Vec2I& pos);
    static bool isClose(const Keypoint& keypoint, const Math::Vec2I& pos, int radius);
    static Math::Vec2I getCoord(const Keypoint& keypoint) { return keypoint.pos; }
    static Math::Vec2I getCoord(const Math::Vec2I& pos) { return pos; }
    void writeCornersToPngFile(const std::string& fileName, const Image8& image, const Vec2FVector& points);
    // The picture of writeCornersToPngFile: the grey image in RGB565 with a plus sign on every point.
    static void drawCorners(const Image8& image, const Vec2FVector& points, Image16& picture);

    // The detector's working entry: new corners into getKeypoints / getScores.
    void update(const ImagePyramid& pyramid, const Vec2FVector& trackedPoints, unsigned int maxTotalPoints,
                const DetectorConfig& config);
    void detectCell(ImageCell& cell, const DetectorConfig& config, const Math::Vec2I& cellSize, const Image8& image0,
                    const Image8& image1, const Image8& image2, CoordTmpVector& coords, AlignedIntVector& scores,
                    ScratchVector& scratch, PatchMatch8x8& matcher, BitMask& bitMask, int maxPerCell);
    void verifyKeypoints(const Image8& image, const KeypointVector& input, KeypointVector& output, bool upscale);
    int removeDuplicates(UInt16Set coordSet, KeypointVector& keypoints, const Math::Vec2S& cellPos,
                         const Math::Vec2I& cellSize, KeypointVector& scratch);
    // Step 8 of the update: the chosen cells' corners as candidates, one per cell and
    // pass cut to the budget, or all of them in cell order for the grid sort.
    static void mergeCells(const Common::Vector<ImageCell>& cells, const Common::Vector<unsigned int>& chosen,
                           unsigned budget, bool useGridSort, Common::Vector<Math::Vec2I>& positions,
                           Common::Vector<int>& scores);
    // The final score of scoreMode 1 (corner score) or 2 (trackability x corner / 32).
    static int combinedScore(int scoreMode, int trackability, int corner) {
        return scoreMode == 1 ? corner : trackability * (corner / 32);
    }
    void detectOnEmptyCells(const Vec2FVector& trackedPoints, const Image8& image, const DetectorConfig& config,
                            Common::Vector<Math::Vec2I>& positions, Common::Vector<int>& scores);

    // Trackability: how little the patch of each keypoint resembles its shifted neighbours.
    void scoreByTrackability(const Image8& image, KeypointVector& keypoints, int method, int level, int minContrast,
                             bool blur, PatchMatch8x8& matcher);
    void scoreByMultiLevelTrackability(Common::Vector<const Image8*> images, KeypointVector& keypoints, bool blur,
                                       bool singleLevel, int level);
    void testTrackability(const Image8& image, int level, int minScoreGap, int searchRadius, int minMatchScore,
                          KeypointVector& keypoints);

    const Image8& mask() const { return mMask; }
    const Image8& emptyMask() const { return mEmptyMask; }
    const Common::Vector<ImageCell>& cells() const { return mCells; }
    Common::Vector<ImageCell>& cells() { return mCells; }
    const Common::Vector<unsigned int>& cellsToUpdate() const { return mCellsToUpdate; }

private:
    template <int HALF>
    bool maskPoint(const Math::Vec2I& pos, int level, bool onlyIfFree);

    Image8 mMask;
    Image8 mEmptyMask;
    GridSort<8, 6, 100> mGridSort;
    Common::Vector<unsigned int> mCellsToUpdate;
    Common::Vector<ImageCell> mCells;
    int mMaskLevel = -1; // the level the masks were built for
};

} // namespace CV
} // namespace AR
