// Finds an 8x8 grey template inside a search area of an 8-bit image. The area
// is a raster shape around an integer centre; every position inside is scored
// by SSD, mean-removed SSD or normalised cross-correlation, all from two
// summed-area tables and one dot product per position in integer arithmetic.
//
// findBest gives the refined best position, findAll every local maximum
// above a threshold; the batched forms match many templates at once (NCC
// only) with the vector kernel and four worker matchers. A matcher serves one
// thread at a time; after a call its first search area, tables and matches
// stay readable until the next call. Buffers only grow.
#pragma once

#include "AR/CV/Fitting.h"
#include "AR/CV/Image/Image.h"
#include "AR/CV/Image/RasterShape.h"
#include "AR/CV/Image/SmallImage.h"
#include "AR/Common/SmallVector.h"
#include "AR/Common/Vector.h"
#include "AR/Math/Matrix.h"
#include "AR/Math/Vector.h"

#include <atomic>
#include <cstdint>

namespace AR {
namespace CV {

using RasterShapePtr = const RasterShape*;

class PatchMatch8x8 {
public:
    // Outcome codes; findBest returns them as floats, told from a score
    // (-128 .. 128) by their value. The order is fixed: callers map r to -1000 - r.
    enum RESULT : int32_t {
        OK = -1000,
        AREA_TOO_LARGE = -1001,
        CLIPPING = -1002,
        NO_GOOD_MATCH = -1003,
        HIGH_MEAN_RATIO = -1004,
        HIGH_CONTRAST_RATIO = -1005,
        LOW_PATCH_CONTRAST = -1006,
        LOW_IMAGE_CONTRAST = -1007,
        INVALID_METHOD = -1008,
        INVALID_SEARCH_REGION = -1009,
        KPE_ERROR = -1010,
    };

    enum METHOD : int32_t { SSD = 0, SSD_MEAN_REMOVED = 1, NCC = 2 };

    enum FLAGS : uint8_t {
        FLAG_INTEGER_NCC = 1,    // NCC scores truncated toward zero
        FLAG_BORDER_REPLACES = 2, // a border peak beating every interior match replaces them
        FLAG_NOISE_COV = 4,      // measurement-noise covariance in findAll NCC searches
        FLAG_BORDER_MAXIMA = 8,  // local maxima on the area's border are matches too
    };

    struct CONFIG {
        METHOD method;
        float minScore;         // refine when reached; above 128 refinement is off
        float maxMeanRatio;     // larger/smaller mean; <= 0 off
        float maxContrastRatio; // larger/smaller standard deviation; <= 0 off
        int32_t minContrast;    // grey-level standard deviation of template and window
        int32_t min12x11Pixels; // positions needed for the 12x11 block path
        float noiseScoreScale;  // image noise of the covariance (8 x grey-level sigma)
        uint8_t flags;
    };

    struct SearchArea {
        Common::Vector<Math::Vec2I> spans; // one per row minY..maxY: first, last column
        int32_t minX = 0, maxX = 0, minY = 0, maxY = 0;
        int32_t numPixels = 0;
        int32_t fillPercentage = 0;
        int height() const { return maxY - minY + 1; }
        int width() const { return maxX - minX + 1; }
    };

    struct Match {
        Math::Vec2F position;
        float score;
        Math::Matrix<float, 2, 2> measNoiseCov;
    };

    struct Sums {
        int32_t sum;
        int32_t sumSquared;
    };

    using Patch = SmallImage<unsigned char, 8, 8>;
    using MatchSmallVector = Common::SmallVector<Match, 8>;
    using MatchVector = Common::Vector<Match>;

    struct FindBestNCCCallbackData {
        std::atomic<uint32_t>* nextPatch;
        uint32_t numPatches;
        float threshold;
        PatchMatch8x8* matchers;
        const int32_t* dots;
        const Common::Vector<SearchArea>* areas;
        const Image8* image;
        const Patch* patches;
        const Math::Vec2I* centers;
        const RasterShapePtr* shapes;
        const CONFIG* config;
        Match* bestMatches;
        MatchSmallVector* allMatches;
        const RESULT* results;
    };

    // The standard normal distribution function and density / distribution
    // at z = -6.0 + 0.1 i, i = 0..120, filled from double precision at start-up.
    struct LookupTable {
        float values[121];
        float operator[](int i) const { return values[i]; }
    };
    static const LookupTable cdfGaussLookupTable;
    static const LookupTable pdfDivCdfLookupTable;

    PatchMatch8x8();

    float findBest(const Image8& image, const Patch& patch, const Math::Vec2I& center, const RasterShape& shape,
                   const CONFIG& config, Math::Vec2F& position);
    RESULT findAll(const Image8& image, const Patch& patch, const Math::Vec2I& center, const RasterShape& shape,
                   const CONFIG& config, float threshold);

    RESULT findBestBatched(const Image8& image, const Patch* patches, const Math::Vec2I* centers,
                           const RasterShapePtr* shapes, const CONFIG& config, uint32_t numPatches, Match* out);
    RESULT findAllBatched(const Image8& image, const Patch* patches, const Math::Vec2I* centers,
                          const RasterShapePtr* shapes, const CONFIG& config, uint32_t numPatches, float threshold,
                          MatchSmallVector* out);
    RESULT findBestBatchedRef(const Image8& image, const Patch* patches, const Math::Vec2I* centers,
                              const RasterShapePtr* shapes, const CONFIG& config, uint32_t numPatches, Match* out);
    RESULT findAllBatchedRef(const Image8& image, const Patch* patches, const Math::Vec2I* centers,
                             const RasterShapePtr* shapes, const CONFIG& config, uint32_t numPatches, float threshold,
                             MatchSmallVector* out, RESULT* results);

