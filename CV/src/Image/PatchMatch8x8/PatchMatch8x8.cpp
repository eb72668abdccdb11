/*
 * Finds where an 8x8 template fits in an image, over the positions of a rasterized search shape
 * around a centre. findBest and findAll turn the shape into row spans, then
 * createImageAndPatchStatistics checks the borders, builds summed-area tables and measures the
 * template. The search combines those sums with dot products from the kernels into an SSD or NCC
 * value per position, and results that score high enough are refined below pixel level. Tables,
 * template sums and matches are members overwritten by the next search, so one object serves one
 * search at a time.
 */
#include "AR/CV/Image/PatchMatch8x8.h"

#include "AR/Common/Logger.h"

#include <rapvis_patch.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace AR {
namespace CV {

namespace {

// Sum of squared deviations from the mean, that is 64 times the variance. With 32 pixels of 100
// and 32 of 110, sum is 6720 and sumSquared 707200, so the result is 707200 - 705600 = 1600, a
// variance of 25. A flat patch gives exactly 0. The largest sum, 16320, still squares within 32
// bits.
int32_t scaledVariance(const PatchMatch8x8::Sums& s) {
    return s.sumSquared - static_cast<int32_t>((static_cast<uint32_t>(s.sum) * static_cast<uint32_t>(s.sum)) >> 6);
}

// The area's spans must match its rows and stay inside its column range, or
// the tables would be read outside the window they were built for.
bool isUsableArea(const PatchMatch8x8::SearchArea& a) {
    if (a.spans.empty() || a.numPixels <= 0 || a.height() != static_cast<int>(a.spans.size())) return false;
    for (const Math::Vec2I& s : a.spans)
        if (s(0) < a.minX || s(1) > a.maxX) return false;
    return true;
}

} // namespace

// Slot 0 must exist from the start: findBest and findAll write their area there, and the batch
// calls use it as the shared area.
PatchMatch8x8::PatchMatch8x8() { searchAreas.resize(1); }

bool sortByScore(const PatchMatch8x8::Match& a, const PatchMatch8x8::Match& b) { return a.score > b.score; }

void PatchMatch8x8::sortMatches(MatchVector& list) {
    if (list.size() >= 2) std::sort(list.begin(), list.end(), sortByScore);
}

// Turns an SSD into a score that grows with similarity. An SSD of 6400 is 100 per pixel, a root of
// 10 and a score of 117.5; identical patches reach 127.5. The largest possible difference, 255 per
// pixel, would give -127.5 and is raised to -127.
float PatchMatch8x8::ssdScore(uint32_t ssd) {
    const float score = 128.0f - (std::sqrt(static_cast<float>(ssd >> 6)) + 0.5f);
    return score < -127.0f ? -127.0f : score;
}

void PatchMatch8x8::calculateSearchArea(const RasterShape& shape, SearchArea& area) {
    const Math::Vec2I mm = shape.getMinMaxY();
    area.minY = mm(0);
    area.maxY = mm(1);
    shape.rasterize(area.spans, area.minX, area.maxX);
    AR_ASSERT(area.height()==static_cast<int>(area.spans.size()));
    int n = 0;
    // Spans are inclusive at both ends and hold offsets from the search centre, so -2..4 counts as
    // 7 positions.
    for (const Math::Vec2I& s : area.spans) n += s(1) - s(0) + 1;
    area.numPixels = n;
    const int cells = area.height() * area.width();
    area.fillPercentage = (n > 0 && cells > 0) ? n * 100 / cells : 0;
}

// Decides whether one kernel call for a block of 12 by 11 positions replaces a call per row. The
// area has to fit the block and hold at least min12x11Pixels positions.
bool PatchMatch8x8::shallDo12x11(const CONFIG& config, const SearchArea& area) {
    return area.maxX - area.minX < 12 && area.maxY - area.minY < 11 && area.numPixels >= config.min12x11Pixels;
}

bool PatchMatch8x8::isSearchAreaInsideImage(const Math::Vec2I& c, const SearchArea& area, const Math::Vec2I& size,
                                            bool fastPath) {
    if (fastPath) {
        // The block kernel covers 12 by 11 positions however small the area is. Its last patch
        // reaches x0 + 11 + 3 and y0 + 10 + 3, which must lie inside the image, hence 14 and 13.
        const int x0 = c(0) + area.minX, y0 = c(1) + area.minY;
        return x0 >= 4 && x0 < size(0) - 14 && y0 >= 4 && y0 < size(1) - 13;
    }
    // A patch reaches 4 pixels back and 3 forward from its position. The fourth pixel forward is
    // needed as well, because dotsOfSpan may ask for one position past the end of a span.
    return c(0) + area.minX - 4 >= 0 && c(1) + area.minY - 4 >= 0 && c(0) + area.maxX + 4 < size(0) &&
           c(1) + area.maxY + 4 < size(1);
}

// Grows the tables to at least width * height entries, with a quarter in reserve. It compares with
// the dimensions of the previous search, so the caller must update tableWidth and tableHeight only
// after this call.
void PatchMatch8x8::checkScratchSpace(int width, int height) {
    const uint32_t n = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    if (sumTable.size() < n) {
        const uint32_t grown = n * 5 / 4;
        sumTable.resize(grown);
        sqSumTable.resize(grown);
        ssdTable.resize(grown);
        nccNumTable.resize(grown);
    }
    if (rowDots.size() < static_cast<uint32_t>(width + 3)) rowDots.resize(static_cast<uint32_t>(width + 3) * 5 / 4);
    if (width != tableWidth || height != tableHeight) {
        // Row 0 and column 0 of a summed-area table stand for empty sums, which getImageSums reads
        // for patches at the edge. Another width moves column 0 to other entries, so both are
        // zeroed again when the dimensions change.
        for (int i = 0; i < width; ++i) sumTable[uint32_t(i)] = sqSumTable[uint32_t(i)] = 0;
        for (int j = 0; j < height; ++j) sumTable[uint32_t(j * width)] = sqSumTable[uint32_t(j * width)] = 0;
    }
}

// Fills the sum tables for the pixels from nMin up to, but not including, nMax. Small windows take
// fixed-size kernels: 5 by 5 positions need 12 by 12 pixels and a 13 by 13 table. Such a kernel
// covers its full block whatever the window size, so the image must extend past that block, or the
// general branch does the work. The tableWidth set here is the row length for later lookups.
bool PatchMatch8x8::buildSummedAreaTables(const Image8& image, const Math::Vec2I& nMin, const Math::Vec2I& nMax) {
    const int areaW = nMax(0) - nMin(0), areaH = nMax(1) - nMin(1);
    if (!AR_CHECK(nMin(0)>=0 && nMin(1)>=0 && nMin(0)+areaW<=image.width() && nMin(1)+areaH<=image.height()))
        return false;
    const uint8_t* origin = image.pixels() + nMin(1) * image.stride() + nMin(0);
    const uint32_t w = uint32_t(image.width()), h = uint32_t(image.height()), stride = uint32_t(image.stride());
    int32_t status;
    if (areaW <= 12 && areaH <= 12 && image.width() > nMin(0) + 12 && image.height() > nMin(1) + 12) {
        checkScratchSpace(13, 13);
        status = rvsIntegratePatch12x12u8_v2(image.pixels(), w, h, stride, uint32_t(nMin(0)), uint32_t(nMin(1)),
                                             reinterpret_cast<int32_t*>(sumTable.data()),
                                             reinterpret_cast<int32_t*>(sqSumTable.data()));
        tableWidth = tableHeight = 13;
    } else if (areaW <= 18 && areaH <= 18 && image.width() > nMin(0) + 18 && image.height() > nMin(1) + 18) {
        checkScratchSpace(19, 19);
        status = rvsIntegratePatch18x18u8_v2(image.pixels(), w, h, stride, uint32_t(nMin(0)), uint32_t(nMin(1)),
                                             reinterpret_cast<int32_t*>(sumTable.data()),
                                             reinterpret_cast<int32_t*>(sqSumTable.data()));
        tableWidth = tableHeight = 19;
    } else {
        checkScratchSpace(areaW + 2, areaH + 1);
        status = rvsIntegratePatchu8_v3(origin, stride, uint32_t(areaW), uint32_t(areaH), uint32_t(areaW + 2),
                                        sumTable.data(), sqSumTable.data(), uint32_t(areaW + 2) * 4u);
        tableWidth = areaW + 2;
        tableHeight = areaH + 1;
    }
    return AR_CHECK(status == 0);
}

PatchMatch8x8::Sums PatchMatch8x8::getPatchSums(const Patch& patch) {
    AR_ASSERT(reinterpret_cast<std::uintptr_t>(patch.pixels())%16 == 0);
    uint16_t sum = 0;
    uint32_t sq = 0;
    // 64 pixels of 255 add up to 16320, so 16 bits are enough for the sum.
    rvsIntegrateImageLine64u8(patch.pixels(), &sum, &sq);
    return Sums{int32_t(sum), int32_t(sq)};
}

// Sums of the 8x8 patch at table position (x, y), where (0, 0) is the top-left position of the
// search area. Each sum takes four corner lookups: bottom right minus top right minus bottom left
// plus top left. A position outside the tables yields zeros.
PatchMatch8x8::Sums PatchMatch8x8::getImageSums(int x, int y) const {
    const int x0 = x, y0 = y, x1 = x + 8, y1 = y + 8;
    if (!AR_CHECK(x0>=0 && y0>=0 && x1<tableWidth && y1<tableHeight)) return Sums{0, 0};
    const int W = tableWidth;
    const uint32_t* T = sumTable.data();
    const uint32_t* Q = sqSumTable.data();
    const int a = y1 * W + x1, b = y0 * W + x1, c = y1 * W + x0, d = y0 * W + x0;
    const int32_t sum = int32_t(T[a] - T[b] - T[c] + T[d]);
    const int32_t sumSquared = int32_t(Q[a] - Q[b] - Q[c] + Q[d]);
    AR_ASSERT(sum>=0 && sum<=tableWidth*tableHeight*255);
    AR_ASSERT(sumSquared>=0 && sumSquared<=tableWidth*tableHeight*255*255);
    return Sums{sum, sumSquared};
}

// Inverse root of 64 times the variance, so that the NCC numerator times both normalizers is the
// correlation coefficient. A flat patch would give infinity; createImageAndPatchStatistics turns
// away flat templates for NCC, and searchImageNCC passes over flat image patches.
float PatchMatch8x8::getNormalizerNCC(const Sums& sums) {
    return 1.0f / std::sqrt(static_cast<float>(scaledVariance(sums)));
}

// Recomputes the score of one position from the numerator that searchImageNCC left in nccNumTable.
// The coordinates count from the corner of the area, so callers subtract minX and minY first. A
// correlation of 0.5 becomes 64.
float PatchMatch8x8::calcScoreNCC(int x, int y, float patchNorm, bool integerScore) const {
    const float imageNorm = getNormalizerNCC(getImageSums(x, y));
    const float num = static_cast<float>(nccNumTable[uint32_t(x + tableWidth * y)]);
    const float score = ((imageNorm * num) * patchNorm) * 128.0f;
    return integerScore ? std::trunc(score) : score;
}

PatchMatch8x8::RESULT PatchMatch8x8::createImageAndPatchStatistics(const Image8& image, const Patch& patch,
                                                                   const Math::Vec2I& c, const CONFIG& config,
                                                                   const SearchArea& area) {
    // Cleared before any check, so that a failed search leaves no matches from the one before.
    matches.clear();
    if (!isUsableArea(area)) {
        AR_LOG_ERROR("Patch search area without positions (%d spans for rows %d..%d, %d positions)",
                     int(area.spans.size()), area.minY, area.maxY, area.numPixels);
        return INVALID_SEARCH_REGION;
    }
    if (!isSearchAreaInsideImage(c, area, image.size(), shallDo12x11(config, area)) || image.pixels() == nullptr)
        return CLIPPING;
    // A patch at p covers p - 4 to p + 3, and nMax is exclusive, so both sides use 4.
    const Math::Vec2I nMin(c(0) + area.minX - 4, c(1) + area.minY - 4);
    const Math::Vec2I nMax(c(0) + area.maxX + 4, c(1) + area.maxY + 4);
    if (!buildSummedAreaTables(image, nMin, nMax)) return CLIPPING;
    const Sums ps = getPatchSums(patch);
    patchSum = ps.sum;
    patchSumSq = ps.sumSquared;
    const int32_t var = scaledVariance(ps);
    // minContrast is a standard deviation in grey levels, squared here to compare with the
    // variance: 5 asks for at least 25. At 0 this test lets flat templates through, so NCC needs
    // the next one too.
    if ((var >> 6) < config.minContrast * config.minContrast) return LOW_PATCH_CONTRAST;
    // A flat template has no correlation with anything.
    if (config.method == NCC && var <= 0) return LOW_PATCH_CONTRAST;
    return OK;
}

// Points dots at the products for the first position of row r. With a block they are already
// there, 12 per row counted from area.minX. Otherwise the row kernel writes them to rowDots, which
// the next call overwrites, so the caller must finish a row before asking for another.
bool PatchMatch8x8::dotsOfSpan(const Image8& image, const Patch& patch, const Math::Vec2I& c, const SearchArea& area,
                               const int32_t* block, int r, const int32_t*& dots) {
    const Math::Vec2I& span = area.spans[uint32_t(r)];
    if (block) {
        dots = block + 12 * r + (span(0) - area.minX);
        return true;
    }
    const uint32_t count = uint32_t(span(1) - span(0) + 1);
    // The count is rounded up to an even number, so 7 positions ask for 8; the extra product is
    // not used.
    const uint32_t asked = count + (count & 1u);
    if (rowDots.size() < asked) rowDots.resize(asked);
    const int32_t status = rvsDotProduct8x8u8(patch.pixels(), image.pixels(), uint16_t(image.stride()),
                                              uint16_t(image.height()), uint16_t(c(0) + span(0)),
                                              uint16_t(c(1) + area.minY + r), asked, rowDots.data());
    dots = rowDots.data();
    return AR_CHECK(status == 0);
}

// Computes each SSD as patchSumSq + image squares - 2 * dot product. Returns the smallest one and
// puts its offset from the centre in best; among equal values the first in row order stays.
// INT_MAX means that no position could be measured, because the block kernel failed or no row
// delivered its products.
int PatchMatch8x8::searchImageSSD(const Image8& image, const Patch& patch, const Math::Vec2I& c,
                                  const CONFIG& config, const SearchArea& area, Math::Vec2I& best) {
    const uint32_t n = uint32_t(tableWidth * tableHeight);
    // Positions outside the spans keep the largest value, so they cannot pass for good matches
    // when the table is read later.
    std::fill(ssdTable.begin(), ssdTable.begin() + n, 0xFFFFFFFFu);
    const int32_t* block = nullptr;
    if (shallDo12x11(config, area)) {
        if (blockDots.size() < 132) blockDots.resize(132);
        if (!AR_CHECK(rvsDotProduct11x12u8(patch.pixels(), image.pixels(), uint16_t(image.stride()),
                                           uint16_t(image.height()), uint16_t(c(0) + area.minX),
                                           uint16_t(c(1) + area.minY), blockDots.data()) == 0))
            return INT_MAX;
        block = blockDots.data();
    }
    best = Math::Vec2I(0, 0);
    int bestSSD = INT_MAX;
    for (int r = 0; r < int(area.spans.size()); ++r) {
        const int32_t* dots;
        if (!dotsOfSpan(image, patch, c, area, block, r, dots)) continue;
        const int y = area.minY + r;
        const Math::Vec2I& span = area.spans[uint32_t(r)];
        for (int x = span(0); x <= span(1); ++x) {
            const int32_t d = dots[x - span(0)];
            const Sums s = getImageSums(x - area.minX, r);
            int32_t thisSSD = patchSumSq + s.sumSquared - 2 * d;
            if (config.method == SSD_MEAN_REMOVED) {
                // Removing both means lowers the SSD by the squared difference of the sums / 64. A
                // patch of all 100 against one of all 110 has an SSD of 6400 and sums 640 apart,
                // and 640 * 640 / 64 = 6400 leaves 0. A negative difference squares correctly in
                // unsigned arithmetic too.
                const uint32_t diff = uint32_t(patchSum - s.sum);
                thisSSD -= int32_t((diff * diff) >> 6);
            }
            AR_ASSERT(thisSSD>=0);
            ssdTable[uint32_t(tableIndex(area, x, y))] = uint32_t(thisSSD);
            if (thisSSD < bestSSD) {
                bestSSD = thisSSD;
                best = Math::Vec2I(x, y);
            }
        }
    }
    return bestSSD;
}

// Runs in two modes. With best set, it looks for the highest correlation and returns whether one
// was found. With best null, it also fills nccScoreTable, can estimate a noise covariance, and
// returns false, so the result carries no meaning there. dots may bring a ready block of 12
// products per row; when null, the products are computed here.
bool PatchMatch8x8::searchImageNCC(const Image8& image, const Patch& patch, const Math::Vec2I& c,
                                   const CONFIG& config, const SearchArea& area, const int32_t* dots,
                                   Math::Vec2I* best, Math::Matrix<float, 2, 2>* cov) {
    AR_ASSERT(area.spans.size()>0);
    const uint32_t n = nccNumTable.size();
    std::fill(nccNumTable.begin(), nccNumTable.end(), 0);
    const bool allMode = best == nullptr;
    if (allMode) {
        imageVarTable.assign(n, 0);
        nccScoreTable.assign(n, 0.0f);
    }
    const int32_t* block = dots;
    if (!block && shallDo12x11(config, area)) {
        if (blockDots.size() < 132) blockDots.resize(132);
        if (!AR_CHECK(rvsDotProduct11x12u8(patch.pixels(), image.pixels(), uint16_t(image.stride()),
                                           uint16_t(image.height()), uint16_t(c(0) + area.minX),
                                           uint16_t(c(1) + area.minY), blockDots.data()) == 0))
            return false;
        block = blockDots.data();
    }
    const float patchNorm = getNormalizerNCC(Sums{patchSum, patchSumSq});
    const bool integerScore = (config.flags & FLAG_INTEGER_NCC) != 0;
    const bool withCov = allMode && (config.flags & FLAG_NOISE_COV) != 0;
    float bestNum2 = 1.0f, bestVar = 1.0f;
    bool found = false;
    int count = 0;
    float sumStd = 0.0f, maxScore = 0.0f;
    for (int r = 0; r < int(area.spans.size()); ++r) {
        const int32_t* rowDot;
        if (!dotsOfSpan(image, patch, c, area, block, r, rowDot)) continue;
        const int y = area.minY + r;
        const Math::Vec2I& span = area.spans[uint32_t(r)];
        for (int x = span(0); x <= span(1); ++x) {
            const Sums s = getImageSums(x - area.minX, r);
            const int32_t num = rowDot[x - span(0)] - ((patchSum * s.sum) >> 6);
            const int32_t denomImage = scaledVariance(s);
            AR_ASSERT(denomImage>=0);
            const uint32_t idx = uint32_t(tableIndex(area, x, y));
            if (!allMode) {
                if (num <= 0) continue; // the table entry stays 0
                nccNumTable[idx] = num;
                if (denomImage == 0) continue;
                // Compares num * num / variance by cross-multiplying, without a division or root.
                // With a best of 1000 and variance 1600, a candidate of 1200 and 2500 gives 1.44e6
                // * 1600 = 2.304e9 against 1e6 * 2500 = 2.5e9 and loses, as 24 does to 25.
                // Squaring hides the sign, so numerators of 0 or less must be gone before this.
                const float refLeft = float(num) * float(num) * bestVar;
                const float refRight = bestNum2 * float(denomImage);
                AR_ASSERT(refLeft>=0 && refRight>=0);
                if (refLeft > refRight) {
                    bestNum2 = float(num) * float(num);
                    bestVar = float(denomImage);
                    *best = Math::Vec2I(x, y);
                    found = true;
                }
                continue;
            }
            if (denomImage == 0) continue; // both tables stay 0
            nccNumTable[idx] = num;
            float score = ((1.0f / std::sqrt(float(denomImage))) * float(num) * patchNorm) * 128.0f;
            if (integerScore) score = std::trunc(score);
            nccScoreTable[idx] = score;
            if (withCov) {
                // Input for the covariance: count / sumStd below is the inverse of the mean root,
                // and maxScore / 128 turns the best score back into a correlation.
                ++count;
                sumStd += std::sqrt(float(denomImage));
                if (score > maxScore) maxScore = score;
                if (score > 0.0f) imageVarTable[idx] = denomImage;
            }
        }
    }
    if (withCov && cov)
        calculateMeasNoiseCov(*cov, area, float(count) / sumStd, count, patchNorm, imageVarTable, maxScore / 128.0f,
                              config);
    return found;
}

// Checks one position after the search and turns it down when template and image differ too much
// in brightness or contrast. Dividing the larger by the smaller value makes the ratio independent
// of which side is brighter: means of 120 and 40 give 3. A limit of 0 or less switches that ratio
// test off.
PatchMatch8x8::RESULT PatchMatch8x8::checkStatistics(const CONFIG& config, const SearchArea& area,
                                                     const Math::Vec2I& position) const {
    const Sums s = getImageSums(position(0) - area.minX, position(1) - area.minY);
    const int patchMean = patchSum >> 6, imageMean = s.sum >> 6;
    if (config.maxMeanRatio > 0.0f) {
        const float hi = float(std::max(patchMean, imageMean)), lo = float(std::min(patchMean, imageMean));
        if (hi / lo > config.maxMeanRatio) return HIGH_MEAN_RATIO;
    }
    const int imageVar = scaledVariance(s) >> 6;
    const int patchVar = scaledVariance(Sums{patchSum, patchSumSq}) >> 6;
    if (imageVar < config.minContrast * config.minContrast) return LOW_IMAGE_CONTRAST;
    if (config.maxContrastRatio > 0.0f) {
        const float hi = float(std::max(patchVar, imageVar)), lo = float(std::min(patchVar, imageVar));
        // Variances are squared contrasts, so the limit is squared: 2 allows a variance ratio of
        // up to 4.
        if (hi / lo > config.maxContrastRatio * config.maxContrastRatio) return HIGH_CONTRAST_RATIO;
    }
    return OK;
}

// Returns either a score or a RESULT code converted to float. position is written only along with
// a score. A score under minScore is still returned, with the whole-pixel position.
float PatchMatch8x8::findBestSSD(const Image8& image, const Patch& patch, const Math::Vec2I& c, const CONFIG& config,
                                 const SearchArea& area, Math::Vec2F& position) {
    const RESULT stats = createImageAndPatchStatistics(image, patch, c, config, area);
    if (stats != OK) return float(stats);
    Math::Vec2I best;
    const int bestSSD = searchImageSSD(image, patch, c, config, area, best);
    if (bestSSD == INT_MAX) return float(CLIPPING);
    const RESULT checked = checkStatistics(config, area, best);
    if (checked != OK) return float(checked);
    const float score = ssdScore(uint32_t(bestSSD));
    Math::Vec2F offset(0.0f, 0.0f);
    if (score >= config.minScore) refineToSubPixelSSD(area, best, score, offset);
    position = Math::Vec2F(float(c(0) + best(0)) + offset(0), float(c(1) + best(1)) + offset(1));
    return score;
}

// The search ranks positions without computing scores, so the winner's score is worked out
// afterwards from its table entry. As in findBestSSD, position stays untouched when a code is
// returned.
float PatchMatch8x8::findBestNCC(const Image8& image, const Patch& patch, const Math::Vec2I& c, const CONFIG& config,
                                 const SearchArea& area, const int32_t* dots, Math::Vec2F& position) {
    const RESULT stats = createImageAndPatchStatistics(image, patch, c, config, area);
    if (stats != OK) return float(stats);
    Math::Vec2I best(0, 0);
    if (!searchImageNCC(image, patch, c, config, area, dots, &best, nullptr)) return float(NO_GOOD_MATCH);
    const float patchNorm = getNormalizerNCC(Sums{patchSum, patchSumSq});
    const bool integerScore = (config.flags & FLAG_INTEGER_NCC) != 0;
    const float score = calcScoreNCC(best(0) - area.minX, best(1) - area.minY, patchNorm, integerScore);
    const RESULT checked = checkStatistics(config, area, best);
    if (checked != OK) return float(checked);
    Math::Vec2F offset(0.0f, 0.0f);
    if (score >= config.minScore) refineToSubPixelNCC(area, best, patchNorm, integerScore, offset);
    position = Math::Vec2F(float(c(0) + best(0)) + offset(0), float(c(1) + best(1)) + offset(1));
    return score;
}

PatchMatch8x8::RESULT PatchMatch8x8::findAllSSD(const Image8& image, const Patch& patch, const Math::Vec2I& c,
                                                const CONFIG& config, const SearchArea& area, float threshold) {
    const RESULT stats = createImageAndPatchStatistics(image, patch, c, config, area);
    if (stats != OK) return stats;
    Math::Vec2I best;
    searchImageSSD(image, patch, c, config, area, best);
    // A threshold of 129, above the SSD maximum of 127.5, skips the collection: the search then
    // only fills ssdTable and matches stays empty.
    if (threshold != 129.0f) supressNonMaxSSD(area, threshold, matches);
    for (Match& m : matches) {
        Math::Vec2F offset(0.0f, 0.0f);
        // Positions are still whole offsets from the centre here, as the table lookup needs them;
        // the centre is added only afterwards.
        if (m.score > config.minScore)
            refineToSubPixelSSD(area, Math::Vec2I(int(m.position(0)), int(m.position(1))), m.score, offset);
        m.position = Math::Vec2F(m.position(0) + offset(0) + float(c(0)), m.position(1) + offset(1) + float(c(1)));
    }
    sortMatches(matches);
    return OK;
}

PatchMatch8x8::RESULT PatchMatch8x8::findAllNCC(const Image8& image, const Patch& patch, const Math::Vec2I& c,
                                                const CONFIG& config, const SearchArea& area, const int32_t* dots,
                                                float threshold) {
    const RESULT stats = createImageAndPatchStatistics(image, patch, c, config, area);
    if (stats != OK) return stats;
    // Stays zero unless FLAG_NOISE_COV is set; each match of this search gets the same matrix.
    Math::Matrix<float, 2, 2> cov(0.0f, 0.0f, 0.0f, 0.0f);
    searchImageNCC(image, patch, c, config, area, dots, nullptr, &cov);
    if (threshold != 129.0f) supressNonMaxNCC(area, threshold, matches);
    // Receives the list the step above produced, and runs even when a threshold of 129 skipped
    // that step.
    if (config.flags & (FLAG_BORDER_REPLACES | FLAG_BORDER_MAXIMA)) findMaximumBorderNCC(area, threshold, config, matches);
    const bool integerScore = (config.flags & FLAG_INTEGER_NCC) != 0;
    for (Match& m : matches) {
        Math::Vec2F offset(0.0f, 0.0f);
        if (m.score > config.minScore)
            refineToSubPixelNCC(area, Math::Vec2I(int(m.position(0)), int(m.position(1))), 0.0f, integerScore, offset);
        m.position = Math::Vec2F(m.position(0) + offset(0) + float(c(0)), m.position(1) + offset(1) + float(c(1)));
        m.measNoiseCov = cov;
    }
    sortMatches(matches);
    return OK;
}

float PatchMatch8x8::findBest(const Image8& image, const Patch& patch, const Math::Vec2I& center,
                              const RasterShape& shape, const CONFIG& config, Math::Vec2F& position) {
    method = config.method;
    calculateSearchArea(shape, searchAreas[0]);
    switch (config.method) {
    case SSD:
    case SSD_MEAN_REMOVED:
        return findBestSSD(image, patch, center, config, searchAreas[0], position);
    case NCC:
        // No ready dot products here, unlike in the batched calls, so the search runs the kernels
        // itself.
        return findBestNCC(image, patch, center, config, searchAreas[0], nullptr, position);
    default:
        return float(INVALID_METHOD);
    }
}

PatchMatch8x8::RESULT PatchMatch8x8::findAll(const Image8& image, const Patch& patch, const Math::Vec2I& center,
                                             const RasterShape& shape, const CONFIG& config, float threshold) {
    method = config.method;
    calculateSearchArea(shape, searchAreas[0]);
    switch (config.method) {
    case SSD:
    case SSD_MEAN_REMOVED:
        return findAllSSD(image, patch, center, config, searchAreas[0], threshold);
    case NCC:
        return findAllNCC(image, patch, center, config, searchAreas[0], nullptr, threshold);
    default:
        return INVALID_METHOD;
    }
}

} // namespace CV
} // namespace AR