    static void calculateSearchArea(const RasterShape& shape, SearchArea& area);

    float findBestSSD(const Image8& image, const Patch& patch, const Math::Vec2I& center, const CONFIG& config,
                      const SearchArea& area, Math::Vec2F& position);
    float findBestNCC(const Image8& image, const Patch& patch, const Math::Vec2I& center, const CONFIG& config,
                      const SearchArea& area, const int32_t* dots, Math::Vec2F& position);
    RESULT findAllSSD(const Image8& image, const Patch& patch, const Math::Vec2I& center, const CONFIG& config,
                      const SearchArea& area, float threshold);
    RESULT findAllNCC(const Image8& image, const Patch& patch, const Math::Vec2I& center, const CONFIG& config,
                      const SearchArea& area, const int32_t* dots, float threshold);

    RESULT createImageAndPatchStatistics(const Image8& image, const Patch& patch, const Math::Vec2I& center,
                                         const CONFIG& config, const SearchArea& area);
    int searchImageSSD(const Image8& image, const Patch& patch, const Math::Vec2I& center, const CONFIG& config,
                       const SearchArea& area, Math::Vec2I& best);
    bool searchImageNCC(const Image8& image, const Patch& patch, const Math::Vec2I& center, const CONFIG& config,
                        const SearchArea& area, const int32_t* dots, Math::Vec2I* best,
                        Math::Matrix<float, 2, 2>* cov);
    RESULT checkStatistics(const CONFIG& config, const SearchArea& area, const Math::Vec2I& position) const;

    // The SSD score of a sum of squared differences: 128 - (sqrt(ssd >> 6) + 0.5), at least -127.
    static float ssdScore(uint32_t ssd);
    static Sums getPatchSums(const Patch& patch);
    Sums getImageSums(int x, int y) const;
    static float getNormalizerNCC(const Sums& sums);
    float calcScoreNCC(int x, int y, float patchNorm, bool integerScore) const;

    bool buildSummedAreaTables(const Image8& image, const Math::Vec2I& nMin, const Math::Vec2I& nMax);
    void checkScratchSpace(int width, int height);
    static bool shallDo12x11(const CONFIG& config, const SearchArea& area);
    static bool isSearchAreaInsideImage(const Math::Vec2I& center, const SearchArea& area,
                                        const Math::Vec2I& imageSize, bool fastPath);

    // Refinement, suppression, border peaks and the noise covariance.
    void refineToSubPixelSSD(const SearchArea& area, const Math::Vec2I& position, float score,
                             Math::Vec2F& offset) const;
    void refineToSubPixelNCC(const SearchArea& area, const Math::Vec2I& position, float patchNorm,
                             bool integerScore, Math::Vec2F& offset) const;
    void supressNonMaxSSD(const SearchArea& area, float threshold, MatchVector& list) const;
    void supressNonMaxNCC(const SearchArea& area, float threshold, MatchVector& list) const;
    void findMaximumBorderNCC(const SearchArea& area, float threshold, const CONFIG& config,
                              MatchVector& list) const;
    void calculateMeasNoiseCov(Math::Matrix<float, 2, 2>& cov, const SearchArea& area, float invMeanStd,
                               int count, float patchNorm, Common::Vector<int32_t>& varTable, float maxNcc,
                               const CONFIG& config) const;

    RESULT prepareBatch(const Math::Vec2I* centers, const RasterShapePtr* shapes, const Math::Vec2I& imageSize,
                        const CONFIG& config, uint32_t numPatches);
    static void findNCCCallback(FindBestNCCCallbackData& data, unsigned job);

    template <class T>
    using AlignedVector = Common::Vector<T, Common::VectorGrowDoubling<16>, Common::VectorAllocAligned<16>>;

    Common::Vector<SearchArea> searchAreas;
    int32_t tableWidth = 0;
    int32_t tableHeight = 0;
    AlignedVector<uint32_t> sumTable;
    AlignedVector<uint32_t> sqSumTable;
    AlignedVector<uint32_t> ssdTable;
    AlignedVector<int32_t> nccNumTable;
    AlignedVector<int32_t> rowDots;
    AlignedVector<int32_t> blockDots;
    Common::Vector<int32_t> imageVarTable;
    AlignedVector<float> nccScoreTable;
    int32_t patchSum = -1;
    int32_t patchSumSq = -1;
    int32_t method = 3;
    AlignedVector<uint32_t> batchPositions;
    Common::Vector<int32_t, Common::VectorGrowDoubling<16>, Common::VectorAllocAligned<256>> batchDots;
    MatchVector matches;
    Common::Vector<RESULT> batchResults;

private:
    int tableIndex(const SearchArea& area, int x, int y) const { return (x - area.minX) + tableWidth * (y - area.minY); }
    bool dotsOfSpan(const Image8& image, const Patch& patch, const Math::Vec2I& center, const SearchArea& area,
                    const int32_t* block, int row, const int32_t*& dots);
    static void sortMatches(MatchVector& list);
};

// True when a has the strictly higher score; lists are sorted best first.
bool sortByScore(const PatchMatch8x8::Match& a, const PatchMatch8x8::Match& b);

} // namespace CV
} // namespace AR
